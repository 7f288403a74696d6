// SPDX-License-Identifier: MIT
// User records from the system user database (through NSS, so every
// configured source answers) and the host name.
#include <pwd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "layer.h"

using namespace varnex::plat;

namespace {

constexpr char kUnit[] = "users";
// name="address" lines; a user without a line, or with "", has no address.
// False (logged) when the file is there but cannot be read or may not be
// trusted: whoever could write it would choose where lock mail goes.
constexpr const char *kMailFile = varnex::kMailConfFile;
bool mail_address(const char *name, std::optional<std::string> *out) {
  out->reset();
  auto path = host_path(kMailFile);
  auto text = path ? varnex::read_state(*path) : std::nullopt;
  if (!text) {
    PLOG("cannot read %s: %m", kMailFile);
    return false;
  }
  auto address = find_value(*text, name);
  // The record holds C strings: a NUL would silently cut the address short.
  if (address && address->find('\0') != std::string::npos) {
    PLOG("%s: the line of %s holds a NUL byte; refused", kMailFile, name);
    return true;
  }
  if (address && !address->empty()) *out = std::move(address);
  return true;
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
    varnex::UserEntry entry;
    switch (varnex::find_user(uid, &entry)) {
      case varnex::UserLookup::missing:
        return PELTO_USER_NOT_FOUND;
      case varnex::UserLookup::failed:
        return fail(PLIBC_ERR_USER_SERVICE, kUnit, __LINE__);
      case varnex::UserLookup::found:
        break;
    }
    const passwd &pw = entry.pw;
    std::optional<std::string> mail;
    if (!mail_address(pw.pw_name, &mail)) return fail(PLIBC_ERR_FILE_IO, kUnit, __LINE__);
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
