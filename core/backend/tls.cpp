/*
 * Builds the shared TLS client context on the first call and returns that same object afterwards.
 */
#include "backend/tls.hpp"

#include <boost/asio/ssl.hpp>
#include <spdlog/spdlog.h>

namespace gym::backend {

boost::asio::ssl::context& tlsClientContext() {
  static boost::asio::ssl::context ctx = [] {
    boost::asio::ssl::context c(boost::asio::ssl::context::tls_client);
    c.set_options(boost::asio::ssl::context::default_workarounds | boost::asio::ssl::context::no_sslv2 |
                  boost::asio::ssl::context::no_sslv3 | boost::asio::ssl::context::no_tlsv1 |
                  boost::asio::ssl::context::no_tlsv1_1);
    boost::system::error_code ec;
    // A failed load only warns. Peer verification is still switched on below, so without trusted
    // roots handshakes fail instead of going unverified.
    c.set_default_verify_paths(ec);
    if (ec) spdlog::warn("[backend] could not load the system certificate store: {}", ec.message());
    c.set_verify_mode(boost::asio::ssl::verify_peer);
    return c;
  }();
  return ctx;
}

}  // namespace gym::backend
