// The notification watcher against the running local backend: live delivery on
// the user's own channel, the backfill after a lost connection, and a channel
// that outlives its first access token. Without the backend these tests skip,
// and fail under CI.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "../../unit/backend/support.hpp"
#include "backend/client.hpp"
#include "rules/dates.hpp"
#include "stores/notification_watcher.hpp"

// Five tests' worth of behaviour is driven through one io_context that runs only while a test
// pumps it, so the watcher, the clients and the recording sink all work on the test's own thread
// without locks. Each test signs up fresh accounts, starts a watcher on the owner's id and waits
// for its first backfill pass before causing any notification. Rows are then written or read
// through a separate superuser connection, and the sink shows whether each one came live or by
// backfill. A watcher is stopped and the loop pumped a little longer before the test's locals go
// away.
extern char** environ;

namespace gym::stores {
namespace {

using namespace std::chrono_literals;
using backend::test::runAwait;
using Json = nlohmann::json;

struct BackendEnv {
  std::string url, anonKey, dbUrl, dataDir;
};

// The first three variables are required, and an empty value counts as unset. The data directory
// is optional: it comes back as an empty string, and only the short-token test needs it.
std::optional<BackendEnv> backendEnv() {
  const char* url = std::getenv("GYM_TEST_BACKEND_URL");
  const char* key = std::getenv("GYM_TEST_ANON_KEY");
  const char* db = std::getenv("GYM_TEST_DB_URL");
  const char* data = std::getenv("GYM_TEST_BACKEND_DATA");
  if (!url || !*url || !key || !*key || !db || !*db) return std::nullopt;
  return BackendEnv{url, key, db, data ? data : ""};
}

// This has to be a macro, because FAIL and GTEST_SKIP return from the function they stand in,
// which must be the test body itself. It also declares env there, a reference into envOpt, so use
// it once per test and before anything that reads env. Only a CI value of exactly "true" turns the
// skip into a failure.
#define REQUIRE_BACKEND()                                                                          \
  auto envOpt = backendEnv();                                                                      \
  if (!envOpt) {                                                                                   \
    const char* ci = std::getenv("CI");                                                            \
    if (ci && std::string(ci) == "true") FAIL() << "GYM_TEST_BACKEND_URL/ANON_KEY/DB_URL not set"; \
    GTEST_SKIP() << "no local backend (run through scripts/test)";                                 \
  }                                                                                                \
  const BackendEnv& env = *envOpt

// One statement as the database superuser; the first cell of the answer.
std::string sql(const BackendEnv& env, const std::string& statement, const std::vector<std::string>& params = {}) {
  PGconn* conn = PQconnectdb(env.dbUrl.c_str());
  // The checks here are EXPECT because ASSERT needs a function returning void. After a failure the
  // code carries on and answers an empty string, so callers that need a value assert that it is
  // not empty.
  EXPECT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
  // These pointers refer to the strings in params, which outlive the call. They are sent apart
  // from the statement text as $1, $2 and so on, so no value needs quoting.
  std::vector<const char*> values;
  for (const auto& p : params) values.push_back(p.c_str());
  PGresult* r = PQexecParams(conn, statement.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                             nullptr, 0);
  EXPECT_TRUE(PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK) << PQerrorMessage(conn);
  // PQgetvalue points into the result, so the cell is copied into a string before PQclear frees
  // it. A statement without rows, such as a plain insert, gives an empty string.
  std::string first = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0 ? PQgetvalue(r, 0, 0) : "";
  PQclear(r);
  PQfinish(conn);
  return first;
}

// What the watcher hands over, as an inbox would take it (known ids once).
class RecordingSink : public NotificationSink {
 public:
  struct Received {
    std::string userId, type;
    Json data;
    std::optional<std::string> id;
    std::optional<std::int64_t> createdAt;
  };
  void receive(const std::string& userId, const std::string& type, const Json& data, std::optional<std::string> id,
               std::optional<std::int64_t> createdAt) override {
    received.push_back({userId, type, data, id, createdAt});
  }
  void backfill(const std::string& userId, std::vector<InboxItem> items, std::optional<std::int64_t> newest) override {
    // Repeats are kept rather than merged, so a test can tell one delivery from two.
    for (auto& item : items) backfilled.push_back(std::move(item));
    // The cursor never moves back: at 1700, a newest of 1500 leaves it at 1700. A pass without a
    // newest time creates no entry, so backfillCursor still answers nullopt for that user.
    if (newest) cursor[userId] = std::max(cursor[userId], *newest);
  }
  std::optional<std::int64_t> backfillCursor(const std::string& userId) override {
    auto it = cursor.find(userId);
    if (it == cursor.end()) return std::nullopt;
    return it->second;
  }
  int liveCount(const std::string& id) const {
    int n = 0;
    // The id is optional, and an entry without one equals no string, so it is never counted.
    for (const auto& r : received) n += r.id == id;
    return n;
  }
  int backfillCount(const std::string& id) const {
    int n = 0;
    for (const auto& item : backfilled) n += item.id == id;
    return n;
  }

