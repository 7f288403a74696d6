// SPDX-License-Identifier: MIT
#include "log_dirsync.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace varnex::store {
namespace {

// Which file a path names: its device, inode and birth time. A copy or a
// file made again in its place differs in the inode or the birth time.
struct Identity {
  // Stays false when the identity could not be read in full, and the comparison then fails, so two
  // unknown identities never count as the same file.
  bool known = false;
  uint64_t dev = 0, ino = 0;
  int64_t born_sec = 0;
  uint32_t born_nsec = 0;
  bool operator==(const Identity &o) const {
    return known && o.known && dev == o.dev && ino == o.ino && born_sec == o.born_sec &&
           born_nsec == o.born_nsec;
  }
};

// Gives an unknown identity unless the path itself is a regular file and the filesystem reports a
// birth time. A symbolic link is not followed, in keeping with the calls that read and write the
// mark on the path itself.
Identity identity_of(const char *path) {
  struct statx sx {};
  Identity id;
  if (statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO | STATX_BTIME, &sx) != 0 ||
      (sx.stx_mask & STATX_BTIME) == 0 || !S_ISREG(sx.stx_mode))
    return id;
  id.known = true;
  id.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  id.ino = sx.stx_ino;
  id.born_sec = sx.stx_btime.tv_sec;
  id.born_nsec = sx.stx_btime.tv_nsec;
  return id;
}

// The mark's exact text, which is written and later compared byte for byte, so a change of format
// makes existing marks count as absent. Device 2049, inode 77, born at 1700000000 s and 5 ns,
// gives "2049:77:1700000000.000000005".
std::string mark_text(const Identity &id) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%llu:%llu:%lld.%09u", static_cast<unsigned long long>(id.dev),
                static_cast<unsigned long long>(id.ino), static_cast<long long>(id.born_sec),
                id.born_nsec);
  return buf;
}

// The states decide how x_open treats a log: valid needs no directory sync, absent and no_file get
// one at the first successful sync, and unsupported leaves the matter to the wrapped VFS.
enum class Mark { valid, absent, unsupported, no_file };

// Whether the log at path carries a mark that names it.
Mark read_mark(const char *path) {
  char buf[96];
  const ssize_t n = lgetxattr(path, kLogDirsyncAttr, buf, sizeof buf);
  if (n < 0) {
    if (errno == ENOENT) return Mark::no_file;
    // A value too long for the buffer cannot be a mark, whose longest text is well under 96 bytes,
    // so it counts as absent and is overwritten later.
    if (errno == ENODATA || errno == ERANGE) return Mark::absent;
    return Mark::unsupported;
  }
  const Identity id = identity_of(path);
  if (!id.known) return Mark::unsupported;
  // The attribute comes back without a terminating zero, hence the explicit length. A copy that
  // took the attribute along has another inode, so its text differs and it is treated as unmarked.
  return std::string(buf, static_cast<size_t>(n)) == mark_text(id) ? Mark::valid : Mark::absent;
}

struct File {
  // Must stay the first member: SQLite holds a pointer to it, and the methods cast that pointer
  // back to File.
  sqlite3_file base;
  sqlite3_file *real;  // follows this struct in the same allocation
  const char *path;    // SQLite keeps the name until xClose
  bool pending;        // the directory is to be synced and the log marked
  Identity opened;     // the log as it was when opened
};

sqlite3_file *real_of(sqlite3_file *f) { return reinterpret_cast<File *>(f)->real; }

// After the first sync through an unmarked log: the directory's own sync,
// checked, and only then the mark, on the file that was there before it.
void sync_directory_and_mark(File *f) {
  // Cleared before anything can fail, so there is one try per open. After a failure the log stays
  // unmarked, and a later open finds it so.
  f->pending = false;
  const char *slash = std::strrchr(f->path, '/');
  if (slash == nullptr) return;
  // The directory of "/data/a.db-wal" is "/data"; for a file directly under the root the part
  // before the slash is empty, so "/" is named instead.
  const std::string dir = slash == f->path ? "/" : std::string(f->path, slash);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  // The mark vouches for a directory entry on disk, so it needs a successful sync and the same
  // file still at the path. A log replaced since the open gets no mark.
  if (!synced || !(identity_of(f->path) == f->opened)) return;
  const std::string text = mark_text(f->opened);
  (void)lsetxattr(f->path, kLogDirsyncAttr, text.data(), text.size(), 0);
}

