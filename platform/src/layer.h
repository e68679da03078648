/*
 * What the console layer's services share with each other and with the
 * desktop shell. Program code never includes this.
 */
#ifndef ORVANTA_PLATFORM_LAYER_H
#define ORVANTA_PLATFORM_LAYER_H

#include <stddef.h>
#include <stdint.h>
#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- The console clock (clock.cpp) -------------------------------------
   One clock drives osGetTime, the display refresh, DSP frames and time().
   The host clock runs at host time x speed (a window runs at speed 1). The
   simulated clock, the headless default, stands still while any clock
   thread runs and jumps to the earliest deadline once all of them wait in
   a wait of the clock; while a thread waits on the host it flows at host
   time x speed. Clock threads are the program's main thread, every
   threadCreate thread and the DSP service. */
uint64_t layer_clock_ns(void);                 /* console nanoseconds since start */
/* The console time after_ns from now; UINT64_MAX (none), and any time past
   the clock's range, stays none. */
uint64_t layer_clock_deadline_after(uint64_t after_ns);
void layer_clock_sleep_until(uint64_t console_ns); /* blocks the caller (any thread) */
/* The first 60 Hz display refresh strictly after console_ns. */
uint64_t layer_clock_next_refresh(uint64_t console_ns);
double layer_clock_speed(void);
void layer_clock_set_speed(double factor);
void layer_clock_set_simulated(bool on);
/* Console time back to 0, so that a run counts from the same instant
   whatever the host did before it; only while no clock thread exists. */
void layer_clock_restart(void);
/* Seconds the simulated clock may stand still with no clock thread moving
   on before the process ends with a report of what each waits on. They are
   counted in the watchdog's own ticks, so a stopped process counts none. */
void layer_clock_set_watchdog(double seconds);
unsigned layer_clock_watchdog_ticks(void); /* ticks taken so far; for tests */
/* Threads now waiting, not yet released, in waits named `what` (as the
   watchdog names them); for tests that must know another thread is inside
   a wait. */
int layer_clock_waiters_in(const char* what);
/* Moves the console's wall clock (time() and osGetTime alike) to this
   local time of day. */
void layer_clock_set_time_of_day(int hh, int mm, int ss);
/* The console's wall clock in unix milliseconds: the host's at console
   time 0, then console time, plus what set_time_of_day moved it. */
int64_t layer_clock_unix_ms(void);

/* A clock thread counts as running from layer_clock_thread_new, called by
   whoever starts it, so time cannot jump past work about to begin; the
   thread itself adopts the record and ends it when it is done. */
typedef struct LayerClockThread LayerClockThread;
LayerClockThread* layer_clock_thread_new(const char* name);
void layer_clock_thread_adopt(LayerClockThread* thread);
void layer_clock_thread_end(LayerClockThread* thread);
/* Around a wait on the host (a transfer thread, a server): console time
   flows meanwhile, so host time-outs still fire on the simulated clock. */
void layer_clock_host_wait_begin(void);
void layer_clock_host_wait_end(void);

/* ---- What a thread is to the layer (threads.cpp) ----------------------
   One record per thread: a console thread (the program's main thread and
   threads made by threadCreate) lives on the console's file system and
   time() and is a clock thread; the DSP service is a clock thread only. */
typedef struct LayerThreadSelf {
  struct ThreadRec* thread;  /* made by threadCreate, or none */
  LayerClockThread* clock;   /* its clock record, or none */
  bool console;              /* paths and time() are the console's */
} LayerThreadSelf;
LayerThreadSelf* layer_thread_self(void); /* the calling thread's record */
/* The calling thread becomes a console thread with the clock record made
   for it by layer_clock_thread_new, and stops being one, ending the record. */
void layer_console_thread_enter(LayerClockThread* clock);
void layer_console_thread_leave(void);
/* Console paths and time() alone, for tests and host work that must look
   like the program's. */
void layer_thread_mark_console(bool console);
bool layer_thread_is_console(void);

/* ---- The device file system (fs.cpp) -----------------------------------
   Path mapping applies only to console threads. Host work (fonts,
   certificates, SDL, output files) runs on host threads or inside a host
   scope. */
/* A console thread outside any host scope: its paths and time() are the
   console's. */
bool layer_thread_console_active(void);
void layer_host_scope_enter(void);
void layer_host_scope_leave(void);
void layer_fs_set_sd_root(const char* dir);
void layer_fs_set_romfs_dir(const char* dir);
/* Maps a console path to a host path; false with errno set when it cannot
   be reached (ENOENT for unmounted romfs, ENODEV for unknown devices). */
bool layer_fs_map(const char* console_path, char* out, size_t out_size, bool for_write);
/* The mounted read-only image's device name ("romfs"), or none (NULL). */
void layer_fs_set_romfs_mount(const char* device);
const char* layer_fs_sd_root(void);
const char* layer_fs_romfs_dir(void);
/* The last file on the read-only image that a console thread could not open
   since the image was mounted, as the program named it, and errno then;
   false when there is none. */