  std::vector<Received> received;
  std::vector<InboxItem> backfilled;
  std::map<std::string, std::int64_t> cursor;
};

struct WatcherIntegration : ::testing::Test {
  boost::asio::io_context io;
  RecordingSink sink;

  std::string uniqueEmail(const std::string& tag) {
    // The random part keeps addresses from colliding when tests run again on the same database.
    return "notify-" + tag + "-" + backend::generatePkceVerifier().substr(0, 12) + "@example.test";
  }

  std::shared_ptr<backend::BackendClient> client(const std::string& url, const std::string& anonKey,
                                                 std::chrono::milliseconds reconnect = 200ms) {
    backend::ClientOptions o;
    o.url = url;
    o.anonKey = anonKey;
    // Each client gets its own storage, so the owner, staff and member sessions in one test stay
    // apart.
    o.storage = std::make_shared<backend::MemorySessionStorage>();
    o.realtime.reconnectAfter = {reconnect};
    o.realtime.heartbeatInterval = 2000ms;  // a slow, busy machine still answers in time
    o.realtime.joinTimeout = 3000ms;
    return backend::BackendClient::create(io.get_executor(), o);
  }

  // Signs up a fresh account and answers its id.
  std::string signUp(backend::BackendClient& c, const std::string& name, const std::string& role = "trainer") {
    auto r = runAwait(io, c.auth().signUp(uniqueEmail(role), "correct-horse-9", {{"full_name", name}, {"role", role}}));
    EXPECT_TRUE(r.session) << "the local backend should not ask for e-mail confirmation";
    // Without a session the id is empty and the test runs on, with the failure already recorded.
    return r.session ? r.session->userId() : std::string();
  }

  std::string createGym(backend::BackendClient& owner) {
    Json id = runAwait(io, owner.rpc("create_gym",
                                     {{"p_name", "Notify Gym " + backend::generatePkceVerifier().substr(0, 8)}}));
    return id.get<std::string>();
  }

  template <class Pred>
  bool waitFor(Pred pred, std::chrono::milliseconds limit = 15000ms) {
    // A steady clock keeps the limit unaffected by changes to the wall time. Each turn runs at
    // most one handler or waits up to 20 ms, so the predicate is checked again after every
    // handler.
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred() && std::chrono::steady_clock::now() < end) io.run_one_for(20ms);
    // Asked once more after the loop, so a condition met by the last handler before the limit
    // still counts.
    return pred();
  }
  // Pumps the loop for the whole span whatever happens. Tests use it to give an unwanted second
  // delivery time to show itself.
  void settle(std::chrono::milliseconds span) {
    auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) io.run_one_for(20ms);
  }

