/*
 * Tells real file damage apart from other failures by probing the file with SQLite's own check,
 * and turns a damage verdict into a logged, typed error. Other failures yield no verdict, so the
 * caller's original error can stand.
 */
#include "db/integrity.hpp"

#include <sqlite3.h>

#include <vector>

#include <spdlog/spdlog.h>

namespace gym::db {

namespace {

bool isDamage(int rc) {
  // Extended result codes keep the primary code in the low byte: SQLITE_CORRUPT_INDEX, 779, masks
  // to 11, which is SQLITE_CORRUPT.
  rc &= 0xff;
  return rc == SQLITE_CORRUPT || rc == SQLITE_NOTADB;
}

// Enough lines to tell what is wrong without flooding the log.
constexpr const char* kCheck = "PRAGMA integrity_check(10)";

}  // namespace

std::optional<std::string> integrityProblems(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  std::optional<std::string> problems;
  if (rc != SQLITE_OK) {
    if (isDamage(rc)) problems = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    // A failed open can still hand back a handle that must be closed, and closing null does
    // nothing. The message is copied into the string first, as it belongs to the handle.
    sqlite3_close(db);
    return problems;
  }
  sqlite3_busy_timeout(db, 2000);
  sqlite3_stmt* stmt = nullptr;
  rc = sqlite3_prepare_v2(db, kCheck, -1, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    if (isDamage(rc)) problems = sqlite3_errmsg(db);
  } else {
    // A sound file yields the single row "ok"; any other completed result is a problem, with rows
    // joined as "a; b".
    std::vector<std::string> lines;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
      lines.emplace_back(text ? text : "");
    }
    if (rc != SQLITE_DONE) {
      if (isDamage(rc)) problems = sqlite3_errmsg(db);
    } else if (!(lines.size() == 1 && lines.front() == "ok")) {
      std::string joined;
      for (const auto& line : lines) joined += (joined.empty() ? "" : "; ") + line;
      problems = joined;
    }
  }
  // The statement goes first, because sqlite3_close refuses a connection that still has one open.
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return problems;
}

LocalDatabaseDamagedError::LocalDatabaseDamagedError(std::filesystem::path file, std::string report)
    : AppError(ErrorKind::LocalDatabaseDamaged,
               "the local database " + file.string() + " is damaged (integrity_check: " + report +
                   "); it is left as it is",
               "local_database_damaged"),
      file_(std::move(file)),
      report_(std::move(report)) {}

void throwIfDamaged(const std::filesystem::path& file) {
  auto problems = integrityProblems(file);
  if (!problems) return;
  spdlog::error("[db] the local database {} is damaged and is left as it is; integrity_check: {}", file.string(),
                *problems);
  throw LocalDatabaseDamagedError(file, *problems);
}

}  // namespace gym::db
