// The daemon's one library context and the answers it gives: each request
// is one or a few library calls, made as a sign-in service makes them. The
// context is opened by the first request that needs it (or, while the
// switch is off, made at once to keep the switch); one that cannot be
// opened is tried again by the next.
#pragma once

#include <string>
#include <vector>

#include "peltovarnex.h"
#include "protocol.h"

namespace varnexd {

class Service {
 public:
  Service() = default;
  ~Service();
  Service(const Service &) = delete;
  Service &operator=(const Service &) = delete;

  // The answer (lines with their LF) to one request.
  std::string answer(const wire::Request &req);
  // The answers to failed attempts that arrived together, in their order,
  // each exactly what answer() would have given it alone.
  std::vector<std::string> answer_failures(const std::vector<const wire::Request *> &reqs);

 private:
  // The context, made when there is none yet; null when it cannot be.
  VarnexContext *context();
  // The feature switch, as the context keeps it.
  bool enabled();
  // answer_failures() once the switch is on.
  std::vector<std::string> record_failures(const std::vector<const wire::Request *> &reqs);
  VarnexContext *ctx_ = nullptr;
};

}  // namespace varnexd
