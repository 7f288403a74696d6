// SPDX-License-Identifier: MIT
#include "client.h"

#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <optional>

#include "host.h"
#include "protocol.h"
#include "root.h"

namespace varnexd {
namespace {

using Clock = std::chrono::steady_clock;
using wire::Line;
using wire::Request;
using wire::Verb;

constexpr const char *kSocket = varnex::kDaemonSocket;

// Wipes a buffer that held a token when it goes.
struct Wiped {
  std::string s;
  ~Wiped() { explicit_bzero(s.data(), s.size()); }
};

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Milliseconds left before the deadline, at least 0.
int left_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Waits for events on fd until the deadline; false on timeout or error.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  while (true) {
    struct pollfd p {
      fd, events, 0
    };
    const int n = ::poll(&p, 1, left_ms(deadline));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

// Whether the socket is root's and lies in a directory of root's that no
// one else may write: then no one but root can have put it there.
bool root_owned(const std::string &path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path.substr(0, slash);
  struct stat d {
  }, s{};
  return ::lstat(dir.c_str(), &d) == 0 && S_ISDIR(d.st_mode) && d.st_uid == 0 &&
         (d.st_mode & (S_IWGRP | S_IWOTH)) == 0 && ::lstat(path.c_str(), &s) == 0 &&
         S_ISSOCK(s.st_mode) && s.st_uid == 0;
}

bool peer_is_root(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == 0;
}

// Connects within the deadline: unreachable when there is no socket or no
// listener, or it is not root's; lost when a listener does not take the
// connection in time.
Status connect_to(const std::string &path, Clock::time_point deadline, Fd *out) {
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path || !root_owned(path)) return Status::unreachable;
  memcpy(addr.sun_path, path.data(), path.size());
  out->fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (out->fd < 0) return Status::unreachable;
  while (true) {
    if (::connect(out->fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0)
      return peer_is_root(out->fd) ? Status::ok : Status::unreachable;
    if (errno == EINTR) continue;
    // A full backlog: the listener is there but behind; try again until the deadline.
    if (errno == EAGAIN) {
      if (left_ms(deadline) == 0) return Status::lost;
      struct pollfd p {
        out->fd, POLLOUT, 0
      };
      ::poll(&p, 1, std::min(left_ms(deadline), 5));
      continue;
    }
    return Status::unreachable;
  }
}

Status write_request(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      if (!wait_for(fd, POLLOUT, deadline)) return Status::lost;
    } else {
      return Status::lost;
    }
  }
  return Status::ok;
}

// Whether text is a whole answer already: its first line, and for a page of
// devices as many lines as its count says. Incomplete is also what a
// malformed answer looks like; the daemon's close then ends it.
bool whole_answer(std::string_view text, Verb verb);

// Everything the daemon sends until it closes, within the bound; on a kept
// connection (whole set), until the answer is whole, *closed saying whether
// the daemon closed it.
Status read_answer(int fd, Clock::time_point deadline, std::string *out, Verb verb = Verb::status,
                   bool whole = false, bool *closed = nullptr) {
  char buf[4096];
  while (true) {
    if (whole && whole_answer(*out, verb)) return Status::ok;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      if (out->size() + static_cast<size_t>(n) > wire::kMaxAnswer) return Status::lost;
      out->append(buf, static_cast<size_t>(n));
      explicit_bzero(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      if (closed != nullptr) *closed = true;
      return Status::ok;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN) {
      if (!wait_for(fd, POLLIN, deadline)) return Status::lost;
    } else {
      return Status::lost;
    }
  }
}

// The answer's lines; nullopt when it is not a whole answer of ours.
std::optional<std::vector<Line>> split_answer(std::string_view text) {
  std::vector<Line> lines;
  if (text.empty() || text.back() != '\n') return std::nullopt;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::optional<Line> line = wire::parse_line(text.substr(0, nl));
    if (!line) return std::nullopt;
    lines.push_back(std::move(*line));
    text.remove_prefix(nl + 1);
  }
  return lines;
}

