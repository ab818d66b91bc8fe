#pragma once
// HTTP/1.1 transport of the backend client: TCP or TLS (certificate and host
// name verified against the system store, SNI), keep-alive connections reused
// per origin, a deadline per request. Every network failure (resolve, connect,
// TLS, reset, timeout) throws a NetworkError whose message starts with
// "fetch failed"; a failure before any of the request left (resolve, connect,
// TLS set-up) carries the code "request_not_sent". Any HTTP status is an
// answer, not a failure.
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace gym::backend {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // absolute
  Headers headers;
  std::string body;
  std::chrono::milliseconds timeout{30000};
};

struct HttpResponse {
  int status = 0;
  Headers headers;
  std::string body;
  // First header of that name (case-insensitive), or empty.
  std::string header(const std::string& name) const;
  bool ok() const { return status >= 200 && status < 300; }
};

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  virtual boost::asio::awaitable<HttpResponse> send(HttpRequest request) = 0;
};

struct HttpOptions {
  std::chrono::milliseconds connectTimeout{10000};
  std::size_t maxBodyBytes = 64u << 20;
  std::size_t maxIdlePerOrigin = 4;
  std::string userAgent;
};

std::shared_ptr<HttpTransport> makeHttpTransport(boost::asio::any_io_executor executor, HttpOptions options = {});
// The same transport with its exchanges on a thread of its own; the caller
// resumes on its own executor. The client's default.
std::shared_ptr<HttpTransport> makeThreadedHttpTransport(HttpOptions options = {});

}  // namespace gym::backend
