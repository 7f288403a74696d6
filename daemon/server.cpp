#include "server.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <vector>

#include "common.h"
#include "policy.h"
#include "protocol.h"
#include "service.h"

namespace varnexd {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char *kDir = varnex::kRunDir;
constexpr int kBacklog = 128;

std::string host(const char *abs) {
  const std::optional<std::string> p = varnex::host_path(abs);
  return p ? *p : abs;
}

// The self-pipe the stop signals write to; the loop reads it.
int g_stop_pipe[2] = {-1, -1};

void on_stop(int) {
  const int saved = errno;
  const char c = 1;
  (void)!::write(g_stop_pipe[1], &c, 1);
  errno = saved;
}

bool install_signals() {
  if (::pipe2(g_stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction sa {};
  sa.sa_handler = on_stop;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  return ::sigaction(SIGTERM, &sa, nullptr) == 0 && ::sigaction(SIGINT, &sa, nullptr) == 0 &&
         ::sigaction(SIGPIPE, &ignore, nullptr) == 0;
}

bool peer_of(int fd, Peer *peer) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  peer->uid = cred.uid;
  peer->gid = cred.gid;
  peer->pid = cred.pid;
  std::vector<gid_t> groups(64);
  while (true) {
    socklen_t glen = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &glen) == 0) {
      groups.resize(glen / sizeof(gid_t));
      break;
    }
    if (errno != ERANGE || glen <= groups.size() * sizeof(gid_t)) return false;
    groups.resize(glen / sizeof(gid_t));
  }
  peer->groups = std::move(groups);
  return true;
}

struct Conn {
  varnex::UniqueFd fd;
  Peer peer;
  uint64_t seq = 0;
  Clock::time_point deadline;
  std::string in;
  std::string out;  // the answer once there is one
  size_t sent = 0;
  // Reading its request, waiting in the batch for a commit, writing its answer.
  enum class State { reading, waiting, writing } state = State::reading;
  bool want_out = false;  // registered for EPOLLOUT
  ~Conn() {
    explicit_bzero(in.data(), in.size());
    explicit_bzero(out.data(), out.size());
  }
};

class Loop {
 public:
  Loop(int listener, const ServerOptions &opt, Service *service)
      : listener_(listener), opt_(opt), service_(service) {}
  int run();

 private:
  void accept_all();
  void add(int fd);
  void evict_oldest_waiting();
  void read_from(Conn *c);
  void take(Conn *c, std::string_view line);
  void answer(Conn *c, std::string text);
  void flush(Conn *c);
  void close(Conn *c);
  void serve_batch();
  void expire();
  int next_timeout_ms() const;

  int listener_;
  const ServerOptions &opt_;
  Service *service_;
  varnex::UniqueFd ep_;
  std::map<int, std::unique_ptr<Conn>> conns_;
  std::vector<std::pair<Conn *, wire::Request>> batch_;
  uint64_t seq_ = 0;
  bool flood_logged_ = false;
};

int Loop::run() {
  ep_.reset(::epoll_create1(EPOLL_CLOEXEC));
  if (ep_.fd < 0) return 1;
  struct epoll_event ev {};
  ev.events = EPOLLIN;
  ev.data.fd = listener_;
  if (::epoll_ctl(ep_.fd, EPOLL_CTL_ADD, listener_, &ev) != 0) return 1;
  ev.data.fd = g_stop_pipe[0];
  if (::epoll_ctl(ep_.fd, EPOLL_CTL_ADD, g_stop_pipe[0], &ev) != 0) return 1;
  struct epoll_event events[64];
  for (bool stopping = false; !stopping;) {
    const int n = ::epoll_wait(ep_.fd, events, 64, next_timeout_ms());
    if (n < 0 && errno != EINTR) {
      syslog(LOG_ERR, "epoll_wait: %m");
      return 1;
    }
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      // The requests already taken in this round are still answered.
      if (fd == g_stop_pipe[0]) stopping = true;
      if (fd == g_stop_pipe[0] || stopping) continue;
      if (fd == listener_) {
        accept_all();
        continue;
      }
      auto it = conns_.find(fd);
      if (it == conns_.end()) continue;
      Conn *c = it->second.get();
      if (c->state == Conn::State::reading)
        read_from(c);
      else if (c->state == Conn::State::writing)
        flush(c);
    }
    // Everything that arrived in this round waits for the batch's commit.
    serve_batch();
    expire();
  }
  return 0;
}

void Loop::accept_all() {
  while (true) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN) syslog(LOG_ERR, "accept: %m");
      return;
    }
    add(fd);
  }
}

