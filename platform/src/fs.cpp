// The device file system. Console code names files by device ("sdmc:/x",
// "romfs:/x"; "/x" and "x" are on the SD card). The standard file entry
// points that the program and its libraries import are interposed here: on
// console threads, outside a host scope, each path is mapped onto the
// device's host directory and the host's own function is called on it.
// A path never leaves its device root: ".." at the root stays there.
#undef _FORTIFY_SOURCE
#include "layer.h"

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <mutex>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

// The host's definition of an interposed function.
#define REAL(fn) \
  ([] { \
    static const auto p = reinterpret_cast<decltype(&::fn)>(dlsym(RTLD_NEXT, #fn)); \
    return p; \
  }())

namespace {

// Constant-initialised: libraries may open files before any constructor ran.
std::mutex state_lock;
char sd_root[PATH_MAX];
char romfs_dir[PATH_MAX];
char romfs_device[32];

thread_local bool console_thread = false;
thread_local int host_depth = 0;

bool mapping_active() { return console_thread && host_depth == 0; }

// Stores dir without trailing slashes, made absolute against the host's
// working directory.
void set_root(char* root, const char* dir) {
  std::lock_guard<std::mutex> g(state_lock);
  root[0] = '\0';
  if (!dir || !*dir) return;
  if (dir[0] != '/') {
    LayerHostScope host;
    if (!getcwd(root, PATH_MAX - 1)) root[0] = '\0';
    strncat(root, "/", PATH_MAX - strlen(root) - 1);
  }
  strncat(root, dir, PATH_MAX - strlen(root) - 1);
  size_t n = strlen(root);
  while (n > 1 && root[n - 1] == '/') root[--n] = '\0';
}

const char* root_or(const char* root, const char* fallback) { return root[0] ? root : fallback; }

// A console path split into its device's host root and the normalised
// path below it ("" for the root itself, else "/a/b").
struct Parsed {
  char root[PATH_MAX];
  char device[32];
  char rest[PATH_MAX];
};

bool fail(int err) {
  errno = err;
  return false;
}

bool parse(const char* path, bool for_write, Parsed* out) {
  if (!*path) return fail(ENOENT);
  const char* rest = path;
  const char* colon = nullptr;
  for (const char* p = path; *p && *p != '/'; ++p)
    if (*p == ':') {
      colon = p;
      break;
    }
  size_t dev_len = colon ? size_t(colon - path) : 4;
  if (dev_len >= sizeof out->device) return fail(ENODEV);
  memcpy(out->device, colon ? path : "sdmc", dev_len);
  out->device[dev_len] = '\0';
  if (colon) rest = colon + 1;
  {
    std::lock_guard<std::mutex> g(state_lock);
    const char* root;
    if (strcmp(out->device, "sdmc") == 0) {
      root = root_or(sd_root, ORVANTA_DEFAULT_SD);
    } else if (romfs_device[0] && strcmp(out->device, romfs_device) == 0) {
      if (for_write) return fail(EROFS);
      root = root_or(romfs_dir, ORVANTA_DEFAULT_ROMFS);
    } else {
      return fail(strcmp(out->device, "romfs") == 0 ? ENOENT : ENODEV);
    }
    if (strlen(root) >= sizeof out->root) return fail(ENAMETOOLONG);
    strcpy(out->root, root);
  }
  // Normalise component by component; ".." never climbs above the root.
  size_t len = 0;
  out->rest[0] = '\0';
  const char* p = rest;
  while (*p) {
    while (*p == '/') ++p;
    const char* end = p;
    while (*end && *end != '/') ++end;
    size_t n = size_t(end - p);
    if (n == 0 || (n == 1 && p[0] == '.')) {
    } else if (n == 2 && p[0] == '.' && p[1] == '.') {
      while (len > 0 && out->rest[len - 1] != '/') --len;
      if (len > 0) --len;
      out->rest[len] = '\0';
    } else {
      if (len + n + 2 >= sizeof out->rest) return fail(ENAMETOOLONG);
      out->rest[len++] = '/';
      memcpy(out->rest + len, p, n);
      len += n;
      out->rest[len] = '\0';
    }
    p = end;
  }
  return true;
}

// The host form of a parsed path: its root with the rest below it.
bool join(const Parsed& p, char* out, size_t out_size) {
  if (strlen(p.root) + strlen(p.rest) + 1 > out_size) return fail(ENAMETOOLONG);
  strcpy(out, p.root);
  strcat(out, p.rest);
  return true;
}

bool opens_for_write(int flags) { return (flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC)); }

bool mode_writes(const char* mode) { return mode && strpbrk(mode, "wa+") != nullptr; }

// Runs call on the host form of path, or answers failure with errno set.
// Off console threads (and for paths relative to a directory handle) the
// path goes through untouched.
template <typename R, typename F>
R on_host_path(const char* path, bool for_write, R failure, F call) {
  if (!path || !mapping_active()) return call(path);
  char host[PATH_MAX];
  if (!layer_fs_map(path, host, sizeof host, for_write)) return failure;
  return call(static_cast<const char*>(host));
}

template <typename R, typename F>
R on_host_path_at(int dirfd, const char* path, bool for_write, R failure, F call) {
  if (path && dirfd != AT_FDCWD && path[0] != '/') return call(path);
  return on_host_path(path, for_write, failure, call);
}

mode_t mode_arg(int flags, va_list ap) {
  if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) return mode_t(va_arg(ap, int));
  return 0;
}

}  // namespace

