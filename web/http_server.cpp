// SPDX-License-Identifier: MIT
#include "http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "common.h"
#include "text.h"

namespace varnexweb {

using Clock = std::chrono::steady_clock;

// Accepted connections circulate between three kinds of threads: the accepting one wraps each
// socket in a Conn and parks it, the waiter polls the idle ones, and a worker reads and answers
// once bytes arrive, then parks the connection again. A Conn has one owner at a time, a unique_ptr
// that moves through parked_, the waiter's own list, ready_ and a worker, so dropping it at any
// stage closes the socket. mu_ guards parked_, ready_ and stopping_; wake_ gets the waiter out of
// poll and work_cv_ wakes the workers. ConnStream sits between a Conn and cpp-httplib's parser and
// applies the deadlines.
struct HttpServer::Conn {
  varnex::UniqueFd fd;
  std::string peer;  // the peer's address; empty for the Unix socket's
  int peer_port = 0;
  std::string local;
  int local_port = 0;
  std::string buf;  // received, not yet read: buf[pos...]
  size_t pos = 0;
  Clock::time_point deadline;  // for the next request to begin
};

namespace {

// The result fits poll's timeout: a deadline already past gives 0, since a negative number would
// make poll wait forever, and 60000 is the ceiling.
int ms_left(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, 60'000));
}

// True also covers POLLERR and POLLHUP: the recv or send that follows then reports the error.
// After EINTR the time left is worked out afresh, so signals cannot stretch the wait.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, ms_left(deadline));
    if (rc > 0) return true;
    if (rc == 0 || errno != EINTR) return false;
  }
}

// A family other than the two IP ones leaves *ip empty and *port untouched.
void address_of(const sockaddr_storage &sa, std::string *ip, int *port) {
  char text[INET6_ADDRSTRLEN] = "";
  if (sa.ss_family == AF_INET) {
    const auto &a = reinterpret_cast<const sockaddr_in &>(sa);
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    *port = ntohs(a.sin_port);
  } else if (sa.ss_family == AF_INET6) {
    const auto &a = reinterpret_cast<const sockaddr_in6 &>(sa);
    // An IPv4 peer on an IPv6 socket is written in plain IPv4 form, from bytes 12 to 15 of the
    // mapped address, so that one client has one spelling.
    if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr))
      inet_ntop(AF_INET, &a.sin6_addr.s6_addr[12], text, sizeof text);
    else
      inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
    *port = ntohs(a.sin6_port);
  }
  *ip = text;
}

// One request's reading and answer on a connection, within its deadlines.
// What is read until the head ends is kept, for its fields as sent.
class ConnStream final : public httplib::Stream {
 public:
  // The read deadline runs from construction and covers head and body together, so a peer sending
  // a byte at a time gains no extra time.
  ConnStream(HttpServer::Conn &c, const ConnectionLimits &l)
      : c_(c), limits_(l), read_by_(Clock::now() + std::chrono::milliseconds(l.request_ms)) {}

  bool is_readable() const override {
    // Bytes already in buf must count, because poll only knows of those still in the kernel.
    return c_.pos < c_.buf.size() || wait_for(c_.fd.fd, POLLIN, read_by_);
  }
  bool is_writable() const override { return wait_for(c_.fd.fd, POLLOUT, write_by()); }

