#pragma once
// syncService: the facade through which the stores talk to the sync engine,
// with the desktop's hooks (failure list, call status, dead-letter event and
// the rollbacks that the dues and clinical-services stores register).
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "sync/engine.hpp"
#include "sync/failures.hpp"
#include "sync/local_store.hpp"

namespace gym::backend {
class BackendClient;
}

namespace gym::sync {

struct RpcQueueStatus {
  std::int64_t pendingCount = 0;
  std::optional<std::string> lastFailedFn;
};

// Remembers ids in order of first sight; true the first time an id is offered.
class SeenOnceSet {
 public:
  explicit SeenOnceSet(std::size_t capacity = 200) : capacity_(capacity) {}
  bool operator()(const std::string& id);

 private:
  std::size_t capacity_;
  std::vector<std::string> order_;
};

// What a rollback of a set-aside call may do.
struct RollbackOps {
  std::function<void(const std::string& table, const std::string& id)> deleteMirrorRow;
  std::function<void(const std::string& table, const std::string& id)> hardDeleteRow;
  std::function<void(const std::string& table, const nlohmann::json& row, std::exception_ptr error)> recordFailure;
};
// Undoes the local effect of a set-aside call; must not throw.
using Rollback = std::function<void(const QueuedRpc& call, std::exception_ptr error, const RollbackOps& ops)>;

// What the store that queues a procedure registers for it.
struct ProcedureHooks {
  // Run once when a call of the procedure is set aside.
  Rollback rollback;
  // Business refusals: a call the backend refuses for such a reason is set
  // aside at once instead of waiting for its five attempts. Unset: none.
  std::function<bool(std::exception_ptr)> refusedForGood;
};

class SyncService : public std::enable_shared_from_this<SyncService> {
 public:
  struct Options {
    boost::asio::any_io_executor executor;
    std::shared_ptr<SyncLocalStore> local;
    std::shared_ptr<SyncBackend> backend;
    // The client the pull reads with; unset: no pull.
    std::function<std::shared_ptr<backend::BackendClient>()> client;
    std::shared_ptr<ConnectivitySource> connectivity;
    std::shared_ptr<Timers> timers;
    std::string label = "gym-desktop-sync";
    double intervalMs = 300000;
    double userFetchTimeoutMs = 5000;
    double connectivityDebounceMs = 1000;
    double cycleTimeoutMs = 120000;
    // How long sign-out waits for a running cycle before it cuts it off.
    std::int64_t signOutDrainMs = 3000;
  };
  static std::shared_ptr<SyncService> create(Options options);

  void initialize();
  void stop();
  // Sign-out: stop (no cycle starts until the next initialize), let a running
  // cycle finish for a short while, then cut it off, so that nothing writes
  // after the wipe and sign-out never waits for a slow pull.
  boost::asio::awaitable<void> stopAndDrain();
  boost::asio::awaitable<void> sync();
  boost::asio::awaitable<void> syncAfterWrite();
  boost::asio::awaitable<void> syncIfConnected();
  boost::asio::awaitable<void> setActiveGyms(std::vector<std::string> gymIds);
  // Starts syncAfterWrite without waiting; a failure is logged under `storeTag`.
  void requestBackgroundSync(const std::string& storeTag);
  // Runs syncAfterWrite after the undo window of a soft delete.
  void scheduleAfterUndoWindow(const std::string& storeTag);

  // What sign-out would throw away: queued calls still pending, entries of
  // the failure list and unsynced rows; none when they cannot be counted.
  std::optional<std::int64_t> countSignOutChanges();

  void refreshRpcQueueStatus();
  // Forgets the last failed call and counts the queue again (sign-out and
  // every session start).
  void resetRpcQueueStatus();
  std::function<void()> subscribeRpcQueueStatus(std::function<void(const RpcQueueStatus&)> listener);
  std::function<void()> subscribeRpcDeadLetter(
      std::function<void(const QueuedRpc& call, std::exception_ptr error)> listener);
  RpcQueueStatus rpcQueueStatus() const { return status_; }

  // Tells `listener`, once at the end of each cycle (finished or failed), the
  // tables whose rows changed in the local database since the last such
  // report; nothing when none changed. Answers the unsubscribe.
  std::function<void()> subscribeChangedTables(std::function<void(const std::set<std::string>& tables)> listener);

  // Registers (or replaces) the hooks of a queued procedure by its name.
  void registerProcedure(const std::string& fn, ProcedureHooks hooks);

  boost::asio::any_io_executor executor() const { return options_.executor; }
  SyncEngine& engine() { return *engine_; }
  std::shared_ptr<SyncEngine> enginePtr() { return engine_; }
  FailureList& failures() { return failures_; }
  SyncLocalStore& local() { return *local_; }
  ConnectivitySource& connectivity() { return *connectivity_; }
  bool isOnline() { return isOnlineSnapshot(connectivity_->fetch()); }

  // Pull scope and generation.
  const std::vector<std::string>& activeGymScope() const { return activeGymScope_; }
  std::uint64_t pullGeneration() const { return pullGeneration_; }
  // True while a pull of `generation` may still write.
  bool pullCurrent(std::uint64_t generation) const { return generation == pullGeneration_; }

 private:
  explicit SyncService(Options options);
  SyncHooks makeHooks();
  void retractResolvedFailures(const std::string& table);
  void emitDeadLetter(const QueuedRpc& call, std::exception_ptr error);
  const ProcedureHooks* hooksOf(const std::string& fn) const;
  void runRollback(const QueuedRpc& call, std::exception_ptr error);
  void parkRefusedRpc(const QueuedRpc& call, std::exception_ptr error);
  void trackChangedTables();
  void reportChangedTables();

  Options options_;
  std::shared_ptr<SyncLocalStore> local_;
  std::shared_ptr<ConnectivitySource> connectivity_;
  std::shared_ptr<SyncEngine> engine_;
  FailureList failures_;
  RpcQueueStatus status_;
  SeenOnceSet rpcDeadLetterOnce_{200};
  std::vector<std::string> activeGymScope_;
  std::uint64_t pullGeneration_ = 0;
  std::map<std::string, ProcedureHooks, std::less<>> procedures_;
  int nextId_ = 0;
  std::vector<std::pair<int, std::function<void(const RpcQueueStatus&)>>> statusListeners_;
  std::vector<std::pair<int, std::function<void(const QueuedRpc&, std::exception_ptr)>>> deadLetterListeners_;
  // Tables changed since the last report, filled by the database's row hook.
  std::shared_ptr<std::set<std::string>> changedTables_ = std::make_shared<std::set<std::string>>();
  std::vector<std::pair<int, std::function<void(const std::set<std::string>&)>>> changedTablesListeners_;
};

}  // namespace gym::sync
