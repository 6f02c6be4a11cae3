#include "app/db/locking_vfs.hpp"

#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/file_door.hpp"

namespace kovrin::app {
namespace {

// Why the last open on this thread was refused, for the caller's message.
thread_local std::string t_refusal;

// Whether `name` lies directly in a folder named ".index", where a library keeps its index
// and stores.
bool in_library_index(std::string_view name) {
  const std::size_t slash = name.rfind('/');
  if (slash == std::string_view::npos) return false;
  return std::string_view(name.substr(0, slash)).ends_with("/.index") ||
         name.substr(0, slash) == ".index";
}

// A file SQLite would open as a database (or beside one) that is another file under a second
// name: a hard link. Writing a database through two names is one of the ways SQLite names
// for corrupting it, and the other name may be a library's index. A library's own stores in
// its ".index" are the files such a link would point at, not a way to reach another: a link
// planted to them elsewhere must not lock the library out of its own index.
bool has_other_names(const char* name, const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_nlink > 1 && !in_library_index(name);
}

// The file a main database connection has open, by device and inode: two paths of one file
// share its record locks, and so share its turn.
struct FileKey {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator<(const FileKey& o) const noexcept {
    return dev != o.dev ? dev < o.dev : ino < o.ino;
  }
};

struct Turn {
  std::mutex mu;
  int users = 0;
  // The paths the connections opened the file by: its journal, write-ahead log and shared
  // memory lie beside each of them.
  std::vector<std::string> names;
};

// Turns of the files open in this process, kept while any connection has the file open. A
// map's entries stay where they are while others come and go.
struct Turns {
  std::mutex mu;
  std::map<FileKey, Turn> by_file;

  Turn& join(const FileKey& key, const char* name) {
    std::lock_guard hold(mu);
    Turn& turn = by_file[key];
    if (std::find(turn.names.begin(), turn.names.end(), name) == turn.names.end())
      turn.names.emplace_back(name);
    ++turn.users;
    return turn;
  }

  // The open files and the paths they were opened by, as they are now.
  std::vector<std::pair<FileKey, std::vector<std::string>>> open_files() {
    std::lock_guard hold(mu);
    std::vector<std::pair<FileKey, std::vector<std::string>>> out;
    out.reserve(by_file.size());
    for (const auto& [key, turn] : by_file) out.emplace_back(key, turn.names);
    return out;
  }

