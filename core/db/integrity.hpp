#pragma once
// A damaged local database file. The file is examined only after a failure,
// over a read-only connection of its own, so the check never changes it; and
// nothing in the application replaces or deletes a damaged file on its own:
// it may hold changes that exist nowhere else.
#include <filesystem>
#include <optional>
#include <string>

#include "util/error.hpp"

namespace gym::db {

// What `PRAGMA integrity_check` says of a damaged file (its first lines), or
// SQLite's refusal when the file is not a database at all. None when the file
// is sound, missing, or unreadable for another reason (permissions, a lock).
std::optional<std::string> integrityProblems(const std::filesystem::path& file);

class LocalDatabaseDamagedError : public AppError {
 public:
  LocalDatabaseDamagedError(std::filesystem::path file, std::string report);
  const std::filesystem::path& file() const { return file_; }
  // What integrity_check said.
  const std::string& report() const { return report_; }

 private:
  std::filesystem::path file_;
  std::string report_;
};

// Logs and throws LocalDatabaseDamagedError when `file` is damaged.
void throwIfDamaged(const std::filesystem::path& file);

}  // namespace gym::db
