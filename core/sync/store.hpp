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

#include "sync/service.hpp"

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
};

struct PillState {
  std::string state;                      // synced, syncing, pending, offline, attention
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

// "HH:MM" in the device's time zone.
std::string localHourMinute(std::int64_t ms);

class SyncStore : public std::enable_shared_from_this<SyncStore> {
 public:
  using Publish = std::function<void(const nlohmann::json& snapshot)>;
  static std::shared_ptr<SyncStore> create(std::shared_ptr<SyncService> service, Publish publish);
  // Ends the unsynced-row polling (the core is stopping).
  void stop();
  ~SyncStore();

  const SyncStoreState& state() const { return state_; }
  nlohmann::json snapshot() const;

  void refreshDeadLetters();
  boost::asio::awaitable<void> retryFailures();
  boost::asio::awaitable<void> discardFailure(std::string table, std::string rowId);
  boost::asio::awaitable<void> syncNow();
  void dismissResyncNotice();
  // Re-reads the unsynced-row count (the pill's poll).
  void refreshUnsyncedCount();
  // Sign-out: empties the failure list and forgets the notice.
  void resetForSignOut();

 private:
  SyncStore(std::shared_ptr<SyncService> service, Publish publish);
  void wire();
  void publish();
  void armPoll();

  std::shared_ptr<SyncService> service_;
  Publish publish_;
  SyncStoreState state_;
  std::vector<std::function<void()>> unsubscribe_;
  std::shared_ptr<TimerHandle> poll_;
  bool stopped_ = false;
};

}  // namespace gym::sync