  // A member's request to join the gym, as the companion app files it; answers
  // the owner's notification id.
  std::string requestToJoin(const BackendEnv& env, const std::string& gymId, const std::string& memberId,
                            const std::string& ownerId) {
    sql(env,
        "insert into public.gym_memberships (gym_id, profile_id, role, status) values ($1, $2, 'client', 'pending')",
        {gymId, memberId});
    // Matching on the membership id inside data picks this very request, even if the owner has
    // other notifications. The answer is empty if no such row exists.
    return sql(env,
               "select id from public.notifications where profile_id = $1 and type = 'membership_request' "
               "and data ->> 'membershipId' = (select id::text from public.gym_memberships "
               "where gym_id = $2 and profile_id = $3)",
               {ownerId, gymId, memberId});
  }
};

TEST_F(WatcherIntegration, LiveDeliveryOnTheUsersOwnChannelOnly) {
  REQUIRE_BACKEND();
  auto owner = client(env.url, env.anonKey);
  const auto ownerId = signUp(*owner, "Olga Owner");
  const auto gymId = createGym(*owner);
  auto watcher = std::make_shared<NotificationWatcher>(io.get_executor(), owner, sink);
  watcher->watch(ownerId);
  ASSERT_TRUE(waitFor([&] { return watcher->backfillPasses() >= 1; })) << "the channel never subscribed";
  // Lets work still in flight from the first pass finish before the next step creates a row, so
  // that the row is not taken for backfill.
  settle(300ms);

  // A staff member accepts their invitation through the backend, under their own session.
  auto staff = client(env.url, env.anonKey);
  const auto staffId = signUp(*staff, "Sam Staff");
  sql(env, "insert into public.gym_memberships (gym_id, profile_id, role, status) values ($1, $2, 'admin', 'pending')",
      {gymId, staffId});
  runAwait(io, staff->rpc("accept_staff_invite", {{"p_gym_id", gymId}, {"p_role", "admin"}}));
  ASSERT_TRUE(waitFor([&] { return !sink.received.empty(); }, 5000ms)) << "nothing arrived live";
  const auto& got = sink.received.front();
  EXPECT_EQ(got.userId, ownerId);
  EXPECT_EQ(got.type, "staff_invite_accepted");
  EXPECT_EQ(got.data.value("staffName", ""), "Sam Staff");
  const auto rowId = sql(env, "select id from public.notifications where profile_id = $1", {ownerId});
  EXPECT_EQ(got.id, rowId) << "stored under the backend's id";
  const auto rowTime = sql(env,
                           "select to_char(created_at at time zone 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"') "
                           "from public.notifications where id = $1",
                           {rowId});
  // The query formats the time in UTC with milliseconds and a literal T and Z, as in
  // 2024-05-01T10:00:00.123Z, so both sides compare as instants and not as text.
  EXPECT_EQ(got.createdAt, rules::parseIsoInstant(rowTime));

  // The new admin of the same gym can neither listen on the owner's channel nor read the owner's rows.
  std::vector<std::string> statuses;
  auto foreign = staff->channel("user:" + ownerId, true);
  foreign->subscribe([&](const std::string& status, const std::string&) { statuses.push_back(status); });
  ASSERT_TRUE(waitFor([&] { return !statuses.empty(); }, 5000ms));
  EXPECT_EQ(statuses.front(), "CHANNEL_ERROR");
  staff->removeChannel(foreign);
  // The superuser query above found a row for this owner, so an empty answer here comes from the
  // staff session's rights and not from missing data.
  Json rows = runAwait(io, staff->from("notifications").select("id").eq("profile_id", ownerId).execute());
  EXPECT_TRUE(rows.empty());
  EXPECT_TRUE(sink.backfilled.empty()) << "the first backfill found nothing yet";

  watcher->stop();
  settle(200ms);
}

