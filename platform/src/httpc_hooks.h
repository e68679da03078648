/*
 * Test hooks of the HTTP client service (httpc.cpp).
 */
#ifndef ORVANTA_PLATFORM_HTTPC_HOOKS_H
#define ORVANTA_PLATFORM_HTTPC_HOOKS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Contexts whose transfer state is still alive: opened and not yet closed,
   or closed while another thread's call still holds on to them. */
size_t httpc_live_contexts(void);

/* Calls blocked in a wait on their transfer at this moment. */
size_t httpc_waiting_calls(void);

/* Extra trusted root certificates for the requests begun from now on, in
   place of the shell's --ca-file; NULL goes back to the shell's. */
void httpc_set_ca_file(const char* path);

#ifdef __cplusplus
}
#endif

#endif
