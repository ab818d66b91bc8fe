#pragma once
// A libpq session against the test database and a fixture that runs each test in
// one transaction (rolled back at the end), acting as the superuser or, inside a
// savepoint, as a signed-in user the way the backend server sets up a request.

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace gym::test {

using Params = std::vector<std::optional<std::string>>;

struct PgResult {
  std::string sqlstate;  // empty on success
  std::string message;
  std::vector<std::vector<std::optional<std::string>>> rows;
  long affected = 0;

  bool ok() const { return sqlstate.empty(); }
  // The text of a cell; "" for NULL or when the cell does not exist.
  std::string text(size_t row = 0, size_t col = 0) const;
  bool isNull(size_t row = 0, size_t col = 0) const;
};

std::ostream& operator<<(std::ostream& os, const PgResult& r);

class PgSession {
 public:
  explicit PgSession(const std::string& url);
  ~PgSession();
  PgSession(const PgSession&) = delete;
  PgSession& operator=(const PgSession&) = delete;

  bool connected() const;
  std::string error() const;
  PgResult exec(const std::string& sql, const Params& params = {});
  // Several statements in one string, no parameters.
  PgResult execScript(const std::string& sql);
  PGconn* raw() { return conn_; }

 private:
  PGconn* conn_ = nullptr;
};

// The database URL of the running test backend, or nothing when it is not set.
std::optional<std::string> testDbUrl();

class BackendSqlTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // As the superuser (fixtures). `must` fails the test on an error and answers the
  // first cell.
  PgResult su(const std::string& sql, const Params& params = {});
  std::string must(const std::string& sql, const Params& params = {});
  // As the superuser inside a savepoint: an error leaves the transaction usable.
  PgResult attempt(const std::string& sql, const Params& params = {});
  // As a signed-in user or as the anonymous role; a failure is rolled back to the
  // state before the call and reported in the result.
  PgResult as(const std::string& userId, const std::string& sql, const Params& params = {});
  PgResult asAnon(const std::string& sql, const Params& params = {});

  // A new account (auth user + profile) with a unique e-mail; answers its id.
  std::string newUser(const std::string& fullName, const std::string& role = "trainer");
  // count(*) of a query, as that user.
  long countAs(const std::string& userId, const std::string& sql, const Params& params = {});

  std::unique_ptr<PgSession> db_;

 private:
  PgResult asRole(const std::string& role, const std::string& claims, const std::string& sub, const std::string& sql,
                  const Params& params);
  int savepoint_ = 0;
};

// Two gyms, each with an owner, an admin, two practitioners and a member, and one
// row of every table (see seed_gym in the .cpp for what each key holds).
class TwoGymsTest : public BackendSqlTest {
 protected:
  void SetUp() override;

  struct Gym {
    std::string id, name, owner, admin, pract, pract2, client;
    nlohmann::json ids;  // table or role key -> row id
    std::string operator[](const std::string& key) const;
  };
  Gym a_, b_;

 private:
  Gym makeGym(const std::string& tag);
};

}  // namespace gym::test
