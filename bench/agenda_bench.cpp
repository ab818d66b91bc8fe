// The agenda week of a large clinic: 20 practitioners and 5,000 appointments
// in the 30 days around today (one seat each, a pack for every fourth
// patient). Times the agenda command from the loaded snapshot to the JSON
// text the page receives, for the whole team and for one practitioner's
// filter, over every week of the window. Target: under 50 ms.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "db/local_data.hpp"
#include "db/query.hpp"
#include "i18n/i18n.hpp"
#include "rules/dates.hpp"
#include "stores/services_agenda.hpp"
#include "stores/services_store.hpp"
#include "support/fake_sync_port.hpp"
#include "support/temp_dir.hpp"

using namespace gym;
using Clock = std::chrono::steady_clock;

namespace {
// Milliseconds passed since a steady_clock reading, with fractions. The clock is monotonic, so a
// change of the system time during a run cannot bend a result.
double since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}
}  // namespace

int main() {
  spdlog::set_level(spdlog::level::warn);
  boost::asio::io_context io;
  test::TempDir dir;
  // Held by shared_ptr because the database getters below capture copies of it, which keep the
  // local data alive for as long as one of them exists.
  auto data = std::make_shared<db::LocalData>(dir.path(), io.get_executor());
  data->getDatabase();
  data->bootstrap.initializeDatabase();
  db::Database& database = data->getDatabase();
  db::LocalDb local([d = data]() -> db::Database& { return d->getDatabase(); });

  // kAppointments is a multiple of kPractitioners, so the fill below gives each practitioner the
  // same number: 5000 / 20 = 250.
  constexpr int kPractitioners = 20, kAppointments = 5000, kPatients = 1500;
  const std::string zone = "Europe/Rome";
  const std::string today = rules::dateKeyInZone(rules::systemClock().nowMs(), zone);
  // The window starts 15 days back and the fill uses day offsets 0 to 29, so appointments lie from
  // today - 15 to today + 14.
  const std::string first = rules::addDaysIso(today, -15);

  // One transaction around the whole fill. Without it each of the many thousand inserts would
  // commit on its own and the setup would take far longer.
  database.execute("BEGIN");
  local.insert("gyms", db::Row{{"id", "g1"}, {"name", "Clinic"}, {"timezone", zone}, {"currency", "EUR"}});
  local.insert("profiles", db::Row{{"id", "owner"}, {"email", "owner@x.test"}, {"fullName", "Owner"}});
  local.insert(
      "gym_memberships",
      db::Row{{"id", "m-owner"}, {"gymId", "g1"}, {"profileId", "owner"}, {"role", "owner"}, {"status", "active"}});
  // Services s0 to s2 are individual with one seat; s3 is the group service with six. The
  // appointments below repeat this split through a % 4, so the two places have to change together.
  for (int s = 0; s < 4; ++s)
    local.insert("gym_services", db::Row{{"id", fmt::format("s{}", s)},
                                         {"gymId", "g1"},
                                         {"name", fmt::format("Service {}", s)},
                                         {"kind", s == 3 ? "group" : "individual"},
                                         {"capacity", s == 3 ? 6 : 1},
                                         {"durationMin", 45},
                                         {"price", 40}});
  for (int p = 0; p < kPractitioners; ++p) {
    const auto id = fmt::format("pr{}", p);
    local.insert("profiles", db::Row{{"id", id}, {"email", id + "@x.test"}, {"fullName", fmt::format("Pract {}", p)}});
    local.insert(
        "gym_memberships",
        db::Row{{"id", "m-" + id}, {"gymId", "g1"}, {"profileId", id}, {"role", "practitioner"}, {"status", "active"}});
    // Every practitioner is assigned to all four services, 80 rows in total, so whichever service
    // an appointment names, its practitioner has an assignment for it.
    for (int s = 0; s < 4; ++s)
      local.insert("gym_service_practitioners", db::Row{{"id", fmt::format("as-{}-{}", p, s)},
                                                        {"gymId", "g1"},
                                                        {"serviceId", fmt::format("s{}", s)},
                                                        {"practitionerId", id}});
  }
  for (int i = 0; i < kPatients; ++i) {
    local.insert("gym_service_patients", db::Row{{"id", fmt::format("pat{}", i)},
                                                 {"gymId", "g1"},
                                                 {"fullName", fmt::format("Patient {}", i)},
                                                 {"phone", fmt::format("555-{:04}", i)}});
    // Patients 0, 4, 8 and so on get a pack, 375 in all. An appointment's patient number and
    // service number leave the same remainder by 4 (1,500 is a multiple of 4), so pack holders are
    // booked on s0 alone.
    if (i % 4 == 0)
      local.insert("gym_service_packs", db::Row{{"id", fmt::format("pack{}", i)},
                                                {"gymId", "g1"},
                                                {"patientId", fmt::format("pat{}", i)},
                                                {"sessionsTotal", 10},
                                                {"sessionsUsed", 2},
                                                {"price", 300}});
  }
  // 5,000 appointments: 250 per practitioner, about 8 a day over 30 days.
  for (int a = 0; a < kAppointments; ++a) {
    // p deals the appointments out in turn and n counts them within one practitioner, from 0 to
    // 249. For a = 1903, p is 3 and n is 95.
    const int p = a % kPractitioners, n = a / kPractitioners;
    // Each practitioner walks through the 30 days again and again. 250 = 8 * 30 + 10, so the first
    // ten days get nine appointments and the other twenty get eight.
    const std::string day = rules::addDaysIso(first, n % 30);
    // The hour moves on once per pass over the days, from 08 to 16, and odd n starts at a quarter
    // past. n = 95 falls on day offset 5 at 11:15. Since 30 is even, one day keeps the same minute
    // on every pass, so a practitioner's appointments lie a full hour apart and, at 45 minutes, do
    // not overlap.
    const std::string time = fmt::format("{:02}:{:02}", 8 + (n / 30), (n % 2) * 15);
    // The wall time is converted in the clinic's zone for that very day, so a change to or from
    // summer time inside the window keeps the local hour. The result is in milliseconds, as the 45
    // * 60'000 added for endsAt shows.
    const auto start = rules::instantFromZonedTime(day, time, zone);
    const auto id = fmt::format("ap{}", a);
    // 20 is a multiple of 4, so a % 4 equals p % 4 and a practitioner gives just one service: pr3
    // has only s3, the group one. Every 17th appointment is cancelled, 295 of the 5,000, and they
    // are spread over all practitioners because 17 shares no factor with 20.
    local.insert("gym_service_appointments", db::Row{{"id", id},
                                                     {"gymId", "g1"},
                                                     {"serviceId", fmt::format("s{}", a % 4)},
                                                     {"practitionerId", fmt::format("pr{}", p)},
                                                     {"startsAt", start},
                                                     {"endsAt", start + 45 * 60'000},
                                                     {"capacity", a % 4 == 3 ? 6 : 1},
                                                     {"price", 40},
                                                     {"status", a % 17 == 0 ? "cancelled" : "scheduled"}});
    // Exactly one seat per appointment, also for the cancelled ones, where the seat itself stays
    // booked. Patients 0 to 499 come up four times and the rest three times.
    local.insert("gym_service_attendees", db::Row{{"id", "seat-" + id},
                                                  {"gymId", "g1"},
                                                  {"appointmentId", id},
                                                  {"patientId", fmt::format("pat{}", a % kPatients)},
                                                  {"status", "booked"}});
  }
  database.execute("COMMIT");

  test::FakeSyncPort port(io);
  i18n::I18n i18n;
  // The context carries the same system clock that placed the window above, so the view's "now"
  // falls in the middle of the generated days.
  stores::StoreContext context{[d = data]() -> db::Database& { return d->getDatabase(); }, port, i18n,
                               rules::systemClock()};
  std::size_t publishedBytes = 0;
  // The callback serialises what it is given, so the text of a snapshot published during load()
  // counts in the load time. Only the size of the last one is kept.
  stores::ServicesStore store(context, [&](const nlohmann::json& s) { publishedBytes = s.dump().size(); });

  auto t0 = Clock::now();
  // Has to run before the first command, which dereferences store.data() and store.viewer(). The
  // second argument names the viewer: the owner's profile with the owner role.
  store.load("g1", {"owner", "owner"});
  const double load = since(t0);

  // The command: the agenda week from the loaded snapshot to the answer's text.
  auto command = [&](const std::string& anchor, std::optional<std::string> practitioner, std::size_t& bytes) {
    const auto start = Clock::now();
    // Builds the view from what the store holds in memory, with no reload in between. An empty
    // practitioner means the whole team.
    const auto answer = stores::agenda::agendaView(*store.data(), *store.viewer(), {"week", anchor, practitioner},
                                                   context.clock.nowMs(), i18n.language());
    // Serialising belongs to the measured time, because the page receives text. Handing out the
    // size also gives the result a use.
    bytes = answer.dump().size();
    return since(start);
  };
  std::vector<double> team, one;
  std::size_t teamBytes = 0, oneBytes = 0;
  for (int w = 0; w < 5; ++w)
    for (int rep = 0; rep < 5; ++rep) {
      // The anchors are day offsets 0, 7, 14, 21 and 28, that is today - 15 to today + 13, so each
      // one lies on a generated day. Five repeats of five weeks give 25 samples per list.
      const auto anchor = rules::addDaysIso(first, 7 * w);
      team.push_back(command(anchor, std::nullopt, teamBytes));
      // The filter is one of pr0 to pr19. Team and filter runs alternate, so a slow spell of the
      // machine touches both lists.
      one.push_back(command(anchor, std::string("pr3"), oneBytes));
    }
  // Sorting makes the middle element the median, index 12 of 25, and the last one the worst run.
  std::sort(team.begin(), team.end());
  std::sort(one.begin(), one.end());
  std::printf("agenda week: %d practitioners, %d appointments over 30 days around %s\n", kPractitioners, kAppointments,
              today.c_str());
  std::printf("  snapshot load after a sync: %.2f ms (%zu bytes published)\n", load, publishedBytes);
  std::printf("  whole team:        median %.2f ms, worst %.2f ms (%zu bytes)\n", team[team.size() / 2], team.back(),
              teamBytes);
  std::printf("  one practitioner:  median %.2f ms, worst %.2f ms (%zu bytes)\n", one[one.size() / 2], one.back(),
              oneBytes);
  std::printf("  worst / target (50 ms): %.3f\n", std::max(team.back(), one.back()) / 50.0);
  // The exit code is the verdict: 0 only if the slowest run of both lists stays under 50 ms, with
  // exactly 50 counting as a miss. The snapshot load is printed but does not decide.
  return std::max(team.back(), one.back()) < 50.0 ? 0 : 1;
}
