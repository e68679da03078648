/* Stands for the console C library's POSIX threads: mutexes, condition
   variables and thread creation are there, with timed waits and the
   UNIX98 mutex kinds, so <pthread.h> declares them. */
#ifndef CONSOLE_SYSROOT_SYS_FEATURES_H
#define CONSOLE_SYSROOT_SYS_FEATURES_H
#include_next <sys/features.h>
#ifndef _POSIX_THREADS
#define _POSIX_THREADS 1
#endif
#ifndef _POSIX_TIMEOUTS
#define _POSIX_TIMEOUTS 1
#endif
#ifndef _UNIX98_THREAD_MUTEX_ATTRIBUTES
#define _UNIX98_THREAD_MUTEX_ATTRIBUTES 1
#endif
#endif
