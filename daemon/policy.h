// Who may ask the daemon what: decided by the peer's credentials alone.
#pragma once

#include <sys/types.h>

#include <optional>
#include <vector>

#include "host.h"
#include "protocol.h"

namespace varnexd {

// A connection's peer as the kernel saw it when it connected.
struct Peer {
  uid_t uid = varnex::kNoUid;
  gid_t gid = static_cast<gid_t>(-1);
  pid_t pid = 0;
  std::vector<gid_t> groups;  // supplementary
};

// root may ask everything for everyone, and so may members of the sign-in
// group; anyone else may only read its own account's lock and record its
// own failed attempts (no token: it cannot know one of its own to be
// trusted), and ask the daemon's status.
bool allowed(const Peer &peer, std::optional<gid_t> signin_group, const wire::Request &req);

}  // namespace varnexd
