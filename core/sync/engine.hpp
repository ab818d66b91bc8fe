#pragma once
// The sync engine: cycles of replay, push, second replay and pull, one at a
// time, on a timer, when the network comes back and on request. Everything
// runs on the core loop; time comes from the injected Timers.
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "db/database.hpp"
#include "sync/backend.hpp"
#include "sync/connectivity.hpp"
#include "sync/local_store.hpp"
#include "sync/signal.hpp"
#include "sync/timers.hpp"

namespace gym::sync {

// One writable table of the push.
struct PushTableConfig {
  std::string tableName;
  // Local row → payload; none leaves the row out of this push. `nowMs` is the push time.
  std::function<std::optional<nlohmann::json>(const db::Row& row, std::int64_t nowMs)> mapRow;
  // True for a tombstone; unset: the table has only changes.
  std::function<bool(const db::Row& row)> isDelete;
  // True for a row to send as insert-if-absent: an upsert that leaves a row
  // the backend already holds untouched. Unset: every change merges.
  std::function<bool(const db::Row& row)> insertIfAbsent;
  std::string conflictTarget = "id";
};

struct SyncHooks {
  std::function<void()> onSyncStart;
  std::function<void()> onNoUser;
  std::function<void()> onSyncSuccess;
  std::function<void(std::exception_ptr)> onSyncError;
  std::function<void(const std::string& table, std::int64_t count)> onPushed;
  std::function<void(const std::string& table, const db::Row& row, std::exception_ptr)> onPushError;
  std::function<void(const std::string& table, const db::Row& row, std::exception_ptr)> onRowDeadLetter;
  std::function<void(const std::string& fn)> onRpcReplayed;
  std::function<void(const QueuedRpc& call, std::exception_ptr)> onRpcError;
  std::function<void(const QueuedRpc& call, std::exception_ptr)> onRpcDeadLetter;
};

struct SyncEngineConfig {
  std::shared_ptr<SyncBackend> backend;
  std::shared_ptr<ConnectivitySource> connectivity;
  std::shared_ptr<SyncLocalStore> localStore;
  std::vector<PushTableConfig> pushTables;
  std::function<boost::asio::awaitable<void>(std::string userId)> pull;
  SyncHooks hooks;
  double intervalMs = 300000;
  double userFetchTimeoutMs = 5000;
  double connectivityDebounceMs = 1000;
  double cycleTimeoutMs = 120000;
  std::string label = "sync";
  std::shared_ptr<Timers> timers;  // default: the system clock on the executor
};

struct SyncEngineState {
  bool isRunning = false;
  bool isSyncing = false;
  std::optional<std::int64_t> lastSyncAtMs;
  std::optional<std::string> lastError;
  // The failure behind lastError (for the user's message), or null.
  std::exception_ptr lastFailure;
  // The last cycle found nobody signed in and skipped its work: nothing was
  // sent or read, so nothing may be shown as synced.
  bool noUser = false;
};

inline constexpr int kRpcMaxAttempts = 5;
// The code of the SyncError a stage that overran the cycle's deadline fails with.
inline constexpr std::string_view kStageTimeoutCode = "stage_timeout";

class SyncEngine : public std::enable_shared_from_this<SyncEngine> {
 public:
  // Checks the configuration; throws SyncError "[<label>] ..." when it is invalid.
  static std::shared_ptr<SyncEngine> create(boost::asio::any_io_executor executor, SyncEngineConfig config);
  ~SyncEngine();

  void start();
  void stop();
  // stop(), and until the next start no cycle starts at all: a request
  // answers at once (sign-out, while the logout call runs and after the wipe).
  void stopUntilStart();
  // Gives up the running cycle and every stage still running in the
  // background: they write nothing more, call no hook and leave the state
  // alone. The next cycle still waits for them before it replays or pulls.
  void cutOff();
  // Completes after a cycle that starts after the call (a shared follow-up
  // while one runs). Never throws.
  boost::asio::awaitable<void> syncOnce();
  // Offline: returns at once. Online: joins the running cycle or starts one.
  boost::asio::awaitable<void> syncIfConnected();
  // Waits until no cycle and no cut-off stage of an earlier cycle runs.
  boost::asio::awaitable<void> drain();
  // drain() for at most `limitMs`; false when the time ran out first.
  boost::asio::awaitable<bool> drainWithin(std::int64_t limitMs);