  ssize_t read(char *ptr, size_t size) override {
    // The peer's end of stream also makes fill() fail, so it is reported as -1 and marks the
    // connection broken.
    if (c_.pos == c_.buf.size() && !fill()) return broken_ = true, -1;
    const size_t n = std::min(size, c_.buf.size() - c_.pos);
    if (head_open_) {
      head_.append(c_.buf, c_.pos, n);
      // With the default limit a head of 32768 bytes still passes and the next byte ends the
      // connection.
      if (head_.size() > limits_.max_head) return broken_ = true, -1;
    }
    std::memcpy(ptr, c_.buf.data() + c_.pos, n);
    c_.pos += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char *ptr, size_t size) override {
    size_t done = 0;
    while (done < size) {
      // One deadline holds for the whole answer, not for each send, so a peer that takes it in
      // small sips is still cut off.
      if (!wait_for(c_.fd.fd, POLLOUT, write_by())) return -1;
      // MSG_NOSIGNAL turns a vanished peer into an error instead of SIGPIPE. MSG_DONTWAIT keeps
      // send from blocking past the deadline when the socket takes less than poll promised; EAGAIN
      // then goes back to the wait.
      const ssize_t n = ::send(c_.fd.fd, ptr + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0)
        done += static_cast<size_t>(n);
      else if (n < 0 && errno != EINTR && errno != EAGAIN)
        return -1;
    }
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string &ip, int &port) const override {
    ip = c_.peer;
    port = c_.peer_port;
  }
  void get_local_ip_and_port(std::string &ip, int &port) const override {
    ip = c_.local;
    port = c_.local_port;
  }
  socket_t socket() const override { return c_.fd.fd; }
  // A read failed (timed out, the peer left, a head past the limit): the
  // connection is not worth keeping.
  bool broken() const { return broken_; }

  // cpp-httplib percent-decodes header values, so that "a=%3B%20b=c" would
  // read as two cookies: the fields are put back as they were sent.
  void restore_fields(httplib::Request &req) {
    // From here on read() neither copies bytes into head_ nor counts them against max_head, so the
    // body is exempt from that limit.
    head_open_ = false;
    req.headers.clear();
    for (auto &f : parse_head_fields(head_)) req.headers.emplace(f.first, std::move(f.second));
    // The head can carry cookies, and clear() alone would leave its bytes in the string's storage.
    // The wipe has to come first, while size() still tells the length.
    explicit_bzero(head_.data(), head_.size());
    head_.clear();
  }

 private:
  bool fill() {
    // The buffer is reused from its start once all of it is read, so it does not grow over a
    // long-lived connection.
    if (c_.pos == c_.buf.size()) {
      c_.buf.clear();
      c_.pos = 0;
    }
    char chunk[4096];
    for (;;) {
      if (!wait_for(c_.fd.fd, POLLIN, read_by_)) return false;
      const ssize_t n = ::recv(c_.fd.fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n > 0) {
        c_.buf.append(chunk, static_cast<size_t>(n));
        return true;
      }
      if (n == 0 || (errno != EINTR && errno != EAGAIN)) return false;
    }
  }
  // The clock for writing starts at the first question about it, so the time a handler spends
  // before answering is not taken from write_ms. The fields are mutable because is_writable() is
  // const.
  Clock::time_point write_by() const {
    if (!write_started_) {
      write_started_ = true;
      write_by_ = Clock::now() + std::chrono::milliseconds(limits_.write_ms);
    }
    return write_by_;
  }

  // Both references are borrowed: the Conn and the limits must outlive the stream, as they do in
  // serve().
  HttpServer::Conn &c_;
  const ConnectionLimits &limits_;
  Clock::time_point read_by_;
  mutable bool write_started_ = false;
  mutable Clock::time_point write_by_;
  bool head_open_ = true;
  bool broken_ = false;
  std::string head_;
};

// Runs the accepting thread's hand-over at once: process_and_close_socket
// only parks the connection.
class InlineQueue final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

}  // namespace

HttpServer::HttpServer(ConnectionLimits limits) : limits_(limits) {
  // cpp-httplib takes ownership of the returned queue and deletes it.
  new_task_queue = [] { return new InlineQueue; };
}

HttpServer::~HttpServer() = default;

bool HttpServer::serve_tcp(const std::string &host, int port, std::string *why) {
  // SO_REUSEADDR for a quick restart, but not the SO_REUSEPORT that
  // cpp-httplib sets: a second gateway on the port must fail, not share it.
  set_socket_options([](socket_t s) {
    const int yes = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    ::fcntl(s, F_SETFD, FD_CLOEXEC);
  });
  const std::string where = host + ":" + std::to_string(port);
  // bind_to_port already listens; the second listen() below only raises the backlog of the same
  // socket.
  if (!bind_to_port(host, port)) {
    *why = "cannot listen on " + where + ": " + std::strerror(errno);
    return false;
  }
  // cpp-httplib's backlog of 5 drops connections under a burst of checks.
  if (::listen(svr_sock_, SOMAXCONN) != 0) {
    *why = "cannot listen on " + where + ": " + std::strerror(errno);
    return false;
  }
  return run();
}