template <typename T>
bool number(const Line &line, std::string_view key, T *out) {
  const std::string *v = line.find(key);
  if (v == nullptr) return false;
  const bool negative = !v->empty() && (*v)[0] == '-';
  const auto n = wire::parse_number(std::string_view(*v).substr(negative ? 1 : 0), INT64_MAX);
  if (!n) return false;
  const int64_t value = negative ? -static_cast<int64_t>(*n) : static_cast<int64_t>(*n);
  if (value < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
      static_cast<uint64_t>(*n) > static_cast<uint64_t>(std::numeric_limits<T>::max()))
    return false;
  *out = static_cast<T>(value);
  return true;
}

bool flag(const Line &line, std::string_view key, bool *out) {
  int v = 0;
  if (!number(line, key, &v) || (v != 0 && v != 1)) return false;
  *out = v == 1;
  return true;
}

bool lock_state(const Line &line, LockState *out, std::string_view since_key = "since") {
  return flag(line, "locked", &out->locked) && number(line, since_key, &out->since) &&
         number(line, "until", &out->until) && number(line, "failures", &out->failures) &&
         number(line, "attempts", &out->attempts) && number(line, "window", &out->window_min);
}

bool whole_answer(std::string_view text, Verb verb) {
  const size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return false;
  if (verb != Verb::devices || text.substr(0, 3) != "ok ") return true;
  std::optional<Line> first = wire::parse_line(text.substr(0, nl));
  size_t count = 0;
  if (!first || !number(*first, "count", &count)) return false;
  size_t lines = 0;
  for (char ch : text.substr(nl + 1)) lines += ch == '\n' ? 1 : 0;
  return lines >= count;
}

}  // namespace

const char *status_text(Status s) {
  switch (s) {
    case Status::ok:
      return "ok";
    case Status::off:
      return "off";
    case Status::refused:
      return "refused";
    case Status::failed:
      return "failed";
    case Status::unreachable:
      return "unreachable";
    case Status::lost:
      return "lost";
    case Status::rejected:
      return "rejected";
  }
  return "lost";
}

// The connection a client keeps between its calls.
struct Client::Kept {
  int fd = -1;
  ~Kept() {
    if (fd >= 0) ::close(fd);
  }
};

int *Client::kept() const { return kept_ ? &kept_->fd : nullptr; }

Client::Client(std::string socket, int timeout_ms)
    : socket_(std::move(socket)), timeout_ms_(timeout_ms) {}
Client::~Client() = default;
Client::Client(const Client &other)
    : socket_(other.socket_),
      timeout_ms_(other.timeout_ms_),
      kept_(other.kept_ ? std::make_unique<Kept>() : nullptr) {}
Client &Client::operator=(const Client &other) {
  if (this != &other) *this = Client(other);
  return *this;
}
Client::Client(Client &&) noexcept = default;
Client &Client::operator=(Client &&) noexcept = default;

void Client::keep_connection() {
  if (!kept_) kept_ = std::make_unique<Kept>();
}

std::string Client::default_socket() {
  const std::optional<std::string> p = varnex::host_path(kSocket);
  return p ? *p : kSocket;
}

