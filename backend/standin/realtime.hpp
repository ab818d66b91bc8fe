#pragma once
// Broadcast channels over WebSocket (Phoenix-style frames, protocol 1.0.0 and 2.0.0).
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "app.hpp"

namespace standin {

boost::asio::awaitable<void> realtimeSession(App& app, boost::beast::tcp_stream stream,
                                             boost::beast::http::request<boost::beast::http::string_body> req);

// Creates the hub and starts the thread that LISTENs for broadcasts from the database.
void startRealtime(App& app, boost::asio::io_context& ioc);
void stopRealtime(App& app);

}  // namespace standin
