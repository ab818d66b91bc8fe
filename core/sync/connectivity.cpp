/*
 * Keeps an online flag that listeners can follow, and feeds it from the host's network monitor. A
 * change from the monitor is posted to the executor, set on the source there and handed to the
 * listeners as a snapshot.
 */
#include "sync/connectivity.hpp"

#include <vector>

#include <boost/asio/post.hpp>

#include "platform/platform.hpp"

namespace gym::sync {

bool isOnlineSnapshot(const ConnectivitySnapshot& s) {
  // An unknown value is not false: {true, none} is online, {true, false} is offline.
  return !(s.isConnected == false || s.isInternetReachable == false);
}

std::function<void()> ManualConnectivity::subscribe(Listener listener) {
  const int id = nextId_++;
  (*listeners_)[id] = std::move(listener);
  std::weak_ptr<std::map<int, Listener>> weak = listeners_;
  return [weak, id] {
    if (auto l = weak.lock()) l->erase(id);
  };
}

void ManualConnectivity::set(bool online) {
  online_ = online;
  // Listeners are called from a copy, so one may subscribe or unsubscribe during the round without
  // upsetting the loop.
  std::vector<Listener> copy;
  for (auto& [id, l] : *listeners_) copy.push_back(l);
  const ConnectivitySnapshot snapshot{online, std::nullopt};
  for (auto& l : copy) l(snapshot);
}

std::shared_ptr<ManualConnectivity> makePlatformConnectivity(std::shared_ptr<platform::Connectivity> monitor,
                                                             boost::asio::any_io_executor executor) {
  auto source = std::make_shared<ManualConnectivity>(monitor ? monitor->online() : true);
  if (monitor) {
    std::weak_ptr<ManualConnectivity> weak = source;
    monitor->subscribe([weak, executor](bool online) {
      boost::asio::post(executor, [weak, online] {
        if (auto s = weak.lock()) s->set(online);
      });
    });
  }
  return source;
}

}  // namespace gym::sync
