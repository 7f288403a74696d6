// SPDX-License-Identifier: MIT
#include "factor_pages.h"

#include <time.h>

#include "text.h"

namespace varnexweb {
namespace {

// Builds the HTML for the second step of a sign-in and for setting up or removing passkeys and
// authenticator codes. The page functions assemble a body from the small form helpers and pass it
// to page, which escapes the title but inserts the body as it stands, so texts must be escaped
// before they get there. On passkey pages the form carries the request in data attributes;
// kPasskeyScript reads them, calls the browser's WebAuthn functions, puts the answer into hidden
// fields and submits. Nothing is kept between requests: the csrf token, and while enrolling the
// challenge or the otpauth link, travel in the forms.
std::string page(const std::string &title, const std::string &body, bool script = false) {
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
         "table{border-collapse:collapse}td,th{text-align:left;padding:.3rem .6rem .3rem 0}\n"
         "</style>\n</head>\n<body>\n<main>\n<h1>" +
         html_escape(title) + "</h1>\n" + body + "</main>\n" +
         (script ? "<script src=\"/_varnex/passkey.js\"></script>\n" : "") + "</body>\n</html>\n";
}

// Declared ahead of its definition because passkey_form already calls it.
std::string hidden(const char *name, const std::string &value);

// The script splits data-ids at the same comma, so an id must not contain one; base64url text
// never does. No ids give an empty attribute, which the script takes as an empty list.
std::string join(const std::vector<std::string> &v) {
  std::string out;
  for (const auto &s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

// The form the script fills and sends: the ceremony's options in its data
// attributes, the answer's fields hidden.
std::string passkey_form(const char *action, const char *mode, const PasskeyPrompt &p,
                         const std::string &csrf, const std::string &inner, const char *button) {
  // Only the prompt's values are escaped here; action, mode, inner and button go in as they stand
  // and must be ready markup. The script finds the form, its button and the status line by their
  // fixed ids, so a page can hold just one such form.
  std::string out = std::string("<form method=\"post\" action=\"") + action +
                    "\" id=\"passkey-form\" data-mode=\"" + mode + "\" data-challenge=\"" +
                    html_escape(p.challenge) + "\" data-rp=\"" + html_escape(p.rp) +
                    "\" data-ids=\"" + html_escape(join(p.ids)) + "\"";
  // The script reads the handle and user name only in create mode, where they describe the account
  // the new passkey is for.
  if (!p.handle.empty())
    out +=
        " data-handle=\"" + html_escape(p.handle) + "\" data-user=\"" + html_escape(p.user) + "\"";
  out += ">\n" + hidden("csrf", csrf) + inner;
  // These names must match the form.elements the script fills. In create mode auth carries the
  // attestation object and signature stays empty; in get mode auth carries the authenticator data.
  for (const char *f : {"credential", "client_data", "auth", "signature"}) out += hidden(f, "");
  // A plain button rather than a submit one, so that a click starts the passkey prompt and the
  // form is sent only once the script has filled it.
  return out + "<button type=\"button\" id=\"passkey-use\">" + button +
         "</button>\n</form>\n<p id=\"passkey-status\" role=\"status\"></p>\n"
         "<noscript><p>A passkey needs JavaScript in this browser.</p></noscript>\n";
}

std::string day(int64_t t) {
  // Zero or less stands for no such moment, as in the last use of a passkey that has not been used
  // yet.
  if (t <= 0) return "never";
  const time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  char buf[32];
  // The day is counted in UTC, whatever the host's time zone: 86399 gives 1970-01-01 and 86400
  // gives 1970-01-02. gmtime_r writes to the local struct, not to a buffer shared between threads.
  gmtime_r(&tt, &tm);
  strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

std::string hidden(const char *name, const std::string &value) {
  return std::string("<input type=\"hidden\" name=\"") + name + "\" value=\"" + html_escape(value) +
         "\">\n";
}

std::string alert(const std::vector<std::string> &messages) {
  // No messages, no box: an empty alert would still be drawn with its border. The id written below
  // is the one code_field refers to.
  if (messages.empty()) return "";
  std::string out = "<div class=\"alert\" role=\"alert\" id=\"messages\">\n";
  for (const auto &m : messages) out += "<p>" + html_escape(m) + "</p>\n";
  return out + "</div>\n";
}

// Pass true only on a page where alert has written its box, because aria-describedby then points
// at the id messages. The input is of type text with a numeric keyboard as a mere hint, so the
// browser does not limit it to digits.
std::string code_field(bool invalid) {
  return std::string(
             "<label for=\"code\">Code</label>\n"
             "<input type=\"text\" id=\"code\" name=\"code\" inputmode=\"numeric\" "
             "autocomplete=\"one-time-code\" autocapitalize=\"none\" spellcheck=\"false\" "
             "maxlength=\"32\" required autofocus") +
         (invalid ? " aria-invalid=\"true\" aria-describedby=\"messages\"" : "") + ">\n";
}

}  // namespace

std::string code_page(const std::string &csrf, const std::vector<std::string> &messages,
                      const PasskeyPrompt *passkey, bool code) {
  std::string body = alert(messages);
  std::string title;
  // A null passkey means that only a code can be given; with both, the passkey comes first and the
  // code form follows under its own heading.
  if (passkey != nullptr) {
    title = code ? "Confirm it is you" : "Use your passkey";
    // bound chooses between two situations: a locked account on a device already confirmed with
    // the passkey, or a device new to the account. Only the second text mentions the code, and
    // only when the code form is really there.
    body +=
        (passkey->bound
             ? std::string("<p>Your account is locked after failed sign-ins. This device is one "
                           "you confirmed with your passkey: use it again to sign in.</p>\n")
             : "<p>This device is new to your account. Use your passkey" +
                   std::string(code ? ", or enter a code below." : ".") + "</p>\n") +
        passkey_form("/_varnex/passkey", "get", *passkey, csrf, "", "Use your passkey");
  }
  if (code) {
    if (passkey == nullptr) {
      // Messages mean an earlier attempt failed, so the title, which is also the heading, says so
      // at once.
      title = messages.empty() ? "Enter your code" : "Try again: enter your code";
      body +=
          "<p>This device is new to your account. Enter the code your authenticator "
          "app shows, or one of your recovery codes.</p>\n";
    } else {
      body +=
          "<h2 id=\"code-title\">Or a code</h2>\n<p>Enter the code your authenticator app "
          "shows, or one of your recovery codes.</p>\n";
    }
    // The field is marked invalid only when a code was the sole choice. With a passkey on the page
    // too, the messages may be about the passkey, and the code field is left unmarked.
    body += "<form method=\"post\" action=\"/_varnex/code\">\n" + hidden("csrf", csrf) +
            code_field(!messages.empty() && passkey == nullptr) +
            "<button type=\"submit\">Continue</button>\n</form>\n";
  }
  // The script is loaded only when the passkey form was written; a page with just the code field
  // works without JavaScript.
  return page(title, body + "<p><a href=\"/_varnex/sign-in\">Start again</a></p>\n",
              passkey != nullptr);
}

std::string passkey_section(const std::vector<varnexd::PasskeyEntry> &keys,
                            const std::string &csrf) {
  std::string out =
      "<section id=\"passkeys\" aria-labelledby=\"passkeys-title\">\n"
      "<h2 id=\"passkeys-title\">Passkeys</h2>\n";
  if (keys.empty()) {
    out +=
        "<p id=\"passkey-state\">None yet. With one, a sign-in from a device you have not "
        "used before asks for your passkey.</p>\n";
  } else {
    out +=
        "<p id=\"passkey-state\">A sign-in from a device you have not used before asks for "
        "one of these.</p>\n<table id=\"passkey-list\">\n<caption>Your passkeys</caption>\n"
        "<thead><tr><th scope=\"col\">Name</th><th scope=\"col\">Added</th>"
        "<th scope=\"col\">Last used</th><th scope=\"col\">Remove</th></tr></thead>\n<tbody>\n";
    // One form per row, so that a Remove button posts the id of its own passkey and no other. The
    // aria-label adds the name and the day added, because a screen reader would otherwise announce
    // the same word for each row.
    for (const auto &k : keys)
      out += "<tr><td>" + html_escape(k.name) + "</td><td>" + day(k.created) + "</td><td>" +
             day(k.used) + "</td><td><form method=\"post\" action=\"/_varnex/factors\">\n" +
             hidden("csrf", csrf) + hidden("action", "passkey-remove") + hidden("id", k.id) +
             "<button type=\"submit\" class=\"passkey-remove\" aria-label=\"Remove " +
             html_escape(k.name) + ", added " + day(k.created) +
             "\">Remove</button>\n</form>"
             "</td></tr>\n";
    out += "</tbody>\n</table>\n";
  }
  // This button only asks for registration to begin; the passkey itself is made on the page
  // passkey_enrol_page builds.
  return out + "<form method=\"post\" action=\"/_varnex/factors\">\n" + hidden("csrf", csrf) +
         hidden("action", "passkey-begin") +
         "<button type=\"submit\" id=\"passkey-add\">Add a passkey</button>\n</form>\n"
         "</section>\n";
}

std::string passkey_enrol_page(const PasskeyPrompt &p, const std::string &csrf,
                               const std::vector<std::string> &messages) {
  // The challenge goes out twice: in the data attribute for the script, which hands it to the
  // browser, and here as a field that comes back with the answer. The 64 character limit on the
  // name is the browser's, so the receiver of the form cannot rely on it.
  const std::string inner =
      hidden("action", "passkey-register") + hidden("challenge", p.challenge) +
      "<label for=\"passkey-name\">Name for this passkey</label>\n"
      "<input type=\"text\" id=\"passkey-name\" name=\"name\" maxlength=\"64\" "
      "value=\"Passkey\" autocomplete=\"off\">\n";
  // In create mode the script passes the prompt's ids as excludeCredentials, which keeps an
  // authenticator that already holds one of them from being registered a second time.
  return page("Add a passkey",
              alert(messages) +
                  "<p>Your browser or phone makes the passkey and keeps its secret part; this "
                  "site keeps only its public key.</p>\n" +
                  passkey_form("/_varnex/factors", "create", p, csrf, inner, "Create the passkey") +
                  "<p><a href=\"/_varnex/devices\">Cancel</a></p>\n",
              true);
}

// The WebAuthn calls: options from the form's data attributes, the
// answer into its hidden fields, base64url both ways.
const char kPasskeyScript[] = R"js('use strict';
(function () {
  var form = document.getElementById('passkey-form');
  if (!form) return;
  var button = document.getElementById('passkey-use');
  var status = document.getElementById('passkey-status');
  function bytes(s) {
    s = s.replace(/-/g, '+').replace(/_/g, '/');
    var b = atob(s + '==='.slice((s.length + 3) % 4));
    var a = new Uint8Array(b.length);
    for (var i = 0; i < b.length; i++) a[i] = b.charCodeAt(i);
    return a;
  }
  function text(buf) {
    var a = new Uint8Array(buf), s = '';
    for (var i = 0; i < a.length; i++) s += String.fromCharCode(a[i]);
    return btoa(s).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
  }
  if (!window.PublicKeyCredential) {
    button.disabled = true;
    status.textContent = 'This browser cannot use passkeys.';
    return;
  }
  button.addEventListener('click', function () {
    var d = form.dataset;
    var list = (d.ids ? d.ids.split(',') : []).map(function (id) {
      return {type: 'public-key', id: bytes(id)};
    });
    var ask;
    if (d.mode === 'create') {
      ask = navigator.credentials.create({publicKey: {
        challenge: bytes(d.challenge),
        rp: {id: d.rp, name: d.rp},
        user: {id: bytes(d.handle), name: d.user, displayName: d.user},
        pubKeyCredParams: [{type: 'public-key', alg: -7}, {type: 'public-key', alg: -8},
                           {type: 'public-key', alg: -257}],
        excludeCredentials: list,
        authenticatorSelection: {residentKey: 'preferred', userVerification: 'preferred'},
        attestation: 'none',
        timeout: 120000}});
    } else {
      ask = navigator.credentials.get({publicKey: {
        challenge: bytes(d.challenge), rpId: d.rp, allowCredentials: list,
        userVerification: 'preferred', timeout: 120000}});
    }
    button.disabled = true;
    status.textContent = 'Waiting for your passkey...';
    ask.then(function (c) {
      form.elements.credential.value = text(c.rawId);
      form.elements.client_data.value = text(c.response.clientDataJSON);
      if (d.mode === 'create') {
        form.elements.auth.value = text(c.response.attestationObject);
      } else {
        form.elements.auth.value = text(c.response.authenticatorData);
        form.elements.signature.value = text(c.response.signature);
      }
      form.submit();
    }, function (e) {
      button.disabled = false;
      status.textContent = 'The passkey was not used (' + e.name + '). Try again.';
    });
  });
})();
)js";

// The section for the devices page. recovery_left is shown only when enrolled is true and is
// ignored otherwise.
std::string factor_section(bool enrolled, int recovery_left, const std::string &csrf) {
  std::string out =
      "<section id=\"second-factor\" aria-labelledby=\"second-factor-title\">\n"
      "<h2 id=\"second-factor-title\">Code from an authenticator app</h2>\n";
  if (enrolled) {
    // Setting up again and removing are separate forms because the hidden action field, not the
    // button, tells the receiver what to do. Setting up again posts the same begin as a first
    // set-up.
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
  // qr_svg goes in unescaped, since it has to be markup for the browser to draw; the caller must
  // pass a finished SVG element. The link is escaped in all three places: the href, the visible
  // text and the hidden field, which hands it back together with the code so that the confirm step
  // knows which set-up the code belongs to.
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
  // An empty list still gives the page, with no entries in it. The codes appear as plain text and
  // in no form field, so nothing on this page sends them back.
  for (const auto &c : codes) list += "<li><code>" + html_escape(c) + "</code></li>\n";
  list += "</ul>\n";
  return page("Your recovery codes",
              "<p role=\"status\" id=\"notice\">The authenticator app is set up.</p>\n"
              "<p>Keep these codes somewhere safe. Each one signs you in once where a code is "
              "asked, if you lose your phone. They are shown only now.</p>\n" +
                  list + "<p><a href=\"/_varnex/devices\">Back to your devices</a></p>\n");
}

// For the outcome of an action, as one sentence with a link back. text is plain text, not markup:
// it is escaped here, so a caller that escaped it already would show the entities to the user.
std::string factor_notice_page(const std::string &text) {
  return page("Your devices", "<p role=\"status\" id=\"notice\">" + html_escape(text) +
                                  "</p>\n<p><a href=\"/_varnex/devices\">Back to your "
                                  "devices</a></p>\n");
}

}  // namespace varnexweb