bool HttpServer::serve_unix(const std::string &path, std::string *why) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The path needs room for a terminating zero, hence >= and not >. The zero itself comes from
  // sa{}, as copy() writes none.
  if (path.size() >= sizeof sa.sun_path) {
    *why = path + ": too long for a socket path";
    return false;
  }
  path.copy(sa.sun_path, path.size());
  varnex::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.fd < 0) {
    *why = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  struct stat st {};
  // lstat looks at the name itself, not at what a symbolic link points to. Anything but a socket
  // is left in place, and bind then fails on it.
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
    // A socket left by a gateway that died answers nobody; one that
    // answers belongs to a running gateway.
    varnex::UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(probe.fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0) {
      *why = path + ": another gateway listens there";
      return false;
    }
    ::unlink(path.c_str());
  }
  // The mode is set before listen, so no client can connect while it is still the umask's.
  // Connecting needs write permission on the socket, which 0666 gives to every user who can reach
  // the path.
  if (::bind(fd.fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
      ::chmod(path.c_str(), 0666) != 0 || ::listen(fd.fd, SOMAXCONN) != 0) {
    *why = path + ": " + std::strerror(errno);
    return false;
  }
  // The descriptor now belongs to cpp-httplib's accept loop; fd is emptied so that its destructor
  // does not close it as well.
  svr_sock_ = fd.fd;
  fd.fd = -1;
  const bool ok = run();
  ::unlink(path.c_str());
  return ok;
}

// Blocks until the accept loop ends. The eventfd must exist and stopping_ be reset before the
// first thread starts, as the threads use both at once.
bool HttpServer::run() {
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) return false;
  stopping_ = false;
  std::thread waiter([this] { wait_loop(); });
  std::vector<std::thread> workers;
  workers.reserve(static_cast<size_t>(limits_.workers));
  for (int i = 0; i < limits_.workers; ++i) workers.emplace_back([this] { work_loop(); });
  const bool ok = listen_after_bind();
  {
    // Setting the flag under mu_ keeps a worker from testing it, finding it false and going to
    // sleep just after the notification.
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  const uint64_t one = 1;
  // The waiter may be in a poll without a timeout, which only this write ends.
  [[maybe_unused]] const ssize_t w = ::write(wake_, &one, sizeof one);
  work_cv_.notify_all();
  waiter.join();
  for (auto &t : workers) t.join();
  // With the accept loop ended and all threads joined nobody else touches the queues, so no lock
  // is needed. Clearing them closes the connections still waiting.
  parked_.clear();
  ready_.clear();
  ::close(wake_);
  wake_ = -1;
  return ok;
}

// On the accepting thread: the connection waits for its first byte without
// a thread of its own.
bool HttpServer::process_and_close_socket(socket_t sock) {
  auto c = std::make_unique<Conn>();
  // The Conn owns the socket from here, so each early return below closes it.
  c->fd.reset(sock);
  ::fcntl(sock, F_SETFD, FD_CLOEXEC);
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  if (::getpeername(sock, reinterpret_cast<sockaddr *>(&sa), &len) != 0) return false;
  if (sa.ss_family != AF_UNIX) {
    address_of(sa, &c->peer, &c->peer_port);
    // An address that cannot be written would read as the Unix socket's.
    if (c->peer.empty()) return false;
  }
  // getpeername has overwritten len with the size of the peer's address, which for a Unix socket
  // can be much shorter than the buffer.
  len = sizeof sa;
  if (::getsockname(sock, reinterpret_cast<sockaddr *>(&sa), &len) == 0)
    address_of(sa, &c->local, &c->local_port);
  c->deadline = Clock::now() + std::chrono::milliseconds(limits_.first_byte_ms);
  park(std::move(c));
  return true;
}

