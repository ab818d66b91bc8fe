// The pull over a scripted HTTP transport: reads go to the end of every
// table, and a failed read never prunes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "backend/client.hpp"
#include "fixture.hpp"
#include "sync/pull.hpp"
#include "sync/service.hpp"
#include "unit/backend/support.hpp"

namespace gym::sync::test {
namespace {

namespace asio = boost::asio;
using backend::test::FakeTransport;
using ::testing::ElementsAre;

std::string templateRow(const std::string& id) {
  return R"({"id":")" + id +
         R"(","gym_id":"g1","name":"Server","day_of_week":1,"start_time":"09:00","duration_min":60,"is_active":true,)"
         R"("class_type":"group","created_at":"2024-01-02T03:04:05.000+00:00","updated_at":"2024-01-02T03:04:05+00:00"})";
}

// Holds the reads of one table until released, as a slow backend would.
class HeldTransport : public backend::HttpTransport {
 public:
  HeldTransport(boost::asio::any_io_executor ex, std::shared_ptr<FakeTransport> inner)
      : ex_(std::move(ex)), inner_(std::move(inner)) {}
  void hold(const std::string& table) {
    table_ = table;
    gate_ = std::make_shared<Signal>(ex_);
  }
  void release() {
    if (gate_) gate_->set();
  }
  int waiting = 0;

  asio::awaitable<backend::HttpResponse> send(backend::HttpRequest request) override {
    if (auto gate = gate_; gate && request.url.find("/rest/v1/" + table_ + "?") != std::string::npos) {
      ++waiting;
      co_await gate->wait();
      --waiting;
    }
    co_return co_await inner_->send(std::move(request));
  }

 private:
  boost::asio::any_io_executor ex_;
  std::shared_ptr<FakeTransport> inner_;
  std::string table_;
  SignalPtr gate_;
};

struct PullFixture : LocalFixture {
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  std::shared_ptr<HeldTransport> held = std::make_shared<HeldTransport>(io.get_executor(), transport);
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>(io.get_executor());
  std::shared_ptr<backend::BackendClient> client;
  std::shared_ptr<SyncService> service;
  // table → handler of (offset) → response; unset tables answer [].
  std::map<std::string, std::function<backend::HttpResponse(long long offset)>> tables;

  PullFixture() {
    backend::ClientOptions o;
    o.url = "http://backend.test";
    o.anonKey = "anon";
    o.transport = held;
    o.autoRefreshToken = false;
    client = backend::BackendClient::create(io.get_executor(), o);
    SyncService::Options so;
    so.executor = io.get_executor();
    so.local = local;
    so.backend = backend;
    so.client = [c = client] { return c; };
    so.timers = timers;
    service = SyncService::create(so);
    transport->setHandler([this](const backend::HttpRequest& r) {
      auto path = r.url.substr(r.url.find("/rest/v1/") + 9);
      auto table = path.substr(0, path.find('?'));
      long long offset = 0;
      if (auto at = r.url.find("offset="); at != std::string::npos) offset = std::stoll(r.url.substr(at + 7));
      if (table == "gym_memberships" && r.url.find("profile_id=eq.me") != std::string::npos)
        return FakeTransport::json(
            200, R"([{"id":"own","gym_id":"g1","profile_id":"me","role":"owner","status":"active"}])");
      auto it = tables.find(table);
      if (it == tables.end()) return FakeTransport::json(200, "[]");
      return it->second(offset);
    });
  }
  void pull() {
    auto done = std::make_shared<bool>(false);
    auto fn = makePullAll(service, [c = client] { return c; });
    asio::co_spawn(
        io,
        [fn, done]() -> asio::awaitable<void> {
          co_await fn("me");
          *done = true;
        },
        asio::detached);
    for (int i = 0; i < 2000 && !*done; ++i) {
      io.restart();
      io.run_one_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(*done);
  }
  void run() { drainLoop(io); }
  std::shared_ptr<bool> spawn(std::function<asio::awaitable<void>()> fn) {
    auto done = std::make_shared<bool>(false);
    asio::co_spawn(
        io,
        [fn, done]() -> asio::awaitable<void> {
          co_await fn();
          *done = true;
        },
        asio::detached);
    return done;
  }
  void localTemplate(const std::string& id) {
    exec(
        "INSERT INTO gym_class_templates (id, gym_id, name, day_of_week, start_time, duration_min, class_type, "
        "created_at, updated_at, synced_at, pending_sync) VALUES (?, 'g1', 'Local', 1, '09:00', 60, 'group', 1, 1, "
        "1, 0)",
        {id});
  }
};

TEST(SyncPullTest, FailedReadNeverPrunesAndACompleteReadDoes) {
  PullFixture f;
  f.localTemplate("t1");
  f.localTemplate("t2");
  f.tables["gym_class_templates"] = [](long long) { return FakeTransport::json(503, R"({"message":"unavailable"})"); };
  f.pull();
  EXPECT_EQ(f.select("SELECT id FROM gym_class_templates").size(), 2u);

  f.tables["gym_class_templates"] = [](long long) { return FakeTransport::json(200, "[" + templateRow("t1") + "]"); };
  f.pull();
  auto rows = f.select("SELECT id, name, updated_at, pending_sync FROM gym_class_templates");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["name"], "Server");
  EXPECT_EQ(rows[0]["updated_at"], 1704164645);
  EXPECT_EQ(rows[0]["pending_sync"], 0);

