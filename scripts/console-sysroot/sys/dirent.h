/* Stands for the console C library's directory entries: an opaque DIR and
   entries that carry their kind in d_type. <dirent.h> declares opendir,
   readdir and closedir on top of this. */
#ifndef CONSOLE_SYSROOT_SYS_DIRENT_H
#define CONSOLE_SYSROOT_SYS_DIRENT_H
#include <sys/types.h>

typedef struct __console_dir DIR;

struct dirent {
  ino_t d_ino;
  unsigned char d_type;
  char d_name[256];
};

#define DT_UNKNOWN 0
#define DT_FIFO 1
#define DT_CHR 2
#define DT_DIR 4
#define DT_BLK 6
#define DT_REG 8
#define DT_LNK 10
#define DT_SOCK 12
#define DT_WHT 14
#endif
