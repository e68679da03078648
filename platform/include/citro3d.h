/*
 * GPU frame library, as the program uses it: frames are paced by the
 * console's display refresh and hand both framebuffers to the shell.
 */
#ifndef ORVANTA_PLATFORM_CITRO3D_H
#define ORVANTA_PLATFORM_CITRO3D_H

#include "3ds.h"

#ifdef __cplusplus
extern "C" {
#endif

#define C3D_DEFAULT_CMDBUF_SIZE 0x40000

enum {
  C3D_FRAME_SYNCDRAW = BIT(0), /* wait for the next display refresh */
};

/* A texture: RGBA pixels owned by the sprite sheet that holds it. */
typedef struct C3D_Tex {
  u16 width;
  u16 height;
  const u32* pixels; /* 0xAABBGGRR, row-major; the sheet's own, never written */
} C3D_Tex;

/* A render target: one screen. */
typedef struct C3D_RenderTarget_tag C3D_RenderTarget;

bool C3D_Init(size_t cmdBufSize);
void C3D_Fini(void);
/* With C3D_FRAME_SYNCDRAW: waits for the next display refresh (60 Hz on the
   console clock), then opens a frame. False before C3D_Init. */
bool C3D_FrameBegin(u8 flags);
/* Rasterises what the frame recorded and shows it on both displays. */
void C3D_FrameEnd(u8 flags);

#ifdef __cplusplus
}
#endif

#endif
