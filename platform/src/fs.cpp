// The device file system. Console code names files by device ("sdmc:/x",
// "romfs:/x"; "/x" and "x" are on the SD card). The standard file entry
// points that the program and its libraries import are interposed here: on
// console threads, outside a host scope, each path is mapped onto the
// device's host directory and the host's own function is called on it.
// A path never leaves its device root: ".." at the root stays there, and a
// write reaches its target only through folders below the root, so no link
// on the card can send it elsewhere (reads may follow links anywhere). Only
// regular files and folders open: a FIFO or a device node on the card would
// otherwise hold the opener for good.
//
// Each entry point takes one of four ways to the host:
//
// | entry points                                   | way            | why                                          |
// |------------------------------------------------|----------------|----------------------------------------------|
// | fopen, freopen, open, openat, creat, truncate  | console_open   | opens a file: reads follow links anywhere,   |
// | (and their 64 and __*_2 forms)                 |                | writes resolve beneath the root; only        |
// |                                                |                | regular files and folders                    |
// | mkdir(at), unlink(at), rmdir, remove,          | in_folder_of   | acts on a name itself, never through a link  |
// | rename(at), link; utimensat and fchmodat with  |                | at it, so only the folder that holds the     |
// | AT_SYMLINK_NOFOLLOW                            |                | name must stay beneath the root              |
// | chmod, chown; utimensat and fchmodat without   | on_target      | changes a file in place by name: the target  |
// | AT_SYMLINK_NOFOLLOW                            |                | itself is reached beneath the root           |
// | stat, lstat, fstatat, statx (and the __xstat   | on_host_path   | reads or asks only, so the path is mapped as |
// | forms), access, faccessat, opendir, scandir,   |                | text and followed anywhere like any read;    |
// | readlink, statvfs                               |                | a write query on the romfs answers EROFS     |
//
// realpath maps its path as text too and answers the console name; readdir
// presents the types of linked entries; getcwd answers the card's root,
// which is where console code works from.
//
// The host's headers, with _FORTIFY_SOURCE, turn open, openat, readlink,
// realpath and getcwd into inline checking wrappers of the same names, which
// would collide with the definitions here; code built with it calls
// __open_2 and __open64_2 instead, so those are interposed too.
#undef _FORTIFY_SOURCE
#include "layer.h"

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <atomic>
#include <mutex>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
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
// The last read-only-image file a console thread could not open while the
// image was mounted, and why: what svcBreak names when the program gives up.
char romfs_miss[PATH_MAX];
int romfs_miss_errno;

thread_local int host_depth = 0;

bool mapping_active() { return layer_thread_is_console() && host_depth == 0; }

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
  bool romfs = false;  // on the mounted read-only image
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
      out->romfs = true;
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

// The open flags of a stdio mode ("r", "w+", "ab", "re", ...), or -1.
int mode_flags(const char* mode) {
  int flags;
  switch (mode ? mode[0] : '\0') {
    case 'r': flags = O_RDONLY; break;
    case 'w': flags = O_WRONLY | O_CREAT | O_TRUNC; break;
    case 'a': flags = O_WRONLY | O_CREAT | O_APPEND; break;
    default: errno = EINVAL; return -1;
  }
  for (const char* m = mode + 1; *m && *m != ','; ++m) {
    if (*m == '+') flags = (flags & ~O_ACCMODE) | O_RDWR;
    if (*m == 'x') flags |= O_EXCL;
    if (*m == 'e') flags |= O_CLOEXEC;
  }
  return flags;
}

int close_keeping_errno(int fd) {
  const int saved = errno;
  close(fd);
  errno = saved;
  return -1;
}

// Opens rel below the folder base without ever leaving it: a ".." or a link
// on the way (the last name included) that leads outside fails with EXDEV.
// A walk that climbs with ".." (a link such as "../data") answers EAGAIN
// when a rename anywhere on the host races it; the kernel asks for another
// try then, and a few hundred tries outlast any real stream of renames.
int open_beneath(int base, const char* rel, int flags, mode_t mode) {
  open_how how = {};
  how.flags = uint64_t(unsigned(flags));
  if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) how.mode = mode;
  how.resolve = RESOLVE_BENEATH;
  constexpr int kTries = 500;
  int fd = -1;
  for (int i = 0; i < kTries; ++i) {
    fd = int(syscall(SYS_openat2, base, rel, &how, sizeof how));
    if (fd >= 0 || errno != EAGAIN) break;
  }
  // Without openat2 no write can be kept on the card, so none is made; the
  // program only sees failed writes, so the cause is said once here.
  static std::atomic<bool> told{false};
  if (fd < 0 && errno == ENOSYS && !told.exchange(true)) {
    fprintf(stderr, "fs: this kernel has no openat2 (Linux 5.6 or later is needed): nothing is written to the SD card\n");
    errno = ENOSYS;
  }
  return fd;
}

