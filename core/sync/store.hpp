#pragma once
// syncStore: the engine state, the call status, the failure list and the
// given-up rows in one snapshot for the view, with the pill and issue-row
// rules applied, and the user's retry, discard and sync-now actions.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "rules/clock.hpp"
#include "sync/service.hpp"

namespace gym::i18n {
class I18n;
}

namespace gym::sync {

inline constexpr std::int64_t SYNC_PILL_POLL_MS = 5000;

struct SyncStoreState {
  bool isRunning = false;
  bool isSyncing = false;
  std::optional<std::int64_t> lastSyncAtMs;
  std::optional<std::string> lastError;
  std::int64_t pendingActions = 0;
  std::optional<std::string> failedAction;
  std::optional<std::string> resyncedAction;
  std::vector<SyncFailure> failures;
  std::vector<DeadLetteredRow> deadLettered;
  std::int64_t discardEpoch = 0;
  // The last unsynced-row count; none before the first count and after a failed one.
  std::optional<std::int64_t> unsyncedRows;
  bool online = true;
  // The last cycle was skipped because nobody was signed in.
  bool noUser = false;
  // The user's message for the failed last cycle; none when it did not fail.
  std::optional<std::string> cycleError;
};

struct PillState {
  std::string state;                      // synced, syncing, pending, offline, attention, failed
  std::optional<std::string> detailKind;  // notSent, waiting, time
  std::optional<std::int64_t> count;
  std::optional<std::string> time;  // "HH:MM" for the synced detail
};
// `formatTime` turns a time (ms) into the device's two-digit hour and minute.
PillState syncPillState(const SyncStoreState& s, const std::function<std::string(std::int64_t)>& formatTime);

struct IssueRow {
  std::string table;
  std::string rowId;
  bool givenUp = false;
  std::optional<std::string> message;
};
std::vector<IssueRow> issueRows(const SyncStoreState& s);

// One line of the drawer or the settings section: a text key with its
// {{count}} or {{message}}, and how it is shown ("info" or "danger").
struct StatusLine {
  std::string key;
  std::optional<std::int64_t> count;
  std::optional<std::string> message;
  std::string tone = "info";
};

// What the pill's drawer, the settings section and the sign-out question tell,
// from the same state as the pill, so that they agree: queued calls and
// unsynced rows are waiting, failure entries were not saved, and a failed
// cycle is told with its message.
struct SyncSummary {
  // Queued calls + unsynced rows; none while the rows cannot be counted.
  std::optional<std::int64_t> waiting;
  std::int64_t notSaved = 0;  // failure entries
  // What sign-out would discard (waiting + not saved); none when unknown.
  std::optional<std::int64_t> signOutCount;
  std::string drawerTitleKey;
  std::optional<std::string> drawerHintKey;
  std::vector<StatusLine> drawerLines;
  std::vector<StatusLine> settingsLines;
};
SyncSummary syncSummary(const SyncStoreState& s);

// The user's text for a failed cycle: a stage that overran its deadline says
// the server took too long, other failures go through the error mapper.
std::string cycleFailureText(const i18n::I18n& i18n, std::exception_ptr failure);

// "HH:MM" in the device's time zone.
std::string localHourMinute(std::int64_t ms);

// When the last sync finished, as the settings section shows it: the medium
// date and short time on the device's clock in the language ("Mar 20, 2024,
// 3:05 PM" in English); none before the first sync.
std::optional<std::string> lastSyncLabel(const std::optional<std::int64_t>& lastSyncAtMs, std::string_view language,
                                         const rules::Clock& clock);

class SyncStore : public std::enable_shared_from_this<SyncStore> {
 public:
  using Publish = std::function<void(const nlohmann::json& snapshot)>;
  // `i18n` (optional) words the failed cycle's message and the last sync
  // time; without it the engine's own message is shown and the time is in
  // English. `clock` gives the device's time zone.
  static std::shared_ptr<SyncStore> create(std::shared_ptr<SyncService> service, Publish publish,
                                           i18n::I18n* i18n = nullptr,
                                           const rules::Clock& clock = rules::systemClock());
  // Ends the unsynced-row polling and lets go of the translations (the core is stopping).
  void stop();
  ~SyncStore();

  const SyncStoreState& state() const { return state_; }
  nlohmann::json snapshot() const;

  void refreshDeadLetters();
  boost::asio::awaitable<void> retryFailures();
  boost::asio::awaitable<void> discardFailure(std::string table, std::string rowId);
  // Waits for a cycle that starts after the call and answers {outcome:
  // "synced"}; a cycle that failed, or found nobody signed in, throws its
  // message.
  boost::asio::awaitable<nlohmann::json> syncNow();
  void dismissResyncNotice();
  // Re-reads the unsynced-row count (the pill's poll).
  void refreshUnsyncedCount();
  // A store wrote locally (a pending row or a queued call): the waiting count
  // is read again on the next turn of the loop (once for a burst of writes).
  void noteLocalWrite();
  // Sign-out: empties the failure list and forgets the notice.
  void resetForSignOut();

 private:
  SyncStore(std::shared_ptr<SyncService> service, Publish publish, i18n::I18n* i18n, const rules::Clock& clock);
  void wire();
  void updateCycleError();
  void publish();
  void armPoll();

  std::shared_ptr<SyncService> service_;
  Publish publish_;
  SyncStoreState state_;
  std::vector<std::function<void()>> unsubscribe_;
  std::shared_ptr<TimerHandle> poll_;
  bool stopped_ = false;
  i18n::I18n* i18n_ = nullptr;
  const rules::Clock& clock_;
  int languageListener_ = 0;
  std::exception_ptr lastFailure_;
  bool countQueued_ = false;
};

}  // namespace gym::sync
