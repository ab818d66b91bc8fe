// Screens follow the sync: a store re-reads what its screen shows once at the
// end of a cycle that changed its tables, through the real sync service, its
// pull over a scripted backend, the stores' port and a migrated database.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app/services.hpp"
#include "backend/client.hpp"
#include "i18n/i18n.hpp"
#include "rules/clock.hpp"
#include "stores/client_store.hpp"
#include "stores/store_context.hpp"
#include "sync/service.hpp"
#include "sync/store.hpp"
#include "unit/backend/support.hpp"
#include "unit/sync/fixture.hpp"

namespace gym::sync::test {
namespace {

namespace asio = boost::asio;
using backend::test::FakeTransport;

const char* kStamp = R"("created_at":"2024-01-02T03:04:05+00:00","updated_at":"2024-01-02T03:04:05+00:00")";

std::string membership(const std::string& id, const std::string& profile, const std::string& role) {
  return R"({"id":")" + id + R"(","gym_id":"g1","profile_id":")" + profile + R"(","role":")" + role +
         R"(","status":"active","joined_at":"2024-01-02T03:04:05+00:00",)" + kStamp + "}";
}
std::string profile(const std::string& id) {
  return R"({"id":")" + id + R"(","email":")" + id + R"(@example.test","full_name":"Member )" + id + R"(",)" + kStamp +
         "}";
}

struct RefreshFixture : LocalFixture {
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  std::shared_ptr<backend::BackendClient> client;
  std::shared_ptr<SyncService> service;
  std::shared_ptr<SyncStore> status;
  std::unique_ptr<stores::SyncPort> port;
  i18n::I18n i18n;
  rules::FixedClock clock{1710936000000, "UTC"};
  std::unique_ptr<stores::ClientStore> clients;
  // Called when the pull asks for the members' profiles (after it wrote their memberships).
  std::function<void()> onMemberProfiles;
  int rosterLoads = 0;

  RefreshFixture() {
    backend::ClientOptions o;
    o.url = "http://backend.test";
    o.anonKey = "anon";
    o.transport = transport;
    o.autoRefreshToken = false;
    client = backend::BackendClient::create(io.get_executor(), o);
    auto users = std::make_shared<FakeBackend>(io.get_executor());
    users->user = "me";
    SyncService::Options so;
    so.executor = io.get_executor();
    so.local = local;
    so.backend = users;
    so.client = [c = client] { return c; };
    so.timers = timers;
    service = SyncService::create(so);
    status = SyncStore::create(service, {});
    port = app::makeServiceSyncPort(*service, *status);
    clients = std::make_unique<stores::ClientStore>(
        stores::StoreContext{[d = data]() -> db::Database& { return d->getDatabase(); }, *port, i18n, clock},
        stores::ClientBackend{}, [this](const json& s) {
          if (s["loaded"].get<bool>()) ++rosterLoads;  // a load publishes its outcome once
        });
    transport->setHandler([this](const backend::HttpRequest& r) {
      auto path = r.url.substr(r.url.find("/rest/v1/") + 9);
      auto table = path.substr(0, path.find('?'));
      if (table == "gym_memberships" && r.url.find("profile_id=eq.me") != std::string::npos)
        return FakeTransport::json(200, "[" + membership("own", "me", "owner") + "]");
      if (table == "gym_memberships")
        return FakeTransport::json(200, "[" + membership("own", "me", "owner") + "," +
                                            membership("m1", "p1", "client") + "," + membership("m2", "p2", "client") +
                                            "," + membership("m3", "p3", "client") + "]");
      if (table == "gyms")
        return FakeTransport::json(
            200, R"([{"id":"g1","name":"Northside","currency":"EUR","timezone":"UTC","is_public":false,)" +
                     std::string(kStamp) + "}]");
      if (table == "profiles" && r.url.find("eq.me") != std::string::npos) return FakeTransport::json(200, "[]");
      if (table == "profiles") {
        if (onMemberProfiles) onMemberProfiles();
        return FakeTransport::json(200, "[" + profile("p1") + "," + profile("p2") + "," + profile("p3") + "]");
      }
      return FakeTransport::json(200, "[]");
    });
  }

  void cycle() {
    auto done = std::make_shared<bool>(false);
    asio::co_spawn(
        io,
        [s = service, done]() -> asio::awaitable<void> {
          co_await s->sync();
          *done = true;
        },
        asio::detached);
    for (int i = 0; i < 2000 && !*done; ++i) {
      io.restart();
      io.run_one_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(*done);
    drainLoop(io);
  }
};

TEST(SyncRefreshTest, RosterOpenedDuringTheFirstSyncShowsTheMembersTheCycleWrote) {
  RefreshFixture f;
  std::optional<std::size_t> shownDuringSync;
  // The desk opens the roster while the first cycle runs: the memberships are
  // in, their profiles not yet, so nobody can be shown.
  f.onMemberProfiles = [&] {
    if (shownDuringSync) return;
    f.clients->loadClients("g1");
    shownDuringSync = f.clients->clients().size();
  };
  f.cycle();
  ASSERT_EQ(shownDuringSync, 0u);
  EXPECT_EQ(f.clients->clients().size(), 3u) << "the roster was not read again after the cycle wrote the members";
  EXPECT_EQ(f.rosterLoads, 2) << "one reload for the cycle";

  // A cycle that brings nothing new changes no table, and reloads nothing.
  f.cycle();
  EXPECT_EQ(f.rosterLoads, 2);

  // After a reset (sign-out) no roster is on screen: a cycle loads none.
  f.clients->reset();
  f.exec("DELETE FROM profiles WHERE id = 'p1'");
  f.cycle();
  EXPECT_EQ(f.rosterLoads, 2);
  EXPECT_TRUE(f.clients->clients().empty());
}

}  // namespace
}  // namespace gym::sync::test
