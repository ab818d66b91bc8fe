/*
 * Gives an integration test its own owner, gym and empty local mirror against a running backend,
 * with direct SQL to the server beside them. REQUIRE_BACKEND reads the connection settings and
 * ends the test if they are missing; SyncWorld then signs up, creates the gym and builds the sync
 * service, but runs no cycle. All asynchronous work sits on the world's io_context, which no
 * background thread runs here, so sync moves on only while a test turns it. Statements through Pg
 * go round the sync engine, which lets a test play another device; db(), one() and count() look at
 * the mirror.
 */
#pragma once
// The sync engine against the running local backend (stand-in over
// PostgreSQL) started by scripts/test: a signed-up owner with a fresh gym, a
// fresh local database, and superuser SQL to arrange and check the server.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "backend/client.hpp"
#include "backend/session_storage.hpp"
#include "db/ids.hpp"
#include "db/local_data.hpp"
#include "support/run_await.hpp"
#include "support/temp_dir.hpp"
#include "sync/local_store.hpp"
#include "sync/pull.hpp"
#include "sync/push_tables.hpp"
#include "sync/service.hpp"

namespace gym::sync::itest {

using nlohmann::json;

struct BackendEnv {
  std::string url, anonKey, dbUrl;
};

// An empty variable counts as unset, and one missing value is enough to give no environment at
// all.
inline std::optional<BackendEnv> backendEnv() {
  const char* url = std::getenv("GYM_TEST_BACKEND_URL");
  const char* key = std::getenv("GYM_TEST_ANON_KEY");
  const char* db = std::getenv("GYM_TEST_DB_URL");
  if (!url || !*url || !key || !*key || !db || !*db) return std::nullopt;
  return BackendEnv{url, key, db};
}

// Use it directly in the test body: FAIL and GTEST_SKIP return from the enclosing function, and
// env refers to the envOpt declared beside it. Under CI a missing backend fails, so that a run
// which tested nothing does not pass.
#define REQUIRE_BACKEND()                                                                          \
  auto envOpt = ::gym::sync::itest::backendEnv();                                                  \
  if (!envOpt) {                                                                                   \
    const char* ci = std::getenv("CI");                                                            \
    if (ci && std::string(ci) == "true") FAIL() << "GYM_TEST_BACKEND_URL/ANON_KEY/DB_URL not set"; \
    GTEST_SKIP() << "no local backend (run through scripts/test)";                                 \
  }                                                                                                \
  const ::gym::sync::itest::BackendEnv& env = *envOpt

// Seeded once per process, so names and addresses differ between worlds and from those left by
// earlier runs. Each character is one hex digit.
inline std::string randomHex(std::size_t n) {
  static std::mt19937_64 rng{std::random_device{}()};
  std::string s;
  while (s.size() < n) s += "0123456789abcdef"[rng() % 16];
  return s;
}

using gym::test::runAwait;
using gym::test::turnUntil;

// Superuser statements; rows come back as text.
class Pg {
 public:
  explicit Pg(const std::string& url) : conn_(PQconnectdb(url.c_str())) {
    if (PQstatus(conn_) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(conn_));
  }
  ~Pg() { PQfinish(conn_); }
  std::vector<std::vector<std::string>> query(const std::string& sql, const std::vector<std::string>& params = {}) {
    std::vector<const char*> values;
    // The pointers lead into params, which therefore has to stay unchanged until the statement has
    // run.
    for (const auto& p : params) values.push_back(p.c_str());
    // Values go as text with no types given, so the server infers them; a statement adds a cast
    // such as $4::timestamptz where that is not enough. One call takes a single statement.
    PGresult* r = PQexecParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                               nullptr, 0);
    auto status = PQresultStatus(r);
    // A statement without a result set ends in COMMAND_OK, one with rows in TUPLES_OK; anything
    // else throws with the SQL attached.
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      std::string message = PQerrorMessage(conn_);
      PQclear(r);
      throw std::runtime_error(message + " in: " + sql);
    }
    std::vector<std::vector<std::string>> rows;
    for (int i = 0; i < PQntuples(r); ++i) {
      std::vector<std::string> row;
      // NULL becomes a marker so that a test can tell it from an empty string.
      for (int j = 0; j < PQnfields(r); ++j) row.push_back(PQgetisnull(r, i, j) ? "<null>" : PQgetvalue(r, i, j));
      rows.push_back(std::move(row));
    }
    PQclear(r);
    return rows;
  }
  std::string scalar(const std::string& sql, const std::vector<std::string>& params = {}) {
    auto rows = query(sql, params);
    return rows.empty() || rows[0].empty() ? std::string("<none>") : rows[0][0];
  }

 private:
  PGconn* conn_;
};

