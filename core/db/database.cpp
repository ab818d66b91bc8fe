/*
 * Runs SQL on one SQLite connection and turns values and rows to and from JSON. Each
 * single-statement call leases a compiled statement from the cache or compiles one, binds the
 * values, sets an optional deadline and steps to the end; leaving the scope lifts the deadline and
 * then returns the statement, also when an exception passes through. Scripts bypass the cache and
 * the deadline. The progress handler and the row-change hook hold pointers into the Database
 * object, so it must stay at one address while the connection is open.
 */
#include "db/database.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace gym::db {

namespace {

constexpr int kBusyTimeoutMs = 5000;
// The progress handler runs every this many virtual machine steps (well under
// a millisecond of work), so a stopped statement ends close to its deadline.
constexpr int kProgressSteps = 1000;

// Pragmas that point SQLite at other files or let a statement rewrite the
// schema's text or trust it.
constexpr std::array kRefusedPragmas = {"writable_schema", "temp_store_directory", "data_store_directory",
                                        "trusted_schema"};
// Functions that reach native code: registering a tokenizer by address, loading a library.
constexpr std::array kRefusedFunctions = {"fts3_tokenizer", "load_extension"};

// Compares without regard to ASCII case, since SQL may spell these names either way; a null
// argument matches nothing.
bool sameName(const char* a, const char* b) { return a && b && sqlite3_stricmp(a, b) == 0; }

int authorize(void*, int action, const char* arg1, const char* arg2, const char*, const char*) {
  switch (action) {
    case SQLITE_ATTACH:
    case SQLITE_DETACH:
      return SQLITE_DENY;
    case SQLITE_PRAGMA:
      for (const char* name : kRefusedPragmas)
        if (sameName(arg1, name)) return SQLITE_DENY;
      return SQLITE_OK;
    case SQLITE_FUNCTION:
      for (const char* name : kRefusedFunctions)
        if (sameName(arg2, name)) return SQLITE_DENY;
      return SQLITE_OK;
    default:
      return SQLITE_OK;
  }
}

// Creates the file readable by the owner only, and narrows one that an older
// version left readable by others (with its journal files).
void ownerOnlyFile(const std::filesystem::path& file) {
  // These two names stand for databases without a file of their own, so there is nothing to create
  // or narrow.
  if (file.empty() || file == ":memory:") return;
  // The mode given here only applies when the file is created, which is why fchmod follows for an
  // existing one. O_NOFOLLOW makes the open fail when the last part of the path is a symbolic
  // link.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0)
    throw SqlError("unable to open database file " + file.string() + ": " + std::strerror(errno),
                   std::to_string(SQLITE_CANTOPEN));
  ::fchmod(fd, 0600);
  ::close(fd);
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    auto side = file;
    side += suffix;
    ::chmod(side.c_str(), 0600);  // absent files are no concern
  }
}

// Takes the text from the connection's latest error, so call it before another SQLite call on the
// same connection replaces that text. The result code goes along as the error's code.
[[noreturn]] void fail(sqlite3* db, int rc) {
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  throw SqlError(msg ? msg : sqlite3_errstr(rc), std::to_string(rc));
}

// Compiles what follows the first statement, without running it. Blank text, comments and stray
// semicolons compile to no statement, so the loop moves on; a real statement or a syntax error
// gives false.
bool onlyWhitespaceOrComments(sqlite3* db, const char* tail) {
  while (tail && *tail) {
    sqlite3_stmt* next = nullptr;
    const char* rest = nullptr;
    int rc = sqlite3_prepare_v2(db, tail, -1, &next, &rest);
    if (rc != SQLITE_OK) return false;
    if (next) {
      sqlite3_finalize(next);
      return false;
    }
    // Without progress the loop would compile the same text forever.
    if (rest == tail) break;
    tail = rest;
  }
  return true;
}

