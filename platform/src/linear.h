/*
 * Linear memory as the DSP sees it. The CPU writes into a block; the DSP
 * reads the block's shadow, which DSP_FlushDataCache brings up to date, so a
 * write that was never flushed stays unheard, as through the console's data
 * cache.
 */
#ifndef ORVANTA_PLATFORM_LINEAR_H
#define ORVANTA_PLATFORM_LINEAR_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Hold the lock while using views: it keeps blocks from being freed. */
void linear_dsp_lock(void);
void linear_dsp_unlock(void);
/* The DSP's copy of [cpu_addr, cpu_addr+bytes), or NULL unless that whole
   range lies inside one live linear block. */
const void* linear_dsp_view(const void* cpu_addr, size_t bytes);

/* Bytes handed out by linearAlloc/linearMemAlign and not yet freed. */
size_t linear_bytes_in_use(void);

#ifdef __cplusplus
}
#endif

#endif
