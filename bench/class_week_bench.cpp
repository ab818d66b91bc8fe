// Opening a week of the class schedule on a large gym: 60 weekly series, 3,000
// dated classes and 12,000 bookings in the local database. Times the open-week
// path of the page (fill the week, read it with its seat counts, and build the
// snapshot the page receives), cold and warm. Target: under 30 ms.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "db/local_data.hpp"
#include "i18n/i18n.hpp"
#include "rules/dates.hpp"
#include "stores/class_store.hpp"
#include "support/fake_sync_port.hpp"
#include "support/temp_dir.hpp"

using namespace gym;

// Fills the database, prints the three parts of one week load, then times the weeks through
// open(). The exit code is 0 only when the target holds.
int main() {
  spdlog::set_level(spdlog::level::warn);
  boost::asio::io_context io;
  test::TempDir dir;
  auto data = std::make_shared<db::LocalData>(dir.path(), io.get_executor());
  data->getDatabase();
  data->bootstrap.initializeDatabase();
  db::Database& database = data->getDatabase();

  const std::string today = rules::todayKeyLocal();
  // All generated weeks are counted from the start of the current week, so the data moves along
  // with the day the benchmark runs.
  const std::string thisWeek = rules::weekStartIso(today);
  // 3,000 classes: 60 a week over 50 weeks around this one; 4 bookings each.
  database.execute("BEGIN");
  // The 60 series spread over seven days and the hours from 06:00. Series 59 gets day 59 % 7 = 3
  // and hour 6 + 59 / 7 = 14. No two series share both day and hour.
  for (int s = 0; s < 60; ++s)
    database.execute(
        "INSERT INTO gym_class_templates (id, gym_id, name, day_of_week, start_time, duration_min, max_capacity, "
        "class_type, created_at, updated_at) VALUES (?, 'g1', ?, ?, ?, 60, 20, 'group', 0, 0)",
        {"series-" + std::to_string(s), "Series " + std::to_string(s), s % 7, fmt::format("{:02}:00", 6 + s / 7)});
  // Runs on through both booking loops, so ids stay unique, and ends as the total printed at the
  // end: 3,000 * 4 = 12,000.
  int booking = 0;
  for (int w = -25; w < 25; ++w) {
    const std::string week = rules::addDaysIso(thisWeek, 7 * w);
    // This leaves 49 weeks, or 2,940 classes, from the loop. Next week must stay empty, or the
    // fill measured below would find its classes already there.
    if (w == 1) continue;  // next week is left to be filled
    for (int s = 0; s < 60; ++s) {
      const std::string templateId = "series-" + std::to_string(s);
      const std::string date = rules::addDaysIso(week, s % 7);
      // The id comes from the series and the date, so the bookings can point to the class without
      // reading it back.
      const std::string id = rules::classInstanceId(templateId, date);
      database.execute(
          "INSERT INTO gym_class_instances (id, template_id, gym_id, name, date, start_time, duration_min, "
          "max_capacity, status, created_at, updated_at) VALUES (?, ?, 'g1', 'Class', ?, '08:00', 60, 20, "
          "'scheduled', 0, 0)",
          {id, templateId, date});
      // Three of the four bookings are booked and the last is cancelled, so the seat counts have
      // rows of both kinds to tell apart.
      for (int b = 0; b < 4; ++b)
        database.execute(
            "INSERT INTO gym_class_bookings (id, instance_id, profile_id, status, booked_at, created_at, updated_at) "
            "VALUES (?, ?, ?, ?, 0, 0, 0)",
            {"b" + std::to_string(booking++), id, "p" + std::to_string(b), b == 3 ? "cancelled" : "booked"});
    }
  }
  // Next week's count makes up the 3,000 with one more week further out.
  for (int s = 0; s < 60; ++s) {
    const std::string templateId = "series-" + std::to_string(s);
    // Week 25 is the first one after the loop above, whose last week is 24, so these 60 classes
    // meet no existing ones. It also lies outside the weeks opened below.
    const std::string date = rules::addDaysIso(rules::addDaysIso(thisWeek, 7 * 25), s % 7);
    const std::string id = rules::classInstanceId(templateId, date);
    // max_capacity is not given here, so these classes take the column's default instead of the 20
    // used above.
    database.execute(
        "INSERT INTO gym_class_instances (id, template_id, gym_id, name, date, start_time, duration_min, "
        "status, created_at, updated_at) VALUES (?, ?, 'g1', 'Class', ?, '08:00', 60, 'scheduled', 0, 0)",
        {id, templateId, date});
    for (int b = 0; b < 4; ++b)
      database.execute(
          "INSERT INTO gym_class_bookings (id, instance_id, profile_id, status, booked_at, created_at, updated_at) "
          "VALUES (?, ?, ?, 'booked', 0, 0, 0)",
          {"b" + std::to_string(booking++), id, "p" + std::to_string(b)});
  }
  database.execute("COMMIT");

  test::FakeSyncPort port(io);
  i18n::I18n i18n;
  stores::StoreContext context{[d = data]() -> db::Database& { return d->getDatabase(); }, port, i18n,
                               rules::systemClock()};
  std::size_t published = 0;
  // The event hub sends one snapshot per loop turn: the last one published.
  std::optional<nlohmann::json> pending;
  // The callback only keeps a copy, and a later publish overwrites an earlier one. However often
  // the store publishes during one call, just the last snapshot is turned into text.
  stores::ClassStore store(
      context, stores::ClassBackend{}, [] { return std::string("owner"); },
      [&](const nlohmann::json& s) { pending = s; });
  // The series are loaded once, outside the timers, so the figures below contain only work on
  // weeks.
  store.loadTemplates("g1");

  using Clock = std::chrono::steady_clock;
  // Times one opening: the store's work on the week plus the text of the last snapshot it
  // published. The sizes add up in published over all openings.
  auto open = [&](const std::string& week) {
    const auto start = Clock::now();
    store.ensureWeekInstances("g1", week);
    if (pending) published += pending->dump().size();
    // Emptied so that an opening which publishes nothing does not serialise and count the snapshot
    // of the week before.
    pending.reset();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  {
    // Splits one load of the current week into its read, the building of the snapshot and its
    // text. These figures are for information and do not enter the verdict.
    auto t0 = Clock::now();
    store.loadInstancesForWeek("g1", thisWeek);
    auto t1 = Clock::now();
    auto snap = store.snapshot();
    auto t2 = Clock::now();
    auto text = snap.dump();
    auto t3 = Clock::now();
    std::printf("  load %.2f ms, snapshot %.2f ms, dump %.2f ms\n",
                std::chrono::duration<double, std::milli>(t1 - t0).count(),
                std::chrono::duration<double, std::milli>(t2 - t1).count(),
                std::chrono::duration<double, std::milli>(t3 - t2).count());
  }
  // Must come before the warm loop, which passes over week 1 as well. In the other order the warm
  // loop would do the filling and this would measure a week already filled.
  const double fill = open(rules::addDaysIso(thisWeek, 7));
  std::vector<double> warm;
  // 40 weeks from 20 back to 19 ahead, each opened once, so the median printed below is element 20
  // of the sorted list, the upper of the two middle ones.
  for (int w = -20; w < 20; ++w) warm.push_back(open(rules::addDaysIso(thisWeek, 7 * w)));
  std::sort(warm.begin(), warm.end());
  // Counted after the openings, so classes created by filling next week are included on top of the
  // 3,000 generated ones.
  std::printf("class week open: %d instances, %d bookings in the database\n",
              static_cast<int>(database.select("SELECT COUNT(*) AS n FROM gym_class_instances")[0]["n"].get<int>()),
              booking);
  std::printf("  filling next week (60 new classes): %.2f ms\n", fill);
  std::printf("  opening a week: median %.2f ms, worst %.2f ms (target < 30 ms)\n", warm[warm.size() / 2], warm.back());
  std::printf("  (%zu bytes of snapshots published)\n", published);
  // Filling a week is held to the same limit as opening a filled one. The slowest opening decides,
  // not the median.
  return warm.back() < 30.0 && fill < 30.0 ? 0 : 1;
}
