/* Stands for the console C library's lstat, which reports a link itself
   rather than what it points to. */
#ifndef CONSOLE_SYSROOT_SYS_STAT_H
#define CONSOLE_SYSROOT_SYS_STAT_H
#include_next <sys/stat.h>
#ifdef __cplusplus
extern "C" {
#endif
int lstat(const char* __restrict path, struct stat* __restrict buf);
#ifdef __cplusplus
}
#endif
#endif
