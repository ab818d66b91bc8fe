#include "sync/store.hpp"

#include <algorithm>
#include <ctime>

#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "sync/backend.hpp"

namespace gym::sync {

namespace asio = boost::asio;
using nlohmann::json;

std::string localHourMinute(std::int64_t ms) {
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:02}:{:02}", tm.tm_hour, tm.tm_min);
}

PillState syncPillState(const SyncStoreState& s, const std::function<std::string(std::int64_t)>& formatTime) {
  PillState p;
  const std::int64_t failureCount = static_cast<std::int64_t>(s.failures.size()) + (s.failedAction ? 1 : 0);
  const bool countKnown = s.unsyncedRows.has_value();
  const std::int64_t waiting = s.pendingActions + s.unsyncedRows.value_or(0);
  if (!s.deadLettered.empty())
    p.state = "attention";
  else if (!s.online)
    p.state = "offline";
  else if (failureCount > 0 || s.noUser)
    p.state = "attention";
  else if (s.isSyncing)
    p.state = "syncing";
  else if (waiting > 0 || !countKnown)
    p.state = "pending";
  else
    p.state = "synced";

  if (p.state == "attention") {
    if (!s.deadLettered.empty()) {
      p.detailKind = "notSent";
      p.count = static_cast<std::int64_t>(s.deadLettered.size());
    }
  } else if (p.state == "pending" || p.state == "offline") {
    if (countKnown && waiting > 0) {
      p.detailKind = "waiting";
      p.count = waiting;
    }
  } else if (p.state == "synced" && s.lastSyncAtMs) {
    p.detailKind = "time";
    p.time = formatTime(*s.lastSyncAtMs);
  }
  return p;
}

std::vector<IssueRow> issueRows(const SyncStoreState& s) {
  std::vector<IssueRow> rows;
  for (const auto& d : s.deadLettered) rows.push_back({d.table, d.rowId, true, d.lastError});
  for (const auto& f : s.failures) {
    bool listed = false;
    for (const auto& d : s.deadLettered)
      if (d.table == f.table && d.rowId == f.rowId) listed = true;
    if (!listed) rows.push_back({f.table, f.rowId, false, f.message});
  }
  return rows;
}

std::shared_ptr<SyncStore> SyncStore::create(std::shared_ptr<SyncService> service, Publish publish) {
  auto store = std::shared_ptr<SyncStore>(new SyncStore(std::move(service), std::move(publish)));
  store->wire();
  return store;
}

SyncStore::SyncStore(std::shared_ptr<SyncService> service, Publish publish)
    : service_(std::move(service)), publish_(std::move(publish)) {}

SyncStore::~SyncStore() {
  for (auto& u : unsubscribe_) u();
  if (poll_) poll_->cancel();
}

void SyncStore::wire() {
  std::weak_ptr<SyncStore> weak = weak_from_this();
  state_.failures = service_->failures().getFailures();
  unsubscribe_.push_back(service_->failures().subscribeFailures([weak](const std::vector<SyncFailure>& list) {
    if (auto self = weak.lock()) {
      self->state_.failures = list;
      self->publish();
    }
  }));
  unsubscribe_.push_back(service_->engine().subscribe([weak](const SyncEngineState& s) {
    auto self = weak.lock();
    if (!self) return;
    const bool syncTimeChanged = self->state_.lastSyncAtMs != s.lastSyncAtMs;
    self->state_.isRunning = s.isRunning;
    self->state_.isSyncing = s.isSyncing;
    self->state_.lastSyncAtMs = s.lastSyncAtMs;
    self->state_.lastError = s.lastError;
    self->state_.noUser = s.noUser;
    if (!s.isSyncing) self->refreshDeadLetters();
    if (syncTimeChanged) {
      self->refreshUnsyncedCount();
      self->armPoll();
    }
    self->publish();
  }));
  unsubscribe_.push_back(service_->connectivity().subscribe([weak](const ConnectivitySnapshot& snap) {
    if (auto self = weak.lock()) {
      self->state_.online = isOnlineSnapshot(snap);
      self->publish();
    }
  }));
  state_.online = service_->isOnline();
  refreshDeadLetters();
  unsubscribe_.push_back(service_->subscribeRpcQueueStatus([weak](const RpcQueueStatus& status) {
    if (auto self = weak.lock()) {
      self->state_.pendingActions = status.pendingCount;
      self->state_.failedAction = status.lastFailedFn;
      self->publish();
    }
  }));
  service_->refreshRpcQueueStatus();
  unsubscribe_.push_back(service_->subscribeRpcDeadLetter([weak](const QueuedRpc& call, std::exception_ptr error) {
    auto self = weak.lock();
    if (!self) return;
    spdlog::error("[syncStore] RPC {} dead-lettered; re-pulling: {}", call.fn, errorMessage(error));
    self->state_.resyncedAction = call.fn;
    self->publish();
    // Joins the running cycle (whose pull follows), or starts one.
    if (self->service_->isOnline())
      self->service_->engine().join();
    else
      spdlog::info("[{}] offline, skipping sync", self->service_->engine().label());
  }));
  refreshUnsyncedCount();
  armPoll();
}

