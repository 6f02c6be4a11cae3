/* Preloaded (LD_PRELOAD) into the processes of the tests that race saves of one question against
 * a lock file that goes away, and of the tests that kill a save on its way: a slow disk, a record
 * of every backup pruning deletes, and a death before a counted change of a file.
 *
 *   KOVRIN_SHIM_FSYNC_US=20000   fsync and fdatasync sleep that many microseconds, then flush
 *   KOVRIN_SHIM_KEEP_PRUNED=1    a backup removed by its path
 * (".../.index/backup/<id>/<stamp>.kvq") is renamed to "<stamp>.kvq.pruned-<pid>-<n>" instead: a
 * name the store neither lists nor prunes, so that every text a save replaced can still be read
 * once the race is over
 *   KOVRIN_SHIM_CHANGES_UNDER=<folder>[:<folder>...]   the calls that change something below one of
 * these absolute folders are counted: a file opened for writing or created, a write, a flush or a
 * truncation of a file there, a rename or a link from or to there, a removal, a folder made
 *   KOVRIN_SHIM_KILL_AT=<n>      the n-th of those calls is never made: the process says on
 * standard error which call it was and kills itself (SIGKILL), as a power cut or a killed program
 * would stop it there
 *   KOVRIN_SHIM_FULL_UNDER=<folder>[:<folder>...]   a write to a file below one of these absolute
 * folders writes nothing and fails with ENOSPC, as on a full disk
 *
 * The variables are read at every call, so that a test can end any of them before it cleans up. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

/* The next definition of `name` after this library's, as a function pointer of the caller's
 * type (copied, since ISO C has no cast from an object pointer to a function pointer). */
#define REAL(type, name)                  \
  static type real = NULL;                \
  if (!real) {                            \
    void* found = dlsym(RTLD_NEXT, name); \
    memcpy(&real, &found, sizeof real);   \
  }

static void pause_like_a_slow_disk(void) {
  const char* v = getenv("KOVRIN_SHIM_FSYNC_US");
  const long us = v ? atol(v) : 0;
  if (us <= 0) return;
  const int saved = errno;
  struct timespec left = {us / 1000000, (us % 1000000) * 1000};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
  errno = saved;
}

static int is_backup(const char* path) {
  const char* keep = getenv("KOVRIN_SHIM_KEEP_PRUNED");
  if (!keep || strcmp(keep, "1") != 0 || !path || path[0] != '/') return 0;
  const size_t n = strlen(path);
  return strstr(path, "/.index/backup/") != NULL && n > 4 && strcmp(path + n - 4, ".kvq") == 0;
}

static int set_aside(const char* path) {
  static atomic_uint counter;
  char to[4096];
  const int n = snprintf(to, sizeof to, "%s.pruned-%d-%u", path, (int)getpid(),
                         atomic_fetch_add(&counter, 1u));
  if (n < 0 || (size_t)n >= sizeof to) {
    errno = ENAMETOOLONG;
    return -1;
  }
  return rename(path, to);
}

/* `path` as an absolute path: as it is, or joined to the folder `dirfd` names (the working folder
 * for AT_FDCWD). Empty when that folder cannot be named. */
static void absolute(int dirfd, const char* path, char* out, size_t size) {
  out[0] = '\0';
  if (!path) return;
  if (path[0] == '/') {
    snprintf(out, size, "%s", path);
    return;
  }
  char base[4096];
  if (dirfd == AT_FDCWD) {
    if (!getcwd(base, sizeof base)) return;
  } else {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
    const ssize_t n = readlink(link, base, sizeof base - 1);
    if (n <= 0) return;
    base[n] = '\0';
  }
  const int n = snprintf(out, size, "%s/%s", base, path);
  if (n < 0 || (size_t)n >= size) out[0] = '\0';
}

/* The path the open descriptor `fd` names, or empty. */
static void path_of_fd(int fd, char* out, size_t size) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, out, size - 1);
  out[n > 0 ? n : 0] = '\0';
}