  void leave(const FileKey& key) {
    std::lock_guard hold(mu);
    auto it = by_file.find(key);
    if (--it->second.users == 0) by_file.erase(it);
  }
};

Turns& turns() {
  static Turns* t = new Turns;  // never destroyed: connections may close during exit
  return *t;
}

sqlite3_vfs* g_real = nullptr;

// A file of the layer: the wrapped file of SQLite's own layer follows this header.
struct GuardedFile {
  sqlite3_file base;  // base.pMethods points at one of the method tables below
  Turn* turn;         // null for a main database whose file could not be looked at
  FileKey key;
  alignas(8) unsigned char real_storage[8];
};

constexpr std::size_t kHeaderSize = offsetof(GuardedFile, real_storage);

sqlite3_file* real_of(sqlite3_file* f) {
  return reinterpret_cast<sqlite3_file*>(reinterpret_cast<GuardedFile*>(f)->real_storage);
}

GuardedFile* guarded(sqlite3_file* f) { return reinterpret_cast<GuardedFile*>(f); }

// Runs `call` on the wrapped file within the file's turn, when it has one.
template <class F>
int in_turn(sqlite3_file* f, F&& call) {
  Turn* turn = guarded(f)->turn;
  if (turn == nullptr) return call(real_of(f));
  std::lock_guard hold(turn->mu);
  return call(real_of(f));
}

int x_close(sqlite3_file* f) {
  GuardedFile* g = guarded(f);
  sqlite3_file* real = real_of(f);
  int rc = SQLITE_OK;
  if (g->turn == nullptr) {
    if (real->pMethods) rc = real->pMethods->xClose(real);
  } else {
    {
      std::lock_guard hold(g->turn->mu);
      if (real->pMethods) rc = real->pMethods->xClose(real);
    }
    turns().leave(g->key);
    g->turn = nullptr;
  }
  g->base.pMethods = nullptr;
  return rc;
}

int x_read(sqlite3_file* f, void* buf, int n, sqlite3_int64 off) {
  sqlite3_file* r = real_of(f);
  return r->pMethods->xRead(r, buf, n, off);
}
int x_write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
  sqlite3_file* r = real_of(f);
  return r->pMethods->xWrite(r, buf, n, off);
}
int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
  sqlite3_file* r = real_of(f);
  return r->pMethods->xTruncate(r, size);
}
int x_sync(sqlite3_file* f, int flags) {
  sqlite3_file* r = real_of(f);
  return r->pMethods->xSync(r, flags);
}
int x_file_size(sqlite3_file* f, sqlite3_int64* size) {
  sqlite3_file* r = real_of(f);
  return r->pMethods->xFileSize(r, size);
}
int x_lock(sqlite3_file* f, int level) {
  return in_turn(f, [&](sqlite3_file* r) { return r->pMethods->xLock(r, level); });
}
int x_unlock(sqlite3_file* f, int level) {
  return in_turn(f, [&](sqlite3_file* r) { return r->pMethods->xUnlock(r, level); });
}
int x_check_reserved_lock(sqlite3_file* f, int* out) {
  sqlite3_file* r = real_of(f);
  return r->pMethods->xCheckReservedLock(r, out);
}
int x_file_control(sqlite3_file* f, int op, void* arg) {
  sqlite3_file* r = real_of(f);
  return r->pMethods->xFileControl(r, op, arg);
}
int x_sector_size(sqlite3_file* f) {
  sqlite3_file* r = real_of(f);
  return r->pMethods->xSectorSize(r);
}
int x_device_characteristics(sqlite3_file* f) {
  sqlite3_file* r = real_of(f);
  return r->pMethods->xDeviceCharacteristics(r);
}
int x_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  sqlite3_file* r = real_of(f);
  return r->pMethods->xShmMap(r, region, size, extend, out);
}
int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  sqlite3_file* r = real_of(f);
  return r->pMethods->xShmLock(r, offset, n, flags);
}
void x_shm_barrier(sqlite3_file* f) {
  sqlite3_file* r = real_of(f);
  r->pMethods->xShmBarrier(r);
}
int x_shm_unmap(sqlite3_file* f, int delete_flag) {
  sqlite3_file* r = real_of(f);
  return r->pMethods->xShmUnmap(r, delete_flag);
}
int x_fetch(sqlite3_file* f, sqlite3_int64 off, int n, void** out) {
  sqlite3_file* r = real_of(f);
  return r->pMethods->xFetch(r, off, n, out);
}
int x_unfetch(sqlite3_file* f, sqlite3_int64 off, void* p) {
  sqlite3_file* r = real_of(f);
  return r->pMethods->xUnfetch(r, off, p);
}

// One table per version of the method tables a wrapped file may have, so that SQLite sees
// exactly the optional methods the wrapped file offers.
constexpr sqlite3_io_methods methods_of_version(int version) {
  sqlite3_io_methods m{};
  m.iVersion = version;
  m.xClose = x_close;
  m.xRead = x_read;
  m.xWrite = x_write;
  m.xTruncate = x_truncate;
  m.xSync = x_sync;
  m.xFileSize = x_file_size;
  m.xLock = x_lock;
  m.xUnlock = x_unlock;
  m.xCheckReservedLock = x_check_reserved_lock;
  m.xFileControl = x_file_control;
  m.xSectorSize = x_sector_size;
  m.xDeviceCharacteristics = x_device_characteristics;
  if (version >= 2) {
    m.xShmMap = x_shm_map;
    m.xShmLock = x_shm_lock;
    m.xShmBarrier = x_shm_barrier;
    m.xShmUnmap = x_shm_unmap;
  }
  if (version >= 3) {
    m.xFetch = x_fetch;
    m.xUnfetch = x_unfetch;
  }
  return m;
}