  // A queued call keeps every row, even one gone from a complete answer.
  f.local->enqueueRpc("update_routine_with_days", json::object());
  f.tables["gym_class_templates"] = [](long long) { return FakeTransport::json(200, "[]"); };
  f.pull();
  EXPECT_EQ(f.select("SELECT id FROM gym_class_templates").size(), 1u);
}

// A prune keeps exactly the rows whose id text came back: ids that differ
// in one digit, or only in the case of their letters, are other rows.
TEST(SyncPullTest, APruneTellsIdsApartByTheirWholeText) {
  PullFixture f;
  const std::string kept = "0000000a-0000-4000-8000-00000000000a", plain = "plain-id";
  const std::vector<std::string> gone = {"0000000a-0000-4000-8000-00000000000b", "1000000a-0000-4000-8000-00000000000a",
                                         "0000000A-0000-4000-8000-00000000000A", "plain-id-2"};
  for (const auto& id : gone) f.localTemplate(id);
  f.localTemplate(kept);
  f.localTemplate(plain);
  f.tables["gym_class_templates"] = [&](long long) {
    // Also an upper-case twin of a row that is gone.
    return FakeTransport::json(200, "[" + templateRow(kept) + "," + templateRow(plain) + "," +
                                        templateRow("0000000A-0000-4000-8000-00000000000B") + "]");
  };
  f.pull();
  std::vector<std::string> ids;
  for (const auto& r : f.select("SELECT id FROM gym_class_templates ORDER BY id")) ids.push_back(r.at("id"));
  EXPECT_THAT(ids, ElementsAre("0000000A-0000-4000-8000-00000000000B", kept, plain));
}

TEST(SyncPullTest, ReadsEveryPageAndPrunesAcrossThem) {
  PullFixture f;
  f.localTemplate("gone");
  // 1,005 rows served 1,000 at a time, from the id the request starts at.
  f.tables["gym_class_templates"] = [&f](long long) {
    const std::string& url = f.transport->requests.back().url;
    int first = 0;
    if (auto at = url.find("id=gte.t"); at != std::string::npos) first = std::stoi(url.substr(at + 8, 4));
    std::string body = "[";
    for (int i = first; i < std::min(1005, first + 1000); ++i) {
      char id[8];
      std::snprintf(id, sizeof id, "t%04d", i);
      body += (i == first ? "" : ",") + templateRow(id);
    }
    return FakeTransport::json(200, body + "]");
  };
  f.pull();
  EXPECT_EQ(f.one("SELECT COUNT(*) AS n FROM gym_class_templates")["n"], 1005);
  EXPECT_TRUE(f.one("SELECT id FROM gym_class_templates WHERE id = 'gone'").is_null());

  // A server that ignores where a page starts cannot make the read loop: it
  // fails, and nothing is pruned.
  f.localTemplate("kept");
  f.tables["gym_class_templates"] = [](long long) {
    std::string body = "[";
    for (int i = 0; i < 1000; ++i) body += (i ? "," : "") + templateRow("s" + std::to_string(1000 + i));
    return FakeTransport::json(200, body + "]");
  };
  f.pull();
  EXPECT_FALSE(f.one("SELECT id FROM gym_class_templates WHERE id = 'kept'").is_null());
}

