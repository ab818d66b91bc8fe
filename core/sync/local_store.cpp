/*
 * Keeps the sync bookkeeping in SQLite: the pending_sync and synced_at columns of the synced
 * tables, attempts and dead marks in sync_dead_letters, and queued calls in sync_rpc_queue.
 * getPendingSync hands out the rows to push; afterwards a row either loses its pending mark or
 * collects attempts through markRowAttempt until deadLetterRow takes it out of later reads. Queued
 * calls follow a similar path with a status column. Some methods log a database error and return a
 * fallback, others let it reach the caller, so check which kind you are calling before relying on
 * its result.
 */
#include "sync/local_store.hpp"

#include <sqlite3.h>

#include <ctime>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "db/ids.hpp"
#include "sync/tables.hpp"
#include "sync/undo.hpp"
#include "util/json.hpp"

namespace gym::sync {

using nlohmann::json;

namespace {
constexpr const char* kTag = "[gym-desktop/db]";

// Reads a count or time whether the column arrives as integer, real or text. Reals lose their
// fraction, and text without a leading number, or one out of range, gives none.
std::optional<std::int64_t> asInt(const json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number()) return static_cast<std::int64_t>(v.get<double>());
  if (v.is_string()) {
    try {
      return std::stoll(v.get<std::string>());
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}
}  // namespace

std::string isoFromMillis(std::int64_t ms) {
  // Rounds down for negative times too, so the milliseconds stay in 0..999. For ms = -1, secs is
  // -((1 + 999) / 1000) = -1 and millis is -1 + 1000 = 999, which prints as
  // 1969-12-31T23:59:59.999Z.
  std::int64_t secs = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
  int millis = static_cast<int>(ms - secs * 1000);
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
}

json toJson(const DeadLetteredRow& row) {
  return {{"table", row.table},
          {"rowId", row.rowId},
          {"lastError", row.lastError ? json(*row.lastError) : json(nullptr)},
          {"attempts", row.attempts},
          {"deadAt", row.deadAtMs ? json(*row.deadAtMs) : json(nullptr)}};
}

json toJson(const QueuedRpc& call) {
  return {{"id", call.id}, {"fn", call.fn}, {"args", call.args}, {"enqueuedAt", call.enqueuedAt}};
}

SyncLocalStore::SyncLocalStore(DatabaseFn database, NowFn nowMs)
    : database_(std::move(database)), now_(std::move(nowMs)) {}

// Removes the attempt count together with the dead mark, so the next failed push of the row counts
// from 1 again.
void SyncLocalStore::clearDeadLetter(db::Database& db, const std::string& table, const std::string& id) {
  db.execute("DELETE FROM sync_dead_letters WHERE table_name = ? AND row_id = ?", {table, id});
}

// A new local change gives the row fresh attempts: dropping its dead letter lets getPendingSync
// return it again even if it had been given up. The table check stays outside the try, so what it
// throws reaches the caller, while database errors are only logged.
void SyncLocalStore::markPendingSync(const std::string& table, const std::string& id) {
  assertSyncTable(table);
  try {
    auto& db = database();
    db.execute("UPDATE " + quoteIdent(table) + " SET pending_sync = 1 WHERE id = ?", {id});
    clearDeadLetter(db, table, id);
  } catch (const std::exception& e) {
    spdlog::error("{} markPendingSync({}, {}) failed: {}", kTag, table, id, e.what());
  }
}

void SyncLocalStore::clearPendingSync(const std::string& table, const std::string& id) {
  assertSyncTable(table);
  try {
    auto& db = database();
    // synced_at is stored in whole seconds, unlike dead_at and enqueued_at, which take nowMs()
    // undivided.
    db.execute("UPDATE " + quoteIdent(table) + " SET pending_sync = 0, synced_at = ? WHERE id = ?",
               {nowMs() / 1000, id});
    clearDeadLetter(db, table, id);
  } catch (const std::exception& e) {
    spdlog::error("{} clearPendingSync({}, {}) failed: {}", kTag, table, id, e.what());
  }
}

// Clears the mark only if the row still looks as it did when it was read for the push. An edit
// made while the push was under way makes the UPDATE match nothing, so the row stays pending and
// the newer values go out later. False also covers a row that no longer exists; database errors
// reach the caller.
bool SyncLocalStore::clearPendingSyncIfUnchanged(const std::string& table, const std::string& id,
                                                 const db::Row& pushed) {
  assertSyncTable(table);
  auto& db = database();
  std::string sql = "UPDATE " + quoteIdent(table) + " SET pending_sync = 0, synced_at = ? WHERE id = ?";
  db::Values values{nowMs() / 1000, id};
  // The row must still hold every value it had when it was read for the
  // push (the keys are the columns of that read).
  for (const auto& [name, value] : pushed.items()) {
    // The two sync columns are not user data and may differ without the content having changed; id
    // is already in the WHERE clause.
    if (name == "pending_sync" || name == "synced_at" || name == "id") continue;
    // IS rather than =, because in SQL NULL = NULL is not true and a row with any null column
    // would never match.
    sql += " AND " + quoteIdent(name) + " IS ?";
    values.push_back(value);
  }
  auto result = db.execute(sql, values);
  if (result.rowsAffected == 0) return false;
  clearDeadLetter(db, table, id);
  return true;
}

db::Rows SyncLocalStore::getPendingSync(const std::string& table) {
  assertSyncTable(table);
  try {
    // A dead letter with a null dead_at is only an attempt count, so such a row is still sent. The
    // single bound value fills the one placeholder written here, so the text from
    // mirroredByPendingCallSql must not contain placeholders of its own.
    auto rows = database().select("SELECT t.* FROM " + quoteIdent(table) +
                                      " t WHERE t.pending_sync = 1 AND NOT EXISTS (SELECT 1 FROM sync_dead_letters d "
                                      "WHERE d.table_name = ? AND d.row_id = t.id AND d.dead_at IS NOT NULL) AND NOT " +
                                      mirroredByPendingCallSql(table, "t.id"),
                                  {table});
    return holdBackUndoableDeletes(table, rows, nowMs());
  } catch (const std::exception& e) {
    spdlog::error("{} getPendingSync({}) failed: {}", kTag, table, e.what());
    // An empty result can therefore also mean that the read failed.
    return {};
  }
}

// Applies the same condition as getPendingSync to a single id. The id is bound once in the WITH
// clause, so the condition can refer to r.id as a column, and the row need not exist in the table.
bool SyncLocalStore::mirrorsQueuedCall(const std::string& table, const std::string& id) {
  assertSyncTable(table);
  return !database()
              .select("WITH r(id) AS (SELECT ?) SELECT 1 FROM r WHERE " + mirroredByPendingCallSql(table, "r.id"), {id})
              .empty();
}

void SyncLocalStore::hardDeleteRow(const std::string& table, const std::string& id) {
  assertSyncTable(table);
  try {
    auto& db = database();
    // A savepoint works both inside an open transaction and outside one, where BEGIN would fail in
    // the first case.
    if (table == "routines" || table == "routine_days" || table == "exercises") {
      // A deleted routine takes its days, exercises and sets with it (the
      // backend removed them with it); nothing else would ever remove them.
      db.execute("SAVEPOINT hard_delete");
      try {
        deleteRowCascade(db, table, id);
      } catch (...) {
        // ROLLBACK TO undoes the deletes but leaves the savepoint open; the RELEASE after it
        // closes it, otherwise the transaction would remain open. The rethrown error ends in the
        // outer catch, which logs it.
        db.execute("ROLLBACK TO hard_delete");
        db.execute("RELEASE hard_delete");
        throw;
      }
      db.execute("RELEASE hard_delete");
      return;
    }
    db.execute("DELETE FROM " + quoteIdent(table) + " WHERE id = ?", {id});
    clearDeadLetter(db, table, id);
  } catch (const std::exception& e) {
    spdlog::error("{} hardDeleteRow({}, {}) failed: {}", kTag, table, id, e.what());
  }
}

std::optional<db::Row> SyncLocalStore::readRow(const std::string& table, const std::string& id) {
  assertSyncTable(table);
  auto rows = database().select("SELECT * FROM " + quoteIdent(table) + " WHERE id = ?", {id});
  if (rows.empty()) return std::nullopt;
  return rows.front();
}

// Returns the attempts including this one: the first call inserts 1, the second raises it to 2.
// dead_at is left alone, so counting by itself does not stop the row from being pushed.
std::int64_t SyncLocalStore::markRowAttempt(const std::string& table, const std::string& id) {
  assertSyncTable(table);
  auto& db = database();
  db.execute(
      "INSERT INTO sync_dead_letters (table_name, row_id, attempts) VALUES (?, ?, 1) "
      "ON CONFLICT (table_name, row_id) DO UPDATE SET attempts = attempts + 1",
      {table, id});
  auto rows = db.select("SELECT attempts FROM sync_dead_letters WHERE table_name = ? AND row_id = ?", {table, id});
  if (rows.empty()) return 0;
  return asInt(rows.front().at("attempts")).value_or(0);
}

// Updates an existing entry only, so markRowAttempt must have run for the row first; without its
// entry nothing is marked.
void SyncLocalStore::deadLetterRow(const std::string& table, const std::string& id, const std::string& error) {
  assertSyncTable(table);
  database().execute("UPDATE sync_dead_letters SET dead_at = ?, last_error = ? WHERE table_name = ? AND row_id = ?",
                     {nowMs(), error, table, id});
}

void SyncLocalStore::inBatch(const std::function<void()>& fn) {
  auto& db = database();
  // Inside a transaction already (an enclosing batch): the writes join it.
  // A savepoint there would only copy every page it changes to a journal of
  // its own, to be released into the same transaction in the end anyway.
  if (!sqlite3_get_autocommit(db.handle())) {
    fn();
    return;
  }
  // With no transaction open, the outermost savepoint starts one and its RELEASE commits, so all
  // writes of fn share one commit.
  db.execute("SAVEPOINT sync_batch");
  try {
    fn();
  } catch (...) {
    // What was written before the failure stays written.
    try {
      // An error from this RELEASE is swallowed so that the caller gets the one fn threw.
      db.execute("RELEASE sync_batch");
    } catch (...) {
    }
    throw;
  }
  db.execute("RELEASE sync_batch");
}

std::vector<DeadLetteredRow> SyncLocalStore::getDeadLetteredRows() {
  std::vector<DeadLetteredRow> out;
  try {
    auto rows = database().select(
        "SELECT table_name, row_id, last_error, attempts, dead_at FROM sync_dead_letters WHERE dead_at IS NOT NULL "
        "ORDER BY dead_at DESC");
    for (const auto& r : rows) {
      DeadLetteredRow d;
      d.table = r.at("table_name").get<std::string>();
      d.rowId = r.at("row_id").get<std::string>();
      if (r.at("last_error").is_string()) d.lastError = r.at("last_error").get<std::string>();
      d.attempts = asInt(r.at("attempts")).value_or(0);
      d.deadAtMs = asInt(r.at("dead_at"));
      out.push_back(std::move(d));
    }
  } catch (const std::exception& e) {
    spdlog::error("{} getDeadLetteredRows failed: {}", kTag, e.what());
    // Entries read before the error are dropped too; the caller gets the full list or an empty
    // one.
    return {};
  }
  return out;
}

// All tables are checked before the first delete, so one bad reference changes nothing. The
// dead_at condition spares the attempt count of rows that have not been given up. pending_sync is
// not touched: a row still pending is simply visible to getPendingSync again.
void SyncLocalStore::retryDeadLetters(const std::vector<RowRef>& rows) {
  for (const auto& r : rows) assertSyncTable(r.table);
  auto& db = database();
  for (const auto& r : rows)
    db.execute("DELETE FROM sync_dead_letters WHERE table_name = ? AND row_id = ? AND dead_at IS NOT NULL",
               {r.table, r.rowId});
}

// Deletes depth first, children before their parent, and clears the dead letter of each row it
// removes. The recursion ends at tables for which discardCascade lists no children. It opens no
// transaction itself; hardDeleteRow and discardFailedRow wrap it so that a failure halfway leaves
// no partial tree.
void SyncLocalStore::deleteRowCascade(db::Database& db, const std::string& table, const std::string& id) {
  for (const auto& child : discardCascade(table)) {
    auto ids = db.select("SELECT id FROM " + quoteIdent(child.table) + " WHERE " + quoteIdent(child.column) + " = ?",
                         {id});
    for (const auto& c : ids) deleteRowCascade(db, std::string(child.table), c.at("id").get<std::string>());
  }
  db.execute("DELETE FROM " + quoteIdent(table) + " WHERE id = ?", {id});
  clearDeadLetter(db, table, id);
}

// The outcome depends on the row. If it is gone, only its dead letter is cleared. If it was never
// synced and its table is not a keep-on-discard one, it is deleted with its descendants. Otherwise
// it stays with its current values and just stops being pending.
void SyncLocalStore::discardFailedRow(const std::string& table, const std::string& id) {
  assertSyncTable(table);
  auto& db = database();
  auto rows = db.select("SELECT synced_at FROM " + quoteIdent(table) + " WHERE id = ?", {id});
  if (rows.empty()) {
    clearDeadLetter(db, table, id);
    return;
  }
  if (rows.front().at("synced_at").is_null() && !isKeepOnDiscardTable(table)) {
    // A plain BEGIN fails inside an open transaction, so this path must not be reached from within
    // inBatch.
    db.execute("BEGIN");
    try {
      deleteRowCascade(db, table, id);
      db.execute("COMMIT");
    } catch (...) {
      try {
        // A failing ROLLBACK is ignored so that the original error is the one rethrown.
        db.execute("ROLLBACK");
      } catch (...) {
      }
      throw;
    }
    return;
  }
  std::string sql = "UPDATE " + quoteIdent(table) + " SET pending_sync = 0";
  // Discarding a failed delete brings the row back, since its tombstone is cleared along with the
  // pending mark.
  if (isSoftDeleteTable(table)) sql += ", deleted_at = NULL";
  sql += " WHERE id = ?";
  db.execute(sql, {id});
  clearDeadLetter(db, table, id);
}

// Counts every row with pending_sync = 1, including dead-lettered rows that getPendingSync leaves
// out. None means the count is unknown, which callers must not treat as 0.
std::optional<std::int64_t> SyncLocalStore::countUnsyncedLocalRows() {
  try {
    std::string sql = "SELECT SUM(n) AS n FROM (";
    bool first = true;
    for (auto table : SYNC_TABLES) {
      if (!first) sql += " UNION ALL ";
      first = false;
      // One subquery per table, added up by the outer SUM: counts of 2, 0 and 1 give 3.
      sql += "SELECT COUNT(*) AS n FROM " + quoteIdent(table) + " WHERE pending_sync = 1";
    }
    sql += ")";
    auto rows = database().select(sql);
    if (rows.empty()) return 0;
    return asInt(rows.front().at("n")).value_or(0);
  } catch (const std::exception& e) {
    spdlog::error("{} countUnsyncedLocalRows failed: {}", kTag, e.what());
    return std::nullopt;
  }
}

// If either count is unknown the sum is too, so a failed read cannot pass for a smaller number. 3
// rows and 2 calls give 5.
std::optional<std::int64_t> SyncLocalStore::countUnsyncedChanges() {
  auto rows = countUnsyncedLocalRows();
  auto calls = countPendingCalls("");
  if (!rows || !calls) return std::nullopt;
  return *rows + *calls;
}

// Errors reach the caller, who would otherwise believe the call was queued. The status and retry
// count are left to the table's defaults.
std::string SyncLocalStore::enqueueRpc(const std::string& fn, const json& args) {
  const std::string id = db::newId();
  database().execute("INSERT INTO sync_rpc_queue (id, fn, args, enqueued_at) VALUES (?, ?, ?, ?)",
                     {id, fn, args.dump(), nowMs()});
  return id;
}

std::vector<QueuedRpc> SyncLocalStore::readQueuedRpcs() {
  // rowid keeps the insertion order of calls queued in the same millisecond.
  auto rows = database().select(
      "SELECT id, fn, args, enqueued_at FROM sync_rpc_queue WHERE status = 'pending' ORDER BY enqueued_at ASC, "
      "rowid ASC");
  std::vector<QueuedRpc> out;
  for (const auto& r : rows) {
    QueuedRpc c;
    c.id = r.at("id").is_string() ? r.at("id").get<std::string>() : std::string();
    c.fn = r.at("fn").is_string() ? r.at("fn").get<std::string>() : std::string();
    // Arguments that are missing, unparsable or not an object become {}, so the call stays in the
    // list instead of vanishing from it.
    c.args = json::object();
    if (r.at("args").is_string()) {
      auto parsed = gym::parseJsonOrDiscarded(r.at("args").get<std::string>());
      if (!parsed.is_discarded() && parsed.is_object()) c.args = std::move(parsed);
    }
    c.enqueuedAtMs = asInt(r.at("enqueued_at")).value_or(0);
    c.enqueuedAt = isoFromMillis(c.enqueuedAtMs);
    out.push_back(std::move(c));
  }
  return out;
}

// Non-throwing form of readQueuedRpcs. An empty list may hide a failed read, so use
// isRpcQueueConfirmedEmpty to decide that nothing is queued.
std::vector<QueuedRpc> SyncLocalStore::getQueuedRpcs() {
  try {
    return readQueuedRpcs();
  } catch (const std::exception& e) {
    spdlog::error("{} getQueuedRpcs failed: {}", kTag, e.what());
    return {};
  }
}

void SyncLocalStore::removeQueuedRpc(const std::string& id) {
  try {
    database().execute("DELETE FROM sync_rpc_queue WHERE id = ?", {id});
  } catch (const std::exception& e) {
    spdlog::error("{} removeQueuedRpc({}) failed: {}", kTag, id, e.what());
  }
}

// RETURNING gives the value after the increment, so the first attempt on a count of 0 returns 1. A
// result of 0 means that the call is no longer in the table.
std::int64_t SyncLocalStore::markRpcAttempt(const std::string& id) {
  auto rows = database().select(
      "UPDATE sync_rpc_queue SET retry_count = retry_count + 1 WHERE id = ? RETURNING retry_count", {id});
  if (rows.empty()) return 0;
  return asInt(rows.front().at("retry_count")).value_or(0);
}

// The call stays in the table with its error, but the lists and counts here select 'pending' and
// so pass over it.
void SyncLocalStore::deadLetterRpc(const std::string& id, const std::string& error) {
  try {
    database().execute("UPDATE sync_rpc_queue SET status = 'dead', last_error = ? WHERE id = ?", {error, id});
  } catch (const std::exception& e) {
    spdlog::error("{} deadLetterRpc({}) failed: {}", kTag, id, e.what());
  }
}

// `extra` is appended to the SQL as it stands: it must be empty or start with " AND ", and be
// built from fixed text only.
std::optional<std::int64_t> SyncLocalStore::countPendingCalls(const std::string& extra) {
  try {
    auto rows = database().select("SELECT COUNT(*) as n FROM sync_rpc_queue WHERE status = 'pending'" + extra);
    if (rows.empty()) return std::nullopt;
    return asInt(rows.front().at("n"));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::int64_t SyncLocalStore::countQueuedRpcs() {
  try {
    auto rows = database().select("SELECT COUNT(*) as n FROM sync_rpc_queue WHERE status = 'pending'");
    if (rows.empty()) return 0;
    return asInt(rows.front().at("n")).value_or(0);
  } catch (const std::exception& e) {
    spdlog::error("{} countQueuedRpcs failed: {}", kTag, e.what());
    // A failed read also gives 0 here; countPendingCalls keeps the two cases apart.
    return 0;
  }
}

namespace {
// Builds the condition from the fixed name list: names a and b give " AND fn IN ('a', 'b')". They
// are quoted without escaping, so a name must not contain a single quote.
std::string servicesFilter() {
  std::string list;
  for (auto fn : SERVICE_RPC_NAMES) {
    if (!list.empty()) list += ", ";
    list += "'" + std::string(fn) + "'";
  }
  return " AND fn IN (" + list + ")";
}
}  // namespace

bool SyncLocalStore::isRpcQueueConfirmedEmpty() {
  try {
    auto rows = database().select("SELECT COUNT(*) as n FROM sync_rpc_queue WHERE status = 'pending'");
    // An unreadable count is none, and none == 0 is false, so only a count actually read as 0
    // confirms an empty queue.
    return !rows.empty() && asInt(rows.front().at("n")) == 0;
  } catch (const std::exception& e) {
    spdlog::error("{} isRpcQueueConfirmedEmpty failed (fail-closed): {}", kTag, e.what());
    return false;
  }
}

// Looks at register_dues_payment calls alone; other pending calls do not affect the answer, and an
// error answers false.
bool SyncLocalStore::isDuesRpcQueueConfirmedEmpty() {
  try {
    auto rows = database().select(
        "SELECT COUNT(*) as n FROM sync_rpc_queue WHERE status = 'pending' AND fn = 'register_dues_payment'");
    return !rows.empty() && asInt(rows.front().at("n")) == 0;
  } catch (const std::exception& e) {
    spdlog::error("{} isDuesRpcQueueConfirmedEmpty failed (fail-closed): {}", kTag, e.what());
    return false;
  }
}

// The same check limited to the calls in SERVICE_RPC_NAMES.
bool SyncLocalStore::isServicesRpcQueueConfirmedEmpty() {
  try {
    auto rows = database().select("SELECT COUNT(*) as n FROM sync_rpc_queue WHERE status = 'pending'" +
                                  servicesFilter());
    return !rows.empty() && asInt(rows.front().at("n")) == 0;
  } catch (const std::exception& e) {
    spdlog::error("{} isServicesRpcQueueConfirmedEmpty failed (fail-closed): {}", kTag, e.what());
    return false;
  }
}

// Unlike hardDeleteRow it throws on a database error, removes only this one row and leaves
// sync_dead_letters alone.
void SyncLocalStore::deleteMirrorRow(const std::string& table, const std::string& id) {
  if (!isServiceMirrorTable(table)) throw SyncError("Invalid service mirror table: " + table);
  database().execute("DELETE FROM " + quoteIdent(table) + " WHERE id = ?", {id});
}

}  // namespace gym::sync