void Loop::add(int fd) {
  auto c = std::make_unique<Conn>();
  c->fd.reset(fd);
  if (!peer_of(fd, &c->peer)) {
    syslog(LOG_ERR, "cannot read a peer's credentials: %m");
    return;
  }
  if (conns_.size() >= opt_.max_connections) evict_oldest_waiting();
  if (conns_.size() >= opt_.max_connections)
    return;  // all answered, being written: refuse this one
  c->seq = ++seq_;
  c->deadline = Clock::now() + std::chrono::milliseconds(opt_.request_ms);
  struct epoll_event ev {};
  ev.events = EPOLLIN | EPOLLRDHUP;
  ev.data.fd = fd;
  if (::epoll_ctl(ep_.fd, EPOLL_CTL_ADD, fd, &ev) != 0) return;
  Conn *raw = c.get();
  conns_[fd] = std::move(c);
  // The request is often there with the connection.
  read_from(raw);
}

// At the bound, the connection that has waited longest without sending its
// whole request makes room: an honest client sends its request at once.
void Loop::evict_oldest_waiting() {
  Conn *oldest = nullptr;
  for (auto &[fd, c] : conns_)
    if (c->state == Conn::State::reading && (oldest == nullptr || c->seq < oldest->seq))
      oldest = c.get();
  if (oldest == nullptr) return;
  if (!flood_logged_) {
    syslog(
        LOG_WARNING, "%zu connections open: closing those that wait longest (first: uid=%u pid=%d)",
        conns_.size(), static_cast<unsigned>(oldest->peer.uid), static_cast<int>(oldest->peer.pid));
    flood_logged_ = true;
  }
  close(oldest);
}

void Loop::read_from(Conn *c) {
  char buf[4096];
  while (true) {
    const ssize_t n = ::recv(c->fd.fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) {
      // Gone, or said all it will without finishing a line.
      if (c->in.find('\n') == std::string::npos) {
        if (n == 0 && !c->in.empty())
          answer(c, "error malformed\n");
        else
          close(c);
      }
      return;
    }
    const size_t old = c->in.size();
    c->in.append(buf, static_cast<size_t>(n));
    explicit_bzero(buf, static_cast<size_t>(n));
    const size_t nl = c->in.find('\n', old);
    if (nl != std::string::npos) {
      take(c, std::string_view(c->in).substr(0, nl));
      return;
    }
    if (c->in.size() >= wire::kMaxRequest) {
      answer(c, "error too-long\n");
      return;
    }
  }
}

void Loop::take(Conn *c, std::string_view line) {
  wire::Reject why;
  std::optional<wire::Request> req = wire::parse_request(line, &why);
  if (!req) {
    answer(c, std::string("error ") + wire::reject_text(why) + "\n");
    return;
  }
  if (!allowed(c->peer, opt_.signin_group, *req)) {
    syslog(LOG_NOTICE, "refused %s%s from uid=%u pid=%d", wire::verb_name(req->verb),
           req->uid ? (" uid=" + std::to_string(*req->uid)).c_str() : "",
           static_cast<unsigned>(c->peer.uid), static_cast<int>(c->peer.pid));
    answer(c, "refused\n");
    return;
  }
  if (req->verb == wire::Verb::fail) {
    c->state = Conn::State::waiting;
    batch_.emplace_back(c, std::move(*req));
    return;
  }
  std::string text = service_->answer(*req);
  if (req->token) explicit_bzero(req->token->data(), req->token->size());
  answer(c, std::move(text));
}

void Loop::serve_batch() {
  if (batch_.empty()) return;
  std::vector<std::pair<Conn *, wire::Request>> batch;
  batch.swap(batch_);
  std::vector<const wire::Request *> reqs;
  reqs.reserve(batch.size());
  for (auto &[c, r] : batch) reqs.push_back(&r);
  std::vector<std::string> answers = service_->answer_failures(reqs);
  for (size_t i = 0; i < batch.size(); ++i) {
    if (batch[i].second.token)
      explicit_bzero(batch[i].second.token->data(), batch[i].second.token->size());
    answer(batch[i].first, std::move(answers[i]));
  }
}

void Loop::answer(Conn *c, std::string text) {
  c->state = Conn::State::writing;
  c->out = std::move(text);
  c->sent = 0;
  c->deadline = Clock::now() + std::chrono::milliseconds(opt_.request_ms);
  flush(c);
}

