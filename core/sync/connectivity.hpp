#pragma once
// Connectivity as the engine reads it: a snapshot and a stream of changes.
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

namespace gym::platform {
class Connectivity;
}

namespace gym::sync {

struct ConnectivitySnapshot {
  std::optional<bool> isConnected;
  std::optional<bool> isInternetReachable;
};
// Online unless one of the two is false.
bool isOnlineSnapshot(const ConnectivitySnapshot& snapshot);

class ConnectivitySource {
 public:
  using Listener = std::function<void(const ConnectivitySnapshot&)>;
  virtual ~ConnectivitySource() = default;
  virtual ConnectivitySnapshot fetch() = 0;
  // Listeners are called on the core loop; yields the unsubscribe function.
  virtual std::function<void()> subscribe(Listener listener) = 0;
};

// A source set by hand (tests, and the base of the desktop source).
class ManualConnectivity : public ConnectivitySource {
 public:
  explicit ManualConnectivity(bool online = true) : online_(online) {}
  ConnectivitySnapshot fetch() override { return {online_, std::nullopt}; }
  std::function<void()> subscribe(Listener listener) override;
  // Sets the flag and tells every listener (an "online"/"offline" event).
  void set(bool online);
  bool online() const { return online_; }

 private:
  bool online_;
  int nextId_ = 0;
  std::shared_ptr<std::map<int, Listener>> listeners_ = std::make_shared<std::map<int, Listener>>();
};

// The desktop source: the host's network monitor, with its changes brought
// onto the core loop.
std::shared_ptr<ManualConnectivity> makePlatformConnectivity(std::shared_ptr<platform::Connectivity> monitor,
                                                             boost::asio::any_io_executor executor);

}  // namespace gym::sync
