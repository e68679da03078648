/* Stands for the console platform header where its spelling differs from
   the console layer's in a way the compiler can see: there the
   download-pending code is a bare unsigned literal, not a Result. Found
   before platform/include, which it then includes. */
#ifndef CONSOLE_SYSROOT_3DS_H
#define CONSOLE_SYSROOT_3DS_H
#include_next <3ds.h>
#undef HTTPC_RESULTCODE_DOWNLOADPENDING
#define HTTPC_RESULTCODE_DOWNLOADPENDING 0xd840a02b
#endif