int x_close(sqlite3_file *f) {
  sqlite3_file *r = real_of(f);
  // The wrapped file has no methods when its open failed early, and there is then nothing to
  // close.
  return r->pMethods != nullptr ? r->pMethods->xClose(r) : SQLITE_OK;
}
int x_read(sqlite3_file *f, void *buf, int n, sqlite3_int64 off) {
  return real_of(f)->pMethods->xRead(real_of(f), buf, n, off);
}
int x_write(sqlite3_file *f, const void *buf, int n, sqlite3_int64 off) {
  return real_of(f)->pMethods->xWrite(real_of(f), buf, n, off);
}
int x_truncate(sqlite3_file *f, sqlite3_int64 size) {
  return real_of(f)->pMethods->xTruncate(real_of(f), size);
}
int x_sync(sqlite3_file *f, int flags) {
  // The log's own content is synced first, and a failure here leaves pending set, so the next
  // successful sync does the directory's part. SQLite gets this result, whatever becomes of the
  // mark.
  const int rc = real_of(f)->pMethods->xSync(real_of(f), flags);
  auto *file = reinterpret_cast<File *>(f);
  if (rc == SQLITE_OK && file->pending) sync_directory_and_mark(file);
  return rc;
}
int x_file_size(sqlite3_file *f, sqlite3_int64 *size) {
  return real_of(f)->pMethods->xFileSize(real_of(f), size);
}
int x_lock(sqlite3_file *f, int level) { return real_of(f)->pMethods->xLock(real_of(f), level); }
int x_unlock(sqlite3_file *f, int level) {
  return real_of(f)->pMethods->xUnlock(real_of(f), level);
}
int x_check_reserved(sqlite3_file *f, int *out) {
  return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out);
}
int x_file_control(sqlite3_file *f, int op, void *arg) {
  return real_of(f)->pMethods->xFileControl(real_of(f), op, arg);
}
int x_sector_size(sqlite3_file *f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }
int x_device_characteristics(sqlite3_file *f) {
  return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f));
}
int x_shm_map(sqlite3_file *f, int page, int size, int extend, void volatile **out) {
  return real_of(f)->pMethods->xShmMap(real_of(f), page, size, extend, out);
}
int x_shm_lock(sqlite3_file *f, int offset, int n, int flags) {
  return real_of(f)->pMethods->xShmLock(real_of(f), offset, n, flags);
}
void x_shm_barrier(sqlite3_file *f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); }
int x_shm_unmap(sqlite3_file *f, int del) {
  return real_of(f)->pMethods->xShmUnmap(real_of(f), del);
}
int x_fetch(sqlite3_file *f, sqlite3_int64 off, int n, void **out) {
  return real_of(f)->pMethods->xFetch(real_of(f), off, n, out);
}
int x_unfetch(sqlite3_file *f, sqlite3_int64 off, void *p) {
  return real_of(f)->pMethods->xUnfetch(real_of(f), off, p);
}