// A console path as a folder handle and a name below it: the device root,
// opened for the call, and the normalised rest ("." for the root itself).
// A name relative to a folder handle of the caller stays below that handle.
class Below {
 public:
  Below() = default;
  Below(const Below&) = delete;
  Below& operator=(const Below&) = delete;
  ~Below() {
    if (root_ >= 0) close_keeping_errno(root_);
  }
  bool locate(int dirfd, const char* path, bool for_write) {
    if (dirfd != AT_FDCWD && path[0] != '/') {
      base = dirfd;
      rel = path;
      return true;
    }
    if (!parse(path, for_write, &parsed_)) return false;
    root_ = REAL(open)(parsed_.root, O_PATH | O_DIRECTORY | O_CLOEXEC);
    base = root_;
    rel = parsed_.rest[0] ? parsed_.rest + 1 : ".";
    return root_ >= 0;
  }
  bool on_romfs() const { return parsed_.romfs; }
  int base = AT_FDCWD;
  const char* rel = nullptr;

 private:
  Parsed parsed_;
  int root_ = -1;
};

// Opens a console path. Writes resolve beneath the device root. Anything but
// a regular file or a folder is refused with ENXIO: the open never blocks
// (a FIFO would wait for its other end) and the check is made on the opened
// handle, so nothing swapped in after a check can hold the caller.
int open_below(Below& b, int dirfd, const char* path, int flags, mode_t mode) {
  const bool write = opens_for_write(flags);
  if (!b.locate(dirfd, path, write)) return -1;
  const int how = (flags & O_PATH) ? flags : flags | O_NONBLOCK;
  const int fd = write ? open_beneath(b.base, b.rel, how, mode) : REAL(openat)(b.base, b.rel, how, mode);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0) return close_keeping_errno(fd);
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    errno = ENXIO;
    return close_keeping_errno(fd);
  }
  if (how != flags && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) return close_keeping_errno(fd);
  return fd;
}

int console_open(int dirfd, const char* path, int flags, mode_t mode) {
  Below b;
  const int fd = open_below(b, dirfd, path, flags, mode);
  if (fd < 0 && b.on_romfs()) {
    const int err = errno;
    std::lock_guard<std::mutex> g(state_lock);
    romfs_miss[0] = '\0';
    strncat(romfs_miss, path, sizeof romfs_miss - 1);
    romfs_miss_errno = err;
    errno = err;
  }
  return fd;
}

// The name by which the host reaches an open handle's file, resolving no
// path of the card again.
struct HandleName {
  explicit HandleName(int fd) { snprintf(text, sizeof text, "/proc/self/fd/%d", fd); }
  char text[32];
};

FILE* console_fopen(const char* path, const char* mode) {
  const int flags = mode_flags(mode);
  const int fd = flags < 0 ? -1 : console_open(AT_FDCWD, path, flags, 0666);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, mode);
  if (!f) close_keeping_errno(fd);
  return f;
}

// The stream is reopened on the file console_open opened, by its handle's
// name, so the host resolves no path of the card a second time.
template <typename Reopen>
FILE* console_freopen(const char* path, const char* mode, FILE* f, Reopen reopen) {
  const int flags = mode_flags(mode);
  const int fd = flags < 0 ? -1 : console_open(AT_FDCWD, path, flags, 0666);
  if (fd < 0) {
    fclose(f);  // as a failed freopen does
    return nullptr;
  }
  FILE* r = reopen(HandleName(fd).text, mode, f);
  close_keeping_errno(fd);
  return r;
}

