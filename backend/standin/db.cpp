/*
 * Wraps libpq so that results and connections free themselves and failed statements become
 * PgError. Pool::acquire hands out a Lease, whose destructor passes the connection back to
 * Pool::release; a Tx borrows that connection and so must be destroyed before the Lease. The
 * pool's mutex guards the idle list and the count of open connections, while connecting and
 * resetting happen outside it.
 */
#include "db.hpp"

#include <libpq-fe.h>

#include <spdlog/spdlog.h>

namespace standin {

Result::~Result() {
  if (r_) PQclear(r_);
}
int Result::rows() const { return PQntuples(r_); }
int Result::cols() const { return PQnfields(r_); }
bool Result::isNull(int row, int col) const { return PQgetisnull(r_, row, col) != 0; }
std::string Result::get(int row, int col) const {
  return std::string(PQgetvalue(r_, row, col), PQgetlength(r_, row, col));
}
std::optional<std::string> Result::opt(int row, int col) const {
  if (isNull(row, col)) return std::nullopt;
  return get(row, col);
}
int Result::affected() const {
  const char* n = PQcmdTuples(r_);
  // Statements that have no row count, such as begin, yield an empty string, which is reported as
  // 0.
  return n && *n ? std::atoi(n) : 0;
}

Connection::Connection(const std::string& conninfo, const std::string& user) {
  // Later keywords override those expanded from the connection string.
  const char* keys[] = {"dbname", user.empty() ? nullptr : "user", nullptr};
  const char* values[] = {conninfo.c_str(), user.empty() ? nullptr : user.c_str(), nullptr};
  c_ = PQconnectdbParams(keys, values, 1);
  if (PQstatus(c_) != CONNECTION_OK) {
    std::string msg = PQerrorMessage(c_);
    PQfinish(c_);
    c_ = nullptr;
    throw PgError("08006", "could not connect to the database: " + msg);
  }
  // By default libpq prints server notices to stderr; this processor drops them.
  PQsetNoticeProcessor(
      c_, [](void*, const char*) {}, nullptr);
}

Connection::~Connection() {
  if (c_) PQfinish(c_);
}

bool Connection::ok() const { return c_ && PQstatus(c_) == CONNECTION_OK; }
void Connection::reset() { PQreset(c_); }

Result Connection::exec(const std::string& sql, const std::vector<Param>& params) {
  std::vector<const char*> values;
  std::vector<int> lengths;
  values.reserve(params.size());
  for (const auto& p : params) {
    values.push_back(p ? p->c_str() : nullptr);
    lengths.push_back(p ? static_cast<int>(p->size()) : 0);
  }
  PGresult* r = PQexecParams(c_, sql.c_str(), static_cast<int>(params.size()), nullptr, values.data(), lengths.data(),
                             nullptr, 0);
  auto status = PQresultStatus(r);
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return Result(r);
  auto field = [&](int f) -> std::string {
    const char* v = r ? PQresultErrorField(r, f) : nullptr;
    return v ? v : "";
  };
  std::string code = field(PG_DIAG_SQLSTATE);
  std::string message = field(PG_DIAG_MESSAGE_PRIMARY);
  if (message.empty()) message = PQerrorMessage(c_);
  std::string details = field(PG_DIAG_MESSAGE_DETAIL), hint = field(PG_DIAG_MESSAGE_HINT);
  if (r) PQclear(r);
  // Without an SQLSTATE the error did not come from the server: a lost connection is reported as
  // 08006, anything else as XX000.
  if (code.empty()) code = ok() ? "XX000" : "08006";
  throw PgError(code, message, details, hint);
}

Lease::~Lease() {
  if (c_ && pool_) pool_->release(std::move(c_));
}

// Waits until a connection is idle or fewer than size_ are open. Idle ones are reused from the
// back, so the last one returned goes out first.
Lease Pool::acquire() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !idle_.empty() || open_ < size_; });
  if (!idle_.empty()) {
    auto c = std::move(idle_.back());
    idle_.pop_back();
    lock.unlock();
    if (!c->ok()) c->reset();
    return Lease(this, std::move(c));
  }
  // The slot is claimed before unlocking, so other threads cannot exceed size_ during the slow
  // connect. If connecting fails, the slot is given back and one waiter is woken.
  ++open_;
  lock.unlock();
  try {
    return Lease(this, std::make_unique<Connection>(conninfo_, user_));
  } catch (...) {
    std::lock_guard g(mu_);
    --open_;
    cv_.notify_one();
    throw;
  }
}

void Pool::release(std::unique_ptr<Connection> c) {
  std::lock_guard g(mu_);
  // Only a connection outside any transaction is reused; otherwise the next borrower would inherit
  // the open transaction with its role and claims.
  if (c->ok() && PQtransactionStatus(c->raw()) == PQTRANS_IDLE) {
    idle_.push_back(std::move(c));
  } else {
    --open_;  // a broken or dirty connection is dropped
  }
  cv_.notify_one();
}

Tx::Tx(Connection& c) : c_(c) { c_.exec("begin"); }

Tx::~Tx() {
  if (!done_) {
    try {
      // A destructor must not throw, so a failed rollback is only logged; release then judges the
      // connection by its state.
      c_.exec("rollback");
    } catch (const std::exception& e) {
      spdlog::warn("[standin] rollback failed: {}", e.what());
    }
  }
}

void Tx::commit() {
  c_.exec("commit");
  // Set only after the server answered, so a commit that throws is still followed by a rollback.
  done_ = true;
}

void Tx::actAs(const std::string& role, const nlohmann::json& claims) {
  // The role comes from a fixed list checked by the caller; it is still checked here.
  if (role != "anon" && role != "authenticated" && role != "service_role")
    throw PgError("42501", "role \"" + role + "\" does not exist");
  // SET takes no bound parameters, so the role is spliced into the text, which the check above
  // limits to three fixed names. Like the set_config calls with true, "local" ends with the
  // transaction, so nothing carries over to the next borrower.
  c_.exec("set local role " + role);
  std::string sub = claims.contains("sub") && claims["sub"].is_string() ? claims["sub"].get<std::string>() : "";
  std::string email = claims.contains("email") && claims["email"].is_string() ? claims["email"].get<std::string>() : "";
  c_.exec(
      "select set_config('request.jwt.claims', $1, true), set_config('request.jwt.claim.sub', $2, true), "
      "set_config('request.jwt.claim.role', $3, true), set_config('request.jwt.claim.email', $4, true)",
      {claims.dump(), sub, role, email});
}

std::string quoteIdent(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    // An embedded quote is doubled, so a"b becomes "a""b" and cannot end the identifier early.
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace standin
