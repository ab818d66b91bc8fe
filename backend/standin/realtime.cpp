// Broadcast channels. A socket joins topics ("realtime:user:<id>"); a private
// topic needs an access token whose subject is that user, and "user:" topics are
// private only. Broadcasts come from the database (realtime.send → NOTIFY
// standin_broadcast) or from other sockets. The private and the public
// subscribers of a topic are apart: a broadcast reaches only those joined with
// its own flag, and only the service role may send into a private topic.
#include "realtime.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <atomic>
#include <deque>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <spdlog/spdlog.h>

#include "util/json.hpp"

namespace standin {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using nlohmann::json;

class WsSession;

// Registry of open sockets, shared by the database listener thread and the socket coroutines. Both
// delivery methods take a snapshot under mu_ and then post a handler to each session's executor,
// so joins_ and outbox_ are touched there and need no lock of their own.
class RealtimeHub {
 public:
  void add(const std::shared_ptr<WsSession>& s);
  void remove(WsSession* s);
  void deliver(const std::string& topic, const std::string& event, const json& payload, bool isPrivate);
  void deliverPeer(const std::string& topic, const json& message, const WsSession* from, bool isPrivate);

  // Set by stopRealtime and polled by listenLoop on its own thread, hence atomic.
  std::atomic<bool> stopping{false};
  std::thread listener;

 private:
  std::vector<std::shared_ptr<WsSession>> live();
  std::mutex mu_;
  // Weak pointers, so being registered does not keep a finished session alive; run, writer and the
  // posted handlers hold the strong ones.
  std::map<WsSession*, std::weak_ptr<WsSession>> sessions_;
};

namespace {

// What one socket agreed for one topic. handle creates it on phx_join, authorise fills userId,
// role and tokenExp from the token, and receiver tests isPrivate and tokenExp before a broadcast
// is passed on.
struct Join {
  std::string joinRef;
  bool isPrivate = false;
  bool self = false, ack = false;
  std::string userId, role;
  long long tokenExp = 0;  // 0: no expiry
};

std::string jstr(const json& j, const char* key) {
  if (!j.is_object()) return {};
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

}  // namespace

// One connected socket. run reads frames and gives them to handle, which answers through send.
// send merely queues; writer is the single coroutine that writes, because a WebSocket stream
// permits one outstanding write at a time. joins_ is keyed by the full topic, "realtime:"
// included.
class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(App& app, beast::tcp_stream stream, std::string vsn)
      : app_(app), ws_(std::move(stream)), vsn_(std::move(vsn)), signal_(ws_.get_executor()) {
    // The timer works as a wake-up signal: its expiry lies at the end of time, and cancel() is
    // what ends the wait in writer.
    signal_.expires_at(asio::steady_timer::time_point::max());
  }

  websocket::stream<beast::tcp_stream>& ws() { return ws_; }

  // The handlers below run on the session's strand.
  void onBroadcast(const std::string& topic, const std::string& event, const json& payload, bool isPrivate) {
    auto it = receiver(topic, isPrivate);
    if (it == joins_.end()) return;
    send(topic, "broadcast", {{"type", "broadcast"}, {"event", event}, {"payload", payload}}, nullptr,
         it->second.joinRef);
  }

  // A broadcast from another socket (or from this one when it asked for its own).
  void onPeerBroadcast(const std::string& topic, const json& message, const WsSession* from, bool isPrivate) {
    auto it = receiver(topic, isPrivate);
    if (it == joins_.end()) return;
    // from is compared as an address and not dereferenced, so the sender may already be gone when
    // this handler runs.
    if (from == this && !it->second.self) return;
    send(topic, "broadcast", message, nullptr, it->second.joinRef);
  }

  // Reads until the socket closes or fails. The reference in self keeps the session alive across
  // the suspensions. An exception from handling one frame is logged and the loop goes on, while a
  // read error leaves it.
  asio::awaitable<void> run() {
    auto self = shared_from_this();
    app_.realtime->add(self);
    asio::co_spawn(ws_.get_executor(), writer(), asio::detached);
    try {
      beast::flat_buffer buf;
      for (;;) {
        buf.clear();
        co_await ws_.async_read(buf, asio::use_awaitable);
        std::string text = beast::buffers_to_string(buf.data());
        try {
          if (ws_.got_binary())
            handleBinary(text);
          else
            handleText(text);
        } catch (const std::exception& e) {
          spdlog::warn("[realtime] ignoring a message that could not be handled: {}", e.what());
        }
      }
    } catch (const boost::system::system_error& e) {
      spdlog::debug("[realtime] socket closed: {}", e.code().message());
    }
    // The flag is set before the signal, so a waiting writer wakes, sees it and ends. Frames still
    // queued at that point are dropped.
    closed_ = true;
    signal_.cancel();
    app_.realtime->remove(this);
  }

