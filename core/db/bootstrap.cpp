/*
 * Brings the local database to the shape the query layer expects and reports where it still
 * differs. A first successful call applies the table definitions, then the column additions, then
 * the weekday backfill, and last the drift check, which has to see the result of the earlier
 * steps. The backfill and the check take their database access as callables, so they do not depend
 * on a Database themselves. Drift counts as ready but degraded, while other failures leave the
 * bootstrap open to another attempt.
 */
#include "db/bootstrap.hpp"

#include <algorithm>
#include <cctype>

#include <spdlog/spdlog.h>

#include "db/integrity.hpp"
#include "rules/day_names.hpp"
#include "rules/text.hpp"

namespace gym::db {

namespace {

// SQLite folds the case of identifiers and of its own messages for ASCII
// letters only, so column names compare the same way here.
std::string lowerAscii(std::string s) {
  // The lambda takes unsigned char because std::tolower is undefined for the negative values a
  // plain char can hold.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

std::string schemaDriftMessage(const SchemaDriftReport& report) {
  std::string msg = "The local database does not match the query layer's table definitions:";
  for (const auto& t : report.missingTables) msg += "\n  " + t + ": table missing entirely";
  for (const auto& d : report.drifted) {
    msg += "\n  " + d.table + ": missing ";
    for (std::size_t i = 0; i < d.missing.size(); ++i) msg += (i ? ", " : "") + d.missing[i];
  }
  msg +=
      "\nAdd a missing column to the additive column list, not to an already-applied migration: "
      "applied migrations are checksummed.";
  return msg;
}

nlohmann::json toJson(const SchemaDriftReport& report) {
  auto drifted = nlohmann::json::array();
  for (const auto& d : report.drifted) drifted.push_back({{"table", d.table}, {"missing", d.missing}});
  return {{"missingTables", report.missingTables}, {"drifted", std::move(drifted)}};
}

// The base is initialised before report_, so the message is built while the report is still whole
// and only then is it moved.
SchemaDriftError::SchemaDriftError(SchemaDriftReport report)
    : AppError(ErrorKind::SchemaDrift, schemaDriftMessage(report)), report_(std::move(report)) {}

bool runWeekdayBackfill(const StatementRunner& execute, const RowReader& select) {
  try {
    execute("CREATE TABLE IF NOT EXISTS local_backfills (name TEXT PRIMARY KEY, done_at INTEGER NOT NULL)", {});
    try {
      execute("ALTER TABLE routine_days ADD COLUMN weekday INTEGER", {});
    } catch (const std::exception& e) {
      // Only the column being there already is expected; any other failure goes to the outer
      // handler, which returns false.
      if (lowerAscii(e.what()).find("duplicate column") == std::string::npos) throw;
    }
    if (!select("SELECT 1 FROM local_backfills WHERE name = ?", {kWeekdayBackfillName}).empty()) return true;

    // Legacy names count from day-0, one behind the stored number: day-0 becomes 1, day-5 becomes
    // 6 and day-6 wraps to 0. A name that matches no branch yields NULL, so its row stays without
    // a weekday.
    std::string sql =
        "UPDATE routine_days SET weekday = CASE"
        " WHEN day_name GLOB 'day-[0-6]' THEN (CAST(substr(day_name, 5, 1) AS INTEGER) + 1) % 7";
    Values values;
    for (const auto& entry : rules::weekdayByDayName()) {
      sql += " WHEN lower(trim(day_name)) = ? THEN ?";
      values.emplace_back(std::string(entry.name));
      values.emplace_back(entry.weekday);
    }
    // Weekdays already set are kept, so a run repeated after an interruption before the marker is
    // written changes nothing it has done.
    sql += " END WHERE weekday IS NULL";
    execute(sql, values);
    // The marker comes last: written before the update, it would stop a failed update from being
    // retried.
    execute("INSERT OR IGNORE INTO local_backfills (name, done_at) VALUES (?, CAST(strftime('%s', 'now') AS INTEGER))",
            {kWeekdayBackfillName});
    return true;
  } catch (const std::exception& e) {
    spdlog::warn("[routine_days.weekday] local upgrade failed; retrying on next start {}", e.what());
    return false;
  }
}

void assertSchemaMatches(const std::vector<TableColumns>& tables, const ColumnReader& readColumns) {
  SchemaDriftReport report;
  for (const auto& t : tables) {
    auto actual = readColumns(t.table);
    // A reader returns no columns for a table that does not exist, so an empty list means the
    // whole table is missing.
    if (actual.empty()) {
      report.missingTables.push_back(t.table);
      continue;
    }
    for (auto& a : actual) a = lowerAscii(a);
    DriftedTable d{t.table, {}};
    for (const auto& c : t.columns)
      if (std::find(actual.begin(), actual.end(), lowerAscii(c)) == actual.end()) d.missing.push_back(c);
    if (!d.missing.empty()) report.drifted.push_back(std::move(d));
  }
  // Thrown only after all tables are compared, so one error carries the full list.
  if (!report.missingTables.empty() || !report.drifted.empty()) throw SchemaDriftError(std::move(report));
}

Bootstrap::Bootstrap(std::shared_ptr<DatabaseProvider> provider) : provider_(std::move(provider)) {}

bool Bootstrap::initializeDatabase() {
  if (done_) return true;
  try {
    Database& db = provider_->getDatabase();

    std::string_view text(kTableDefinitions);
    std::size_t from = 0;
    // For "A;B" the pieces end at 1 and 3, and from then becomes 4, past the size of 3, which ends
    // the loop. The split knows nothing of SQL, so the definitions must hold no semicolon inside a
    // literal, a comment or a trigger body.
    while (from <= text.size()) {
      auto end = text.find(';', from);
      if (end == std::string_view::npos) end = text.size();
      // Drop comment lines so that a piece holding only comments is skipped.
      std::string piece;
      std::string_view chunk = text.substr(from, end - from);
      std::size_t line = 0;
      while (line < chunk.size()) {
        auto nl = chunk.find('\n', line);
        if (nl == std::string_view::npos) nl = chunk.size();
        auto l = chunk.substr(line, nl - line);
        if (rules::trimView(l).rfind("--", 0) != 0) piece.append(l).push_back('\n');
        line = nl + 1;
      }
      piece = rules::trim(piece);
      if (!piece.empty()) db.execute(piece);
      from = end + 1;
    }

    // A statement that fails for another reason is passed over too; if the query layer expects its
    // column, the drift check below reports it.
    for (const char* stmt : ADDITIVE_MIGRATIONS) {
      try {
        db.execute(stmt);
      } catch (const std::exception&) {
        // the column exists already
      }
    }

    // The result is not used: a failed backfill does not hold up the start.
    runWeekdayBackfill([&db](const std::string& q, const Values& v) { return db.execute(q, v); },
                       [&db](const std::string& q, const Values& v) { return db.select(q, v); });

    assertSchemaMatches(expectedTableColumns(), [&db](const std::string& table) {
      std::vector<std::string> names;
      for (const auto& row : db.select("SELECT name FROM pragma_table_info(?)", {table}))
        names.push_back(row["name"].get<std::string>());
      return names;
    });
    done_ = true;
    return true;
  } catch (const SchemaDriftError& e) {
    drift_ = e;
    spdlog::warn("[db] schema drift — continuing degraded: {}", e.what());
    // Later calls return at once without checking again; the drift stays readable through
    // getSchemaDrift().
    done_ = true;
    return true;
  } catch (const std::exception& e) {
    spdlog::error("[gym-desktop/db] initializeDatabase failed: {}", e.what());
    // done_ is still false here, so a failure without file damage is retried on the next call.
    throwIfDamaged(provider_->file());
    return false;
  }
}

}  // namespace gym::db
