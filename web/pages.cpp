/*
 * Builds complete HTML responses for signing in, managing devices, signing out and short messages.
 * A public builder assembles its body, escapes the outside strings in it, and hands it to page(),
 * which wraps it in the shared document and style sheet. Forms carry the CSRF token and other
 * request data in hidden fields, so nothing is kept here between calls.
 */
#include "pages.h"

#include <ctime>

#include "text.h"

namespace varnexweb {
namespace {

// Escapes the title for both places it appears in, but inserts body as markup. Callers must escape
// outside text in body themselves and pass the title unescaped, or it would be escaped twice.
std::string page(const std::string &title, const std::string &body) {
  return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>" +
         html_escape(title) +
         "</title>\n<style>\n"
         "body{font-family:sans-serif;max-width:46rem;margin:2rem auto;padding:0 1rem;"
         "line-height:1.5}\n"
         "label{display:block;margin-top:.8rem}input[type=text],input[type=password]"
         "{display:block;font-size:1rem;padding:.3rem;width:18rem}\n"
         "button{margin-top:1rem;font-size:1rem;padding:.3rem 1rem}td button{margin:0}\n"
         ".alert{border:2px solid #a00;padding:.5rem 1rem;color:#700}\n"
         "table{border-collapse:collapse}th,td{border:1px solid #999;padding:.3rem .6rem;"
         "text-align:left}\n"
         "</style>\n</head>\n<body>\n<main>\n<h1>" +
         html_escape(title) + "</h1>\n" + body + "</main>\n</body>\n</html>\n";
}

// The value is escaped for its quoted attribute, but name goes in as is, so pass a literal as the
// callers here do.
std::string hidden(const char *name, const std::string &value) {
  return std::string("<input type=\"hidden\" name=\"") + name + "\" value=\"" + html_escape(value) +
         "\">\n";
}

std::string alert(const std::vector<std::string> &messages) {
  // No messages give no box, so the caller can prepend the result unconditionally.
  if (messages.empty()) return "";
  std::string out = "<div class=\"alert\" role=\"alert\" id=\"messages\">\n";
  for (const auto &m : messages) out += "<p>" + html_escape(m) + "</p>\n";
  return out + "</div>\n";
}

}  // namespace

std::string utc_text(int64_t t) {
  const time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  // This fallback stays when gmtime_r cannot represent the time, such as a year too large for
  // struct tm. A t of 86400 gives "1970-01-02 00:00:00 UTC".
  char buf[64] = "?";
  if (gmtime_r(&tt, &tm) != nullptr) strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

// The user name is put back into its field, the password is not. The return target travels in the
// form as rd, so the caller must fill return_to again when it shows the form after a failure.
std::string sign_in_page(const SignInPage &p) {
  return page("Sign in",
              alert(p.messages) + "<form method=\"post\" action=\"/_varnex/sign-in\">\n" +
                  hidden("csrf", p.csrf) + hidden("rd", p.return_to) +
                  "<label for=\"username\">User name</label>\n"
                  "<input type=\"text\" id=\"username\" name=\"username\" value=\"" +
                  html_escape(p.user) +
                  "\" autocomplete=\"username\" autocapitalize=\"none\" required autofocus>\n"
                  "<label for=\"password\">Password</label>\n"
                  "<input type=\"password\" id=\"password\" name=\"password\" "
                  "autocomplete=\"current-password\" required>\n"
                  "<button type=\"submit\">Sign in</button>\n</form>\n"
                  "<p>This browser is remembered as a trusted device after you sign in; "
                  "see <a href=\"/_varnex/devices\">your devices</a>.</p>\n");
}

std::string devices_page(const DevicesPage &p) {
  std::string body = "<p>Signed in as <strong id=\"user\">" + html_escape(p.user) +
                     "</strong>. <a href=\"/_varnex/sign-out\">Sign out</a></p>\n";
  if (!p.notice.empty())
    body += "<p role=\"status\" id=\"notice\">" + html_escape(p.notice) + "</p>\n";
  if (p.devices.empty()) {
    body += "<p id=\"no-devices\">No device is trusted for this account.</p>\n";
    return page("Your devices", body);
  }
  body +=
      "<table id=\"devices\">\n<caption>Devices trusted for this account</caption>\n"
      "<thead><tr><th scope=\"col\">Device</th><th scope=\"col\">Address</th>"
      "<th scope=\"col\">Agent</th><th scope=\"col\">Since</th><th scope=\"col\">Locked</th>"
      "<th scope=\"col\">Action</th></tr></thead>\n<tbody>\n";
  // Turns true at the first row that is not this browser's device. A single current row leaves it
  // false, and the button for all other devices is left out.
  bool others = false;
  for (const auto &d : p.devices) {
    // Without the empty check, a device with an empty id would be marked as current when this
    // browser has none.
    const bool current = !p.current_id.empty() && d.id == p.current_id;
    others = others || !current;
    // The cell shows eight characters of the id, while data-id and the hidden field carry all of
    // it, so ids with the same start still post different values.
    body += std::string("<tr data-id=\"") + html_escape(d.id) + "\"" +
            (current ? " class=\"current\"" : "") + "><td>" + html_escape(d.id.substr(0, 8)) +
            (current ? " <strong>(this device)</strong>" : "") + "</td><td>" + html_escape(d.ip) +
            "</td><td>" + html_escape(d.agent) + "</td><td>" + utc_text(d.since) + "</td><td>" +
            (d.locked_until != 0 ? "until " + utc_text(d.locked_until) : std::string("no")) +
            "</td><td><form method=\"post\" action=\"/_varnex/devices\">" + hidden("csrf", p.csrf) +
            hidden("action", "forget") + hidden("id", d.id) + "<button type=\"submit\">" +
            (current ? "Forget this device" : "Forget") + "</button></form></td></tr>\n";
  }
  body += "</tbody>\n</table>\n";
  // A browser submits the fields of one form, so this one needs its own CSRF field. Its action
  // value tells it apart from the row forms, which post to the same path.
  if (others)
    body += "<form method=\"post\" action=\"/_varnex/devices\">\n" + hidden("csrf", p.csrf) +
            hidden("action", "forget-others") +
            "<button type=\"submit\" id=\"forget-others\">Forget all other devices</button>\n"
            "</form>\n";
  return page("Your devices", body);
}

// The checkbox sends forget=1 when ticked and no field at all otherwise, so the handler must read
// absence as no.
std::string sign_out_page(const std::string &user, const std::string &csrf) {
  if (csrf.empty())
    return page("Sign out",
                "<p>You are not signed in. <a href=\"/_varnex/sign-in\">Sign in</a></p>\n");
  return page("Sign out",
              "<p>Signed in as <strong>" + html_escape(user) +
                  "</strong>.</p>\n<form method=\"post\" action=\"/_varnex/sign-out\">\n" +
                  hidden("csrf", csrf) +
                  "<label><input type=\"checkbox\" name=\"forget\" value=\"1\"> "
                  "Also forget this device</label>\n"
                  "<button type=\"submit\">Sign out</button>\n</form>\n");
}

std::string signed_out_page() {
  return page("Signed out",
              "<p role=\"status\" id=\"notice\">You are signed out.</p>\n"
              "<p><a href=\"/_varnex/sign-in\">Sign in again</a></p>\n");
}

std::string message_page(const std::string &title, const std::string &text) {
  return page(title, "<p role=\"alert\" id=\"messages\">" + html_escape(text) +
                         "</p>\n<p><a href=\"/_varnex/sign-in\">Sign in</a></p>\n");
}

}  // namespace varnexweb