TEST(SyncPullTest, PagesReadBeforeAFailedReadAreWrittenAndNothingIsPruned) {
  PullFixture f;
  f.localTemplate("t9999");
  // Two full pages, then the backend fails: pages are written several at a
  // time, and the two held when the third read fails are written all the same.
  f.tables["gym_class_templates"] = [&f](long long) {
    const std::string& url = f.transport->requests.back().url;
    int first = 0;
    if (auto at = url.find("id=gte.t"); at != std::string::npos) first = std::stoi(url.substr(at + 8, 4));
    if (first >= 1998) return FakeTransport::json(503, R"({"message":"unavailable"})");
    std::string body = "[";
    for (int i = first; i < first + 1000; ++i) {
      char id[8];
      std::snprintf(id, sizeof id, "t%04d", i);
      body += (i == first ? "" : ",") + templateRow(id);
    }
    return FakeTransport::json(200, body + "]");
  };
  f.pull();
  EXPECT_EQ(f.one("SELECT COUNT(*) AS n FROM gym_class_templates WHERE name = 'Server'")["n"], 1999);
  EXPECT_FALSE(f.one("SELECT id FROM gym_class_templates WHERE id = 't9999'").is_null());
}

TEST(SyncPullTest, IsoTimesAreStoredAsUnixSeconds) {
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"2024-01-02T03:04:05+00:00", 1704164645},
      {"2024-01-02T03:04:05.123456+00:00", 1704164645},
      {"2024-01-02T03:04:05Z", 1704164645},
      {"2024-01-02 03:04:05", 1704164645},
      {"2024-01-02T05:04:05+02:00", 1704164645},
      {"2024-01-02T05:04:05+0200", 1704164645},
      {"2024-01-02T05:04:05+02", 1704164645},
      {"2024-01-01T22:34:05-04:30", 1704164645},
      {"2024-01-02", 1704153600},
      // Past the 28th, leap days and the turn of a year.
      {"2024-02-29T00:00:00+00:00", 1709164800},
      {"2023-12-31T23:59:59.999+00:00", 1704067199},
      {"2024-01-31T00:00:00+01:00", 1706655600},
      {"1969-12-31T23:59:59Z", -1},
      {"not a time", std::nullopt},
      {"2024/01/02", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(secondsFromIso(text), expected) << text;
}

TEST(SyncPullTest, LocalWorkIsNeverOverwritten) {
  PullFixture f;
  f.localTemplate("t1");
  f.exec("UPDATE gym_class_templates SET name = 'Mine', pending_sync = 1 WHERE id = 't1'");
  f.localTemplate("t2");
  f.exec("UPDATE gym_class_templates SET deleted_at = 5, pending_sync = 1 WHERE id = 't2'");
  f.tables["gym_class_templates"] = [](long long) {
    return FakeTransport::json(200, "[" + templateRow("t1") + "," + templateRow("t2") + "]");
  };
  f.tables["gym_member_billing"] = [](long long) {
    return FakeTransport::json(200, R"([{"id":"b1","gym_id":"g1","profile_id":"p1","amount":"45.50","currency":"EUR",)"
                                    R"("period":"monthly","cycle_start":"2024-01-01","paid_through":"2024-02-01",)"
                                    R"("status":"active"}])");
  };
  f.local->enqueueRpc("register_dues_payment", json::object());
  f.pull();
  EXPECT_EQ(f.one("SELECT name FROM gym_class_templates WHERE id = 't1'")["name"], "Mine");
  EXPECT_EQ(f.one("SELECT deleted_at FROM gym_class_templates WHERE id = 't2'")["deleted_at"], 5);
  EXPECT_TRUE(f.one("SELECT id FROM gym_member_billing").is_null());  // a payment is still queued

  f.exec("DELETE FROM sync_rpc_queue");
  f.pull();
  EXPECT_EQ(f.one("SELECT amount FROM gym_member_billing WHERE id = 'b1'")["amount"], 45.5);
}

