/*
 * Console platform library, as the program uses it.
 *
 * This is Orvanta's own desktop implementation of the console's platform
 * services: only the operations the program calls, with the behaviour the
 * program relies on. Each service lives in its own source file under
 * platform/src/.
 */
#ifndef ORVANTA_PLATFORM_3DS_H
#define ORVANTA_PLATFORM_3DS_H

#include <stddef.h>
#include <stdint.h>
#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Basic types and results ------------------------------------------ */

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t s8;
typedef int16_t s16;
typedef int32_t s32;
typedef int64_t s64;
typedef volatile u32 vu32;

typedef s32 Result;
typedef u32 Handle;

#define R_SUCCEEDED(res) ((Result)(res) >= 0)
#define R_FAILED(res) ((Result)(res) < 0)

#define BIT(n) (1U << (n))

/* Result codes the layer hands out. */
#define ORV_RES_INVALID_ARG ((Result)0xD8E0B7EE)
#define ORV_RES_NOT_FOUND ((Result)0xC8804478)
#define ORV_RES_BUSY ((Result)0xD0401834)
#define ORV_RES_TIMEOUT ((Result)0x09401BFE)
#define ORV_RES_NO_DSP ((Result)0xD880A7FA)
#define ORV_RES_FAILURE ((Result)0xD8A0A03C)

/* ---- Applet ------------------------------------------------------------ */

/* One applet step: false once the system asks the application to close. */
bool aptMainLoop(void);
void aptSetSleepAllowed(bool allowed);

/* ---- Clock ------------------------------------------------------------- */

/* Milliseconds of console time; only differences mean anything. */
u64 osGetTime(void);
void osSetSpeedupEnable(bool enable);

/* ---- Graphics and text console --------------------------------------- */

typedef enum { GFX_TOP = 0, GFX_BOTTOM = 1 } gfxScreen_t;
typedef enum { GFX_LEFT = 0, GFX_RIGHT = 1 } gfx3dSide_t;

void gfxInitDefault(void);
void gfxExit(void);
void gfxSwapBuffers(void);
void gfxFlushBuffers(void);

typedef enum {
  GSPGPU_EVENT_PSC0 = 0,
  GSPGPU_EVENT_PSC1,
  GSPGPU_EVENT_VBlank0,
  GSPGPU_EVENT_VBlank1,
  GSPGPU_EVENT_PPF,
  GSPGPU_EVENT_P3D,
  GSPGPU_EVENT_DMA,
} GSPGPU_Event;

/* Waits for the event; with discardCurrent the next occurrence counts. */
void gspWaitForEvent(GSPGPU_Event id, bool discardCurrent);

typedef struct PrintConsole PrintConsole;

/* A 50x30 text console on the top screen (40x30 on the bottom).
   Standard output goes to it, unbuffered; it understands ESC[row;colH. */
PrintConsole* consoleInit(gfxScreen_t screen, PrintConsole* console);

typedef enum { debugDevice_NULL = 0, debugDevice_SVC = 1, debugDevice_CONSOLE = 2, debugDevice_3DMOO = debugDevice_SVC } debugDevice;
/* Routes standard error to the given device. */
void consoleDebugInit(debugDevice device);

/* ---- Input ------------------------------------------------------------- */

enum {
  KEY_A = BIT(0),
  KEY_B = BIT(1),
  KEY_SELECT = BIT(2),
  KEY_START = BIT(3),
  KEY_DRIGHT = BIT(4),
  KEY_DLEFT = BIT(5),
  KEY_DUP = BIT(6),
  KEY_DDOWN = BIT(7),
  KEY_R = BIT(8),
  KEY_L = BIT(9),
  KEY_X = BIT(10),
  KEY_Y = BIT(11),
  KEY_ZL = BIT(14),
  KEY_ZR = BIT(15),
  KEY_TOUCH = BIT(20),
  KEY_CSTICK_RIGHT = BIT(24),
  KEY_CSTICK_LEFT = BIT(25),
  KEY_CSTICK_UP = BIT(26),
  KEY_CSTICK_DOWN = BIT(27),
  KEY_CPAD_RIGHT = BIT(28),
  KEY_CPAD_LEFT = BIT(29),
  KEY_CPAD_UP = BIT(30),
  KEY_CPAD_DOWN = BIT(31),

  KEY_UP = KEY_DUP | KEY_CPAD_UP,
  KEY_DOWN = KEY_DDOWN | KEY_CPAD_DOWN,
  KEY_LEFT = KEY_DLEFT | KEY_CPAD_LEFT,
  KEY_RIGHT = KEY_DRIGHT | KEY_CPAD_RIGHT,
};

