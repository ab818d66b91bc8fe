#pragma once
// Forward-only migrations of the local database and the runner that applies
// them with a checksummed ledger.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "db/database.hpp"

namespace gym::db {

struct Migration {
  std::int64_t version;
  std::string_view description;
  std::string_view sql;  // the script's exact bytes
};

// The ten migrations of the desktop database, versions 1 to 10 in order,
// compiled in from the migrations folder.
std::span<const Migration> desktopMigrations();

// Name of the ledger table the runner keeps in the database file.
inline constexpr std::string_view kLedgerTable = "_app_migrations";

// A refused or failed migration. The database is never repaired automatically.
class MigrationError : public AppError {
 public:
  explicit MigrationError(const std::string& message) : AppError(ErrorKind::Migration, message) {}
};

// SHA-384 of the bytes (48 raw bytes).
std::string sha384(std::string_view bytes);

// Applies the pending migrations of `list` (ascending versions):
//  - refuses when the ledger holds a failed row, a version not in `list`, or
//    an applied script whose checksum differs (checked before anything runs);
//  - runs each pending script and writes its ledger row (execution_time -1)
//    in one transaction, then records the measured duration.
// Each step holds the database's write lock while it reads the ledger and
// runs its script, so connections migrating one file at once (two processes)
// apply every version once between them and both succeed.
// Returns the versions it applied.
std::vector<std::int64_t> applyMigrations(Database& db, std::span<const Migration> list);

}  // namespace gym::db