void Loop::flush(Conn *c) {
  while (c->sent < c->out.size()) {
    const ssize_t n =
        ::send(c->fd.fd, c->out.data() + c->sent, c->out.size() - c->sent, MSG_NOSIGNAL);
    if (n > 0) {
      c->sent += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      if (!c->want_out) {
        struct epoll_event ev {};
        ev.events = EPOLLOUT;
        ev.data.fd = c->fd.fd;
        ::epoll_ctl(ep_.fd, EPOLL_CTL_MOD, c->fd.fd, &ev);
        c->want_out = true;
      }
      return;
    } else {
      break;  // the client went away
    }
  }
  close(c);
}

void Loop::close(Conn *c) {
  ::epoll_ctl(ep_.fd, EPOLL_CTL_DEL, c->fd.fd, nullptr);
  conns_.erase(c->fd.fd);
  if (conns_.size() < opt_.max_connections / 2) flood_logged_ = false;
}

void Loop::expire() {
  const Clock::time_point now = Clock::now();
  std::vector<Conn *> late;
  for (auto &[fd, c] : conns_)
    if (c->deadline <= now) late.push_back(c.get());
  for (Conn *c : late) {
    if (c->state == Conn::State::writing)
      close(c);  // an answer the client does not read
    else if (c->state == Conn::State::reading)
      answer(c, "error timeout\n");
  }
}

int Loop::next_timeout_ms() const {
  if (conns_.empty()) return -1;
  Clock::time_point first = Clock::time_point::max();
  for (const auto &[fd, c] : conns_) first = std::min(first, c->deadline);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(first - Clock::now()).count();
  return ms < 0 ? 0 : static_cast<int>(ms) + 1;
}

// The listening socket systemd passed, or -1 when it passed none.
int activated_socket() {
  const int n = sd_listen_fds(1);
  if (n <= 0) return -1;
  if (n != 1 || sd_is_socket_unix(SD_LISTEN_FDS_START, SOCK_STREAM, 1, nullptr, 0) <= 0) {
    syslog(LOG_ERR, "systemd passed %d sockets; expected one listening Unix stream socket", n);
    return -2;
  }
  const int fd = SD_LISTEN_FDS_START;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// Our own socket, mode 0666; the lock is held, so whatever is in its place
// is a leftover of a daemon that is gone.
int own_socket(const std::string &path) {
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    syslog(LOG_ERR, "socket path %s is too long", path.c_str());
    return -1;
  }
  memcpy(addr.sun_path, path.data(), path.size());
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      syslog(LOG_ERR, "%s is not a socket; not replaced", path.c_str());
      return -1;
    }
    ::unlink(path.c_str());
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0 ||
      ::chmod(path.c_str(), 0666) != 0 || ::listen(fd, kBacklog) != 0) {
    syslog(LOG_ERR, "cannot listen on %s: %m", path.c_str());
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::string socket_path() { return host(varnex::kDaemonSocket); }
std::string lock_path() { return host(varnex::kDaemonLockFile); }

int serve(const ServerOptions &opt) {
  if (!install_signals()) {
    syslog(LOG_ERR, "cannot install signal handlers: %m");
    return 1;
  }
  const std::string dir = host(kDir), sock = socket_path(), lock = lock_path();
  if (!varnex::make_parent_dirs(sock.c_str()) || !varnex::make_own_dir(dir.c_str(), 0755) ||
      ::chmod(dir.c_str(), 0755) != 0) {
    syslog(LOG_ERR, "cannot make %s: %m", dir.c_str());
    return 1;
  }
  varnex::UniqueFd lock_fd(::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (lock_fd.fd < 0) {
    syslog(LOG_ERR, "cannot open %s: %m", lock.c_str());
    return 1;
  }
  if (::flock(lock_fd.fd, LOCK_EX | LOCK_NB) != 0) {
    syslog(LOG_ERR, "another peltovarnexd serves %s (it holds %s)", sock.c_str(), lock.c_str());
    return 1;
  }
  int listener = activated_socket();
  const bool ours = listener == -1;
  if (listener == -2) return 1;
  if (ours) listener = own_socket(sock);
  if (listener < 0) return 1;
  varnex::UniqueFd listen_fd(listener);

  // The library's context opens the store when the first request needs it
  // (a failure to open is logged by the library, and tried again by the
  // next), so that a daemon started with the switch off creates nothing.
  Service service;
  sd_notify(0, "READY=1");
  syslog(LOG_INFO, "serving %s%s", sock.c_str(), ours ? "" : " (socket from systemd)");
  const int rc = Loop(listener, opt, &service).run();
  sd_notify(0, "STOPPING=1");
  if (ours) ::unlink(sock.c_str());
  return rc;
}

}  // namespace varnexd
