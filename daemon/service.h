// The daemon's one library context and the answers it gives: each request
// is one or a few library calls, made as a sign-in service makes them. The
// context is opened by the first request that needs it; one that cannot be
// opened is tried again by the next.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "peltovarnex.h"
#include "protocol.h"

namespace varnexd {

class Service {
 public:
  Service();
  ~Service();
  Service(const Service &) = delete;
  Service &operator=(const Service &) = delete;

  // The answer (lines with their LF) to one request.
  std::string answer(const wire::Request &req);
  // The answers to failed attempts that arrived together, in their order,
  // each exactly what answer() would have given it alone.
  std::vector<std::string> answer_failures(const std::vector<const wire::Request *> &reqs);

 private:
  VarnexContext *context();
  // The feature switch, read again only when the settings file changed.
  bool enabled();
  struct stat seen_ {};
  bool seen_valid_ = false;
  bool seen_there_ = false;
  bool enabled_ = false;
  std::string settings_;
  VarnexContext *ctx_ = nullptr;
};

}  // namespace varnexd
