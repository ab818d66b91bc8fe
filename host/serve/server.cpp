#include "serve/server.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cctype>
#include <deque>
#include <map>
#include <optional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "app/core.hpp"

namespace gym::host {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;

namespace {
constexpr std::size_t kMaxBody = 64 * 1024 * 1024;  // CSV exports travel as bodies
constexpr int kFirstPage = 1000;                    // browser pages; the window is page 1

std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

bool sameSecret(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string queryParam(std::string_view target, std::string_view name) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) == name && eq != std::string_view::npos) {
      std::string_view raw = pair.substr(eq + 1);
      std::string v;
      for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '%' && i + 2 < raw.size() && std::isxdigit(static_cast<unsigned char>(raw[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(raw[i + 2]))) {
          v += static_cast<char>(std::stoi(std::string(raw.substr(i + 1, 2)), nullptr, 16));
          i += 2;
        } else {
          v += raw[i];
        }
      }
      return v;
    }
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  return {};
}
}  // namespace

std::string randomToken() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random source for the bridge token");
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

class WsSession;

struct BrowserServer::Impl : std::enable_shared_from_this<Impl> {
  Impl(app::Core& c, const AssetTable& a) : core(c), assets(a), acceptor(c.io()) {}

  app::Core& core;
  const AssetTable& assets;
  tcp::acceptor acceptor;
  unsigned short port = 0;
  std::string token;
  int nextPage = kFirstPage;
  std::map<int, std::weak_ptr<WsSession>> sockets;

  bool hostAllowed(std::string_view host) const {
    return host == "127.0.0.1:" + std::to_string(port) || host == "localhost:" + std::to_string(port);
  }
  bool originAllowed(std::string_view origin) const {
    return origin == "http://127.0.0.1:" + std::to_string(port) || origin == "http://localhost:" + std::to_string(port);
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }

  void accept();
  void deliver(int page, long long callback, const Json& payload);
};