const sqlite3_io_methods kMethodsV1 = methods_of_version(1);
const sqlite3_io_methods kMethodsV2 = methods_of_version(2);
const sqlite3_io_methods kMethodsV3 = methods_of_version(3);

// A journal or write-ahead log that is a link or a hard link may be another database's.
bool journal_is_linked(const char* name) {
  struct stat st {};
  return ::lstat(name, &st) == 0 && (S_ISLNK(st.st_mode) || has_other_names(name, st));
}

int x_open(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* out_flags) {
  // Only a main database takes the record locks that a close can drop. Every other file
  // (journals, write-ahead logs, temporary files) is opened by the layer below straight into
  // SQLite's storage, with that layer's own methods: nothing of this layer stands in its way.
  if ((flags & SQLITE_OPEN_MAIN_DB) == 0 || name == nullptr) {
    if (name != nullptr && journal_is_linked(name)) {
      t_refusal = fmt::format("它的日志文件 {} 是链接，可能属于另一个数据库", name);
      return SQLITE_CANTOPEN;
    }
    return g_real->xOpen(g_real, name, f, flags, out_flags);
  }
  GuardedFile* g = guarded(f);
  g->base.pMethods = nullptr;
  g->turn = nullptr;
  g->key = {};
  sqlite3_file* real = real_of(f);
  std::memset(real, 0, static_cast<std::size_t>(g_real->szOsFile));
  const int rc = g_real->xOpen(g_real, name, real, flags, out_flags);
  // A file that failed to open has no methods, and SQLite does not close it.
  if (rc != SQLITE_OK) return rc;
  // A main database whose file cannot be looked at (it went again at once) has no turn.
  struct stat st {};
  const bool seen = ::stat(name, &st) == 0;
  struct stat shm {};
  const bool shm_linked = ::lstat((std::string(name) + "-shm").c_str(), &shm) == 0 &&
                          (S_ISLNK(shm.st_mode) || has_other_names(name, shm));
  if ((seen && has_other_names(name, st)) || shm_linked) {
    (void)real->pMethods->xClose(real);
    t_refusal = shm_linked ? "它的共享内存文件（-shm）是链接，可能属于另一个数据库"
                           : "它还有别的名字（硬链接），可能是另一个数据库";
    return SQLITE_CANTOPEN;
  }
  if (seen) {
    g->key = {st.st_dev, st.st_ino};
    try {
      g->turn = &turns().join(g->key, name);
    } catch (const std::bad_alloc&) {
      (void)real->pMethods->xClose(real);
      return SQLITE_NOMEM;
    }
  }
  const int version = real->pMethods->iVersion;
  g->base.pMethods = version >= 3 ? &kMethodsV3 : version == 2 ? &kMethodsV2 : &kMethodsV1;
  return SQLITE_OK;
}