// A pending staff membership cancelled on this device does not come back while
// its queued cancellation has not reached the backend.
TEST(SyncPullTest, APendingMembershipWhoseCancellationIsQueuedStaysAway) {
  PullFixture f;
  static const std::string kJoined =
      R"("joined_at":"2024-01-02T03:04:05+00:00","created_at":"2024-01-02T03:04:05+00:00",)"
      R"("updated_at":"2024-01-02T03:04:05+00:00")";
  f.tables["gym_memberships"] = [](long long) {
    return FakeTransport::json(
        200, R"([{"id":"own","gym_id":"g1","profile_id":"me","role":"owner","status":"active",)" + kJoined +
                 R"(},{"id":"p1","gym_id":"g1","profile_id":"pia","role":"trainer","status":"pending",)" + kJoined +
                 R"(},{"id":"p2","gym_id":"g1","profile_id":"pia","role":"admin","status":"pending",)" + kJoined +
                 R"(},{"id":"a1","gym_id":"g1","profile_id":"pia","role":"practitioner","status":"active",)" + kJoined +
                 "}]");
  };
  f.local->enqueueRpc("cancel_staff_invite", json{{"p_gym_id", "g1"}, {"p_profile_id", "pia"}, {"p_role", "trainer"}});
  f.pull();
  std::vector<std::string> ids;
  for (const auto& r : f.select("SELECT id FROM gym_memberships WHERE profile_id = 'pia' ORDER BY id"))
    ids.push_back(r["id"]);
  EXPECT_THAT(ids, ElementsAre("a1", "p2"));

  f.exec("DELETE FROM sync_rpc_queue");
  f.pull();
  EXPECT_FALSE(f.one("SELECT id FROM gym_memberships WHERE id = 'p1'").is_null());
}

