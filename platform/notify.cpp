// SPDX-License-Identifier: MIT
// Tagged messages rendered from templates: the system notification (a syslog
// line and a JSON line in the notification log) and mail through sendmail.
#include <grp.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

#include "layer.h"

using namespace varnex::plat;

namespace {

constexpr char kUnit[] = "notify";
using varnex::kNotifyLog;
using varnex::kSendmail;

struct Template {
  const char *tag;
  const char *notice;  // the notification, made one line when sent
  const char *subject;
  const char *body;
};

// The lock notices: the account's (whose failures set it) and a device
// token's, and the notice of a device newly issued or trusted for an
// account. Counts arrive as phrases ("1 minute"), so that each is right in
// number.
constexpr Template kTemplates[] = {
    {"VarnexUntrustLock",
     "Account %USERNAME% on %HOSTNAME% locked after %VARNEX_FAILED% within %VARNEX_WINDOW%, "
     "until %VARNEX_TIME%, the last from %VARNEX_RHOST% (service %VARNEX_SERVICE%)",
     "Account %USERNAME% on %HOSTNAME% locked",
     "Hello %USERNAME%,\n"
     "\n"
     "your account %USERNAME% on %HOSTNAME% was locked after %VARNEX_FAILED%\n"
     "within %VARNEX_WINDOW%. The last came from %VARNEX_RHOST% (service %VARNEX_SERVICE%).\n"
     "The account stays locked until %VARNEX_TIME%.\n"
     "\n"
     "If these sign-ins were yours, wait until then, or ask your administrator\n"
     "to unlock the account. If they were not, someone may be guessing your\n"
     "password: change it once you can sign in, and tell your administrator.\n"},
    {"VarnexTrustLock",
     "Device %VARNEX_TOKEN_ID8% of %USERNAME% on %HOSTNAME% locked after %VARNEX_FAILED% within "
     "%VARNEX_WINDOW%, the last from %VARNEX_RHOST% (service %VARNEX_SERVICE%), until "
     "%VARNEX_TIME%",
     "A device of %USERNAME% on %HOSTNAME% locked",
     "Hello %USERNAME%,\n"
     "\n"
     "your trusted device %VARNEX_TOKEN_ID8% for the account %USERNAME% on %HOSTNAME%\n"
     "was locked after %VARNEX_FAILED% within %VARNEX_WINDOW%. The last came from\n"
     "%VARNEX_RHOST% (service %VARNEX_SERVICE%). The device stays locked until\n"
     "%VARNEX_TIME%.\n"
     "\n"
     "If these sign-ins were not yours, someone may hold a copy of that device's\n"
     "token: forget the device (remove it from your trusted devices, or ask\n"
     "your administrator to: varnexctl untrust), and change your password.\n"},
    {"VarnexNewDevice",
     "New device %VARNEX_TOKEN_ID8% %VARNEX_DEVICE_EVENT% for %USERNAME% on %HOSTNAME% at "
     "%VARNEX_TIME% from %VARNEX_RHOST% (%VARNEX_AGENT%)",
     "A new device for %USERNAME% on %HOSTNAME%",
     "Hello %USERNAME%,\n"
     "\n"
     "a new device %VARNEX_TOKEN_ID8% was %VARNEX_DEVICE_EVENT% for your account %USERNAME%\n"
     "on %HOSTNAME% at %VARNEX_TIME%, from %VARNEX_RHOST% (%VARNEX_AGENT%).\n"
     "\n"
     "If this was not you, someone knows your password: change it, forget the\n"
     "device (remove it from your trusted devices, or ask your administrator\n"
     "to: varnexctl untrust), and tell your administrator.\n"},
};

const Template *find_template(const char *tag) {
  for (const auto &t : kTemplates)
    if (std::strcmp(t.tag, tag) == 0) return &t;
  return nullptr;
}

const PLIBCSzHash &vars_of(PLIBCSzHash **table) {
  static const PLIBCSzHash none;
  return table != nullptr && *table != nullptr ? **table : none;
}

// Replaces each variable's key in text by its value. Values are not scanned
// again, so a value that looks like a variable stays as it is.
std::string render(std::string_view text, const PLIBCSzHash &vars) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    auto rest = text.substr(i);
    auto var = std::find_if(vars.entries.begin(), vars.entries.end(), [rest](const auto &e) {
      return !e.first.empty() && rest.starts_with(e.first);
    });
    if (var == vars.entries.end()) {
      out += text[i++];
    } else {
      out += var->second;
      i += var->first.size();
    }
  }
  return out;
}

bool is_line_break(char c) { return c == '\r' || c == '\n'; }

std::string one_line(std::string text) {
  std::replace_if(text.begin(), text.end(), is_line_break, ' ');
  text.erase(text.find_last_not_of(' ') + 1);
  return text;
}

