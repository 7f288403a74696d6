// SPDX-License-Identifier: MIT
// The daemon's sockets and their event loops: one thread for each socket's
// connections (the shared one and root's and the groups'), every
// connection non-blocking and with a deadline, and a pool of workers for
// the store, which write their answers to the connections themselves;
// failed attempts for one account that arrive together are answered from
// one batch.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

#include "policy.h"

namespace varnexd {

struct ServerOptions {
  Policy policy;
  int request_ms = 5000;  // a request must arrive whole within this
  // and be answered within this, well inside a client's 10 s: else "failed".
  int work_ms = 3000;
  size_t workers = 8;
  size_t max_connections = 128;
  // Of those, kept for root and the groups; and what one unprivileged uid
  // may hold at a time.
  size_t reserved = 32;
  size_t per_uid = 8;
};

// Where the daemon's files lie on this host (under VARNEX_ROOT by the
// library's rule): the socket, the privileged socket and the lock beside
// them.
std::string socket_path();
std::string privileged_socket_path();
std::string lock_path();

// Serves until SIGTERM or SIGINT: 0 after a clean stop, 1 when it could not
// start (another daemon holds the lock, the socket cannot be made).
int serve(const ServerOptions &opt);

}  // namespace varnexd
