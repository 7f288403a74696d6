// SPDX-License-Identifier: MIT
// The guard's events, handed to the platform's event service with the
// account's name and the token's short id filled in.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "peltoplatform.h"

// What happened, and to whom. A token is named by its nonce (kNonceBytes),
// never by its text: the log gets the first 8 characters of its id.
struct EventFacts {
  int kind;
  uid_t uid = static_cast<uid_t>(-1);
  const unsigned char *nonce = nullptr;
  const char *rhost = nullptr;
  int rhost_len = -1;  // negative: to the NUL
  const char *service = nullptr;
  int64_t until = 0;
  const char *actor = nullptr;
};

// Who runs this process, for an administrator's act: the real uid's name,
// or under sudo the name sudo ran it for ("alice (sudo)").
std::string caller_actor();

// Sends the event; its failure is the log's, never the caller's.
void event_emit(const EventFacts &facts);