typedef struct {
  u16 px;
  u16 py;
} touchPosition;

void hidScanInput(void);
u32 hidKeysDown(void);
u32 hidKeysHeld(void);
u32 hidKeysUp(void);
void hidTouchRead(touchPosition* pos);
/* Volume slider, 0 to 63. */
Result HIDUSER_GetSoundVolume(u8* volume);

/* ---- System settings --------------------------------------------------- */

typedef enum {
  CFG_LANGUAGE_JP = 0,
  CFG_LANGUAGE_EN = 1,
  CFG_LANGUAGE_FR = 2,
  CFG_LANGUAGE_DE = 3,
  CFG_LANGUAGE_IT = 4,
  CFG_LANGUAGE_ES = 5,
  CFG_LANGUAGE_ZH = 6,
  CFG_LANGUAGE_KO = 7,
  CFG_LANGUAGE_NL = 8,
  CFG_LANGUAGE_PT = 9,
  CFG_LANGUAGE_RU = 10,
  CFG_LANGUAGE_TW = 11,
} CFG_Language;

Result cfguInit(void);
/* Negative result: the language cannot be read. */
Result CFGU_GetSystemLanguage(u8* language);

/* ---- DSP audio (NDSP) -------------------------------------------------- */

typedef enum {
  NDSP_OUTPUT_MONO = 0,
  NDSP_OUTPUT_STEREO = 1,
  NDSP_OUTPUT_SURROUND = 2,
} ndspOutputMode;

enum {
  NDSP_ENCODING_PCM8 = 0,
  NDSP_ENCODING_PCM16 = 1,
  NDSP_ENCODING_ADPCM = 2,
};
#define NDSP_CHANNELS(n) ((u32)(n)&3)
#define NDSP_ENCODING(n) (((u32)(n)&3) << 2)
enum {
  NDSP_FORMAT_MONO_PCM8 = NDSP_CHANNELS(1) | NDSP_ENCODING(NDSP_ENCODING_PCM8),
  NDSP_FORMAT_MONO_PCM16 = NDSP_CHANNELS(1) | NDSP_ENCODING(NDSP_ENCODING_PCM16),
  NDSP_FORMAT_STEREO_PCM8 = NDSP_CHANNELS(2) | NDSP_ENCODING(NDSP_ENCODING_PCM8),
  NDSP_FORMAT_STEREO_PCM16 = NDSP_CHANNELS(2) | NDSP_ENCODING(NDSP_ENCODING_PCM16),
};

typedef enum {
  NDSP_INTERP_POLYPHASE = 0,
  NDSP_INTERP_LINEAR = 1,
  NDSP_INTERP_NONE = 2,
} ndspInterpType;

enum {
  NDSP_WBUF_FREE = 0,
  NDSP_WBUF_QUEUED = 1,
  NDSP_WBUF_PLAYING = 2,
  NDSP_WBUF_DONE = 3,
};

typedef struct ndspWaveBuf ndspWaveBuf;
struct ndspWaveBuf {
  union {
    s8* data_pcm8;
    s16* data_pcm16;
    u8* data_adpcm;
    u32 data_vaddr_pad[2];
    const void* data_vaddr;
  };
  u32 nsamples;      /* sample frames in the buffer */
  void* adpcm_data;
  u32 offset;        /* first frame to play */
  bool looping;
  vu32 status;       /* NDSP_WBUF_*; written by the DSP */
  u16 sequence_id;
  ndspWaveBuf* next;
};

typedef void (*ndspCallback)(void* data);

Result ndspInit(void);
void ndspExit(void);
void ndspSetOutputMode(ndspOutputMode mode);
/* Called once per DSP frame on the audio service thread. */
void ndspSetCallback(ndspCallback callback, void* data);

void ndspChnReset(int id);
void ndspChnSetInterp(int id, ndspInterpType type);
void ndspChnSetRate(int id, float rate);
void ndspChnSetFormat(int id, u16 format);
bool ndspChnIsPaused(int id);
void ndspChnSetPaused(int id, bool paused);
void ndspChnWaveBufAdd(int id, ndspWaveBuf* buf);

/* DSP-visible memory. */
void* linearAlloc(size_t size);
void* linearMemAlign(size_t size, size_t alignment);
void linearFree(void* mem);
u32 linearSpaceFree(void);

/* Makes what the CPU wrote to [addr, addr+size) visible to the DSP. */
Result DSP_FlushDataCache(const void* address, u32 size);

/* ---- Threads, events, system calls ------------------------------------ */

typedef struct ThreadRec* Thread;
typedef void (*ThreadFunc)(void* arg);

