/*
 * Runs sync cycles between the local store and the backend, one at a time: find the user, replay
 * queued calls, push pending rows, replay again if needed, then pull. Timer ticks, restored
 * connectivity and direct requests all lead to startCycle, or to a signal of the cycle already
 * running. Callers wait on such signals, which carry no error; the outcome is in the published
 * state and the hooks. Each stage is raced against the time left, and one that overruns is
 * remembered so that later work can wait for it. The state has no lock, so everything is expected
 * to run on the one executor.
 */
#include "sync/engine.hpp"

#include <cmath>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "sync/tables.hpp"

namespace gym::sync {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

std::string numberText(double v) {
  // Whole numbers print without a fraction: 5000.0 gives "5000", 0.5 gives "0.5".
  if (std::isfinite(v) && v == std::floor(v)) return fmt::format("{}", static_cast<long long>(v));
  if (std::isnan(v)) return "NaN";
  return fmt::format("{}", v);
}

// Calls a hook if one is set, and logs whatever it throws, so that a failing hook cannot end a
// cycle or skip the steps after it.
template <class F, class... A>
void callHook(const F& fn, A&&... args) {
  if (!fn) return;
  try {
    fn(std::forward<A>(args)...);
  } catch (const std::exception& e) {
    spdlog::error("[gym-sync] hook threw: {}", e.what());
  } catch (...) {
    spdlog::error("[gym-sync] hook threw");
  }
}

// An id that is missing or not a string comes back empty; callers have to test for that before
// they use it as a key.
std::string rowId(const db::Row& row) {
  auto it = row.find("id");
  if (it != row.end() && it->is_string()) return it->get<std::string>();
  return {};
}

}  // namespace

// Rejects unusable settings before anything is built, then fills in default timers and an
// always-online source where none were given. The engine must live in a shared_ptr, because its
// timers and coroutines use weak_from_this and shared_from_this.
std::shared_ptr<SyncEngine> SyncEngine::create(asio::any_io_executor executor, SyncEngineConfig config) {
  const std::string tag = "[" + config.label + "] ";
  auto positive = [](double v) { return std::isfinite(v) && v > 0; };
  if (!positive(config.intervalMs))
    throw SyncError(tag + "intervalMs must be a positive number (got " + numberText(config.intervalMs) + ")");
  if (!positive(config.userFetchTimeoutMs))
    throw SyncError(tag + "userFetchTimeoutMs must be a positive number (got " + numberText(config.userFetchTimeoutMs) +
                    ")");
  // Zero is allowed here, unlike for the other times: it makes onConnectivity sync without a
  // delay.
  if (!std::isfinite(config.connectivityDebounceMs) || config.connectivityDebounceMs < 0)
    throw SyncError(tag + "connectivityDebounceMs must be >= 0 (got " + numberText(config.connectivityDebounceMs) +
                    ")");
  if (!positive(config.cycleTimeoutMs))
    throw SyncError(tag + "cycleTimeoutMs must be a positive number (got " + numberText(config.cycleTimeoutMs) + ")");
  if (config.pushTables.empty() && !config.pull)
    throw SyncError(tag + "config must provide at least one pushTable or a pull handler");
  if (!config.timers) config.timers = makeAsioTimers(executor);
  if (!config.connectivity) config.connectivity = std::make_shared<ManualConnectivity>(true);
  return std::shared_ptr<SyncEngine>(new SyncEngine(std::move(executor), std::move(config)));
}

SyncEngine::SyncEngine(asio::any_io_executor executor, SyncEngineConfig config)
    : ex_(std::move(executor)), config_(std::move(config)) {}

SyncEngine::~SyncEngine() {
  if (intervalTimer_) intervalTimer_->cancel();
  if (debounceTimer_) debounceTimer_->cancel();
  if (unsubscribeConnectivity_) unsubscribeConnectivity_();
}

