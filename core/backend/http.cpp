/*
 * Carries HTTP/1.1 requests over plain TCP or TLS and keeps finished connections open for the next
 * request to the same origin. A send takes an idle connection or resolves, connects and handshakes
 * a new one, then writes the request and reads the whole answer, with one deadline spanning these
 * steps and a possible second attempt. An HTTP error status is returned as an ordinary answer;
 * failures of the connection are thrown as network errors whose code tells whether the request may
 * have left. The transport runs either on the caller's executor or behind a wrapper that moves the
 * work to its own thread.
 */
#include "backend/http.hpp"

#include <deque>
#include <map>
#include <optional>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/version.hpp>
#include <spdlog/spdlog.h>

#include "backend/errors.hpp"
#include "backend/tls.hpp"
#include "backend/url.hpp"

namespace gym::backend {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Names match without regard to case and the first match wins. A missing header gives an empty
// string, so it looks the same as one sent with no value.
std::string HttpResponse::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (beast::iequals(k, name)) return v;
  return {};
}

namespace {

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// The buffer belongs with its stream: a read may take in bytes beyond the current answer, and the
// next read on this connection must find them there. Until connect() has set `stream`, it holds a
// null pointer and lowest() must not be called.
struct Connection {
  std::variant<std::unique_ptr<PlainStream>, std::unique_ptr<TlsStream>> stream;
  beast::flat_buffer buffer;
  beast::tcp_stream& lowest() {
    if (auto* p = std::get_if<std::unique_ptr<PlainStream>>(&stream)) return **p;
    return beast::get_lowest_layer(*std::get<std::unique_ptr<TlsStream>>(stream));
  }
};

std::string describe(const beast::error_code& ec) {
  if (ec == beast::error::timeout) return "timed out";
  return ec.message();
}

class BeastTransport : public HttpTransport, public std::enable_shared_from_this<BeastTransport> {
 public:
  BeastTransport(asio::any_io_executor ex, HttpOptions options) : ex_(std::move(ex)), options_(std::move(options)) {}

  // Makes at most two attempts, since only the first can count as stale. Both share the deadline
  // fixed here, so a retry gets what is left of the timeout, not a new one.
  asio::awaitable<HttpResponse> send(HttpRequest request) override {
    // Keeps the transport, and with it the idle lists, alive while this coroutine is suspended.
    auto self = shared_from_this();
    auto url = parseUrl(request.url);
    if (!url) throw BackendError(ErrorKind::TypeError, "Invalid URL: " + request.url);
    // The port is part of the key, so http and https on one host never share a connection, while
    // different paths on one origin do.
    const std::string origin = url->scheme + "://" + url->host + ":" + url->port;
    const auto deadline = std::chrono::steady_clock::now() + request.timeout;

    bool sentBefore = false;  // an earlier attempt of this request went out
    for (int attempt = 0;; ++attempt) {
      bool reused = false;
      std::unique_ptr<Connection> conn = takeIdle(origin);
      if (conn) {
        reused = true;
      } else {
        try {
          conn = co_await connect(*url, deadline);
        } catch (const BackendError& e) {
          if (!sentBefore) throw;
          // connect() marks its failures as not sent, which is wrong once an earlier attempt has
          // gone out. The empty code makes mayHaveReachedServer() answer true.
          throw BackendError(e.kind(), e.what(), {}, e.status());
        }
      }
      beast::error_code ec;
      HttpResponse response;
      bool keepAlive = false;
      bool sentAny = false;
      co_await exchange(*conn, *url, request, deadline, response, keepAlive, sentAny, ec);
      if (!ec) {
        // On every other path `conn` is destroyed, which closes it; a connection that failed
        // part-way never returns to the idle list.
        if (keepAlive) putIdle(origin, std::move(conn));
        co_return response;
      }
      // A write that failed part-way may have delivered the request all the same.
      sentBefore = true;
      // A kept-alive connection the server closed meanwhile fails at once with
      // an end-of-stream or a reset: try once more on a fresh connection.
      const bool stale = reused && attempt == 0 &&
                         (ec == http::error::end_of_stream || ec == asio::error::eof ||
                          ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
                          ec == asio::ssl::error::stream_truncated);
      if (stale) continue;
      throw networkError(describe(ec));
    }
  }

