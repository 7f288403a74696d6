// SPDX-License-Identifier: MIT
// The daemon's request parser and the client's answer parser on any bytes:
// neither crashes nor reads past its input, a request taken is written back
// by format_request as a line that parses to the same request, and an
// answer line written back from its fields parses to the same fields.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "protocol.h"

namespace {

using namespace varnexd::wire;

bool same(const Request &a, const Request &b) {
  return a.verb == b.verb && a.uid == b.uid && a.token == b.token && a.id == b.id && a.ip == b.ip &&
         a.agent == b.agent && a.offset == b.offset && a.limit == b.limit && a.code == b.code &&
         a.kind == b.kind;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char *>(data) + 1, size - 1);
  if (data[0] & 1) {
    const std::optional<Line> line = parse_line(text);
    if (line && (line->word == "ok" || line->word == "device")) {
      const std::string again = format_line(line->word, line->fields);
      const std::optional<Line> back =
          parse_line(std::string_view(again).substr(0, again.size() - 1));
      check(back && back->word == line->word && back->fields == line->fields);
    }
    return 0;
  }
  Reject why;
  const std::optional<Request> req = parse_request(text, &why);
  if (!req) return 0;
  check(text.size() < kMaxRequest);
  const std::string again = format_request(*req);
  check(!again.empty() && again.back() == '\n');
  Reject why2;
  const std::optional<Request> back =
      parse_request(std::string_view(again).substr(0, again.size() - 1), &why2);
  check(back && same(*req, *back));
  check(decode(encode(req->agent)) == req->agent);
  return 0;
}
