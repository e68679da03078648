/* Stands for the console toolchain's C++ library being built on POSIX
   threads: std::mutex, std::thread and the other thread facilities are
   there. The thread layer it uses is bits/gthr-default.h beside this. */
#ifndef CONSOLE_SYSROOT_BITS_OS_DEFINES_H
#define CONSOLE_SYSROOT_BITS_OS_DEFINES_H
#include_next <bits/os_defines.h>
#define _GLIBCXX_HAS_GTHREADS 1
#endif