// Runs call on a handle of rel opened beneath base as open_beneath does,
// for the length of the call.
template <typename F>
int with_beneath(int base, const char* rel, int flags, F call) {
  const int fd = open_beneath(base, rel, flags | O_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int r = call(fd);
  close_keeping_errno(fd);
  return r;
}

// Runs call(folder, name) on the folder of a console path, opened beneath
// its root as open_beneath does, and the path's last name: the calls that
// create, remove or rename a name act on that name itself, never through
// a link, so the folder is all there is to keep inside.
template <typename F>
int in_folder_of(int dirfd, const char* path, F call) {
  Below b;
  if (!b.locate(dirfd, path, true)) return -1;
  char folder[PATH_MAX];
  size_t n = strlen(b.rel);
  if (n >= sizeof folder) return fail(ENAMETOOLONG), -1;
  memcpy(folder, b.rel, n + 1);
  while (n > 1 && folder[n - 1] == '/') folder[--n] = '\0';
  char* slash = strrchr(folder, '/');
  const char* name = folder;
  if (slash) {
    *slash = '\0';
    name = slash + 1;
  }
  return with_beneath(b.base, slash ? folder : ".", O_PATH | O_DIRECTORY, [&](int dir) { return call(dir, name); });
}

// Runs call on a name for the target of a console path itself, opened
// beneath its root (links inside the card are followed): for the calls that
// change a file in place by name.
template <typename F>
int on_target(int dirfd, const char* path, F call) {
  Below b;
  if (!b.locate(dirfd, path, true)) return -1;
  return with_beneath(b.base, b.rel, O_PATH, [&](int fd) { return call(static_cast<const char*>(HandleName(fd).text)); });
}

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

bool mapped(const char* path) { return path && mapping_active(); }

mode_t mode_arg(int flags, va_list ap) {
  if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) return mode_t(va_arg(ap, int));
  return 0;
}

// A link is listed as what it points to, so a linked folder can be
// entered, and a dangling one as a file; host file systems that report no
// types get them here too.
void present_type(DIR* dir, const char* name, unsigned char* type) {
  if (*type != DT_LNK && *type != DT_UNKNOWN) return;
  struct stat st;
  *type = (unsigned char)(REAL(fstatat)(dirfd(dir), name, &st, 0) == 0 ? IFTODT(st.st_mode) : unsigned(DT_REG));
}

}  // namespace

extern "C" bool layer_thread_console_active(void) { return mapping_active(); }
extern "C" void layer_host_scope_enter(void) { ++host_depth; }
extern "C" void layer_host_scope_leave(void) { --host_depth; }
extern "C" void layer_fs_set_sd_root(const char* dir) { set_root(sd_root, dir); }
extern "C" void layer_fs_set_romfs_dir(const char* dir) { set_root(romfs_dir, dir); }

extern "C" void layer_fs_set_romfs_mount(const char* device) {
  std::lock_guard<std::mutex> g(state_lock);
  romfs_device[0] = '\0';
  romfs_miss[0] = '\0';
  if (device) strncat(romfs_device, device, sizeof romfs_device - 1);
}

extern "C" bool layer_fs_romfs_miss(char* path, size_t path_size, int* err) {
  std::lock_guard<std::mutex> g(state_lock);
  if (!romfs_miss[0] || path_size == 0) return false;
  path[0] = '\0';
  strncat(path, romfs_miss, path_size - 1);
  *err = romfs_miss_errno;
  return true;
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
  return mapped(path) ? console_fopen(path, mode) : REAL(fopen)(path, mode);
}
FILE* fopen64(const char* path, const char* mode) {
  return mapped(path) ? console_fopen(path, mode) : REAL(fopen64)(path, mode);
}
FILE* freopen(const char* path, const char* mode, FILE* f) {
  return mapped(path) ? console_freopen(path, mode, f, REAL(freopen)) : REAL(freopen)(path, mode, f);
}
FILE* freopen64(const char* path, const char* mode, FILE* f) {
  return mapped(path) ? console_freopen(path, mode, f, REAL(freopen64)) : REAL(freopen64)(path, mode, f);
}

