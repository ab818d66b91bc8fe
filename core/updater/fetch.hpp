#pragma once
// HTTPS downloads for the updater: https only (redirects too, at most five),
// the peer verified against the system's certificate store (plus the test
// build's own authority, when the build sets one), a size cap, and the body
// streamed to a sink in pieces.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace boost::asio::ssl {
class context;
}

namespace gym::updater {

class DownloadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// TLS client settings: the system store, and `extraCaPem` when not empty.
std::shared_ptr<boost::asio::ssl::context> makeTlsContext(const std::string& extraCaPem);

struct FetchHandlers {
  // Once, when the answer's body starts: its announced length, if any.
  std::function<void(std::optional<std::uint64_t> contentLength)> started;
  // Each received piece, in order.
  std::function<void(const char* data, std::size_t size)> chunk;
};

// GETs `url` and streams a 2xx answer's body to `handlers`. Throws
// DownloadError for a non-https URL or redirect, an error status, a body over
// `maxBytes`, a body shorter than announced, or any network failure.
boost::asio::awaitable<void> fetch(boost::asio::any_io_executor executor, boost::asio::ssl::context& tls,
                                   std::string url, std::uint64_t maxBytes, FetchHandlers handlers,
                                   std::chrono::seconds timeout);

}  // namespace gym::updater