// Compiles exactly one statement, which the caller then owns. "SELECT 1; -- note" is accepted,
// "DELETE FROM a; DELETE FROM b" is refused instead of silently dropping the second part.
sqlite3_stmt* prepare(sqlite3* db, std::string_view query) {
  const char* tail = nullptr;
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db, query.data(), static_cast<int>(query.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                              &tail);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    fail(db, rc);
  }
  // Blank or comment-only text compiles without an error but gives no statement to step.
  if (!stmt) throw SqlError("empty statement");
  // Copied because the check needs text ending in a null character, which a string_view does not
  // promise.
  std::string rest(tail, query.data() + query.size() - tail);
  if (!onlyWhitespaceOrComments(db, rest.c_str())) {
    sqlite3_finalize(stmt);
    throw SqlError("only one statement may be run at a time");
  }
  return stmt;
}

// Values are bound without being copied: every caller keeps them alive
// until the statement is given back (reset, bindings cleared).
void bindOne(sqlite3* db, sqlite3_stmt* s, int at, const nlohmann::json& v) {
  int rc = SQLITE_OK;
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      rc = sqlite3_bind_null(s, at);
      break;
    case nlohmann::json::value_t::boolean:
      rc = sqlite3_bind_int64(s, at, v.get<bool>() ? 1 : 0);
      break;
    case nlohmann::json::value_t::number_integer:
      rc = sqlite3_bind_int64(s, at, v.get<std::int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned: {
      auto u = v.get<std::uint64_t>();
      // SQLite integers are signed 64-bit: 9223372036854775807 is still bound as an integer, while
      // 9223372036854775808 becomes a double and may lose its low digits.
      rc = u <= static_cast<std::uint64_t>(INT64_MAX) ? sqlite3_bind_int64(s, at, static_cast<std::int64_t>(u))
                                                      : sqlite3_bind_double(s, at, static_cast<double>(u));
      break;
    }
    case nlohmann::json::value_t::number_float:
      rc = sqlite3_bind_double(s, at, v.get<double>());
      break;
    case nlohmann::json::value_t::string: {
      const auto& str = v.get_ref<const std::string&>();
      rc = sqlite3_bind_text(s, at, str.data(), static_cast<int>(str.size()), SQLITE_STATIC);
      break;
    }
    case nlohmann::json::value_t::binary: {
      const auto& bin = v.get_binary();
      rc = sqlite3_bind_blob(s, at, bin.data(), static_cast<int>(bin.size()), SQLITE_STATIC);
      break;
    }
    // Arrays and objects end here; a caller has to serialise them to text first.
    default:
      throw SqlError("bound value " + std::to_string(at) + " must be text, a number, a boolean or null");
  }
  if (rc != SQLITE_OK) fail(db, rc);
}

// SQLite treats an unbound placeholder as NULL, so a short list would otherwise run with wrong
// values instead of failing.
void checkCount(sqlite3_stmt* s, std::size_t given) {
  const int expected = sqlite3_bind_parameter_count(s);
  if (static_cast<int>(given) != expected)
    throw SqlError("the statement takes " + std::to_string(expected) + " bound values, " + std::to_string(given) +
                   " given");
}

void bind(sqlite3* db, sqlite3_stmt* s, const Values& values) {
  checkCount(s, values.size());
  // SQLite numbers placeholders from 1, so values[0] goes to placeholder 1.
  for (std::size_t i = 0; i < values.size(); ++i) bindOne(db, s, static_cast<int>(i) + 1, values[i]);
}

void bind(sqlite3* db, sqlite3_stmt* s, const ValueRefs& values) {
  checkCount(s, values.size());
  for (std::size_t i = 0; i < values.size(); ++i) bindOne(db, s, static_cast<int>(i) + 1, *values[i]);
}

// Converts by the type of the stored value, not the column's declared type, so one column may give
// different JSON types from row to row.
nlohmann::ordered_json columnValue(sqlite3_stmt* s, int i) {
  switch (sqlite3_column_type(s, i)) {
    case SQLITE_INTEGER:
      return sqlite3_column_int64(s, i);
    case SQLITE_FLOAT:
      return sqlite3_column_double(s, i);
    case SQLITE_TEXT: {
      // The text is fetched before its length, because fetching may convert the value and change
      // the byte count. Passing the length keeps null characters inside the text.
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
      return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s, i)));
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(s, i));
      auto n = static_cast<std::size_t>(sqlite3_column_bytes(s, i));
      // A blob becomes an array of byte numbers, so the bytes 01 FF give [1, 255].
      auto arr = nlohmann::ordered_json::array();
      for (std::size_t k = 0; k < n; ++k) arr.push_back(p[k]);
      return arr;
    }
    default:
      return nullptr;
  }
}

}  // namespace