// One table per version of the real methods, so SQLite sees exactly what
// the wrapped VFS offers.
sqlite3_io_methods methods_for(int version) {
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
  m.xCheckReservedLock = x_check_reserved;
  m.xFileControl = x_file_control;
  m.xSectorSize = x_sector_size;
  m.xDeviceCharacteristics = x_device_characteristics;
  // SQLite reads iVersion to learn which members exist, so the shared memory methods are filled in
  // from version 2 and the memory-mapped reads from version 3.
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
// Indexed by version minus one, and static because open files keep pointers into it.
const sqlite3_io_methods kMethods[] = {methods_for(1), methods_for(2), methods_for(3)};

sqlite3_vfs *real_vfs(sqlite3_vfs *vfs) { return static_cast<sqlite3_vfs *>(vfs->pAppData); }

int x_open(sqlite3_vfs *vfs, const char *name, sqlite3_file *f, int flags, int *out) {
  auto *file = reinterpret_cast<File *>(f);
  // SQLite looks at pMethods to tell whether a file needs closing, so it is null until the wrapped
  // open has supplied methods.
  file->base.pMethods = nullptr;
  // The wrapped VFS's file starts right after this struct, in the space that szOsFile reserves for
  // it.
  file->real = reinterpret_cast<sqlite3_file *>(file + 1);
  file->real->pMethods = nullptr;
  // May be null for a temporary file. The path is used only while pending is set, and that happens
  // only for a log with a name.
  file->path = name;
  file->pending = false;
  file->opened = Identity{};
  sqlite3_vfs *real = real_vfs(vfs);
  int use = flags;
  // Other files, and logs opened without the create flag, pass through with their flags unchanged.
  if (name != nullptr && (flags & SQLITE_OPEN_WAL) != 0 && (flags & SQLITE_OPEN_CREATE) != 0) {
    switch (read_mark(name)) {
      case Mark::valid:
        // The create flag is what makes SQLite's Unix VFS sync the directory at the log's first
        // sync. The mark shows that this was done for this very file, so the flag is dropped.
        use &= ~SQLITE_OPEN_CREATE;
        break;
      case Mark::absent:
        // Opened as it is; its directory sync is ours, at the first commit.
        file->opened = identity_of(name);
        file->pending = file->opened.known;
        // With no readable identity no mark could be made, so the flag stays and the directory
        // sync remains the wrapped VFS's.
        if (file->pending) use &= ~SQLITE_OPEN_CREATE;
        break;
      case Mark::no_file:
        // The file does not exist yet, so its identity is read after the open has created it.
        file->pending = true;
        break;
      case Mark::unsupported:
        break;
    }
  }
  int rc = real->xOpen(real, name, file->real, use, out);
  // The flags differ only where the create flag was dropped above. The second try uses the
  // caller's own flags and treats the log as new.
  if (rc != SQLITE_OK && use != flags) {
    // Removed in the meantime: made again, as SQLite would.
    if (file->real->pMethods != nullptr) file->real->pMethods->xClose(file->real);
    file->real->pMethods = nullptr;
    file->opened = Identity{};
    file->pending = true;
    rc = real->xOpen(real, name, file->real, flags, out);
  }
  if (file->real->pMethods != nullptr) {
    const int version = file->real->pMethods->iVersion;
    // Set even when the open failed, if the wrapped file has methods, because SQLite then still
    // calls xClose. Versions outside 1 to 3 are clamped: version 4 uses index 2, the version 3
    // table.
    file->base.pMethods = &kMethods[version < 1 ? 0 : version > 3 ? 2 : version - 1];
  }
  if (rc == SQLITE_OK && file->pending && !file->opened.known) {
    // A log just created gets its identity here; if that cannot be read, pending is dropped and no
    // mark will be tried.
    file->opened = identity_of(name);
    file->pending = file->opened.known;
  }
  return rc;
}

int x_delete(sqlite3_vfs *vfs, const char *name, int sync_dir) {
  return real_vfs(vfs)->xDelete(real_vfs(vfs), name, sync_dir);
}
int x_access(sqlite3_vfs *vfs, const char *name, int flags, int *out) {
  return real_vfs(vfs)->xAccess(real_vfs(vfs), name, flags, out);
}
int x_full_pathname(sqlite3_vfs *vfs, const char *name, int n, char *out) {
  return real_vfs(vfs)->xFullPathname(real_vfs(vfs), name, n, out);
}
void *x_dl_open(sqlite3_vfs *vfs, const char *name) {
  return real_vfs(vfs)->xDlOpen(real_vfs(vfs), name);
}
void x_dl_error(sqlite3_vfs *vfs, int n, char *out) {
  real_vfs(vfs)->xDlError(real_vfs(vfs), n, out);
}
void (*x_dl_sym(sqlite3_vfs *vfs, void *h, const char *sym))(void) {
  return real_vfs(vfs)->xDlSym(real_vfs(vfs), h, sym);
}
void x_dl_close(sqlite3_vfs *vfs, void *h) { real_vfs(vfs)->xDlClose(real_vfs(vfs), h); }
int x_randomness(sqlite3_vfs *vfs, int n, char *out) {
  return real_vfs(vfs)->xRandomness(real_vfs(vfs), n, out);
}
int x_sleep(sqlite3_vfs *vfs, int us) { return real_vfs(vfs)->xSleep(real_vfs(vfs), us); }
int x_current_time(sqlite3_vfs *vfs, double *out) {
  return real_vfs(vfs)->xCurrentTime(real_vfs(vfs), out);
}
int x_last_error(sqlite3_vfs *vfs, int n, char *out) {
  return real_vfs(vfs)->xGetLastError(real_vfs(vfs), n, out);
}
int x_current_time64(sqlite3_vfs *vfs, sqlite3_int64 *out) {
  return real_vfs(vfs)->xCurrentTimeInt64(real_vfs(vfs), out);
}

// A wrapper per VFS that has been the default (tests swap in their own),
// each registered once and kept for the process's life.
struct Wrapper {
  sqlite3_vfs *real;
  // Backs the zName of the registered VFS, so it must not change or go away while SQLite knows the
  // wrapper.
  std::string name;
  sqlite3_vfs vfs;
};

}  // namespace

