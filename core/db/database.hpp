#pragma once
// One SQLite connection of the local database, used synchronously on the core
// thread. Statements take `?` placeholders bound from a JSON array (text,
// number, null; booleans as 0/1). Rows come back as JSON objects whose keys
// keep the statement's column order.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace gym::db {

using Row = nlohmann::ordered_json;  // column (or field) name → value, in order
using Rows = std::vector<Row>;
using Values = std::vector<nlohmann::json>;
// Bound values given by address, none copied; each must outlive the call.
using ValueRefs = std::vector<const nlohmann::json*>;

struct ExecResult {
  std::int64_t rowsAffected = 0;
  std::int64_t lastInsertId = 0;
};

// A statement or connection failure; the message is SQLite's own text.
class SqlError : public AppError {
 public:
  explicit SqlError(const std::string& message, std::string code = {})
      : AppError(ErrorKind::Sql, message, std::move(code)) {}
};

// One result row of `Database::each`, read in place: valid only during the
// call that received it. Column indexes follow the statement's result columns.
class Cursor {
 public:
  explicit Cursor(sqlite3_stmt* stmt) : stmt_(stmt) {}
  int size() const;
  bool isNull(int column) const;
  std::int64_t integer(int column) const;   // 0 for null
  double real(int column) const;            // 0 for null
  std::string_view text(int column) const;  // empty for null
  // The value as `Database::select` gives it.
  nlohmann::ordered_json value(int column) const;

 private:
  sqlite3_stmt* stmt_;
};

// Compiled statements of one connection, keyed by their text, so that a
// statement run again (a row of a page, a push confirmation, a store's read)
// is bound and stepped without being compiled anew. Least recently used
// statements beyond the capacity are finalised. A statement is taken out
// while it runs, so a statement of the same text run meanwhile gets its own.
class StatementCache {
 public:
  explicit StatementCache(std::size_t capacity) : capacity_(capacity) {}
  ~StatementCache() { clear(); }
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  // The cached statement of `sql`, taken out of the cache; null when none.
  sqlite3_stmt* take(std::string_view sql);
  // Gives a statement back after use (reset, bindings cleared).
  void give(std::string_view sql, sqlite3_stmt* stmt);
  void clear();

  std::size_t size() const { return entries_.size(); }
  std::size_t capacity() const { return capacity_; }

 private:
  struct Entry {
    std::string sql;
    sqlite3_stmt* stmt;
    bool lent = false;
  };
  // Finalises the statement of an entry that is not lent out and takes it
  // out of the index; the entry itself stays in its list.
  void finalize(std::list<Entry>::iterator entry);

  std::size_t capacity_;
  std::list<Entry> entries_;  // most recently given back first
  std::list<Entry> lent_;     // taken out, kept for their return (no text copied again)
  // Statements differ early (verb, table) or late (conditions): the text's
  // length and its two ends pick the bucket, and the whole text is compared
  // only there, so that a long statement is not hashed in full at every run.
  struct TextHash {
    std::size_t operator()(std::string_view sql) const noexcept;
  };
  // Every entry of both lists by its text.
  std::unordered_multimap<std::string_view, std::list<Entry>::iterator, TextHash> index_;
};

// Every connection is opened defensively, because the page can send it any
// statement: no attached databases, no extension loading, no tokenizer
// registration, no writable schema or file-location pragmas (an authorizer
// refuses them with "not authorized"), and the defensive mode of SQLite.
class Database {
 public:
  // Opens (creating when missing) the file with foreign keys on and WAL. A new
  // file is created readable by the owner only.
  explicit Database(const std::filesystem::path& file);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // One statement without result rows. `rowsAffected` counts the rows this
  // statement inserted, changed or deleted (0 for an ignored insert).
  // A `limit` above zero stops the statement once it ran that long
  // (SqlError "statement stopped after running longer than N ms").
  ExecResult execute(std::string_view query, const Values& values = {},
                     std::chrono::milliseconds limit = std::chrono::milliseconds::zero());
  // As execute() without a time limit, with the values given by address.
  ExecResult executeByRef(std::string_view query, const ValueRefs& values);
  // One statement; every result row as an object in column order. `limit` as for execute.
  Rows select(std::string_view query, const Values& values = {},
              std::chrono::milliseconds limit = std::chrono::milliseconds::zero());
  // One statement; `onRow` sees each result row in place, without a row
  // object being built for it. `limit` as for execute.
  void each(std::string_view query, const Values& values, const std::function<void(const Cursor&)>& onRow,
            std::chrono::milliseconds limit = std::chrono::milliseconds::zero());
  // A whole script of statements without bound values (migrations, DDL).
  void executeScript(std::string_view script);

  // Tells `listener` the table of every row this connection inserts, changes
  // or deletes from now on (one listener; an empty function removes it). The
  // listener must not touch the database.
  void onRowChange(std::function<void(std::string_view table)> listener);

  const std::filesystem::path& file() const { return file_; }
  sqlite3* handle() const { return db_; }

  // How many statements were compiled since the connection opened (the
  // cache keeps this from growing with the rows written).
  std::uint64_t statementsCompiled() const { return compiled_; }
  std::size_t cachedStatements() const { return cache_.size(); }

  static constexpr std::size_t kStatementCacheSize = 256;

 private:
  class Lease;
  ExecResult run(sqlite3_stmt* stmt, std::chrono::milliseconds limit);
  // Sets the deadline the progress handler checks for the life of one statement.
  struct Deadline;

  sqlite3* db_ = nullptr;
  std::filesystem::path file_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  std::function<void(std::string_view)> rowChange_;
  StatementCache cache_{kStatementCacheSize};
  std::uint64_t compiled_ = 0;
};

}  // namespace gym::db