void SyncStore::stop() {
  stopped_ = true;
  if (poll_) poll_->cancel();
  poll_.reset();
}

void SyncStore::armPoll() {
  if (stopped_) return;
  if (poll_) poll_->cancel();
  std::weak_ptr<SyncStore> weak = weak_from_this();
  poll_ = service_->engine().timers().after(SYNC_PILL_POLL_MS, [weak] {
    if (auto self = weak.lock()) {
      self->refreshUnsyncedCount();
      self->armPoll();
    }
  });
}

void SyncStore::refreshUnsyncedCount() {
  state_.unsyncedRows = service_->local().countUnsyncedLocalRows();
  publish();
}

void SyncStore::refreshDeadLetters() {
  try {
    state_.deadLettered = service_->local().getDeadLetteredRows();
  } catch (const std::exception& e) {
    spdlog::error("[syncStore] could not read the given-up rows: {}", e.what());
  }
  publish();
}

asio::awaitable<void> SyncStore::retryFailures() {
  auto self = shared_from_this();
  if (!state_.deadLettered.empty()) {
    std::vector<RowRef> refs;
    for (const auto& d : state_.deadLettered) refs.push_back({d.table, d.rowId});
    service_->local().retryDeadLetters(refs);
    refreshDeadLetters();
  }
  co_await service_->sync();
}

asio::awaitable<void> SyncStore::discardFailure(std::string table, std::string rowId) {
  auto self = shared_from_this();
  // The entry of a call that was set aside stands for a change that its
  // rollback already removed from this device; the row it names (a dues plan)
  // may hold edits of its own, which discarding the entry must not drop. A
  // given-up row shown under the same name is discarded as usual.
  const auto entry = service_->failures().findFailure(table, rowId);
  const bool givenUp = std::any_of(state_.deadLettered.begin(), state_.deadLettered.end(),
                                   [&](const DeadLetteredRow& d) { return d.table == table && d.rowId == rowId; });
  if (!entry || !entry->setAsideCall || givenUp) service_->local().discardFailedRow(table, rowId);
  service_->failures().removeFailure(table, rowId);
  refreshDeadLetters();
  ++state_.discardEpoch;
  publish();
  co_await service_->sync();
}

asio::awaitable<void> SyncStore::syncNow() {
  auto self = shared_from_this();
  co_await service_->sync();
}

void SyncStore::dismissResyncNotice() {
  state_.resyncedAction.reset();
  publish();
}

void SyncStore::resetForSignOut() {
  service_->failures().clearFailures();
  service_->resetRpcQueueStatus();
  state_.resyncedAction.reset();
  publish();
}

json SyncStore::snapshot() const {
  json failures = json::array();
  for (const auto& f : state_.failures) failures.push_back(toJson(f));
  json dead = json::array();
  for (const auto& d : state_.deadLettered) dead.push_back(toJson(d));
  json issues = json::array();
  for (const auto& r : issueRows(state_))
    issues.push_back({{"table", r.table},
                      {"rowId", r.rowId},
                      {"givenUp", r.givenUp},
                      {"labelKey", "sync.table." + r.table},
                      {"message", r.message ? json(*r.message) : json(nullptr)}});
  auto pill = syncPillState(state_, localHourMinute);
  json pillJson = {{"state", pill.state},
                   {"labelKey", "sync.pill." + pill.state},
                   {"detailKind", pill.detailKind ? json(*pill.detailKind) : json(nullptr)},
                   {"count", pill.count ? json(*pill.count) : json(nullptr)},
                   {"time", pill.time ? json(*pill.time) : json(nullptr)}};
  auto opt = [](const auto& o) { return o ? json(*o) : json(nullptr); };
  return {{"isRunning", state_.isRunning},
          {"isSyncing", state_.isSyncing},
          {"lastSyncAt", opt(state_.lastSyncAtMs)},
          {"lastError", opt(state_.lastError)},
          {"pendingActions", state_.pendingActions},
          {"failedAction", opt(state_.failedAction)},
          {"resyncedAction", opt(state_.resyncedAction)},
          {"failures", failures},
          {"deadLettered", dead},
          {"discardEpoch", state_.discardEpoch},
          {"unsyncedRows", opt(state_.unsyncedRows)},
          {"online", state_.online},
          {"noUser", state_.noUser},
          {"pill", pillJson},
          {"issueRows", issues}};
}

void SyncStore::publish() {
  if (publish_) publish_(snapshot());
}

}  // namespace gym::sync
