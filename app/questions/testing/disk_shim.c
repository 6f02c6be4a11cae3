/* Preloaded (LD_PRELOAD) into the processes of the tests that race saves of one question against
 * a lock file that goes away: a slow disk, and a record of every backup pruning deletes.
 *
 *   KOVRIN_SHIM_FSYNC_US=20000   fsync and fdatasync sleep that many microseconds, then flush
 *   KOVRIN_SHIM_KEEP_PRUNED=1    a backup removed by its path
 * (".../.index/backup/<id>/<stamp>.kvq") is renamed to "<stamp>.kvq.pruned-<pid>-<n>" instead: a
 * name the store neither lists nor prunes, so that every text a save replaced can still be read
 * once the race is over
 *
 * Both variables are read at every call, so that a test can end either before it cleans up. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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

int fsync(int fd) {
  typedef int (*fn)(int);
  REAL(fn, "fsync");
  pause_like_a_slow_disk();
  return real(fd);
}

int fdatasync(int fd) {
  typedef int (*fn)(int);
  REAL(fn, "fdatasync");
  pause_like_a_slow_disk();
  return real(fd);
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

int unlink(const char* path) {
  typedef int (*fn)(const char*);
  REAL(fn, "unlink");
  return is_backup(path) ? set_aside(path) : real(path);
}

int remove(const char* path) {
  typedef int (*fn)(const char*);
  REAL(fn, "remove");
  return is_backup(path) ? set_aside(path) : real(path);
}

int unlinkat(int dirfd, const char* path, int flags) {
  typedef int (*fn)(int, const char*, int);
  REAL(fn, "unlinkat");
  return !(flags & AT_REMOVEDIR) && is_backup(path) ? set_aside(path) : real(dirfd, path, flags);
}
