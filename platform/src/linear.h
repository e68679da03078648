/*
 * Linear memory as the DSP sees it. The CPU writes into a block; the DSP
 * reads the block's shadow, which DSP_FlushDataCache brings up to date, so a
 * write that was never flushed stays unheard, as through the console's data
 * cache.
 */
#ifndef ORVANTA_PLATFORM_LINEAR_H
#define ORVANTA_PLATFORM_LINEAR_H

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Copies n bytes from `offset` of the DSP's copy of [cpu_addr,
   cpu_addr+bytes) to out. False, copying nothing, unless that whole range
   lies inside one live linear block and the n bytes inside the range. */
bool linear_dsp_read(const void* cpu_addr, size_t bytes, size_t offset, size_t n, void* out);

/* Bytes handed out by linearAlloc/linearMemAlign and not yet freed. */
size_t linear_bytes_in_use(void);

#ifdef __cplusplus
}
#endif

#endif
