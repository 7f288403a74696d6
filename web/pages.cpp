// SPDX-License-Identifier: MIT
#include "pages.h"

#include <sodium.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "text.h"

namespace varnexweb {
namespace {

// Pages are built as plain strings: each public function assembles a body from literals and
// escaped values, and this shell puts the document and its styles around it. The title and heading
// are escaped here, but body and head go in as they stand, so whoever builds them must escape
// every value first. Forms carry their context, such as the csrf value and the return path, in
// hidden fields, as nothing is kept between calls except the script's hash. The time helpers turn
// seconds since the epoch, or the text of a lock message, into words for these pages.
std::string page(const std::string &title, const std::string &body, const std::string &heading = "",
                 const std::string &head = "") {
  return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>" +
         html_escape(title) +
         "</title>\n<style>\n"
         "*{box-sizing:border-box}\n"
         "body{font-family:sans-serif;max-width:46rem;margin:2rem auto;padding:0 1rem;"
         "line-height:1.5;color:#111;background:#fff;overflow-wrap:anywhere}\n"
         "a{color:#0645ad}\n"
         "label{display:block;margin-top:.8rem}input[type=text],input[type=password]"
         "{display:block;font-size:1rem;padding:.4rem;width:18rem;max-width:100%}\n"
         "label.check{margin-top:1rem}.help{margin:.2rem 0;color:#444;font-size:.9rem}\n"
         "[aria-invalid=true]{border:2px solid #a00}\n"
         "button{margin-top:1rem;font-size:1rem;padding:.4rem 1rem}\n"
         ".alert{border:2px solid #a00;padding:.5rem 1rem;color:#700}\n"
         ".calm{border:2px solid #246;padding:.5rem 1rem;color:#123}\n"
         ".cards{list-style:none;padding:0}.device{border:1px solid #999;padding:.5rem 1rem;"
         "margin:.8rem 0}.device.current{border:2px solid #246}\n"
         ".device h2{font-size:1.1rem;margin:.2rem 0}dl{display:grid;"
         "grid-template-columns:max-content 1fr;gap:.1rem 1rem;margin:.4rem 0}dd{margin:0}\n"
         "</style>\n" +
         head + "</head>\n<body>\n<main>\n<h1>" + html_escape(heading.empty() ? title : heading) +
         "</h1>\n" + body + "</main>\n</body>\n</html>\n";
}

// Only the value is escaped. The name goes in as given and is meant to be a literal, as it is in
// the callers below.
std::string hidden(const char *name, const std::string &value) {
  return std::string("<input type=\"hidden\" name=\"") + name + "\" value=\"" + html_escape(value) +
         "\">\n";
}

// No messages give no box at all. The id is what fix_attrs() points to, so the two must change
// together; calm changes the look only.
std::string alert(const std::vector<std::string> &messages, bool calm = false) {
  if (messages.empty()) return "";
  std::string out = std::string("<div class=\"") + (calm ? "calm" : "alert") +
                    "\" role=\"alert\" id=\"messages\">\n";
  for (const auto &m : messages) out += "<p>" + html_escape(m) + "</p>\n";
  return out + "</div>\n";
}

// What a field to fix carries: focus, and the messages that say why.
std::string fix_attrs(bool fix) {
  // The leading space matters, since the text is pasted straight after another attribute.
  return fix ? " aria-invalid=\"true\" aria-describedby=\"messages\" autofocus" : "";
}

}  // namespace

// Stores the browser's offset in minutes for 365 days (31536000 seconds). getTimezoneOffset()
// counts from local time to UTC, so two hours ahead of UTC gives -120. The secure attribute is
// added on https only, because browsers may refuse such a cookie over plain http.
const char kTzScript[] =
    "document.cookie='varnex_tz='+new Date().getTimezoneOffset()+"
    "';path=/;max-age=31536000;samesite=lax'+(location.protocol=='https:'?';secure':'');";

// Gives the script's hash in the form a Content-Security-Policy source takes. It covers the exact
// bytes between the script tags, so sign_in_page() must emit kTzScript without even a space around
// it. The static is computed once, on first use.
const std::string &tz_script_hash() {
  static const std::string hash = [] {
    unsigned char h[crypto_hash_sha256_BYTES];
    // The array's size counts its terminating zero, which is not part of the script in the page.
    crypto_hash_sha256(h, reinterpret_cast<const unsigned char *>(kTzScript), sizeof kTzScript - 1);
    std::string out(sodium_base64_ENCODED_LEN(sizeof h, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), h, sizeof h, sodium_base64_VARIANT_ORIGINAL);
    // libsodium's length includes a terminating zero: 32 bytes of hash need 45 characters, of
    // which 44 are the text.
    out.resize(out.size() - 1);
    return "sha256-" + out;
  }();
  return hash;
}

// Shifts the time by the offset and then formats it as if it were UTC. With -120 the subtraction
// adds 7200 seconds, so midnight UTC reads 02:00; with 300 it reads 19:00 of the day before.
std::string local_text(int64_t t, int offset_min) {
  const time_t tt = static_cast<time_t>(t - int64_t{offset_min} * 60);
  struct tm tm {};
  // The question mark remains when the time is too far off for gmtime_r to express.
  char buf[64] = "?";
  if (gmtime_r(&tt, &tm) != nullptr) strftime(buf, sizeof buf, "%H:%M on %Y-%m-%d", &tm);
  return buf;
}

// Recognises two lock messages by their exact opening words and final full stop, and rewrites them
// for the user. Any other text, or a time that cannot be read, gives nullopt, so the caller still
// has the original message to use.
std::optional<std::string> explain_lock(const std::string &message, std::optional<int> offset_min) {
  static const struct {
    const char *start, *what, *then;
  } kinds[] = {
      {"The account is locked until ", "This account is locked after too many failed sign-ins",
       "A device you signed in from before and chose to remember still gets in with the "
       "password. Otherwise wait until then, or ask your administrator to unlock the account."},
      {"This device is locked until ", "This device is locked after too many failed sign-ins here",
       "Wait until then, or sign in from another device."},
  };
  for (const auto &k : kinds) {
    // rfind from position 0 tests for a prefix. An empty message fails that test, so back() is not
    // reached for it.
    if (message.rfind(k.start, 0) != 0 || message.back() != '.') continue;
    // What lies between the opening and the full stop is the time; the final 1 takes off the stop.
    const std::string when =
        message.substr(std::strlen(k.start), message.size() - std::strlen(k.start) - 1);
    struct tm tm {};
    char zone[16] = "";
    // All seven parts must be there, zone included. The width of 15 leaves room in zone for the
    // terminating zero.
    if (std::sscanf(when.c_str(), "%4d-%2d-%2d %2d:%2d:%2d %15s", &tm.tm_year, &tm.tm_mon,
                    &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, zone) != 7)
      return std::nullopt;
    // struct tm counts years from 1900 and months from 0, so March, read as 3, is stored as 2.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    // Lets mktime work out whether summer time applies on that day.
    tm.tm_isdst = -1;
    // The module wrote the time in this process's zone, as it runs here.
    const bool utc = std::strcmp(zone, "UTC") == 0 || std::strcmp(zone, "GMT") == 0;
    // A zone name other than these two is not looked up: mktime applies the process's own zone
    // whatever the name says.
    const time_t t = utc ? timegm(&tm) : mktime(&tm);
    if (t == static_cast<time_t>(-1)) return std::nullopt;
    // UTC is given in either case; with a known offset the user's own time comes first and UTC
    // follows in brackets.
    const std::string until =
        offset_min ? local_text(t, *offset_min) + " your time (" + utc_text(t) + ")" : utc_text(t);
    return std::string(k.what) + ", until " + until + ". " + k.then;
  }
  return std::nullopt;
}

std::string utc_text(int64_t t) {
  const time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  char buf[64] = "?";
  if (gmtime_r(&tt, &tm) != nullptr) strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

std::string sign_in_page(const SignInPage &p) {
  using Fix = SignInPage::Fix;
  // The field to fix has the focus; else the first one still empty.
  const bool fix_user = p.fix == Fix::user, fix_password = p.fix == Fix::password;
  // Only one field may have autofocus. With nothing to fix, an empty user name gets it, and a name
  // already filled in passes it to the password. When a field is to be fixed these stay empty, as
  // fix_attrs() brings its own.
  const char *focus_user = p.fix == Fix::none && p.user.empty() ? " autofocus" : "";
  const char *focus_password = p.fix == Fix::none && !p.user.empty() ? " autofocus" : "";
  // The user name is filled in again after a failed attempt, but the password field has no value,
  // so a typed password is not sent back in the page.
  return page(p.state.empty() ? "Sign in" : "Sign in: " + p.state,
              alert(p.messages, p.calm) + "<form method=\"post\" action=\"/_varnex/sign-in\">\n" +
                  hidden("csrf", p.csrf) + hidden("rd", p.return_to) +
                  "<label for=\"username\">User name</label>\n"
                  "<input type=\"text\" id=\"username\" name=\"username\" value=\"" +
                  html_escape(p.user) +
                  "\" autocomplete=\"username\" autocapitalize=\"none\" required" +
                  fix_attrs(fix_user) + focus_user +
                  ">\n"
                  "<label for=\"password\">Password</label>\n"
                  "<input type=\"password\" id=\"password\" name=\"password\" "
                  "autocomplete=\"current-password\" required" +
                  fix_attrs(fix_password) + focus_password + ">\n" +
                  "<label class=\"check\"><input type=\"checkbox\" id=\"remember\" "
                  "name=\"remember\" value=\"1\"" +
                  (p.remember ? " checked" : "") +
                  " aria-describedby=\"remember-help\"> Remember this device</label>\n"
                  "<p id=\"remember-help\" class=\"help\">Only on a device of your own: a "
                  "remembered device keeps its way in while the account is locked. You can "
                  "forget it later from your devices.</p>\n"
                  "<button type=\"submit\">Sign in</button>\n</form>\n",
              "Sign in", std::string("<script>") + kTzScript + "</script>\n");
}

// One card with its own form for each device, then a form for all the others at once. Every form
// posts to the same path, and the hidden action field tells them apart.
std::string devices_page(const DevicesPage &p) {
  std::string body = "<p>Signed in as <strong id=\"user\">" + html_escape(p.user) +
                     "</strong>. <a id=\"back\" href=\"" + html_escape(p.back) +
                     "\">Back to where you were</a> &middot; "
                     "<a href=\"/_varnex/sign-out\">Sign out</a></p>\n";
  if (!p.notice.empty())
    body += "<p role=\"status\" id=\"notice\">" + html_escape(p.notice) + "</p>\n";
  // With no devices the page ends here, without the explanation, the list or the button for the
  // others.
  if (p.devices.empty()) {
    body += "<p id=\"no-devices\">No device is remembered for this account.</p>\n";
    return page("Your devices", body);
  }
  body +=
      "<p>A remembered device signs in with its password even while the account is locked. "
      "Forget any you do not know or no longer use: it is signed out at once.</p>\n"
      "<ul id=\"devices\" class=\"cards\" aria-label=\"Remembered devices\">\n";
  bool others = false;
  for (const auto &d : p.devices) {
    // An empty current_id means the browser is on no known device, so no card is marked, not even
    // one whose id is empty too.
    const bool current = !p.current_id.empty() && d.id == p.current_id;
    others = others || !current;
    const std::string name = friendly_agent(d.agent);
    // Used as the heading's id and in the item's aria-labelledby, which makes the device's name
    // the label of its card.
    const std::string label = "device-" + d.id;
    body += "<li data-id=\"" + html_escape(d.id) + "\" class=\"device";
    body += current ? " current" : "";
    body += "\" aria-labelledby=\"" + html_escape(label) + "\">\n<h2 id=\"";
    body += html_escape(label) + "\">" + html_escape(name);
    body += current ? " <strong class=\"here\">(this device)</strong>" : "";
    body += "</h2>\n<dl>\n<dt>Address</dt><dd>";
    body += html_escape(d.ip.empty() ? "not known" : d.ip);
    body += "</dd>\n<dt>First used</dt><dd>";
    // Zero stands for a first use that was not recorded, not for the epoch.
    body += d.first != 0 ? utc_text(d.first) : std::string("not known");
    body += "</dd>\n<dt>Last used</dt><dd>" + utc_text(d.since) + "</dd>\n";
    // Zero means not locked. Other values are shown as they are, without comparing them with the
    // present time.
    if (d.locked_until != 0)
      body +=
          "<dt>Locked</dt><dd>until " + utc_text(d.locked_until) + " after failed sign-ins</dd>\n";
    // Eight characters are enough to tell devices apart by eye; the form below sends the whole id.
    // A shorter id is shown in full.
    body +=
        "<dt>Device id</dt><dd><code>" + html_escape(d.id.substr(0, 8)) + "</code></dd>\n</dl>\n";
    body += "<form method=\"post\" action=\"/_varnex/devices\">" + hidden("csrf", p.csrf);
    body += hidden("action", "forget") + hidden("id", d.id) + hidden("rd", p.back);
    body += "<button type=\"submit\">";
    body += current ? "Forget this device" : "Forget " + html_escape(name);
    body += "</button></form>\n</li>\n";
  }
  body += "</ul>\n";
  // Left out when the only device listed is the current one. A browser on no listed device sees
  // the button too, and then every card counts as another.
  if (others)
    body += "<form method=\"post\" action=\"/_varnex/devices\">\n" + hidden("csrf", p.csrf) +
            hidden("action", "forget-others") + hidden("rd", p.back) +
            "<button type=\"submit\" id=\"forget-others\">Forget all other devices</button>\n"
            "</form>\n";
  return page("Your devices", body);
}

// An empty csrf is how the caller says that nobody is signed in; user and remembered are then not
// looked at.
std::string sign_out_page(const std::string &user, const std::string &csrf, bool remembered) {
  if (csrf.empty())
    return page("Sign out",
                "<p>You are not signed in. <a href=\"/_varnex/sign-in\">Sign in</a></p>\n");
  // A browser sends nothing for an unticked box, so a missing remember field is the sign to forget
  // the device. The box starts ticked, which makes keeping it the default.
  return page("Sign out",
              "<p>Signed in as <strong>" + html_escape(user) +
                  "</strong>.</p>\n<form method=\"post\" action=\"/_varnex/sign-out\">\n" +
                  hidden("csrf", csrf) +
                  (remembered ? "<label class=\"check\"><input type=\"checkbox\" "
                                "id=\"remember\" name=\"remember\" value=\"1\" checked> "
                                "Keep remembering this device</label>\n"
                                "<p class=\"help\">Untick it on a device that is not yours: "
                                "it is then forgotten too.</p>\n"
                              : "<p>This device is not remembered: nothing of this sign-in "
                                "stays in the browser.</p>\n") +
                  "<button type=\"submit\">Sign out</button>\n</form>\n");
}

// The notice is plain text, as it is escaped here; role="status" has it read out politely, without
// interrupting.
std::string signed_out_page(const std::string &notice) {
  return page("Signed out", "<p role=\"status\" id=\"notice\">" + html_escape(notice) +
                                "</p>\n"
                                "<p><a href=\"/_varnex/sign-in\">Sign in again</a></p>\n");
}

// Both arguments are plain text and markup in them would show as typed. Unlike the sign-out
// notice, the text has the alert role, which screen readers announce at once.
std::string message_page(const std::string &title, const std::string &text) {
  return page(title, "<p role=\"alert\" id=\"messages\">" + html_escape(text) +
                         "</p>\n<p><a href=\"/_varnex/sign-in\">Sign in</a></p>\n");
}

}  // namespace varnexweb