// Deletions made on another device reach the ledger and the dues plans: a
// complete read prunes what vanished, while local work and the rows that
// mirror a queued call stay.
// A long read by key over random UUIDs goes on in slices read side by side:
// whatever the spread of the ids, every row arrives once and what vanished
// is pruned.
TEST(SyncPullTest, ALongReadOfUuidsInSlicesReadsEveryRowOnce) {
  auto uuid = [](std::uint64_t prefix, int n) {
    char id[40];
    std::snprintf(id, sizeof id, "%08llx-%04llx-4000-8000-%012d", static_cast<unsigned long long>(prefix >> 16),
                  static_cast<unsigned long long>(prefix & 0xffff), n);
    return std::string(id);
  };
  constexpr std::uint64_t kSpace = std::uint64_t{1} << 48;
  struct Case {
    const char* name;
    int spread;     // rows spread evenly over the whole space
    int clustered;  // more rows packed just after the first page
    bool sliced;
  };
  const Case cases[] = {{"even", 4200, 0, true},
                        {"clustered", 3000, 2600, true},
                        {"one page and a row", 1001, 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PullFixture f;
    std::vector<std::string> ids;
    for (int i = 0; i < c.spread; ++i) ids.push_back(uuid(kSpace / c.spread * i + 7, i));
    for (int i = 0; i < c.clustered; ++i) ids.push_back(uuid(kSpace / c.spread * 1000 + 100 + i, i));
    std::sort(ids.begin(), ids.end());
    f.localTemplate(uuid(kSpace / 2 + 3, 0));  // vanished from the backend
    f.localTemplate(ids[ids.size() / 2]);
    f.tables["gym_class_templates"] = [&](long long) {
      const std::string& url = f.transport->requests.back().url;
      auto param = [&](const std::string& key) {
        auto at = url.find(key);
        return at == std::string::npos ? std::string() : url.substr(at + key.size(), 36);
      };
      const std::string from = param("id=gte."), before = param("id=lt.");
      std::string body = "[";
      int n = 0;
      for (auto it = std::lower_bound(ids.begin(), ids.end(), from); it != ids.end() && n < 1000; ++it, ++n) {
        if (!before.empty() && *it >= before) break;
        body += (n ? "," : "") + templateRow(*it);
      }
      return FakeTransport::json(200, body + "]");
    };
    f.pull();
    std::vector<std::string> local;
    for (const auto& r : f.select("SELECT id FROM gym_class_templates ORDER BY id")) local.push_back(r.at("id"));
    EXPECT_EQ(local, ids);
    int reads = 0;
    bool sliced = false;
    for (const auto& r : f.transport->requests) {
      if (r.url.find("/gym_class_templates?") == std::string::npos) continue;
      ++reads;
      sliced = sliced || r.url.find("id=lt.") != std::string::npos;
    }
    EXPECT_EQ(sliced, c.sliced);
    EXPECT_LE(reads, static_cast<int>(ids.size()) / 500 + 3) << "no more reads than slices of about a page";
  }
}

// The members are read in slices of the id space from the start: whatever
// the ids, each row is read once and every row arrives.
TEST(SyncPullTest, MembersReadInSlicesFromTheStartArriveEachOnce) {
  PullFixture f;
  std::vector<std::string> ids = {"0",
                                  "00000000-0000-0000-0000-000000000000",
                                  "3fffffff-ffff-ffff-ffff-ffffffffffff",
                                  "40000000-0000-0000-0000-000000000000",
                                  "7fffffff-0000-4000-8000-000000000001",
                                  "bfffffff-ffff-0000-0000-000000000000",
                                  "c0000000-0000-0000-0000-000000000000",
                                  "ffffffff-ffff-ffff-ffff-ffffffffffff",
                                  "member-without-a-uuid",
                                  "zzz"};
  std::sort(ids.begin(), ids.end());
  std::map<std::string, int> served;
  f.tables["gym_memberships"] = [&](long long) {
    const std::string& url = f.transport->requests.back().url;
    auto param = [&](const std::string& key) {
      auto at = url.find(key);
      return at == std::string::npos ? std::optional<std::string>() : url.substr(at + key.size(), 36);
    };
    const auto from = param("&id=gte."), before = param("&id=lt.");
    std::string body = "[";
    for (const auto& id : ids) {
      if ((from && id < *from) || (before && id >= *before)) continue;
      ++served[id];
      body += std::string(body.size() > 1 ? "," : "") + R"({"id":")" + id + R"(","gym_id":"g1","profile_id":"p-)" + id +
              R"(","role":"member","status":"active","joined_at":"2024-01-02T03:04:05+00:00"})";
    }
    return FakeTransport::json(200, body + "]");
  };
  f.pull();
  int slices = 0;
  for (const auto& r : f.transport->requests)
    slices += r.url.find("/gym_memberships?") != std::string::npos && r.url.find("gym_id=eq.g1") != std::string::npos;
  EXPECT_EQ(slices, static_cast<int>(kPullFirstSlices));
  for (const auto& id : ids) {
    EXPECT_EQ(served[id], 1) << id;
    EXPECT_EQ(f.select("SELECT 1 FROM gym_memberships WHERE id = ?", {id}).size(), 1u) << id;
  }
}

