/*
 * Gathers what the sync service reports (engine state, failure list, call queue, connectivity,
 * given-up rows) into one state struct and hands a JSON snapshot of it to a callback. The pill,
 * the issue rows and the summary are derived from that struct whenever a snapshot is built, so
 * they need no upkeep of their own. wire() takes first values and subscribes handlers that hold
 * the store weakly; this needs an owning shared_ptr, so create() runs it after construction. The
 * user's actions are coroutines that change the local data first and then run a sync.
 */
#include "sync/store.hpp"

#include <algorithm>
#include <ctime>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "i18n/error_mapper.hpp"
#include "i18n/i18n.hpp"
#include "rules/dates.hpp"
#include "rules/service_formats.hpp"
#include "sync/backend.hpp"
#include "sync/tables.hpp"

namespace gym::sync {

namespace asio = boost::asio;
using nlohmann::json;

// The division drops the milliseconds: in a UTC zone 3900000 ms is 3900 s and gives "01:05".
std::string localHourMinute(std::int64_t ms) {
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:02}:{:02}", tm.tm_hour, tm.tm_min);
}

std::optional<std::string> lastSyncLabel(const std::optional<std::int64_t>& lastSyncAtMs, std::string_view language,
                                         const rules::Clock& clock) {
  if (!lastSyncAtMs) return std::nullopt;
  const auto locale = rules::localeTag(language);
  return rules::formatMediumDate(rules::localDateKey(*lastSyncAtMs, clock), locale) + ", " +
         rules::formatShortTime(*lastSyncAtMs, clock.localZone(), locale);
}

