// The services store's queued calls through the sync engine against the
// stand-in: offline bookings replayed after the push, refused bookings rolled
// back into one rejection notice, and optimistic rows kept while a call waits.

#include <gmock/gmock.h>

#include "../sync/support.hpp"
#include "app/services.hpp"
#include "db/query.hpp"
#include "i18n/i18n.hpp"
#include "rules/clock.hpp"
#include "rules/dates.hpp"
#include "stores/services_store.hpp"
#include "sync/store.hpp"

namespace gym::sync::itest {
namespace {

// Bookings are placed at noon of this zone, far from either midnight, so a 45-minute visit stays
// within one local day and inside the 00:00 to 23:59 windows.
constexpr const char* kZone = "America/Argentina/Buenos_Aires";

// Adds a services store to SyncWorld on the same sync service and mirror, so a test can book
// through the store and watch the queued call go out with cycle(). The base is built first, which
// is why service and data can be used in the constructor body.
struct ClinicWorld : SyncWorld {
  explicit ClinicWorld(const BackendEnv& env) : SyncWorld(env) {
    status = SyncStore::create(service, nullptr);
    port = app::makeServiceSyncPort(*service, *status);
    store = std::make_shared<stores::ServicesStore>(stores::StoreContext{[d = data]() -> db::Database& {
                                                                           return d->getDatabase();
                                                                         },
                                                                         *port, i18n, rules::systemClock()},
                                                    nullptr);
    // Done before the first cycle(), so the port already knows the store when a queued call is
    // replayed.
    stores::registerServiceCalls(*port, store);
    cycle();  // the gym and the memberships reach the mirror
  }
  // A service, its assignment to the owner and all-day windows, written on the
  // desk and not yet pushed.
  std::string offlineService() {
    // The rows go straight into the mirror, not through the store, and pendingSync marks them for
    // the next push. Nothing reaches the backend until the test runs a cycle.
    db::LocalDb local([d = data]() -> db::Database& { return d->getDatabase(); });
    const std::string id = db::newId();
    local.insert("gym_services", db::Row{{"id", id},
                                         {"gymId", gymId},
                                         {"name", "Massage"},
                                         {"durationMin", 45},
                                         {"price", 40},
                                         {"currency", "EUR"},
                                         {"pendingSync", true}});
    local.insert("gym_service_practitioners", db::Row{{"id", db::newId()},
                                                      {"gymId", gymId},
                                                      {"serviceId", id},
                                                      {"practitionerId", userId},
                                                      {"pendingSync", true}});
    // One window for each weekday from 0 to 6, so a booking day counted from today has a window
    // whatever day the test runs on.
    for (int day = 0; day < 7; ++day)
      local.insert("gym_practitioner_availability", db::Row{{"id", db::newId()},
                                                            {"gymId", gymId},
                                                            {"practitionerId", userId},
                                                            {"weekday", day},
                                                            {"startTime", "00:00"},
                                                            {"endTime", "23:59"},
                                                            {"pendingSync", true}});
    return id;
  }
  // Noon of a day ahead in the gym's zone.
  static std::int64_t noonIn(int days) {
    // Today is taken in kZone and not in the machine's zone, and the days are added to the
    // calendar date before the time is applied. On 2024-05-01 there, noonIn(2) is 2024-05-03
    // 12:00, which is 15:00 UTC.
    const auto today = rules::dateKeyInZone(systemNowMs(), kZone);
    return rules::instantFromZonedTime(rules::addDaysIso(today, days), "12:00", kZone);
  }
  // Call it once the service rows are in the mirror; a test that needs rows from the backend runs
  // a cycle first.
  void loadStore() { store->load(gymId, {"owner", userId}); }
  std::string iso(std::int64_t ms) { return isoFromMillis(ms); }

