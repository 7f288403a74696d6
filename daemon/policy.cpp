/*
 * Grants root and the sign-in group everything and others only what the switch names; a verb added
 * later is denied to them until listed.
 */
#include "policy.h"

#include <algorithm>

namespace varnexd {

bool allowed(const Peer &peer, std::optional<gid_t> signin_group, const wire::Request &req) {
  if (peer.uid == 0) return true;
  if (signin_group &&
      (peer.gid == *signin_group ||
       std::find(peer.groups.begin(), peer.groups.end(), *signin_group) != peer.groups.end()))
    return true;
  // A request without a uid counts as no one's own.
  const bool own = req.uid && *req.uid == peer.uid;
  switch (req.verb) {
    case wire::Verb::status:
      return true;
    case wire::Verb::account_state:
      return own;
    case wire::Verb::fail:
      return own && !req.token;
    default:
      return false;
  }
}

}  // namespace varnexd