// A tag without a template is still delivered as a notification naming the
// tag and every variable, since it is the record that something happened.
// Mail for it is refused instead: a user should not get raw variables.
std::string untemplated_notice(const char *tag, const PLIBCSzHash &vars) {
  std::string text = tag;
  for (const auto &[key, value] : vars.entries)
    text.append(" ").append(key).append("=").append(value);
  return text;
}

std::string json_line(const char *tag, const PLIBCSzHash &vars, const std::string &text) {
  nlohmann::ordered_json record;
  record["time"] = static_cast<long long>(std::time(nullptr));
  record["tag"] = tag;
  record["vars"] = nlohmann::ordered_json::object();
  // A value's trailing line break (an old caller's ctime text) ends no line
  // of the record.
  for (const auto &[key, value] : vars.entries)
    record["vars"][key] = value.substr(0, value.find_last_not_of("\r\n") + 1);
  record["text"] = text;
  // Invalid UTF-8 becomes U+FFFD rather than costing the whole record.
  return record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + '\n';
}

bool append_line(const char *abs, const std::string &line) {
  auto path = host_path(abs);
  if (!path || !make_parent_dirs(path->c_str())) return false;
  // A FIFO in the log's place would hold the caller in open or write.
  UniqueFd out(varnex::open_state(*path, O_WRONLY | O_APPEND | O_CREAT));
  return out.fd >= 0 && write_all(out.fd, line);
}

// A header value as it may stand in a mail: printable ASCII as it is; any
// other text (a user name in UTF-8, a control character) as RFC 2047
// encoded words, UTF-8 in base64, one word per folded line of at most 76
// characters, never splitting a character between two words.
std::string header_value(const std::string &text) {
  bool plain = text.find("=?") == std::string::npos &&
               std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
  if (plain) return text;
  constexpr size_t kWordBytes = 36;  // 48 base64 characters: "Subject: " and a word fit
  auto continues = [&](size_t at) {
    return at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
  };
  std::string out;
  for (size_t at = 0; at < text.size();) {
    size_t n = std::min(kWordBytes, text.size() - at);
    size_t whole = n;
    while (whole > 0 && continues(at + whole)) --whole;
    if (whole > 0) n = whole;  // else a run of stray continuation bytes: cut anywhere
    char b64[sodium_base64_ENCODED_LEN(kWordBytes, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(b64, sizeof b64, reinterpret_cast<const unsigned char *>(text.data() + at), n,
                      sodium_base64_VARIANT_ORIGINAL);
    out += (out.empty() ? "=?UTF-8?B?" : "\n =?UTF-8?B?") + std::string(b64) + "?=";
    at += n;
  }
  return out;
}

std::string compose_mail(const Template &tpl, const PLIBCSzHash &vars, const char *to) {
  std::string subject = render(tpl.subject, vars);
  std::erase_if(subject, is_line_break);  // a line break would start a header of its own
  return std::string("To: ") + to + "\nSubject: " + header_value(subject) +
         "\nAuto-Submitted: auto-generated\nMIME-Version: 1.0\n"
         "Content-Type: text/plain; charset=UTF-8\nContent-Transfer-Encoding: 8bit\n\n" +
         render(tpl.body, vars);
}

// Runs in the forked grandchild, so only async-signal-safe calls until exec.
// The caller may be a setuid program run by anyone: sendmail gets nothing
// of the caller's environment, working directory or umask, only what a
// daemon would. Nor the caller's real ids or groups: with them the caller
// could signal or trace sendmail and so stop the one mail that tells of a
// lock. Whatever fails before exec is written to report as an errno value,
// and nothing runs.
[[noreturn]] void exec_sendmail(int in, int null, int report, char *const argv[]) {
  static char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  static char *const env[] = {path, nullptr};
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  ::setsid();  // signals meant for the caller's terminal are not sendmail's
  ::umask(022);
  // Above the standard streams, so that they do not replace it.
  if (report < 3) report = ::fcntl(report, F_DUPFD_CLOEXEC, 3);
  if (report >= 3 && ::setgroups(0, nullptr) == 0 && ::setresgid(0, 0, 0) == 0 &&
      ::setresuid(0, 0, 0) == 0 && ::chdir("/") == 0 && ::dup2(in, 0) == 0 &&
      ::dup2(null, 1) == 1 && ::dup2(null, 2) == 2) {
    // report stays open (close-on-exec) for the failure of execve itself.
    if (report > 3) ::close_range(3, static_cast<unsigned>(report) - 1, 0);
    ::close_range(static_cast<unsigned>(report) + 1, ~0U, 0);
    ::execve(argv[0], argv, env);
  }
  const int err = errno;
  [[maybe_unused]] ssize_t n = ::write(report, &err, sizeof err);
  ::_exit(127);
}

// Hands message to sendmail on its standard input. sendmail runs in a
// grandchild that init adopts: the caller waits only for the child, which
// exits at once, and for the grandchild to exec, and no zombie is left. The
// message sits in a memory file written before the fork, so no one blocks
// on sendmail reading it.
bool spawn_sendmail(std::string path, const std::string &message) {
  UniqueFd in(::memfd_create("varnex-mail", MFD_CLOEXEC));
  UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  int report_fds[2];
  if (in.fd < 0 || null.fd < 0 || !write_all(in.fd, message) || ::lseek(in.fd, 0, SEEK_SET) != 0 ||
      ::pipe2(report_fds, O_CLOEXEC) != 0)
    return false;
  UniqueFd report_in(report_fds[0]), report_out(report_fds[1]);
  char opt_t[] = "-t", opt_oi[] = "-oi";
  char *argv[] = {path.data(), opt_t, opt_oi, nullptr};
  pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    pid_t grandchild = ::fork();
    if (grandchild == 0) exec_sendmail(in.fd, null.fd, report_out.fd, argv);
    ::_exit(grandchild < 0 ? 1 : 0);
  }
  report_out.reset();
  int status = 0;
  pid_t waited;
  do waited = ::waitpid(child, &status, 0);
  while (waited < 0 && errno == EINTR);
  // ECHILD: the host reaps children itself; the child got as far as it could.
  if (waited >= 0 && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) return false;
  // The end of the pipe without a word: sendmail was started (or no
  // grandchild was, which the child's status told).
  int err = 0;
  ssize_t got = varnex::read_full(report_in.fd, &err, sizeof err);
  if (got == 0) return true;
  errno = got == static_cast<ssize_t>(sizeof err) ? err : EIO;
  return false;
}

}  // namespace

