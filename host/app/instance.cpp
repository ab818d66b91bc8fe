#include "app/instance.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

namespace gym::host {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;
namespace fs = std::filesystem;

namespace {
constexpr std::size_t kMaxMessage = 64 * 1024;

// Only the same user may hand this instance a link.
bool samePeerUser(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::getuid();
}
}  // namespace

fs::path instanceSocketPath(const fs::path& configDir) { return configDir / "instance.sock"; }

bool forwardToRunningInstance(const fs::path& configDir, const std::vector<std::string>& urls) {
  const std::string path = instanceSocketPath(configDir).string();
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return false;
  }
  std::string msg = nlohmann::json{{"urls", urls}}.dump() + "\n";
  const char* p = msg.data();
  std::size_t left = msg.size();
  while (left > 0) {
    ssize_t n = ::send(fd, p, left, MSG_NOSIGNAL);
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // Wait for the instance's acknowledgement so the hand-over is complete.
  char ack[8];
  ssize_t got = ::recv(fd, ack, sizeof ack, 0);
  ::close(fd);
  return got > 0;
}

struct InstanceServer::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::io_context& io, fs::path socketPath, OnMessage cb)
      : acceptor(io), path(std::move(socketPath)), onMessage(std::move(cb)) {}

  void start() {
    std::error_code ec;
    fs::remove(path, ec);  // a stale socket of an instance that is gone
    mode_t old = ::umask(0077);
    acceptor.open();
    acceptor.bind(local::endpoint(path.string()));
    ::umask(old);
    acceptor.listen();
    accept();
  }

  void accept() {
    acceptor.async_accept([self = shared_from_this()](boost::system::error_code ec, local::socket socket) {
      if (ec) return;
      self->serve(std::make_shared<local::socket>(std::move(socket)));
      self->accept();
    });
  }

  void serve(std::shared_ptr<local::socket> socket) {
    if (!samePeerUser(socket->native_handle())) {
      spdlog::warn("[deep-link] refused a hand-over from another user");
      return;
    }
    auto buf = std::make_shared<asio::streambuf>(kMaxMessage);
    asio::async_read_until(*socket, *buf, '\n',
                           [self = shared_from_this(), socket, buf](boost::system::error_code ec, std::size_t n) {
                             if (ec) return;
                             std::string line(asio::buffers_begin(buf->data()), asio::buffers_begin(buf->data()) + n);
                             auto j = nlohmann::json::parse(line, nullptr, false);
                             std::vector<std::string> urls;
                             if (!j.is_object() || !j.contains("urls") || !j["urls"].is_array()) {
                               spdlog::warn("[deep-link] ignoring a malformed hand-over");
                               return;
                             }
                             for (const auto& u : j["urls"])
                               if (u.is_string()) urls.push_back(u.get<std::string>());
                             self->onMessage(std::move(urls));
                             static const char ok[] = "ok\n";
                             boost::system::error_code wec;
                             asio::write(*socket, asio::buffer(ok, 3), wec);
                           });
  }

  void stop() {
    boost::system::error_code ec;
    acceptor.close(ec);
    std::error_code fec;
    fs::remove(path, fec);
  }

  local::acceptor acceptor;
  fs::path path;
  OnMessage onMessage;
};

InstanceServer::InstanceServer(asio::io_context& io, const fs::path& configDir, OnMessage onMessage)
    : impl_(std::make_shared<Impl>(io, instanceSocketPath(configDir), std::move(onMessage))) {
  fs::create_directories(configDir);
  impl_->start();
}

void InstanceServer::close() { impl_->stop(); }

InstanceServer::~InstanceServer() {
  // Closing the acceptor must happen on its loop; by the time the host
  // destroys this the loop has stopped, so closing here is safe.
  impl_->stop();
}

}  // namespace gym::host