extern "C" void layer_thread_mark_console(bool console) { console_thread = console; }
extern "C" bool layer_thread_is_console(void) { return console_thread; }
extern "C" bool layer_thread_console_active(void) { return mapping_active(); }
extern "C" void layer_host_scope_enter(void) { ++host_depth; }
extern "C" void layer_host_scope_leave(void) { --host_depth; }
extern "C" void layer_fs_set_sd_root(const char* dir) { set_root(sd_root, dir); }
extern "C" void layer_fs_set_romfs_dir(const char* dir) { set_root(romfs_dir, dir); }

extern "C" void layer_fs_set_romfs_mount(const char* device) {
  std::lock_guard<std::mutex> g(state_lock);
  romfs_device[0] = '\0';
  if (device) strncat(romfs_device, device, sizeof romfs_device - 1);
}

extern "C" const char* layer_fs_sd_root(void) { return root_or(sd_root, ORVANTA_DEFAULT_SD); }
extern "C" const char* layer_fs_romfs_dir(void) { return root_or(romfs_dir, ORVANTA_DEFAULT_ROMFS); }

extern "C" bool layer_fs_map(const char* console_path, char* out, size_t out_size, bool for_write) {
  Parsed p;
  if (!console_path) return fail(EFAULT);
  return parse(console_path, for_write, &p) && join(p, out, out_size);
}

// ---- Interposed entry points ---------------------------------------------

extern "C" {

FILE* fopen(const char* path, const char* mode) {
  return on_host_path(path, mode_writes(mode), (FILE*)nullptr, [&](const char* h) { return REAL(fopen)(h, mode); });
}
FILE* fopen64(const char* path, const char* mode) {
  return on_host_path(path, mode_writes(mode), (FILE*)nullptr, [&](const char* h) { return REAL(fopen64)(h, mode); });
}
FILE* freopen(const char* path, const char* mode, FILE* f) {
  return on_host_path(path, mode_writes(mode), (FILE*)nullptr,
                      [&](const char* h) { return REAL(freopen)(h, mode, f); });
}
FILE* freopen64(const char* path, const char* mode, FILE* f) {
  return on_host_path(path, mode_writes(mode), (FILE*)nullptr,
                      [&](const char* h) { return REAL(freopen64)(h, mode, f); });
}

int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return on_host_path(path, opens_for_write(flags), -1, [&](const char* h) { return REAL(open)(h, flags, mode); });
}
int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return on_host_path(path, opens_for_write(flags), -1, [&](const char* h) { return REAL(open64)(h, flags, mode); });
}
int __open_2(const char* path, int flags) { return open(path, flags); }
int __open64_2(const char* path, int flags) { return open64(path, flags); }
int openat(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return on_host_path_at(dirfd, path, opens_for_write(flags), -1,
                         [&](const char* h) { return REAL(openat)(dirfd, h, flags, mode); });
}
int openat64(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return on_host_path_at(dirfd, path, opens_for_write(flags), -1,
                         [&](const char* h) { return REAL(openat64)(dirfd, h, flags, mode); });
}
int creat(const char* path, mode_t mode) { return open(path, O_CREAT | O_WRONLY | O_TRUNC, mode); }
int creat64(const char* path, mode_t mode) { return open64(path, O_CREAT | O_WRONLY | O_TRUNC, mode); }