int PELTOSysNotifySendNotifiction(const char *tag, PLIBCSzHash **table) {
  if (tag == nullptr) return fail(PLIBC_ERR_INVALID, kUnit, __LINE__);
  try {
    const PLIBCSzHash &vars = vars_of(table);
    const Template *tpl = find_template(tag);
    std::string text = one_line(tpl ? render(tpl->notice, vars) : untemplated_notice(tag, vars));
    // The host program owns the syslog identity: no openlog here.
    syslog(LOG_AUTHPRIV | LOG_NOTICE, "%s", text.c_str());
    if (!append_line(kNotifyLog, json_line(tag, vars, text))) {
      PLOG("cannot append to %s: %m", kNotifyLog);
      return fail(PLIBC_ERR_SEND, kUnit, __LINE__);
    }
    return 0;
  } catch (const nlohmann::json::exception &e) {
    PLOG("notification %s not recorded: %s", tag, e.what());
    return fail(PLIBC_ERR_SEND, kUnit, __LINE__);
  } catch (...) {
    return fail(PLIBC_ERR_NOMEM, kUnit, __LINE__);
  }
}

namespace varnex::plat {

std::optional<std::string> mail_message(const char *tag, PLIBCSzHash **table, const char *to) {
  if (tag == nullptr) {
    fail(PLIBC_ERR_INVALID, kUnit, __LINE__);
    return std::nullopt;
  }
  // A line break in the recipient would let it add headers of its own.
  if (to == nullptr || *to == '\0' || std::strpbrk(to, "\r\n") != nullptr) {
    PLOG("mail not sent: bad recipient");
    fail(PLIBC_ERR_INVALID, kUnit, __LINE__);
    return std::nullopt;
  }
  const Template *tpl = find_template(tag);
  if (tpl == nullptr) {
    PLOG("mail not sent: no template for %s", tag);
    fail(PLIBC_ERR_INVALID, kUnit, __LINE__);
    return std::nullopt;
  }
  return compose_mail(*tpl, vars_of(table), to);
}

}  // namespace varnex::plat

// flags: none are defined; callers pass 0.
int PELTOMailSendMessageWithoutBlock(const char *tag, PLIBCSzHash **table, const char *to,
                                     int /*flags*/) {
  try {
    auto message = mail_message(tag, table, to);
    if (!message) return -1;
    auto sendmail = host_path(kSendmail);
    // Checked as root's ids, which sendmail gets, not a setuid caller's real ones.
    if (!sendmail || ::faccessat(AT_FDCWD, sendmail->c_str(), X_OK, AT_EACCESS) != 0) {
      PLOG("mail not sent: cannot run %s: %m", sendmail ? sendmail->c_str() : kSendmail);
      return fail(PLIBC_ERR_SEND, kUnit, __LINE__);
    }
    if (!spawn_sendmail(*sendmail, *message)) {
      PLOG("mail not sent: cannot start %s: %m", sendmail->c_str());
      return fail(PLIBC_ERR_SEND, kUnit, __LINE__);
    }
    return 0;
  } catch (...) {
    return fail(PLIBC_ERR_NOMEM, kUnit, __LINE__);
  }
}