TEST(SyncPullTest, LedgerAndDuesPlansArePrunedAfterACompleteRead) {
  PullFixture f;
  auto plan = [&f](const std::string& id, int pending = 0, json deletedAt = nullptr) {
    f.exec(
        "INSERT INTO gym_member_billing (id, gym_id, profile_id, amount, currency, period, cycle_start, status, "
        "created_at, updated_at, synced_at, pending_sync, deleted_at) VALUES (?, 'g1', 'p1', 40, 'EUR', 'monthly', "
        "'2024-01-01', 'active', 1, 1, 1, ?, ?)",
        {id, pending, deletedAt});
  };
  auto ids = [&f](const std::string& table) {
    std::vector<std::string> out;
    for (const auto& r : f.select("SELECT id FROM " + table + " ORDER BY id")) out.push_back(r.at("id"));
    return out;
  };
  f.finance("fin-kept", 0);
  f.finance("fin-gone", 0);
  f.finance("fin-mine", 1);
  f.finance("fin-undo", 1, 5);
  plan("plan-kept");
  plan("plan-gone");
  plan("plan-mine", 1);
  plan("plan-undo", 1, 5);
  const std::string financeRow =
      R"([{"id":"fin-kept","gym_id":"g1","category_id":"c1","amount":"10.00","currency":"EUR",)"
      R"("recorded_by":"u1","transaction_date":"2024-05-01","source":"manual","created_at":"2024-05-01T00:00:00Z"}])";
  const std::string planRow =
      R"([{"id":"plan-kept","gym_id":"g1","profile_id":"p1","amount":"40.00","currency":"EUR","period":"monthly",)"
      R"("cycle_start":"2024-01-01","status":"active"}])";

  // A failed read prunes nothing.
  f.tables["gym_finances"] = [](long long) { return FakeTransport::json(503, R"({"message":"unavailable"})"); };
  f.tables["gym_member_billing"] = f.tables["gym_finances"];
  f.pull();
  EXPECT_EQ(ids("gym_finances").size(), 4u);
  EXPECT_EQ(ids("gym_member_billing").size(), 4u);

  // A complete read removes what vanished and keeps pending and deleted-here rows.
  f.tables["gym_finances"] = [&](long long) { return FakeTransport::json(200, financeRow); };
  f.tables["gym_member_billing"] = [&](long long) { return FakeTransport::json(200, planRow); };
  f.pull();
  EXPECT_THAT(ids("gym_finances"), ElementsAre("fin-kept", "fin-mine", "fin-undo"));
  EXPECT_THAT(ids("gym_member_billing"), ElementsAre("plan-kept", "plan-mine", "plan-undo"));

  // A payment queued while the pull runs: its income row and its plan are
  // mirrors of the call (not pending) that the backend has not seen yet.
  f.tables["gym_finances"] = [&](long long) {
    if (f.one("SELECT id FROM sync_rpc_queue").is_null()) {
      f.local->enqueueRpc("create_dues_plan_with_first_payment",
                          {{"p_billing_id", "plan-call"}, {"p_idempotency_key", "fin-call"}});
      f.finance("fin-call", 0);
      plan("plan-call");
    }
    return FakeTransport::json(200, financeRow);
  };
  f.pull();
  EXPECT_THAT(ids("gym_finances"), ElementsAre("fin-call", "fin-kept", "fin-mine", "fin-undo"));
  EXPECT_THAT(ids("gym_member_billing"), ElementsAre("plan-call", "plan-kept", "plan-mine", "plan-undo"));
}

// Sign-out while the backend holds a read of the pull open: sign-out ends
// within its bound, the answer that arrives after the wipe is not written,
// no cycle starts before the next session, and that session syncs as usual.
TEST(SyncPullTest, SignOutCutsOffASlowPullAndNoCycleRunsUntilTheNextSession) {
  PullFixture f;
  f.backend->user = "me";
  f.tables["gym_class_templates"] = [](long long) { return FakeTransport::json(200, "[" + templateRow("t1") + "]"); };
  f.held->hold("gym_class_templates");
  f.service->initialize();
  f.run();
  ASSERT_EQ(f.held->waiting, 1);
  ASSERT_TRUE(f.service->engine().getState().isSyncing);

  auto signedOut = f.spawn([s = f.service]() -> asio::awaitable<void> { co_await s->stopAndDrain(); });
  f.run();
  EXPECT_FALSE(*signedOut) << "a running cycle gets a moment to finish";
  f.timers->advance(3000, [&f] { f.run(); });
  ASSERT_TRUE(*signedOut) << "sign-out does not wait for the slow read";
  EXPECT_FALSE(f.service->engine().getState().isSyncing);

  // While the logout call runs, a store asks for a cycle: none starts.
  const int lookups = f.backend->userLookups;
  f.service->requestBackgroundSync("test");
  auto asked = f.spawn([s = f.service]() -> asio::awaitable<void> { co_await s->sync(); });
  f.run();
  EXPECT_TRUE(*asked);
  EXPECT_EQ(f.backend->userLookups, lookups);

  // The wipe, then the held answer: nothing is written and nothing more is read.
  f.exec("DELETE FROM gym_class_templates");
  const auto requests = f.transport->requests.size();
  f.held->release();
  f.run();
  EXPECT_EQ(f.transport->requests.size(), requests + 1);
  EXPECT_TRUE(f.select("SELECT id FROM gym_class_templates").empty());
  const auto state = f.service->engine().getState();
  EXPECT_FALSE(state.isSyncing);
  EXPECT_FALSE(state.lastSyncAtMs.has_value());
  EXPECT_FALSE(state.lastError.has_value());

  // The next session syncs from its start.
  f.service->initialize();
  f.run();
  EXPECT_EQ(f.one("SELECT name FROM gym_class_templates WHERE id = 't1'")["name"], "Server");
  EXPECT_TRUE(f.service->engine().getState().lastSyncAtMs.has_value());
  f.service->stop();
}