/* priority: lower is more urgent (0x18..0x3F); core_id -2 = default core. */
Thread threadCreate(ThreadFunc entrypoint, void* arg, size_t stack_size, int prio, int core_id, bool detached);
Result threadJoin(Thread thread, u64 timeout_ns);
void threadFree(Thread thread);
void threadExit(int rc) __attribute__((noreturn));
Thread threadGetCurrent(void);

#define CUR_THREAD_HANDLE ((Handle)0xFFFF8000)
Result svcGetThreadPriority(s32* out, Handle handle);
void svcBreak(u32 breakReason) __attribute__((noreturn));
enum { USERBREAK_PANIC = 0, USERBREAK_ASSERT = 1, USERBREAK_USER = 2 };

typedef enum {
  RESET_ONESHOT = 0,
  RESET_STICKY = 1,
  RESET_PULSE = 2,
} ResetType;

typedef struct {
  void* impl; /* owned by the layer */
  ResetType type;
} LightEvent;

void LightEvent_Init(LightEvent* event, ResetType reset_type);
void LightEvent_Clear(LightEvent* event);
void LightEvent_Signal(LightEvent* event);
void LightEvent_Wait(LightEvent* event);
/* 1 when the event was taken, 0 on time-out. */
int LightEvent_WaitTimeout(LightEvent* event, s64 timeout_ns);

/* ---- HTTP client service ---------------------------------------------- */

typedef enum {
  HTTPC_METHOD_GET = 1,
  HTTPC_METHOD_POST,
  HTTPC_METHOD_HEAD,
  HTTPC_METHOD_PUT,
  HTTPC_METHOD_DELETE,
} HTTPC_RequestMethod;

typedef enum {
  HTTPC_KEEPALIVE_DISABLED = 0,
  HTTPC_KEEPALIVE_ENABLED = 1,
} HTTPC_KeepAlive;

enum {
  SSLCOPT_None = 0,
  SSLCOPT_DisableVerify = BIT(9),
  SSLCOPT_TLSv10 = BIT(11),
  SSLCOPT_Default = SSLCOPT_None,
};

typedef struct {
  Handle servhandle;
  u32 httphandle;
} httpcContext;

/* httpcDownloadData while more of the body is to come. */
#define HTTPC_RESULTCODE_DOWNLOADPENDING ((Result)0xD840A02B)
/* The request could not be made or the connection broke (refused, reset,
   dropped mid-body, not HTTP). */
#define ORV_RES_HTTP_REQUEST_FAILED ((Result)0xD8A0A0C1)
/* An HTTPS server's certificate chain or host name did not verify. */
#define ORV_RES_HTTP_CERT_REJECTED ((Result)0xD8A0A0C2)
/* The transfer was cancelled or its context closed. */
#define ORV_RES_HTTP_ABORTED ((Result)0xD8A0A0C3)
/* httpcDownloadData received nothing for 30 seconds of console time. */
#define ORV_RES_HTTP_STALLED ((Result)0xD8A0A0C4)

Result httpcInit(u32 sharedmem_size);
void httpcExit(void);
Result httpcOpenContext(httpcContext* context, HTTPC_RequestMethod method, const char* url, u32 use_defaultproxy);
Result httpcCloseContext(httpcContext* context);
Result httpcSetSSLOpt(httpcContext* context, u32 options);
Result httpcSetKeepAlive(httpcContext* context, HTTPC_KeepAlive option);
Result httpcAddRequestHeaderField(httpcContext* context, const char* name, const char* value);
Result httpcBeginRequest(httpcContext* context);
Result httpcGetResponseStatusCodeTimeout(httpcContext* context, u32* out, u64 timeout_ns);
Result httpcGetResponseHeader(httpcContext* context, const char* name, char* value, u32 valuebuf_maxsize);
/* Blocks until size bytes arrived, the body ended (0) or the transfer failed;
   HTTPC_RESULTCODE_DOWNLOADPENDING while more is to come. */
Result httpcDownloadData(httpcContext* context, u8* buffer, u32 size, u32* downloadedsize);
/* Aborts the context's transfer from any thread: calls blocked on it return
   ORV_RES_HTTP_ABORTED. The context still has to be closed. */
Result httpcCancelConnection(httpcContext* context);

/* ---- Read-only file system -------------------------------------------- */

Result romfsMountSelf(const char* name);
Result romfsUnmount(const char* name);
static inline Result romfsInit(void) { return romfsMountSelf("romfs"); }
static inline Result romfsExit(void) { return romfsUnmount("romfs"); }

#ifdef __cplusplus
}
#endif

#endif
