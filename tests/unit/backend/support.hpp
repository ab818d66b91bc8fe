/*
 * Lets backend code that needs an HttpTransport run against a handler function supplied by the
 * test. A test awaits the code on an io_context, and the requests it made are then read from the
 * public list.
 */
#pragma once
// Test helpers: run a coroutine to its end on an io_context, and a scripted
// HTTP transport that records every request.
#include <deque>
#include <functional>
#include <future>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "backend/http.hpp"
#include "support/run_await.hpp"

namespace gym::backend::test {

using gym::test::drain;
using gym::test::runAwait;

class FakeTransport : public HttpTransport {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;
  explicit FakeTransport(Handler handler = {}) : handler_(std::move(handler)) {}
  void setHandler(Handler handler) { handler_ = std::move(handler); }

  boost::asio::awaitable<HttpResponse> send(HttpRequest request) override {
    // Recorded before the handler is checked, so a request shows up even when the send throws. As
    // this is a coroutine, neither happens until the result is awaited.
    requests.push_back(request);
    if (!handler_) throw std::runtime_error("no handler");
    co_return handler_(request);
  }

  static HttpResponse json(int status, const std::string& body) {
    HttpResponse r;
    r.status = status;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = body;
    return r;
  }

  std::string header(std::size_t i, const std::string& name) const {
    // Names are compared with exact case. An absent header gives an empty string, while an index
    // past the recorded requests throws.
    for (const auto& [k, v] : requests.at(i).headers)
      if (k == name) return v;
    return {};
  }

  std::vector<HttpRequest> requests;

 private:
  Handler handler_;
};

}  // namespace gym::backend::test
