// SPDX-License-Identifier: MIT
// Who may ask the daemon what: decided by the peer's credentials alone.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string_view>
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

// What a group's members may ask for every account (daemon.conf's grant=
// lines). status is everyone's.
enum Cap : unsigned {
  kCheck = 1u << 0,  // account-state, token-state, validate, trusted
  kFail = 1u << 1,
  kSuccess = 1u << 2,  // counted only with a password the daemon verified
  kIssue = 1u << 3,
  kTrust = 1u << 4,
  kDevices = 1u << 5,
  kUntrust = 1u << 6,
  kFactors = 1u << 7,  // the second factors: enrol, verify, list, remove
};

struct Grant {
  gid_t gid;
  unsigned caps;
};

struct Policy {
  // Its members may ask everything for everyone, as root may. nullopt: no
  // such group.
  std::optional<gid_t> signin_group;
  std::vector<Grant> grants;
};

// The capabilities a grant= value's words name ("check fail success");
// nullopt for a word that names none.
std::optional<unsigned> parse_caps(std::string_view words);

struct Decision {
  bool allowed = false;
  // A success that counts only once the daemon verified the password.
  bool verify_password = false;
  // A failure that is not written while the account is locked already: an
  // unprivileged peer's repeats cost the store nothing.
  bool skip_if_locked = false;
  // A failure's rhost is counted as its source: only a peer that may record
  // failures for every account, which can lock every account already, may
  // lock an address.
  bool count_source = false;
};

// root and the sign-in group may ask everything for everyone, their rhost
// counted; a granted group what its grant names, its rhost counted when the
// grant names fail; anyone else may only read its own account's
// lock, record its own failed attempts (no token: it cannot know one of its
// own to be trusted), report its own success with the password, and ask the
// daemon's status.
Decision decide(const Peer &peer, const Policy &policy, const wire::Request &req);

// Whether the peer is root or in the sign-in group or a granted group: such
// peers draw on capacity no other peer can take.
bool privileged(const Peer &peer, const Policy &policy);

}  // namespace varnexd
