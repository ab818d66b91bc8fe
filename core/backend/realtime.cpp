/*
 * Keeps one WebSocket open while at least one channel is wanted, and carries the joins, broadcasts
 * and heartbeats of all channels over it. A single loop, run(), connects, joins the wanted
 * channels, reads frames into handleMessage and, after a loss, waits and starts again. Outgoing
 * messages go through push into the socket's outbox, which one writer coroutine empties in order.
 * Delayed work, such as join timeouts and rejoins, compares a channel's joinGeneration_ with the
 * value it started with and gives up if they differ. No lock guards this state, so calls and
 * coroutines must not run in parallel.
 */
#include "backend/realtime.hpp"

#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <spdlog/spdlog.h>

#include "backend/tls.hpp"
#include "backend/url.hpp"
#include "util/json.hpp"

namespace gym::backend {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {
using WsPlain = websocket::stream<beast::tcp_stream>;
using WsTls = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
}  // namespace

// One connection with its own buffer and outbox, replaced as a whole on reconnection, so messages
// left unsent on a lost connection are not carried over to the next. The variant starts out
// holding a null pointer, so ws must be set before lowest() or closeNow() is called.
struct RealtimeClient::Socket {
  explicit Socket(asio::any_io_executor ex) : heartbeatTimer(ex) {}
  std::variant<std::unique_ptr<WsPlain>, std::unique_ptr<WsTls>> ws;
  beast::flat_buffer buffer;
  std::deque<std::string> outbox;
  bool writing = false;
  bool closed = false;
  asio::steady_timer heartbeatTimer;