 private:
  // Takes the most recently returned connection, the one least likely to have been closed by the
  // server meanwhile. Null means the caller must connect.
  std::unique_ptr<Connection> takeIdle(const std::string& origin) {
    auto it = idle_.find(origin);
    if (it == idle_.end() || it->second.empty()) return nullptr;
    auto conn = std::move(it->second.back());
    it->second.pop_back();
    return conn;
  }

  void putIdle(const std::string& origin, std::unique_ptr<Connection> conn) {
    auto& list = idle_[origin];
    // The front is the oldest; dropping it closes it.
    if (list.size() >= options_.maxIdlePerOrigin) list.pop_front();
    list.push_back(std::move(conn));
  }

  // Time left until the deadline, but at least 1 ms: a deadline passed 3 s ago still gives 1 ms,
  // so the next step ends in an ordinary timeout.
  static std::chrono::steady_clock::duration left(std::chrono::steady_clock::time_point deadline) {
    auto d = deadline - std::chrono::steady_clock::now();
    if (d < std::chrono::milliseconds(1)) d = std::chrono::milliseconds(1);
    return d;
  }

  // Resolution, TCP connect and TLS handshake are each bounded by the smaller of connectTimeout
  // and the time left: with 5 s left and a connectTimeout of 10 s, a step gets 5 s. No request
  // bytes are written here, hence the `true` (not sent) on each error.
  asio::awaitable<std::unique_ptr<Connection>> connect(const Url& url, std::chrono::steady_clock::time_point deadline) {
    beast::error_code ec;
    // Resolution has no deadline of its own: a timer cancels it.
    auto resolver = std::make_shared<tcp::resolver>(ex_);
    // Shared with the timer's handler, which may still run after this coroutine has ended.
    auto timedOut = std::make_shared<bool>(false);
    asio::steady_timer guard(ex_);
    guard.expires_at(std::min(deadline, std::chrono::steady_clock::now() + options_.connectTimeout));
    guard.async_wait([resolver, timedOut](const beast::error_code& e) {
      if (!e) {
        *timedOut = true;
        resolver->cancel();
      }
    });
    auto results = co_await resolver->async_resolve(url.host, url.port, asio::redirect_error(asio::use_awaitable, ec));
    guard.cancel();
    // Tested before `ec`, because a resolution cancelled by the timer would otherwise be reported
    // as an aborted operation.
    if (*timedOut) throw networkError("could not resolve " + url.host + ": timed out", true);
    if (ec) throw networkError("could not resolve " + url.host + ": " + ec.message(), true);

    auto conn = std::make_unique<Connection>();
    if (url.secure()) {
      auto stream = std::make_unique<TlsStream>(ex_, tlsClientContext());
      // Names the host in the handshake, so that a server with several sites can pick the right
      // certificate; it must be set before the handshake starts.
      if (!SSL_set_tlsext_host_name(stream->native_handle(), url.host.c_str()))
        throw networkError("TLS set-up failed for " + url.host, true);
      // Ties the certificate to the requested host; a mismatch makes the handshake fail.
      stream->set_verify_callback(asio::ssl::host_name_verification(url.host));
      auto& low = beast::get_lowest_layer(*stream);
      low.expires_after(std::min<std::chrono::steady_clock::duration>(left(deadline), options_.connectTimeout));
      co_await low.async_connect(results, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) throw networkError("could not connect to " + url.host + ": " + describe(ec), true);
      low.expires_after(std::min<std::chrono::steady_clock::duration>(left(deadline), options_.connectTimeout));
      co_await stream->async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) throw networkError("TLS handshake with " + url.host + " failed: " + describe(ec), true);
      conn->stream = std::move(stream);
    } else {
      auto stream = std::make_unique<PlainStream>(ex_);
      stream->expires_after(std::min<std::chrono::steady_clock::duration>(left(deadline), options_.connectTimeout));
      co_await stream->async_connect(results, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) throw networkError("could not connect to " + url.host + ": " + describe(ec), true);
      conn->stream = std::move(stream);
    }
    co_return conn;
  }

