#pragma once
// What the stores ask of the sync engine: one port, implemented over the sync
// service by the composition root (core/app) and by fakes in tests, so that the
// stores library does not link the engine.
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace gym::sync {
struct QueuedRpc;
struct RollbackOps;
}  // namespace gym::sync

namespace gym::stores {

class SyncPort {
 public:
  using Json = nlohmann::json;
  // Undoes the local effect of a set-aside call; must not throw.
  using Rollback =
      std::function<void(const sync::QueuedRpc& call, std::exception_ptr error, const sync::RollbackOps& ops)>;

  virtual ~SyncPort() = default;

  // ---- engine life (session store) ----
  // Starts the engine (timer and, when online, a first cycle); idempotent.
  virtual void initialize() = 0;
  // Stops the engine (a lost session).
  virtual void stop() = 0;
  // Sign-out: stops the engine and waits until no cycle can still write.
  virtual boost::asio::awaitable<void> stopForSignOut() = 0;
  // Empties the failure list and the sync status (sign-out).
  virtual void clearFailures() = 0;
  // Changes not yet on the backend (pending rows and queued calls); none
  // when they cannot be counted.
  virtual std::optional<std::int64_t> countUnsyncedChanges() = 0;

  // ---- cycles ----
  virtual boost::asio::awaitable<void> sync() = 0;
  virtual boost::asio::awaitable<void> syncIfConnected() = 0;
  // A cycle the caller waits for (answers after it ran or was skipped offline).
  virtual boost::asio::awaitable<void> syncAfterWrite() = 0;
  virtual boost::asio::awaitable<void> setActiveGyms(std::vector<std::string> gymIds) = 0;
  // A background cycle, not waited for; a failure is logged under `storeTag`.
  virtual void requestBackgroundSync(const std::string& storeTag) = 0;
  // A background cycle once the undo window of a soft delete has passed.
  virtual void scheduleAfterUndoWindow(const std::string& storeTag) = 0;
  virtual bool isOnline() = 0;
  // Called after every finished cycle; answers the unsubscribe.
  virtual std::function<void()> onCycleFinished(std::function<void()> fn) = 0;
  // Called once at the end of a cycle (finished or failed) with the local
  // tables whose rows changed since the last call; answers the unsubscribe.
  virtual std::function<void()> onTablesChanged(std::function<void(const std::set<std::string>& tables)> fn) = 0;

  // ---- local writes ----
  virtual void markPendingSync(const std::string& table, const std::string& id) = 0;
  // Queues a named procedure call; answers the queue row's id.
  virtual std::string enqueueRpc(const std::string& fn, const Json& args) = 0;
  // Counts the queued calls again and tells the status listeners, so that the
  // page learns at once that a call is waiting.
  virtual void refreshRpcQueueStatus() {}
  // True while a queued call mirrors the row (its expected effect, written by
  // the store): such a row is not the desk's to edit or delete until the call
  // has been replayed or given up.
  virtual bool mirrorsQueuedCall(const std::string& table, const std::string& id) = 0;
  // The rollback of a queued procedure, run once when one of its calls is set
  // aside; `refusedForGood` (optional) names business refusals that set a
  // call aside at once.
  virtual void onCallGivenUp(const std::string& fn, Rollback rollback,
                             std::function<bool(std::exception_ptr)> refusedForGood = {}) = 0;
  // Told of every call the engine sets aside (after its rollback); answers
  // the unsubscribe.
  virtual std::function<void()> onCallSetAside(
      std::function<void(const sync::QueuedRpc& call, std::exception_ptr error)> listener) {
    return [] {};
  }
};

}  // namespace gym::stores