DIR* opendir(const char* path) {
  return on_host_path(path, false, (DIR*)nullptr, [&](const char* h) { return REAL(opendir)(h); });
}
int scandir(const char* path, struct dirent*** list, int (*filter)(const struct dirent*),
            int (*compar)(const struct dirent**, const struct dirent**)) {
  return on_host_path(path, false, -1, [&](const char* h) { return REAL(scandir)(h, list, filter, compar); });
}

int stat(const char* path, struct stat* st) {
  return on_host_path(path, false, -1, [&](const char* h) { return REAL(stat)(h, st); });
}
int stat64(const char* path, struct stat64* st) {
  return on_host_path(path, false, -1, [&](const char* h) { return REAL(stat64)(h, st); });
}
int lstat(const char* path, struct stat* st) {
  return on_host_path(path, false, -1, [&](const char* h) { return REAL(lstat)(h, st); });
}
int lstat64(const char* path, struct stat64* st) {
  return on_host_path(path, false, -1, [&](const char* h) { return REAL(lstat64)(h, st); });
}
int fstatat(int dirfd, const char* path, struct stat* st, int flags) {
  return on_host_path_at(dirfd, path, false, -1, [&](const char* h) { return REAL(fstatat)(dirfd, h, st, flags); });
}
int fstatat64(int dirfd, const char* path, struct stat64* st, int flags) {
  return on_host_path_at(dirfd, path, false, -1,
                         [&](const char* h) { return REAL(fstatat64)(dirfd, h, st, flags); });
}
int statx(int dirfd, const char* path, int flags, unsigned int mask, struct statx* st) {
  return on_host_path_at(dirfd, path, false, -1,
                         [&](const char* h) { return REAL(statx)(dirfd, h, flags, mask, st); });
}
// Libraries built against older C libraries stat through these wrappers.
int __xstat(int, const char* path, struct stat* st) { return stat(path, st); }
int __xstat64(int, const char* path, struct stat64* st) { return stat64(path, st); }
int __lxstat(int, const char* path, struct stat* st) { return lstat(path, st); }
int __lxstat64(int, const char* path, struct stat64* st) { return lstat64(path, st); }
int __fxstatat(int, int dirfd, const char* path, struct stat* st, int flags) {
  return fstatat(dirfd, path, st, flags);
}
int __fxstatat64(int, int dirfd, const char* path, struct stat64* st, int flags) {
  return fstatat64(dirfd, path, st, flags);
}

int access(const char* path, int how) {
  return on_host_path(path, (how & W_OK) != 0, -1, [&](const char* h) { return REAL(access)(h, how); });
}
int faccessat(int dirfd, const char* path, int how, int flags) {
  return on_host_path_at(dirfd, path, (how & W_OK) != 0, -1,
                         [&](const char* h) { return REAL(faccessat)(dirfd, h, how, flags); });
}