std::function<void()> SyncEngine::subscribe(std::function<void(const SyncEngineState&)> listener) {
  const int id = nextListener_++;
  listeners_.emplace_back(id, std::move(listener));
  // The unsubscribe function holds the engine weakly, so it neither keeps it alive nor fails when
  // called after its end.
  std::weak_ptr<SyncEngine> weak = weak_from_this();
  return [weak, id] {
    if (auto self = weak.lock()) std::erase_if(self->listeners_, [id](const auto& p) { return p.first == id; });
  };
}

void SyncEngine::publish() {
  // The copy lets a listener subscribe or unsubscribe while it is being called; a change to the
  // list takes effect from the next publish.
  auto copy = listeners_;
  for (auto& [id, l] : copy) {
    try {
      l(state_);
    } catch (const std::exception& e) {
      spdlog::error("{} state listener threw {}", tag(), e.what());
    } catch (...) {
      spdlog::error("{} state listener threw", tag());
    }
  }
}

// ---- lifecycle and triggers ----------------------------------------------

void SyncEngine::start() {
  // A second start does nothing; otherwise it would add another connectivity subscription and
  // another interval.
  if (state_.isRunning) return;
  state_.isRunning = true;
  // Has to be cleared before the first sync is spawned, since join would answer a stopped engine
  // without running a cycle.
  stopped_ = false;
  std::weak_ptr<SyncEngine> weak = weak_from_this();
  unsubscribeConnectivity_ = config_.connectivity->subscribe([weak](const ConnectivitySnapshot& s) {
    if (auto self = weak.lock()) self->onConnectivity(s);
  });
  armInterval();
  spawnSyncIfConnected("initial sync failed:");
  publish();
}

// Ends the triggers and releases those waiting for a follow-up cycle. A running cycle is left to
// finish, and a direct request still starts a new one, unless stopUntilStart has set the flag.
void SyncEngine::stop() {
  if (intervalTimer_) intervalTimer_->cancel();
  intervalTimer_.reset();
  if (debounceTimer_) debounceTimer_->cancel();
  debounceTimer_.reset();
  if (unsubscribeConnectivity_) unsubscribeConnectivity_();
  unsubscribeConnectivity_ = nullptr;
  ++generation_;
  if (followUp_) {
    // The follow-up leaves its slot before its waiters are signalled, so that a request made in
    // response finds the slot empty.
    auto done = followUp_->done;
    followUp_.reset();
    done->set();
  }
  state_.isRunning = false;
  publish();
}

// The flag outlasts the stop: until the next start, syncOnce and syncIfConnected return without
// running a cycle.
void SyncEngine::stopUntilStart() {
  stopped_ = true;
  stop();
}

void SyncEngine::cutOff() {
  // The running cycle compares this number with the one it began with; raising it makes the cycle
  // leave at its next check without touching state or hooks.
  ++epoch_;
  // A stage still at work is noted as a straggler, so the next cycle does not replay calls or pull
  // beside it.
  if (activeStage_ && !activeStage_->isSet()) stragglers_.push_back(activeStage_);
  if (followUp_) {
    auto done = followUp_->done;
    followUp_.reset();
    done->set();
  }
  if (!running_) return;
  // Its waiters are let go now; the cycle itself ends quietly once its
  // current stage returns.
  auto done = running_;
  // With running_ empty a new cycle can start at once, and onCycleEnd of the old one sees that it
  // is no longer the current cycle.
  running_.reset();
  done->set();
  spdlog::warn("{} running cycle cut off", tag());
  state_.isSyncing = false;
  publish();
}

void SyncEngine::armInterval() {
  std::weak_ptr<SyncEngine> weak = weak_from_this();
  // The timer fires once and is armed again on each tick, before the sync is spawned, so a long
  // cycle does not delay the next tick. A tick during a cycle joins that cycle.
  intervalTimer_ = config_.timers->after(static_cast<std::int64_t>(config_.intervalMs), [weak] {
    auto self = weak.lock();
    if (!self || !self->state_.isRunning) return;
    self->armInterval();
    self->spawnSyncIfConnected("interval sync failed:");
  });
}