void HttpServer::park(std::unique_ptr<Conn> c) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Returning without the push destroys c and so closes the connection: that is what a full list
    // or a stopping server does to it.
    if (stopping_ || parked_.size() >= limits_.max_waiting) return;
    parked_.push_back(std::move(c));
  }
  // Written after mu_ is released, so that the woken waiter does not run straight into the lock.
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t w = ::write(wake_, &one, sizeof one);
}

// Watches the connections that wait for a request: one whose request began
// goes to a worker, one silent past its deadline is closed.
void HttpServer::wait_loop() {
  // Only this thread uses the list, so polling it needs no lock.
  std::vector<std::unique_ptr<Conn>> waiting;
  std::vector<pollfd> fds;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) return;
      for (auto &c : parked_)
        if (waiting.size() < limits_.max_waiting) waiting.push_back(std::move(c));
      // Connections beyond max_waiting were not moved out above and are closed here.
      parked_.clear();
    }
    // Slot 0 is the eventfd, so waiting[i] is found at fds[i + 1].
    fds.assign(1, pollfd{wake_, POLLIN, 0});
    Clock::time_point first = Clock::time_point::max();
    for (const auto &c : waiting) {
      fds.push_back(pollfd{c->fd.fd, POLLIN, 0});
      first = std::min(first, c->deadline);
    }
    // With nobody waiting there is no deadline to meet, and only wake_ can end the poll.
    const int timeout = waiting.empty() ? -1 : ms_left(first);
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return;
    if ((fds[0].revents & POLLIN) != 0) {
      uint64_t n = 0;
      // Reading sets the eventfd's counter back to zero; otherwise every later poll would return
      // at once. Several park() calls may share one wake-up, as the next round takes all of
      // parked_.
      [[maybe_unused]] const ssize_t r = ::read(wake_, &n, sizeof n);
    }
    const auto now = Clock::now();
    std::vector<std::unique_ptr<Conn>> begun;
    std::vector<std::unique_ptr<Conn>> still;
    for (size_t i = 0; i < waiting.size(); ++i) {
      const short ev = fds[i + 1].revents;
      // Input is tested first, so a request that arrived just at the deadline is still served. A
      // peer's orderly close also shows as POLLIN and is found out by the worker's read.
      if ((ev & POLLIN) != 0)
        begun.push_back(std::move(waiting[i]));
      else if (ev == 0 && waiting[i]->deadline > now)
        still.push_back(std::move(waiting[i]));
    }
    // Those moved to neither list, failed or past their deadline, are destroyed by this
    // assignment.
    waiting = std::move(still);
    if (begun.empty()) continue;
    std::lock_guard<std::mutex> lock(mu_);
    for (auto &c : begun)
      if (ready_.size() < limits_.max_waiting) ready_.push_back(std::move(c));
    work_cv_.notify_all();
  }
}

void HttpServer::work_loop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    work_cv_.wait(lock, [&] { return stopping_ || !ready_.empty(); });
    // Stopping goes before queued work: what is left in ready_ is closed by run().
    if (stopping_) return;
    auto c = std::move(ready_.front());
    ready_.pop_front();
    // serve() may call park(), which takes mu_ itself, and other workers need the lock meanwhile.
    lock.unlock();
    serve(std::move(c));
    lock.lock();
  }
}

void HttpServer::serve(std::unique_ptr<Conn> c) {
  for (;;) {
    // Each request gets a stream of its own, and with it new deadlines and an empty head_.
    ConnStream s(*c, limits_);
    bool closed = false;
    const bool ok =
        process_request(s, false, closed, [&s](httplib::Request &req) { s.restore_fields(req); });
    // Returning drops c, which closes the connection.
    if (!ok || closed || s.broken()) return;
    // A pipelined request must be read now: the waiter's poll would not see bytes that are already
    // in buf, and the connection would time out.
    if (c->pos < c->buf.size()) continue;  // the next request is here already
    c->buf.clear();
    c->pos = 0;
    c->deadline = Clock::now() + std::chrono::milliseconds(limits_.first_byte_ms);
    park(std::move(c));
    return;
  }
}

}  // namespace varnexweb