int Cursor::size() const { return sqlite3_column_count(stmt_); }
bool Cursor::isNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
std::int64_t Cursor::integer(int column) const { return sqlite3_column_int64(stmt_, column); }
double Cursor::real(int column) const { return sqlite3_column_double(stmt_, column); }
// The view points into SQLite's own buffer, which the next step or reset may release; copy it to
// keep it longer.
std::string_view Cursor::text(int column) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (!p) return {};
  return {p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))};
}
nlohmann::ordered_json Cursor::value(int column) const { return columnValue(stmt_, column); }

// Up to 96 bytes are hashed whole. A text of 200 bytes is hashed over bytes 0 to 47 and 152 to 199
// plus its length; texts that differ only between those collide, and the map's full comparison
// tells them apart. The factor 31 keeps equal ends from cancelling out under XOR.
std::size_t StatementCache::TextHash::operator()(std::string_view sql) const noexcept {
  constexpr std::size_t kEnd = 48;
  const std::hash<std::string_view> hash;
  if (sql.size() <= 2 * kEnd) return hash(sql);
  return hash(sql.substr(0, kEnd)) ^ (hash(sql.substr(sql.size() - kEnd)) * 31) ^ sql.size();
}

sqlite3_stmt* StatementCache::take(std::string_view sql) {
  // Statements lent out stay in the index, so that giving one back costs no
  // lookup by its text.
  auto [from, to] = index_.equal_range(sql);
  for (auto i = from; i != to; ++i) {
    auto entry = i->second;
    // Several entries may share one text, made when a statement ran while its twin was lent out; a
    // busy one must not be handed out twice.
    if (entry->lent) continue;
    entry->lent = true;
    // Splicing moves the list node itself, so the iterator in the index and the text its key
    // points at stay valid.
    lent_.splice(lent_.begin(), entries_, entry);
    return entry->stmt;
  }
  return nullptr;
}

// Takes back both lent statements and newly compiled ones, and owns the statement from here on. A
// pointer not found in lent_ is new and gets an entry and an index key.
void StatementCache::give(std::string_view sql, sqlite3_stmt* stmt) {
  // Reset ends the statement's run and the locks it holds. Clearing the bindings matters as much,
  // because bound text and blobs point at the caller's memory, which may be gone before the next
  // use.
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  if (capacity_ == 0) {
    sqlite3_finalize(stmt);
    return;
  }
  auto lent = std::find_if(lent_.begin(), lent_.end(), [stmt](const Entry& e) { return e.stmt == stmt; });
  if (lent != lent_.end()) {
    lent->lent = false;
    entries_.splice(entries_.begin(), lent_, lent);
  } else {
    entries_.push_front(Entry{std::string(sql), stmt});
    // The key is a view of the entry's own string, not of sql, which may not outlive this call.
    index_.emplace(entries_.front().sql, entries_.begin());
  }
  // Only idle statements count towards the capacity. With a capacity of 256, giving back a 257th
  // finalises the one at the tail, which has been idle longest.
  while (entries_.size() > capacity_) {
    auto last = std::prev(entries_.end());
    finalize(last);
    entries_.erase(last);
  }
}

void StatementCache::finalize(std::list<Entry>::iterator entry) {
  // Equal texts can have several entries, so the iterator decides which index element goes. It
  // must go before the entry is erased, since its key views the entry's string.
  auto [from, to] = index_.equal_range(entry->sql);
  for (auto i = from; i != to; ++i)
    if (i->second == entry) {
      index_.erase(i);
      break;
    }
  sqlite3_finalize(entry->stmt);
}

