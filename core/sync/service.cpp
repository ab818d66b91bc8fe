/*
 * Wires the stores to the sync engine and keeps what the user is told about syncing: the failure
 * list, the state of the queued calls and the tables a cycle changed. The engine runs the cycles
 * and reports back through the hooks from makeHooks, which update that state and notify
 * subscribers. A call that is set aside goes to the dead-letter listeners first and then to the
 * rollback registered for its procedure. The service is made through create, started with
 * initialize and ended with stop or stopAndDrain, both of which raise the pull generation so that
 * an older pull no longer counts as current.
 */
#include "sync/service.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <spdlog/spdlog.h>

#include "sync/pull.hpp"
#include "sync/push_tables.hpp"
#include "sync/tables.hpp"
#include "sync/undo.hpp"

namespace gym::sync {

namespace asio = boost::asio;
using nlohmann::json;

// A repeated id keeps its old place, and the oldest id is dropped once the capacity is exceeded,
// after which it counts as new again. With a capacity of 2, offering a, b and c forgets a, so a
// would answer true once more. The search is linear, which suits a small capacity.
bool SeenOnceSet::operator()(const std::string& id) {
  if (std::find(order_.begin(), order_.end(), id) != order_.end()) return false;
  order_.push_back(id);
  while (order_.size() > capacity_) order_.erase(order_.begin());
  return true;
}

// Construction takes two steps because makeHooks and the pull need a weak pointer to the service,
// which does not exist until a shared_ptr owns it. Until the engine is assigned at the end,
// methods that use engine_ must not be called.
std::shared_ptr<SyncService> SyncService::create(Options options) {
  auto service = std::shared_ptr<SyncService>(new SyncService(std::move(options)));
  SyncEngineConfig config;
  config.backend = service->options_.backend;
  config.connectivity = service->connectivity_;
  config.localStore = service->local_;
  config.pushTables = PUSH_TABLES();
  // The pull takes the service as a weak pointer; a strong one would form a cycle, since the
  // service owns the engine that holds the pull.
  if (service->options_.client) config.pull = makePullAll(service, service->options_.client);
  config.hooks = service->makeHooks();
  config.intervalMs = service->options_.intervalMs;
  config.userFetchTimeoutMs = service->options_.userFetchTimeoutMs;
  config.connectivityDebounceMs = service->options_.connectivityDebounceMs;
  config.cycleTimeoutMs = service->options_.cycleTimeoutMs;
  config.label = service->options_.label;
  config.timers = service->options_.timers;
  service->engine_ = SyncEngine::create(service->options_.executor, std::move(config));
  return service;
}

// The other members read options_, not the parameter, which has been moved from by then; this
// relies on options_ being declared first. Without a connectivity source the service assumes it is
// online. The clock of the failure list answers 0 until the engine exists.
SyncService::SyncService(Options options)
    : options_(std::move(options)),
      local_(options_.local),
      connectivity_(options_.connectivity ? options_.connectivity : std::make_shared<ManualConnectivity>(true)),
      failures_([this] { return engine_ ? engine_->timers().nowMs() : 0; }) {
  if (!options_.timers) options_.timers = makeAsioTimers(options_.executor);
}

void SyncService::initialize() {
  // A new session starts from what its queue holds, not from the last one's failures.
  resetRpcQueueStatus();
  engine_->start();
}

// Adds the two counts, so 3 unsynced changes and 2 listed failures give 5. An unknown count stays
// nullopt rather than 0, so the caller can tell it from nothing to lose.
std::optional<std::int64_t> SyncService::countSignOutChanges() {
  auto waiting = local_->countUnsyncedChanges();
  if (!waiting) return std::nullopt;
  return *waiting + static_cast<std::int64_t>(failures_.getFailures().size());
}

// If counting throws, the status stays at zero pending with no failed call, listeners are not
// told, and the session start or sign-out goes on.
void SyncService::resetRpcQueueStatus() {
  status_ = RpcQueueStatus{};
  try {
    refreshRpcQueueStatus();
  } catch (const std::exception& e) {
    spdlog::warn("[gym-sync] could not count the queued calls: {}", e.what());
  }
}

void SyncService::stop() {
  // A pull that began under generation 4 finds pullCurrent(4) false once this makes it 5.
  ++pullGeneration_;
  engine_->stop();
}

asio::awaitable<void> SyncService::stopAndDrain() {
  // Keeps the service alive across the wait, even if the caller drops its last reference.
  auto self = shared_from_this();
  ++pullGeneration_;
  engine_->stopUntilStart();
  const bool drained = co_await engine_->drainWithin(options_.signOutDrainMs);
  if (drained) co_return;
  spdlog::warn("[gym-sync] sync still running {}ms after sign-out began; cutting it off", options_.signOutDrainMs);
  engine_->cutOff();
}

asio::awaitable<void> SyncService::sync() { co_await engine_->syncOnce(); }

// Offline this returns quietly without starting a cycle, so callers get no error for a write made
// without a connection.
asio::awaitable<void> SyncService::syncAfterWrite() {
  if (!isOnline()) co_return;
  co_await engine_->syncOnce();
}

asio::awaitable<void> SyncService::syncIfConnected() { co_await engine_->syncIfConnected(); }

// An empty list only clears the scope and starts nothing. Otherwise the call returns after the
// joined cycle or after one requested for the new scope; going from one gym to another during a
// cycle takes the second path, because the running one was not pulling everything.
asio::awaitable<void> SyncService::setActiveGyms(std::vector<std::string> gymIds) {
  // With no scope set, the cycle under way pulls every staff gym, the new
  // ones included: it is joined rather than followed by a second full pull.
  const bool coveredByRunningCycle = activeGymScope_.empty() && engine_->cycleRunning();
  // The check above must run before this assignment, since it depends on the old scope.
  activeGymScope_ = std::move(gymIds);
  if (activeGymScope_.empty()) co_return;
  if (coveredByRunningCycle) {
    auto done = engine_->join();
    co_await done->wait();
    co_return;
  }
  co_await syncAfterWrite();
}

// The coroutine holds the service until the sync ends. The completion handler takes its own copy
// of the tag, as the caller's string may be gone by then, and it logs the exception since nobody
// awaits the result.
void SyncService::requestBackgroundSync(const std::string& storeTag) {
  auto self = shared_from_this();
  asio::co_spawn(
      options_.executor, [self]() -> asio::awaitable<void> { co_await self->syncAfterWrite(); },
      [storeTag](std::exception_ptr e) {
        if (e) spdlog::warn("[{}] background sync failed: {}", storeTag, errorMessage(e));
      });
}

void SyncService::scheduleAfterUndoWindow(const std::string& storeTag) {
  std::weak_ptr<SyncService> weak = weak_from_this();
  // The qualifier is needed because the member of the same name hides the free function. The timer
  // holds the service weakly, so a pending one does not keep it alive and does nothing once it is
  // gone.
  sync::scheduleAfterUndoWindow(engine_->timers(), [weak, storeTag] {
    if (auto self = weak.lock()) self->requestBackgroundSync(storeTag);
  });
}

// ---- call status and the dead-letter event --------------------------------

void SyncService::refreshRpcQueueStatus() {
  // May throw, in which case the old count stays and no listener is called.
  status_.pendingCount = local_->countQueuedRpcs();
  // Iterates over a copy so that a listener may subscribe or unsubscribe while being called; one
  // removed during the round is still called in that round. A listener that throws does not stop
  // the others.
  auto copy = statusListeners_;
  for (auto& [id, l] : copy) {
    try {
      l(status_);
    } catch (const std::exception& e) {
      spdlog::error("[gym-sync] rpc status listener threw {}", e.what());
    }
  }
}

// Calls the listener once with the current status before returning, so a new subscriber need not
// wait for a change. The returned function removes it by id, and does nothing when called again or
// after the service is gone.
std::function<void()> SyncService::subscribeRpcQueueStatus(std::function<void(const RpcQueueStatus&)> listener) {
  const int id = nextId_++;
  statusListeners_.emplace_back(id, listener);
  listener(status_);
  std::weak_ptr<SyncService> weak = weak_from_this();
  return [weak, id] {
    if (auto self = weak.lock()) std::erase_if(self->statusListeners_, [id](const auto& p) { return p.first == id; });
  };
}

std::function<void()> SyncService::subscribeRpcDeadLetter(
    std::function<void(const QueuedRpc&, std::exception_ptr)> listener) {
  const int id = nextId_++;
  deadLetterListeners_.emplace_back(id, std::move(listener));
  std::weak_ptr<SyncService> weak = weak_from_this();
  return [weak, id] {
    if (auto self = weak.lock())
      std::erase_if(self->deadLetterListeners_, [id](const auto& p) { return p.first == id; });
  };
}

void SyncService::registerProcedure(const std::string& fn, ProcedureHooks hooks) { procedures_[fn] = std::move(hooks); }

// Answers null when nothing is registered. The pointer leads into a std::map, whose entries do not
// move when others are added, but registering the same name again changes what it points to.
const ProcedureHooks* SyncService::hooksOf(const std::string& fn) const {
  auto it = procedures_.find(fn);
  return it == procedures_.end() ? nullptr : &it->second;
}

void SyncService::emitDeadLetter(const QueuedRpc& call, std::exception_ptr error) {
  auto copy = deadLetterListeners_;
  for (auto& [id, l] : copy) {
    try {
      l(call, error);
    } catch (const std::exception& e) {
      spdlog::error("[gym-sync] rpc dead-letter listener threw {}", e.what());
    }
  }
}

void SyncService::runRollback(const QueuedRpc& call, std::exception_ptr error) {
  const ProcedureHooks* hooks = hooksOf(call.fn);
  if (!hooks || !hooks->rollback) return;
  // The operations capture this directly, so a rollback must use them during the call and not
  // store them.
  RollbackOps ops;
  ops.deleteMirrorRow = [this](const std::string& t, const std::string& id) { local_->deleteMirrorRow(t, id); };
  ops.hardDeleteRow = [this](const std::string& t, const std::string& id) { local_->hardDeleteRow(t, id); };
  ops.recordFailure = [this](const std::string& t, const json& row, std::exception_ptr e) {
    // Marked with its own origin, unlike the entries made by onPushError.
    failures_.recordFailure(t, row, e, FailureOrigin::SetAsideCall);
  };
  try {
    hooks->rollback(call, error, ops);
  } catch (const std::exception& e) {
    spdlog::error("[gym-sync] rollback of {} ({}) threw: {}", call.fn, call.id, e.what());
  }
}

// Sets the call aside in the store before recounting the queue. Listeners and rollback run only at
// the first sight of the id, so a call handed over twice is not undone twice.
void SyncService::parkRefusedRpc(const QueuedRpc& call, std::exception_ptr error) {
  local_->deadLetterRpc(call.id, errorMessage(error));
  if (status_.lastFailedFn == call.fn) status_.lastFailedFn.reset();
  if (rpcDeadLetterOnce_(call.id)) {
    emitDeadLetter(call, error);
    runRollback(call, error);
  }
  refreshRpcQueueStatus();
}

// ---- tables changed by cycles ---------------------------------------------

std::function<void()> SyncService::subscribeChangedTables(std::function<void(const std::set<std::string>&)> listener) {
  const int id = nextId_++;
  changedTablesListeners_.emplace_back(id, std::move(listener));
  std::weak_ptr<SyncService> weak = weak_from_this();
  return [weak, id] {
    if (auto self = weak.lock())
      std::erase_if(self->changedTablesListeners_, [id](const auto& p) { return p.first == id; });
  };
}

void SyncService::trackChangedTables() {
  // Installed at every cycle start: the open database may be a new one since.
  try {
    // The callback holds the shared set, not the service, so it stays valid even if the database
    // outlives the service. Being a set, it keeps one entry however many rows of a table change.
    local_->database().onRowChange([changed = changedTables_](std::string_view table) { changed->emplace(table); });
  } catch (const std::exception& e) {
    spdlog::warn("[gym-sync] cannot follow changed tables: {}", e.what());
  }
}

void SyncService::reportChangedTables() {
  if (changedTables_->empty()) return;
  // Empties the set in place, because the row hook shares this very object. It is cleared
  // explicitly since a moved-from set has no guaranteed content, and changes made by the listeners
  // themselves land in the next report.
  const std::set<std::string> tables = std::move(*changedTables_);
  changedTables_->clear();
  auto copy = changedTablesListeners_;
  for (auto& [id, l] : copy) {
    try {
      l(tables);
    } catch (const std::exception& e) {
      spdlog::error("[gym-sync] changed-tables listener threw {}", e.what());
    }
  }
}

// Drops the failures of a table whose rows are no longer waiting to be pushed. With a still
// pending and failures listed for a and b, only b is retracted.
void SyncService::retractResolvedFailures(const std::string& table) {
  try {
    auto pending = local_->getPendingSync(table);
    std::vector<std::string> ids;
    for (const auto& r : pending)
      if (r.contains("id") && r["id"].is_string()) ids.push_back(r["id"].get<std::string>());
    for (const auto& f : failures_.getFailures()) {
      if (f.table != table) continue;
      if (std::find(ids.begin(), ids.end(), f.rowId) == ids.end()) failures_.retractPushFailure(f.table, f.rowId);
    }
  } catch (const std::exception& e) {
    spdlog::error("[gym-sync] could not retract failures for {}: {}", table, e.what());
  }
}

SyncHooks SyncService::makeHooks() {
  SyncHooks h;
  // The hooks hold the service weakly: the engine lives inside it.
  std::weak_ptr<SyncService> weak = weak_from_this();
  h.onSyncStart = [weak] {
    if (auto self = weak.lock()) self->trackChangedTables();
  };
  h.onSyncSuccess = [weak] {
    if (auto self = weak.lock()) self->reportChangedTables();
  };
  // A failed cycle reports too, since it may have changed rows before it stopped.
  h.onSyncError = [weak](std::exception_ptr) {
    if (auto self = weak.lock()) self->reportChangedTables();
  };
  h.onPushError = [weak](const std::string& table, const db::Row& row, std::exception_ptr error) {
    auto self = weak.lock();
    if (!self) return;
    spdlog::error("[gym-sync] push rejected on {}: {}", table, errorMessage(error));
    self->failures_.recordFailure(table, json(row), error);
  };
  h.onRowDeadLetter = [weak](const std::string& table, const db::Row& row, std::exception_ptr error) {
    auto self = weak.lock();
    if (!self) return;
    spdlog::error("[gym-sync] gave up on {}: {}", table, errorMessage(error));
    auto it = row.find("id");
    // The row's push failure leaves the list once the engine gives up on it; this needs a text id
    // to find the entry.
    if (it != row.end() && it->is_string()) self->failures_.retractPushFailure(table, it->get<std::string>());
  };
  h.onPushed = [weak](const std::string& table, std::int64_t) {
    if (auto self = weak.lock()) self->retractResolvedFailures(table);
  };
  h.onRpcReplayed = [weak](const std::string& fn) {
    auto self = weak.lock();
    if (!self) return;
    spdlog::info("[gym-sync] offline RPC replayed: {}", fn);
    // Only a success of the same procedure clears the name; a failure of another one stays
    // visible.
    if (self->status_.lastFailedFn == fn) self->status_.lastFailedFn.reset();
    self->refreshRpcQueueStatus();
  };
  h.onRpcError = [weak](const QueuedRpc& call, std::exception_ptr error) {
    auto self = weak.lock();
    if (!self) return;
    spdlog::error("[gym-sync] offline RPC {} ({}) failed: {}", call.fn, call.id, errorMessage(error));
    self->status_.lastFailedFn = call.fn;
    self->refreshRpcQueueStatus();
    const ProcedureHooks* hooks = self->hooksOf(call.fn);
    // Comes after the status update, so for a refusal listeners first see the failed name and
    // then, once parkRefusedRpc has cleared it, a status without it.
    if (hooks && hooks->refusedForGood && hooks->refusedForGood(error)) self->parkRefusedRpc(call, error);
  };
  h.onRpcDeadLetter = [weak](const QueuedRpc& call, std::exception_ptr error) {
    auto self = weak.lock();
    if (!self) return;
    spdlog::error("[gym-sync] offline RPC {} ({}) dead-lettered: {}", call.fn, call.id, errorMessage(error));
    if (self->status_.lastFailedFn == call.fn) self->status_.lastFailedFn.reset();
    // A call parked at once for a refusal has had its rollback already.
    const ProcedureHooks* hooks = self->hooksOf(call.fn);
    // The id set is consulted only for procedures that can be refused for good. If parkRefusedRpc
    // has already recorded the id, the test answers false and only the count is refreshed; a call
    // that ran out of attempts is new to the set and goes on to the listeners and the rollback.
    if (hooks && hooks->refusedForGood && !self->rpcDeadLetterOnce_(call.id)) {
      self->refreshRpcQueueStatus();
      return;
    }
    self->emitDeadLetter(call, error);
    self->runRollback(call, error);
    self->refreshRpcQueueStatus();
  };
  return h;
}

}  // namespace gym::sync