bool Client::present() const {
  struct stat st;
  return ::stat(socket_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

namespace {

// Whether a kept connection is still open and silent: the daemon closes an
// idle one at its request bound (after "error timeout"), and one it evicts.
bool still_open(int fd) {
  struct pollfd p {
    fd, POLLIN | POLLRDHUP, 0
  };
  return ::poll(&p, 1, 0) == 0;
}

// The privileged socket beside the socket: the shared one's directory.
std::string privileged_beside(const std::string &socket) {
  const size_t slash = socket.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : socket.substr(0, slash);
  const std::string_view name = varnex::kDaemonPrivilegedSocket;
  return dir + "/" + std::string(name.substr(name.rfind('/') + 1));
}

// The privileged socket when this process may connect to it (root, the
// daemon's groups: nobody else can fill its queue), else the shared one.
// A privileged socket that is missing, closed to this process or not
// root's is passed over for the shared one, which is checked as ever.
Status connect_any(const std::string &socket, Clock::time_point deadline, Fd *out) {
  {
    Fd priv;
    const Status s = connect_to(privileged_beside(socket), deadline, &priv);
    if (s == Status::ok) {
      std::swap(out->fd, priv.fd);
      return s;
    }
    // Only root and the groups can fill its queue: theirs to wait for.
    if (s == Status::lost) return s;
  }
  return connect_to(socket, deadline, out);
}

// Sends the request and reads its answer on *conn, connecting first when it
// is closed. A connection reused is closed again when the daemon closed it
// after the answer; *untaken is set when it closed or timed it out without
// taking the request (nothing came back but that), which is then safe to
// send again.
Status send_and_read(const std::string &socket, const std::string &request, Verb verb,
                     Clock::time_point deadline, int *conn, bool keep, bool *untaken,
                     std::string *answer) {
  const bool reused = *conn >= 0;
  if (!reused) {
    Fd fresh;
    if (Status s = connect_any(socket, deadline, &fresh); s != Status::ok) return s;
    std::swap(*conn, fresh.fd);
  }
  Status s = write_request(*conn, request, deadline);
  bool closed = false;
  if (s == Status::ok) {
    if (!keep) ::shutdown(*conn, SHUT_WR);
    s = read_answer(*conn, deadline, answer, verb, keep, &closed);
  }
  // Time left means the daemon ended it, rather than the deadline.
  if (reused && left_ms(deadline) > 0 && (answer->empty() || *answer == "error timeout\n"))
    *untaken = true;
  if (s != Status::ok || closed || !keep) {
    ::close(*conn);
    *conn = -1;
  }
  return s;
}

// One request, one answer: ok with the answer's lines, or how it ended.
Status exchange(const std::string &socket, int timeout_ms, int *kept, const Request &req,
                std::vector<Line> *lines) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  Fd own;
  int *conn = kept != nullptr ? kept : &own.fd;
  if (*conn >= 0 && !still_open(*conn)) {
    ::close(*conn);
    *conn = -1;
  }
  Wiped request{wire::format_request(req)};
  Wiped answer;
  bool untaken = false;
  Status s = send_and_read(socket, request.s, req.verb, deadline, conn, kept != nullptr, &untaken,
                           &answer.s);
  if (untaken) {
    // The daemon let the connection go before it read this request.
    explicit_bzero(answer.s.data(), answer.s.size());
    answer.s.clear();
    untaken = false;
    s = send_and_read(socket, request.s, req.verb, deadline, conn, kept != nullptr, &untaken,
                      &answer.s);
  }
  if (s != Status::ok) return s;
  std::optional<std::vector<Line>> got = split_answer(answer.s);
  if (!got) return Status::lost;
  const std::string &word = got->front().word;
  if (word == "off") return Status::off;
  if (word == "refused") return Status::refused;
  if (word == "failed") return Status::failed;
  if (word == "error") return Status::rejected;
  if (word != "ok") return Status::lost;
  *lines = std::move(*got);
  return Status::ok;
}

Request make(Verb v) {
  Request r;
  r.verb = v;
  return r;
}

}  // namespace

Status Client::status(bool *enabled, int *version) const {
  std::vector<Line> lines;
  Status s = exchange(socket_, timeout_ms_, kept(), make(Verb::status), &lines);
  if (s != Status::ok) return s;
  int v = 0;
  bool on = false;
  if (!number(lines[0], "version", &v) || !flag(lines[0], "enabled", &on)) return Status::lost;
  if (enabled != nullptr) *enabled = on;
  if (version != nullptr) *version = v;
  return Status::ok;
}

Status Client::account_state(uid_t uid, LockState *out, std::string_view rhost) const {
  Request r = make(Verb::account_state);
  if (uid != static_cast<uid_t>(-1)) r.uid = uid;
  r.rhost = rhost;
  std::vector<Line> lines;
  Status s = exchange(socket_, timeout_ms_, kept(), r, &lines);
  if (s != Status::ok) return s;
  LockState st;
  if (!lock_state(lines[0], &st)) return Status::lost;
  // Only a daemon asked with rhost names the source.
  if (const std::string *source = lines[0].find("source")) st.source = *source == "1";
  if (out != nullptr) *out = st;
  return Status::ok;
}

Status Client::token_state(std::string_view token_or_id, LockState *out) const {
  Request r = make(Verb::token_state);
  r.token.emplace(token_or_id);
  std::vector<Line> lines;
  Status s = exchange(socket_, timeout_ms_, kept(), r, &lines);
  explicit_bzero(r.token->data(), r.token->size());
  if (s != Status::ok) return s;
  LockState st;
  if (!lock_state(lines[0], &st)) return Status::lost;
  if (out != nullptr) *out = st;
  return Status::ok;
}

namespace {

Status failed_call(const std::string &socket, int timeout_ms, int *kept, Request &r, Failure *out) {
  std::vector<Line> lines;
  Status s = exchange(socket, timeout_ms, kept, r, &lines);
  if (r.token) explicit_bzero(r.token->data(), r.token->size());
  if (s != Status::ok) return s;
  Failure f;
  if (!flag(lines[0], "lock_began", &f.lock_began) || !lock_state(lines[0], &f.state))
    return Status::lost;
  if (out != nullptr) *out = f;
  return Status::ok;
}

}  // namespace

Status Client::account_failed(uid_t uid, std::string_view ip, std::string_view agent, Failure *out,
                              std::string_view rhost) const {
  Request r = make(Verb::fail);
  if (uid != static_cast<uid_t>(-1)) r.uid = uid;
  r.ip = ip;
  r.agent = agent;
  r.rhost = rhost;
  return failed_call(socket_, timeout_ms_, kept(), r, out);
}

Status Client::token_failed(std::string_view token, std::string_view ip, std::string_view agent,
                            Failure *out, std::string_view rhost) const {
  Request r = make(Verb::fail);
  r.token.emplace(token);
  r.ip = ip;
  r.agent = agent;
  r.rhost = rhost;
  return failed_call(socket_, timeout_ms_, kept(), r, out);
}

Status Client::succeeded(uid_t uid, std::string_view token, std::string_view ip,
                         std::string_view agent, std::string_view password) const {
  Request r = make(Verb::success);
  r.uid = uid;
  r.password = password;
  if (!token.empty()) r.token.emplace(token);
  r.ip = ip;
  r.agent = agent;
  std::vector<Line> lines;
  Status s = exchange(socket_, timeout_ms_, kept(), r, &lines);
  if (r.token) explicit_bzero(r.token->data(), r.token->size());
  return s;
}

namespace {

// A question about a token whose answer is one flag.
Status flag_call(const std::string &socket, int timeout_ms, int *kept, Request &r,
                 std::string_view key, bool *out) {
  std::vector<Line> lines;
  Status s = exchange(socket, timeout_ms, kept, r, &lines);
  explicit_bzero(r.token->data(), r.token->size());
  if (s != Status::ok) return s;
  bool v = false;
  if (!flag(lines[0], key, &v)) return Status::lost;
  if (out != nullptr) *out = v;
  return Status::ok;
}

}  // namespace

Status Client::validate(std::string_view token, bool *valid) const {
  Request r = make(Verb::validate);
  r.token.emplace(token);
  return flag_call(socket_, timeout_ms_, kept(), r, "valid", valid);
}

Status Client::is_trusted(uid_t uid, std::string_view token, bool *trusted) const {
  Request r = make(Verb::trusted);
  r.uid = uid;
  r.token.emplace(token);
  return flag_call(socket_, timeout_ms_, kept(), r, "trusted", trusted);
}

Status Client::trust(uid_t uid, std::string_view token, std::string_view ip,
                     std::string_view agent) const {
  Request r = make(Verb::trust);
  r.uid = uid;
  r.token.emplace(token);
  r.ip = ip;
  r.agent = agent;
  std::vector<Line> lines;
  Status s = exchange(socket_, timeout_ms_, kept(), r, &lines);
  explicit_bzero(r.token->data(), r.token->size());
  return s;
}

Status Client::issue(uid_t uid, std::string_view ip, std::string_view agent,
                     std::string *token) const {
  Request r = make(Verb::issue);
  r.uid = uid;
  r.ip = ip;
  r.agent = agent;
  std::vector<Line> lines;
  Status s = exchange(socket_, timeout_ms_, kept(), r, &lines);
  if (s != Status::ok) return s;
  std::string *t = nullptr;
  for (auto &[k, v] : lines[0].fields)
    if (k == "token") t = &v;
  Status result = Status::lost;
  if (t != nullptr && t->size() == wire::kTokenLen) {
    if (token != nullptr) *token = *t;
    result = Status::ok;
  }
  for (Line &l : lines)
    for (auto &[k, v] : l.fields) explicit_bzero(v.data(), v.size());
  return result;
}

Status Client::devices(uid_t uid, int64_t offset, int64_t limit, std::vector<Device> *out,
                       int64_t *total) const {
  Request r = make(Verb::devices);
  r.uid = uid;
  r.offset = offset;
  r.limit = limit;
  std::vector<Line> lines;
  Status s = exchange(socket_, timeout_ms_, kept(), r, &lines);
  if (s != Status::ok) return s;
  int64_t all = 0;
  size_t count = 0;
  if (!number(lines[0], "total", &all) || !number(lines[0], "count", &count) ||
      count != lines.size() - 1)
    return Status::lost;
  std::vector<Device> devices;
  for (size_t i = 1; i < lines.size(); ++i) {
    const Line &l = lines[i];
    Device d;
    const std::string *id = l.find("id"), *ip = l.find("ip"), *agent = l.find("agent");
    if (l.word != "device" || id == nullptr || ip == nullptr || agent == nullptr)
      return Status::lost;
    // The last release's daemon names both times "since", the trust's
    // first and the lock's second.
    if (l.find("trusted_since") != nullptr) {
      if (!number(l, "trusted_since", &d.since) || !lock_state(l, &d.lock, "locked_since"))
        return Status::lost;
    } else {
      Line lock = l;
      auto first = std::find_if(lock.fields.begin(), lock.fields.end(),
                                [](const auto &f) { return f.first == "since"; });
      if (first == lock.fields.end() || !number(l, "since", &d.since)) return Status::lost;
      lock.fields.erase(first);
      if (!lock_state(lock, &d.lock)) return Status::lost;
    }
    d.id = *id;
    d.ip = *ip;
    d.agent = *agent;
    devices.push_back(std::move(d));
  }
  if (out != nullptr) *out = std::move(devices);
  if (total != nullptr) *total = all;
  return Status::ok;
}

Status Client::untrust(uid_t uid, std::string_view id) const {
  Request r = make(Verb::untrust);
  r.uid = uid;
  r.id = id;
  std::vector<Line> lines;
  return exchange(socket_, timeout_ms_, kept(), r, &lines);
}

const char *code_result_text(CodeResult r) {
  switch (r) {
    case CodeResult::ok:
      return "ok";
    case CodeResult::wrong:
      return "wrong";
    case CodeResult::locked:
      return "locked";
    case CodeResult::none:
      return "none";
  }
  return "none";
}

namespace {

bool code_result(const Line &line, CodeResult *out) {
  const std::string *r = line.find("result");
  if (r == nullptr) return false;
  if (*r == "ok")
    *out = CodeResult::ok;
  else if (*r == "wrong")
    *out = CodeResult::wrong;
  else if (*r == "locked")
    *out = CodeResult::locked;
  else if (*r == "none")
    *out = CodeResult::none;
  else
    return false;
  return true;
}

void wipe_lines(std::vector<Line> *lines) {
  for (Line &l : *lines)
    for (auto &[k, v] : l.fields) explicit_bzero(v.data(), v.size());
}

}  // namespace

Status Client::totp_begin(uid_t uid, std::string *uri) const {
  Request r = make(Verb::totp_begin);
  r.uid = uid;
  std::vector<Line> lines;
  Status s = exchange(socket_, timeout_ms_, kept(), r, &lines);
  if (s != Status::ok) return s;
  const std::string *u = lines[0].find("uri");
  if (u == nullptr || u->rfind("otpauth://", 0) != 0) {
    s = Status::lost;
    CodeResult res;
    // Answered with a verdict: nothing to enrol (the store said why).
    if (code_result(lines[0], &res)) s = Status::failed;
  } else if (uri != nullptr) {
    *uri = *u;
  }
  wipe_lines(&lines);
  return s;
}

Status Client::totp_confirm(uid_t uid, std::string_view code, CodeResult *result,
                            std::vector<std::string> *recovery) const {
  Request r = make(Verb::totp_confirm);
  r.uid = uid;
  r.code = code;
  std::vector<Line> lines;
  Status s = exchange(socket_, timeout_ms_, kept(), r, &lines);
  if (s != Status::ok) return s;
  CodeResult res = CodeResult::none;
  const std::string *codes = lines[0].find("codes");
  if (!code_result(lines[0], &res) || codes == nullptr) {
    wipe_lines(&lines);
    return Status::lost;
  }
  std::vector<std::string> got;
  for (std::string_view rest = *codes; !rest.empty();) {
    const size_t comma = rest.find(',');
    got.emplace_back(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? "" : rest.substr(comma + 1);
  }
  wipe_lines(&lines);
  if (result != nullptr) *result = res;
  if (recovery != nullptr)
    *recovery = std::move(got);
  else
    for (std::string &c : got) explicit_bzero(c.data(), c.size());
  return Status::ok;
}

Status Client::totp_verify(uid_t uid, std::string_view code, std::string_view ip,
                           std::string_view agent, CodeResult *result, bool *by_recovery,
                           LockState *account) const {
  Request r = make(Verb::totp_verify);
  r.uid = uid;
  r.code = code;
  r.ip = ip;
  r.agent = agent;
  std::vector<Line> lines;
  Status s = exchange(socket_, timeout_ms_, kept(), r, &lines);
  if (s != Status::ok) return s;
  CodeResult res = CodeResult::none;
  bool rec = false;
  if (!code_result(lines[0], &res) || !flag(lines[0], "recovery", &rec)) return Status::lost;
  // A wrong code's account state, unless the lockout is off.
  LockState st;
  if (res == CodeResult::wrong && lines[0].find("locked") != nullptr && !lock_state(lines[0], &st))
    return Status::lost;
  if (result != nullptr) *result = res;
  if (by_recovery != nullptr) *by_recovery = rec;
  if (account != nullptr) *account = st;
  return Status::ok;
}

namespace {

std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const size_t at = text.find(sep);
    out.emplace_back(text.substr(0, at));
    text = at == std::string_view::npos ? "" : text.substr(at + 1);
  }
  return out;
}

std::optional<std::string> from_hex(std::string_view h) {
  const auto digit = [](char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
  };
  if (h.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < h.size(); i += 2) {
    const int hi = digit(h[i]), lo = digit(h[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

// One passkey of a factors answer: ID.NAME.ALG.COUNT.CREATED.USED.
bool passkey_entry(const std::string &text, PasskeyEntry *out) {
  const std::vector<std::string> p = split(text, '.');
  if (p.size() != 6 || p[0].empty()) return false;
  Line l;
  l.fields = {{"alg", p[2]}, {"count", p[3]}, {"created", p[4]}, {"used", p[5]}};
  const auto name = from_hex(p[1]);
  if (!name || !number(l, "alg", &out->alg) || !number(l, "count", &out->count) ||
      !number(l, "created", &out->created) || !number(l, "used", &out->used))
    return false;
  out->id = p[0];
  out->name = *name;
  return true;
}

}  // namespace

Status Client::passkey_begin(uid_t uid, bool create, PasskeyChallenge *out) const {
  Request r = make(Verb::passkey_begin);
  r.uid = uid;
  r.kind = create ? "create" : "get";
  std::vector<Line> lines;
  Status s = exchange(socket_, timeout_ms_, kept(), r, &lines);
  if (s != Status::ok) return s;
  CodeResult res = CodeResult::none;
  const std::string *c = lines[0].find("challenge"), *h = lines[0].find("handle"),
                    *ids = lines[0].find("ids");
  if (!code_result(lines[0], &res) || c == nullptr || h == nullptr || ids == nullptr)
    return Status::lost;
  if (res != CodeResult::ok || c->empty()) return Status::failed;
  if (out != nullptr) *out = PasskeyChallenge{*c, *h, split(*ids, ',')};
  return Status::ok;
}

Status Client::passkey_register(uid_t uid, const PasskeyCeremony &c, CodeResult *result,
                                std::string *id) const {
  Request r = make(Verb::passkey_register);
  r.uid = uid;
  r.rp = c.rp;
  r.origin = c.origin;
  r.challenge = c.challenge;
  r.data = c.client_data;
  r.auth = c.auth;
  r.name = c.name;
  std::vector<Line> lines;
  Status s = exchange(socket_, timeout_ms_, kept(), r, &lines);
  if (s != Status::ok) return s;
  CodeResult res = CodeResult::none;
  const std::string *got = lines[0].find("id");
  if (!code_result(lines[0], &res) || got == nullptr) return Status::lost;
  if (result != nullptr) *result = res;
  if (id != nullptr) *id = *got;
  return Status::ok;
}

Status Client::passkey_verify(uid_t uid, const PasskeyCeremony &c, std::string_view ip,
                              std::string_view agent, CodeResult *result, LockState *account,
                              std::string_view device) const {
  Request r = make(Verb::passkey_verify);
  r.id = device;
  r.uid = uid;
  r.rp = c.rp;
  r.origin = c.origin;
  r.challenge = c.challenge;
  r.cred = c.credential;
  r.data = c.client_data;
  r.auth = c.auth;
  r.sig = c.signature;
  r.ip = ip;
  r.agent = agent;
  std::vector<Line> lines;
  Status s = exchange(socket_, timeout_ms_, kept(), r, &lines);
  if (s != Status::ok) return s;
  CodeResult res = CodeResult::none;
  if (!code_result(lines[0], &res)) return Status::lost;
  LockState st;
  if (res == CodeResult::wrong && lines[0].find("locked") != nullptr && !lock_state(lines[0], &st))
    return Status::lost;
  if (result != nullptr) *result = res;
  if (account != nullptr) *account = st;
  return Status::ok;
}

Status Client::factors(uid_t uid, FactorSummary *out, std::string_view device) const {
  Request r = make(Verb::factors);
  r.uid = uid;
  r.id = device;
  std::vector<Line> lines;
  Status s = exchange(socket_, timeout_ms_, kept(), r, &lines);
  if (s != Status::ok) return s;
  FactorSummary f;
  CodeResult res = CodeResult::none;
  if (!code_result(lines[0], &res) || !flag(lines[0], "totp", &f.totp) ||
      !flag(lines[0], "pending", &f.pending) ||
      !number(lines[0], "recovery_left", &f.recovery_left) ||
      !number(lines[0], "failures", &f.failures) || !number(lines[0], "until", &f.locked_until))
    return Status::lost;
  // A daemon before passkeys names none.
  if (const std::string *keys = lines[0].find("passkeys"))
    for (const std::string &k : split(*keys, ',')) {
      PasskeyEntry e;
      if (!passkey_entry(k, &e)) return Status::lost;
      f.passkeys.push_back(std::move(e));
    }
  if (const std::string *b = lines[0].find("bound")) f.bound = *b;
  if (out != nullptr) *out = f;
  return Status::ok;
}

Status Client::factor_remove(uid_t uid, std::string_view kind, bool *removed,
                             std::string_view cred) const {
  Request r = make(Verb::factor_remove);
  r.uid = uid;
  r.kind = kind;
  r.cred = cred;
  std::vector<Line> lines;
  Status s = exchange(socket_, timeout_ms_, kept(), r, &lines);
  if (s != Status::ok) return s;
  bool was = false;
  if (!flag(lines[0], "removed", &was)) return Status::lost;
  if (removed != nullptr) *removed = was;
  return Status::ok;
}

Status Client::record_history(uid_t uid, std::string_view ip, std::string_view service,
                              std::string_view ruser, std::string_view tty, int outcome) const {
  Request r = make(Verb::history);
  r.uid = uid;
  r.ip = ip;
  r.service = service;
  r.ruser = ruser;
  r.tty = tty;
  r.outcome = outcome;
  std::vector<Line> lines;
  return exchange(socket_, timeout_ms_, kept(), r, &lines);
}

}  // namespace varnexd