void SyncEngine::spawnSyncIfConnected(const char* failureLog) {
  // The coroutine holds the engine until it ends. What is logged below is an error of the trigger
  // itself; a failed cycle reports itself in runCycle.
  auto self = shared_from_this();
  std::string log = failureLog;
  asio::co_spawn(
      ex_, [self]() -> asio::awaitable<void> { co_await self->syncIfConnected(); },
      [self, log](std::exception_ptr e) {
        if (e) spdlog::error("{} {} {}", self->tag(), log, errorMessage(e));
      });
}

void SyncEngine::onConnectivity(const ConnectivitySnapshot& snapshot) {
  if (!isOnlineSnapshot(snapshot)) return;
  const auto debounce = static_cast<std::int64_t>(config_.connectivityDebounceMs);
  if (debounce == 0) {
    spdlog::info("{} connectivity restored, syncing", tag());
    join();
    return;
  }
  // Each online report restarts the wait. With a debounce of 2000 ms and reports at 0 and 1500 ms,
  // the sync begins at 3500 ms.
  if (debounceTimer_) debounceTimer_->cancel();
  std::weak_ptr<SyncEngine> weak = weak_from_this();
  debounceTimer_ = config_.timers->after(debounce, [weak, debounce] {
    auto self = weak.lock();
    if (!self) return;
    self->debounceTimer_.reset();
    spdlog::info("{} connectivity restored (debounced {}ms), syncing", self->tag(), debounce);
    self->join();
  });
}

// Waits for a cycle that begins after the call, whatever the connectivity says. A failed cycle
// ends the wait too, so callers read the state to learn the result.
asio::awaitable<void> SyncEngine::syncOnce() {
  auto done = requestOnce();
  co_await done->wait();
}

// Asks for the connectivity afresh and, when online, is content with a cycle that is already under
// way.
asio::awaitable<void> SyncEngine::syncIfConnected() {
  if (!isOnlineSnapshot(config_.connectivity->fetch())) {
    spdlog::info("{} offline, skipping sync", tag());
    co_return;
  }
  auto done = join();
  co_await done->wait();
}

// Returns once no cycle runs and no straggler is left. It looks again after each wait, because the
// end of one cycle may start a follow-up.
asio::awaitable<void> SyncEngine::drain() {
  for (;;) {
    if (running_) {
      auto r = running_;
      co_await r->wait();
      continue;
    }
    if (stragglers_.empty()) co_return;
    co_await waitForStragglers();
  }
}

asio::awaitable<bool> SyncEngine::drainWithin(std::int64_t limitMs) {
  auto self = shared_from_this();
  // Set by whichever comes first, the drain or the timer; the separate flag tells which. After a
  // timeout the drain goes on in the background, so everything it uses is held by shared pointer.
  auto either = std::make_shared<Signal>(ex_);
  auto drained = std::make_shared<bool>(false);
  asio::co_spawn(
      ex_,
      [self, either, drained]() -> asio::awaitable<void> {
        co_await self->drain();
        *drained = true;
        either->set();
      },
      asio::detached);
  auto timer = config_.timers->after(std::max<std::int64_t>(0, limitMs), [either] { either->set(); });
  co_await either->wait();
  timer->cancel();
  co_return *drained;
}

// A running cycle may already have read the pending rows, so a request made meanwhile gets a
// follow-up instead. There is at most one: three requests during a cycle share a single later
// cycle.
SignalPtr SyncEngine::requestOnce() {
  if (stopped_) return stoppedAnswer();
  if (!running_) return startCycle(std::make_shared<Signal>(ex_));
  if (!followUp_) followUp_ = FollowUp{std::make_shared<Signal>(ex_), generation_};
  return followUp_->done;
}