 private:
  void send(const std::string& topic, const std::string& event, const json& payload, const json& ref,
            const std::string& joinRef) {
    json jr = joinRef.empty() ? json(nullptr) : json(joinRef);
    // Version 2.0.0 frames are arrays in the fixed order join_ref, ref, topic, event, payload;
    // 1.0.0 frames carry the same five values as an object.
    json frame = vsn_ == "2.0.0"
                     ? json::array({jr, ref, topic, event, payload})
                     : json{{"topic", topic}, {"event", event}, {"payload", payload}, {"ref", ref}, {"join_ref", jr}};
    // A payload taken from a binary frame may hold bytes that are not UTF-8; replace substitutes
    // them where dump would otherwise throw.
    outbox_.push_back(frame.dump(-1, ' ', false, json::error_handler_t::replace));
    signal_.cancel();
  }

  // The join that receives a broadcast of the topic with that flag, or end() when
  // none does (a join whose token has expired is closed here).
  std::map<std::string, Join>::iterator receiver(const std::string& topic, bool isPrivate) {
    auto it = joins_.find(topic);
    if (it == joins_.end() || it->second.isPrivate != isPrivate) return joins_.end();
    // Expiry is noticed when a matching broadcast arrives, not by a timer: with tokenExp 1000, the
    // first one at second 1000 or later closes the channel and is not delivered.
    if (it->second.tokenExp && it->second.tokenExp <= nowSeconds()) {
      closeChannel(topic, "Token has expired");
      return joins_.end();
    }
    return it;
  }

  void reply(const std::string& topic, const json& ref, const std::string& joinRef, const std::string& status,
             const json& response) {
    send(topic, "phx_reply", {{"status", status}, {"response", response}}, ref, joinRef);
  }

  // Sends the reason, then phx_close, both under the join's own reference, and drops the join.
  // Iterators to it are invalid afterwards, which is why receiver returns end(). substr(9) cuts
  // off "realtime:", so the topic has to carry that prefix.
  void closeChannel(const std::string& topic, const std::string& message) {
    auto it = joins_.find(topic);
    std::string joinRef = it == joins_.end() ? "" : it->second.joinRef;
    send(topic, "system",
         {{"message", message}, {"status", "error"}, {"extension", "system"}, {"channel", topic.substr(9)}}, nullptr,
         joinRef);
    send(topic, "phx_close", json::object(), nullptr, joinRef);
    joins_.erase(topic);
  }

  asio::awaitable<void> writer() {
    auto self = shared_from_this();
    try {
      while (!closed_) {
        if (outbox_.empty()) {
          boost::system::error_code ec;
          // No wake-up is lost between the empty check and this wait: send runs on the same
          // executor and cannot step in before the coroutine suspends. After waking, the loop
          // tests closed_ and the queue again.
          signal_.expires_at(asio::steady_timer::time_point::max());
          co_await signal_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
          continue;
        }
        // The frame is moved out first, so its buffer belongs to this coroutine for the whole
        // write while send may append further frames.
        std::string frame = std::move(outbox_.front());
        outbox_.pop_front();
        ws_.text(true);
        co_await ws_.async_write(asio::buffer(frame), asio::use_awaitable);
      }
    } catch (const std::exception& e) {
      spdlog::debug("[realtime] write failed: {}", e.what());
    }
  }

  void handleText(const std::string& text) {
    json msg = gym::parseJsonOrDiscarded(text);
    std::string topic, event, joinRef;
    json payload, ref;
    // The array form is the 2.0.0 layout and the object form the 1.0.0 one, but both are accepted
    // whatever version was negotiated. ref is kept as raw JSON so that the reply echoes a number
    // as a number.
    if (msg.is_array() && msg.size() == 5) {
      joinRef = msg[0].is_string() ? msg[0].get<std::string>() : "";
      ref = msg[1];
      topic = msg[2].is_string() ? msg[2].get<std::string>() : "";
      event = msg[3].is_string() ? msg[3].get<std::string>() : "";
      payload = msg[4];
    } else if (msg.is_object()) {
      joinRef = jstr(msg, "join_ref");
      ref = msg.contains("ref") ? msg["ref"] : json(nullptr);
      topic = jstr(msg, "topic");
      event = jstr(msg, "event");
      payload = msg.contains("payload") ? msg["payload"] : json::object();
    } else {
      spdlog::warn("[realtime] ignoring a frame that is not a message");
      return;
    }
    handle(topic, event, payload, ref, joinRef);
  }