// The first test that matches wins: given-up rows show even while offline, whereas plain failures
// give way to "offline". Online and idle without errors, 2 queued calls and 3 unsynced rows make
// 5, so the pill is "pending" with the detail "waiting" and count 5.
PillState syncPillState(const SyncStoreState& s, const std::function<std::string(std::int64_t)>& formatTime) {
  PillState p;
  const std::int64_t failureCount = static_cast<std::int64_t>(s.failures.size()) + (s.failedAction ? 1 : 0);
  const bool countKnown = s.unsyncedRows.has_value();
  // An unknown row count adds nothing here; countKnown is kept beside the sum so that a zero made
  // this way is not taken for "synced".
  const std::int64_t waiting = s.pendingActions + s.unsyncedRows.value_or(0);
  if (!s.deadLettered.empty())
    p.state = "attention";
  else if (!s.online)
    p.state = "offline";
  else if (failureCount > 0 || s.noUser)
    p.state = "attention";
  else if (s.isSyncing)
    p.state = "syncing";
  else if (s.lastError)
    p.state = "failed";
  else if (waiting > 0 || !countKnown)
    p.state = "pending";
  else
    p.state = "synced";

  if (p.state == "attention") {
    // Attention that comes from failures or a missing user carries no detail; the count stands for
    // given-up rows alone.
    if (!s.deadLettered.empty()) {
      p.detailKind = "notSent";
      p.count = static_cast<std::int64_t>(s.deadLettered.size());
    }
  } else if (p.state == "pending" || p.state == "offline" || p.state == "failed") {
    // Without a row count the sum covers the queued calls alone, so no number is shown.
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

// Given-up rows come first, and a failure entry for the same table and row is left out. With
// exercises/7 given up and failures for exercises/7 and gyms/2, the result is two rows:
// exercises/7 as given up, then gyms/2.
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

// With 3 queued calls, 2 unsynced rows and 1 failure entry, waiting is 5 and signOutCount is 6.
// When the rows are not counted, both stay empty instead of giving a number that is too low.
SyncSummary syncSummary(const SyncStoreState& s) {
  SyncSummary out;
  if (s.unsyncedRows) out.waiting = s.pendingActions + *s.unsyncedRows;
  out.notSaved = static_cast<std::int64_t>(s.failures.size());
  if (out.waiting) out.signOutCount = *out.waiting + out.notSaved;
  const bool issues = !issueRows(s).empty();
  // The last cycle's error is held back while a new cycle runs, though it stays in the state.
  const bool failed = !s.isSyncing && s.cycleError.has_value();

  // Issues outrank a failed cycle, which outranks waiting work. An unknown count is treated as
  // waiting, so the last title needs a known count of zero.
  if (issues) {
    out.drawerTitleKey = "sync.issues.title";
    out.drawerHintKey = "sync.issues.hint";
  } else if (failed || s.noUser) {
    out.drawerTitleKey = "sync.issues.failedTitle";
  } else if (!out.waiting || *out.waiting > 0) {
    out.drawerTitleKey = "sync.issues.waitingTitle";
    out.drawerHintKey = "sync.issues.waitingHint";
  } else {
    out.drawerTitleKey = "sync.pill.open";
  }

  std::vector<StatusLine> problems;
  if (failed) problems.push_back({"sync.issues.lastFailed", std::nullopt, *s.cycleError, "danger"});
  if (s.noUser) problems.push_back({"sync.issues.noUser", std::nullopt, std::nullopt, "danger"});
  StatusLine waiting{"sync.issues.waiting", out.waiting, std::nullopt, "info"};
  if (!out.waiting) waiting = {"sync.issues.waitingUnknown", std::nullopt, std::nullopt, "info"};
  const bool showWaiting = !out.waiting || *out.waiting > 0;

  out.drawerLines = problems;
  if (s.failedAction) out.drawerLines.push_back({"sync.actionWillRetry", std::nullopt, std::nullopt, "danger"});
  if (showWaiting) out.drawerLines.push_back(waiting);
  // Issue rows reach the view in their own list, so when there are some, an empty set of lines
  // must not claim that there is nothing to tell.
  if (out.drawerLines.empty() && !issues) out.drawerLines.push_back({"sync.issues.none", {}, {}, "info"});

  out.settingsLines = problems;
  if (out.notSaved > 0) out.settingsLines.push_back({"settings.syncFailures", out.notSaved, std::nullopt, "danger"});
  if (s.failedAction) out.settingsLines.push_back({"sync.actionWillRetry", std::nullopt, std::nullopt, "danger"});
  if (showWaiting) out.settingsLines.push_back(waiting);
  return out;
}

// An exception_ptr can be inspected just by rethrowing it. Whatever is not a stage timeout drops
// out of the try block, and the mapper below gets the same pointer, which may also be null.
std::string cycleFailureText(const i18n::I18n& i18n, std::exception_ptr failure) {
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const AppError& e) {
    if (e.kind() == ErrorKind::Sync && e.code() == kStageTimeoutCode) return i18n.t("sync.issues.timedOut");
  } catch (...) {
  }
  return i18n::toUserMessage(i18n, failure);
}

std::shared_ptr<SyncStore> SyncStore::create(std::shared_ptr<SyncService> service, Publish publish, i18n::I18n* i18n,
                                             const rules::Clock& clock) {
  // The constructor is private, so make_shared cannot reach it.
  auto store = std::shared_ptr<SyncStore>(new SyncStore(std::move(service), std::move(publish), i18n, clock));
  store->wire();
  return store;
}

SyncStore::SyncStore(std::shared_ptr<SyncService> service, Publish publish, i18n::I18n* i18n, const rules::Clock& clock)
    : service_(std::move(service)), publish_(std::move(publish)), i18n_(i18n), clock_(clock) {}

// The service is shared and may outlive the store, so its subscriptions are ended here.
SyncStore::~SyncStore() {
  for (auto& u : unsubscribe_) u();
  if (poll_) poll_->cancel();
}

// The text is built from the kept exception and not from the former text, so the same failure can
// be worded again after a language change. lastError alone decides whether there is a message.
void SyncStore::updateCycleError() {
  if (!state_.lastError) {
    state_.cycleError.reset();
    return;
  }
  state_.cycleError = i18n_ ? cycleFailureText(*i18n_, lastFailure_) : *state_.lastError;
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
    // Both comparisons need the old values, so they must come before the copies below. A cycle
    // ends when isSyncing goes from true to false.
    const bool cycleEnded = self->state_.isSyncing && !s.isSyncing;
    const bool syncTimeChanged = self->state_.lastSyncAtMs != s.lastSyncAtMs;
    self->state_.isRunning = s.isRunning;
    self->state_.isSyncing = s.isSyncing;
    self->state_.lastSyncAtMs = s.lastSyncAtMs;
    self->state_.lastError = s.lastError;
    self->lastFailure_ = s.lastFailure;
    // Reads lastError and lastFailure_, so both have to be copied before this call.
    self->updateCycleError();
    self->state_.noUser = s.noUser;
    // Reports that arrive in the middle of a cycle skip this read of the local data.
    if (!s.isSyncing) self->refreshDeadLetters();
    // Every cycle's end, failed ones too, counts what still waits.
    if (syncTimeChanged || cycleEnded) {
      self->service_->refreshRpcQueueStatus();
      self->refreshUnsyncedCount();
      // The rows were counted just now, so the poll interval starts over.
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
  // Asked for after subscribing, so that a status announced during this call is not missed.
  service_->refreshRpcQueueStatus();
  unsubscribe_.push_back(service_->subscribeRpcDeadLetter([weak](const QueuedRpc& call, std::exception_ptr error) {
    auto self = weak.lock();
    if (!self) return;
    spdlog::error("[syncStore] RPC {} dead-lettered; re-pulling: {}", call.fn, errorMessage(error));
    // Stays in the snapshot until dismissResyncNotice() or resetForSignOut() clears it.
    self->state_.resyncedAction = call.fn;
    self->publish();
    // Joins the running cycle (whose pull follows), or starts one.
    if (self->service_->isOnline())
      self->service_->engine().join();
    else
      spdlog::info("[{}] offline, skipping sync", self->service_->engine().label());
  }));
  if (i18n_) {
    // cycleError holds finished text, so it has to be worded again; publishing also rebuilds the
    // last sync label in the new language.
    languageListener_ = i18n_->onLanguageChanged([weak](const std::string&) {
      if (auto self = weak.lock()) {
        self->updateCycleError();
        self->publish();
      }
    });
  }
  refreshUnsyncedCount();
  armPoll();
}

// The flag folds a burst into one count: ten writes before the posted handler runs post it once.
// After stop() nothing is posted.
void SyncStore::noteLocalWrite() {
  if (countQueued_ || stopped_) return;
  countQueued_ = true;
  std::weak_ptr<SyncStore> weak = weak_from_this();
  asio::post(service_->executor(), [weak] {
    auto self = weak.lock();
    if (!self) return;
    // Cleared before the counting, so a write noted from here on queues a count of its own.
    self->countQueued_ = false;
    self->service_->refreshRpcQueueStatus();
    self->refreshUnsyncedCount();
  });
}

void SyncStore::stop() {
  // From here on armPoll() returns at once, so a late poll callback cannot start another timer.
  stopped_ = true;
  // The translations may go before this store (the router keeps it): let go of them now.
  if (i18n_ && languageListener_) i18n_->removeListener(languageListener_);
  languageListener_ = 0;
  if (poll_) poll_->cancel();
  poll_.reset();
}

// The callback arms the next timer, which makes a chain. Cancelling the former timer first keeps a
// call from the engine handler from leaving two chains running.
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

// When the read fails, the former list stays in place and is still published.
void SyncStore::refreshDeadLetters() {
  try {
    state_.deadLettered = service_->local().getDeadLetteredRows();
  } catch (const std::exception& e) {
    spdlog::error("[syncStore] could not read the given-up rows: {}", e.what());
  }
  publish();
}

asio::awaitable<void> SyncStore::retryFailures() {
  // Keeps the store alive while the coroutine is suspended, even if its owner lets go of it.
  auto self = shared_from_this();
  if (!state_.deadLettered.empty()) {
    std::vector<RowRef> refs;
    for (const auto& d : state_.deadLettered) refs.push_back({d.table, d.rowId});
    service_->local().retryDeadLetters(refs);
    // Read again before the sync, so the view need not wait for the cycle's end to see the change.
    refreshDeadLetters();
  }
  co_await service_->sync();
}

// The names are taken by value because the coroutine uses them after it has been created, when
// references to the caller's strings might dangle.
asio::awaitable<void> SyncStore::discardFailure(std::string table, std::string rowId) {
  auto self = shared_from_this();
  // The entry of a call that was set aside stands for a change that its
  // rollback already removed from this device; the row it names (a dues plan)
  // may hold edits of its own, which discarding the entry must not drop. A
  // given-up row shown under the same name is discarded as usual.
  const auto entry = service_->failures().findFailure(table, rowId);
  const bool givenUp = std::any_of(state_.deadLettered.begin(), state_.deadLettered.end(),
                                   [&](const DeadLetteredRow& d) { return d.table == table && d.rowId == rowId; });
  // For a set-aside call on gym_member_billing row 7, with no given-up row 7, this is skipped and
  // just the list entry goes. Without an entry the row itself is discarded.
  if (!entry || !entry->setAsideCall || givenUp) service_->local().discardFailedRow(table, rowId);
  service_->failures().removeFailure(table, rowId);
  refreshDeadLetters();
  // Grows with each discard, so a reader of snapshots can tell that one happened even if the lists
  // look alike.
  ++state_.discardEpoch;
  publish();
  co_await service_->sync();
}

asio::awaitable<json> SyncStore::syncNow() {
  auto self = shared_from_this();
  // The outcome is the state at the end of the first cycle that starts after
  // this call (a cycle running now ends first; a later one may follow ours).
  struct Watch {
    bool started = false;
    std::optional<SyncEngineState> ended;
  };
  // Shared, because the handler keeps its own hold on the record besides this coroutine.
  auto watch = std::make_shared<Watch>();
  auto unsubscribe = service_->engine().subscribe([watch](const SyncEngineState& s) {
    // Once an end is recorded, later reports are ignored, so a following cycle cannot replace the
    // outcome. An idle report counts only after a syncing one was seen.
    if (watch->ended) return;
    if (s.isSyncing)
      watch->started = true;
    else if (watch->started)
      watch->ended = s;
  });
  try {
    co_await service_->sync();
  } catch (...) {
    // Without this a failed sync would leave the watcher registered.
    unsubscribe();
    throw;
  }
  unsubscribe();
  // When no start and end were both seen, the engine's present state stands in.
  const SyncEngineState outcome = watch->ended.value_or(service_->engine().getState());
  // Tested on the recorded outcome and not on state_, which may already show a later cycle. An
  // error goes before a missing user if both are set.
  if (outcome.lastError) {
    throw SyncError(i18n_ ? cycleFailureText(*i18n_, outcome.lastFailure) : *outcome.lastError, "sync_failed");
  }
  if (outcome.noUser) {
    throw SyncError(i18n_ ? i18n_->t("sync.issues.noUser") : "no user logged in, skipping sync", "sync_no_user");
  }
  co_return json{{"outcome", "synced"}};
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
  // Made as explicit arrays, since a default json value would show an empty list as null and not
  // as [].
  json failures = json::array();
  for (const auto& f : state_.failures) failures.push_back(toJson(f));
  json dead = json::array();
  for (const auto& d : state_.deadLettered) dead.push_back(toJson(d));
  json issues = json::array();
  // The label key is put together from the table name: a row of gyms gets "sync.table.gyms", so
  // the translations need a text for each table that can appear here.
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
  const SyncSummary summary = syncSummary(state_);
  // Only values that are present become parameters: 5 waiting gives params {"count": 5}, while a
  // line without count or message gets an empty object.
  auto lines = [&](const std::vector<StatusLine>& list) {
    json out = json::array();
    for (const auto& l : list) {
      json params = json::object();
      if (l.count) params["count"] = *l.count;
      if (l.message) params["message"] = *l.message;
      out.push_back({{"key", l.key}, {"params", params}, {"tone", l.tone}});
    }
    return out;
  };
  return {{"isRunning", state_.isRunning},
          {"isSyncing", state_.isSyncing},
          {"lastSyncAt", opt(state_.lastSyncAtMs)},
          {"lastSyncLabel", opt(lastSyncLabel(state_.lastSyncAtMs, i18n_ ? i18n_->language() : "en", clock_))},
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
          {"cycleError", opt(state_.cycleError)},
          {"waiting", opt(summary.waiting)},
          {"signOutCount", opt(summary.signOutCount)},
          {"drawer",
           {{"titleKey", summary.drawerTitleKey},
            {"hintKey", opt(summary.drawerHintKey)},
            {"lines", lines(summary.drawerLines)}}},
          {"settingsLines", lines(summary.settingsLines)},
          {"pill", pillJson},
          {"issueRows", issues}};
}

// Builds the full snapshot on each call and runs the callback before returning. One report of a
// cycle's end publishes at least three times: after the given-up rows, after the count, and at the
// handler's end.
void SyncStore::publish() {
  if (publish_) publish_(snapshot());
}

}  // namespace gym::sync