// Unlike requestOnce, this hands out the running cycle's own signal and does not ask for another
// cycle.
SignalPtr SyncEngine::join() {
  if (stopped_) return stoppedAnswer();
  if (running_) return running_;
  return startCycle(std::make_shared<Signal>(ex_));
}

SignalPtr SyncEngine::stoppedAnswer() {
  spdlog::info("{} stopped, not starting a cycle", tag());
  auto done = std::make_shared<Signal>(ex_);
  // Already set when returned, so a caller that waits on it goes straight on.
  done->set();
  return done;
}

SignalPtr SyncEngine::startCycle(SignalPtr done) {
  // Recorded before the coroutine is spawned, so that a request arriving in between joins this
  // cycle and does not start a second.
  running_ = done;
  auto self = shared_from_this();
  asio::co_spawn(
      ex_, [self]() -> asio::awaitable<void> { co_await self->runCycle(); },
      [self, done](std::exception_ptr) { self->onCycleEnd(done); });
  return done;
}

void SyncEngine::onCycleEnd(const SignalPtr& done) {
  done->set();
  // A cycle that was cut off is no longer the current one; it must not clear its successor or
  // start that one's follow-up.
  if (running_ != done) return;
  running_.reset();
  if (!followUp_) return;
  // Copied and cleared before the start, so that requests made during the follow-up cycle can ask
  // for one of their own.
  auto follow = *followUp_;
  followUp_.reset();
  // A follow-up asked for before a stop is released without being run.
  if (follow.generation != generation_) {
    follow.done->set();
    return;
  }
  startCycle(follow.done);
}

// ---- the cycle -------------------------------------------------------------

// The stages run as coroutines of their own (spawned by withDeadline); they
// hold the engine and their results by shared pointer.
asio::awaitable<void> SyncEngine::stageUser(std::shared_ptr<SyncEngine> self,
                                            std::shared_ptr<std::optional<std::string>> user) {
  // The result goes into a shared holder, so an answer that comes after the timeout is still
  // written to live memory, though that cycle no longer reads it.
  std::optional<std::string> id = co_await self->config_.backend->getUserId();
  user->swap(id);
}

asio::awaitable<void> SyncEngine::stageDrain(std::shared_ptr<SyncEngine> self, bool afterPush,
                                             std::shared_ptr<bool> complete, std::uint64_t epoch) {
  co_await self->waitForStragglers();
  if (self->cut(epoch)) co_return;
  // False means that calls are left to try again, which is what makes runCycle drain once more
  // after the push.
  const bool drained = co_await self->drainRpcQueue(afterPush, epoch);
  *complete = drained;
}

asio::awaitable<void> SyncEngine::stagePush(std::shared_ptr<SyncEngine> self, std::uint64_t epoch) {
  // Has no wait for stragglers of its own; in a cycle the drain stage before it has done that.
  co_await self->pushPendingRows(epoch);
}

// The user id is taken by value because this coroutine can outlive the cycle that started it, when
// it overruns its deadline.
asio::awaitable<void> SyncEngine::stagePull(std::shared_ptr<SyncEngine> self, std::string userId, std::uint64_t epoch) {
  co_await self->waitForStragglers();
  if (self->cut(epoch)) co_return;
  co_await self->config_.pull(std::move(userId));
}

