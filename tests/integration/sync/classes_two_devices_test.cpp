// Two devices of one gym fill the same week while offline, then sync: the
// derived ids meet as one row per series and day on the backend, and a class
// one device cancelled is not put back by the other device's push.
#include <gtest/gtest.h>

#include <set>

#include "i18n/i18n.hpp"
#include "rules/class_series.hpp"
#include "rules/dates.hpp"
#include "stores/class_store.hpp"
#include "support.hpp"
#include "support/fake_sync_port.hpp"

namespace gym::sync::itest {
namespace {

// A device: its own local database and sync service (from SyncWorld) and the
// class store of the signed-in user, who writes the gym's classes.
struct Device {
  Device(const BackendEnv& env, std::string role) : world(env), port(world.io), role(std::move(role)) {}
  void open(const std::string& gymId) {
    stores::StoreContext context{[d = world.data]() -> db::Database& { return d->getDatabase(); }, port, i18n,
                                 rules::systemClock()};
    store = std::make_unique<stores::ClassStore>(context, stores::ClassBackend{}, [this] { return role; });
    store->loadTemplates(gymId);
  }
  std::set<std::string> instanceIds(const std::string& gymId) {
    std::set<std::string> ids;
    for (const auto& r : world.db().select("SELECT id FROM gym_class_instances WHERE gym_id = ?", {gymId}))
      ids.insert(r["id"].get<std::string>());
    return ids;
  }
  SyncWorld world;
  gym::test::FakeSyncPort port;
  i18n::I18n i18n;
  std::string role;
  std::unique_ptr<stores::ClassStore> store;
};

TEST(ClassesTwoDevices, SameWeekFilledOfflineMeetsAsOneRowPerSeriesAndDay) {
  REQUIRE_BACKEND();
  Device first(env, "owner");
  Device second(env, "admin");
  const std::string gymId = first.world.gymId;
  first.world.pg.query(
      "INSERT INTO public.gym_memberships (gym_id, profile_id, role, status) VALUES ($1, $2, 'admin', 'active')",
      {gymId, second.world.userId});
  for (int day = 0; day < 7; day += 3)
    first.world.pg.query(
        "INSERT INTO public.gym_class_templates (gym_id, name, day_of_week, start_time, duration_min, max_capacity) "
        "VALUES ($1, $2, $3, '18:00', 60, 10)",
        {gymId, "Class " + std::to_string(day), std::to_string(day)});
  first.world.cycle();
  second.world.cycle();
  first.open(gymId);
  second.open(gymId);
  ASSERT_EQ(second.store->templates().size(), 3u);

  // Both fill next week without a connection (no cycle runs).
  const std::string nextWeek = rules::addDaysIso(rules::weekStartIso(rules::todayKeyLocal()), 7);
  first.store->ensureWeekInstances(gymId, nextWeek);
  second.store->ensureWeekInstances(gymId, nextWeek);
  const auto ids = first.instanceIds(gymId);
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(second.instanceIds(gymId), ids) << "both devices derive the same ids";

  // The first device comes back, pushes, and cancels one class.
  first.world.cycle();
  const std::string cancelled = *ids.begin();
  first.store->cancelInstance(cancelled);
  first.world.cycle();
  ASSERT_EQ(first.world.pg.scalar("SELECT status FROM public.gym_class_instances WHERE id = $1", {cancelled}),
            "cancelled");

  // The second device's push of its untouched copy leaves the cancellation.
  second.world.cycle();
  auto& pg = first.world.pg;
  EXPECT_EQ(pg.scalar("SELECT status FROM public.gym_class_instances WHERE id = $1", {cancelled}), "cancelled");
  EXPECT_EQ(pg.scalar("SELECT count(*) FROM public.gym_class_instances WHERE gym_id = $1", {gymId}), "3");
  EXPECT_EQ(pg.scalar("SELECT count(*) FROM (SELECT template_id, date FROM public.gym_class_instances "
                      "WHERE gym_id = $1 GROUP BY 1, 2 HAVING count(*) > 1) d",
                      {gymId}),
            "0");
  EXPECT_EQ(second.world.one("SELECT status, pending_sync FROM gym_class_instances WHERE id = ?", {cancelled}),
            (json{{"status", "cancelled"}, {"pending_sync", 0}}));
  EXPECT_EQ(second.instanceIds(gymId), ids);
  EXPECT_EQ(second.world.local->countUnsyncedLocalRows(), 0);
}

}  // namespace
}  // namespace gym::sync::itest