// Sign-in starts a cycle, then the gym store names the active gym while it
// runs: that cycle already reads every staff gym, so it is joined instead of
// being followed by a second full pull. A later change of scope pulls again.
TEST(SyncPullTest, NamingTheActiveGymDuringTheFirstCycleJoinsItInsteadOfPullingAgain) {
  PullFixture f;
  f.backend->user = "me";
  f.tables["gym_class_templates"] = [](long long) { return FakeTransport::json(200, "[" + templateRow("t1") + "]"); };
  auto templateReads = [&f] {
    std::size_t n = 0;
    for (const auto& r : f.transport->requests)
      if (r.url.find("/rest/v1/gym_class_templates?") != std::string::npos) ++n;
    return n;
  };
  f.held->hold("gym_class_templates");
  f.service->initialize();
  f.run();
  ASSERT_EQ(f.held->waiting, 1);

  auto scoped = f.spawn([s = f.service, ids = std::vector<std::string>{"g1"}]() -> asio::awaitable<void> {
    co_await s->setActiveGyms(ids);
  });
  f.run();
  EXPECT_FALSE(*scoped) << "it waits for the cycle under way";
  f.held->release();
  f.run();
  EXPECT_TRUE(*scoped);
  EXPECT_EQ(templateReads(), 1u);
  EXPECT_EQ(f.backend->userLookups, 1);
  EXPECT_EQ(f.one("SELECT name FROM gym_class_templates WHERE id = 't1'")["name"], "Server");

  auto rescoped = f.spawn([s = f.service, ids = std::vector<std::string>{"g1", "g2"}]() -> asio::awaitable<void> {
    co_await s->setActiveGyms(ids);
  });
  f.run();
  EXPECT_TRUE(*rescoped);
  EXPECT_EQ(templateReads(), 2u);
  f.service->stop();
}

TEST(SyncPullTest, LedgerRowsKeepAKnownSourceAndCallAnyOtherManual) {
  PullFixture f;
  // id → the source the backend sends ("-" for none) and the one the mirror keeps.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"f-dues", "\"dues\"", "dues"},       {"f-services", "\"services\"", "services"},
      {"f-manual", "\"manual\"", "manual"}, {"f-other", "\"import\"", "manual"},
      {"f-null", "null", "manual"},         {"f-none", "-", "manual"},
  };
  std::string page = "[";
  for (const auto& [id, source, kept] : cases) {
    if (page.size() > 1) page += ",";
    page += R"({"id":")" + id +
            R"(","gym_id":"g1","category_id":"c1","amount":"10.00","currency":"EUR","recorded_by":"u1",)"
            R"("transaction_date":"2024-05-01",)" +
            (source == "-" ? std::string() : R"("source":)" + source + ",") + R"("created_at":"2024-05-01T00:00:00Z"})";
  }
  page += "]";
  f.tables["gym_finances"] = [page](long long offset) { return FakeTransport::json(200, offset ? "[]" : page); };
  f.pull();
  for (const auto& [id, source, kept] : cases)
    EXPECT_EQ(f.one("SELECT source FROM gym_finances WHERE id = ?", {id})["source"], kept) << id;
}

