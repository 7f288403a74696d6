// SPDX-License-Identifier: MIT
#include "policy.h"

#include <algorithm>
#include <array>
#include <utility>

#include "peltovarnex.h"

namespace varnexd {
namespace {

bool member(const Peer &peer, gid_t gid) {
  return peer.gid == gid ||
         std::find(peer.groups.begin(), peer.groups.end(), gid) != peer.groups.end();
}

unsigned cap_of(wire::Verb v) {
  using wire::Verb;
  switch (v) {
    case Verb::account_state:
    case Verb::token_state:
    case Verb::validate:
    case Verb::trusted:
      return kCheck;
    case Verb::fail:
    case Verb::history:  // who may record failures may record sign-ins
      return kFail;
    case Verb::success:
      return kSuccess;
    case Verb::issue:
      return kIssue;
    case Verb::trust:
      return kTrust;
    case Verb::devices:
      return kDevices;
    case Verb::untrust:
      return kUntrust;
    case Verb::totp_begin:
    case Verb::totp_confirm:
    case Verb::totp_verify:
    case Verb::factors:
    case Verb::factor_remove:
    case Verb::passkey_begin:
    case Verb::passkey_register:
    case Verb::passkey_verify:
      return kFactors;
    case Verb::status:
      break;
  }
  return 0;
}

}  // namespace

std::optional<unsigned> parse_caps(std::string_view words) {
  static constexpr std::array<std::pair<std::string_view, unsigned>, 8> kNames{{
      {"check", kCheck},
      {"fail", kFail},
      {"success", kSuccess},
      {"issue", kIssue},
      {"trust", kTrust},
      {"devices", kDevices},
      {"untrust", kUntrust},
      {"factors", kFactors},
  }};
  unsigned caps = 0;
  while (!words.empty()) {
    const size_t start = words.find_first_not_of(" \t,");
    if (start == std::string_view::npos) break;
    words.remove_prefix(start);
    const std::string_view word = words.substr(0, words.find_first_of(" \t,"));
    words.remove_prefix(word.size());
    const auto *it =
        std::find_if(kNames.begin(), kNames.end(), [&](const auto &n) { return n.first == word; });
    if (it == kNames.end()) return std::nullopt;
    caps |= it->second;
  }
  return caps;
}

bool privileged(const Peer &peer, const Policy &policy) {
  if (peer.uid == 0 || (policy.signin_group && member(peer, *policy.signin_group))) return true;
  return std::any_of(policy.grants.begin(), policy.grants.end(),
                     [&](const Grant &g) { return member(peer, g.gid); });
}

Decision decide(const Peer &peer, const Policy &policy, const wire::Request &req) {
  if (peer.uid == 0 || (policy.signin_group && member(peer, *policy.signin_group)))
    return {true, false, false, true};
  using wire::Verb;
  if (req.verb == Verb::status) return {true, false, false};
  unsigned granted = 0;
  for (const Grant &g : policy.grants)
    if (member(peer, g.gid)) granted |= g.caps;
  if ((granted & cap_of(req.verb)) != 0) {
    // A failure that names its source is written even while the account is
    // locked: the source's count must see every attempt from it.
    const bool sources = (granted & kFail) != 0;
    return {true, req.verb == Verb::success,
            req.verb == Verb::fail && !(sources && !req.rhost.empty()), sources};
  }
  const bool own = req.uid && *req.uid == peer.uid;
  switch (req.verb) {
    case Verb::account_state:
      return {own, false, false};
    case Verb::fail:
      return {own && !req.token, false, true};
    case Verb::success:
      // Its own success only with the password: malware running as the
      // user must not reset the count while it guesses.
      return {own && !req.token, true, false};
    case Verb::history:
      // Its own, but never a success, which the daemon has not seen.
      return {own && req.outcome != VARNEX_OUTCOME_ADMITTED, false, false};
    default:
      return {};
  }
}

}  // namespace varnexd
