#pragma once
// Realtime client: the backend's WebSocket protocol (Phoenix frames, vsn 1.0.0,
// JSON objects {topic, event, payload, ref, join_ref}). Channels "realtime:<name>"
// are joined with {config: {broadcast, presence, postgres_changes, private},
// access_token}; broadcast events are dispatched by their event name; a
// heartbeat goes out every 25 s and a missing reply reconnects; the socket
// reconnects with back-off (1, 2, 5, then every 10 s) and rejoins its
// channels, reporting "SUBSCRIBED" again; a new access token is pushed to
// joined channels as an "access_token" message.
//
// Status values passed to a channel's status handler: "SUBSCRIBED",
// "CHANNEL_ERROR" (with a reason), "TIMED_OUT", "CLOSED".
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace gym::backend {

using Json = nlohmann::json;

struct RealtimeOptions {
  std::chrono::milliseconds heartbeatInterval{25000};
  std::vector<std::chrono::milliseconds> reconnectAfter{std::chrono::milliseconds(1000),
                                                        std::chrono::milliseconds(2000),
                                                        std::chrono::milliseconds(5000),
                                                        std::chrono::milliseconds(10000)};
  std::chrono::milliseconds joinTimeout{10000};
  std::chrono::milliseconds connectTimeout{10000};
};

class RealtimeClient;

class RealtimeChannel : public std::enable_shared_from_this<RealtimeChannel> {
 public:
  using BroadcastHandler = std::function<void(const Json& payload)>;
  using StatusHandler = std::function<void(const std::string& status, const std::string& reason)>;

  // Handler of broadcast `event` ("*" for every event); receives the inner payload.
  RealtimeChannel& onBroadcast(std::string event, BroadcastHandler handler);
  // Joins (and rejoins after each reconnection), reporting every status.
  void subscribe(StatusHandler handler = {});
  // Sends a broadcast on the joined channel.
  void sendBroadcast(const std::string& event, const Json& payload);

  const std::string& topic() const { return topic_; }
  const std::string& state() const { return state_; }

 private:
  friend class RealtimeClient;
  RealtimeChannel(std::weak_ptr<RealtimeClient> client, std::string topic, bool isPrivate)
      : client_(std::move(client)), topic_(std::move(topic)), private_(isPrivate) {}
  void setStatus(const std::string& status, const std::string& reason = {});

  std::weak_ptr<RealtimeClient> client_;
  std::string topic_;
  bool private_;
  std::string state_ = "closed";  // closed, joining, joined, errored, leaving
  bool wanted_ = false;           // subscribe() was called and not removed
  std::string joinRef_;
  std::vector<std::pair<std::string, BroadcastHandler>> handlers_;
  StatusHandler status_;
  int joinGeneration_ = 0;
  int rejoinTries_ = 0;
};

class RealtimeClient : public std::enable_shared_from_this<RealtimeClient> {
 public:
  // `baseUrl` is the backend URL; the socket goes to
  // ws(s)://host/realtime/v1/websocket?apikey=<key>&vsn=1.0.0.
  RealtimeClient(boost::asio::any_io_executor executor, std::string baseUrl, std::string apiKey,
                 RealtimeOptions options = {});
  ~RealtimeClient();

  std::shared_ptr<RealtimeChannel> channel(const std::string& name, bool isPrivate = true);
  // Leaves and forgets the channel; the socket closes when none is left.
  void removeChannel(const std::shared_ptr<RealtimeChannel>& channel);
  void removeAllChannels();
  // The access token for joins; a change is pushed to every joined channel.
  void setAuth(std::optional<std::string> token);
  // Drops the current connection the way a lost network does; the client
  // reconnects with its back-off.
  void dropConnection();
  bool isConnected() const;
  std::string endpointUrl() const;
  std::size_t channelCount() const { return channels_.size(); }

 private:
  friend class RealtimeChannel;
  struct Socket;
  void ensureRunning();
  boost::asio::awaitable<void> run();
  boost::asio::awaitable<void> heartbeat(std::shared_ptr<Socket> socket);
  boost::asio::awaitable<void> joinTimeout(std::shared_ptr<RealtimeChannel> channel, int generation);
  void scheduleRejoin(const std::shared_ptr<RealtimeChannel>& channel);
  void startWriter(const std::shared_ptr<Socket>& socket);
  bool anyWanted() const;
  std::chrono::milliseconds backoff(int tries) const;
  void push(Json message);
  void sendJoin(const std::shared_ptr<RealtimeChannel>& channel);
  void handleMessage(const std::string& text);
  void onSocketLost(const std::string& reason);
  std::string nextRef();

  boost::asio::any_io_executor ex_;
  std::string baseUrl_;
  std::string apiKey_;
  RealtimeOptions options_;
  std::optional<std::string> token_;
  std::vector<std::shared_ptr<RealtimeChannel>> channels_;
  std::shared_ptr<Socket> socket_;
  bool running_ = false;
  bool stopped_ = false;
  long long ref_ = 0;
  std::optional<std::string> pendingHeartbeat_;
  struct Wake;
  std::shared_ptr<Wake> wake_;
};

}  // namespace gym::backend
