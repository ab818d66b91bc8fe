/*
 * Downloads one https resource, opening a new TLS connection for each redirect it follows. Each
 * pass of the loop in fetch() parses the URL, resolves, connects, shakes hands, sends a GET and
 * reads the header. Only a 2xx answer reaches the handlers: first started, then chunk for each
 * piece. A failed step ends in a DownloadError, possibly after the handlers have received part of
 * the body, so a caller must not use the pieces until fetch() has returned normally.
 */
#include "updater/fetch.hpp"

#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <spdlog/spdlog.h>

#include "backend/url.hpp"

namespace gym::updater {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

std::shared_ptr<asio::ssl::context> makeTlsContext(const std::string& extraCaPem) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  // tls_client negotiates the protocol version; with the older ones turned off, TLS 1.2 is the
  // lowest left.
  ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                   asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
  boost::system::error_code ec;
  ctx->set_default_verify_paths(ec);
  // Not fatal here, since extraCaPem may still supply an authority; if none matches, the handshake
  // fails later.
  if (ec) spdlog::warn("[updater] could not load the system certificate store: {}", ec.message());
  if (!extraCaPem.empty()) ctx->add_certificate_authority(asio::buffer(extraCaPem));
  // A TLS client does not insist on a valid certificate by default; this makes the handshake fail
  // without one.
  ctx->set_verify_mode(asio::ssl::verify_peer);
  return ctx;
}

namespace {

std::string describe(const beast::error_code& ec) {
  if (ec == beast::error::timeout) return "timed out";
  return ec.message();
}

// The next URL of a redirect: absolute https, or a path on the same origin.
std::string resolveLocation(const backend::Url& from, const std::string& location) {
  if (location.rfind("https://", 0) == 0) return location;
  // A second slash, as in "//other/x", would name another host, so it is refused, as is a path
  // without a leading slash.
  if (!location.empty() && location[0] == '/' && (location.size() < 2 || location[1] != '/')) {
    // An IPv6 host contains colons and needs brackets, or the port could not be told apart from
    // it.
    std::string host = from.host.find(':') != std::string::npos ? "[" + from.host + "]" : from.host;
    return "https://" + host + ":" + from.port + location;
  }
  throw DownloadError("refused a redirect to another scheme");
}

}  // namespace

asio::awaitable<void> fetch(asio::any_io_executor executor, asio::ssl::context& tls, std::string url,
                            std::uint64_t maxBytes, FetchHandlers handlers, std::chrono::seconds timeout) {
  // Hop 0 is the first request and hops 1 to 5 follow redirects; a sixth redirect leaves the loop
  // and reaches the final throw.
  for (int hop = 0; hop <= 5; ++hop) {
    auto parsed = backend::parseUrl(url);
    if (!parsed || parsed->scheme != "https") throw DownloadError("only https addresses are used for updates");
    const auto& u = *parsed;

    beast::error_code ec;
    tcp::resolver resolver(executor);
    auto results = co_await resolver.async_resolve(u.host, u.port, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) throw DownloadError("could not resolve " + u.host + ": " + ec.message());

    beast::ssl_stream<beast::tcp_stream> stream(executor, tls);
    // Names the host in the handshake so that a server with several certificates can pick the
    // right one. Matching the certificate against that name is the job of the callback set next.
    if (!SSL_set_tlsext_host_name(stream.native_handle(), u.host.c_str()))
      throw DownloadError("TLS set-up failed for " + u.host);
    stream.set_verify_callback(asio::ssl::host_name_verification(u.host));
    auto& low = beast::get_lowest_layer(stream);
    // This one deadline covers connecting, the handshake and sending the request.
    low.expires_after(timeout);
    co_await low.async_connect(results, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) throw DownloadError("could not connect to " + u.host + ": " + describe(ec));
    co_await stream.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) throw DownloadError("TLS handshake with " + u.host + " failed: " + describe(ec));

    http::request<http::empty_body> req{http::verb::get, u.target, 11};
    std::string hostHeader = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
    if (u.port != "443") hostHeader += ":" + u.port;
    req.set(http::field::host, hostHeader);
    req.set(http::field::user_agent, "gym-desktop-updater");
    // Asks for the body without content compression, so the bytes counted and passed on are those
    // of the file itself.
    req.set(http::field::accept_encoding, "identity");
    req.keep_alive(false);
    co_await http::async_write(stream, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) throw DownloadError("request to " + u.host + " failed: " + describe(ec));

    beast::flat_buffer buffer;
    http::response_parser<http::buffer_body> parser;
    parser.body_limit(maxBytes);
    low.expires_after(timeout);
    co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == http::error::body_limit) throw DownloadError("the download is larger than allowed");
    if (ec) throw DownloadError("no answer from " + u.host + ": " + describe(ec));
    const auto& head = parser.get();
    const int status = static_cast<int>(head.result_int());
    if (status >= 300 && status < 400) {
      auto location = head[http::field::location];
      if (location.empty()) throw DownloadError("redirect without a location");
      url = resolveLocation(u, std::string(location));
      continue;
    }
    if (status < 200 || status >= 300) throw DownloadError("the server answered " + std::to_string(status));
    std::optional<std::uint64_t> length;
    if (auto len = parser.content_length()) {
      // Refuses an oversized body before started runs. An answer without a length is stopped by
      // the running count below.
      if (*len > maxBytes) throw DownloadError("the download is larger than allowed");
      length = *len;
    }
    if (handlers.started) handlers.started(length);

    std::vector<char> chunk(1 << 16);
    std::uint64_t received = 0;
    while (!parser.is_done()) {
      // buffer_body writes into memory lent by the caller, so both fields must be set again before
      // each read.
      parser.get().body().data = chunk.data();
      parser.get().body().size = chunk.size();
      // The deadline starts anew for each chunk, so a long download can outlast timeout as long as
      // data keeps coming.
      low.expires_after(timeout);
      co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      // need_buffer only says that the chunk is full while more of the body remains.
      if (ec == http::error::need_buffer) ec = {};
      if (ec == http::error::body_limit) throw DownloadError("the download is larger than allowed");
      if (ec) throw DownloadError("the download was cut off: " + describe(ec));
      // size now holds the unused space: 65,536 offered and 5,536 left means 60,000 bytes arrived.
      std::size_t got = chunk.size() - parser.get().body().size;
      received += got;
      if (received > maxBytes) throw DownloadError("the download is larger than allowed");
      if (got && handlers.chunk) handlers.chunk(chunk.data(), got);
    }
    if (length && received != *length) throw DownloadError("the download was cut off");
    // The body is already complete, so the result of the TLS shutdown is ignored, and a silent
    // server delays the return by two seconds at most.
    low.expires_after(std::chrono::seconds(2));
    co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
    co_return;
  }
  throw DownloadError("too many redirects");
}

}  // namespace gym::updater
