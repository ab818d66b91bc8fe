#pragma once
// libpq connection pool and a small result wrapper. Every statement takes its
// values as bound parameters.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

struct pg_conn;
struct pg_result;

namespace standin {

// A database error with its SQLSTATE and the server's message fields.
class PgError : public std::runtime_error {
 public:
  PgError(std::string code, const std::string& message, std::string details = {}, std::string hint = {})
      : std::runtime_error(message), code(std::move(code)), details(std::move(details)), hint(std::move(hint)) {}
  std::string code, details, hint;
};

using Param = std::optional<std::string>;

class Result {
 public:
  explicit Result(pg_result* r) : r_(r) {}
  Result(Result&& o) noexcept : r_(o.r_) { o.r_ = nullptr; }
  Result& operator=(Result&&) = delete;
  ~Result();
  int rows() const;
  int cols() const;
  bool isNull(int row, int col) const;
  std::string get(int row, int col) const;  // "" for null
  std::optional<std::string> opt(int row, int col) const;
  int affected() const;

 private:
  pg_result* r_;
};

class Connection {
 public:
  // `user`, when given, replaces the user of the connection string.
  explicit Connection(const std::string& conninfo, const std::string& user = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Result exec(const std::string& sql, const std::vector<Param>& params = {});
  bool ok() const;
  void reset();
  pg_conn* raw() { return c_; }

 private:
  pg_conn* c_ = nullptr;
};

class Pool;

// A borrowed connection, returned to its pool on destruction.
class Lease {
 public:
  Lease(Pool* pool, std::unique_ptr<Connection> c) : pool_(pool), c_(std::move(c)) {}
  Lease(Lease&&) = default;
  ~Lease();
  Connection* operator->() { return c_.get(); }
  Connection& operator*() { return *c_; }

 private:
  Pool* pool_;
  std::unique_ptr<Connection> c_;
};

class Pool {
 public:
  Pool(std::string conninfo, int size, std::string user = {})
      : conninfo_(std::move(conninfo)), user_(std::move(user)), size_(size) {}
  Lease acquire();
  void release(std::unique_ptr<Connection> c);
  const std::string& conninfo() const { return conninfo_; }

 private:
  std::string conninfo_, user_;
  int size_;
  int open_ = 0;
  std::vector<std::unique_ptr<Connection>> idle_;
  std::mutex mu_;
  std::condition_variable cv_;
};

// One transaction, rolled back unless committed.
class Tx {
 public:
  explicit Tx(Connection& c);
  ~Tx();
  Result exec(const std::string& sql, const std::vector<Param>& params = {}) { return c_.exec(sql, params); }
  void commit();
  // Switches to the request role and publishes its claims to the row-level rules.
  void actAs(const std::string& role, const nlohmann::json& claims);

 private:
  Connection& c_;
  bool done_ = false;
};

std::string quoteIdent(const std::string& name);

}  // namespace standin