using gym::test::TempDir;

inline std::int64_t systemNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A signed-in owner of a new gym, a local mirror and the desktop sync service.
// The password of the owner every SyncWorld signs up.
inline constexpr const char* kWorldPassword = "correct-horse-9";

struct SyncWorld {
  explicit SyncWorld(const BackendEnv& env, std::int64_t signOutDrainMs = 3000) : pg(env.dbUrl) {
    backend::ClientOptions o;
    o.url = env.url;
    o.anonKey = env.anonKey;
    // Kept in memory, so two worlds in one test do not share a session.
    o.storage = std::make_shared<backend::MemorySessionStorage>();
    o.autoRefreshToken = false;
    client = backend::BackendClient::create(io.get_executor(), o);
    email = "sync-" + randomHex(12) + "@example.test";
    auto up = runAwait(io, client->auth().signUp(email, kWorldPassword,
                                                 {{"full_name", "Sync Owner"}, {"role", "trainer"}}));
    if (!up.session) throw std::runtime_error("sign-up gave no session");
    userId = up.user.at("id").get<std::string>();
    json gym = runAwait(io, client->rpc("create_gym", {{"p_name", "Sync Gym " + randomHex(6)}, {"p_currency", "EUR"}}));
    gymId = gym.get<std::string>();

    data = std::make_shared<db::LocalData>(dir.path(), io.get_executor());
    data->getDatabase();
    data->bootstrap.initializeDatabase();
    local = std::make_shared<SyncLocalStore>([d = data]() -> db::Database& { return d->getDatabase(); }, systemNowMs);
    SyncService::Options so;
    so.executor = io.get_executor();
    so.local = local;
    so.backend = makeClientBackend(client);
    so.client = [c = client] { return c; };
    // Starts online; a test can cast it back from the service and switch it off.
    so.connectivity = std::make_shared<ManualConnectivity>(true);
    so.signOutDrainMs = signOutDrainMs;
    service = SyncService::create(so);
  }

  void cycle() { runAwait(io, service->sync()); }
  // Runs the pull by itself, outside service->sync(), so queued calls and pending rows stay
  // unsent.
  void pullOnly() {
    runAwait(io, makePullAll(service, [c = client] { return c; })(userId));
  }
  db::Database& db() { return data->getDatabase(); }
  // Gives JSON null when no row matches, which tests check with is_null().
  json one(const std::string& sql, const db::Values& values = {}) {
    auto rows = db().select(sql, values);
    return rows.empty() ? json(nullptr) : json(rows.front());
  }
  // The statement must name its result n.
  std::int64_t count(const std::string& sql, const db::Values& values = {}) {
    return one(sql, values)["n"].get<std::int64_t>();
  }
  // Takes whichever category comes first; the tests add none themselves and rely on the new gym
  // having one.
  std::string categoryId() {
    return pg.scalar("SELECT id FROM public.finance_categories WHERE gym_id = $1 LIMIT 1", {gymId});
  }

  // Declared first and so destroyed last, after the members that were built on its executor.
  boost::asio::io_context io;
  Pg pg;
  TempDir dir;
  std::shared_ptr<backend::BackendClient> client;
  std::string email, userId, gymId;
  std::shared_ptr<db::LocalData> data;
  std::shared_ptr<SyncLocalStore> local;
  std::shared_ptr<SyncService> service;
};

}  // namespace gym::sync::itest