void StatementCache::clear() {
  // Only what is not lent out: a lent statement is still running.
  for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) finalize(entry);
  entries_.clear();
}

// One statement for the length of one call: the cached one when there is
// one, else a freshly compiled one; given back to the cache afterwards.
class Database::Lease {
 public:
  // If compiling throws, the destructor does not run, so no null statement reaches the cache. The
  // text behind sql has to outlive the lease, which uses it again on return.
  Lease(Database& db, std::string_view sql) : db_(db), sql_(sql), stmt_(db.cache_.take(sql)) {
    if (!stmt_) {
      stmt_ = prepare(db.db_, sql);
      ++db.compiled_;
    }
  }
  ~Lease() { db_.cache_.give(sql_, stmt_); }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  sqlite3_stmt* get() const { return stmt_; }

 private:
  Database& db_;
  std::string_view sql_;
  sqlite3_stmt* stmt_;
};

// A limit of zero or less leaves deadline_ as it is. The destructor puts it back to the far
// future, so one statement's limit does not carry over to the next.
struct Database::Deadline {
  Deadline(Database& db, std::chrono::milliseconds limit) : db(db) {
    if (limit.count() > 0) db.deadline_ = std::chrono::steady_clock::now() + limit;
  }
  ~Deadline() { db.deadline_ = std::chrono::steady_clock::time_point::max(); }
  Database& db;
};

namespace {

// A nonzero result makes SQLite interrupt the running statement, which then ends with
// SQLITE_INTERRUPT.
int checkDeadline(void* data) {
  const auto* deadline = static_cast<const std::chrono::steady_clock::time_point*>(data);
  return std::chrono::steady_clock::now() >= *deadline ? 1 : 0;
}

// An interrupt under a limit is reported as the time limit; without one, SQLite's own message is
// kept.
[[noreturn]] void failStep(sqlite3* db, int rc, std::chrono::milliseconds limit) {
  if (rc == SQLITE_INTERRUPT && limit.count() > 0)
    throw SqlError("statement stopped after running longer than " + std::to_string(limit.count()) + " ms",
                   std::to_string(rc));
  fail(db, rc);
}

}  // namespace

