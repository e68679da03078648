/*
 * What tests drive and observe of the desktop shell without a command line.
 * Without orvanta_shell_run the shell is headless, language 1 (English),
 * volume 63, no script; input frames come from the queue below (an empty
 * frame when it is empty).
 */
#ifndef ORVANTA_HOST_SHELL_HOOKS_H
#define ORVANTA_HOST_SHELL_HOOKS_H

#include "layer.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Back to the defaults above: no script, empty queue, not quitting, clock
   speed 1, romfs unmounted, no text console, keys released, the default
   roots. The calling thread is left unmarked. */
void shell_hook_reset(void);
/* One input frame for a later hidScanInput; its volume and quit fields are
   ignored (see shell_hook_set_volume and shell_hook_quit). */
void shell_hook_queue_input(LayerInputFrame frame);
/* Installs an input script given as text. NULL when it parses; else the
   message (valid until the next call) naming the offending line. */
const char* shell_hook_run_script(const char* text);
void shell_hook_set_language(int language); /* negative: unreadable */
void shell_hook_set_volume(int volume);
void shell_hook_quit(void);                 /* the system closes the application */
void shell_hook_set_screenshot_dir(const char* dir);
/* The last frame handed to shell_present; black before the first. */
const uint32_t* shell_hook_last_top(void);    /* 400x240 */
const uint32_t* shell_hook_last_bottom(void); /* 320x240 */
/* Frames presented since the last reset. */
unsigned long shell_hook_presented(void);
/* Pictures the last window drew since it opened, and (in *asked, unless
   NULL) how many of them the window system asked for; 0 before any window. */
unsigned long shell_hook_window_presents(unsigned long* asked);

#ifdef __cplusplus
}
#endif

#endif