  // Protocol 2.0.0 sends user broadcasts as binary frames.
  void handleBinary(const std::string& data) {
    // Read as unsigned, since a length above 127 could turn negative as a plain char.
    auto u8 = [&](size_t i) { return static_cast<unsigned char>(data[i]); };
    if (data.size() < 7 || u8(0) != 3) return;
    size_t joinLen = u8(1), refLen = u8(2), topicLen = u8(3), eventLen = u8(4), metaLen = u8(5);
    int encoding = u8(6);
    size_t off = 7;
    // After 7 header bytes come join reference, reference, topic, event, metadata and body.
    // Lengths 1, 1, 16, 3 and 0 need at least 7 + 21 = 28 bytes, and the body starts at offset 28.
    // The metadata is skipped.
    if (data.size() < off + joinLen + refLen + topicLen + eventLen + metaLen) return;
    std::string joinRef = data.substr(off, joinLen);
    off += joinLen;
    std::string ref = data.substr(off, refLen);
    off += refLen;
    std::string topic = data.substr(off, topicLen);
    off += topicLen;
    std::string event = data.substr(off, eventLen);
    off += eventLen + metaLen;
    std::string body = data.substr(off);
    // Encoding 1 means the body is JSON; otherwise it is passed on as one string.
    json inner = encoding == 1 ? gym::parseJsonOrDiscarded(body) : json(body);
    if (inner.is_discarded()) return;
    handle(topic, "broadcast", {{"type", "broadcast"}, {"event", event}, {"payload", inner}},
           ref.empty() ? json(nullptr) : json(ref), joinRef);
  }

  // Checks a token for a topic; returns the refusal reason, empty when allowed.
  std::string authorise(const std::string& topic, const std::string& token, bool isPrivate, Join& join) {
    // For "realtime:user:42" this leaves "user:42", which an authenticated token opens when its
    // subject is 42; service_role opens any private topic. A public topic needs no token, but one
    // that is sent must verify. The token's fields are stored in join before the role check, so
    // callers must discard join on refusal.
    std::string sub = topic.substr(9);
    std::string denied = "You do not have permissions to read from this Channel topic: " + sub;
    // A user's channel carries their notifications: nobody listens or sends on it in public.
    if (!isPrivate && sub.rfind("user:", 0) == 0) return denied;
    if (token.empty()) return isPrivate ? denied : "";
    auto v = app_.jwt.verify(token);
    if (!v.claims) return v.expired ? "Token has expired 0 seconds ago" : "Invalid JWT: " + v.error;
    const json& c = *v.claims;
    std::string role = jstr(c, "role");
    join.role = role;
    join.userId = jstr(c, "sub");
    join.tokenExp = c.contains("exp") && c["exp"].is_number() ? c["exp"].get<long long>() : 0;
    if (!isPrivate || role == "service_role") return "";
    if (role == "authenticated" && !join.userId.empty() && sub == "user:" + join.userId) return "";
    return denied;
  }