int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return mapped(path) ? console_open(AT_FDCWD, path, flags, mode) : REAL(open)(path, flags, mode);
}
int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return mapped(path) ? console_open(AT_FDCWD, path, flags, mode) : REAL(open64)(path, flags, mode);
}
int __open_2(const char* path, int flags) { return open(path, flags); }
int __open64_2(const char* path, int flags) { return open64(path, flags); }
int openat(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return mapped(path) ? console_open(dirfd, path, flags, mode) : REAL(openat)(dirfd, path, flags, mode);
}
int openat64(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return mapped(path) ? console_open(dirfd, path, flags, mode) : REAL(openat64)(dirfd, path, flags, mode);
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
struct dirent* readdir(DIR* dir) {
  struct dirent* e = REAL(readdir)(dir);
  if (e && mapping_active()) present_type(dir, e->d_name, &e->d_type);
  return e;
}
struct dirent64* readdir64(DIR* dir) {
  struct dirent64* e = REAL(readdir64)(dir);
  if (e && mapping_active()) present_type(dir, e->d_name, &e->d_type);
  return e;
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
  if (!mapped(path)) return REAL(mkdir)(path, mode);
  return in_folder_of(AT_FDCWD, path, [&](int dir, const char* name) { return REAL(mkdirat)(dir, name, mode); });
}
int mkdirat(int dirfd, const char* path, mode_t mode) {
  if (!mapped(path)) return REAL(mkdirat)(dirfd, path, mode);
  return in_folder_of(dirfd, path, [&](int dir, const char* name) { return REAL(mkdirat)(dir, name, mode); });
}
int unlinkat(int dirfd, const char* path, int flags) {
  if (!mapped(path)) return REAL(unlinkat)(dirfd, path, flags);
  return in_folder_of(dirfd, path, [&](int dir, const char* name) { return REAL(unlinkat)(dir, name, flags); });
}
int rmdir(const char* path) { return mapped(path) ? unlinkat(AT_FDCWD, path, AT_REMOVEDIR) : REAL(rmdir)(path); }
int unlink(const char* path) { return mapped(path) ? unlinkat(AT_FDCWD, path, 0) : REAL(unlink)(path); }
int remove(const char* path) {
  if (!mapped(path)) return REAL(remove)(path);
  return in_folder_of(AT_FDCWD, path, [&](int dir, const char* name) {
    const int r = REAL(unlinkat)(dir, name, 0);
    return r != 0 && errno == EISDIR ? REAL(unlinkat)(dir, name, AT_REMOVEDIR) : r;
  });
}
int renameat(int fromfd, const char* from, int tofd, const char* to) {
  if (!mapped(from) || !mapped(to)) return REAL(renameat)(fromfd, from, tofd, to);
  return in_folder_of(fromfd, from, [&](int fdir, const char* fname) {
    return in_folder_of(tofd, to, [&](int tdir, const char* tname) { return REAL(renameat)(fdir, fname, tdir, tname); });
  });
}
int rename(const char* from, const char* to) {
  return mapped(from) && mapped(to) ? renameat(AT_FDCWD, from, AT_FDCWD, to) : REAL(rename)(from, to);
}
int link(const char* from, const char* to) {
  if (!mapped(from) || !mapped(to)) return REAL(link)(from, to);
  return in_folder_of(AT_FDCWD, from, [&](int fdir, const char* fname) {
    return in_folder_of(AT_FDCWD, to, [&](int tdir, const char* tname) { return linkat(fdir, fname, tdir, tname, 0); });
  });
}

int chmod(const char* path, mode_t mode) {
  if (!mapped(path)) return REAL(chmod)(path, mode);
  return on_target(AT_FDCWD, path, [&](const char* name) { return REAL(chmod)(name, mode); });
}
int chown(const char* path, uid_t uid, gid_t gid) {
  if (!mapped(path)) return REAL(chown)(path, uid, gid);
  return on_target(AT_FDCWD, path, [&](const char* name) { return REAL(chown)(name, uid, gid); });
}
int utimensat(int dirfd, const char* path, const struct timespec times[2], int flags) {
  if (!mapped(path)) return REAL(utimensat)(dirfd, path, times, flags);
  if (flags & AT_SYMLINK_NOFOLLOW)
    return in_folder_of(dirfd, path, [&](int dir, const char* name) { return REAL(utimensat)(dir, name, times, flags); });
  return on_target(dirfd, path, [&](const char* name) { return REAL(utimensat)(AT_FDCWD, name, times, flags); });
}
int fchmodat(int dirfd, const char* path, mode_t mode, int flags) {
  if (!mapped(path)) return REAL(fchmodat)(dirfd, path, mode, flags);
  if (flags & AT_SYMLINK_NOFOLLOW)
    return in_folder_of(dirfd, path, [&](int dir, const char* name) { return REAL(fchmodat)(dir, name, mode, flags); });
  return on_target(dirfd, path, [&](const char* name) { return REAL(fchmodat)(AT_FDCWD, name, mode, flags); });
}
ssize_t readlink(const char* path, char* buf, size_t size) {
  return on_host_path(path, false, ssize_t(-1), [&](const char* h) { return REAL(readlink)(h, buf, size); });
}
int statvfs(const char* path, struct statvfs* st) {
  return on_host_path(path, false, -1, [&](const char* h) { return REAL(statvfs)(h, st); });
}
int truncate(const char* path, off_t length) {
  if (!mapped(path)) return REAL(truncate)(path, length);
  const int fd = console_open(AT_FDCWD, path, O_WRONLY | O_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int r = ftruncate(fd, length);
  close_keeping_errno(fd);
  return r;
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