  SyncEngineState getState() const { return state_; }
  std::function<void()> subscribe(std::function<void(const SyncEngineState&)> listener);

  // The completion handles, for callers that do not await.
  SignalPtr requestOnce();
  SignalPtr join();
  bool cycleRunning() const { return running_ != nullptr; }
  const std::string& label() const { return config_.label; }
  Timers& timers() { return *config_.timers; }

 private:
  SyncEngine(boost::asio::any_io_executor executor, SyncEngineConfig config);
  SignalPtr startCycle(SignalPtr done);
  SignalPtr stoppedAnswer();
  void onCycleEnd(const SignalPtr& done);
  boost::asio::awaitable<void> runCycle();
  boost::asio::awaitable<void> withDeadline(std::string stage, std::int64_t allowedMs,
                                            boost::asio::awaitable<void> work);
  static boost::asio::awaitable<void> stageUser(std::shared_ptr<SyncEngine> self,
                                                std::shared_ptr<std::optional<std::string>> user);
  static boost::asio::awaitable<void> stageDrain(std::shared_ptr<SyncEngine> self, bool afterPush,
                                                 std::shared_ptr<bool> complete, std::uint64_t epoch);
  static boost::asio::awaitable<void> stagePush(std::shared_ptr<SyncEngine> self, std::uint64_t epoch);
  static boost::asio::awaitable<void> stagePull(std::shared_ptr<SyncEngine> self, std::string userId,
                                                std::uint64_t epoch);
  boost::asio::awaitable<void> waitForStragglers();
  boost::asio::awaitable<bool> drainRpcQueue(bool afterPush, std::uint64_t epoch);
  boost::asio::awaitable<void> pushPendingRows(std::uint64_t epoch);
  boost::asio::awaitable<void> pushTombstones(const PushTableConfig& config, std::vector<db::Row> rows,
                                              std::uint64_t epoch);
  // `ignoreDuplicates`: rows are sent as insert-if-absent (a row the backend
  // already holds is left as it is).
  boost::asio::awaitable<void> pushUpserts(const PushTableConfig& config, std::vector<db::Row> rows,
                                           std::uint64_t epoch, bool ignoreDuplicates);
  // True once work that began in `epoch` has been cut off.
  bool cut(std::uint64_t epoch) const { return epoch != epoch_; }
  void confirmPushedRow(const std::string& table, const std::string& id, const db::Row& row);
  void recordPushFailure(const std::string& table, const char* kind, const db::Row& row, std::exception_ptr error);
  void publish();
  void onConnectivity(const ConnectivitySnapshot& snapshot);
  void armInterval();
  void spawnSyncIfConnected(const char* failureLog);
  std::string tag() const { return "[" + config_.label + "]"; }

  boost::asio::any_io_executor ex_;
  SyncEngineConfig config_;
  SyncEngineState state_;
  SignalPtr running_;
  struct FollowUp {
    SignalPtr done;
    std::uint64_t generation;
  };
  std::optional<FollowUp> followUp_;
  std::uint64_t generation_ = 0;
  // Advanced by cutOff(); work remembers the value it started in.
  std::uint64_t epoch_ = 0;
  // Set by stopUntilStart(), cleared by start(): no cycle may start in between.
  bool stopped_ = false;
  std::vector<SignalPtr> stragglers_;
  // The completion of the stage the running cycle waits for.
  SignalPtr activeStage_;
  std::shared_ptr<TimerHandle> intervalTimer_;
  std::shared_ptr<TimerHandle> debounceTimer_;
  std::function<void()> unsubscribeConnectivity_;
  int nextListener_ = 0;
  std::vector<std::pair<int, std::function<void(const SyncEngineState&)>>> listeners_;
};

}  // namespace gym::sync