  // Declared ahead of store, as are status and port, so that this object lets go of the store
  // first when the members are destroyed in reverse order.
  i18n::I18n i18n;
  std::shared_ptr<SyncStore> status;
  std::unique_ptr<stores::SyncPort> port;
  std::shared_ptr<stores::ServicesStore> store;
};

stores::PatientRef external(const char* name) {
  stores::PatientRef r;
  r.kind = "external";
  r.fullName = name;
  r.phone = "555-0100";
  return r;
}

// No cycle runs between offlineService() and the booking, so the service, its assignment, the
// windows and the call all wait on the desk together.
TEST(ServicesSync, AnOfflineBookingOfANewPatientAndServiceSucceedsAfterThePush) {
  REQUIRE_BACKEND();
  ClinicWorld w(env);
  const auto service = w.offlineService();
  w.loadStore();
  const auto appointment = w.store->createAppointment({service, w.userId, ClinicWorld::noonIn(2), external("Eva"), {}});
  // The seat's id is read from the mirror before the cycle, so finding the same id on the backend
  // shows that the booking keeps the ids chosen on the desk.
  const auto seat = w.one("SELECT id FROM gym_service_attendees WHERE appointment_id = ?", {appointment})["id"];

  w.cycle();
  // The first replay found neither service nor patient; the push sent them and
  // the second replay booked.
  EXPECT_EQ(w.pg.scalar("SELECT status FROM public.gym_service_appointments WHERE id = $1", {appointment}),
            "scheduled");
  EXPECT_EQ(w.pg.scalar("SELECT count(*) FROM public.gym_service_attendees WHERE id = $1", {seat.get<std::string>()}),
            "1");
  // The refusal in the first replay must leave no trace: no waiting call and no rejection notice.
  EXPECT_EQ(w.count("SELECT COUNT(*) AS n FROM sync_rpc_queue WHERE status = 'pending'"), 0);
  EXPECT_TRUE(w.store->rejections().empty());
  EXPECT_EQ(w.count("SELECT COUNT(*) AS n FROM gym_service_appointments WHERE id = ? AND synced_at IS NOT NULL",
                    {appointment}),
            1);
}

// The service is pushed by a cycle of its own first, so the refusal can only concern the slot and
// not an unknown service.
TEST(ServicesSync, ARefusedBookingIsRolledBackWithItsSeatAndNotedOnce) {
  REQUIRE_BACKEND();
  ClinicWorld w(env);
  const auto service = w.offlineService();
  w.cycle();
  const auto noon = ClinicWorld::noonIn(3);
  // Another desk booked the practitioner at noon; this desk has not heard of it.
  w.pg.query(
      "INSERT INTO public.gym_service_appointments (gym_id, service_id, practitioner_id, starts_at, ends_at) "
      "VALUES ($1, $2, $3, $4::timestamptz, $4::timestamptz + interval '45 minutes')",
      {w.gymId, service, w.userId, w.iso(noon)});
  // The store is loaded without a cycle after the other desk's insert, so it has no sign of the
  // clash and accepts the booking.
  w.loadStore();
  // Starts at 12:15 and runs 45 minutes to 13:00, overlapping the other desk's 12:00 to 12:45.
  const auto appointment = w.store->createAppointment({service, w.userId, noon + 15 * 60'000, external("Eva"), {}});
  // Proves the optimistic seat was there, so that the zero after the cycles means it was removed.
  ASSERT_EQ(w.count("SELECT COUNT(*) AS n FROM gym_service_attendees WHERE appointment_id = ?", {appointment}), 1);

  w.cycle();
  // A second cycle shows that the refused call is not replayed into a second notice.
  w.cycle();
  EXPECT_EQ(w.count("SELECT COUNT(*) AS n FROM gym_service_appointments WHERE id = ?", {appointment}), 0);
  EXPECT_EQ(w.count("SELECT COUNT(*) AS n FROM gym_service_attendees WHERE appointment_id = ?", {appointment}), 0);
  ASSERT_EQ(w.store->rejections().size(), 1u);
  EXPECT_EQ(w.store->rejections()[0].fn, "create_service_appointment");
  EXPECT_EQ(w.store->rejections()[0].code, "SLOT_TAKEN");
  EXPECT_EQ(w.pg.scalar("SELECT count(*) FROM public.gym_service_appointments WHERE id = $1", {appointment}), "0");
  // The other desk's booking arrives with the pull.
  EXPECT_EQ(w.count("SELECT COUNT(*) AS n FROM gym_service_appointments WHERE service_id = ?", {service}), 1);
}

TEST(ServicesSync, ThePullKeepsOptimisticAppointmentsWhileAClinicalCallIsQueued) {
  REQUIRE_BACKEND();
  ClinicWorld w(env);
  const auto service = w.offlineService();
  w.cycle();
  const auto noon = ClinicWorld::noonIn(4);
  const auto id = w.pg.scalar(
      "INSERT INTO public.gym_service_appointments (gym_id, service_id, practitioner_id, starts_at, ends_at) "
      "VALUES ($1, $2, $3, $4::timestamptz, $4::timestamptz + interval '45 minutes') RETURNING id",
      {w.gymId, service, w.userId, w.iso(noon)});
  w.cycle();
  w.loadStore();
  ASSERT_EQ(w.one("SELECT status FROM gym_service_appointments WHERE id = ?", {id})["status"], "scheduled");

  // Offline, so that the call stays queued while the pull runs.
  auto& connectivity = dynamic_cast<ManualConnectivity&>(w.service->connectivity());
  connectivity.set(false);
  // The mirror row turns to cancelled at once, while the backend still says scheduled until the
  // call is replayed.
  w.store->cancelAppointment(id);
  // Location is a column the cancellation does not set, so it shows whether a pull has written the
  // mirror row.
  w.pg.query("UPDATE public.gym_service_appointments SET location = 'Room 9' WHERE id = $1", {id});
  w.pullOnly();  // the backend's row is not written over the optimistic one
  EXPECT_EQ(w.one("SELECT status FROM gym_service_appointments WHERE id = ?", {id})["status"], "cancelled");
  EXPECT_TRUE(w.one("SELECT location FROM gym_service_appointments WHERE id = ?", {id})["location"].is_null());
  EXPECT_EQ(w.count("SELECT COUNT(*) AS n FROM sync_rpc_queue WHERE status = 'pending'"), 1);

  connectivity.set(true);
  w.cycle();  // replayed, then pulled
  // The SQL above changed only the location, so this status can only have come from the replayed
  // call.
  EXPECT_EQ(w.pg.scalar("SELECT status FROM public.gym_service_appointments WHERE id = $1", {id}), "cancelled");
  EXPECT_EQ(w.one("SELECT status FROM gym_service_appointments WHERE id = ?", {id})["status"], "cancelled");
  // With the queue empty the pull may write the row again, which brings the location that was held
  // back.
  EXPECT_EQ(w.one("SELECT location FROM gym_service_appointments WHERE id = ?", {id})["location"], "Room 9");
}

}  // namespace
}  // namespace gym::sync::itest
