#include "serve/server.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <deque>
#include <limits>
#include <map>
#include <optional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "app/core.hpp"
#include "bridge/envelope.hpp"

namespace gym::host {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;

namespace {
// The largest command is a CSV export ("plugin:fs|write_text_file" carries the
// file's text in the envelope): years of a busy gym's ledger stay well below this.
constexpr std::size_t kMaxBody = 32 * 1024 * 1024;
constexpr int kFirstPage = 1000;  // browser pages; the window is page 1
// Connections that have not shown the token yet (page loads, and anyone else
// on this machine) may hold this many sockets at once; more are closed at once.
constexpr int kMaxUnauthenticated = 32;
constexpr auto kHeaderTimeout = std::chrono::seconds(10);
constexpr auto kBodyTimeout = std::chrono::seconds(60);
constexpr auto kLinger = std::chrono::seconds(2);
constexpr std::size_t kMaxDrained = 1024 * 1024;
// After a failed accept (out of descriptors, for instance) the loop waits this
// long and accepts again.
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);

std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

bool sameSecret(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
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
  Impl(app::Core& c, const AssetTable& a) : core(c), assets(a), acceptor(c.io()), retry(c.io()) {}

  app::Core& core;
  const AssetTable& assets;
  tcp::acceptor acceptor;
  asio::steady_timer retry;
  bool acceptFailing = false;
  int unauthenticated = 0;  // open connections that have not shown the token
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
  void deliver(int page, long long callback, const std::string& message);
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
      : stream_(std::move(socket)), server_(std::move(server)) {
    ++server_->unauthenticated;
  }
  ~HttpSession() { authenticated(); }

  void start() { read(); }

 private:
  // The connection showed the token: it no longer counts against the cap.
  void authenticated() {
    if (counted_) --server_->unauthenticated;
    counted_ = false;
  }

  // Headers first: Host, Origin and token are checked before any body is read.
  void read() {
    parser_.emplace();
    // The declared length is judged after the token (413 to its holder); any
    // other request never has its body read.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    stream_.expires_after(kHeaderTimeout);
    http::async_read_header(stream_, buf_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      self->handle();
    });
  }

  template <class Body>
  void send(http::response<Body> res) {
    auto sp = std::make_shared<http::response<Body>>(std::move(res));
    http::async_write(stream_, *sp, [self = shared_from_this(), sp](beast::error_code ec, std::size_t) {
      if (ec) return;
      if (!sp->keep_alive()) return self->linger();
      self->read();
    });
  }

