/*
 * 2D drawing library, as the program uses it: screen targets, sprite sheets,
 * solid rectangles and text, recorded per frame and rasterised at frame end.
 */
#ifndef ORVANTA_PLATFORM_CITRO2D_H
#define ORVANTA_PLATFORM_CITRO2D_H

#include "citro3d.h"

#ifdef __cplusplus
extern "C" {
#endif

#define C2D_DEFAULT_MAX_OBJECTS 4096

/* Where an image lies in its texture (0..1 across and down from the
   texture's top-left corner), and its size in pixels. */
typedef struct {
  u16 width;
  u16 height;
  float left, top, right, bottom;
} Tex3DS_SubTexture;

typedef struct {
  C3D_Tex* tex;
  const Tex3DS_SubTexture* subtex;
} C2D_Image;

typedef struct C2D_SpriteSheet_s* C2D_SpriteSheet;
typedef struct C2D_TextBuf_s* C2D_TextBuf;
typedef struct C2D_Font_s* C2D_Font;

/* A laid-out text: a run of glyphs in a text buffer. Valid until the buffer
   is cleared or deleted; a text whose buffer was cleared since draws nothing. */
typedef struct {
  C2D_TextBuf buf;
  size_t begin;
  size_t end;
  float width;  /* widest line at scale 1 */
  u32 lines;
  u32 words;
  C2D_Font font; /* always the system font */
  u32 generation; /* the buffer's clear count when the text was parsed */
} C2D_Text;

typedef struct C2D_ImageTint C2D_ImageTint;

/* Text is drawn left-aligned without wrapping; only these flags exist. */
enum {
  C2D_AtBaseline = BIT(0), /* y is the baseline of the first line */
  C2D_WithColor = BIT(1),  /* the colour follows as a u32 vararg (default black) */
};

/* maxObjects: objects per frame, where a rectangle, an image and each glyph
   of a text count one. Once a frame has spent them, further objects of that
   frame are dropped (a text keeps the glyphs that fit) and the drawing call
   answers false. */
bool C2D_Init(size_t maxObjects);
void C2D_Fini(void);
void C2D_Prepare(void);

C3D_RenderTarget* C2D_CreateScreenTarget(gfxScreen_t screen, gfx3dSide_t side);
void C2D_TargetClear(C3D_RenderTarget* target, u32 color);
void C2D_SceneBegin(C3D_RenderTarget* target);

/* NULL when the file is missing, unreadable or damaged. */
C2D_SpriteSheet C2D_SpriteSheetLoad(const char* filename);
void C2D_SpriteSheetFree(C2D_SpriteSheet sheet);
size_t C2D_SpriteSheetCount(C2D_SpriteSheet sheet);
/* Past the sheet's end: an image without texture whose size reads 0x0,
   which draws nothing. */
C2D_Image C2D_SpriteSheetGetImage(C2D_SpriteSheet sheet, size_t index);

/* Tints are not supported: tint must be NULL. */
bool C2D_DrawImageAt(C2D_Image img, float x, float y, float depth, const C2D_ImageTint* tint, float scaleX, float scaleY);
/* Corner colours: top-left, top-right, bottom-left, bottom-right. */
bool C2D_DrawRectangle(float x, float y, float z, float w, float h, u32 clr0, u32 clr1, u32 clr2, u32 clr3);
static inline bool C2D_DrawRectSolid(float x, float y, float z, float w, float h, u32 clr) {
  return C2D_DrawRectangle(x, y, z, w, h, clr, clr, clr, clr);
}

C2D_TextBuf C2D_TextBufNew(size_t maxGlyphs);
void C2D_TextBufClear(C2D_TextBuf buf);
void C2D_TextBufDelete(C2D_TextBuf buf);
size_t C2D_TextBufGetNumGlyphs(C2D_TextBuf buf);

/* Lays str out in glyphs stored in buf; stops adding glyphs when buf is
   full. Returns a pointer past the last character parsed. */
const char* C2D_TextParse(C2D_Text* text, C2D_TextBuf buf, const char* str);
void C2D_TextOptimize(const C2D_Text* text);
void C2D_TextGetDimensions(const C2D_Text* text, float scaleX, float scaleY, float* outWidth, float* outHeight);
/* (x, y) is the top-left of the first line. With C2D_WithColor the colour
   follows as a u32 vararg. Drawing copies what it needs at once. */
void C2D_DrawText(const C2D_Text* text, u32 flags, float x, float y, float z, float scaleX, float scaleY, ...);

#ifdef __cplusplus
}
#endif

#endif