  void handle(const std::string& topic, const std::string& event, const json& payload, const json& ref,
              const std::string& joinRef) {
    if (topic == "phoenix" && event == "heartbeat") {
      reply(topic, ref, "", "ok", json::object());
      return;
    }
    if (event == "phx_join") {
      json cfg = payload.is_object() && payload.contains("config") ? payload["config"] : json::object();
      if (!cfg.is_object()) cfg = json::object();
      json bc = cfg.contains("broadcast") && cfg["broadcast"].is_object() ? cfg["broadcast"] : json::object();
      Join join;
      join.joinRef = joinRef;
      // Only a literal true counts; a missing value or the string "true" gives a public join.
      join.isPrivate = cfg.contains("private") && cfg["private"] == true;
      join.self = bc.contains("self") && bc["self"] == true;
      join.ack = bc.contains("ack") && bc["ack"] == true;
      // Has to come before authorise, whose substr(9) throws on a topic shorter than the prefix.
      if (topic.rfind("realtime:", 0) != 0) {
        reply(topic, ref, joinRef, "error", {{"reason", "Topic must start with realtime:"}});
        return;
      }
      std::string refusal = authorise(topic, jstr(payload, "access_token"), join.isPrivate, join);
      if (!refusal.empty()) {
        spdlog::info("[realtime] join refused for {}", topic.substr(9));
        reply(topic, ref, joinRef, "error", {{"reason", "Unauthorized: " + refusal}});
        return;
      }
      // Joining a topic again replaces the earlier join together with its reference and token
      // data.
      joins_[topic] = join;
      reply(topic, ref, joinRef, "ok", {{"postgres_changes", json::array()}});
      return;
    }
    auto it = joins_.find(topic);
    if (event == "access_token") {
      if (it == joins_.end()) return;
      // Works on a copy that is stored once the new token passes; a refused token closes the
      // channel. On a public topic an empty token passes and leaves the old role and expiry in
      // place.
      Join updated = it->second;
      std::string refusal = authorise(topic, jstr(payload, "access_token"), updated.isPrivate, updated);
      if (!refusal.empty()) {
        closeChannel(topic, refusal);
        return;
      }
      it->second = updated;
      return;
    }
    if (event == "phx_leave") {
      // Leaving is acknowledged even when the topic was not joined; phx_close follows only for a
      // real join.
      reply(topic, ref, joinRef, "ok", json::object());
      if (it != joins_.end()) {
        send(topic, "phx_close", json::object(), nullptr, it->second.joinRef);
        joins_.erase(it);
      }
      return;
    }
    if (event == "broadcast") {
      if (it == joins_.end()) {
        reply(topic, ref, joinRef, "error", {{"reason", "unmatched topic"}});
        return;
      }
      if (it->second.isPrivate && it->second.role != "service_role") {
        spdlog::info("[realtime] broadcast refused for {}", topic.substr(9));
        reply(topic, ref, joinRef, "error",
              {{"reason",
                "Unauthorized: You do not have permissions to write to this Channel topic: " + topic.substr(9)}});
        return;
      }
      if (it->second.ack) reply(topic, ref, joinRef, "ok", json::object());
      // This reaches the sending socket as well, where onPeerBroadcast drops it unless the join
      // asked for self.
      app_.realtime->deliverPeer(topic, payload, this, it->second.isPrivate);
      return;
    }
    if (event == "presence" || event == "phx_close") return;
    spdlog::debug("[realtime] ignoring event {}", event);
  }

