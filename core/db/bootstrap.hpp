#pragma once
// The interface's database bootstrap, run when a session is accepted: the
// idempotent copy of the table definitions, the additive column changes, the
// one-time weekday backfill of routine days, and the drift check of the query
// layer's tables against the database.
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/database.hpp"
#include "db/provider.hpp"
#include "db/schema.hpp"

namespace gym::db {

extern const char* const kTableDefinitions;

// Column additions, in order; each may fail because the column exists.
// A new column is added by appending here, never by a migration.
inline constexpr std::array<const char*, 8> ADDITIVE_MIGRATIONS = {
    "ALTER TABLE gyms ADD COLUMN currency TEXT NOT NULL DEFAULT 'USD'",
    "ALTER TABLE gym_finances ADD COLUMN source TEXT NOT NULL DEFAULT 'manual'",
    "ALTER TABLE gyms ADD COLUMN timezone TEXT NOT NULL DEFAULT 'America/Argentina/Buenos_Aires'",
    "ALTER TABLE exercises ADD COLUMN target_rpe INTEGER",
    "ALTER TABLE gym_class_templates ADD COLUMN instructor_name TEXT",
    "ALTER TABLE gym_class_instances ADD COLUMN instructor_name TEXT",
    "ALTER TABLE gyms ADD COLUMN practitioners_can_collect_payments INTEGER NOT NULL DEFAULT 0",
    // A week-filled instance not edited here since: pushed as insert-if-absent.
    "ALTER TABLE gym_class_instances ADD COLUMN materialized INTEGER NOT NULL DEFAULT 0",
};

inline constexpr const char* kWeekdayBackfillName = "routine_days.weekday";

struct DriftedTable {
  std::string table;
  std::vector<std::string> missing;
};

struct SchemaDriftReport {
  std::vector<std::string> missingTables;
  std::vector<DriftedTable> drifted;
};

class SchemaDriftError : public AppError {
 public:
  explicit SchemaDriftError(SchemaDriftReport report);
  const SchemaDriftReport& report() const { return report_; }

 private:
  SchemaDriftReport report_;
};

std::string schemaDriftMessage(const SchemaDriftReport& report);
// {missingTables: [...], drifted: [{table, missing: [...]}]}
nlohmann::json toJson(const SchemaDriftReport& report);

using StatementRunner = std::function<ExecResult(const std::string& query, const Values& values)>;
using RowReader = std::function<Rows(const std::string& query, const Values& values)>;
using ColumnReader = std::function<std::vector<std::string>(const std::string& table)>;

// Gives the routine days without a weekday one from their legacy or
// weekday name, once. Never throws; false when it failed (it runs again on
// the next start).
bool runWeekdayBackfill(const StatementRunner& execute, const RowReader& select);

// Throws SchemaDriftError when a listed table or column is missing. Names
// compare without regard to letter case; extra columns are ignored.
void assertSchemaMatches(const std::vector<TableColumns>& tables, const ColumnReader& readColumns);

class Bootstrap {
 public:
  explicit Bootstrap(std::shared_ptr<DatabaseProvider> provider);

  // True when the database is ready (also after a drift); false after any
  // other failure, which leaves the bootstrap to run again on the next call.
  // A failure because the file is damaged throws LocalDatabaseDamagedError
  // instead (db/integrity.hpp), so that no session is accepted over it.
  bool initializeDatabase();
  // The drift found by the bootstrap, or null.
  const SchemaDriftError* getSchemaDrift() const { return drift_ ? &*drift_ : nullptr; }

 private:
  std::shared_ptr<DatabaseProvider> provider_;
  bool done_ = false;
  std::optional<SchemaDriftError> drift_;
};

}  // namespace gym::db
