#include "realtime.hpp"
namespace standin {
boost::asio::awaitable<void> realtimeSession(App& app, boost::beast::tcp_stream stream,
                                             boost::beast::http::request<boost::beast::http::string_body> req) {
  co_return;
}
void startRealtime(App& app, boost::asio::io_context& ioc) {}
void stopRealtime(App& app) {}
}  // namespace standin
