// The daemon's socket and its event loop: one thread, every connection
// non-blocking, each with a deadline; failed attempts that arrive together
// are answered from one batch.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

namespace varnexd {

struct ServerOptions {
  std::optional<gid_t> signin_group;  // nullopt: no such group, root alone is privileged
  int request_ms = 5000;              // a request must arrive whole within this
  size_t max_connections = 128;
};

// Where the daemon's files lie on this host (under VARNEX_ROOT by the
// library's rule): the socket and the lock beside it.
std::string socket_path();
std::string lock_path();

// Serves until SIGTERM or SIGINT: 0 after a clean stop, 1 when it could not
// start (another daemon holds the lock, the socket cannot be made).
int serve(const ServerOptions &opt);

}  // namespace varnexd
