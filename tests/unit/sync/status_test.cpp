// The sync status as the pill, the issues drawer, the settings section and the
// sign-out question show it, over the real service, status store and a
// migrated database: in every case they tell the same story, and "Sync now"
// reports how its cycle ended.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "fixture.hpp"
#include "i18n/i18n.hpp"
#include "sync/service.hpp"
#include "sync/store.hpp"

namespace gym::sync::test {
namespace {

namespace asio = boost::asio;
using ::testing::ElementsAreArray;

struct StatusFixture : LocalFixture {
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>(io.get_executor());
  std::shared_ptr<ManualConnectivity> net = std::make_shared<ManualConnectivity>(true);
  i18n::I18n i18n;
  // The device's clock: Tokyo, where the fixture's start (22:13 UTC) is already the next day.
  rules::FixedClock clock{0, "Asia/Tokyo"};
  std::shared_ptr<SyncService> service;
  std::shared_ptr<SyncStore> store;
  json published;
  // What the last "Sync now" answered: its result, or the message it failed with.
  std::optional<json> syncNowResult;
  std::optional<std::string> syncNowError;

  StatusFixture() {
    SyncService::Options o;
    o.executor = io.get_executor();
    o.local = local;
    o.backend = backend;
    o.connectivity = net;
    o.timers = timers;
    service = SyncService::create(o);
    store = SyncStore::create(
        service, [this](const json& s) { published = s; }, &i18n, clock);
  }
  void run() { drainLoop(io); }
  // "Sync now", as the settings section and the drawer ask for it.
  void syncNow() {
    syncNowResult.reset();
    syncNowError.reset();
    asio::co_spawn(
        io, [s = store]() -> asio::awaitable<json> { co_return co_await s->syncNow(); },
        [this](std::exception_ptr e, json result) {
          if (e)
            syncNowError = errorMessage(e);
          else
            syncNowResult = result;
        });
    run();
  }
  std::vector<std::string> keys(const json& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(l["key"].get<std::string>());
    return out;
  }
};

struct Case {
  const char* name;
  std::function<void(StatusFixture&)> arrange;
  std::string pill;
  std::optional<std::int64_t> pillCount;
  std::string drawerTitle;
  std::vector<std::string> drawerLines;
  std::size_t issueRows;
  std::vector<std::string> settingsLines;
  std::int64_t signOutCount;
  // What "Sync now" answers: "synced", or the message it fails with; empty:
  // nobody presses it.
  std::string syncNow;
};

const std::string kNetwork = "Couldn't reach the server. Check your connection and try again.";
const std::string kTimedOut = "The server took too long to answer. Your changes are kept on this device.";

TEST(SyncStatusTest, PillDrawerSettingsAndSignOutAgree) {
  const std::vector<Case> cases = {
      {"online idle",
       [](StatusFixture&) {},
       "synced",
       std::nullopt,
       "sync.pill.open",
       {"sync.issues.none"},
       0,
       {},
       0,
       "synced"},
      {"backend refuses connections",
       [](StatusFixture& f) {
         f.local->enqueueRpc("cancel_staff_invite", json::object());
         f.backend->failUser = [] { throw backend::networkError("connection refused"); };
       },
       "failed",
       1,
       "sync.issues.failedTitle",
       {"sync.issues.lastFailed", "sync.issues.waiting"},
       0,
       {"sync.issues.lastFailed", "sync.issues.waiting"},
       1,
       kNetwork},
      {"backend hangs",
       [](StatusFixture& f) {
         f.backend->holdUser = std::make_shared<Signal>(f.io.get_executor());
         f.finance("f1");
       },
       "failed",
       1,
       "sync.issues.failedTitle",
       {"sync.issues.lastFailed", "sync.issues.waiting"},
       0,
       {"sync.issues.lastFailed", "sync.issues.waiting"},
       1,
       kTimedOut},
      {"offline with a queued call",
       [](StatusFixture& f) {
         f.net->set(false);
         f.local->enqueueRpc("register_dues_payment", {{"p_billing_id", "plan-1"}});
         f.store->noteLocalWrite();
       },
       "offline",
       1,
       "sync.issues.waitingTitle",
       {"sync.issues.waiting"},
       0,
       {"sync.issues.waiting"},
       1,
       ""},
      {"given-up payment",
       [](StatusFixture& f) {
         f.service->registerProcedure("register_dues_payment",
                                      {[](const QueuedRpc&, std::exception_ptr e, const RollbackOps& ops) {
                                        ops.recordFailure("gym_member_billing", {{"id", "plan-1"}}, e);
                                      }});
         auto id = f.local->enqueueRpc("register_dues_payment", {{"p_billing_id", "plan-1"}});
         f.exec("UPDATE sync_rpc_queue SET retry_count = 4 WHERE id = ?", {id});
         f.backend->onRpc = [](const std::string&, const json&) { throw pgError("P0001", "dues_plan_paused"); };
       },
       "attention",
       std::nullopt,
       "sync.issues.title",
       {},
       1,
       {"settings.syncFailures"},
       1,
       "synced"},
      {"rejected row",
       [](StatusFixture& f) {
         f.finance("f1");
         f.backend->onUpsert = [](const std::string&, const json&) {
           throw pgError("42501", "new row violates row-level security policy");
         };
       },
       "attention",
       std::nullopt,
       "sync.issues.title",
       {"sync.issues.waiting"},
       1,
       {"settings.syncFailures", "sync.issues.waiting"},
       2,
       "synced"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StatusFixture f;
    c.arrange(f);
    if (!c.syncNow.empty()) f.syncNow();
    f.run();
    if (f.backend->holdUser) {
      // Still waiting for the backend: the pill says so, nothing claims success.
      EXPECT_EQ(f.published["pill"]["state"], "syncing");
      f.timers->advance(5000);
      f.run();
    }

    const json& s = f.published;
    EXPECT_EQ(s["pill"]["state"], c.pill);
    EXPECT_EQ(s["pill"]["count"], c.pillCount ? json(*c.pillCount) : json(nullptr));
    EXPECT_EQ(s["drawer"]["titleKey"], c.drawerTitle);
    EXPECT_THAT(f.keys(s["drawer"]["lines"]), ElementsAreArray(c.drawerLines));
    EXPECT_EQ(s["issueRows"].size(), c.issueRows);
    EXPECT_THAT(f.keys(s["settingsLines"]), ElementsAreArray(c.settingsLines));

    // The sign-out question counts what the status shows.
    EXPECT_EQ(f.service->countSignOutChanges(), c.signOutCount);
    EXPECT_EQ(s["signOutCount"], c.signOutCount);
    for (const auto& l : s["drawer"]["lines"]) {
      if (l["key"] == "sync.issues.waiting") EXPECT_EQ(l["params"]["count"], s["waiting"]);
      if (l["key"] == "sync.issues.lastFailed") EXPECT_EQ(l["params"]["message"], c.syncNow);
    }

    if (c.syncNow == "synced") {
      ASSERT_TRUE(f.syncNowResult.has_value());
      EXPECT_EQ((*f.syncNowResult)["outcome"], "synced");
      EXPECT_TRUE(s["cycleError"].is_null());
    } else if (!c.syncNow.empty()) {
      EXPECT_EQ(f.syncNowError, c.syncNow);
      EXPECT_EQ(s["cycleError"], c.syncNow);
    }
    if (auto hold = f.backend->holdUser) {
      hold->set();
      f.run();
    }
  }
}

// The drawer's words follow the interface language, and the waiting count
// follows a local write before the next poll.
TEST(SyncStatusTest, FailureMessageFollowsTheLanguageAndWritesAreCountedAtOnce) {
  StatusFixture f;
  f.backend->failUser = [] { throw backend::networkError("connection refused"); };
  f.syncNow();
  ASSERT_EQ(f.published["cycleError"], kNetwork);
  f.i18n.changeLanguage("es");
  EXPECT_EQ(f.published["cycleError"], f.i18n.t("errors.network"));
  EXPECT_NE(f.published["cycleError"], kNetwork);

  f.local->enqueueRpc("register_dues_payment", {{"p_billing_id", "plan-1"}});
  f.store->noteLocalWrite();
  f.store->noteLocalWrite();
  f.run();
  EXPECT_EQ(f.published["waiting"], 1);
  EXPECT_EQ(f.published["pill"]["count"], 1);
  EXPECT_EQ(f.published["signOutCount"], 1);
}

// The settings section's last sync time is worded by the store on the
// device's clock, and again when the language changes.
TEST(SyncStatusTest, LastSyncTimeIsWordedOnTheDeviceClockInTheLanguage) {
  StatusFixture f;
  f.run();
  EXPECT_TRUE(f.published["lastSyncLabel"].is_null());
  f.syncNow();
  ASSERT_EQ(f.published["lastSyncAt"], f.timers->nowMs());
  EXPECT_EQ(f.published["lastSyncLabel"], "Nov 15, 2023, 7:13\u202fAM");
  const std::vector<std::pair<std::string, std::string>> languages = {{"es", "15 nov 2023, 7:13"},
                                                                      {"it", "15 nov 2023, 07:13"},
                                                                      {"en", "Nov 15, 2023, 7:13\u202fAM"}};
  for (const auto& [language, label] : languages) {
    f.i18n.changeLanguage(language);
    EXPECT_EQ(f.published["lastSyncLabel"], label) << language;
  }
}

}  // namespace
}  // namespace gym::sync::test
