// SPDX-License-Identifier: MIT
#include "fault_vfs.h"

#include <atomic>
#include <cstring>
#include <mutex>

namespace vtest {
namespace {

// Puts a layer of forwarding functions between SQLite and its real VFS. install_fault_vfs() has to
// run first: it finds the real VFS and registers the wrapper, whose x_open() places a File in
// front of each real file and picks a method table for it. From then on reads, writes and syncs
// ask injected() before they are forwarded, and lock calls pass their result through
// counted_busy(). The counters, the armed fault and the pinned clock are shared by the whole
// process, so connections on different threads add to the same counts.
struct State {
  std::atomic<int> calls[3]{};
  std::atomic<bool> armed{false};
  std::atomic<bool> fired{false};
  Fault fault{};
};
State g_state;
// The pinned clock in milliseconds since the Julian epoch, as SQLite counts
// time; 0 while the real clock runs.
std::atomic<sqlite3_int64> g_pinned_ms{0};
// The Unix epoch is Julian day 2440587.5; times 86400000 ms a day that is 210866760000000.
constexpr sqlite3_int64 kUnixEpochMs = 210866760000000LL;
// Locks refused because another connection holds them.
std::atomic<int> g_busy_locks{0};

// Wraps both ways SQLite takes locks, on the file and on the WAL's shared memory, and hands the
// result on unchanged.
int counted_busy(int rc) {
  if (rc == SQLITE_BUSY) ++g_busy_locks;
  return rc;
}
// Null until install_fault_vfs() sets it; the functions below that use it rely on that.
sqlite3_vfs *g_real = nullptr;
sqlite3_vfs g_vfs;

// A failure result for this call, or SQLITE_OK to pass it on.
int injected(FaultOp op) {
  // Counted before the armed test, so calls go on being counted while disarmed, and failed calls
  // count as well.
  int n = ++g_state.calls[static_cast<int>(op)];
  if (!g_state.armed || g_state.fault.op != op) return SQLITE_OK;
  // With nth = 3, calls 1 and 2 pass and call 3 fails; call 4 passes again unless sticky is set.
  // The atomic increment gives each call its own n, so just one call can be the nth.
  if (n == g_state.fault.nth || (g_state.fault.sticky && n > g_state.fault.nth)) {
    g_state.fired = true;
    return g_state.fault.code;
  }
  return SQLITE_OK;
}

// What SQLite takes for its file object. base must stay the first member: SQLite reads the method
// table there, and real_of() casts the same pointer back to File.
struct File {
  sqlite3_file base;
  sqlite3_file *real;  // follows this struct in the same allocation
};

sqlite3_file *real_of(sqlite3_file *f) { return reinterpret_cast<File *>(f)->real; }

// Frees nothing, as SQLite allocated the memory for both file objects in one piece.
int x_close(sqlite3_file *f) {
  sqlite3_file *r = real_of(f);
  return r->pMethods ? r->pMethods->xClose(r) : SQLITE_OK;
}
int x_read(sqlite3_file *f, void *buf, int n, sqlite3_int64 off) {
  if (int rc = injected(FaultOp::read)) return rc;
  return real_of(f)->pMethods->xRead(real_of(f), buf, n, off);
}
int x_write(sqlite3_file *f, const void *buf, int n, sqlite3_int64 off) {
  // Fails before the real call, so nothing of the block reaches the file, not even a part.
  if (int rc = injected(FaultOp::write)) return rc;
  return real_of(f)->pMethods->xWrite(real_of(f), buf, n, off);
}
int x_truncate(sqlite3_file *f, sqlite3_int64 size) {
  return real_of(f)->pMethods->xTruncate(real_of(f), size);
}
int x_sync(sqlite3_file *f, int flags) {
  // Earlier writes stay in the real file; only the flush is left out.
  if (int rc = injected(FaultOp::sync)) return rc;
  return real_of(f)->pMethods->xSync(real_of(f), flags);
}
int x_file_size(sqlite3_file *f, sqlite3_int64 *size) {
  return real_of(f)->pMethods->xFileSize(real_of(f), size);
}
int x_lock(sqlite3_file *f, int level) {
  return counted_busy(real_of(f)->pMethods->xLock(real_of(f), level));
}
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
  return counted_busy(real_of(f)->pMethods->xShmLock(real_of(f), offset, n, flags));
}
void x_shm_barrier(sqlite3_file *f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); }
int x_shm_unmap(sqlite3_file *f, int del) {
  return real_of(f)->pMethods->xShmUnmap(real_of(f), del);
}
// Pages SQLite reads through a mapping from here do not pass x_read(), so they are neither counted
// nor failed.
int x_fetch(sqlite3_file *f, sqlite3_int64 off, int n, void **out) {
  return real_of(f)->pMethods->xFetch(real_of(f), off, n, out);
}
int x_unfetch(sqlite3_file *f, sqlite3_int64 off, void *p) {
  return real_of(f)->pMethods->xUnfetch(real_of(f), off, p);
}

