/*
 * Accepts HTTP connections and answers each request through the handler that its path prefix
 * selects. Two threads run the socket coroutines, while the handlers, which block on the database,
 * run on a separate worker pool. A connection loops over read, route and write until either side
 * ends keep-alive, or leaves that loop for good when it upgrades to the realtime websocket. The
 * same function starts the realtime and scheduled work once the port is listening and stops both
 * after the socket threads have ended.
 */
#include "server.hpp"

#include <cstdio>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <spdlog/spdlog.h>

#include "realtime.hpp"
#include "schedule.hpp"

namespace standin {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

// The later members read `settings` and not `s`, which has already been moved from.
App::App(Settings s)
    : settings(std::move(s)),
      jwt(settings.jwtSecret),
      pool(settings.db, settings.dbPoolSize),
      requests(settings.db, settings.dbPoolSize, settings.requestRole),
      catalog(pool) {}

// Picks the handler by prefix and passes it the remainder: "/rest/v1/members" reaches handleRest
// with "members", "/rest/v1" with an empty string, and "/rest/v1x" matches nothing and ends in the
// 404. OPTIONS is answered before any handler, so a browser's preflight needs no credentials;
// httpSession adds the CORS headers.
static Response route(App& app, const Request& req) {
  if (req.method == "OPTIONS") {
    Response r = Response::empty(200);
    return r;
  }
  auto under = [&](const char* prefix, std::string& rest) {
    std::string p = prefix;
    if (req.path == p) {
      rest.clear();
      return true;
    }
    if (req.path.rfind(p + "/", 0) == 0) {
      rest = req.path.substr(p.size() + 1);
      return true;
    }
    return false;
  };
  std::string rest;
  if (under("/auth/v1", rest)) return handleAuth(app, req, rest);
  if (under("/rest/v1", rest)) return handleRest(app, req, rest);
  if (under("/storage/v1", rest)) return handleStorage(app, req, rest);
  if (under("/functions/v1", rest)) return handleFunctions(app, req, rest);
  if (req.path == "/health") return Response::json(200, {{"status", "ok"}});
  return Response::json(404, {{"message", "no Route matched with those values"}});
}

// Turns exceptions into answers, so a failing handler costs one request and not the connection.
// The details of an unexpected exception go to the log only; the client gets a general 500.
static Response safeRoute(App& app, const Request& req) {
  try {
    return route(app, req);
  } catch (const PgError& e) {
    spdlog::error("[standin] {} {} failed: {} {}", req.method, req.path, e.code, e.what());
    return pgErrorResponse(e, "");
  } catch (const std::exception& e) {
    spdlog::error("[standin] {} {} failed: {}", req.method, req.path, e.what());
    return Response::json(500, {{"message", "internal server error"}});
  }
}

static Request toRequest(const http::request<http::string_body>& r) {
  Request req;
  req.method = std::string(r.method_string());
  std::string target(r.target());
  // The target is split before decoding, so an encoded "%3F" stays part of the path. Without a
  // '?', substr(0, npos) takes the whole target.
  size_t q = target.find('?');
  req.path = urlDecode(target.substr(0, q), false);
  if (q != std::string::npos) req.query = target.substr(q + 1);
  req.params = parseQuery(req.query);
  for (const auto& f : r) {
    std::string name(f.name_string());
    auto it = req.headers.find(name);
    if (it == req.headers.end())
      req.headers.emplace(name, std::string(f.value()));
    else
      it->second += ", " + std::string(f.value());  // repeated headers (Prefer) are joined
  }
  req.body = r.body();
  return req;
}

static asio::awaitable<void> httpSession(App& app, asio::thread_pool& workers, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  try {
    for (;;) {
      // A parser serves one message, so each round needs a new one, while `buffer` outlives the
      // round because it may already hold the start of the next request. Going over either limit
      // makes the read throw, which ends the session.
      http::request_parser<http::string_body> parser;
      parser.body_limit(64 * 1024 * 1024);
      parser.header_limit(64 * 1024);
      // One deadline of 300 seconds covers the idle wait, the read and the write of the answer;
      // each round sets it anew.
      stream.expires_after(std::chrono::seconds(300));
      co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
      auto raw = parser.release();
      std::string target(raw.target());
      if (beast::websocket::is_upgrade(raw) && target.rfind("/realtime/v1/websocket", 0) == 0) {
        // The HTTP deadline must be lifted first, or it would cut off a long-lived websocket. The
        // stream is moved away here, so the session has to return without touching it again.
        stream.expires_never();
        co_await realtimeSession(app, std::move(stream), std::move(raw));
        co_return;
      }
      Request req = toRequest(raw);
      // Handlers make blocking calls, and on one of the two socket threads they would stall other
      // connections. This coroutine stays suspended until the answer is there, so capturing `req`
      // by reference holds, and it then resumes on its own strand.
      Response resp = co_await asio::co_spawn(
          workers, [&]() -> asio::awaitable<Response> { co_return safeRoute(app, req); }, asio::use_awaitable);
      spdlog::info("[standin] {} {} {}", req.method, req.path, resp.status);

      http::response<http::string_body> res{static_cast<http::status>(resp.status), raw.version()};
      res.set(http::field::server, "gym-standin");
      res.set("Access-Control-Allow-Origin", "*");
      res.set("Access-Control-Allow-Headers", "*");
      res.set("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS, HEAD");
      res.set("Access-Control-Expose-Headers", "Content-Range, X-Supabase-Api-Version");
      // Set after the defaults, so a handler's header replaces a default of the same name.
      for (const auto& [k, v] : resp.headers) res.set(k, v);
      res.keep_alive(raw.keep_alive());
      if (req.method == "HEAD") {
        res.content_length(resp.body.size());
      } else {
        res.body() = std::move(resp.body);
        res.prepare_payload();
      }
      if (req.method == "HEAD") {
        // With split on, the serializer stops after the header, so the Content-Length set above
        // goes out without a body behind it.
        http::response_serializer<http::string_body> sr{res};
        sr.split(true);
        co_await http::async_write_header(stream, sr, asio::use_awaitable);
      } else {
        co_await http::async_write(stream, res, asio::use_awaitable);
      }
      if (!res.keep_alive()) break;
    }
  } catch (const boost::system::system_error& e) {
    if (e.code() != http::error::end_of_stream && e.code() != asio::error::eof && e.code() != beast::error::timeout &&
        e.code() != asio::error::connection_reset && e.code() != asio::error::operation_aborted)
      spdlog::debug("[standin] connection closed: {}", e.code().message());
  } catch (const std::exception& e) {
    spdlog::warn("[standin] connection dropped: {}", e.what());
  }
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

int runServer(App& app) {
  asio::io_context ioc;
  asio::thread_pool workers(static_cast<size_t>(app.settings.threads));
  tcp::acceptor acceptor(ioc);
  tcp::endpoint ep(asio::ip::make_address(app.settings.listen), static_cast<unsigned short>(app.settings.port));
  acceptor.open(ep.protocol());
  acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor.bind(ep);
  acceptor.listen();
  if (app.settings.port == 0) {
    // An ephemeral port: publish the one the system picked for the start-up script.
    app.settings.port = acceptor.local_endpoint().port();
    if (app.settings.publicUrl.rfind("http://" + app.settings.listen + ":0", 0) == 0)
      app.settings.publicUrl = "http://" + app.settings.listen + ":" + std::to_string(app.settings.port);
  }
  {
    // Written under another name and then renamed, so a script polling for standin.port finds a
    // complete number. The socket is already listening by now, so connecting right away works.
    std::string tmp = app.settings.dataDir + "/standin.port.tmp";
    std::ofstream(tmp) << app.settings.port << "\n";
    std::rename(tmp.c_str(), (app.settings.dataDir + "/standin.port").c_str());
  }
  startRealtime(app, ioc);
  startSchedule(app);

  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          // Each connection lives on its own strand: a realtime socket reads and writes concurrently.
          boost::system::error_code ec;
          auto socket = co_await acceptor.async_accept(asio::make_strand(ioc),
                                                       asio::redirect_error(asio::use_awaitable, ec));
          if (ec) {
            if (ec == asio::error::operation_aborted) co_return;
            spdlog::warn("[standin] accept failed: {}", ec.message());
            // A lasting failure, such as running out of file descriptors, would otherwise make
            // this loop spin.
            asio::steady_timer pause(ioc, std::chrono::milliseconds(100));
            co_await pause.async_wait(asio::use_awaitable);
            continue;
          }
          auto ex = socket.get_executor();
          asio::co_spawn(ex, httpSession(app, workers, std::move(socket)), asio::detached);
        }
      },
      asio::detached);

  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) {
    spdlog::info("[standin] stopping");
    ioc.stop();
  });
  spdlog::info("[standin] listening on {}:{}", app.settings.listen, app.settings.port);

  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { ioc.run(); });
  for (auto& t : threads) t.join();
  // The socket threads have ended here, so no new request can start. Joining the workers waits for
  // handlers still running, which use `app`, before the caller gets control back.
  stopSchedule(app);
  stopRealtime(app);
  workers.stop();
  workers.join();
  return 0;
}

}  // namespace standin