// Runs the stage as a coroutine of its own and waits for its end or the timer. A timeout only ends
// the waiting: the stage is not cancelled, which is why it must own whatever it uses.
asio::awaitable<void> SyncEngine::withDeadline(std::string stage, std::int64_t allowedMs, asio::awaitable<void> work) {
  if (allowedMs < 1) allowedMs = 1;
  auto finished = std::make_shared<Signal>(ex_);
  auto either = std::make_shared<Signal>(ex_);
  auto error = std::make_shared<std::exception_ptr>();
  asio::co_spawn(ex_, std::move(work), [finished, either, error](std::exception_ptr e) {
    *error = e;
    finished->set();
    either->set();
  });
  auto timer = config_.timers->after(allowedMs, [either] { either->set(); });
  // Lets cutOff find the stage that is in progress.
  activeStage_ = finished;
  co_await either->wait();
  timer->cancel();
  if (activeStage_ == finished) activeStage_.reset();
  // The stage's own signal decides, not the timer: a stage that has ended by the time this resumes
  // counts as finished even if the timer fired as well.
  if (!finished->isSet()) {
    // The stage goes on in the background; the next cycle waits for it
    // before it replays or pulls.
    stragglers_.push_back(finished);
    throw SyncError(fmt::format("[sync] {} timed out after {}ms", stage, allowedMs), std::string(kStageTimeoutCode));
  }
  // The stage's own error surfaces here, in the cycle, as if the stage had been awaited directly.
  if (*error) std::rethrow_exception(*error);
}

asio::awaitable<void> SyncEngine::waitForStragglers() {
  // Only those known now: a stage that was cut off while it waited here is
  // added to the list itself and must not wait for its own end.
  const auto known = stragglers_;
  for (const auto& s : known) {
    co_await s->wait();
    // Removes every entry for the stage. It can be listed twice, once by cutOff and once by its
    // deadline.
    std::erase(stragglers_, s);
  }
}