// One table per version of the real methods, so SQLite sees exactly what
// the real file offers (no shared memory on a journal, say).
sqlite3_io_methods methods_for(int version) {
  // Zeroed first, so methods a version does not have stay null.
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
// Indexed by version minus one. Open files point into this table, so it has to live as long as
// they do.
const sqlite3_io_methods kMethods[] = {methods_for(1), methods_for(2), methods_for(3)};

int x_open(sqlite3_vfs *, sqlite3_filename name, sqlite3_file *f, int flags, int *out_flags) {
  auto *file = reinterpret_cast<File *>(f);
  // The real file object starts right behind File, in the extra room szOsFile asks for.
  file->real = reinterpret_cast<sqlite3_file *>(file + 1);
  // SQLite calls xClose whenever pMethods is set, even after a failed open, so it must be null
  // until there is something to close.
  file->base.pMethods = nullptr;
  int rc = g_real->xOpen(g_real, name, file->real, flags, out_flags);
  // Looks at the real file's methods, not at rc: a failed open that still set them needs its close
  // forwarded.
  if (file->real->pMethods != nullptr) {
    int version = file->real->pMethods->iVersion;
    // Clamps to the three tables: version 0 takes index 0, version 2 index 1, version 4 index 2.
    file->base.pMethods = &kMethods[version < 1 ? 0 : version > 3 ? 2 : version - 1];
  }
  return rc;
}

int x_delete(sqlite3_vfs *, const char *name, int sync) {
  return g_real->xDelete(g_real, name, sync);
}
int x_access(sqlite3_vfs *, const char *name, int flags, int *out) {
  return g_real->xAccess(g_real, name, flags, out);
}
int x_full_pathname(sqlite3_vfs *, const char *name, int n, char *out) {
  return g_real->xFullPathname(g_real, name, n, out);
}
void *x_dl_open(sqlite3_vfs *, const char *name) { return g_real->xDlOpen(g_real, name); }
void x_dl_error(sqlite3_vfs *, int n, char *msg) { g_real->xDlError(g_real, n, msg); }
void (*x_dl_sym(sqlite3_vfs *, void *h, const char *sym))(void) {
  return g_real->xDlSym(g_real, h, sym);
}
void x_dl_close(sqlite3_vfs *, void *h) { g_real->xDlClose(g_real, h); }
int x_randomness(sqlite3_vfs *, int n, char *out) { return g_real->xRandomness(g_real, n, out); }
int x_sleep(sqlite3_vfs *, int us) { return g_real->xSleep(g_real, us); }
int x_current_time(sqlite3_vfs *, double *out) {
  // Read once into ms, so an unpin from another thread cannot slip in between the test and the
  // use.
  if (sqlite3_int64 ms = g_pinned_ms) {
    *out = static_cast<double>(ms) / 86400000.0;
    return SQLITE_OK;
  }
  return g_real->xCurrentTime(g_real, out);
}
int x_get_last_error(sqlite3_vfs *, int n, char *out) {
  return g_real->xGetLastError(g_real, n, out);
}
int x_current_time_int64(sqlite3_vfs *, sqlite3_int64 *out) {
  // SQLite asks this function instead of x_current_time() when the VFS is version 2 or later; both
  // honour the pin, so either way gives the same instant.
  if (sqlite3_int64 ms = g_pinned_ms) {
    *out = ms;
    return SQLITE_OK;
  }
  return g_real->xCurrentTimeInt64(g_real, out);
}

}  // namespace

void install_fault_vfs() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Registers the built-in VFSes, so that the look-up on the next line has a default to find.
    sqlite3_initialize();
    // Must come before the wrapper is registered as default, or g_real would be the wrapper and
    // its calls would recurse without end.
    g_real = sqlite3_vfs_find(nullptr);
    g_vfs = sqlite3_vfs{};
    // Version 2 is the first with xCurrentTimeInt64.
    g_vfs.iVersion = 2;
    // SQLite allocates this many bytes per open file: File plus what the real VFS needs behind it.
    // Less would let the real VFS write past the end.
    g_vfs.szOsFile = static_cast<int>(sizeof(File)) + g_real->szOsFile;
    g_vfs.mxPathname = g_real->mxPathname;
    g_vfs.zName = "varnex-fault";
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
    sqlite3_vfs_register(&g_vfs, 1);
  });
}

void arm(const Fault &fault) {
  install_fault_vfs();
  sqlite3_vfs_register(&g_vfs, 1);  // the default again, whatever happened since
  // Switched off while the counters and the fault are replaced and on again only as the last step,
  // so calls arriving in between find nothing armed.
  g_state.armed = false;
  for (auto &c : g_state.calls) c = 0;
  g_state.fired = false;
  g_state.fault = fault;
  g_state.armed = true;
}

void disarm() { g_state.armed = false; }

int fault_calls(FaultOp op) { return g_state.calls[static_cast<int>(op)]; }

bool fault_fired() { return g_state.fired; }

void pin_clock(long long unix_seconds) {
  install_fault_vfs();
  sqlite3_vfs_register(&g_vfs, 1);
  // For 2147483587 this gives 213014243587000. Even unix_seconds = 0 gives a nonzero value, so it
  // is not mistaken for the unpinned state.
  g_pinned_ms = kUnixEpochMs + unix_seconds * 1000;
}

// The wrapper stays the default VFS; only the time comes from the real one again.
void unpin_clock() { g_pinned_ms = 0; }

// Not reset by arm(), so a test has to compare two readings.
int busy_locks() { return g_busy_locks; }

}  // namespace vtest