TEST_F(WatcherIntegration, AMissedNotificationArrivesByBackfillAfterReconnectingOnce) {
  REQUIRE_BACKEND();
  // The longer delay keeps the owner offline while the request is written. The sql calls also
  // block this thread, so no reconnect handler can run between the drop and the insert.
  auto owner = client(env.url, env.anonKey, 1500ms);
  const auto ownerId = signUp(*owner, "Otto Owner");
  const auto gymId = createGym(*owner);
  auto member = client(env.url, env.anonKey);
  const auto memberId = signUp(*member, "Mia Member", "client");
  auto watcher = std::make_shared<NotificationWatcher>(io.get_executor(), owner, sink);
  watcher->watch(ownerId);
  ASSERT_TRUE(waitFor([&] { return watcher->backfillPasses() >= 1; }));
  settle(300ms);

  // Offline while the request comes in: its broadcast reaches nobody.
  owner->realtime().dropConnection();
  const auto missed = requestToJoin(env, gymId, memberId, ownerId);
  ASSERT_FALSE(missed.empty());
  ASSERT_TRUE(waitFor([&] { return sink.backfillCount(missed) > 0; })) << "the reconnection did not backfill";
  // Waiting on after the first arrival gives a duplicate or a late live copy time to appear before
  // the counts are checked.
  settle(1000ms);
  EXPECT_EQ(sink.backfillCount(missed), 1);
  EXPECT_EQ(sink.liveCount(missed), 0);
  // One pass came from the first subscription and one from the rejoin; a third would mean the
  // channel had joined again.
  EXPECT_EQ(watcher->backfillPasses(), 2) << "one pass per SUBSCRIBED";
  ASSERT_EQ(sink.backfilled.size(), 1u);
  EXPECT_EQ(sink.backfilled[0].type, "membership_request");
  EXPECT_EQ(sink.backfilled[0].data.value("memberName", ""), "Mia Member");
  EXPECT_EQ(sink.cursor[ownerId], sink.backfilled[0].receivedAt);

  watcher->stop();
  settle(200ms);
}

TEST_F(WatcherIntegration, ABroadcastWithoutIdAndTimeIsStoredByTheBackfillOnly) {
  REQUIRE_BACKEND();
  auto owner = client(env.url, env.anonKey);
  const auto ownerId = signUp(*owner, "Nora Owner");
  const auto gymId = createGym(*owner);
  std::vector<std::string> shown;
  // The clock is passed only to reach the last parameter, the callback that records which types
  // are shown to the user.
  auto watcher = std::make_shared<NotificationWatcher>(io.get_executor(), owner, sink, rules::systemClock(),
                                                       [&](const std::string&, const std::string& type, const Json&) {
                                                         shown.push_back(type);
                                                       });
  watcher->watch(ownerId);
  ASSERT_TRUE(waitFor([&] { return watcher->backfillPasses() >= 1; }));
  settle(300ms);

  // A row written without its own broadcast, then a message that names no id or time.
  const auto rowId = sql(env,
                         "with quiet as (select set_config('session_replication_role', 'replica', true)) "
                         "insert into public.notifications (profile_id, gym_id, type, data) "
                         "select $1, $2, 'class_capacity_full', '{\"className\": \"Spin\"}' from quiet returning id",
                         {ownerId, gymId});
  // The insert sets session_replication_role to replica for its own transaction, where ordinary
  // triggers do not fire. Selecting from quiet makes the setting part of the same statement.
  ASSERT_FALSE(rowId.empty());
  sql(env,
      "select realtime.send(jsonb_build_object('type', 'class_capacity_full', 'data', "
      "jsonb_build_object('className', 'Spin')), 'notification', 'user:' || $1, true)",
      {ownerId});
  ASSERT_TRUE(waitFor([&] { return sink.backfillCount(rowId) > 0; }, 5000ms)) << "no backfill followed the message";
  settle(500ms);
  EXPECT_TRUE(sink.received.empty()) << "nothing stored from the channel under a made-up id";
  EXPECT_EQ(sink.backfillCount(rowId), 1);
  // Exactly one entry: the message raised it, and storing the row by backfill did not raise it
  // again.
  EXPECT_EQ(shown, std::vector<std::string>{"class_capacity_full"}) << "the system notification is still raised";

  watcher->stop();
  settle(200ms);
}

