/*
 * Lets the account stores drive the sync service through SyncControl. Most calls are passed
 * straight on; clearing failures also resets the sync status, and cycle listeners are filtered out
 * of the engine's general state changes. The factory gives null as long as no sync service exists.
 */
#include "stores/sync_control.hpp"

#include <spdlog/spdlog.h>

#include "sync/module.hpp"
#include "sync/service.hpp"
#include "sync/store.hpp"

namespace gym::stores {

namespace {

// The sync module's facade behind the account stores' interface.
class ServiceSyncControl : public SyncControl {
 public:
  explicit ServiceSyncControl(std::shared_ptr<sync::SyncService> service) : service_(std::move(service)) {}

  void initialize() override { service_->initialize(); }
  void stop() override { service_->stop(); }
  boost::asio::awaitable<void> stopForSignOut() override { co_await service_->stopAndDrain(); }
  boost::asio::awaitable<void> sync() override { co_await service_->sync(); }
  boost::asio::awaitable<void> syncIfConnected() override { co_await service_->syncIfConnected(); }
  boost::asio::awaitable<void> setActiveGyms(std::vector<std::string> gymIds) override {
    co_await service_->setActiveGyms(std::move(gymIds));
  }
  void requestBackgroundSync(const std::string& storeTag) override { service_->requestBackgroundSync(storeTag); }
  void markPendingSync(const std::string& table, const std::string& id) override {
    service_->local().markPendingSync(table, id);
  }
  void clearFailures() override {
    service_->failures().clearFailures();
    // The status store may not exist, in which case only the failure list is emptied.
    if (auto store = sync::syncStore()) store->resetForSignOut();
  }
  std::optional<std::int64_t> countUnsyncedChanges() override { return service_->local().countUnsyncedChanges(); }
  bool isOnline() override { return service_->isOnline(); }
  std::function<void()> onCycleFinished(std::function<void()> fn) override {
    // Starts from the current time stamp, so a cycle finished before subscribing is not reported.
    // It is shared because the callback may be copied and all copies must see the same value.
    auto last = std::make_shared<std::optional<std::int64_t>>(service_->engine().getState().lastSyncAtMs);
    return service_->engine().subscribe([fn = std::move(fn), last](const sync::SyncEngineState& state) {
      // Other state changes leave the time stamp alone: with 1000 remembered, a state still at
      // 1000 is ignored and one at 2000 calls `fn`.
      if (state.lastSyncAtMs == *last) return;
      *last = state.lastSyncAtMs;
      // Runs after the new time is remembered, so a state change caused by `fn` itself does not
      // report the same cycle again.
      fn();
    });
  }

 private:
  std::shared_ptr<sync::SyncService> service_;
};

}  // namespace

std::shared_ptr<SyncControl> makeServiceSyncControl() {
  auto service = sync::syncService();
  if (!service) return nullptr;
  return std::make_shared<ServiceSyncControl>(std::move(service));
}

}  // namespace gym::stores
