// SPDX-License-Identifier: MIT
// The guard's events in the host's logs: journald's fields when journald
// runs, the line syslog has always had when not, and the audit records of a
// lock where the kernel keeps an audit log.
#include <libaudit.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <syslog.h>
#include <systemd/sd-journal.h>

#include <cerrno>
#include <string>
#include <vector>

#include "layer.h"

using namespace varnex::plat;

namespace {

constexpr char kUnit[] = "events";
// journald's native socket: the host's own, never under VARNEX_ROOT.
constexpr char kJournalSocket[] = "/run/systemd/journal/socket";

struct Kind {
  const char *name;
  const char *message_id;  // fixed for good: searches and catalogues name it
};
constexpr Kind kKinds[PELTO_EVENT_KIND_COUNT] = {
    {"failure", "278302350cab43cd9abd58a98742b7be"},
    {"lock-begun", "0b0accfcb86a4670a92c79b7f96c764d"},
    {"lock-renewed", "72bc8112070241f68932c707797abd4b"},
    {"lock-escalated", "65b987e39f8f4838ba3502ef4fb10fe4"},
    {"lock-expired", "4d7da6d6267c4a97a7d3d4811ca61380"},
    {"source-locked", "9a10a2de69c740428c0d5b74c7615abd"},
    {"unlock", "ffabb89b384e4392bb12fc98243c5783"},
    {"token-issued", "d7ba553515c943ea9f58275f35e91479"},
    {"trusted", "ac4a044d72b94adfbef33541ebc6d4fe"},
    {"untrusted", "9cc438ebe8f943dd9fb49146f931b437"},
    {"destroyed", "d7341e82297b4e7a94eb6ece4143aeb1"},
    {"revoke-all", "bcf71517a98647e780e050fbb16f01df"},
    {"refused", "d8583eff11a74489b430f987b5e1bf8a"},
};

bool journald_runs() {
  struct stat st {};
  return ::stat(kJournalSocket, &st) == 0 && S_ISSOCK(st.st_mode);
}

// A value up to its first line break: a caller's text never adds a field.
std::string field_value(const char *text) {
  std::string value = text != nullptr ? text : "";
  return value.substr(0, value.find_first_of("\r\n"));
}

std::string hostname() {
  char host[64] = {};
  if (PELTOLnxGetHostname(host) < 0) return "";
  host[sizeof host - 1] = '\0';
  return host;
}

std::string default_message(const PELTOEvent &e) {
  std::string text = std::string("peltovarnex ") + kKinds[e.kind].name;
  if (e.user != nullptr) text += " user=" + field_value(e.user);
  if (e.token_id8 != nullptr) text += " token=" + field_value(e.token_id8);
  if (e.rhost != nullptr) text += " rhost=" + field_value(e.rhost);
  if (e.service != nullptr) text += " service=" + field_value(e.service);
  if (e.actor != nullptr) text += " by=" + field_value(e.actor);
  return text;
}

int send_journal(const PELTOEvent &e) {
  std::vector<std::string> fields;
  const int priority = e.priority != 0 ? e.priority : LOG_AUTHPRIV | LOG_NOTICE;
  fields.push_back("MESSAGE=" + field_value(e.message != nullptr ? e.message : nullptr));
  if (e.message == nullptr) fields.back() = "MESSAGE=" + default_message(e);
  fields.push_back(std::string("MESSAGE_ID=") + kKinds[e.kind].message_id);
  fields.push_back("PRIORITY=" + std::to_string(LOG_PRI(priority)));
  fields.push_back("SYSLOG_FACILITY=" + std::to_string(LOG_FAC(priority)));
  fields.push_back(std::string("VARNEX_EVENT=") + kKinds[e.kind].name);
  if (e.uid != static_cast<uid_t>(-1)) fields.push_back("VARNEX_UID=" + std::to_string(e.uid));
  auto add = [&](const char *key, const char *value) {
    if (value != nullptr) fields.push_back(std::string(key) + "=" + field_value(value));
  };
  add("VARNEX_USER", e.user);
  add("VARNEX_RHOST", e.rhost);
  add("VARNEX_SERVICE", e.service);
  add("VARNEX_TOKEN_ID8", e.token_id8);
  add("VARNEX_ACTOR", e.actor);
  if (e.until != 0) fields.push_back("VARNEX_UNTIL=" + std::to_string(e.until));
  if (std::string host = hostname(); !host.empty()) fields.push_back("VARNEX_HOST=" + host);
  std::vector<iovec> iov;
  iov.reserve(fields.size());
  for (auto &f : fields) iov.push_back({f.data(), f.size()});
  return sd_journal_sendv(iov.data(), static_cast<int>(iov.size()));
}

// What a failure-counting module writes at a lock: the failures that set it,
// then the response. Whether the kernel took them does not matter here: no
// audit log (no kernel support, no privilege) is not a failure of the call.
void audit_lock(const PELTOEvent &e) {
  int fd = audit_open();
  if (fd < 0) return;
  std::string text = "op=peltovarnex-lock";
  if (e.user != nullptr) text += " acct=\"" + field_value(e.user) + "\"";
  if (e.token_id8 != nullptr) text += " token=" + field_value(e.token_id8);
  if (e.uid != static_cast<uid_t>(-1)) text += " suid=" + std::to_string(e.uid);
  std::string rhost = field_value(e.rhost);
  const char *addr = rhost.empty() ? nullptr : rhost.c_str();
  audit_log_user_message(fd, AUDIT_ANOM_LOGIN_FAILURES, text.c_str(), nullptr, addr, nullptr, 1);
  audit_log_user_message(fd, AUDIT_RESP_ACCT_LOCK, text.c_str(), nullptr, addr, nullptr, 1);
  audit_close(fd);
}

}  // namespace

const char *PELTOEventName(int kind) {
  return kind >= 0 && kind < PELTO_EVENT_KIND_COUNT ? kKinds[kind].name : nullptr;
}

const char *PELTOEventMessageId(int kind) {
  return kind >= 0 && kind < PELTO_EVENT_KIND_COUNT ? kKinds[kind].message_id : nullptr;
}

int PELTOEventTaken(int kind) {
  if (PELTOEventName(kind) == nullptr) return 0;
  return kind == PELTO_EVENT_LOCK_BEGUN || journald_runs() ? 1 : 0;
}

int PELTOEventSend(const PELTOEvent *event) {
  if (event == nullptr || PELTOEventName(event->kind) == nullptr)
    return fail(PLIBC_ERR_INVALID, kUnit, __LINE__);
  try {
    const int saved = errno;  // the caller's errno is its own
    if (event->kind == PELTO_EVENT_LOCK_BEGUN) audit_lock(*event);
    int rc = 0;
    if (journald_runs()) {
      rc = send_journal(*event);
      if (rc < 0 && event->message != nullptr) {
        // journald went away meanwhile: the line still goes out.
        syslog(event->priority, "%s", field_value(event->message).c_str());
        rc = 0;
      }
    } else if (event->message != nullptr) {
      // The host program owns the syslog identity: no openlog here.
      syslog(event->priority, "%s", field_value(event->message).c_str());
    }
    errno = saved;
    return rc < 0 ? fail(PLIBC_ERR_SEND, kUnit, __LINE__) : 0;
  } catch (...) {
    return fail(PLIBC_ERR_NOMEM, kUnit, __LINE__);
  }
}
