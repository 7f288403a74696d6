// SPDX-License-Identifier: MIT
#include "server.h"

#include <endian.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <syslog.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "common.h"
#include "metrics.h"
#include "policy.h"
#include "protocol.h"
#include "service.h"

namespace varnexd {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char *kDir = varnex::kRunDir;
constexpr int kBacklog = 512;

std::string host(const char *abs) {
  const std::optional<std::string> p = varnex::host_path(abs);
  return p ? *p : abs;
}

// The self-pipe the stop signals write to; the loop reads it.
int g_stop_pipe[2] = {-1, -1};

// Runs in signal context, so it only writes a byte to wake epoll_wait. errno is put back because
// the interrupted code may be about to test it. A full pipe makes the write fail, not block.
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

// Learns who the client is from the kernel, not from what the client sends. allowed() decides on
// this, so add() drops a connection for which it fails.
bool peer_of(int fd, Peer *peer) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  peer->uid = cred.uid;
  peer->gid = cred.gid;
  peer->pid = cred.pid;
  std::vector<gid_t> groups(64);
  // When 64 groups are too few, the kernel answers ERANGE and puts the needed size in glen. With
  // 100 groups of 4 bytes, glen goes from 256 to 400 and the second try has room for 100.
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

// Who answers a request: the worker that served it, straight onto the
// connection (no hand-off back to the loop before the client has its
// answer), or the loop at the deadline; whichever claims it first. The
// connection stays open while it waits: the loop closes a waiting one
// only once it claimed it.
struct Reply {
  std::atomic<bool> claimed{false};
};

struct Conn {
  varnex::UniqueFd fd;
  Peer peer;
  bool privileged = false;  // root or a group: draws on the reserved capacity
  uint64_t seq = 0;
  Clock::time_point deadline;
  std::string in;
  std::string out;  // the answer once there is one
  size_t sent = 0;
  // Reading its request, waiting for a worker's answer, writing its answer.
  enum class State { reading, waiting, writing } state = State::reading;
  bool want_out = false;         // registered for EPOLLOUT
  bool keep = false;             // read its next request once this answer is out
  bool verify = false;           // its success waits for the password's check
  std::string refused_what;      // what a verified success named, for the log
  std::shared_ptr<Reply> reply;  // while waiting: who answers
  // Both buffers can hold a token's text, in a request or in the answer to issue, so they are
  // overwritten before release.
  ~Conn() {
    explicit_bzero(in.data(), in.size());
    explicit_bzero(out.data(), out.size());
  }
};

// A log line per event, but at most a burst and then one a second per uid,
// so that a peer repeating what it may not do cannot fill the log; the
// lines held back are counted in the next one.
class RateLimit {
 public:
  RateLimit(double burst, double per_second) : burst_(burst), rate_(per_second) {}
  // Whether to log now; *held the lines held back since the last one.
  bool allow(uid_t uid, uint64_t *held) {
    const Clock::time_point now = Clock::now();
    if (buckets_.size() > 4096) buckets_.clear();  // bounded whoever calls
    auto [it, fresh] = buckets_.try_emplace(uid, Bucket{burst_, now, 0});
    Bucket &b = it->second;
    if (!fresh) {
      b.tokens =
          std::min(burst_, b.tokens + rate_ * std::chrono::duration<double>(now - b.last).count());
      b.last = now;
    }
    if (b.tokens < 1) {
      ++b.held;
      return false;
    }
    b.tokens -= 1;
    *held = b.held;
    b.held = 0;
    return true;
  }