// A stand-in of its own whose access tokens last three seconds.
class ShortTokenStandin {
 public:
  explicit ShortTokenStandin(const BackendEnv& env) {
    // The process id keeps test processes running side by side out of each other's directories.
    dir_ = std::filesystem::temp_directory_path() / ("gym-notify-standin-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    const std::string bin = std::string(GYM_BINARY_DIR) + "/backend/standin/gym-standin";
    // It shares the main backend's secret file and database, so the same anon key serves here and
    // sql() sees the accounts made through it. Port 0 lets the system choose a free port, which is
    // read back from a file below.
    std::vector<std::string> args = {bin,
                                     "--data",
                                     dir_.string(),
                                     "--jwt-secret-file",
                                     env.dataDir + "/jwt-secret",
                                     "--db",
                                     env.dbUrl,
                                     "--listen",
                                     "127.0.0.1",
                                     "--port",
                                     "0",
                                     "--token-expiry",
                                     "3"};
    std::vector<char*> argv;
    // argv points into args, so args must not change or go away before the spawn. The list has to
    // end with a null pointer.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, bin.c_str(), nullptr, nullptr, argv.data(), environ) != 0) pid_ = 0;
    const auto portFile = dir_ / "standin.port";
    // Waits up to 200 times 50 ms, ten seconds, for the port file. A failed spawn leaves pid_ at 0
    // and ends the wait at once; url_ then stays empty, which the test checks.
    for (int i = 0; i < 200 && pid_ && !std::filesystem::exists(portFile); ++i) std::this_thread::sleep_for(50ms);
    std::ifstream in(portFile);
    int port = 0;
    in >> port;
    if (port) url_ = "http://127.0.0.1:" + std::to_string(port);
  }
  ~ShortTokenStandin() {
    if (pid_) {
      ::kill(pid_, SIGTERM);
      // Waiting for the exit reaps the child and makes sure it no longer writes to the directory
      // removed next.
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    // The error_code form does not throw on a file system error, which matters in a destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& url() const { return url_; }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = 0;
  std::string url_;
};

TEST_F(WatcherIntegration, TheChannelOutlivesItsFirstTokenWhenTheSessionRefreshes) {
  REQUIRE_BACKEND();
  if (env.dataDir.empty()) GTEST_SKIP() << "GYM_TEST_BACKEND_DATA not set";
  // Declared before the clients, so it is destroyed after them and the server outlives their
  // connections.
  ShortTokenStandin standin(env);
  ASSERT_FALSE(standin.url().empty()) << "the short-token stand-in did not start";
  auto owner = client(standin.url(), env.anonKey);
  const auto ownerId = signUp(*owner, "Rita Refresh");
  const auto gymId = createGym(*owner);
  auto member = client(standin.url(), env.anonKey);
  const auto memberId = signUp(*member, "Max Member", "client");
  auto watcher = std::make_shared<NotificationWatcher>(io.get_executor(), owner, sink);
  watcher->watch(ownerId);
  ASSERT_TRUE(waitFor([&] { return watcher->backfillPasses() >= 1; }));
  const auto firstToken = owner->auth().currentSession()->accessToken;

  // The session refreshes as it nears expiry, several times over the first token's life.
  for (int i = 0; i < 4; ++i) {
    // Four rounds of 1.2 s make at least 4.8 s, past the first token's 3 s, while each refresh
    // comes well within the life of the token before it.
    settle(1200ms);
    runAwait(io, owner->auth().refreshSession());
  }
  ASSERT_NE(owner->auth().currentSession()->accessToken, firstToken);
  const auto id = requestToJoin(env, gymId, memberId, ownerId);
  ASSERT_TRUE(waitFor([&] { return sink.liveCount(id) > 0; }, 5000ms)) << "the channel did not carry it live";
  // A rejoin would have added a second pass, so a count of 1 shows that the live delivery used the
  // original subscription.
  EXPECT_EQ(watcher->backfillPasses(), 1) << "the channel was never closed and joined again";

  watcher->stop();
  settle(200ms);
}

}  // namespace
}  // namespace gym::stores