// Returns the name to open a database with, the same one for as long as the default VFS stays the
// same. Null means that SQLite did not initialise, has no default VFS or one too old, or refused
// the registration.
const char *log_dirsync_vfs() {
  static std::mutex mutex;
  static std::vector<std::unique_ptr<Wrapper>> wrappers;
  if (sqlite3_initialize() != SQLITE_OK) return nullptr;
  sqlite3_vfs *real = sqlite3_vfs_find(nullptr);
  if (real == nullptr) return nullptr;
  // Held over both the search and the registration, so two threads cannot each register a wrapper
  // for the same VFS.
  std::lock_guard<std::mutex> guard(mutex);
  for (const auto &w : wrappers)
    if (w->real == real) return w->name.c_str();
  // The wrapped VFS must offer what the log needs (shared memory, the
  // 64-bit clock).
  if (real->iVersion < 2) return nullptr;
  auto w = std::make_unique<Wrapper>();
  w->real = real;
  // The count before the wrapper is added keeps names distinct: the first ends in 0, the second in
  // 1.
  w->name = "peltovarnex-dirsync-" + std::to_string(wrappers.size());
  sqlite3_vfs &v = w->vfs;
  v = sqlite3_vfs{};
  // Version 2 ends at the 64-bit clock, so SQLite does not look for the system call members of
  // version 3, which stay null.
  v.iVersion = 2;
  // SQLite allocates this many bytes per open file: room for File and, behind it, the wrapped
  // VFS's own file.
  v.szOsFile = static_cast<int>(sizeof(File)) + real->szOsFile;
  v.mxPathname = real->mxPathname;
  v.zName = w->name.c_str();
  v.pAppData = real;
  v.xOpen = x_open;
  v.xDelete = x_delete;
  v.xAccess = x_access;
  v.xFullPathname = x_full_pathname;
  v.xDlOpen = x_dl_open;
  v.xDlError = x_dl_error;
  v.xDlSym = x_dl_sym;
  v.xDlClose = x_dl_close;
  v.xRandomness = x_randomness;
  v.xSleep = x_sleep;
  v.xCurrentTime = x_current_time;
  v.xGetLastError = x_last_error;
  v.xCurrentTimeInt64 = x_current_time64;
  // The zero keeps the wrapper from becoming the default, so the lookup above goes on finding the
  // wrapped VFS and a database must name the wrapper to use it.
  if (sqlite3_vfs_register(&v, 0) != SQLITE_OK) return nullptr;
  // SQLite keeps the address of the VFS inside the wrapper. The vector may grow, but it moves only
  // the pointers, so the wrapper and its name stay in place.
  wrappers.push_back(std::move(w));
  return wrappers.back()->name.c_str();
}

}  // namespace varnex::store
