// SPDX-License-Identifier: MIT
#include "factor_pages.h"

#include "text.h"

namespace varnexweb {
namespace {

std::string page(const std::string &title, const std::string &body) {
  return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>" +
         html_escape(title) +
         "</title>\n<style>\n"
         "body{font-family:sans-serif;max-width:46rem;margin:2rem auto;padding:0 1rem;"
         "line-height:1.5}\n"
         "label{display:block;margin-top:.8rem}input[type=text]{display:block;font-size:1rem;"
         "padding:.3rem;width:18rem;max-width:100%}\n"
         "button{margin-top:1rem;font-size:1rem;padding:.3rem 1rem}\n"
         ".alert{border:2px solid #a00;padding:.5rem 1rem;color:#700}\n"
         ".qr svg{width:14rem;height:14rem;max-width:100%}code{overflow-wrap:anywhere}\n"
         "</style>\n</head>\n<body>\n<main>\n<h1>" +
         html_escape(title) + "</h1>\n" + body + "</main>\n</body>\n</html>\n";
}

std::string hidden(const char *name, const std::string &value) {
  return std::string("<input type=\"hidden\" name=\"") + name + "\" value=\"" + html_escape(value) +
         "\">\n";
}

std::string alert(const std::vector<std::string> &messages) {
  if (messages.empty()) return "";
  std::string out = "<div class=\"alert\" role=\"alert\" id=\"messages\">\n";
  for (const auto &m : messages) out += "<p>" + html_escape(m) + "</p>\n";
  return out + "</div>\n";
}

std::string code_field(bool invalid) {
  return std::string(
             "<label for=\"code\">Code</label>\n"
             "<input type=\"text\" id=\"code\" name=\"code\" inputmode=\"numeric\" "
             "autocomplete=\"one-time-code\" autocapitalize=\"none\" spellcheck=\"false\" "
             "maxlength=\"32\" required autofocus") +
         (invalid ? " aria-invalid=\"true\" aria-describedby=\"messages\"" : "") + ">\n";
}

}  // namespace

std::string code_page(const std::string &csrf, const std::vector<std::string> &messages) {
  return page(messages.empty() ? "Enter your code" : "Try again: enter your code",
              alert(messages) +
                  "<p>This device is new to your account. Enter the code your authenticator "
                  "app shows, or one of your recovery codes.</p>\n"
                  "<form method=\"post\" action=\"/_varnex/code\">\n" +
                  hidden("csrf", csrf) + code_field(!messages.empty()) +
                  "<button type=\"submit\">Continue</button>\n</form>\n"
                  "<p><a href=\"/_varnex/sign-in\">Start again</a></p>\n");
}

std::string factor_section(bool enrolled, int recovery_left, const std::string &csrf) {
  std::string out =
      "<section id=\"second-factor\" aria-labelledby=\"second-factor-title\">\n"
      "<h2 id=\"second-factor-title\">Code from an authenticator app</h2>\n";
  if (enrolled) {
    out +=
        "<p id=\"factor-state\">Set up. A sign-in from a device you have not used before "
        "asks for a code. Recovery codes left: " +
        std::to_string(recovery_left) +
        ".</p>\n<form method=\"post\" action=\"/_varnex/factors\">\n" + hidden("csrf", csrf) +
        hidden("action", "begin") +
        "<button type=\"submit\" id=\"factor-replace\">Set up again</button>\n</form>\n"
        "<form method=\"post\" action=\"/_varnex/factors\">\n" +
        hidden("csrf", csrf) + hidden("action", "remove") +
        "<button type=\"submit\" id=\"factor-remove\">Remove</button>\n</form>\n";
  } else {
    out +=
        "<p id=\"factor-state\">Not set up. With it, a sign-in from a device you have not "
        "used before also asks for a code from your phone.</p>\n"
        "<form method=\"post\" action=\"/_varnex/factors\">\n" +
        hidden("csrf", csrf) + hidden("action", "begin") +
        "<button type=\"submit\" id=\"factor-begin\">Set up</button>\n</form>\n";
  }
  return out + "</section>\n";
}

std::string enrol_page(const std::string &uri, const std::string &qr_svg, const std::string &csrf,
                       const std::vector<std::string> &messages) {
  return page("Set up an authenticator app",
              alert(messages) +
                  "<p>Scan this code with your authenticator app, or open the link on your "
                  "phone.</p>\n<div class=\"qr\" id=\"qr\">" +
                  qr_svg + "</div>\n<p><a id=\"otpauth\" href=\"" + html_escape(uri) + "\"><code>" +
                  html_escape(uri) +
                  "</code></a></p>\n<form method=\"post\" action=\"/_varnex/factors\">\n" +
                  hidden("csrf", csrf) + hidden("action", "confirm") + hidden("uri", uri) +
                  code_field(!messages.empty()) +
                  "<button type=\"submit\">Confirm</button>\n</form>\n"
                  "<p><a href=\"/_varnex/devices\">Cancel</a></p>\n");
}

std::string recovery_page(const std::vector<std::string> &codes) {
  std::string list = "<ul id=\"recovery-codes\">\n";
  for (const auto &c : codes) list += "<li><code>" + html_escape(c) + "</code></li>\n";
  list += "</ul>\n";
  return page("Your recovery codes",
              "<p role=\"status\" id=\"notice\">The authenticator app is set up.</p>\n"
              "<p>Keep these codes somewhere safe. Each one signs you in once where a code is "
              "asked, if you lose your phone. They are shown only now.</p>\n" +
                  list + "<p><a href=\"/_varnex/devices\">Back to your devices</a></p>\n");
}

std::string factor_notice_page(const std::string &text) {
  return page("Your devices", "<p role=\"status\" id=\"notice\">" + html_escape(text) +
                                  "</p>\n<p><a href=\"/_varnex/devices\">Back to your "
                                  "devices</a></p>\n");
}

}  // namespace varnexweb
