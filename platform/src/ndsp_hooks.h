/*
 * Test hooks of the DSP service: run it by hand, one frame at a time, and
 * look at what channel 0 holds and what came out.
 */
#ifndef ORVANTA_PLATFORM_NDSP_HOOKS_H
#define ORVANTA_PLATFORM_NDSP_HOOKS_H

#include <3ds.h>

#include "linear.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NDSP_OUTPUT_RATE 32728.498
#define NDSP_FRAME_SAMPLES 160

/* Before ndspInit: true runs no service thread; frames run only through
   ndsp_hooks_step. Stays in force until changed. */
void ndsp_hooks_set_manual(bool manual);
/* Runs n DSP frames now on the calling thread, each followed by the frame
   callback. Only while initialised in manual mode. */
void ndsp_hooks_step(unsigned n);

/* Before ndspInit: capture file and tap folder for the next init only, in
   place of the shell's options (NULL: none). */
void ndsp_hooks_set_outputs(const char* capture_path, const char* tap_dir);

/* probe(data) runs on the thread that runs frames, once per frame after the
   mix and before the frame's tap and capture are written, while that thread
   holds only the lock of those files: every call but a reset or exit goes
   through meanwhile. NULL: none. */
void ndsp_hooks_set_output_probe(void (*probe)(void*), void* data);

typedef struct {
  unsigned queued;          /* buffers waiting or playing, the head first */
  const ndspWaveBuf* head;  /* the buffer played next, or NULL */
  float rate;
  u16 format;
  ndspInterpType interp;
  bool paused;
  u64 consumed;             /* sample frames taken since the last reset */
} NdspChannelInfo;
bool ndsp_hooks_channel(int id, NdspChannelInfo* info);

/* Frames in which a playing, unpaused channel ran out of samples, since
   ndspInit. */
u64 ndsp_hooks_underruns(void);
/* DSP frames run since ndspInit. */
u64 ndsp_hooks_frames(void);
/* The console time frame k is due at, and the first frame due at or after
   console time ns, counted from the last ndspInit. */
u64 ndsp_hooks_frame_due(u64 k);
u64 ndsp_hooks_first_frame_at(u64 ns);

/* Starts (clearing) or stops keeping the mixed output in memory. */
void ndsp_hooks_keep_output(bool keep);
/* Copies up to max_frames kept stereo frames (interleaved L, R) to out and
   answers how many frames are kept in all. */
size_t ndsp_hooks_kept_output(s16* out, size_t max_frames);

#ifdef __cplusplus
}
#endif

#endif
