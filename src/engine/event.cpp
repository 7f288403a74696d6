// SPDX-License-Identifier: MIT
// The guard's events: the facts an engine unit has, with the account's name
// looked up, handed to the platform.
#include "event.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "codec.h"

namespace {
std::string user_name(uid_t uid) {
  std::string name;
  PELTOUser *record = nullptr;
  if (PELTOUserGetByUID(uid, &record) == 0 && record != nullptr && record->name)
    name = record->name;
  if (record != nullptr) PELTOUserFree(record);
  return name;
}
}  // namespace

std::string caller_actor() {
  // SUDO_USER is sudo's word only when sudo made this process root.
  const char *sudo_user = ::getuid() == 0 ? std::getenv("SUDO_USER") : nullptr;
  if (sudo_user != nullptr && *sudo_user != '\0' && std::strpbrk(sudo_user, "\r\n") == nullptr)
    return std::string(sudo_user) + " (sudo)";
  std::string name = user_name(::getuid());
  return name.empty() ? "uid " + std::to_string(::getuid()) : name;
}

void event_emit(const EventFacts &facts) {
  try {
    // The name is an NSS look-up (a miss through every module for an
    // account the host does not know): only for an event that goes out.
    std::string user;
    if (facts.uid != static_cast<uid_t>(-1) && PELTOEventTaken(facts.kind) == 1)
      user = user_name(facts.uid);
    char id[64] = {};
    if (facts.nonce != nullptr && encode_base64(facts.nonce, kNonceBytes, id, sizeof id) >= 8)
      id[8] = '\0';
    std::string rhost;
    if (facts.rhost != nullptr)
      rhost = facts.rhost_len < 0 ? std::string(facts.rhost)
                                  : std::string(facts.rhost, static_cast<size_t>(facts.rhost_len));
    PELTOEvent event{};
    event.kind = facts.kind;
    event.uid = facts.uid;
    event.user = user.empty() ? nullptr : user.c_str();
    event.rhost = rhost.empty() ? nullptr : rhost.c_str();
    event.service = facts.service;
    event.token_id8 = id[0] != '\0' ? id : nullptr;
    event.until = facts.until;
    event.actor = facts.actor;
    PELTOEventSend(&event);
  } catch (...) {
    // An event that cannot be built (no memory) is lost; the call goes on.
  }
}
