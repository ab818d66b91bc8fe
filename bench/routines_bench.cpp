// Routine list load: a gym of 300 routines, each of 3 days x 4 exercises x 3
// sets, in a migrated local database. Times "plugin:routineStore|loadForGym"
// from the command to the state the page receives (the snapshot as JSON text)
// and prints the median and the slowest of the runs. "--runs N" (default 50).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "bridge/router.hpp"
#include "db/local_data.hpp"
#include "i18n/i18n.hpp"
#include "rules/clock.hpp"
#include "stores/routine_store.hpp"
#include "support/fake_sync_port.hpp"
#include "support/temp_dir.hpp"
#include "timing.hpp"

using namespace gym;

namespace {

// Fills one gym in a single transaction, so the 15,600 rows (300 routines, 900 days, 3,600
// exercises, 10,800 sets) share one commit. Child ids extend the parent's: r4d2e1s3 is set 3 of
// exercise 1 on day 2 of routine 4.
void generate(db::Database& db, const std::string& gymId) {
  db.execute("BEGIN");
  for (int r = 0; r < 300; ++r) {
    const std::string rid = "r" + std::to_string(r);
    // The remainder of r by 3 makes three groups of 100: r = 0 is a template without a client, r =
    // 1 an active routine of member1, r = 2 an inactive one of member2. created_at rises with r,
    // so no two routines share a time.
    db.execute(
        "INSERT INTO routines (id, trainer_id, client_id, gym_id, name, is_active, is_template, created_at, "
        "updated_at) VALUES (?, 'owner', ?, ?, ?, ?, ?, ?, ?)",
        {rid, r % 3 == 0 ? nlohmann::json(nullptr) : nlohmann::json("member" + std::to_string(r)), gymId,
         "Routine " + std::to_string(r), r % 3 == 1 ? 1 : 0, r % 3 == 0 ? 1 : 0, 1700000000 + r, 1700000000 + r});
    for (int d = 0; d < 3; ++d) {
      const std::string did = rid + "d" + std::to_string(d);
      // "order" is quoted because ORDER is an SQL keyword. It counts from 0, while weekday counts
      // from 1.
      db.execute(
          "INSERT INTO routine_days (id, routine_id, day_name, weekday, \"order\", created_at, updated_at) "
          "VALUES (?, ?, ?, ?, ?, 1700000000, 1700000000)",
          {did, rid, "Day " + std::to_string(d), d + 1, d});
      for (int e = 0; e < 4; ++e) {
        const std::string eid = did + "e" + std::to_string(e);
        db.execute(
            "INSERT INTO exercises (id, routine_day_id, name, sets, reps, \"order\", created_at, updated_at) "
            "VALUES (?, ?, ?, 3, '10', ?, 1700000000, 1700000000)",
            {eid, did, "Exercise " + std::to_string(e), e});
        for (int s = 1; s <= 3; ++s)
          db.execute(
              "INSERT INTO exercise_sets (id, exercise_id, set_number, reps, set_type) VALUES (?, ?, ?, '10', "
              "'working')",
              {eid + "s" + std::to_string(s), eid, s});
      }
    }
  }
  db.execute("COMMIT");
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = bench::runsOption(argc, argv, 50);

  boost::asio::io_context io;
  test::TempDir dir;
  db::LocalData data(dir.path(), io.get_executor());
  if (!data.bootstrap.initializeDatabase()) {
    std::fprintf(stderr, "could not prepare the local database\n");
    return 1;
  }
  // The rows need the migrated tables, so this follows initializeDatabase; it also stays outside
  // the timed loop.
  generate(data.getDatabase(), "g1");

  test::FakeSyncPort sync(io);
  i18n::I18n i18n;
  rules::FixedClock clock(1710936000000, "UTC");
  std::string received;
  // Dumping the snapshot inside the callback puts the cost of making the JSON text into the
  // measured time.
  auto store = std::make_shared<stores::RoutineStore>(
      stores::StoreContext{[d = &data]() -> db::Database& { return d->getDatabase(); }, sync, i18n, clock},
      [] { return stores::RoutineActor{}; }, [&received](const nlohmann::json& s) { received = s.dump(); });
  bridge::Router router;
  stores::exposeRoutineStore(router, io.get_executor(), store);
  bridge::Caller caller;
  caller.local = true;

  std::vector<double> ms;
  std::size_t listed = 0;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    // Nothing runs io here, so the reply has to arrive before invoke returns; otherwise ok stays
    // false and the benchmark ends with an error.
    bool ok = false;
    router.invoke("plugin:routineStore|loadForGym", {{"gymId", "g1"}}, caller,
                  bridge::Reply([&ok](bool good, const bridge::OrderedJson&) { ok = good; }));
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!ok) {
      std::fprintf(stderr, "loadForGym failed\n");
      return 1;
    }
    // Counted after the clock was read, so it adds nothing to the time. Templates are held apart
    // from the other routines, hence the sum.
    listed = store->routines().size() + store->templates().size();
  }
  std::sort(ms.begin(), ms.end());
  // With 50 runs the index is 25, the 26th smallest time: an even count reports the upper of the
  // two middle values.
  std::printf("routine list: %zu routines (%zu bytes of state), median %.2f ms, slowest %.2f ms over %d runs\n", listed,
              received.size(), ms[ms.size() / 2], ms.back(), runs);
  return 0;
}
