/*
 * Stands in for stores::SyncPort in store tests: calls are answered from memory, and the test
 * reads the public counters and lists afterwards. Fields such as online, unsynced and failEnqueue
 * set what later calls answer. Table listeners run when the test calls endCycleChanging, on its
 * own stack, and mirrorsQueuedCall answers from what enqueueRpc put into queued.
 */
#pragma once
// A sync port that records what the stores ask of it and never talks to a
// backend. Cycles answer at once unless `flushHangs` holds syncIfConnected.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "stores/sync_port.hpp"
#include "sync/tables.hpp"

namespace gym::test {

class FakeSyncPort : public stores::SyncPort {
 public:
  // Keeps a reference to io for the timer in syncIfConnected, so the io_context has to outlive the
  // port.
  explicit FakeSyncPort(boost::asio::io_context& io) : io_(io) {}

  int initialized = 0, stopped = 0, drained = 0, syncs = 0, flushes = 0, failuresCleared = 0;
  int backgroundSyncs = 0, deferredSyncs = 0, awaitedSyncs = 0, statusRefreshes = 0;
  std::vector<std::vector<std::string>> scopes;
  std::vector<std::pair<std::string, std::string>> marked;  // table, id
  std::vector<std::pair<std::string, Json>> queued;         // fn, args
  std::map<std::string, Rollback> rollbacks;
  // Starts as a known zero; a test may set nullopt, which countUnsyncedChanges hands on as it is.
  std::optional<std::int64_t> unsynced = 0;
  bool online = true;
  bool flushHangs = false;
  bool failEnqueue = false;
  std::function<void()> cycleListener;

  void initialize() override { ++initialized; }
  void stop() override { ++stopped; }
  boost::asio::awaitable<void> stopForSignOut() override {
    ++drained;
    co_return;
  }
  void clearFailures() override { ++failuresCleared; }
  std::optional<std::int64_t> countUnsyncedChanges() override { return unsynced; }

  boost::asio::awaitable<void> sync() override {
    ++syncs;
    co_return;
  }
  boost::asio::awaitable<void> syncIfConnected() override {
    ++flushes;
    if (flushHangs) {
      // The largest time point keeps the wait from ending by itself. If it is aborted,
      // redirect_error puts the error into ec instead of throwing it into the coroutine.
      boost::asio::steady_timer never(io_, boost::asio::steady_timer::time_point::max());
      boost::system::error_code ec;
      co_await never.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
  }
  boost::asio::awaitable<void> syncAfterWrite() override {
    ++awaitedSyncs;
    co_return;
  }
  boost::asio::awaitable<void> setActiveGyms(std::vector<std::string> ids) override {
    scopes.push_back(std::move(ids));
    co_return;
  }
  void requestBackgroundSync(const std::string&) override { ++backgroundSyncs; }
  void scheduleAfterUndoWindow(const std::string&) override { ++deferredSyncs; }
  bool isOnline() override { return online; }
  // There is one slot: a later registration replaces the earlier listener. The returned function
  // captures this, so it must not run after the port is gone.
  std::function<void()> onCycleFinished(std::function<void()> fn) override {
    cycleListener = std::move(fn);
    return [this] { cycleListener = nullptr; };
  }

  std::vector<std::function<void(const std::set<std::string>&)>> tableListeners;
  // Listeners stay for the life of the port, so whatever they capture has to outlive the last
  // endCycleChanging.
  std::function<void()> onTablesChanged(std::function<void(const std::set<std::string>&)> fn) override {
    tableListeners.push_back(std::move(fn));
    return [] {};
  }
  // A cycle that changed `tables` ends.
  void endCycleChanging(const std::set<std::string>& tables) {
    for (auto& l : tableListeners) l(tables);
  }

  void markPendingSync(const std::string& table, const std::string& id) override { marked.emplace_back(table, id); }
  std::string enqueueRpc(const std::string& fn, const Json& args) override {
    // Thrown before the call is recorded, so a refused call leaves queued unchanged.
    if (failEnqueue) throw std::runtime_error("queue unavailable");
    queued.emplace_back(fn, args);
    // The size is read after the insertion, so the first call on an empty queue is answered with
    // call-1.
    return "call-" + std::to_string(queued.size());
  }
  void refreshRpcQueueStatus() override { ++statusRefreshes; }
  // Calls leave `queued` when a test says they were replayed or given up.
  bool mirrorsQueuedCall(const std::string& table, const std::string& id) override {
    for (const auto& [fn, args] : queued)
      if (sync::callMirrorsRow(fn, args, table, id)) return true;
    return false;
  }
  // Keeps one rollback for each fn, the latest, for the test to run by hand; the predicate is
  // dropped.
  void onCallGivenUp(const std::string& fn, Rollback rollback, std::function<bool(std::exception_ptr)>) override {
    rollbacks[fn] = std::move(rollback);
  }

 private:
  boost::asio::io_context& io_;
};

}  // namespace gym::test