int mkdir(const char* path, mode_t mode) {
  return on_host_path(path, true, -1, [&](const char* h) { return REAL(mkdir)(h, mode); });
}
int mkdirat(int dirfd, const char* path, mode_t mode) {
  return on_host_path_at(dirfd, path, true, -1, [&](const char* h) { return REAL(mkdirat)(dirfd, h, mode); });
}
int rmdir(const char* path) {
  return on_host_path(path, true, -1, [&](const char* h) { return REAL(rmdir)(h); });
}
int unlink(const char* path) {
  return on_host_path(path, true, -1, [&](const char* h) { return REAL(unlink)(h); });
}
int unlinkat(int dirfd, const char* path, int flags) {
  return on_host_path_at(dirfd, path, true, -1, [&](const char* h) { return REAL(unlinkat)(dirfd, h, flags); });
}
int remove(const char* path) {
  return on_host_path(path, true, -1, [&](const char* h) { return REAL(remove)(h); });
}
int rename(const char* from, const char* to) {
  return on_host_path(from, true, -1, [&](const char* hf) {
    return on_host_path(to, true, -1, [&](const char* ht) { return REAL(rename)(hf, ht); });
  });
}
int renameat(int fromfd, const char* from, int tofd, const char* to) {
  return on_host_path_at(fromfd, from, true, -1, [&](const char* hf) {
    return on_host_path_at(tofd, to, true, -1, [&](const char* ht) { return REAL(renameat)(fromfd, hf, tofd, ht); });
  });
}

int chmod(const char* path, mode_t mode) {
  return on_host_path(path, true, -1, [&](const char* h) { return REAL(chmod)(h, mode); });
}
int chown(const char* path, uid_t uid, gid_t gid) {
  return on_host_path(path, true, -1, [&](const char* h) { return REAL(chown)(h, uid, gid); });
}
int utimensat(int dirfd, const char* path, const struct timespec times[2], int flags) {
  return on_host_path_at(dirfd, path, true, -1,
                         [&](const char* h) { return REAL(utimensat)(dirfd, h, times, flags); });
}
int fchmodat(int dirfd, const char* path, mode_t mode, int flags) {
  return on_host_path_at(dirfd, path, true, -1, [&](const char* h) { return REAL(fchmodat)(dirfd, h, mode, flags); });
}
int link(const char* from, const char* to) {
  return on_host_path(from, true, -1, [&](const char* hf) {
    return on_host_path(to, true, -1, [&](const char* ht) { return REAL(link)(hf, ht); });
  });
}
ssize_t readlink(const char* path, char* buf, size_t size) {
  return on_host_path(path, false, ssize_t(-1), [&](const char* h) { return REAL(readlink)(h, buf, size); });
}
int statvfs(const char* path, struct statvfs* st) {
  return on_host_path(path, false, -1, [&](const char* h) { return REAL(statvfs)(h, st); });
}
int truncate(const char* path, off_t length) {
  return on_host_path(path, true, -1, [&](const char* h) { return REAL(truncate)(h, length); });
}

// The canonical console name of an existing path ("sdmc:/a/b").
char* realpath(const char* path, char* resolved) {
  if (!path || !mapping_active()) return REAL(realpath)(path, resolved);
  Parsed p;
  if (!parse(path, false, &p)) return nullptr;
  char host[sizeof p.root + sizeof p.rest];
  struct stat st;
  if (!join(p, host, sizeof host) || REAL(stat)(host, &st) != 0) return nullptr;
  char name[PATH_MAX];
  if (snprintf(name, sizeof name, "%s:%s", p.device, p.rest[0] ? p.rest : "/") >= int(sizeof name)) {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  if (!resolved) return strdup(name);
  strcpy(resolved, name);
  return resolved;
}

// Console code works from the SD card's root.
char* getcwd(char* buf, size_t size) {
  if (!mapping_active()) return REAL(getcwd)(buf, size);
  if (!buf) {
    return strdup("/");
  }
  if (size < 2) {
    errno = ERANGE;
    return nullptr;
  }
  strcpy(buf, "/");
  return buf;
}

}  // extern "C"
