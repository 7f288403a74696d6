// SPDX-License-Identifier: MIT
#include "pam_sign_in.h"

#include <pwd.h>
#include <security/pam_appl.h>
#include <string.h>

#include <cstdlib>
#include <memory>

#include "common.h"

namespace varnexweb {
namespace {

// The bytes are zeroed before clear(), which only sets the length to zero and would leave the text
// in the buffer. explicit_bzero is used because a plain memset before a clear may be optimised
// away.
void wipe(std::string &s) {
  explicit_bzero(s.data(), s.size());
  s.clear();
}

}  // namespace

// calloc leaves each resp null, so fail can tell the filled slots from the untouched ones. On
// PAM_SUCCESS libpam owns the array and its strings and frees them; on an error *resp is not set
// and fail has released everything.
int converse(int n, const struct pam_message **msg, struct pam_response **resp, void *data) {
  auto *c = static_cast<Conversation *>(data);
  if (n <= 0 || n > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
  auto *replies = static_cast<pam_response *>(calloc(static_cast<size_t>(n), sizeof(pam_response)));
  if (replies == nullptr) return PAM_BUF_ERR;
  auto fail = [&](int rc) {
    for (int i = 0; i < n; ++i)
      if (replies[i].resp != nullptr) {
        explicit_bzero(replies[i].resp, strlen(replies[i].resp));
        free(replies[i].resp);
      }
    free(replies);
    return rc;
  };
  for (int i = 0; i < n; ++i) {
    const char *text = msg[i]->msg == nullptr ? "" : msg[i]->msg;
    switch (msg[i]->msg_style) {
      case PAM_PROMPT_ECHO_ON:
        replies[i].resp = strdup(c->req->user.c_str());
        break;
      case PAM_PROMPT_ECHO_OFF:
        // The first hidden prompt sees 0 and passes, a second sees 1 and fails. The count lives in
        // Conversation, so it holds over several calls within one sign-in.
        if (c->passwords_given++ > 0) return fail(PAM_CONV_ERR);
        replies[i].resp = strdup(c->req->password.c_str());
        break;
      case PAM_ERROR_MSG:
      case PAM_TEXT_INFO:
        // No exception may cross back into libpam.
        try {
          if (*text != '\0') c->messages->emplace_back(text);
        } catch (...) {
          return fail(PAM_BUF_ERR);
        }
        // A message takes no reply: its resp stays null, and the null check after the switch must
        // be skipped.
        continue;
      default:
        return fail(PAM_CONV_ERR);
    }
    if (replies[i].resp == nullptr) return fail(PAM_BUF_ERR);
  }
  *resp = replies;
  return PAM_SUCCESS;
}

namespace {

// libpam sleeps for the password module's delay (randomised by a quarter)
// unless the application takes it over: the handler pads every failure to
// one fixed time instead.
void no_delay(int, unsigned, void *) {}

// Declared after the conversation in pam_sign_in, so it is destroyed first and pam_end still finds
// that conversation alive.
struct PamEnd {
  pam_handle_t *pamh = nullptr;
  int status = PAM_SUCCESS;
  ~PamEnd() {
    if (pamh != nullptr) pam_end(pamh, status);
  }
};

}  // namespace

// Every way out goes through done, which records the status for pam_end, words the outcome, and
// wipes the password and the incoming token. r.ok is set only after authentication, account check
// and user lookup have passed.
SignInResult pam_sign_in(SignInRequest &req) {
  SignInResult r;
  Conversation c{&req, &r.messages};
  const struct pam_conv conv = {converse, &c};
  PamEnd h;
  int rc = pam_start(req.service.c_str(), req.user.c_str(), &conv, &h.pamh);
  auto done = [&](int status) {
    h.status = status;
    r.outcome = h.pamh != nullptr ? pam_strerror(h.pamh, status) : "PAM did not start";
    // Nothing of the token stays in the handle for a session to copy.
    if (h.pamh != nullptr && pam_getenv(h.pamh, req.token_env.c_str()) != nullptr)
      pam_putenv(h.pamh, req.token_env.c_str());
    wipe(req.password);
    wipe(req.token);
    return r;
  };
  if (rc != PAM_SUCCESS) return done(rc);
  rc = pam_set_item(h.pamh, PAM_FAIL_DELAY, reinterpret_cast<const void *>(&no_delay));
  if (rc == PAM_SUCCESS) rc = pam_set_item(h.pamh, PAM_RHOST, req.rhost.c_str());
  if (rc == PAM_SUCCESS && !req.agent.empty())
    rc = pam_set_item(h.pamh, PAM_TTY, req.agent.c_str());
  if (rc != PAM_SUCCESS) return done(rc);
  if (!req.token.empty()) {
    std::string entry = req.token_env + "=" + req.token;
    rc = pam_putenv(h.pamh, entry.c_str());
    wipe(entry);
    if (rc != PAM_SUCCESS) return done(rc);
  }
  rc = pam_authenticate(h.pamh, PAM_DISALLOW_NULL_AUTHTOK);
  if (rc != PAM_SUCCESS) return done(rc);
  rc = pam_acct_mgmt(h.pamh, PAM_DISALLOW_NULL_AUTHTOK);
  if (rc != PAM_SUCCESS) return done(rc);
  const void *item = nullptr;
  // A module may have changed the name during the stack, so the account is taken from the handle
  // and not from req.user.
  rc = pam_get_item(h.pamh, PAM_USER, &item);
  if (rc != PAM_SUCCESS || item == nullptr) return done(rc == PAM_SUCCESS ? PAM_USER_UNKNOWN : rc);
  r.user = static_cast<const char *>(item);
  varnex::UserEntry entry;
  if (varnex::find_user(r.user.c_str(), &entry) != varnex::UserLookup::found)
    return done(PAM_USER_UNKNOWN);
  r.uid = entry.pw.pw_uid;
  // Copied here because done removes the variable from the handle.
  if (const char *t = pam_getenv(h.pamh, req.token_env.c_str()); t != nullptr) r.token = t;
  r.ok = true;
  return done(PAM_SUCCESS);
}

namespace {

class PamSignIn final : public SignIn {
 public:
  SignInResult check(SignInRequest &req) override { return pam_sign_in(req); }
};

}  // namespace

std::unique_ptr<SignIn> open_pam_sign_in() { return std::make_unique<PamSignIn>(); }

}  // namespace varnexweb