// The trees of a page are read from the mirror once for the page; what one
// routine of the page prunes must still count for the next one.
TEST(SyncPullTest, RoutineTreesOfAPageKeepLocalEditsAndFollowAnExerciseMovedAcrossRoutines) {
  PullFixture f;
  f.routine("r1", 0);
  f.day("d1", "r1", 0);
  f.exercise("x", "d1", 0);
  f.exerciseSet("sx", "x", "10", 0);
  f.exercise("gone", "d1", 0);
  f.exerciseSet("sgone", "gone", "10", 0);
  f.day("d2", "r1", 1);            // renamed here, not pushed yet
  f.routine("r3", 0, nullptr, 5);  // deleted here, not pushed yet
  f.tables["routines"] = [](long long offset) {
    if (offset > 0) return FakeTransport::json(200, "[]");
    return FakeTransport::json(200, R"([
      {"id":"r1","trainer_id":"t","gym_id":"g1","name":"R","routine_days":[
        {"id":"d1","routine_id":"r1","day_name":"A","order":0,"exercises":[]},
        {"id":"d2","routine_id":"r1","day_name":"Server","order":1,"exercises":[]}]},
      {"id":"r2","trainer_id":"t","gym_id":"g1","name":"R2","routine_days":[
        {"id":"d3","routine_id":"r2","day_name":"B","order":0,"exercises":[
          {"id":"x","routine_day_id":"d3","name":"E","sets":3,"reps":"10","order":0,"exercise_sets":[
            {"id":"sx","exercise_id":"x","set_number":1,"reps":"10","set_type":"working"}]}]}]},
      {"id":"r3","trainer_id":"t","gym_id":"g1","name":"Server","routine_days":[]}])");
  };
  f.pull();
  EXPECT_TRUE(f.select("SELECT id FROM exercises WHERE id = 'gone'").empty());
  EXPECT_TRUE(f.select("SELECT id FROM exercise_sets WHERE id = 'sgone'").empty());
  EXPECT_EQ(f.one("SELECT day_name FROM routine_days WHERE id = 'd2'")["day_name"], "A");
  EXPECT_EQ(f.one("SELECT name FROM routines WHERE id = 'r3'")["name"], "R");
  // Pruned from r1's day, written again under r2 with its unchanged set.
  EXPECT_EQ(f.one("SELECT routine_day_id FROM exercises WHERE id = 'x'")["routine_day_id"], "d3");
  EXPECT_EQ(f.one("SELECT exercise_id FROM exercise_sets WHERE id = 'sx'")["exercise_id"], "x");
}

// The tables of a gym are written as they arrive: a slow read of the
// routine trees holds up neither the members, the classes nor the ledger
// written after them, and the trees are written once they come.
TEST(SyncPullTest, ASlowRoutineReadHoldsUpNoOtherTable) {
  PullFixture f;
  f.tables["gym_memberships"] = [](long long) {
    return FakeTransport::json(200, R"([{"id":"m1","gym_id":"g1","profile_id":"p1","role":"member","status":"active",)"
                                    R"("joined_at":"2024-01-02T03:04:05+00:00"}])");
  };
  f.tables["gym_class_templates"] = [](long long) { return FakeTransport::json(200, "[" + templateRow("t1") + "]"); };
  f.tables["gym_finances"] = [](long long) {
    return FakeTransport::json(
        200,
        R"([{"id":"fin","gym_id":"g1","category_id":"c1","amount":"10.00","currency":"EUR",)"
        R"("recorded_by":"u1","transaction_date":"2024-05-01","source":"manual","created_at":"2024-05-01T00:00:00Z"}])");
  };
  f.tables["routines"] = [](long long) {
    return FakeTransport::json(200, R"([{"id":"r1","trainer_id":"t","gym_id":"g1","name":"R","routine_days":[]}])");
  };
  f.held->hold("routines");
  auto done = f.spawn(
      [fn = makePullAll(f.service, [c = f.client] { return c; })]() -> asio::awaitable<void> { co_await fn("me"); });
  f.run();
  ASSERT_GT(f.held->waiting, 0);
  EXPECT_FALSE(*done);
  for (const auto& [table, id] : std::vector<std::pair<std::string, std::string>>{{"gym_memberships", "m1"},
                                                                                  {"gym_class_templates", "t1"},
                                                                                  {"gym_finances", "fin"}})
    EXPECT_EQ(f.select("SELECT 1 FROM " + table + " WHERE id = ?", {id}).size(), 1u) << table;
  EXPECT_TRUE(f.select("SELECT 1 FROM routines").empty());

  f.held->release();
  f.run();
  EXPECT_TRUE(*done);
  EXPECT_EQ(f.one("SELECT name FROM routines WHERE id = 'r1'")["name"], "R");
}

}  // namespace
}  // namespace gym::sync::test