/* Whether the absolute `path` is one of the folders in the list `variable` holds or lies below
 * one. */
static int below(const char* variable, const char* path) {
  const char* list = getenv(variable);
  if (!list || !path || path[0] != '/') return 0;
  while (*list) {
    const char* end = strchr(list, ':');
    const size_t n = end ? (size_t)(end - list) : strlen(list);
    if (n > 0 && strncmp(path, list, n) == 0 && (path[n] == '\0' || path[n] == '/')) return 1;
    if (!end) break;
    list = end + 1;
  }
  return 0;
}

/* Counts a change of `path` (or of `other`) below the counted folders, and dies before the one
 * KOVRIN_SHIM_KILL_AT names. */
static void before_change(const char* call, const char* path, const char* other) {
  if (!below("KOVRIN_SHIM_CHANGES_UNDER", path) && !below("KOVRIN_SHIM_CHANGES_UNDER", other))
    return;
  static atomic_long changes;
  const long n = atomic_fetch_add(&changes, 1) + 1;
  const char* at = getenv("KOVRIN_SHIM_KILL_AT");
  if (!at || atol(at) != n) return;
  typedef ssize_t (*fn)(int, const void*, size_t);
  REAL(fn, "write");
  char said[8400];
  const int len = snprintf(said, sizeof said, "disk shim: killed before change %ld, %s %s%s%s\n", n,
                           call, path ? path : "", other ? " -> " : "", other ? other : "");
  if (len > 0) (void)!real(2, said, (size_t)len < sizeof said ? (size_t)len : sizeof said - 1);
  kill(getpid(), SIGKILL);
}

static void before_change_of_fd(const char* call, int fd) {
  if (!getenv("KOVRIN_SHIM_CHANGES_UNDER")) return;
  char path[4096];
  path_of_fd(fd, path, sizeof path);
  before_change(call, path, NULL);
}

static int opens_for_change(int flags) {
  return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0;
}

static void before_open(const char* call, int dirfd, const char* path, int flags) {
  if (!opens_for_change(flags) || !getenv("KOVRIN_SHIM_CHANGES_UNDER")) return;
  char full[4096];
  absolute(dirfd, path, full, sizeof full);
  before_change(call, full, NULL);
}

static void before_change_at(const char* call, int dirfd, const char* path, int dirfd2,
                             const char* path2) {
  if (!getenv("KOVRIN_SHIM_CHANGES_UNDER")) return;
  char full[4096];
  char full2[4096];
  absolute(dirfd, path, full, sizeof full);
  if (path2) absolute(dirfd2, path2, full2, sizeof full2);
  before_change(call, full, path2 ? full2 : NULL);
}

static mode_t mode_of(int flags, va_list ap) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(ap, int) : 0;
}