  beast::tcp_stream& lowest() {
    if (auto* p = std::get_if<std::unique_ptr<WsPlain>>(&ws)) return beast::get_lowest_layer(**p);
    return beast::get_lowest_layer(*std::get<std::unique_ptr<WsTls>>(ws));
  }
  // Closes TCP directly, without a WebSocket close frame. Pending reads and writes then finish
  // with an error and the cancelled timer wakes heartbeat(), which is how the coroutines of this
  // socket learn that it is over. The closed flag makes repeated calls harmless, and several paths
  // do call it for the same socket.
  void closeNow() {
    if (closed) return;
    closed = true;
    heartbeatTimer.cancel();
    beast::error_code ec;
    lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
    lowest().socket().close(ec);
  }
};

// Holds the timer run() sleeps on between connection attempts. Cancelling it ends the sleep early,
// so the loop checks at once whether it is still needed.
struct RealtimeClient::Wake {
  explicit Wake(asio::any_io_executor ex) : timer(ex) {}
  asio::steady_timer timer;
};

// ---------------------------------------------------------------- channel

RealtimeChannel& RealtimeChannel::onBroadcast(std::string event, BroadcastHandler handler) {
  handlers_.emplace_back(std::move(event), std::move(handler));
  return *this;
}

// Without a connection nothing is sent here: wanted_ is enough, because run() joins each wanted
// channel once it connects. With a connection the join goes out directly, since the running loop
// sends joins only right after connecting. ensureRunning does nothing if the loop is already
// active.
void RealtimeChannel::subscribe(StatusHandler handler) {
  status_ = std::move(handler);
  wanted_ = true;
  auto client = client_.lock();
  if (!client) return;
  if (client->isConnected()) client->sendJoin(shared_from_this());
  client->ensureRunning();
}

void RealtimeChannel::sendBroadcast(const std::string& event, const Json& payload) {
  auto client = client_.lock();
  // A broadcast is not queued for later: while the channel is joining or errored it is dropped
  // with a warning.
  if (!client || state_ != "joined") {
    spdlog::warn("[realtime] broadcast on {} dropped: channel not joined", topic_);
    return;
  }
  client->push(Json{{"topic", topic_},
                    {"event", "broadcast"},
                    {"payload", Json{{"type", "broadcast"}, {"event", event}, {"payload", payload}}},
                    {"ref", client->nextRef()},
                    {"join_ref", joinRef_}});
}

void RealtimeChannel::setStatus(const std::string& status, const std::string& reason) {
  if (!status_) return;
  // The handler is called through a copy because it may call subscribe again, which replaces
  // status_ while the old function is still running. Exceptions derived from std::exception stop
  // here, so they do not break the read loop that reported the status.
  auto fn = status_;
  try {
    fn(status, reason);
  } catch (const std::exception& e) {
    spdlog::error("[realtime] status handler of {} failed: {}", topic_, e.what());
  }
}

// ---------------------------------------------------------------- client

RealtimeClient::RealtimeClient(asio::any_io_executor executor, std::string baseUrl, std::string apiKey,
                               RealtimeOptions options)
    : ex_(std::move(executor)),
      baseUrl_(trimTrailingSlashes(std::move(baseUrl))),
      apiKey_(std::move(apiKey)),
      options_(std::move(options)) {
  wake_ = std::make_shared<Wake>(ex_);
}

RealtimeClient::~RealtimeClient() {
  stopped_ = true;
  if (socket_) socket_->closeNow();
  wake_->timer.cancel();
}

std::string RealtimeClient::endpointUrl() const {
  std::string base = baseUrl_;
  if (base.rfind("https", 0) == 0)
    base = "wss" + base.substr(5);
  else if (base.rfind("http", 0) == 0)
    base = "ws" + base.substr(4);
  return base + "/realtime/v1/websocket?" + encodeQuery({{"apikey", apiKey_}, {"vsn", "1.0.0"}});
}

bool RealtimeClient::isConnected() const { return socket_ && !socket_->closed; }

std::string RealtimeClient::nextRef() { return std::to_string(++ref_); }

bool RealtimeClient::anyWanted() const {
  for (const auto& c : channels_)
    if (c->wanted_) return true;
  return false;
}

// Tries count from 1 and the last entry repeats. With the defaults, try 1 waits 1000 ms, try 3
// waits 5000 ms, and try 7 gives index 6, which is cut to 3, so 10000 ms. An empty list means a
// fixed 10000 ms.
std::chrono::milliseconds RealtimeClient::backoff(int tries) const {
  if (options_.reconnectAfter.empty()) return std::chrono::milliseconds(10000);
  std::size_t i = tries <= 0 ? 0 : static_cast<std::size_t>(tries - 1);
  if (i >= options_.reconnectAfter.size()) i = options_.reconnectAfter.size() - 1;
  return options_.reconnectAfter[i];
}

std::shared_ptr<RealtimeChannel> RealtimeClient::channel(const std::string& name, bool isPrivate) {
  // The channel holds the client weakly because the client owns the channel through channels_;
  // strong pointers both ways would keep both alive. weak_from_this needs the client itself to be
  // owned by a shared_ptr. Asking twice for one name gives two channels with the same topic, and
  // handleMessage serves both.
  auto ch = std::shared_ptr<RealtimeChannel>(new RealtimeChannel(weak_from_this(), "realtime:" + name, isPrivate));
  channels_.push_back(ch);
  return ch;
}

void RealtimeClient::removeChannel(const std::shared_ptr<RealtimeChannel>& channel) {
  if (!channel) return;
  auto it = std::find(channels_.begin(), channels_.end(), channel);
  if (it == channels_.end()) return;
  if (isConnected() && (channel->state_ == "joined" || channel->state_ == "joining"))
    push(Json{{"topic", channel->topic_},
              {"event", "phx_leave"},
              {"payload", Json::object()},
              {"ref", nextRef()},
              {"join_ref", channel->joinRef_}});
  // Clearing wanted_ and raising the generation turns any join timeout or rejoin still waiting for
  // this channel into a no-op. The leave is pushed before this, while the state still tells
  // whether the server knows of the channel.
  channel->wanted_ = false;
  channel->state_ = "closed";
  ++channel->joinGeneration_;
  channel->setStatus("CLOSED");
  channels_.erase(it);
  if (channels_.empty()) {
    // Nothing left to listen to: close the socket once the leave is written.
    auto sock = socket_;
    if (sock) {
      auto self = shared_from_this();
      asio::co_spawn(
          ex_,
          [self, sock]() -> asio::awaitable<void> {
            // Polls every 10 ms, at most 50 times, so the leave gets about half a second to go out
            // before the socket is closed anyway.
            for (int i = 0; i < 50 && (sock->writing || !sock->outbox.empty()); ++i) {
              asio::steady_timer t(self->ex_, std::chrono::milliseconds(10));
              boost::system::error_code ec;
              co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            }
            // Checked again because a new channel may have been created during the wait, and it
            // can go on using this connection.
            if (self->channels_.empty()) sock->closeNow();
          },
          asio::detached);
    }
    // If the loop is sleeping between attempts, this wakes it, and it ends because no channel is
    // wanted.
    wake_->timer.cancel();
  }
}

void RealtimeClient::removeAllChannels() {
  // Iterates over a copy because removeChannel erases from channels_.
  auto copy = channels_;
  for (auto& c : copy) removeChannel(c);
}

void RealtimeClient::setAuth(std::optional<std::string> token) {
  // An unchanged token sends nothing. Clearing the token is only remembered, and later joins then
  // go out without one. A channel that joins later gets the current token from sendJoin.
  if (token == token_) return;
  token_ = std::move(token);
  if (!token_ || !isConnected()) return;
  for (auto& ch : channels_)
    if (ch->state_ == "joined")
      push(Json{{"topic", ch->topic_},
                {"event", "access_token"},
                {"payload", Json{{"access_token", *token_}}},
                {"ref", nextRef()},
                {"join_ref", ch->joinRef_}});
}

// Only closes the socket. The pending read in run() fails as a result, and from there the normal
// path for a loss reports to the channels and reconnects.
void RealtimeClient::dropConnection() {
  if (socket_) socket_->closeNow();
}

// Without an open socket the message is discarded silently. Callers rely on this: after a
// reconnection the state is rebuilt by new joins, not by replaying old messages.
void RealtimeClient::push(Json message) {
  auto sock = socket_;
  if (!sock || sock->closed) return;
  sock->outbox.push_back(message.dump());
  startWriter(sock);
}

void RealtimeClient::startWriter(const std::shared_ptr<Socket>& sock) {
  // A WebSocket stream allows only one write at a time, so a second call leaves its message to the
  // writer already running, which checks the outbox again after each write.
  if (sock->writing) return;
  sock->writing = true;
  auto self = shared_from_this();
  asio::co_spawn(
      ex_,
      [self, sock]() -> asio::awaitable<void> {
        while (!sock->outbox.empty() && !sock->closed) {
          std::string text = sock->outbox.front();
          beast::error_code ec;
          if (auto* p = std::get_if<std::unique_ptr<WsPlain>>(&sock->ws)) {
            (*p)->text(true);
            co_await (*p)->async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
          } else {
            auto& ws = *std::get<std::unique_ptr<WsTls>>(sock->ws);
            ws.text(true);
            co_await ws.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
          }
          if (ec) {
            sock->closeNow();
            break;
          }
          // Removed only after the write has finished, so an empty outbox means that everything
          // was written. removeChannel waits for exactly that.
          sock->outbox.pop_front();
        }
        sock->writing = false;
      },
      asio::detached);
}

// The join's ref is also stored as joinRef_: handleMessage uses it to recognise the reply, and
// later messages of the channel carry it as join_ref. Raising the generation makes older timers
// stale. For example, a first join starts its timeout with 1, a lost socket raises the count to 2
// and the next join to 3, so the first timeout finds 3 and does nothing.
void RealtimeClient::sendJoin(const std::shared_ptr<RealtimeChannel>& ch) {
  if (!isConnected()) return;
  ch->joinRef_ = nextRef();
  ch->state_ = "joining";
  int generation = ++ch->joinGeneration_;
  Json config{{"broadcast", Json{{"ack", false}, {"self", false}}},
              {"presence", Json{{"key", ""}, {"enabled", false}}},
              {"postgres_changes", Json::array()},
              {"private", ch->private_}};
  Json payload{{"config", config}};
  if (token_) payload["access_token"] = *token_;
  push(Json{{"topic", ch->topic_},
            {"event", "phx_join"},
            {"payload", payload},
            {"ref", ch->joinRef_},
            {"join_ref", ch->joinRef_}});
  asio::co_spawn(ex_, joinTimeout(ch, generation), asio::detached);
}

asio::awaitable<void> RealtimeClient::joinTimeout(std::shared_ptr<RealtimeChannel> ch, int generation) {
  auto self = shared_from_this();
  asio::steady_timer t(ex_, options_.joinTimeout);
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // Acts only if this very join is still unanswered. An accepted or refused join has left
  // "joining", and a newer one has another generation.
  if (ch->joinGeneration_ != generation || ch->state_ != "joining" || !ch->wanted_) co_return;
  ch->state_ = "errored";
  ch->setStatus("TIMED_OUT");
  scheduleRejoin(ch);
}

// Used when a join fails while the socket stays up; after a lost socket run() does the joining
// instead. The delay grows with rejoinTries_, which an accepted join or a new connection sets back
// to 0. sendJoin does nothing if the connection has gone in the meantime.
void RealtimeClient::scheduleRejoin(const std::shared_ptr<RealtimeChannel>& ch) {
  int tries = ++ch->rejoinTries_;
  int generation = ch->joinGeneration_;
  auto self = shared_from_this();
  auto delay = backoff(tries);
  asio::co_spawn(
      ex_,
      [self, ch, generation, delay]() -> asio::awaitable<void> {
        asio::steady_timer t(self->ex_, delay);
        boost::system::error_code ec;
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (!ch->wanted_ || ch->joinGeneration_ != generation || ch->state_ != "errored") co_return;
        self->sendJoin(ch);
      },
      asio::detached);
}

void RealtimeClient::ensureRunning() {
  if (running_ || stopped_) return;
  // Set before the coroutine starts, so a second subscribe in the same turn does not start a
  // second loop.
  running_ = true;
  asio::co_spawn(ex_, run(), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      spdlog::error("[realtime] connection loop ended: {}", ex.what());
    }
  });
}