 private:
  struct Bucket {
    double tokens;
    Clock::time_point last;
    uint64_t held;
  };
  double burst_, rate_;
  std::map<uid_t, Bucket> buckets_;
};

std::string held_text(uint64_t held) {
  return held == 0 ? "" : " (" + std::to_string(held) + " more held back)";
}

// One request for a worker. Requests with the same key (one account, one
// token) are served one after another, those that wait together in one
// batch; requests with different keys never wait for each other.
struct Job {
  uint64_t seq = 0;
  wire::Request req;
  Decision decision;
  std::string key;
  int fd = -1;                   // the waiting connection's
  bool keep = false;             // it stays open for the next request after a good answer
  std::shared_ptr<Reply> reply;  // null: answered already (a history entry taken)
  size_t loop = 0;               // the loop whose connection it came on
};

struct Done {
  uint64_t seq = 0;
  std::string text;
  size_t sent = 0;        // of text, by the worker
  bool claimed = false;   // the worker answered (the loop writes the rest)
  bool detached = false;  // its client had its answer when it was taken
  size_t loop = 0;
  ~Done() { explicit_bzero(text.data(), text.size()); }
  Done() = default;
  Done(uint64_t s, std::string t) : seq(s), text(std::move(t)) {}
  Done(Done &&) = default;
  Done &operator=(Done &&) = default;
};

// Whether an answer leaves a connection open for the next request: root's
// and the groups' (a PAM handle asks two or three questions), unless the
// daemon could not read the request. An unprivileged peer's connections
// count against its few in flight, so each of its answers ends one.
bool keeps(bool privileged, const std::string &text) {
  return privileged && text.rfind("error", 0) != 0;
}

// As much of the answer as the socket takes now, from a worker; a
// connection that ends with it is shut for writing once it is all out, so
// the client reads its end before the loop closes it.
void send_answer(const Job &job, Done *d) {
  d->detached = !job.reply;
  if (d->detached) return;
  if (job.reply->claimed.exchange(true)) return;  // the loop answered at the deadline
  d->claimed = true;
  while (d->sent < d->text.size()) {
    const ssize_t n = ::send(job.fd, d->text.data() + d->sent, d->text.size() - d->sent,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0)
      d->sent += static_cast<size_t>(n);
    else if (n < 0 && errno == EINTR)
      continue;
    else
      return;  // full, or gone: the loop sees to it
  }
  if (!keeps(job.keep, d->text)) ::shutdown(job.fd, SHUT_WR);
}

std::string key_of(const wire::Request &r) {
  using wire::Verb;
  if (r.verb == Verb::fail && r.token) return "t" + wire::token_id(*r.token);
  // One after another, in the order taken: an entry answered before it is
  // written must still follow the one before it.
  if (r.verb == Verb::history) return "h";
  switch (r.verb) {
    case Verb::fail:
    case Verb::success:
    case Verb::trust:
    case Verb::issue:
    case Verb::untrust:
    case Verb::totp_begin:
    case Verb::totp_confirm:
    case Verb::totp_verify:
    case Verb::factor_remove:
    case Verb::passkey_begin:
    case Verb::passkey_register:
    case Verb::passkey_verify:
      return "a" + std::to_string(r.uid.value_or(0));
    default:
      return "";
  }
}

// The workers, each with its own library context: the store's waits
// happen here, never on the event loop.
class Pool {
 public:
  // wake_fds: each loop's, written when one of its requests is done.
  Pool(size_t n, std::vector<int> wake_fds)
      : wake_fds_(std::move(wake_fds)), done_(wake_fds_.size()) {
    for (size_t i = 0; i < n; ++i) threads_.emplace_back([this] { work(); });
  }
  ~Pool() {
    {
      std::lock_guard<std::mutex> g(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (std::thread &t : threads_) t.join();
  }
  void submit(Job job) {
    {
      std::lock_guard<std::mutex> g(mu_);
      pending_.push_back(std::move(job));
    }
    cv_.notify_one();
  }
  // A request answered already (its deadline passed) is not served.
  void cancel(uint64_t seq) {
    std::lock_guard<std::mutex> g(mu_);
    for (auto it = pending_.begin(); it != pending_.end(); ++it)
      if (it->seq == seq) {
        pending_.erase(it);
        return;
      }
  }
  std::vector<Done> take_done(size_t loop) {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<Done> out;
    out.swap(done_[loop]);
    return out;
  }

 private:
  // The first request whose key no worker holds, and every other waiting
  // failure with its key: one commit for them.
  bool next(std::vector<Job> *batch) {
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (!it->key.empty() && busy_.count(it->key) != 0) continue;
      const std::string key = it->key;
      const bool fail = it->req.verb == wire::Verb::fail;
      batch->push_back(std::move(*it));
      it = pending_.erase(it);
      if (!key.empty()) busy_.insert(key);
      if (!fail) return true;
      while (it != pending_.end()) {
        if (it->key == key && it->req.verb == wire::Verb::fail) {
          batch->push_back(std::move(*it));
          it = pending_.erase(it);
        } else {
          ++it;
        }
      }
      return true;
    }
    return false;
  }

  void work() {
    Service service;
    std::unique_lock<std::mutex> lk(mu_);
    while (true) {
      std::vector<Job> batch;
      cv_.wait(lk, [&] { return stopping_ || next(&batch); });
      if (batch.empty()) return;
      lk.unlock();
      std::vector<Done> out;
      const auto began = std::chrono::steady_clock::now();
      if (batch.front().req.verb == wire::Verb::fail) {
        std::vector<const wire::Request *> reqs;
        std::vector<bool> skip, sources;
        for (const Job &j : batch) {
          reqs.push_back(&j.req);
          skip.push_back(j.decision.skip_if_locked);
          sources.push_back(j.decision.count_source);
        }
        std::vector<std::string> answers = service.answer_failures(reqs, skip, sources);
        for (size_t i = 0; i < batch.size(); ++i)
          out.emplace_back(batch[i].seq, std::move(answers[i]));
      } else {
        const Job &j = batch.front();
        out.emplace_back(j.seq, service.answer(j.req, j.decision.verify_password));
      }
      for (size_t i = 0; i < batch.size(); ++i) send_answer(batch[i], &out[i]);
      metrics().store_latency(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
      for (size_t i = 0; i < batch.size(); ++i) metrics().answered(batch[i].req, out[i].text);
      const std::string key = batch.front().key;
      std::vector<bool> woken(wake_fds_.size());
      for (const Job &j : batch) woken[j.loop] = true;
      for (size_t i = 0; i < batch.size(); ++i) out[i].loop = batch[i].loop;
      batch.clear();  // the requests' secrets go now
      lk.lock();
      if (!key.empty()) busy_.erase(key);
      for (Done &d : out) done_[d.loop].push_back(std::move(d));
      const uint64_t one = 1;
      for (size_t l = 0; l < woken.size(); ++l)
        if (woken[l]) (void)!::write(wake_fds_[l], &one, sizeof one);
      // A key let go may free a request another worker waits for.
      cv_.notify_all();
    }
  }

  std::vector<int> wake_fds_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::list<Job> pending_;
  std::set<std::string> busy_;
  std::vector<std::vector<Done>> done_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

class Loop {
 public:
  // One loop per socket, each on a thread of its own and sharing the
  // workers: a flood on the shared socket, which can keep its loop's thread
  // busy accepting and dropping, delays nothing on the privileged one's.
  Loop(int listener, bool privileged, Pool *pool, size_t index, int wake_fd,
       const ServerOptions &opt)
      : listener_(listener),
        privileged_socket_(privileged),
        opt_(opt),
        wake_fd_(wake_fd),
        pool_(pool),
        index_(index) {}
  int run();

 private:
  void accept_all();
  uint64_t next_seq();
  void add(int fd);
  void drop(int fd, const Peer &peer, const char *why);
  void evict_oldest_waiting();
  void read_from(Conn *c);
  void take(Conn *c, std::string_view line);
  void refused(const Conn *c, const wire::Request &req, const char *why);
  // sent: what of text a worker wrote already.
  void answer(Conn *c, std::string text, size_t sent = 0);
  void deliver();
  void flush(Conn *c);
  void rearm(Conn *c);
  void close(Conn *c);
  void expire();
  int next_timeout_ms() const;

  int listener_;
  bool privileged_socket_;  // root's and the groups' alone: no ordinary peer fills its queue
  const ServerOptions &opt_;
  varnex::UniqueFd ep_;
  int wake_fd_;
  Pool *pool_;
  size_t index_;
  std::map<int, std::unique_ptr<Conn>> conns_;
  std::map<uint64_t, Conn *> by_seq_;
  std::map<uid_t, size_t> per_uid_;  // unprivileged peers' open connections
  size_t unprivileged_ = 0;
  bool stopping_ = false;
  // History entries answered and not yet written; after a stop they are
  // waited for until stop_by_.
  static constexpr size_t kMaxDetached = 64;
  size_t detached_ = 0;
  Clock::time_point stop_by_;
  bool flood_logged_ = false;
  RateLimit refusals_{30, 1}, drops_{5, 1};
};

int Loop::run() {
  ep_.reset(::epoll_create1(EPOLL_CLOEXEC));
  if (ep_.fd < 0) return 1;
  struct epoll_event ev {};
  ev.events = EPOLLIN;
  for (const int fd : {listener_, g_stop_pipe[0], wake_fd_}) {
    ev.data.fd = fd;
    if (::epoll_ctl(ep_.fd, EPOLL_CTL_ADD, fd, &ev) != 0) return 1;
  }
  struct epoll_event events[64];
  // After a stop the requests already taken are still answered (each
  // within its deadline), nothing new is read.
  while (!stopping_ || !by_seq_.empty() || (detached_ > 0 && Clock::now() < stop_by_)) {
    const int n = ::epoll_wait(ep_.fd, events, 64, next_timeout_ms());
    if (n < 0 && errno != EINTR) {
      syslog(LOG_ERR, "epoll_wait: %m");
      return 1;
    }
    // New connections are taken after everything else of the round.
    bool accepting = false;
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == g_stop_pipe[0]) {
        stopping_ = true;
        stop_by_ = Clock::now() + std::chrono::milliseconds(opt_.work_ms);
        // Once: the pipe stays readable.
        ::epoll_ctl(ep_.fd, EPOLL_CTL_DEL, g_stop_pipe[0], nullptr);
        ::epoll_ctl(ep_.fd, EPOLL_CTL_DEL, listener_, nullptr);
        std::vector<Conn *> reading;
        for (auto &[cfd, c] : conns_)
          if (c->state != Conn::State::waiting) reading.push_back(c.get());
        for (Conn *c : reading) close(c);
        continue;
      }
      if (fd == wake_fd_) {
        uint64_t count = 0;
        (void)!::read(wake_fd_, &count, sizeof count);
        deliver();
        continue;
      }
      if (stopping_) continue;
      if (fd == listener_) {
        accepting = true;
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
    if (accepting && !stopping_) accept_all();
    expire();
  }
  return 0;
}

// A bounded number per round: peers that reconnect as fast as they are
// answered must not keep the loop from delivering what the workers did.
// The shared socket's bound is small: a round of a flood's accepts and
// drops is what an answer there waits for.
void Loop::accept_all() {
  const int bound = privileged_socket_ ? 32 : 8;
  for (int i = 0; i < bound; ++i) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN) syslog(LOG_ERR, "accept: %m");
      return;
    }
    add(fd);
  }
}

// A connection not taken is told so, and logged (within the bound).
void Loop::drop(int fd, const Peer &peer, const char *why) {
  metrics().dropped.fetch_add(1, std::memory_order_relaxed);
  (void)!::send(fd, "failed\n", 7, MSG_NOSIGNAL | MSG_DONTWAIT);
  uint64_t held = 0;
  if (drops_.allow(peer.uid, &held))
    syslog(LOG_WARNING, "dropped a connection from uid=%u pid=%d: %s%s",
           static_cast<unsigned>(peer.uid), static_cast<int>(peer.pid), why,
           held_text(held).c_str());
}

void Loop::add(int fd) {
  auto c = std::make_unique<Conn>();
  c->fd.reset(fd);
  if (!peer_of(fd, &c->peer)) {
    syslog(LOG_ERR, "cannot read a peer's credentials: %m");
    return;
  }
  c->privileged = privileged(c->peer, opt_.policy);
  // An unprivileged uid gets a few connections at a time, and all of them
  // together never the capacity kept for root and the groups.
  if (!c->privileged) {
    if (per_uid_[c->peer.uid] >= opt_.per_uid)
      return drop(c->fd.fd, c->peer, "too many of its requests in flight");
    if (unprivileged_ >= opt_.max_connections - opt_.reserved)
      return drop(c->fd.fd, c->peer, "the capacity for unprivileged peers is taken");
  }
  if (conns_.size() >= opt_.max_connections) evict_oldest_waiting();
  if (conns_.size() >= opt_.max_connections)
    return drop(c->fd.fd, c->peer, "every connection is in use");
  c->seq = next_seq();
  c->deadline = Clock::now() + std::chrono::milliseconds(opt_.request_ms);
  struct epoll_event ev {};
  ev.events = EPOLLIN | EPOLLRDHUP;
  ev.data.fd = fd;
  if (::epoll_ctl(ep_.fd, EPOLL_CTL_ADD, fd, &ev) != 0) return;
  Conn *raw = c.get();
  if (!raw->privileged) {
    ++per_uid_[raw->peer.uid];
    ++unprivileged_;
  }
  by_seq_[raw->seq] = raw;
  conns_[fd] = std::move(c);
  // The request is often there with the connection.
  read_from(raw);
}

// At the bound, the connection that has waited longest without sending its
// whole request makes room: an honest client sends its request at once.
void Loop::evict_oldest_waiting() {
  // seq grows with each connection added, so the smallest is the oldest. With 5 writing and 7 and
  // 9 reading, 7 is closed.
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

// Reads until a line is complete, the socket is empty or the client is done. take(), answer() and
// close() may destroy c, so nothing uses it after them.
void Loop::read_from(Conn *c) {
  char buf[4096];
  while (true) {
    const ssize_t n = ::recv(c->fd.fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) {
      // Gone, or said all it will without finishing a line.
      if (c->in.find('\n') == std::string::npos) {
        // End of input after part of a line is answered, since the client may have shut down only
        // its sending side.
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
    // Bytes before old were searched when they came, so the search starts at the new ones. What
    // follows the LF is ignored.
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

void Loop::refused(const Conn *c, const wire::Request &req, const char *why) {
  uint64_t held = 0;
  if (!refusals_.allow(c->peer.uid, &held)) return;
  syslog(LOG_NOTICE, "refused %s%s from uid=%u pid=%d%s%s", wire::verb_name(req.verb),
         req.uid ? (" uid=" + std::to_string(*req.uid)).c_str() : "",
         static_cast<unsigned>(c->peer.uid), static_cast<int>(c->peer.pid), why,
         held_text(held).c_str());
}

void Loop::take(Conn *c, std::string_view line) {
  wire::Reject why;
  std::optional<wire::Request> req = wire::parse_request(line, &why);
  if (!req) {
    answer(c, std::string("error ") + wire::reject_text(why) + "\n");
    return;
  }
  const Decision d = decide(c->peer, opt_.policy, *req);
  if (!d.allowed) {
    metrics().refusals.fetch_add(1, std::memory_order_relaxed);
    metrics().answered(*req, "refused");
    refused(c, *req, "");
    answer(c, "refused\n");
    return;
  }
  if (req->verb == wire::Verb::status) {
    // Needs no store: answered at once, whatever the workers are doing.
    const bool on = VarnexIsEnabled() == 1;
    metrics().answered(*req, "ok");
    answer(c, wire::format_line("ok", {{"version", std::to_string(wire::kVersion)},
                                       {"enabled", on ? "1" : "0"}}));
    return;
  }
  // A privileged peer's history entry is answered when it is taken and
  // written after: the record of a sign-in is not what guards it, and its
  // commit would otherwise be a second one in every failed attempt's path.
  // A bounded number wait so; past that, and for other peers, the client
  // waits for the write as for any request.
  if (req->verb == wire::Verb::history && c->privileged && detached_ < kMaxDetached) {
    Job job;
    job.seq = next_seq();
    job.key = key_of(*req);
    job.decision = d;
    job.req = std::move(*req);
    job.loop = index_;
    ++detached_;
    pool_->submit(std::move(job));
    answer(c, "ok\n");
    return;
  }
  c->state = Conn::State::waiting;
  // Nothing more is read from it: its half-closed end would wake the loop
  // on every round until the answer.
  struct epoll_event ev {};
  ev.data.fd = c->fd.fd;
  ::epoll_ctl(ep_.fd, EPOLL_CTL_MOD, c->fd.fd, &ev);
  c->deadline = Clock::now() + std::chrono::milliseconds(opt_.work_ms);
  c->verify = d.verify_password;
  if (c->verify) c->refused_what = "success uid=" + std::to_string(req->uid.value_or(0));
  Job job;
  job.seq = c->seq;
  job.key = key_of(*req);
  job.decision = d;
  job.req = std::move(*req);
  job.fd = c->fd.fd;
  job.keep = c->privileged;
  job.loop = index_;
  c->reply = std::make_shared<Reply>();
  job.reply = c->reply;
  pool_->submit(std::move(job));
}

// Numbers of requests, one sequence for both loops: the workers' queue
// knows a request by its number alone.
uint64_t Loop::next_seq() {
  static std::atomic<uint64_t> seq{0};
  return seq.fetch_add(1, std::memory_order_relaxed) + 1;
}

void Loop::deliver() {
  for (Done &d : pool_->take_done(index_)) {
    if (d.detached) {
      --detached_;
      continue;
    }
    auto it = by_seq_.find(d.seq);
    // Answered already at its deadline, or gone.
    if (it == by_seq_.end() || it->second->state != Conn::State::waiting) continue;
    Conn *c = it->second;
    if (c->verify && d.text == "refused\n") {
      uint64_t held = 0;
      if (refusals_.allow(c->peer.uid, &held))
        syslog(LOG_NOTICE, "refused %s from uid=%u pid=%d: the password was not verified%s",
               c->refused_what.c_str(), static_cast<unsigned>(c->peer.uid),
               static_cast<int>(c->peer.pid), held_text(held).c_str());
    }
    // Claimed by its worker, it is the worker's answer (and what of it is
    // still to go); else the loop answered at the deadline, and it is not
    // waiting any more.
    if (d.claimed) answer(c, std::move(d.text), d.sent);
  }
}

void Loop::answer(Conn *c, std::string text, size_t sent) {
  c->reply.reset();
  c->keep = keeps(c->privileged, text);
  c->state = Conn::State::writing;
  c->out = std::move(text);
  c->sent = sent;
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
      c->keep = false;  // the client went away
      break;
    }
  }
  if (c->keep && !stopping_)
    rearm(c);
  else
    close(c);
}

// Ready for the connection's next request, under a number of its own: an
// answer a worker gives late for the last one must not reach the next. One
// that sends nothing more (a client that half-closed, one kept idle past
// the request bound) is closed as any silent connection is.
void Loop::rearm(Conn *c) {
  explicit_bzero(c->in.data(), c->in.size());
  explicit_bzero(c->out.data(), c->out.size());
  c->in.clear();
  c->out.clear();
  c->sent = 0;
  c->verify = false;
  c->refused_what.clear();
  c->state = Conn::State::reading;
  by_seq_.erase(c->seq);
  c->seq = next_seq();
  by_seq_[c->seq] = c;
  c->deadline = Clock::now() + std::chrono::milliseconds(opt_.request_ms);
  struct epoll_event ev {};
  ev.events = EPOLLIN | EPOLLRDHUP;
  ev.data.fd = c->fd.fd;
  c->want_out = false;
  if (::epoll_ctl(ep_.fd, EPOLL_CTL_MOD, c->fd.fd, &ev) != 0) close(c);
}

void Loop::close(Conn *c) {
  if (c->state == Conn::State::waiting) pool_->cancel(c->seq);
  if (!c->privileged) {
    auto it = per_uid_.find(c->peer.uid);
    if (it != per_uid_.end() && --it->second == 0) per_uid_.erase(it);
    --unprivileged_;
  }
  by_seq_.erase(c->seq);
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
    if (c->state == Conn::State::writing) {
      close(c);  // an answer the client does not read
    } else if (c->state == Conn::State::reading) {
      answer(c, "error timeout\n");
    } else if (c->reply && c->reply->claimed.exchange(true)) {
      // Its worker is answering it now: its Done follows at once.
      c->deadline = now + std::chrono::milliseconds(100);
    } else {
      // The store did not answer in time: the client hears so well
      // within its own bound, and the request is not served later.
      pool_->cancel(c->seq);
      answer(c, "failed\n");
    }
  }
}

int Loop::next_timeout_ms() const {
  const bool draining = stopping_ && detached_ > 0;
  if (conns_.empty() && !draining) return -1;
  Clock::time_point first = draining ? stop_by_ : Clock::time_point::max();
  for (const auto &[fd, c] : conns_) first = std::min(first, c->deadline);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(first - Clock::now()).count();
  return ms < 0 ? 0 : static_cast<int>(ms) + 1;
}

// Whether fd is a listening Unix stream socket bound to path.
bool listens_on(int fd, const std::string &path) {
  return sd_is_socket_unix(fd, SOCK_STREAM, 1, path.c_str(), 0) > 0;
}

// The listening sockets systemd passed: each found by its path (one alone
// is the shared socket, wherever its unit put it), -1 for one not passed;
// false when what it passed is not that.
bool activated_sockets(const std::string &shared, const std::string &privileged, int *shared_fd,
                       int *privileged_fd) {
  *shared_fd = *privileged_fd = -1;
  const int n = sd_listen_fds(1);
  if (n <= 0) return true;
  for (int fd = SD_LISTEN_FDS_START; fd < SD_LISTEN_FDS_START + n; ++fd) {
    int *slot = listens_on(fd, privileged) ? privileged_fd
                : listens_on(fd, shared) ||
                        (n == 1 && sd_is_socket_unix(fd, SOCK_STREAM, 1, nullptr, 0) > 0)
                    ? shared_fd
                    : nullptr;
    if (slot == nullptr || *slot >= 0) {
      syslog(LOG_ERR,
             "systemd passed %d sockets; expected the listening Unix stream socket %s and "
             "perhaps %s",
             n, shared.c_str(), privileged.c_str());
      return false;
    }
    *slot = fd;
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  if (*shared_fd < 0) {
    syslog(LOG_ERR, "systemd passed %d sockets, none of them %s", n, shared.c_str());
    return false;
  }
  return true;
}

// The groups the privileged socket admits: the sign-in group and every
// granted one, ordered and once each, as an ACL lists them.
std::vector<gid_t> privileged_groups(const Policy &policy) {
  std::vector<gid_t> gids;
  if (policy.signin_group) gids.push_back(*policy.signin_group);
  for (const Grant &g : policy.grants) gids.push_back(g.gid);
  std::sort(gids.begin(), gids.end());
  gids.erase(std::unique(gids.begin(), gids.end()), gids.end());
  return gids;
}

// The access ACL (the kernel's xattr form) that lets root and these groups
// connect (connecting takes write permission) and nobody else.
std::string privileged_acl(const std::vector<gid_t> &gids) {
  constexpr uint16_t kUserObj = 0x01, kGroupObj = 0x04, kGroup = 0x08, kMask = 0x10, kOther = 0x20,
                     kRw = 6;
  constexpr uint32_t kNoId = 0xffffffffu;
  std::string acl;
  auto put = [&acl](const void *p, size_t n) { acl.append(static_cast<const char *>(p), n); };
  const uint32_t version = htole32(2);
  put(&version, sizeof version);
  auto entry = [&](uint16_t tag, uint16_t perm, uint32_t id) {
    const uint16_t t = htole16(tag), p = htole16(perm);
    const uint32_t i = htole32(id);
    put(&t, sizeof t);
    put(&p, sizeof p);
    put(&i, sizeof i);
  };
  entry(kUserObj, kRw, kNoId);
  entry(kGroupObj, 0, kNoId);
  for (const gid_t g : gids) entry(kGroup, kRw, g);
  entry(kMask, gids.empty() ? 0 : kRw, kNoId);
  entry(kOther, 0, kNoId);
  return acl;
}

// Root's and the privileged groups' alone, whoever made it (systemd's unit
// makes it 0600). An ACL needs no capability of its owner, which the unit
// gives none; where the file system keeps none, the sign-in group as the
// file's group, and the granted groups use the shared socket.
bool restrict_privileged(const std::string &path, const Policy &policy) {
  const std::vector<gid_t> gids = privileged_groups(policy);
  if (::chown(path.c_str(), 0, 0) != 0 && errno != EPERM) return false;
  if (::chmod(path.c_str(), 0600) != 0) return false;
  const std::string acl = privileged_acl(gids);
  if (::lsetxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0)
    return true;
  if (errno != ENOTSUP && errno != EOPNOTSUPP) return false;
  if (!policy.signin_group) return true;
  if (::chown(path.c_str(), 0, *policy.signin_group) != 0 || ::chmod(path.c_str(), 0660) != 0) {
    syslog(LOG_WARNING, "%s: no ACL and no group for it (%m): root's alone", path.c_str());
    ::chmod(path.c_str(), 0600);
    return true;
  }
  if (gids.size() > 1)
    syslog(LOG_WARNING, "%s: the file system keeps no ACL: granted groups use the shared socket",
           path.c_str());
  return true;
}

// Our own socket at path, with mode (the privileged one is restricted
// before it listens, so nobody else ever connects); the lock is held, so
// whatever is in its place is a leftover of a daemon that is gone.
int own_socket(const std::string &path, mode_t mode, const Policy *restrict_to) {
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
      ::chmod(path.c_str(), mode) != 0 ||
      (restrict_to != nullptr && !restrict_privileged(path, *restrict_to)) ||
      ::listen(fd, kBacklog) != 0) {
    syslog(LOG_ERR, "cannot listen on %s: %m", path.c_str());
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::string socket_path() { return host(varnex::kDaemonSocket); }
std::string privileged_socket_path() { return host(varnex::kDaemonPrivilegedSocket); }
std::string lock_path() { return host(varnex::kDaemonLockFile); }

int serve(const ServerOptions &opt) {
  if (!install_signals()) {
    syslog(LOG_ERR, "cannot install signal handlers: %m");
    return 1;
  }
  const std::string dir = host(kDir), sock = socket_path(), lock = lock_path();
  if (!varnex::make_parent_dirs(sock.c_str()) || !varnex::make_own_dir(dir.c_str(), 0755) ||
      ::chmod(dir.c_str(), 0755) != 0 || !varnex::trusted_dirs(sock)) {
    syslog(LOG_ERR, "cannot make %s: %m", dir.c_str());
    return 1;
  }
  // Root's alone: a lock anyone could open, anyone could hold and so stop
  // every restart.
  varnex::UniqueFd lock_fd(::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock_fd.fd < 0 || ::fchown(lock_fd.fd, 0, 0) != 0 || ::fchmod(lock_fd.fd, 0600) != 0) {
    syslog(LOG_ERR, "cannot open %s: %m", lock.c_str());
    return 1;
  }
  if (::flock(lock_fd.fd, LOCK_EX | LOCK_NB) != 0) {
    syslog(LOG_ERR, "another peltovarnexd serves %s (it holds %s)", sock.c_str(), lock.c_str());
    return 1;
  }
  const std::string priv = privileged_socket_path();
  int shared_fd = -1, priv_fd = -1;
  if (!activated_sockets(sock, priv, &shared_fd, &priv_fd)) return 1;
  // Each socket systemd did not pass is made here, and removed at the end.
  const bool own_shared = shared_fd < 0, own_priv = priv_fd < 0;
  if (own_shared) shared_fd = own_socket(sock, 0666, nullptr);
  if (shared_fd < 0) return 1;
  varnex::UniqueFd listen_fd(shared_fd);
  // Without it the privileged peers share the other socket, as before it.
  if (own_priv)
    priv_fd = own_socket(priv, 0600, &opt.policy);
  else if (!restrict_privileged(priv, opt.policy))
    syslog(LOG_ERR, "cannot restrict %s to root and the groups: %m", priv.c_str());
  varnex::UniqueFd priv_listen_fd(priv_fd);

  // Each worker's context opens the store when the first request needs it
  // (a failure to open is logged by the library, and tried again by the
  // next), so that a daemon started with the switch off creates nothing.
  sd_notify(0, "READY=1");
  syslog(LOG_INFO, "serving %s%s and %s%s", sock.c_str(), own_shared ? "" : " (from systemd)",
         priv_fd < 0 ? "no privileged socket" : priv.c_str(), own_priv ? "" : " (from systemd)");
  start_metrics(host(varnex::kMetricsFile), host(varnex::kDatabaseFile));
  varnex::UniqueFd wake_shared(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      wake_priv(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  int rc = 1;
  if (wake_shared.fd >= 0 && wake_priv.fd >= 0) {
    Pool pool(opt.workers, {wake_shared.fd, wake_priv.fd});
    int priv_rc = 0;
    std::thread priv_loop;
    if (priv_fd >= 0)
      priv_loop = std::thread([&] {
        priv_rc = Loop(priv_fd, true, &pool, 1, wake_priv.fd, opt).run();
        if (priv_rc != 0) on_stop(0);  // the other stops too
      });
    rc = Loop(shared_fd, false, &pool, 0, wake_shared.fd, opt).run();
    if (rc != 0) on_stop(0);
    if (priv_loop.joinable()) priv_loop.join();
    rc = rc != 0 ? rc : priv_rc;
  }
  sd_notify(0, "STOPPING=1");
  stop_metrics();
  if (own_shared) ::unlink(sock.c_str());
  if (own_priv && priv_fd >= 0) ::unlink(priv.c_str());
  return rc;
}

}  // namespace varnexd