int open(const char* path, int flags, ...) {
  typedef int (*fn)(const char*, int, ...);
  REAL(fn, "open");
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_of(flags, ap);
  va_end(ap);
  before_open("open", AT_FDCWD, path, flags);
  return real(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  typedef int (*fn)(const char*, int, ...);
  REAL(fn, "open64");
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_of(flags, ap);
  va_end(ap);
  before_open("open", AT_FDCWD, path, flags);
  return real(path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
  typedef int (*fn)(int, const char*, int, ...);
  REAL(fn, "openat");
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_of(flags, ap);
  va_end(ap);
  before_open("openat", dirfd, path, flags);
  return real(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
  typedef int (*fn)(int, const char*, int, ...);
  REAL(fn, "openat64");
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_of(flags, ap);
  va_end(ap);
  before_open("openat", dirfd, path, flags);
  return real(dirfd, path, flags, mode);
}

ssize_t write(int fd, const void* bytes, size_t n) {
  typedef ssize_t (*fn)(int, const void*, size_t);
  REAL(fn, "write");
  before_change_of_fd("write", fd);
  if (getenv("KOVRIN_SHIM_FULL_UNDER")) {
    char path[4096];
    path_of_fd(fd, path, sizeof path);
    if (below("KOVRIN_SHIM_FULL_UNDER", path)) {
      errno = ENOSPC;
      return -1;
    }
  }
  return real(fd, bytes, n);
}

int ftruncate(int fd, off_t length) {
  typedef int (*fn)(int, off_t);
  REAL(fn, "ftruncate");
  before_change_of_fd("ftruncate", fd);
  return real(fd, length);
}

int fsync(int fd) {
  typedef int (*fn)(int);
  REAL(fn, "fsync");
  before_change_of_fd("fsync", fd);
  pause_like_a_slow_disk();
  return real(fd);
}

int fdatasync(int fd) {
  typedef int (*fn)(int);
  REAL(fn, "fdatasync");
  before_change_of_fd("fdatasync", fd);
  pause_like_a_slow_disk();
  return real(fd);
}

int rename(const char* from, const char* to) {
  typedef int (*fn)(const char*, const char*);
  REAL(fn, "rename");
  before_change_at("rename", AT_FDCWD, from, AT_FDCWD, to);
  return real(from, to);
}

int renameat(int fromfd, const char* from, int tofd, const char* to) {
  typedef int (*fn)(int, const char*, int, const char*);
  REAL(fn, "renameat");
  before_change_at("renameat", fromfd, from, tofd, to);
  return real(fromfd, from, tofd, to);
}

int renameat2(int fromfd, const char* from, int tofd, const char* to, unsigned flags) {
  typedef int (*fn)(int, const char*, int, const char*, unsigned);
  REAL(fn, "renameat2");
  before_change_at("renameat2", fromfd, from, tofd, to);
  return real(fromfd, from, tofd, to, flags);
}

int link(const char* from, const char* to) {
  typedef int (*fn)(const char*, const char*);
  REAL(fn, "link");
  before_change_at("link", AT_FDCWD, from, AT_FDCWD, to);
  return real(from, to);
}

int linkat(int fromfd, const char* from, int tofd, const char* to, int flags) {
  typedef int (*fn)(int, const char*, int, const char*, int);
  REAL(fn, "linkat");
  before_change_at("linkat", fromfd, from, tofd, to);
  return real(fromfd, from, tofd, to, flags);
}

int mkdir(const char* path, mode_t mode) {
  typedef int (*fn)(const char*, mode_t);
  REAL(fn, "mkdir");
  before_change_at("mkdir", AT_FDCWD, path, AT_FDCWD, NULL);
  return real(path, mode);
}

int mkdirat(int dirfd, const char* path, mode_t mode) {
  typedef int (*fn)(int, const char*, mode_t);
  REAL(fn, "mkdirat");
  before_change_at("mkdirat", dirfd, path, AT_FDCWD, NULL);
  return real(dirfd, path, mode);
}

int rmdir(const char* path) {
  typedef int (*fn)(const char*);
  REAL(fn, "rmdir");
  before_change_at("rmdir", AT_FDCWD, path, AT_FDCWD, NULL);
  return real(path);
}

int unlink(const char* path) {
  typedef int (*fn)(const char*);
  REAL(fn, "unlink");
  before_change_at("unlink", AT_FDCWD, path, AT_FDCWD, NULL);
  return is_backup(path) ? set_aside(path) : real(path);
}

int remove(const char* path) {
  typedef int (*fn)(const char*);
  REAL(fn, "remove");
  before_change_at("remove", AT_FDCWD, path, AT_FDCWD, NULL);
  return is_backup(path) ? set_aside(path) : real(path);
}

int unlinkat(int dirfd, const char* path, int flags) {
  typedef int (*fn)(int, const char*, int);
  REAL(fn, "unlinkat");
  before_change_at("unlinkat", dirfd, path, AT_FDCWD, NULL);
  return !(flags & AT_REMOVEDIR) && is_backup(path) ? set_aside(path) : real(dirfd, path, flags);
}