Database::Database(const std::filesystem::path& file) : file_(file) {
  // Nothing reads SQLite's memory statistics, and keeping them takes a lock
  // shared by every connection at each allocation. Only possible before the
  // library's first use; later it is refused and left as it is.
  static std::once_flag configured;
  std::call_once(configured, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
  // Runs before SQLite opens the file, so that a new database does not first appear with wider
  // permissions.
  ownerOnlyFile(file);
  // NOMUTEX leaves out SQLite's locking of the connection, so two threads must not use it at the
  // same time.
  int rc = sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    // SQLite usually hands back a connection even when opening fails, and it has to be closed; its
    // message is copied first.
    sqlite3_close(db_);
    db_ = nullptr;
    throw SqlError("unable to open database file " + file.string() + ": " + msg, std::to_string(rc));
  }
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  sqlite3_limit(db_, SQLITE_LIMIT_ATTACHED, 0);
  sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0, nullptr);
  sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  // Installed before the first SQL runs, so every statement compiled on this connection passes
  // through it.
  sqlite3_set_authorizer(db_, authorize, nullptr);
  // The handler gets the address of deadline_, so a Deadline takes effect by writing the field,
  // without installing the handler again.
  sqlite3_progress_handler(db_, kProgressSteps, checkDeadline, &deadline_);
  try {
    // SQLite keeps this setting per connection and not in the file, so it is needed at each
    // opening.
    executeScript("PRAGMA foreign_keys = ON;");
    // Switching a new file to WAL needs it to itself. When another connection
    // (another process) opens the same new file at that moment SQLite answers
    // "database is locked" at once instead of waiting, so wait here, within
    // the same busy time-out.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
    while (true) {
      rc = sqlite3_exec(db_, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
      if (rc != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) {
        if (rc != SQLITE_OK) fail(db_, rc);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  } catch (...) {
    sqlite3_close(db_);
    db_ = nullptr;
    throw;
  }
}

Database::~Database() {
  // Idle statements are finalised while the connection still exists; the cache's own destructor
  // runs later and finds none left. Should a statement still be open, close_v2 postpones the
  // closing instead of refusing it.
  cache_.clear();
  if (db_) {
    sqlite3_update_hook(db_, nullptr, nullptr);
    sqlite3_close_v2(db_);
  }
}

void Database::onRowChange(std::function<void(std::string_view table)> listener) {
  rowChange_ = std::move(listener);
  if (!rowChange_) {
    sqlite3_update_hook(db_, nullptr, nullptr);
    return;
  }
  // SQLite takes a plain function pointer, so the lambda captures nothing and gets the Database
  // through the user-data argument.
  sqlite3_update_hook(
      db_,
      [](void* self, int, const char*, const char* table, sqlite3_int64) {
        auto* db = static_cast<Database*>(self);
        if (db->rowChange_ && table) db->rowChange_(table);
      },
      this);
}

ExecResult Database::execute(std::string_view query, const Values& values, std::chrono::milliseconds limit) {
  Lease stmt(*this, query);
  bind(db_, stmt.get(), values);
  return run(stmt.get(), limit);
}

ExecResult Database::executeByRef(std::string_view query, const ValueRefs& values) {
  Lease stmt(*this, query);
  bind(db_, stmt.get(), values);
  return run(stmt.get(), std::chrono::milliseconds::zero());
}

ExecResult Database::run(sqlite3_stmt* stmt, std::chrono::milliseconds limit) {
  // The difference of two running totals is used because SQLite's per-statement count keeps its
  // old value when a statement changes no rows by itself. A total going from 120 to 123 gives 3.
  const auto before = sqlite3_total_changes64(db_);
  Deadline deadline(*this, limit);
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) failStep(db_, rc, limit);
  ExecResult r;
  r.rowsAffected = sqlite3_total_changes64(db_) - before;
  // This is the connection's latest inserted rowid, so after an update or an ignored insert it
  // still belongs to an earlier insert.
  r.lastInsertId = sqlite3_last_insert_rowid(db_);
  return r;
}

Rows Database::select(std::string_view query, const Values& values, std::chrono::milliseconds limit) {
  Lease stmt(*this, query);
  bind(db_, stmt.get(), values);
  // Set after binding, so the limit covers the stepping only. Being declared after the lease, it
  // is also lifted before the statement goes back.
  Deadline deadline(*this, limit);
  Rows rows;
  // The columns are read once the statement has stepped: a reused statement
  // recompiled after a schema change may have gained or lost some.
  std::vector<std::string> names;
  int rc;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    if (rows.empty()) {
      const int n = sqlite3_column_count(stmt.get());
      for (int i = 0; i < n; ++i) names.emplace_back(sqlite3_column_name(stmt.get(), i));
    }
    Row row = Row::object();
    // Names are the object's keys: two result columns of the same name share one key and the later
    // value wins, so give them aliases.
    for (std::size_t i = 0; i < names.size(); ++i) row[names[i]] = columnValue(stmt.get(), static_cast<int>(i));
    rows.push_back(std::move(row));
  }
  if (rc != SQLITE_DONE) failStep(db_, rc, limit);
  return rows;
}

void Database::each(std::string_view query, const Values& values, const std::function<void(const Cursor&)>& onRow,
                    std::chrono::milliseconds limit) {
  Lease stmt(*this, query);
  bind(db_, stmt.get(), values);
  Deadline deadline(*this, limit);
  // One cursor serves all rows, since it only wraps the statement and each step changes what it
  // reads.
  const Cursor cursor(stmt.get());
  int rc;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) onRow(cursor);
  if (rc != SQLITE_DONE) failStep(db_, rc, limit);
}

// Statements before a failing one stay applied unless the script opens a transaction itself. The
// text is copied because sqlite3_exec needs a terminating null character.
void Database::executeScript(std::string_view script) {
  std::string text(script);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    // The message is copied before its buffer, which SQLite allocated and the caller must release,
    // is freed.
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    throw SqlError(msg, std::to_string(rc));
  }
}

}  // namespace gym::db
