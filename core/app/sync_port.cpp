// The stores' port over the sync service and its status store.
#include <boost/asio/awaitable.hpp>

#include "app/services.hpp"
#include "sync/service.hpp"
#include "sync/store.hpp"

namespace gym::app {

namespace {

// Mostly plain forwarding. The port adds three things: local writes are reported to the status
// store, a finished cycle is deduced from the engine's state, and clearing failures resets both
// objects. It keeps references and owns nothing, so the service and the status store must both
// outlive it.
class ServiceSyncPort : public stores::SyncPort {
 public:
  ServiceSyncPort(sync::SyncService& service, sync::SyncStore& status) : service_(service), status_(status) {}

  void initialize() override { service_.initialize(); }
  void stop() override { service_.stop(); }
  boost::asio::awaitable<void> stopForSignOut() override { co_await service_.stopAndDrain(); }
  // The service's failure record and the status store are separate state. Resetting only one would
  // leave the other describing the account that signed out.
  void clearFailures() override {
    service_.failures().clearFailures();
    status_.resetForSignOut();
  }
  std::optional<std::int64_t> countUnsyncedChanges() override { return service_.countSignOutChanges(); }

  boost::asio::awaitable<void> sync() override { co_await service_.sync(); }
  boost::asio::awaitable<void> syncIfConnected() override { co_await service_.syncIfConnected(); }
  boost::asio::awaitable<void> syncAfterWrite() override { co_await service_.syncAfterWrite(); }
  boost::asio::awaitable<void> setActiveGyms(std::vector<std::string> gymIds) override {
    co_await service_.setActiveGyms(std::move(gymIds));
  }
  void requestBackgroundSync(const std::string& storeTag) override { service_.requestBackgroundSync(storeTag); }
  void scheduleAfterUndoWindow(const std::string& storeTag) override { service_.scheduleAfterUndoWindow(storeTag); }
  bool isOnline() override { return service_.isOnline(); }
  std::function<void()> onCycleFinished(std::function<void()> fn) override {
    // The baseline is the sync time at subscription, so a cycle that ended earlier is not
    // reported. It sits behind a shared pointer because the lambda is const, and copies of it must
    // share one value.
    auto last = std::make_shared<std::optional<std::int64_t>>(service_.engine().getState().lastSyncAtMs);
    return service_.engine().subscribe([fn = std::move(fn), last](const sync::SyncEngineState& state) {
      // A state whose sync time has not moved is skipped. With a baseline of 1000, a state with
      // 1000 does nothing, the first one with 2000 calls fn, and further ones with 2000 are
      // silent.
      if (state.lastSyncAtMs == *last) return;
      *last = state.lastSyncAtMs;
      fn();
    });
  }

  std::function<void()> onTablesChanged(std::function<void(const std::set<std::string>&)> fn) override {
    return service_.subscribeChangedTables(std::move(fn));
  }

  // Local writes change what waits: the status store counts again.
  void markPendingSync(const std::string& table, const std::string& id) override {
    service_.local().markPendingSync(table, id);
    status_.noteLocalWrite();
  }
  std::string enqueueRpc(const std::string& fn, const Json& args) override {
    // The call is queued before the status store is told, so that its count can include it. If
    // queueing throws, nothing is announced.
    auto id = service_.local().enqueueRpc(fn, args);
    status_.noteLocalWrite();
    return id;
  }
  void refreshRpcQueueStatus() override { service_.refreshRpcQueueStatus(); }
  bool mirrorsQueuedCall(const std::string& table, const std::string& id) override {
    return service_.local().mirrorsQueuedCall(table, id);
  }
  void onCallGivenUp(const std::string& fn, Rollback rollback,
                     std::function<bool(std::exception_ptr)> refusedForGood) override {
    service_.registerProcedure(fn, sync::ProcedureHooks{std::move(rollback), std::move(refusedForGood)});
  }
  std::function<void()> onCallSetAside(
      std::function<void(const sync::QueuedRpc& call, std::exception_ptr error)> listener) override {
    return service_.subscribeRpcDeadLetter(std::move(listener));
  }

 private:
  sync::SyncService& service_;
  sync::SyncStore& status_;
};

}  // namespace

std::unique_ptr<stores::SyncPort> makeServiceSyncPort(sync::SyncService& service, sync::SyncStore& status) {
  return std::make_unique<ServiceSyncPort>(service, status);
}

}  // namespace gym::app