class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(tcp::socket socket, std::shared_ptr<BrowserServer::Impl> server, int page)
      : ws_(std::move(socket)), server_(std::move(server)), page_(page) {}

  // Ends the connection (the server is stopping).
  void close() {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).close(ec);
  }

  void start(http::request<http::string_body> req) {
    ws_.read_message_max(64 * 1024);
    ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->closed();
      self->send(Json{{"page", self->page_}}.dump());
      self->read();
    });
  }

  void send(std::string text) {
    queue_.push_back(std::move(text));
    if (queue_.size() == 1) write();
  }

 private:
  void write() {
    ws_.text(true);
    ws_.async_write(asio::buffer(queue_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->closed();
      self->queue_.pop_front();
      if (!self->queue_.empty()) self->write();
    });
  }

  // The page sends nothing over the socket; reading notices the close.
  void read() {
    ws_.async_read(buf_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->closed();
      self->buf_.consume(self->buf_.size());
      self->read();
    });
  }

  void closed() {
    if (done_) return;
    done_ = true;
    server_->sockets.erase(page_);
    server_->core.events().dropPage(page_);
  }

  websocket::stream<tcp::socket> ws_;
  std::shared_ptr<BrowserServer::Impl> server_;
  int page_;
  beast::flat_buffer buf_;
  std::deque<std::string> queue_;
  bool done_ = false;
};

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket socket, std::shared_ptr<BrowserServer::Impl> server)
      : stream_(std::move(socket)), server_(std::move(server)) {}

  void start() { read(); }

 private:
  void read() {
    parser_.emplace();
    parser_->body_limit(kMaxBody);
    stream_.expires_after(std::chrono::seconds(60));
    http::async_read(stream_, buf_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      self->handle(self->parser_->release());
    });
  }

  template <class Body>
  void send(http::response<Body> res) {
    auto sp = std::make_shared<http::response<Body>>(std::move(res));
    http::async_write(stream_, *sp, [self = shared_from_this(), sp](beast::error_code ec, std::size_t) {
      if (ec || !sp->keep_alive()) {
        beast::error_code ignored;
        self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        return;
      }
      self->read();
    });
  }

  void plain(const http::request<http::string_body>& req, http::status status, std::string text) {
    http::response<http::string_body> res{status, req.version()};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set(http::field::cache_control, "no-store");
    res.keep_alive(req.keep_alive());
    res.body() = std::move(text);
    res.prepare_payload();
    send(std::move(res));
  }

  void handle(http::request<http::string_body> req) {
    auto& s = *server_;
    std::string_view target(req.target().data(), req.target().size());
    std::string_view path = target.substr(0, target.find('?'));
    // DNS-rebinding and cross-site guard: only this loopback address may talk to us.
    if (!s.hostAllowed(sv(req[http::field::host]))) return plain(req, http::status::forbidden, "forbidden");
    auto origin = req[http::field::origin];
    bool hasOrigin = !origin.empty();
    if (path.rfind("/bridge/", 0) == 0) {
      if (hasOrigin && !s.originAllowed(sv(origin))) return plain(req, http::status::forbidden, "forbidden");
      if (path == "/bridge/ws") {
        if (!websocket::is_upgrade(req)) return plain(req, http::status::bad_request, "websocket expected");
        if (!sameSecret(queryParam(target, "token"), s.token))
          return plain(req, http::status::unauthorized, "unauthorized");
        int page = s.nextPage++;
        auto ws = std::make_shared<WsSession>(stream_.release_socket(), server_, page);
        s.sockets[page] = ws;
        ws->start(std::move(req));
        return;
      }
      if (!sameSecret(std::string(req["X-Bridge-Token"]), s.token))
        return plain(req, http::status::unauthorized, "unauthorized");
      if (path != "/bridge/invoke") return plain(req, http::status::not_found, "not found");
      if (req.method() != http::verb::post) return plain(req, http::status::method_not_allowed, "method not allowed");
      return invoke(std::move(req));
    }
    if (req.method() != http::verb::get && req.method() != http::verb::head)
      return plain(req, http::status::method_not_allowed, "method not allowed");
    if (hasOrigin && !s.originAllowed(sv(origin))) return plain(req, http::status::forbidden, "forbidden");
    auto asset = serveAsset(s.assets, target);
    if (!asset) return plain(req, http::status::not_found, "not found");
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, asset->mime);
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    res.keep_alive(req.keep_alive());
    if (req.method() == http::verb::head) {
      res.content_length(asset->body.size());
    } else {
      res.body() = std::move(asset->body);
      res.prepare_payload();
    }
    send(std::move(res));
  }

  void invoke(http::request<http::string_body> req) {
    auto envelope = Json::parse(req.body(), nullptr, false);
    auto answer = [self = shared_from_this(), version = req.version(),
                   keep = req.keep_alive()](bool ok, bridge::OrderedJson value) {
      http::response<http::string_body> res{http::status::ok, version};
      res.set(http::field::content_type, "application/json");
      res.set(http::field::cache_control, "no-store");
      res.keep_alive(keep);
      bridge::OrderedJson body{{"ok", ok}};
      body[ok ? "result" : "error"] = std::move(value);
      res.body() = body.dump(-1, ' ', false, Json::error_handler_t::replace);
      res.prepare_payload();
      self->send(std::move(res));
    };
    if (!envelope.is_object() || !envelope.contains("cmd") || !envelope["cmd"].is_string())
      return answer(false, "malformed bridge request");
    bridge::Caller caller;
    caller.window = "main";
    caller.origin = server_->origin();
    caller.local = true;  // Host, Origin and token were checked above
    try {
      caller.page = std::stoi(std::string(req["X-Bridge-Page"]));
    } catch (...) {
      caller.page = 0;
    }
    if (envelope.contains("headers") && envelope["headers"].is_object())
      for (auto& [k, v] : envelope["headers"].items())
        if (v.is_string()) caller.headers[k] = v.get<std::string>();
    if (envelope.contains("body") && envelope["body"].is_string()) caller.body = envelope["body"].get<std::string>();
    Json args = envelope.value("args", Json::object());
    // Replies may come later from any thread: answer on the loop.
    auto executor = stream_.get_executor();
    bridge::Reply reply([answer, executor](bool ok, bridge::OrderedJson value) {
      asio::post(executor, [answer, ok, value = std::move(value)]() mutable { answer(ok, std::move(value)); });
    });
    server_->core.router().invoke(envelope["cmd"].get<std::string>(), args, caller, reply);
  }

  beast::tcp_stream stream_;
  std::shared_ptr<BrowserServer::Impl> server_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

void BrowserServer::Impl::accept() {
  acceptor.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
    if (ec) return;
    std::make_shared<HttpSession>(std::move(socket), self)->start();
    self->accept();
  });
}

void BrowserServer::Impl::deliver(int page, long long callback, const Json& payload) {
  auto it = sockets.find(page);
  if (it == sockets.end()) return;
  if (auto ws = it->second.lock())
    ws->send(Json{{"callback", callback}, {"payload", payload}}.dump(-1, ' ', false, Json::error_handler_t::replace));
}

BrowserServer::BrowserServer(app::Core& core, const AssetTable& assets, unsigned short port)
    : impl_(std::make_shared<Impl>(core, assets)) {
  impl_->token = randomToken();
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  std::weak_ptr<Impl> weak = impl_;
  core.events().setDeliver([weak](int page, long long callback, const Json& payload) {
    if (auto s = weak.lock()) s->deliver(page, callback, payload);
  });
  impl_->accept();
}

void BrowserServer::close() {
  beast::error_code ec;
  impl_->acceptor.close(ec);
  for (auto& [page, weak] : impl_->sockets)
    if (auto session = weak.lock()) session->close();
}

BrowserServer::~BrowserServer() {
  beast::error_code ec;
  impl_->acceptor.close(ec);
}

unsigned short BrowserServer::port() const { return impl_->port; }
const std::string& BrowserServer::token() const { return impl_->token; }
std::string BrowserServer::url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + "/#token=" + impl_->token;
}

}  // namespace gym::host
