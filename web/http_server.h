// SPDX-License-Identifier: MIT
// cpp-httplib's request parsing and routing under connections of our own
// handling: a connection costs a thread only while a request is being read
// and answered, never while it waits for one, and every wait has a bound.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace varnexweb {

struct ConnectionLimits {
  int workers = 32;             // requests read and answered at once
  int first_byte_ms = 2000;     // a connection's wait for a request to begin
  int request_ms = 5000;        // for the rest of it, head and body
  int write_ms = 10000;         // for the answer to be taken
  size_t max_head = 32 * 1024;  // request line and header fields
  size_t max_waiting = 4096;    // connections waiting for a request
};

class HttpServer : public httplib::Server {
 public:
  explicit HttpServer(ConnectionLimits limits = {});
  ~HttpServer() override;
  HttpServer(const HttpServer &) = delete;
  HttpServer &operator=(const HttpServer &) = delete;

  // Serve until stop(); false with *why when the address cannot be had
  // (one that another process listens on included: no SO_REUSEPORT).
  bool serve_tcp(const std::string &host, int port, std::string *why);
  bool serve_unix(const std::string &path, std::string *why);

  struct Conn;

 private:
  bool process_and_close_socket(socket_t sock) override;
  bool run();
  void park(std::unique_ptr<Conn> c);
  void wait_loop();
  void work_loop();
  void serve(std::unique_ptr<Conn> c);

  ConnectionLimits limits_;
  std::mutex mu_;
  std::condition_variable work_cv_;
  std::vector<std::unique_ptr<Conn>> parked_;  // for the waiter to take on
  std::deque<std::unique_ptr<Conn>> ready_;    // a request has begun
  bool stopping_ = false;
  int wake_ = -1;  // an eventfd that wakes the waiter
};

}  // namespace varnexweb