namespace {

template <class Ws>
asio::awaitable<void> handshake(Ws& ws, const std::string& host, const std::string& target, beast::error_code& ec) {
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.set(beast::http::field::user_agent, "gym-desktop-core"); }));
  co_await ws.async_handshake(host, target, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  // The TCP stream's deadline from the connection phase would otherwise still apply and cut off a
  // healthy connection that is merely quiet. From here on the WebSocket layer's own timeouts and
  // heartbeat() take over.
  beast::get_lowest_layer(ws).expires_never();
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
}

}  // namespace

asio::awaitable<void> RealtimeClient::run() {
  // Keeps the client alive for as long as the loop runs. Letting go of the last outside pointer
  // therefore does not end it; removing the wanted channels does.
  auto self = shared_from_this();
  int tries = 0;
  while (!stopped_ && anyWanted()) {
    std::shared_ptr<Socket> sock;
    std::string failure;
    try {
      auto url = parseUrl(endpointUrl());
      if (!url) throw std::runtime_error("invalid realtime address");
      beast::error_code ec;
      auto resolver = std::make_shared<tcp::resolver>(ex_);
      auto timedOut = std::make_shared<bool>(false);
      asio::steady_timer guard(ex_, options_.connectTimeout);
      // The resolver has no deadline of its own, so this timer cancels it. The callback shares
      // ownership of the resolver and the flag because it may run after this block has been left.
      guard.async_wait([resolver, timedOut](const beast::error_code& e) {
        if (!e) {
          *timedOut = true;
          resolver->cancel();
        }
      });
      auto results = co_await resolver->async_resolve(url->host, url->port,
                                                      asio::redirect_error(asio::use_awaitable, ec));
      guard.cancel();
      if (ec || *timedOut) throw std::runtime_error("could not resolve " + url->host);
      const bool defaultPort = (url->secure() && url->port == "443") || (!url->secure() && url->port == "80");
      // The port is named only when it is not the scheme's default: port 8080 gives "host:8080",
      // while 443 on a secure address gives just "host".
      std::string hostHeader = url->host + (defaultPort ? "" : ":" + url->port);
      sock = std::make_shared<Socket>(ex_);
      if (url->secure()) {
        auto ws = std::make_unique<WsTls>(ex_, tlsClientContext());
        // The server name has to be set before the TLS handshake, since it lets a server with
        // several hosts choose the certificate, which the callback below then compares with the
        // same host name.
        SSL_set_tlsext_host_name(ws->next_layer().native_handle(), url->host.c_str());
        ws->next_layer().set_verify_callback(asio::ssl::host_name_verification(url->host));
        auto& low = beast::get_lowest_layer(*ws);
        low.expires_after(options_.connectTimeout);
        co_await low.async_connect(results, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) throw std::runtime_error("could not connect: " + ec.message());
        // The deadline is a fixed point in time, so it is renewed before each step; connect, TLS
        // and WebSocket handshake each get the full connectTimeout.
        low.expires_after(options_.connectTimeout);
        co_await ws->next_layer().async_handshake(asio::ssl::stream_base::client,
                                                  asio::redirect_error(asio::use_awaitable, ec));
        if (ec) throw std::runtime_error("TLS handshake failed: " + ec.message());
        low.expires_after(options_.connectTimeout);
        co_await handshake(*ws, hostHeader, url->target, ec);
        if (ec) throw std::runtime_error("WebSocket handshake failed: " + ec.message());
        sock->ws = std::move(ws);
      } else {
        auto ws = std::make_unique<WsPlain>(ex_);
        auto& low = beast::get_lowest_layer(*ws);
        low.expires_after(options_.connectTimeout);
        co_await low.async_connect(results, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) throw std::runtime_error("could not connect: " + ec.message());
        low.expires_after(options_.connectTimeout);
        co_await handshake(*ws, hostHeader, url->target, ec);
        if (ec) throw std::runtime_error("WebSocket handshake failed: " + ec.message());
        sock->ws = std::move(ws);
      }
    } catch (const std::exception& e) {
      failure = e.what();
      sock.reset();
    }

    // The channels may have been removed while the connection was being set up. In that case the
    // new socket is closed below without ever becoming socket_.
    if (sock && !stopped_ && anyWanted()) {
      tries = 0;
      socket_ = sock;
      // A ref left from the previous socket can no longer be answered, and the first heartbeat
      // tick would take it for a missed reply and close the new connection.
      pendingHeartbeat_.reset();
      spdlog::info("[realtime] connected");
      for (auto& ch : std::vector<std::shared_ptr<RealtimeChannel>>(channels_)) {
        ch->rejoinTries_ = 0;
        if (ch->wanted_) sendJoin(ch);
      }
      asio::co_spawn(ex_, heartbeat(sock), asio::detached);
      std::string reason;
      while (!sock->closed) {
        beast::error_code ec;
        // async_read appends to the buffer, so without this each frame would be parsed together
        // with the ones before it.
        sock->buffer.clear();
        if (auto* p = std::get_if<std::unique_ptr<WsPlain>>(&sock->ws))
          co_await (*p)->async_read(sock->buffer, asio::redirect_error(asio::use_awaitable, ec));
        else
          co_await std::get<std::unique_ptr<WsTls>>(sock->ws)->async_read(sock->buffer,
                                                                          asio::redirect_error(asio::use_awaitable,
                                                                                               ec));
        if (ec) {
          reason = ec.message();
          break;
        }
        // Handlers run inside this call, so the next frame is not read until they return.
        handleMessage(beast::buffers_to_string(sock->buffer.data()));
      }
      // Closed and detached before the channels are told, so a status handler already sees
      // isConnected() as false, and the heartbeat of this socket stops.
      sock->closeNow();
      if (socket_ == sock) socket_.reset();
      onSocketLost(reason.empty() ? "connection closed" : reason);
    } else if (sock) {
      sock->closeNow();
    } else if (!failure.empty()) {
      spdlog::warn("[realtime] connection failed: {}", failure);
      // Channels waiting for a connection hear about the outage once.
      for (auto& ch : std::vector<std::shared_ptr<RealtimeChannel>>(channels_)) {
        if (!ch->wanted_ || ch->state_ == "errored") continue;
        // This state also makes later failed rounds skip the channel: three failed attempts in a
        // row produce one CHANNEL_ERROR. A successful connection sends a new join and so ends the
        // silence.
        ch->state_ = "errored";
        ++ch->joinGeneration_;
        ch->setStatus("CHANNEL_ERROR", failure);
      }
    }

    if (stopped_ || !anyWanted()) break;
    ++tries;
    wake_->timer.expires_after(backoff(tries));
    boost::system::error_code ec;
    // Expiry and cancellation are treated alike, as the loop condition decides what happens next.
    // After a connection that had worked, tries is 1 here, so the first wait is the shortest one.
    co_await wake_->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // Nothing is awaited between the last check for wanted channels and this line, so a later
  // subscribe finds the flag cleared and starts a new loop.
  running_ = false;
}

asio::awaitable<void> RealtimeClient::heartbeat(std::shared_ptr<Socket> sock) {
  auto self = shared_from_this();
  while (!sock->closed) {
    sock->heartbeatTimer.expires_after(options_.heartbeatInterval);
    boost::system::error_code ec;
    co_await sock->heartbeatTimer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (sock->closed || socket_ != sock) co_return;
    // The ref of the previous heartbeat is still set only if its reply never came. With the
    // default interval, a heartbeat sent at 25 s and not answered closes the socket at 50 s, and
    // the failed read makes run() reconnect.
    if (pendingHeartbeat_) {
      spdlog::warn("[realtime] heartbeat timeout; reconnecting");
      pendingHeartbeat_.reset();
      sock->closeNow();
      co_return;
    }
    pendingHeartbeat_ = nextRef();
    push(Json{{"topic", "phoenix"}, {"event", "heartbeat"}, {"payload", Json::object()}, {"ref", *pendingHeartbeat_}});
  }
}

void RealtimeClient::onSocketLost(const std::string& reason) {
  spdlog::info("[realtime] disconnected: {}", reason);
  // Works on a copy because a status handler may add or remove channels. No rejoin is scheduled
  // here, since run() joins every wanted channel after the next connection. Channels already
  // errored are not told again.
  for (auto& ch : std::vector<std::shared_ptr<RealtimeChannel>>(channels_)) {
    if (ch->state_ == "joined" || ch->state_ == "joining") {
      ch->state_ = "errored";
      ++ch->joinGeneration_;
      ch->setStatus("CHANNEL_ERROR", reason);
    }
  }
}

void RealtimeClient::handleMessage(const std::string& text) {
  Json msg;
  try {
    msg = parseJson(text);
  } catch (...) {
    spdlog::warn("[realtime] ignoring a frame that is not JSON");
    return;
  }
  if (!msg.is_object()) return;
  const std::string topic = msg.value("topic", "");
  const std::string event = msg.value("event", "");
  const Json payload = msg.contains("payload") ? msg["payload"] : Json();
  std::string ref;
  if (msg.contains("ref") && msg["ref"].is_string()) ref = msg["ref"].get<std::string>();

  if (topic == "phoenix") {
    // Only the reply to the latest heartbeat counts.
    if (event == "phx_reply" && pendingHeartbeat_ && ref == *pendingHeartbeat_) pendingHeartbeat_.reset();
    return;
  }
  // Copied because handlers called in the loop may change channels_. The copy also keeps each
  // channel alive if its own handler removes it.
  for (auto& ch : std::vector<std::shared_ptr<RealtimeChannel>>(channels_)) {
    if (ch->topic_ != topic) continue;
    if (event == "phx_reply") {
      // Replies to leaves, tokens and broadcasts carry other refs and are passed over, as is a
      // late reply to a join that has already timed out.
      if (ref != ch->joinRef_ || ch->state_ != "joining") continue;
      const std::string status = payload.is_object() ? payload.value("status", "") : "";
      if (status == "ok") {
        ch->state_ = "joined";
        ch->rejoinTries_ = 0;
        ch->setStatus("SUBSCRIBED");
      } else {
        ch->state_ = "errored";
        std::string reason = "join refused";
        if (payload.is_object() && payload.contains("response")) {
          const auto& r = payload["response"];
          // {"reason": "x"} is reported as x; a response of any other shape is reported as its
          // whole JSON text.
          reason = r.is_object() && r.contains("reason") && r["reason"].is_string() ? r["reason"].get<std::string>()
                                                                                    : r.dump();
        }
        ch->setStatus("CHANNEL_ERROR", reason);
        scheduleRejoin(ch);
      }
    } else if (event == "broadcast") {
      if (!payload.is_object()) continue;
      const std::string name = payload.value("event", "");
      const Json inner = payload.contains("payload") ? payload["payload"] : Json();
      // The handler list is copied too, so a handler may register another one; the new handler
      // first sees the next broadcast.
      for (auto& [wanted, fn] : std::vector<std::pair<std::string, RealtimeChannel::BroadcastHandler>>(ch->handlers_)) {
        if (wanted != "*" && wanted != name) continue;
        try {
          fn(inner);
        } catch (const std::exception& e) {
          spdlog::error("[realtime] broadcast handler of {} failed: {}", topic, e.what());
        }
      }
    } else if (event == "phx_error") {
      // A removed or closed channel must not be brought back by a late error. For the others, the
      // raised generation silences the running join timeout, so the failure leads to one rejoin
      // and not two.
      if (ch->state_ == "closed") continue;
      ch->state_ = "errored";
      ++ch->joinGeneration_;
      ch->setStatus("CHANNEL_ERROR", payload.is_object() ? payload.value("reason", "channel error") : "channel error");
      scheduleRejoin(ch);
    } else if (event == "phx_close") {
      // No rejoin is scheduled after a close by the server. wanted_ stays set, though, so the
      // channel is joined again when the next connection is made.
      ch->state_ = "closed";
      ++ch->joinGeneration_;
      ch->setStatus("CLOSED");
    } else if (event == "system") {
      if (payload.is_object() && payload.value("status", "") == "error")
        spdlog::warn("[realtime] {} reported: {}", topic, payload.value("message", ""));
    }
  }
}

}  // namespace gym::backend