bool layer_fs_romfs_miss(char* path, size_t path_size, int* err);

/* ---- Threads (threads.cpp) ---------------------------------------------
   Priority and requested stack size of the calling thread: the values given
   to threadCreate, or 0x30 and 0 for threads it did not make. */
int layer_thread_priority(void);
size_t layer_thread_stack_request(void);

/* ---- Applet, system and text console: what tests observe ------------- */
bool layer_apt_sleep_allowed(void);
bool layer_os_speedup_enabled(void);
/* Set by SIGINT/SIGTERM once the shell installed its handlers. */
void layer_apt_request_close(void);
bool layer_apt_close_requested(void);
/* The text console's cell (row, col), 0-based; ' ' for empty or outside. */
char layer_console_cell(int screen, int row, int col); /* screen: 0 top, 1 bottom */
/* Back to the state before the program started; for the shell and tests. */
void layer_gfx_reset(void);   /* drops the text consoles, restores stdout */
void layer_hid_reset(void);
void layer_apt_reset(void);
void layer_romfs_reset(void); /* unmounts the image */

/* ---- Desktop shell (platform/host) ------------------------------------- */
typedef struct {
  uint32_t held;     /* console key bits held in this input frame */
  bool touching;     /* stylus down in this frame */
  uint16_t touch_x, touch_y;
  uint8_t volume;    /* 0..63 */
  bool quit;         /* the system closes the application */
} LayerInputFrame;

/* The next input frame (keyboard/mouse in a window, or the next script step). */
LayerInputFrame shell_next_input(void);
/* False once the window was closed, the script ended or quit, or a signal arrived. */
bool shell_running(void);
/* Hands a finished frame to the shell: 400x240 top and 320x240 bottom,
   0xAABBGGRR pixels, row-major. */
void shell_present(const uint32_t* top, const uint32_t* bottom);
/* Changes whenever the shell's last frame does (each present, each reset to
   black), so a service can tell whether the shell still holds its frame. */
uint64_t shell_frame_serial(void);
/* Mixed DSP output, interleaved stereo at the DSP rate, for the audio device. */
void shell_audio_push(const int16_t* stereo, size_t frames);
bool shell_headless(void);
int shell_language(void);          /* negative: unreadable */
int shell_volume(void);            /* slider before the first input frame */
const char* shell_ca_file(void);   /* NULL when none was given */
bool shell_no_dsp(void);
const char* shell_capture_path(void); /* NULL when not capturing */
const char* shell_tap_dir(void);      /* NULL when not tapping */

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <condition_variable>
#include <mutex>

/* The waits of the console layer. State a waiter checks lives under the
   clock's lock: `ready` runs with it held, as does a signal's `change`.
   layer_clock_wait blocks until ready() holds (true) or console time reaches
   deadline_ns (false; UINT64_MAX: none); a signal on `channel` releases up
   to `count` of its waiters, oldest first, to check ready() again. `what`
   names the wait in the watchdog's report. */
bool layer_clock_wait(const void* channel, uint64_t deadline_ns, const char* what, bool (*ready)(void*),
                      void* ctx);
void layer_clock_signal(const void* channel, int count, void (*change)(void*), void* ctx);

template <typename Ready>
bool layer_clock_wait_for(const void* channel, uint64_t deadline_ns, const char* what, Ready ready) {
  return layer_clock_wait(channel, deadline_ns, what, [](void* r) { return (*static_cast<Ready*>(r))(); }, &ready);
}
template <typename Change>
void layer_clock_signal_with(const void* channel, int count, Change change) {
  layer_clock_signal(channel, count, [](void* c) { (*static_cast<Change*>(c))(); }, &change);
}

/* A wait on the host for a change that `cv` announces: blocks, with `lock`
   held by the caller, until notified or console time reaches deadline_ns
   (UINT64_MAX: none), whichever is first. Console time flows meanwhile on
   the simulated clock. Like any condition-variable wait it may return early:
   the caller looks at its state and the time again. */
void layer_clock_host_wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                                 uint64_t deadline_ns);

/* A wait on the host, for its scope. */
struct LayerHostWait {
  LayerHostWait() { layer_clock_host_wait_begin(); }
  ~LayerHostWait() { layer_clock_host_wait_end(); }
  LayerHostWait(const LayerHostWait&) = delete;
  LayerHostWait& operator=(const LayerHostWait&) = delete;
};

/* Host work inside a console thread: file access bypasses the mapping. */
struct LayerHostScope {
  LayerHostScope() { layer_host_scope_enter(); }
  ~LayerHostScope() { layer_host_scope_leave(); }
  LayerHostScope(const LayerHostScope&) = delete;
  LayerHostScope& operator=(const LayerHostScope&) = delete;
};
#endif

#endif