int x_delete(sqlite3_vfs*, const char* name, int sync_dir) {
  return g_real->xDelete(g_real, name, sync_dir);
}
int x_access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return g_real->xAccess(g_real, name, flags, out);
}
int x_full_pathname(sqlite3_vfs*, const char* name, int n, char* out) {
  // SQLite resolves links before it opens, so a database named by a link (a plug-in's store
  // pointing at a library's index) is refused here, while the name is still the one given.
  struct stat st {};
  if (name != nullptr && ::lstat(name, &st) == 0 && S_ISLNK(st.st_mode)) {
    t_refusal = "它是符号链接";
    return SQLITE_CANTOPEN;
  }
  return g_real->xFullPathname(g_real, name, n, out);
}
void* x_dl_open(sqlite3_vfs*, const char* name) { return g_real->xDlOpen(g_real, name); }
void x_dl_error(sqlite3_vfs*, int n, char* out) { g_real->xDlError(g_real, n, out); }
void (*x_dl_sym(sqlite3_vfs*, void* lib, const char* sym))(void) {
  return g_real->xDlSym(g_real, lib, sym);
}
void x_dl_close(sqlite3_vfs*, void* lib) { g_real->xDlClose(g_real, lib); }
int x_randomness(sqlite3_vfs*, int n, char* out) { return g_real->xRandomness(g_real, n, out); }
int x_sleep(sqlite3_vfs*, int micros) { return g_real->xSleep(g_real, micros); }
int x_current_time(sqlite3_vfs*, double* out) { return g_real->xCurrentTime(g_real, out); }
int x_get_last_error(sqlite3_vfs*, int n, char* out) {
  return g_real->xGetLastError ? g_real->xGetLastError(g_real, n, out) : 0;
}
int x_current_time_int64(sqlite3_vfs*, sqlite3_int64* out) {
  return g_real->xCurrentTimeInt64(g_real, out);
}
int x_set_system_call(sqlite3_vfs*, const char* name, sqlite3_syscall_ptr p) {
  return g_real->xSetSystemCall(g_real, name, p);
}
sqlite3_syscall_ptr x_get_system_call(sqlite3_vfs*, const char* name) {
  return g_real->xGetSystemCall(g_real, name);
}
const char* x_next_system_call(sqlite3_vfs*, const char* name) {
  return g_real->xNextSystemCall(g_real, name);
}

sqlite3_vfs g_vfs{};

bool register_once() noexcept {
  sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
  if (real == nullptr) return false;
  if (std::strcmp(real->zName, kLockingVfsName) == 0) return true;
  // The file layer this one needs: version 3, as SQLite's default on this platform is.
  if (real->iVersion < 3) return false;
  g_real = real;
  g_vfs.iVersion = 3;
  g_vfs.szOsFile = static_cast<int>(kHeaderSize) + real->szOsFile;
  g_vfs.mxPathname = real->mxPathname;
  g_vfs.zName = kLockingVfsName;
  g_vfs.xOpen = x_open;
  g_vfs.xDelete = x_delete;
  g_vfs.xAccess = x_access;
  g_vfs.xFullPathname = x_full_pathname;
  g_vfs.xDlOpen = x_dl_open;
  g_vfs.xDlError = x_dl_error;
  g_vfs.xDlSym = x_dl_sym;
  g_vfs.xDlClose = x_dl_close;
  g_vfs.xRandomness = x_randomness;
  g_vfs.xSleep = x_sleep;
  g_vfs.xCurrentTime = x_current_time;
  g_vfs.xGetLastError = x_get_last_error;
  g_vfs.xCurrentTimeInt64 = x_current_time_int64;
  g_vfs.xSetSystemCall = x_set_system_call;
  g_vfs.xGetSystemCall = x_get_system_call;
  g_vfs.xNextSystemCall = x_next_system_call;
  return sqlite3_vfs_register(&g_vfs, 1) == SQLITE_OK;
}

}  // namespace

bool install_locking_vfs() noexcept {
  static const bool installed = [] {
    // Every other open of the program asks this layer first which files are databases.
    set_open_database_test(&is_open_database_file);
    return register_once();
  }();
  return installed;
}

std::string take_open_refusal() { return std::exchange(t_refusal, std::string()); }

bool is_open_database_file(std::uint64_t dev, std::uint64_t ino) {
  const FileKey wanted{static_cast<dev_t>(dev), static_cast<ino_t>(ino)};
  // The paths are looked at outside the map's mutex: opens and closes of other connections
  // need it, and a look at a file's metadata may take a while.
  for (const auto& [key, names] : turns().open_files()) {
    if (!(key < wanted) && !(wanted < key)) return true;
    for (const std::string& name : names) {
      for (const char* suffix : {"-wal", "-shm", "-journal"}) {
        struct stat st {};
        if (::stat((name + suffix).c_str(), &st) == 0 && st.st_dev == wanted.dev &&
            st.st_ino == wanted.ino)
          return true;
      }
    }
  }
  return false;
}

}  // namespace kovrin::app
