#include "gateway.h"

#include <httplib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common.h"

namespace varnexweb {
namespace {

// httplib's server with a Unix socket of our own making in place of its TCP one.
class Server : public httplib::Server {
 public:
  bool listen_unix(const std::string &path, std::string *why) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (path.size() >= sizeof sa.sun_path) {
      *why = path + ": too long for a socket path";
      return false;
    }
    path.copy(sa.sun_path, path.size());
    varnex::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.fd < 0) {
      *why = std::string("socket: ") + std::strerror(errno);
      return false;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      // A socket left by a gateway that died answers nobody; one that
      // answers belongs to a running gateway.
      varnex::UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (::connect(probe.fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0) {
        *why = path + ": another gateway listens there";
        return false;
      }
      ::unlink(path.c_str());
    }
    if (::bind(fd.fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
        ::chmod(path.c_str(), 0666) != 0 || ::listen(fd.fd, SOMAXCONN) != 0) {
      *why = path + ": " + std::strerror(errno);
      return false;
    }
    svr_sock_ = fd.fd;
    fd.fd = -1;
    const bool ok = listen_after_bind();
    ::unlink(path.c_str());
    return ok;
  }
};

}  // namespace

Gateway::Gateway(Config c, Key key, std::unique_ptr<SignIn> sign_in,
                 std::unique_ptr<Devices> devices, std::function<int64_t()> clock)
    : handlers_(std::move(c), key, std::move(sign_in), std::move(devices), std::move(clock)),
      server_(std::make_unique<Server>()) {
  routes();
}

Gateway::~Gateway() = default;

bool Gateway::serve(const ListenAddress &a, std::string *why) {
  auto *s = static_cast<Server *>(server_.get());
  if (!a.path.empty()) return s->listen_unix(a.path, why);
  if (!s->bind_to_port(a.host, a.port)) {
    *why =
        "cannot listen on " + a.host + ":" + std::to_string(a.port) + ": " + std::strerror(errno);
    return false;
  }
  return s->listen_after_bind();
}

void Gateway::stop() { server_->stop(); }

void Gateway::routes() {
  httplib::Server &s = *server_;
  s.set_payload_max_length(size_t{16} * 1024);
  s.set_read_timeout(10);
  s.set_write_timeout(10);
  s.set_keep_alive_timeout(30);
  Handlers &h = handlers_;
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
  s.set_error_handler(to(&Handlers::error));
}

}  // namespace varnexweb
