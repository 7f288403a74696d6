// SPDX-License-Identifier: MIT
#include "gateway.h"

#include "http_server.h"

namespace varnexweb {

// Binds the request handlers to an HTTP server. The constructor builds both and registers the
// routes, so serve() has them from its first request. serve() then listens on one address until
// stop() ends it.
Gateway::Gateway(Config c, Key key, std::unique_ptr<SignIn> sign_in,
                 std::unique_ptr<Devices> devices, std::function<int64_t()> clock,
                 AccountCheck accounts)
    : handlers_(std::move(c), key, std::move(sign_in), std::move(devices), std::move(clock),
                syslog_sink, std::move(accounts)),
      server_(std::make_unique<HttpServer>()) {
  routes();
}

// Defaulted here because the header only forward-declares httplib::Server, and unique_ptr needs
// the complete type to delete it.
Gateway::~Gateway() = default;

bool Gateway::serve(const ListenAddress &a, std::string *why) {
  // The cast holds because the constructor puts an HttpServer in server_ and nothing replaces it.
  auto *s = static_cast<HttpServer *>(server_.get());
  // A non-empty path wins: host and port are then ignored.
  return a.path.empty() ? s->serve_tcp(a.host, a.port, why) : s->serve_unix(a.path, why);
}

void Gateway::stop() { server_->stop(); }

void Gateway::routes() {
  httplib::Server &s = *server_;
  // The timeouts are the connections' own (http_server.h).
  s.set_payload_max_length(size_t{16} * 1024);
  Handlers &h = handlers_;
  // Routes keep a reference to handlers_, which is declared before server_ and so outlives it.
  const auto to = [&h](void (Handlers::*f)(const httplib::Request &, httplib::Response &)) {
    return [&h, f](const httplib::Request &req, httplib::Response &res) { (h.*f)(req, res); };
  };
  s.Get("/_varnex/auth", to(&Handlers::auth));
  s.Get("/_varnex/sign-in", to(&Handlers::sign_in_form));
  s.Post("/_varnex/sign-in", to(&Handlers::sign_in));
  s.Get("/_varnex/devices", to(&Handlers::devices));
  s.Post("/_varnex/devices", to(&Handlers::forget_devices));
  s.Get("/_varnex/sign-out", to(&Handlers::sign_out_form));
  s.Post("/_varnex/sign-out", to(&Handlers::sign_out));
  s.Post("/_varnex/code", to(&Handlers::code));
  s.Post("/_varnex/factors", to(&Handlers::factors));
  s.Post("/_varnex/passkey", to(&Handlers::passkey));
  s.Get("/_varnex/passkey.js", to(&Handlers::passkey_script));
  // Also reached by the 401 from auth, which Handlers::error leaves without a page.
  s.set_error_handler(to(&Handlers::error));
}

}  // namespace varnexweb
