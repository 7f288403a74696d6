// SPDX-License-Identifier: MIT
// mail.conf look-up and what a lock renders to, on any mail.conf and any
// variable values: the address found is one the file holds; the mail has
// exactly the fixed headers, in order, its Subject in ASCII (encoded words,
// folded, for anything else); the notification log gains exactly one line, a
// JSON object with the fixed members.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "layer.h"
#include "mail.h"
#include "peltoplatform.h"

namespace {

constexpr char kMailConf[] = "/etc/peltovarnex/mail.conf";
constexpr char kNotifyLog[] = "/var/log/peltonotify.log";
constexpr char kTag[] = "VarnexUntrustLock";

struct Account {
  uid_t uid;
  const char *name;
};
constexpr Account kAccounts[] = {
    {2001, "alice"}, {2002, "bob.smith"}, {2003, "x_y-z"}, {2999, nullptr}};

const char *const kVariables[] = {"%USERNAME%", "%HOSTNAME%", "%VARNEX_ATTEMPTS%",
                                  "%VARNEX_ATTEMPT_MIN%", "%VARNEX_TIME%"};

// A C string from fuzz bytes: up to the first NUL.
std::string c_text(FuzzedDataProvider &in, size_t max) {
  std::string s = in.ConsumeRandomLengthString(max);
  return s.substr(0, s.find('\0'));
}

struct Table {
  PLIBCSzHash *table = PLIBCSzHashAlloc(16);
  ~Table() { PLIBCSzHashFree(table); }
};

void check_mail(const char *tag, Table &vars, const std::string &to) {
  auto message = varnex::plat::mail_message(tag, &vars.table, to.c_str());
  bool sendable =
      !to.empty() && to.find_first_of("\r\n") == std::string::npos && std::string(tag) == kTag;
  FUZZ_CHECK(message.has_value() == sendable);
  if (!message) return;
  auto end = message->find("\n\n");
  FUZZ_CHECK(end != std::string::npos);
  std::string head = message->substr(0, end);
  FUZZ_CHECK(head.find('\r') == std::string::npos);
  static const char *const kHeaders[] = {"To: ",
                                         "Subject: ",
                                         "Auto-Submitted: auto-generated",
                                         "MIME-Version: 1.0",
                                         "Content-Type: text/plain; charset=UTF-8",
                                         "Content-Transfer-Encoding: 8bit"};
  // Header lines; a line that begins with a blank continues the one above.
  std::vector<std::string> lines;
  for (size_t at = 0; at <= head.size();) {
    size_t nl = std::min(head.find('\n', at), head.size());
    std::string line = head.substr(at, nl - at);
    at = nl + 1;
    if (!lines.empty() && line.starts_with(' '))
      lines.back() += line;
    else
      lines.push_back(line);
    // The subject is ASCII (encoded words for anything else, in lines of at
    // most 76 characters).
    if (lines.size() == 2) {
      FUZZ_CHECK(line.find("=?") == std::string::npos || line.size() <= 76);
      FUZZ_CHECK(
          std::all_of(line.begin(), line.end(), [](char c) { return c >= 0x20 && c < 0x7f; }));
    }
  }
  FUZZ_CHECK(lines.size() == std::size(kHeaders));
  for (size_t i = 0; i < lines.size(); ++i) FUZZ_CHECK(lines[i].starts_with(kHeaders[i]));
  for (size_t i = 2; i < lines.size(); ++i) FUZZ_CHECK(lines[i] == kHeaders[i]);
  FUZZ_CHECK(lines[0] == "To: " + to);
}

// The notification log holds exactly one line, a JSON object with the fixed
// members, whose text is one line.
nlohmann::json check_notice_line(const char *tag) {
  auto log = vfuzz::read_file(kNotifyLog);
  FUZZ_CHECK(log && !log->empty() && log->find('\n') == log->size() - 1);
  auto record = nlohmann::json::parse(*log, nullptr, false);
  FUZZ_CHECK(!record.is_discarded() && record.is_object() && record.size() == 4);
  FUZZ_CHECK(record["time"].is_number_integer() && record["tag"].is_string() &&
             record["vars"].is_object() && record["text"].is_string());
  std::string text = record["text"];
  FUZZ_CHECK(text.find_first_of("\r\n") == std::string::npos);
  // A tag that is not UTF-8 comes back with U+FFFD in place of its bytes.
  if (record["tag"] != tag)
    FUZZ_CHECK(record["tag"].get<std::string>().find("\xEF\xBF\xBD") != std::string::npos);
  return record;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  vfuzz::make_root();
  std::string passwd;
  for (const auto &a : kAccounts)
    if (a.name)
      passwd += std::string(a.name) + ":x:" + std::to_string(a.uid) + ":100::/home:/bin/sh\n";
  vfuzz::use_fake_users(passwd);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  const Account &account =
      kAccounts[in.ConsumeIntegralInRange<size_t>(0, std::size(kAccounts) - 1)];
  bool listed = account.name != nullptr && in.ConsumeBool();
  std::string conf = in.ConsumeRandomLengthString(400);
  if (listed) conf = std::string(account.name) + "=\"ok@example.org\"\n" + conf;
  vfuzz::write_file(kMailConf, conf);

  // The look-up.
  PELTOUser *user = nullptr;
  int rc = PELTOUserGetByUID(account.uid, &user);
  std::string address;
  if (account.name == nullptr) {
    FUZZ_CHECK(rc == PELTO_USER_NOT_FOUND && user == nullptr);
  } else {
    FUZZ_CHECK(rc == 0 && user != nullptr && std::string(user->name) == account.name);
    if (listed) FUZZ_CHECK(user->mail != nullptr && std::string(user->mail) == "ok@example.org");
    if (user->mail != nullptr) {
      address = user->mail;
      FUZZ_CHECK(!address.empty() && conf.find(address) != std::string::npos);
    }
    PELTOUserFree(user);
  }

  // Rendering with any values.
  std::string tag = in.ConsumeIntegralInRange(0, 7) == 0 ? c_text(in, 20) : kTag;
  Table vars;
  for (int n = in.ConsumeIntegralInRange(0, 6); n > 0; --n) {
    std::string key =
        in.ConsumeBool() ? kVariables[in.ConsumeIntegralInRange<size_t>(0, 4)] : c_text(in, 12);
    std::string value = c_text(in, 80);
    FUZZ_CHECK(PLIBCSzHashSetValue(&vars.table, key.c_str(), value.c_str()) == 0);
  }
  check_mail(tag.c_str(), vars, in.ConsumeBool() || address.empty() ? c_text(in, 40) : address);

  ::unlink(vfuzz::host(kNotifyLog).c_str());
  FUZZ_CHECK(PELTOSysNotifySendNotifiction(tag.c_str(), &vars.table) == 0);
  check_notice_line(tag.c_str());

  // The library's own lock notice for the account, with any settings.
  ::unlink(vfuzz::host(kNotifyLog).c_str());
  uint32_t attempts = in.ConsumeIntegral<uint32_t>(), window = in.ConsumeIntegral<uint32_t>();
  uint32_t lock = in.ConsumeIntegral<uint32_t>();
  FUZZ_CHECK(notify_untrusted_lock({attempts, window, lock, false, false}, account.uid) ==
             (account.name ? 1 : 0));
  if (account.name) {
    auto record = check_notice_line(kTag);
    FUZZ_CHECK(record["vars"]["%USERNAME%"] == account.name);
    FUZZ_CHECK(record["vars"]["%VARNEX_ATTEMPTS%"] == std::to_string(attempts));
  }
  return 0;
}
