/*
 * Brings a SQLite database up to date with the scripts it is given, one transaction per script.
 * Each turn of the loop takes the write lock, checks the whole ledger against the list, runs the
 * lowest pending version and records its checksum before committing. The loop ends on the first
 * turn that finds nothing pending. An error rolls back the current step only, so earlier steps
 * stay committed and a later call carries on from there.
 */
#include "db/migrations.hpp"

#include <openssl/evp.h>

#include <chrono>
#include <map>

#include <spdlog/spdlog.h>

namespace gym::db {

std::string sha384(std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out, &len, EVP_sha384(), nullptr) != 1)
    throw MigrationError("unable to compute a migration checksum");
  return std::string(reinterpret_cast<const char*>(out), len);
}

namespace {

// Accepts a blob as an array of byte numbers or as a string. Any other type yields no bytes, fails
// the comparison with the 48-byte sum and is reported as a modified migration.
std::string blobText(const nlohmann::ordered_json& v) {
  std::string s;
  if (v.is_array())
    for (const auto& b : v) s.push_back(static_cast<char>(b.get<int>()));
  else if (v.is_string())
    s = v.get<std::string>();
  return s;
}

nlohmann::json checksumValue(std::string_view sql) {
  const std::string sum = sha384(sql);
  return nlohmann::json::binary(std::vector<std::uint8_t>(sum.begin(), sum.end()));
}

}  // namespace

std::vector<std::int64_t> applyMigrations(Database& db, std::span<const Migration> list) {
  const std::string ledger(kLedgerTable);
  std::map<std::int64_t, const Migration*> known;
  for (const auto& m : list) known[m.version] = &m;

  // Another process may migrate the same file at the same moment. Each step
  // takes the write lock first (BEGIN IMMEDIATE) and only then reads the
  // ledger, so it sees every version the other committed and never applies
  // one twice.
  auto nextPending = [&]() -> const Migration* {
    db.executeScript("CREATE TABLE IF NOT EXISTS " + ledger +
                     " (version BIGINT PRIMARY KEY, description TEXT NOT NULL,"
                     " installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, success BOOLEAN NOT NULL,"
                     " checksum BLOB NOT NULL, execution_time BIGINT NOT NULL)");
    // The INSERT below writes only success = true, in the same transaction as the script, so a
    // failed row was put there by something else and stops the run.
    auto dirty = db.select("SELECT version FROM " + ledger + " WHERE success = false ORDER BY version LIMIT 1");
    if (!dirty.empty())
      throw MigrationError("migration " + dirty[0]["version"].dump() +
                           " is partially applied; fix and remove it by hand");

    std::map<std::int64_t, std::string> applied;
    for (const auto& row : db.select("SELECT version, checksum FROM " + ledger + " ORDER BY version"))
      applied[row["version"].get<std::int64_t>()] = blobText(row["checksum"]);
    for (const auto& [version, checksum] : applied) {
      auto it = known.find(version);
      if (it == known.end())
        throw MigrationError("migration " + std::to_string(version) +
                             " was previously applied but is missing in the resolved migrations");
      if (checksum != sha384(it->second->sql))
        throw MigrationError("migration " + std::to_string(version) + " was previously applied but has been modified");
    }
    // The map is sorted, so the lowest missing version comes first, even below an applied one:
    // with 1 and 3 applied out of 1, 2 and 3, it returns 2.
    for (const auto& [version, m] : known)
      if (!applied.count(version)) return m;
    return nullptr;
  };

  std::vector<std::int64_t> done;
  while (true) {
    db.executeScript("BEGIN IMMEDIATE");
    const Migration* m = nullptr;
    auto started = std::chrono::steady_clock::now();
    try {
      m = nextPending();
      if (m) {
        // Restarts the clock so that the ledger checks are not counted as script time.
        started = std::chrono::steady_clock::now();
        try {
          db.executeScript(m->sql);
          db.execute("INSERT INTO " + ledger +
                         " (version, description, success, checksum, execution_time) VALUES (?, ?, true, ?, -1)",
                     {m->version, std::string(m->description), checksumValue(m->sql)});
        } catch (const std::exception& e) {
          throw MigrationError("while executing migration " + std::to_string(m->version) + ": " + e.what());
        }
      }
      db.executeScript("COMMIT");
    } catch (...) {
      // A failing ROLLBACK is swallowed so that the error that caused it is the one rethrown.
      try {
        db.executeScript("ROLLBACK");
      } catch (...) {
      }
      throw;
    }
    if (!m) break;
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count();
    // Runs after the commit, outside the transaction. If it fails, the migration stays applied
    // with execution_time -1.
    db.execute("UPDATE " + ledger + " SET execution_time = ? WHERE version = ?", {elapsed, m->version});
    spdlog::info("[db] applied migration {} {}", m->version, m->description);
    done.push_back(m->version);
  }
  return done;
}

}  // namespace gym::db
