// SPDX-License-Identifier: MIT
// The web gateway's parsing of what browsers send: the input's first line is
// a Cookie header, its second a return target, the rest a form body; each
// parser (and the request head's fields) also gets the whole input. What comes out must keep the
// promises the gateway relies on.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "session.h"
#include "text.h"

namespace {

std::string_view line(std::string_view *s) {
  const auto nl = s->find('\n');
  const std::string_view l = s->substr(0, nl);
  *s = nl == std::string_view::npos ? std::string_view{} : s->substr(nl + 1);
  return l;
}

void check_cookies(std::string_view header) {
  for (const auto &[name, value] : varnexweb::parse_cookies(header)) {
    FUZZ_CHECK(!name.empty());
    FUZZ_CHECK(name.find(';') == std::string::npos && value.find(';') == std::string::npos);
  }
}

// Header fields exactly as sent: each a piece of the input, its name free of
// the separators that would let one field pass for another.
void check_head(std::string_view head) {
  for (const auto &[name, value] : varnexweb::parse_head_fields(head)) {
    FUZZ_CHECK(!name.empty() && head.find(name) != std::string_view::npos);
    FUZZ_CHECK(head.find(value) != std::string_view::npos);
    for (const unsigned char c : name) FUZZ_CHECK(c > 0x20 && c < 0x7f && c != ':');
    FUZZ_CHECK(value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos);
  }
}

void check_target(std::string_view target) {
  const auto t = varnexweb::return_target(target);
  if (!t) return;
  // A path on this origin, that no browser reads as another host's.
  FUZZ_CHECK(*t == target && (*t)[0] == '/');
  FUZZ_CHECK(t->size() == 1 || ((*t)[1] != '/' && (*t)[1] != '\\'));
  for (const unsigned char c : *t) FUZZ_CHECK(c > 0x20 && c < 0x7f && c != '\\');
}

void check_form(std::string_view body) {
  const auto form = varnexweb::parse_form(body);
  if (!form) return;
  FUZZ_CHECK(form->size() <= 16);
  // What was read encodes back to a body that reads the same.
  std::string again;
  for (const auto &[name, value] : *form)
    again += (again.empty() ? "" : "&") + varnexweb::url_encode(name) + "=" +
             varnexweb::url_encode(value);
  FUZZ_CHECK(varnexweb::parse_form(again) == form);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string_view all(reinterpret_cast<const char *>(data), size);
  std::string_view rest = all;
  check_cookies(line(&rest));
  check_target(line(&rest));
  check_form(rest);
  check_cookies(all);
  check_target(all);
  check_head(all);
  check_form(all);

  const std::string escaped = varnexweb::html_escape(all);
  FUZZ_CHECK(escaped.find_first_of("<>\"'") == std::string::npos);
  FUZZ_CHECK(varnexweb::url_decode(varnexweb::url_encode(all), true) == std::string(all));

  // No input is a session under a key nobody knows, nor does reading one go wrong.
  varnexweb::Key key;
  key.fill(7);
  FUZZ_CHECK(!varnexweb::decode_session(key, all, 1'800'000'000, varnexweb::Lifetimes{}));
  FUZZ_CHECK(!varnexweb::csrf_ok(key, "pre:x", all));
  return 0;
}