  // Ends a connection whose request may not have been read to its end: the
  // answer is sent, then what the client still sends is read and dropped for a
  // moment, so that closing does not reset the connection before the client
  // read the answer.
  void linger() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(kLinger);
    drain();
  }
  void drain() {
    stream_.async_read_some(asio::buffer(scratch_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->drained_ += n;
      if (!ec && self->drained_ < kMaxDrained) self->drain();
    });
  }

  // An answer before the body was read ends the connection: what is left of
  // the request is never read.
  void plain(const http::request_parser<http::string_body>::value_type& req, http::status status, std::string text) {
    http::response<http::string_body> res{status, req.version()};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set(http::field::cache_control, "no-store");
    res.keep_alive(req.keep_alive() && parser_->is_done());
    res.body() = std::move(text);
    res.prepare_payload();
    send(std::move(res));
  }

  void handle() {
    auto& s = *server_;
    const auto& req = parser_->get();
    std::string_view target(req.target().data(), req.target().size());
    std::string_view path = target.substr(0, target.find('?'));
    // DNS-rebinding and cross-site guard: only this loopback address may talk to us.
    if (!s.hostAllowed(sv(req[http::field::host]))) return plain(req, http::status::forbidden, "forbidden");
    auto origin = req[http::field::origin];
    bool hasOrigin = !origin.empty();
    if (path.rfind("/bridge/", 0) == 0) {
      if (hasOrigin && !s.originAllowed(sv(origin))) return plain(req, http::status::forbidden, "forbidden");
      if (path == "/bridge/ws") {
        if (!websocket::is_upgrade(req) || !parser_->is_done())
          return plain(req, http::status::bad_request, "websocket expected");
        if (!sameSecret(bridge::queryParam(target, "token"), s.token))
          return plain(req, http::status::unauthorized, "unauthorized");
        authenticated();
        int page = s.nextPage++;
        auto ws = std::make_shared<WsSession>(stream_.release_socket(), server_, page);
        s.sockets[page] = ws;
        ws->start(parser_->release());
        return;
      }
      if (!sameSecret(std::string(req["X-Bridge-Token"]), s.token))
        return plain(req, http::status::unauthorized, "unauthorized");
      if (path != "/bridge/invoke") return plain(req, http::status::not_found, "not found");
      if (req.method() != http::verb::post) return plain(req, http::status::method_not_allowed, "method not allowed");
      authenticated();
      if (auto length = parser_->content_length(); length && *length > kMaxBody)
        return plain(req, http::status::payload_too_large, "request body too large");
      // Only now is the body read.
      parser_->body_limit(kMaxBody);
      stream_.expires_after(kBodyTimeout);
      return http::async_read(stream_, buf_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec == http::error::body_limit) {
          auto& r = self->parser_->get();
          return self->plain(r, http::status::payload_too_large, "request body too large");
        }
        if (ec) return;
        self->invoke(self->parser_->release());
      });
    }
    if (req.method() != http::verb::get && req.method() != http::verb::head)
      return plain(req, http::status::method_not_allowed, "method not allowed");
    if (hasOrigin && !s.originAllowed(sv(origin))) return plain(req, http::status::forbidden, "forbidden");
    if (!parser_->is_done()) return plain(req, http::status::bad_request, "a page request takes no body");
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
    std::string error;
    auto envelope = bridge::parseEnvelope(req.body(), error);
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
    if (!envelope) return answer(false, error);
    bridge::Caller caller;
    caller.window = "main";
    caller.origin = server_->origin();
    caller.local = true;  // Host, Origin and token were checked above
    try {
      caller.page = std::stoi(std::string(req["X-Bridge-Page"]));
    } catch (...) {
      caller.page = 0;
    }
    caller.headers = std::move(envelope->headers);
    caller.body = std::move(envelope->body);
    // Replies may come later from any thread: answer on the loop.
    auto executor = stream_.get_executor();
    bridge::Reply reply([answer, executor](bool ok, bridge::OrderedJson value) {
      asio::post(executor, [answer, ok, value = std::move(value)]() mutable { answer(ok, std::move(value)); });
    });
    server_->core.router().invoke(envelope->cmd, envelope->args, caller, reply);
  }

  beast::tcp_stream stream_;
  std::shared_ptr<BrowserServer::Impl> server_;
  bool counted_ = true;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::array<char, 4096> scratch_{};
  std::size_t drained_ = 0;
};

void BrowserServer::Impl::accept() {
  acceptor.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
    if (!self->acceptor.is_open() || ec == asio::error::operation_aborted) return;  // closing
    if (ec) {
      // Out of descriptors, or a connection that went away before it was
      // taken: the server keeps serving once the cause passes.
      if (!self->acceptFailing) spdlog::warn("[serve] accepting a connection failed: {}; retrying", ec.message());
      self->acceptFailing = true;
      self->retry.expires_after(kAcceptRetry);
      self->retry.async_wait([self](beast::error_code wec) {
        if (!wec) self->accept();
      });
      return;
    }
    self->acceptFailing = false;
    if (self->unauthenticated >= kMaxUnauthenticated) {
      beast::error_code ignored;
      socket.close(ignored);
    } else {
      std::make_shared<HttpSession>(std::move(socket), self)->start();
    }
    self->accept();
  });
}

void BrowserServer::Impl::deliver(int page, long long callback, const std::string& message) {
  auto it = sockets.find(page);
  if (it == sockets.end()) return;
  if (auto ws = it->second.lock()) {
    std::string text = "{\"callback\":" + std::to_string(callback) + ",\"payload\":";
    text.reserve(text.size() + message.size() + 1);
    text += message;
    text += '}';
    ws->send(std::move(text));
  }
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
  core.events().setDeliver([weak](int page, long long callback, const std::string& message) {
    if (auto s = weak.lock()) s->deliver(page, callback, message);
  });
  impl_->accept();
}

void BrowserServer::close() {
  beast::error_code ec;
  impl_->acceptor.close(ec);
  impl_->retry.cancel();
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
