#pragma once
// Pending-row bookkeeping, dead letters and the queue of remote procedure
// calls, over plain SQL on the local database. Every operation that takes a
// table name checks it first ("Invalid sync table: ..."), outside any error
// catching. The read/write helpers the push and the stores lean on never
// throw on SQL errors; the counting and user-driven ones let them through.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/database.hpp"

namespace gym::sync {

struct DeadLetteredRow {
  std::string table;
  std::string rowId;
  std::optional<std::string> lastError;
  std::int64_t attempts = 0;
  std::optional<std::int64_t> deadAtMs;
};
nlohmann::json toJson(const DeadLetteredRow& row);

struct RowRef {
  std::string table;
  std::string rowId;
};

struct QueuedRpc {
  std::string id;
  std::string fn;
  nlohmann::json args = nlohmann::json::object();
  std::int64_t enqueuedAtMs = 0;
  std::string enqueuedAt;  // ISO-8601 text of enqueuedAtMs
};
nlohmann::json toJson(const QueuedRpc& call);

// ISO-8601 UTC with milliseconds ("2024-01-02T03:04:05.678Z").
std::string isoFromMillis(std::int64_t ms);

class SyncLocalStore {
 public:
  using DatabaseFn = std::function<db::Database&()>;
  using NowFn = std::function<std::int64_t()>;  // ms since the epoch

  SyncLocalStore(DatabaseFn database, NowFn nowMs);

  // ---- pending rows ----
  void markPendingSync(const std::string& table, const std::string& id);
  void clearPendingSync(const std::string& table, const std::string& id);
  // Clears the pending flag only while the stored row still holds the values
  // of `pushed` (pending_sync and synced_at aside), in one statement. True
  // when it cleared; false when the row changed or is gone. Throws on SQL errors.
  bool clearPendingSyncIfUnchanged(const std::string& table, const std::string& id, const db::Row& pushed);
  // Pending rows that are not given up, minus deletions inside their undo
  // window and rows that a pending queued call mirrors.
  db::Rows getPendingSync(const std::string& table);
  // True while a pending queued call mirrors the row. Throws on SQL errors.
  bool mirrorsQueuedCall(const std::string& table, const std::string& id);
  void hardDeleteRow(const std::string& table, const std::string& id);
  // The stored row, or none. Throws on SQL errors.
  std::optional<db::Row> readRow(const std::string& table, const std::string& id);

  // ---- dead letters ----
  std::int64_t markRowAttempt(const std::string& table, const std::string& id);
  void deadLetterRow(const std::string& table, const std::string& id, const std::string& error);
  std::vector<DeadLetteredRow> getDeadLetteredRows();
  void retryDeadLetters(const std::vector<RowRef>& rows);
  void discardFailedRow(const std::string& table, const std::string& id);
  // Rows still waiting (given-up and held-back ones included); none when the count failed.
  std::optional<std::int64_t> countUnsyncedLocalRows();
  // Everything that has not reached the backend: unsynced rows plus pending
  // queued calls; none when either count failed (sign-out confirmation).
  std::optional<std::int64_t> countUnsyncedChanges();

  // ---- queue of calls ----
  std::string enqueueRpc(const std::string& fn, const nlohmann::json& args);
  // Pending calls in queue order: enqueued_at, then insertion order.
  std::vector<QueuedRpc> getQueuedRpcs();
  // Same, but throws when the queue cannot be read.
  std::vector<QueuedRpc> readQueuedRpcs();
  void removeQueuedRpc(const std::string& id);
  std::int64_t markRpcAttempt(const std::string& id);
  void deadLetterRpc(const std::string& id, const std::string& error);
  std::int64_t countQueuedRpcs();
  bool isRpcQueueConfirmedEmpty();
  bool isDuesRpcQueueConfirmedEmpty();
  bool isServicesRpcQueueConfirmedEmpty();
  void deleteMirrorRow(const std::string& table, const std::string& id);

  // Runs `fn` inside one savepoint, so that a batch of writes costs one
  // commit; writes made before a failure are kept. Within a transaction
  // already open, `fn` writes in that transaction.
  void inBatch(const std::function<void()>& fn);

  std::int64_t nowMs() const { return now_(); }
  db::Database& database() { return database_(); }

 private:
  void clearDeadLetter(db::Database& db, const std::string& table, const std::string& id);
  void deleteRowCascade(db::Database& db, const std::string& table, const std::string& id);
  std::optional<std::int64_t> countPendingCalls(const std::string& extra);

  DatabaseFn database_;
  NowFn now_;
};

}  // namespace gym::sync
