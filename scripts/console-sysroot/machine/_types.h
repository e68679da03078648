/* Stands for the console C library's file offsets: off_t is 64 bits there,
   so files past 2 GiB can be measured and seeked with fseeko and ftello. */
#ifndef CONSOLE_SYSROOT_MACHINE_TYPES_H
#define CONSOLE_SYSROOT_MACHINE_TYPES_H
#include_next <machine/_types.h>
#define __machine_off_t_defined
typedef __int64_t _off_t;
#endif