  // Reports failure through `ec` instead of throwing, so that send() can decide on a retry. `out`
  // and `keepAlive` are filled only on success.
  asio::awaitable<void> exchange(Connection& conn, const Url& url, const HttpRequest& request,
                                 std::chrono::steady_clock::time_point deadline, HttpResponse& out, bool& keepAlive,
                                 bool& sentAny, beast::error_code& ec) {
    http::request<http::string_body> req;
    req.method_string(request.method);
    req.target(url.target);
    req.version(11);
    const bool defaultPort = (url.secure() && url.port == "443") || (!url.secure() && url.port == "80");
    // An IPv6 host needs brackets to set it apart from the port: "::1" on port 8080 becomes
    // "[::1]:8080". Default ports are left out.
    std::string hostHeader = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
    if (!defaultPort) hostHeader += ":" + url.port;
    req.set(http::field::host, hostHeader);
    if (!options_.userAgent.empty()) req.set(http::field::user_agent, options_.userAgent);
    req.keep_alive(true);
    for (const auto& [k, v] : request.headers) req.insert(k, v);
    req.body() = request.body;
    // Sets the body length. An empty POST still announces a length of 0, while a GET without a
    // body gets no length header.
    if (!request.body.empty() || (request.method != "GET" && request.method != "HEAD")) req.prepare_payload();

    http::response_parser<http::string_body> parser;
    // A longer answer fails the read and surfaces as a network error.
    parser.body_limit(options_.maxBodyBytes);
    // An answer to HEAD may state a length but has no body; without this the read would wait for
    // bytes that never come.
    if (request.method == "HEAD") parser.skip(true);

    // One expiry covers both the write and the read.
    conn.lowest().expires_after(left(deadline));
    auto doIo = [&](auto& stream) -> asio::awaitable<void> {
      co_await http::async_write(stream, req, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      sentAny = true;
      co_await http::async_read(stream, conn.buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    };
    if (auto* p = std::get_if<std::unique_ptr<PlainStream>>(&conn.stream))
      co_await doIo(**p);
    else
      co_await doIo(*std::get<std::unique_ptr<TlsStream>>(conn.stream));
    if (ec) co_return;
    // Lifts this request's deadline from the connection before it can be kept for another.
    conn.lowest().expires_never();
    auto& res = parser.get();
    out.status = static_cast<int>(res.result_int());
    for (const auto& field : res)
      out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    out.body = std::move(res.body());
    keepAlive = res.keep_alive();
  }

  asio::any_io_executor ex_;
  HttpOptions options_;
  // Idle connections by origin, oldest first. There is no lock, so sends on one transport must not
  // run on several threads at once.
  std::map<std::string, std::deque<std::unique_ptr<Connection>>> idle_;
};

// The Beast transport on a thread of its own: each exchange (connect, write,
// read, their timers) runs there and its answer comes back to the caller's
// executor, so that a long answer read in many pieces does not hold up the
// caller's loop.
class ThreadedTransport : public HttpTransport, public std::enable_shared_from_this<ThreadedTransport> {
 public:
  explicit ThreadedTransport(HttpOptions options)
      : inner_(std::make_shared<BeastTransport>(pool_.get_executor(), std::move(options))) {}
  ~ThreadedTransport() override {
    // Idle connections are closed once the thread is gone, before the pool
    // they belong to; an exchange still under way holds the inner transport
    // and is abandoned with the pool.
    pool_.stop();
    pool_.join();
    inner_.reset();
  }

  // The caller's coroutine waits on its own executor, and an exception from the exchange is
  // rethrown there. `self` keeps the pool alive meanwhile.
  asio::awaitable<HttpResponse> send(HttpRequest request) override {
    auto self = shared_from_this();
    co_return co_await asio::co_spawn(pool_.get_executor(), inner_->send(std::move(request)), asio::use_awaitable);
  }

 private:
  // Must stay declared before `inner_`, whose construction uses its executor. The single thread
  // also serializes access to the idle lists.
  asio::thread_pool pool_{1};
  std::shared_ptr<BeastTransport> inner_;
};

}  // namespace

std::shared_ptr<HttpTransport> makeHttpTransport(asio::any_io_executor executor, HttpOptions options) {
  return std::make_shared<BeastTransport>(std::move(executor), std::move(options));
}

std::shared_ptr<HttpTransport> makeThreadedHttpTransport(HttpOptions options) {
  return std::make_shared<ThreadedTransport>(std::move(options));
}

}  // namespace gym::backend
