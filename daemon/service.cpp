// SPDX-License-Identifier: MIT
#include "service.h"

#include <pwd.h>
#include <security/pam_appl.h>
#include <string.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <utility>

#include "common.h"
#include "factors.h"
#include "webauthn.h"

namespace varnexd {
namespace {

using wire::Request;
using wire::Verb;
using Fields = std::vector<std::pair<std::string, std::string>>;

constexpr size_t kMaxText = 1024;
// The uid of a name the host does not know, as the library takes it.
constexpr uid_t kUnknownUid = static_cast<uid_t>(-1);
const std::string kOff = "off\n", kFailed = "failed\n";

int text_len(const std::string &s) { return static_cast<int>(s.size()); }

// since_key: a device line names its lock's start apart from its trust's.
void add_state(Fields *f, int locked, const VarnexLockState &st, const char *since_key = "since") {
  f->emplace_back("locked", locked == 1 ? "1" : "0");
  f->emplace_back(since_key, std::to_string(st.since));
  f->emplace_back("until", std::to_string(st.until));
  f->emplace_back("failures", std::to_string(st.failures));
  f->emplace_back("attempts", std::to_string(st.attempts));
  f->emplace_back("window", std::to_string(st.window_min));
}

std::string ok(const Fields &f = {}) { return wire::format_line("ok", f); }

// The answer to one failure of a call that returned rc.
std::string failure_answer(int rc, const VarnexFailure &f) {
  if (rc != 0 || f.result != 0) return kFailed;
  Fields fields{{"lock_began", f.lock_began == 1 ? "1" : "0"}};
  add_state(&fields, f.state.since != 0 ? 1 : 0, f.state);
  return ok(fields);
}

// Only a result of 1 gives 1; any other, a failure code too, reads as 0.
std::string flag_answer(const char *key, int v) { return ok({{key, v == 1 ? "1" : "0"}}); }

int token_state(VarnexContext *ctx, const std::string &t, VarnexLockState *st) {
  return VarnexGetTokenLockState(ctx, t.data(), t.size(), st);
}

struct Row {
  std::string id, ip, agent;
  int64_t since;
};

// A conversation that answers the password prompt and nothing else.
int converse(int n, const struct pam_message **msg, struct pam_response **resp, void *data) {
  if (n <= 0 || n > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
  auto *out = static_cast<pam_response *>(calloc(static_cast<size_t>(n), sizeof(pam_response)));
  if (out == nullptr) return PAM_BUF_ERR;
  const auto *password = static_cast<const std::string *>(data);
  for (int i = 0; i < n; ++i) {
    if (msg[i]->msg_style == PAM_PROMPT_ECHO_OFF) {
      out[i].resp = strndup(password->data(), password->size());
      if (out[i].resp == nullptr) {
        for (int j = 0; j < i; ++j)
          if (out[j].resp != nullptr)
            explicit_bzero(out[j].resp, strlen(out[j].resp)), free(out[j].resp);
        free(out);
        return PAM_BUF_ERR;
      }
    } else if (msg[i]->msg_style == PAM_PROMPT_ECHO_ON) {
      for (int j = 0; j < i; ++j)
        if (out[j].resp != nullptr)
          explicit_bzero(out[j].resp, strlen(out[j].resp)), free(out[j].resp);
      free(out);
      return PAM_CONV_ERR;
    }
  }
  *resp = out;
  return PAM_SUCCESS;
}

using Verdict = Factors::Verdict;

std::string verdict_answer(Verdict v, const Fields &more = {}) {
  if (v == Verdict::failed) return kFailed;
  Fields f;
  f.reserve(more.size() + 1);
  f.emplace_back("result", verdict_text(v));
  f.insert(f.end(), more.begin(), more.end());
  return ok(f);
}

// The label an authenticator app shows: the account's name at this host.
bool label_of(uid_t uid, std::string *account, std::string *issuer) {
  varnex::UserEntry e;
  if (varnex::find_user(uid, &e) != varnex::UserLookup::found) return false;
  *account = e.pw.pw_name;
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') strcpy(host, "localhost");
  *issuer = host;
  return true;
}

std::string hex_text(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

bool is_factor(Verb v) {
  return v == Verb::totp_begin || v == Verb::totp_confirm || v == Verb::totp_verify ||
         v == Verb::factors || v == Verb::factor_remove || v == Verb::passkey_begin ||
         v == Verb::passkey_register || v == Verb::passkey_verify;
}

// The second factor's verbs: the daemon keeps the secrets, its callers
// only ever see the URI once and the verdicts. ctx: null while the
// lockout's switch is off, when a wrong code is no account failure.
std::string answer_factor(VarnexContext *ctx, const Request &req) {
  Factors store = Factors::host();
  const uid_t uid = *req.uid;
  const int64_t now = static_cast<int64_t>(time(nullptr));
  switch (req.verb) {
    case Verb::totp_begin: {
      std::string account, issuer, uri;
      if (!label_of(uid, &account, &issuer)) return kFailed;
      const Verdict v = store.begin(uid, account, issuer, now, &uri);
      if (v != Verdict::ok) return verdict_answer(v);
      std::string line = ok({{"uri", uri}});
      explicit_bzero(uri.data(), uri.size());
      return line;
    }
    case Verb::totp_confirm: {
      std::vector<std::string> codes;
      const Verdict v = store.confirm(uid, req.code, now, &codes);
      std::string joined;
      for (std::string &c : codes) {
        joined += (joined.empty() ? "" : ",") + c;
        explicit_bzero(c.data(), c.size());
      }
      std::string line = verdict_answer(v, {{"codes", joined}});
      explicit_bzero(joined.data(), joined.size());
      return line;
    }
    case Verb::totp_verify:
    case Verb::passkey_verify: {
      bool by_recovery = false;
      Verdict v = Verdict::wrong;
      if (req.verb == Verb::totp_verify) {
        v = store.verify(uid, req.code, now, &by_recovery);
      } else {
        PasskeyAssertion a{req.rp, req.origin, req.challenge, req.cred, {}, {}, {}};
        const auto data = webauthn::unb64url(req.data), auth = webauthn::unb64url(req.auth),
                   sig = webauthn::unb64url(req.sig);
        if (data && auth && sig) {
          a.client_data = *data;
          a.auth_data = *auth;
          a.signature = *sig;
        }
        // Text that is no base64url fails as any wrong assertion does.
        v = store.passkey_verify(uid, a, now, req.id);
      }
      Fields f{{"recovery", by_recovery ? "1" : "0"}};
      if (v == Verdict::wrong && ctx != nullptr) {
        // A wrong code is also a failed sign-in of the account.
        if (VarnexUntrustedFailed(ctx, uid, req.ip.data(), text_len(req.ip), req.agent.data(),
                                  text_len(req.agent)) != 0)
          return kFailed;
        VarnexLockState st{};
        const int r = VarnexGetAccountLockState(ctx, uid, &st);
        if (r < 0) return kFailed;
        add_state(&f, r, st);
      }
      return verdict_answer(v, f);
    }
    case Verb::factors: {
      Factors::Summary sum;
      const Verdict v = store.summary(uid, now, &sum, req.id);
      // Each passkey as ID.NAME.ALG.COUNT.CREATED.USED (the name in hex),
      // comma-separated: one line holds all of them.
      std::string keys;
      for (const PasskeyInfo &p : sum.passkeys)
        keys += (keys.empty() ? "" : ",") + p.id + "." + hex_text(p.name) + "." +
                std::to_string(p.alg) + "." + std::to_string(p.count) + "." +
                std::to_string(p.created) + "." + std::to_string(p.used);
      return verdict_answer(v, {{"totp", sum.totp ? "1" : "0"},
                                {"pending", sum.pending ? "1" : "0"},
                                {"recovery_left", std::to_string(sum.recovery_left)},
                                {"failures", std::to_string(sum.failures)},
                                {"until", std::to_string(sum.locked_until)},
                                {"passkeys", keys},
                                {"bound", sum.bound}});
    }
    case Verb::factor_remove: {
      bool removed = false;
      const Verdict v = store.remove(uid, req.kind, &removed, req.cred);
      return verdict_answer(v, {{"removed", removed ? "1" : "0"}});
    }
    case Verb::passkey_begin: {
      Factors::Challenge c;
      const Verdict v = store.passkey_begin(
          uid, req.kind == "create" ? Factors::Ceremony::create : Factors::Ceremony::get, now, &c);
      std::string ids;
      for (const std::string &id : c.ids) ids += (ids.empty() ? "" : ",") + id;
      return verdict_answer(v, {{"challenge", c.challenge}, {"handle", c.handle}, {"ids", ids}});
    }
    case Verb::passkey_register: {
      PasskeyRegistration r{req.rp, req.origin, req.challenge, {}, {}, req.name};
      const auto data = webauthn::unb64url(req.data), auth = webauthn::unb64url(req.auth);
      if (data && auth) {
        r.client_data = *data;
        r.attestation = *auth;
      }
      std::string id;
      const Verdict v = store.passkey_register(uid, r, now, &id);
      return verdict_answer(v, {{"id", id}});
    }
    default:
      return kFailed;
  }
}

}  // namespace

bool verify_password(uid_t uid, std::string_view password) {
  if (password.empty() || password.find('\0') != std::string_view::npos) return false;
  struct passwd pw {
  }, *found = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return false;
  std::string secret(password);
  struct pam_conv conv {
    converse, &secret
  };
  pam_handle_t *pamh = nullptr;
  bool ok = false;
  if (pam_start(kVerifyService, pw.pw_name, &conv, &pamh) == PAM_SUCCESS) {
    ok = pam_authenticate(pamh, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK) == PAM_SUCCESS;
    pam_end(pamh, ok ? PAM_SUCCESS : PAM_AUTH_ERR);
  }
  explicit_bzero(secret.data(), secret.size());
  return ok;
}

// The context keeps the switch it read and reads it again only once the
// settings file was replaced or touched. Before there is one the switch is
// read afresh: while it is off a context is made at once (it opens nothing
// then) to keep it; while it is on the context, which opens the store, is
// left to the first request that needs the store.
bool Service::enabled() {
  if (ctx_ == nullptr) {
    if (VarnexIsEnabled() == 1) return true;
    context();
    return false;
  }
  uint32_t on = 0;
  return VarnexConfigGet(ctx_, VARNEX_CONFIG_ENABLE, &on) == 0 && on == 1;
}

const std::string &Service::user_name(uid_t uid) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  auto it = names_.find(uid);
  if (it != names_.end() && now - it->second.at < std::chrono::minutes(1)) return it->second.name;
  if (names_.size() >= 1024) names_.clear();  // bounded whoever asks
  struct passwd pw {
  }, *found = nullptr;
  std::vector<char> buf(16384);
  const bool known = getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr;
  Name &n = names_[uid];
  n.name = known ? pw.pw_name : "";
  n.at = now;
  return n.name;
}

Service::~Service() {
  if (ctx_ != nullptr) VarnexFinalize(ctx_);
}

VarnexContext *Service::context() {
  if (ctx_ == nullptr && VarnexInitialize(&ctx_) != 0) ctx_ = nullptr;
  return ctx_;
}

std::vector<std::string> Service::answer_failures(const std::vector<const Request *> &reqs,
                                                  const std::vector<bool> &skip_if_locked,
                                                  const std::vector<bool> &sources) {
  if (!enabled()) return std::vector<std::string>(reqs.size(), kOff);
  std::vector<bool> counted = sources;
  counted.resize(reqs.size(), false);
  for (bool skip : skip_if_locked)
    if (skip) return record_unless_locked(reqs, skip_if_locked, counted);
  return record_failures(reqs, counted);
}

std::vector<std::string> Service::record_unless_locked(const std::vector<const Request *> &reqs,
                                                       const std::vector<bool> &skip_if_locked,
                                                       const std::vector<bool> &sources) {
  VarnexContext *ctx = context();
  if (ctx == nullptr) return std::vector<std::string>(reqs.size(), kFailed);
  std::vector<std::string> out(reqs.size());
  std::vector<const Request *> written;
  std::vector<bool> written_sources;
  std::vector<size_t> at;
  for (size_t i = 0; i < reqs.size(); ++i) {
    VarnexLockState st{};
    // Only account failures come with the flag set (see decide()).
    const int r = i < skip_if_locked.size() && skip_if_locked[i] && reqs[i]->uid
                      ? VarnexGetAccountLockState(ctx, *reqs[i]->uid, &st)
                      : 0;
    if (r < 0) {
      out[i] = kFailed;
    } else if (r == 1) {
      Fields fields{{"lock_began", "0"}};
      add_state(&fields, 1, st);
      out[i] = ok(fields);
    } else {
      written.push_back(reqs[i]);
      written_sources.push_back(sources[i]);
      at.push_back(i);
    }
  }
  if (!written.empty()) {
    std::vector<std::string> got = record_failures(written, written_sources);
    for (size_t j = 0; j < got.size(); ++j) out[at[j]] = std::move(got[j]);
  }
  return out;
}

std::vector<std::string> Service::record_failures(const std::vector<const Request *> &reqs,
                                                  const std::vector<bool> &sources) {
  VarnexContext *ctx = context();
  if (ctx == nullptr) return std::vector<std::string>(reqs.size(), kFailed);
  // One transaction for those that name their source and one for those that
  // do not (each result what the call alone would have given); a request
  // naming neither uid nor token without a source that counts is refused.
  std::vector<VarnexAttempt> attempts[2];
  std::vector<size_t> at[2];
  std::vector<std::string> out(reqs.size(), kFailed);
  for (size_t i = 0; i < reqs.size(); ++i) {
    const Request *r = reqs[i];
    // A peer whose word on the address does not count (one failing only its
    // own account) names no source: it would let it lock another's address.
    const bool counted = i < sources.size() && sources[i] && !r->rhost.empty();
    if (!counted && !r->uid && !r->token) continue;
    // The source is the client's address: it is also the one recorded.
    const std::string &ip = counted ? r->rhost : r->ip;
    attempts[counted].push_back({r->uid.value_or(counted && !r->token ? kUnknownUid : 0),
                                 r->token ? r->token->data() : nullptr,
                                 r->token ? r->token->size() : 0, ip.data(), text_len(ip),
                                 r->agent.data(), text_len(r->agent)});
    at[counted].push_back(i);
  }
  for (int counted = 0; counted < 2; ++counted) {
    if (attempts[counted].empty()) continue;
    std::vector<VarnexFailure> got(attempts[counted].size());
    const int rc = counted ? VarnexRecordAttempts(ctx, attempts[counted].data(),
                                                  attempts[counted].size(), got.data())
                           : VarnexRecordFailures(ctx, attempts[counted].data(),
                                                  attempts[counted].size(), got.data());
    for (size_t j = 0; j < got.size(); ++j) out[at[counted][j]] = failure_answer(rc, got[j]);
  }
  return out;
}

std::string Service::answer(const Request &req, bool verify) {
  const bool on = enabled();
  if (req.verb == Verb::status)
    return ok({{"version", std::to_string(wire::kVersion)}, {"enabled", on ? "1" : "0"}});
  // The second factors hold whether or not the lockout is on (while it is
  // off every device is new).
  if (is_factor(req.verb)) {
    VarnexContext *ctx = on ? context() : nullptr;
    if (on && ctx == nullptr) return kFailed;
    return answer_factor(ctx, req);
  }
  if (!on) return kOff;
  if (req.verb == Verb::fail) return record_failures({&req}, {false}).front();
  VarnexContext *ctx = context();
  if (ctx == nullptr) return kFailed;
  const std::string &ip = req.ip, &agent = req.agent;
  switch (req.verb) {
    case Verb::account_state: {
      // The account and its source in one read.
      VarnexLockState st{};
      VarnexLockState source{};
      const int both = VarnexGetSignInLockState(ctx, req.uid ? *req.uid : static_cast<uid_t>(-1),
                                                req.rhost.empty() ? nullptr : req.rhost.data(),
                                                text_len(req.rhost), &st, &source);
      if (both < 0) return kFailed;
      const int r = (both & VARNEX_LOCKED_ACCOUNT) != 0 ? 1 : 0;
      Fields f;
      if (r == 0 && !req.rhost.empty()) {
        // The source's lock, when the account has none: a sign-in from it
        // without a trusted device is refused whatever the account. Asked
        // alone, the source's state.
        const int s = (both & VARNEX_LOCKED_SOURCE) != 0 ? 1 : 0;
        if (s == 1 || !req.uid) {
          add_state(&f, s, source);
          f.emplace_back("source", "1");
          return ok(f);
        }
      }
      add_state(&f, r, st);
      return ok(f);
    }
    case Verb::token_state: {
      VarnexLockState st{};
      const int r = token_state(ctx, *req.token, &st);
      if (r < 0) return kFailed;
      Fields f;
      add_state(&f, r, st);
      return ok(f);
    }
    case Verb::success: {
      // Logged by the server, which bounds how often.
      if (verify && !verify_password(*req.uid, req.password)) return "refused\n";
      // Only a device the account trusts is refreshed: trusting any other
      // genuine token would adopt it. Its success clears its own failures
      // only: the owner's routine sign-ins give no guesser a fresh budget.
      const int trusted =
          req.token ? VarnexIsTrusted(ctx, *req.uid, req.token->data(), req.token->size()) : 0;
      if (trusted != 1) return VarnexResetAccountFailures(ctx, *req.uid) == 0 ? ok() : kFailed;
      if (VarnexResetTokenFailures(ctx, req.token->data(), req.token->size()) != 0 ||
          VarnexTrust(ctx, *req.uid, req.token->data(), req.token->size(), ip.data(), text_len(ip),
                      agent.data(), text_len(agent)) != 0)
        return kFailed;
      return ok();
    }
    case Verb::validate:
      return flag_answer("valid", VarnexIsValidToken(ctx, req.token->data(), req.token->size()));
    case Verb::trusted:
      return flag_answer("trusted",
                         VarnexIsTrusted(ctx, *req.uid, req.token->data(), req.token->size()));
    case Verb::trust:
      if (VarnexTrust(ctx, *req.uid, req.token->data(), req.token->size(), ip.data(), text_len(ip),
                      agent.data(), text_len(agent)) != 0)
        return kFailed;
      return ok();
    case Verb::issue: {
      char token[wire::kTokenLen];
      if (VarnexCreateToken(ctx, *req.uid, ip.data(), text_len(ip), agent.data(), text_len(agent),
                            token, sizeof token) != 0)
        return kFailed;
      Fields f{{"token", std::string(token, sizeof token)}};
      explicit_bzero(token, sizeof token);
      std::string line = ok(f);
      explicit_bzero(f[0].second.data(), f[0].second.size());
      return line;
    }
    case Verb::devices: {
      std::vector<Row> rows;
      int64_t total = 0;
      if (VarnexEnumTrustedTokensLimited(
              ctx, *req.uid, req.offset, req.limit, &total, &rows,
              [](void *data, const VarnexEntry *e) {
                static_cast<std::vector<Row> *>(data)->push_back(
                    {std::string(e->key, e->key_len), std::string(e->ip, e->ip_len),
                     std::string(e->agent, e->agent_len), static_cast<int64_t>(e->time)});
              }) != 0)
        return kFailed;
      std::string out =
          ok({{"total", std::to_string(total)}, {"count", std::to_string(rows.size())}});
      for (const Row &row : rows) {
        VarnexLockState st{};
        const int r = token_state(ctx, row.id, &st);
        if (r < 0) return kFailed;
        // A page stays within the client's bound whatever varnexctl stored.
        Fields f{{"id", row.id},
                 {"ip", row.ip.substr(0, kMaxText)},
                 {"agent", row.agent.substr(0, kMaxText)},
                 {"trusted_since", std::to_string(row.since)},
                 // The trust's time under its old name, for the clients of
                 // the last release; they read the first "since".
                 {"since", std::to_string(row.since)}};
        add_state(&f, r, st, "locked_since");
        out += wire::format_line("device", f);
      }
      return out;
    }
    case Verb::untrust:
      if (VarnexUntrust(ctx, *req.uid, req.id.data(), req.id.size()) != 0) return kFailed;
      return ok();
    case Verb::history: {
      // The name is the host's for the uid, whatever the peer might say.
      VarnexHistoryEntry e{};
      e.uid = *req.uid;
      e.user = user_name(*req.uid).c_str();
      e.rhost = ip.c_str();
      e.service = req.service.c_str();
      e.ruser = req.ruser.c_str();
      e.tty = req.tty.c_str();
      e.outcome = req.outcome;
      return VarnexRecordHistory(ctx, &e) == 0 ? ok() : kFailed;
    }
    case Verb::totp_begin:
    case Verb::totp_confirm:
    case Verb::totp_verify:
    case Verb::factors:
    case Verb::factor_remove:  // answered above
    case Verb::passkey_begin:
    case Verb::passkey_register:
    case Verb::passkey_verify:
    case Verb::status:
    case Verb::fail:
      break;
  }
  return kFailed;
}

}  // namespace varnexd