  App& app_;
  websocket::stream<beast::tcp_stream> ws_;
  std::string vsn_;
  asio::steady_timer signal_;
  std::deque<std::string> outbox_;
  std::map<std::string, Join> joins_;
  bool closed_ = false;
};

void RealtimeHub::add(const std::shared_ptr<WsSession>& s) {
  std::lock_guard g(mu_);
  sessions_[s.get()] = s;
}

void RealtimeHub::remove(WsSession* s) {
  std::lock_guard g(mu_);
  sessions_.erase(s);
}

std::vector<std::shared_ptr<WsSession>> RealtimeHub::live() {
  std::vector<std::shared_ptr<WsSession>> out;
  std::lock_guard g(mu_);
  // lock() yields null for a session that is being destroyed, which is then skipped. The strong
  // pointers returned let callers post after the mutex is released.
  for (auto& [_, w] : sessions_)
    if (auto s = w.lock()) out.push_back(s);
  return out;
}

void RealtimeHub::deliver(const std::string& topic, const std::string& event, const json& payload, bool isPrivate) {
  for (auto& s : live())
    asio::post(s->ws().get_executor(),
               [s, topic, event, payload, isPrivate] { s->onBroadcast(topic, event, payload, isPrivate); });
}

void RealtimeHub::deliverPeer(const std::string& topic, const json& message, const WsSession* from, bool isPrivate) {
  for (auto& s : live())
    asio::post(s->ws().get_executor(),
               [s, topic, message, from, isPrivate] { s->onPeerBroadcast(topic, message, from, isPrivate); });
}

asio::awaitable<void> realtimeSession(App& app, beast::tcp_stream stream, http::request<http::string_body> req) {
  std::string target(req.target());
  size_t q = target.find('?');
  auto params = parseQuery(q == std::string::npos ? "" : target.substr(q + 1));
  std::string key, vsn = "1.0.0";
  for (const auto& [k, v] : params) {
    if (k == "apikey") key = v;
    if (k == "vsn") vsn = v;
  }
  // The query parameter wins over the apikey header, which serves as fallback.
  if (key.empty()) key = std::string(req["apikey"]);
  auto k = app.jwt.verify(key);
  std::string role = k.claims ? k.claims->value("role", "") : "";
  bool keyOk = k.claims && (role == "anon" || role == "authenticated" || role == "service_role");
  // A bad key gives 401, even if the version is wrong too; a good key with an unknown version
  // gives 400. Both are answered as plain HTTP, so this must come before the stream is moved into
  // the session.
  if (!keyOk || (vsn != "1.0.0" && vsn != "2.0.0")) {
    http::response<http::string_body> res{keyOk ? http::status::bad_request : http::status::unauthorized,
                                          req.version()};
    res.set(http::field::content_type, "application/json");
    res.body() = keyOk ? R"({"message":"Unsupported protocol version"})" : R"({"message":"Invalid API key"})";
    res.prepare_payload();
    res.keep_alive(false);
    co_await http::async_write(stream, res, asio::use_awaitable);
    co_return;
  }
  auto session = std::make_shared<WsSession>(app, std::move(stream), vsn);
  session->ws().set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  // A message over 1 MiB makes the read fail, which ends the session.
  session->ws().read_message_max(1 << 20);
  try {
    // The upgrade request was already read from the stream, so it is handed to accept instead of
    // being read again.
    co_await session->ws().async_accept(req, asio::use_awaitable);
  } catch (const boost::system::system_error& e) {
    spdlog::debug("[realtime] handshake failed: {}", e.code().message());
    co_return;
  }
  co_await session->run();
}

static void listenLoop(App& app) {
  auto hub = app.realtime;
  int backoff = 1;
  while (!hub->stopping) {
    PGconn* c = PQconnectdb(app.settings.db.c_str());
    if (PQstatus(c) != CONNECTION_OK) {
      spdlog::warn("[realtime] cannot listen for broadcasts: {}", PQerrorMessage(c));
      PQfinish(c);
      // Sleeps in steps of 100 ms so that a stop is noticed quickly. The pauses after repeated
      // failures are 1, 2, 4, 8 and then 10 seconds.
      for (int i = 0; i < backoff * 10 && !hub->stopping; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      backoff = std::min(backoff * 2, 10);
      continue;
    }
    backoff = 1;
    PQclear(PQexec(c, "listen standin_broadcast"));
    while (!hub->stopping && PQstatus(c) == CONNECTION_OK) {
      pollfd pfd{PQsocket(c), POLLIN, 0};
      // The 250 ms timeout exists so that stopping is checked while no notifications arrive.
      // Leaving the inner loop on an error closes the connection and starts over with a new one.
      int n = poll(&pfd, 1, 250);
      if (n < 0) break;
      if (n == 0) continue;
      if (!PQconsumeInput(c)) break;
      // One read may bring several notifications, so they are drained before polling again.
      while (PGnotify* note = PQnotifies(c)) {
        json m = gym::parseJsonOrDiscarded(note->extra ? note->extra : "");
        PQfreemem(note);
        if (!m.is_object() || !m.contains("topic") || !m["topic"].is_string()) {
          spdlog::warn("[realtime] ignoring a malformed broadcast");
          continue;
        }
        std::string event = m.contains("event") && m["event"].is_string() ? m["event"].get<std::string>() : "";
        // Anything but an explicit false counts as private, so a message without the flag does not
        // reach public subscribers.
        bool isPrivate = !m.contains("private") || m["private"] != false;
        json payload = m.contains("payload") ? m["payload"] : json(nullptr);
        // The database sends the topic without the prefix under which sockets join.
        hub->deliver("realtime:" + m["topic"].get<std::string>(), event, payload, isPrivate);
      }
    }
    PQfinish(c);
  }
}

void startRealtime(App& app, asio::io_context&) {
  app.realtime = std::make_shared<RealtimeHub>();
  app.realtime->listener = std::thread([&app] { listenLoop(app); });
}

void stopRealtime(App& app) {
  if (!app.realtime) return;
  // Set before the join, or the thread would have no reason to return. The thread uses app by
  // reference, so app must outlive this call.
  app.realtime->stopping = true;
  if (app.realtime->listener.joinable()) app.realtime->listener.join();
}

}  // namespace standin
