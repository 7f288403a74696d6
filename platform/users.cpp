// User records from the system user database (through NSS, so every
// configured source answers) and the host name.
#include "layer.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include <pwd.h>

using namespace varnex::plat;

namespace {

constexpr char kUnit[] = "users";
// name="address" lines; a user without a line, or with "", has no address.
constexpr char kMailFile[] = "/etc/peltovarnex/mail.conf";
// Bounds the buffer growth against a source that keeps answering ERANGE.
constexpr size_t kMaxEntryBuffer = size_t{1} << 20;
constexpr int kInterruptRetries = 8;

// Fills entry (its strings inside buf): 0, PELTO_USER_NOT_FOUND, or the
// error of the user database. Only an answer of "no such account" counts as
// missing (no entry, or ENOENT/ESRCH, which some sources give for that):
// callers drop a missing account's data, so a failing source, or an entry
// past the buffer bound, must not look like one.
int lookup(uid_t uid, std::vector<char> &buf, passwd &entry) {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  buf.resize(hint > 0 ? static_cast<size_t>(hint) : 1024);
  passwd *found = nullptr;
  int rc;
  // A signal (a child's SIGCHLD in a caller that handles it) can cut a
  // source's read short: that is no answer, so the look-up is made again.
  int interrupted = 0;
  while (true) {
    rc = ::getpwuid_r(uid, &entry, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < kMaxEntryBuffer) {
      buf.resize(buf.size() * 2);
    } else if (rc != EINTR || ++interrupted > kInterruptRetries) {
      break;
    }
  }
  if (rc == ENOENT || rc == ESRCH || (rc == 0 && found == nullptr)) return PELTO_USER_NOT_FOUND;
  return rc;
}

std::optional<std::string> mail_address(const char *name) {
  auto path = host_path(kMailFile);
  auto text = path ? read_whole(*path) : std::nullopt;
  auto address = text ? find_value(*text, name) : std::nullopt;
  // The record holds C strings: a NUL would silently cut the address short.
  if (address && address->find('\0') != std::string::npos) {
    PLOG("%s: the line of %s holds a NUL byte; refused", kMailFile, name);
    return std::nullopt;
  }
  return address && !address->empty() ? address : std::nullopt;
}

// strdup that reports failure for a non-null source only.
bool copy(char *&to, const char *from) {
  to = from ? ::strdup(from) : nullptr;
  return from == nullptr || to != nullptr;
}

}  // namespace

int PELTOUserGetByUID(uid_t uid, PELTOUser **user) {
  if (user == nullptr) return fail(PLIBC_ERR_INVALID, kUnit, __LINE__);
  *user = nullptr;
  try {
    std::vector<char> buf;
    passwd pw;
    int rc = lookup(uid, buf, pw);
    if (rc == PELTO_USER_NOT_FOUND) return rc;
    if (rc != 0) return fail(PLIBC_ERR_USER_SERVICE, kUnit, __LINE__);
    auto mail = mail_address(pw.pw_name);
    auto *rec = static_cast<PELTOUser *>(std::calloc(1, sizeof(PELTOUser)));
    if (rec == nullptr) return fail(PLIBC_ERR_NOMEM, kUnit, __LINE__);
    rec->uid = pw.pw_uid;
    rec->gid = pw.pw_gid;
    bool ok = copy(rec->name, pw.pw_name) && copy(rec->gecos, pw.pw_gecos) &&
              copy(rec->home, pw.pw_dir) && copy(rec->shell, pw.pw_shell) &&
              copy(rec->mail, mail ? mail->c_str() : nullptr);
    if (!ok) {
      PELTOUserFree(rec);
      return fail(PLIBC_ERR_NOMEM, kUnit, __LINE__);
    }
    *user = rec;
    return 0;
  } catch (...) {
    return fail(PLIBC_ERR_NOMEM, kUnit, __LINE__);
  }
}

void PELTOUserFree(PELTOUser *user) {
  if (user == nullptr) return;
  for (char *field : {user->name, user->gecos, user->home, user->shell, user->mail})
    std::free(field);
  std::free(user);
}

// A name longer than the caller's 64 bytes is cut: the name only labels
// messages, and most of it serves better than none.
int PELTOLnxGetHostname(char *buf) {
  if (buf == nullptr) return fail(PLIBC_ERR_INVALID, kUnit, __LINE__);
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name) != 0) return -1;
  size_t len = ::strnlen(name, 63);
  std::memcpy(buf, name, len);
  buf[len] = '\0';
  return 0;
}