// Runs the stages in order and turns any exception into the published failure. After each stage it
// checks the epoch before going on, and again before the final state is written, so a cycle that
// was cut off leaves no trace in a later session.
asio::awaitable<void> SyncEngine::runCycle() {
  auto self = shared_from_this();
  auto& timers = *config_.timers;
  // A cycle that is cut off ends at its next step without a word: a later
  // session owns the state and the hooks by then.
  const std::uint64_t epoch = epoch_;
  state_.isSyncing = true;
  state_.lastError.reset();
  state_.lastFailure = nullptr;
  state_.noUser = false;
  publish();
  // One deadline covers the whole cycle. With 60000 ms allowed, 2000 spent on the user and 10000
  // on the drain, the push gets 48000.
  const std::int64_t deadline = timers.nowMs() + static_cast<std::int64_t>(config_.cycleTimeoutMs);
  auto left = [&] { return std::max<std::int64_t>(1, deadline - timers.nowMs()); };
  std::exception_ptr failure;
  try {
    callHook(config_.hooks.onSyncStart);
    auto user = std::make_shared<std::optional<std::string>>();
    co_await withDeadline("supabase.auth.getUser",
                          std::min<std::int64_t>(static_cast<std::int64_t>(config_.userFetchTimeoutMs), left()),
                          stageUser(self, user));
    if (cut(epoch)) co_return;
    if (!*user) {
      spdlog::info("{} no user logged in, skipping sync", tag());
      // Having no user is not a failure: no error is set, the last sync time stays as it was, and
      // neither the success nor the error hook is called.
      state_.noUser = true;
      callHook(config_.hooks.onNoUser);
    } else {
      auto complete = std::make_shared<bool>(true);
      co_await withDeadline("rpc drain", left(), stageDrain(self, false, complete, epoch));
      if (cut(epoch)) co_return;
      co_await withDeadline("push", left(), stagePush(self, epoch));
      if (cut(epoch)) co_return;
      // A queued call may depend on rows that had not been pushed yet, so calls left by the first
      // drain get another try now. Only in this second pass are failures counted.
      if (!*complete) {
        co_await withDeadline("rpc drain after push", left(), stageDrain(self, true, complete, epoch));
        if (cut(epoch)) co_return;
      }
      if (config_.pull) {
        co_await withDeadline("pull", left(), stagePull(self, **user, epoch));
        if (cut(epoch)) co_return;
      }
      // Reached when no stage threw. Failures of single rows are handled within the push, so a
      // cycle can succeed with rows still pending.
      state_.lastSyncAtMs = timers.nowMs();
      callHook(config_.hooks.onSyncSuccess);
      spdlog::info("{} sync completed", tag());
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (cut(epoch)) co_return;
  if (failure) {
    auto error = failure;
    state_.lastError = errorMessage(error);
    state_.lastFailure = error;
    callHook(config_.hooks.onSyncError, error);
    spdlog::error("{} sync failed: {}", tag(), errorMessage(error));
  }
  state_.isSyncing = false;
  publish();
}

// ---- replay of queued calls -----------------------------------------------

asio::awaitable<bool> SyncEngine::drainRpcQueue(bool afterPush, std::uint64_t epoch) {
  auto& local = *config_.localStore;
  std::vector<QueuedRpc> calls;
  try {
    calls = local.readQueuedRpcs();
  } catch (const std::exception& e) {
    spdlog::error("{} failed to read RPC queue: {}", tag(), e.what());
    // An unreadable queue is reported as complete: the push goes ahead and no second drain is
    // made.
    co_return true;
  }
  // Replays the calls in the order read and halts at the first that fails, so later calls do not
  // overtake it. True means the list was walked to its end, dead-lettered calls included.
  for (const auto& call : calls) {
    std::exception_ptr error;
    try {
      co_await config_.backend->rpc(call.fn, call.args);
    } catch (...) {
      error = std::current_exception();
    }
    // When cut off here, even a call that succeeded stays queued and will be sent again, so the
    // called function can receive the same call twice.
    if (cut(epoch)) co_return false;
    if (!error) {
      local.removeQueuedRpc(call.id);
      callHook(config_.hooks.onRpcReplayed, call.fn);
      spdlog::info("{} replayed RPC {} ({})", tag(), call.fn, call.id);
      continue;
    }
    const std::string message = errorMessage(error);
    if (!afterPush) {
      spdlog::info("{} RPC {} ({}) not ready before the push, deferring: {}", tag(), call.fn, call.id, message);
      co_return false;
    }
    std::int64_t count = 0;
    try {
      // The count is kept by the local store. If it cannot be recorded, the drain halts and the
      // call stays in the queue.
      count = local.markRpcAttempt(call.id);
    } catch (const std::exception& e) {
      spdlog::error("{} failed to record RPC attempt for {}: {}", tag(), call.id, e.what());
      callHook(config_.hooks.onRpcError, call, error);
      co_return false;
    }
    // At the limit the call is set aside and the drain moves on, so one hopeless call does not
    // block those behind it for good. Below the limit it halts the drain.
    if (count >= kRpcMaxAttempts) {
      spdlog::error("{} RPC {} ({}) exhausted {} retries, dead-lettering: {}", tag(), call.fn, call.id, kRpcMaxAttempts,
                    message);
      local.deadLetterRpc(call.id, message);
      callHook(config_.hooks.onRpcDeadLetter, call, error);
      continue;
    }
    spdlog::error("{} RPC {} ({}) failed (attempt {}/{}), halting drain: {}", tag(), call.fn, call.id, count,
                  kRpcMaxAttempts, message);
    callHook(config_.hooks.onRpcError, call, error);
    co_return false;
  }
  co_return true;
}

// ---- push ------------------------------------------------------------------

asio::awaitable<void> SyncEngine::pushPendingRows(std::uint64_t epoch) {
  auto& local = *config_.localStore;
  for (const auto& config : config_.pushTables) {
    if (cut(epoch)) co_return;
    // Each table has its own try block, so an error in one is logged and the next table is still
    // pushed.
    try {
      auto rows = local.getPendingSync(config.tableName);
      if (rows.empty()) {
        callHook(config_.hooks.onPushed, config.tableName, std::int64_t{0});
        continue;
      }
      std::vector<db::Row> tombstones, changes, fresh;
      for (auto& row : rows) {
        // The tests run in this order: a row that counts as deleted is a tombstone even if
        // insertIfAbsent would accept it too. Within a table, deletes are sent first, then fresh
        // rows, then changes.
        if (config.isDelete && config.isDelete(row))
          tombstones.push_back(std::move(row));
        else if (config.insertIfAbsent && config.insertIfAbsent(row))
          fresh.push_back(std::move(row));
        else
          changes.push_back(std::move(row));
      }
      if (!tombstones.empty()) co_await pushTombstones(config, std::move(tombstones), epoch);
      if (!fresh.empty() && !cut(epoch)) co_await pushUpserts(config, std::move(fresh), epoch, true);
      if (!changes.empty() && !cut(epoch)) co_await pushUpserts(config, std::move(changes), epoch, false);
    } catch (const std::exception& e) {
      spdlog::error("{} error pushing {}: {}", tag(), config.tableName, e.what());
    }
  }
}

asio::awaitable<void> SyncEngine::pushTombstones(const PushTableConfig& config, std::vector<db::Row> rows,
                                                 std::uint64_t epoch) {
  auto& local = *config_.localStore;
  const auto& table = config.tableName;
  std::int64_t deleted = 0;
  bool failed = false;
  for (const auto& row : rows) {
    const std::string id = rowId(row);
    // A tombstone without an id cannot be addressed at the backend; it stays in the local store
    // and does not count as a failure.
    if (id.empty()) {
      spdlog::warn("{} {} tombstone missing id, skipping", tag(), table);
      continue;
    }
    std::exception_ptr error;
    try {
      co_await config_.backend->deleteById(table, id);
    } catch (...) {
      error = std::current_exception();
    }
    if (cut(epoch)) co_return;
    if (error) {
      failed = true;
      recordPushFailure(table, "tombstone", row, error);
      continue;
    }
    // The local row goes only after the backend has accepted the delete. A cut-off before this
    // point leaves the tombstone in place, to be sent again.
    local.hardDeleteRow(table, id);
    ++deleted;
  }
  // One failure withholds the hook for the whole group: of three tombstones with one rejected, two
  // are gone locally but onPushed is not called.
  if (!failed) {
    callHook(config_.hooks.onPushed, table, deleted);
    spdlog::info("{} pushed {} {} deletes", tag(), deleted, table);
  }
}

asio::awaitable<void> SyncEngine::pushUpserts(const PushTableConfig& config, std::vector<db::Row> rows,
                                              std::uint64_t epoch, bool ignoreDuplicates) {
  const auto& table = config.tableName;
  const std::int64_t now = config_.timers->nowMs();
  std::vector<json> payloads;
  // Runs parallel to payloads: entry i is the row that payload i was made from. The pointers hold
  // because rows is not changed after this.
  std::vector<const db::Row*> sources;
  for (const auto& row : rows) {
    auto payload = config.mapRow(row, now);
    // A row that mapRow declines is not sent and stays pending.
    if (!payload) continue;
    payloads.push_back(std::move(*payload));
    sources.push_back(&row);
  }
  if (payloads.empty()) co_return;
  std::exception_ptr batchError;
  try {
    json batch = json::array();
    // The payloads are copied, not moved, because the per-row fallback needs them again.
    for (const auto& p : payloads) batch.push_back(p);
    if (ignoreDuplicates)
      co_await config_.backend->insertIfAbsent(table, std::move(batch), config.conflictTarget);
    else
      co_await config_.backend->upsert(table, std::move(batch), config.conflictTarget);
  } catch (...) {
    // The error is kept and dealt with below, since co_await is not allowed inside a catch
    // handler.
    batchError = std::current_exception();
  }
  if (cut(epoch)) co_return;
  if (!batchError) {
    try {
      config_.localStore->inBatch([&] {
        for (const auto* row : sources) confirmPushedRow(table, rowId(*row), *row);
      });
    } catch (const std::exception& e) {
      spdlog::error("{} error confirming {}: {}", tag(), table, e.what());
    }
    callHook(config_.hooks.onPushed, table, static_cast<std::int64_t>(payloads.size()));
    spdlog::info("{} pushed {} {} records", tag(), payloads.size(), table);
    co_return;
  }
  spdlog::warn("{} batch upsert {} failed, falling back to per-row: {}", tag(), table, errorMessage(batchError));
  // One bad row can fail the whole batch, so each is now sent alone. Of 50 rows with one refused
  // as 23502, 49 are confirmed and only that one has an attempt recorded.
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    std::exception_ptr error;
    try {
      json single = json::array();
      single.push_back(payloads[i]);
      if (ignoreDuplicates)
        co_await config_.backend->insertIfAbsent(table, std::move(single), config.conflictTarget);
      else
        co_await config_.backend->upsert(table, std::move(single), config.conflictTarget);
    } catch (...) {
      error = std::current_exception();
    }
    if (cut(epoch)) co_return;
    if (error)
      recordPushFailure(table, "record", *sources[i], error);
    else
      confirmPushedRow(table, rowId(*sources[i]), *sources[i]);
  }
}

// Clears the pending mark only if the row still equals the copy read before the push. An edited
// row stays pending, so the next cycle sends its newer content.
void SyncEngine::confirmPushedRow(const std::string& table, const std::string& id, const db::Row& row) {
  auto& local = *config_.localStore;
  bool cleared = false;
  try {
    // Compare and clear in one statement, so that an edit made while the
    // push was in flight can never be cleared with it.
    cleared = local.clearPendingSyncIfUnchanged(table, id, row);
  } catch (const std::exception& e) {
    spdlog::error("{} failed to re-read {} {} after push: {}", tag(), table, id, e.what());
    local.clearPendingSync(table, id);
    return;
  }
  if (!cleared) spdlog::info("{} {} {} changed while its push was in flight; staying pending", tag(), table, id);
}

void SyncEngine::recordPushFailure(const std::string& table, const char* kind, const db::Row& row,
                                   std::exception_ptr error) {
  auto& local = *config_.localStore;
  const std::string id = rowId(row);
  const std::string message = errorMessage(error);
  // Errors without a limit, such as a lost connection, are retried in every cycle without being
  // counted. For 42501 the limit is 5: attempts 1 to 4 call onPushError, the fifth dead-letters
  // the row.
  auto limit = countedAttemptLimit(error);
  if (!limit) {
    spdlog::error("{} {} {} {} failed (not counted, will retry): {}", tag(), table, kind, id, message);
    callHook(config_.hooks.onPushError, table, row, error);
    return;
  }
  std::int64_t count = 0;
  try {
    count = local.markRowAttempt(table, id);
  } catch (const std::exception& e) {
    spdlog::error("{} {} {} {} failed to record push attempt for {} {}: {}", tag(), table, kind, id, table, id,
                  e.what());
    callHook(config_.hooks.onPushError, table, row, error);
    return;
  }
  if (count < *limit) {
    spdlog::error("{} {} {} {} rejected (attempt {}/{}): {}", tag(), table, kind, id, count, *limit, message);
    callHook(config_.hooks.onPushError, table, row, error);
    return;
  }
  spdlog::error("{} {} {} {} exhausted {} attempts, dead-lettering: {}", tag(), table, kind, id, *limit, message);
  // If this fails, the row stays pending with its count at the limit, so the next counted failure
  // tries to dead-letter it again. Each failure ends in exactly one hook, onPushError or
  // onRowDeadLetter.
  try {
    local.deadLetterRow(table, id, message);
  } catch (const std::exception& e) {
    spdlog::error("{} {} {} {} failed to dead-letter {} {}: {}", tag(), table, kind, id, table, id, e.what());
    callHook(config_.hooks.onPushError, table, row, error);
    return;
  }
  callHook(config_.hooks.onRowDeadLetter, table, row, error);
}

}  // namespace gym::sync
