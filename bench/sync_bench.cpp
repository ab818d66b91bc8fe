// Sync throughput against the local backend (as started by scripts/backend-up):
//  1. full pull of a generated large gym into an empty mirror;
//  2. push of 10,000 pending rows.
// Prints rows per second for each. Reads GYM_TEST_BACKEND_URL, GYM_TEST_ANON_KEY
// and GYM_TEST_DB_URL; "--scale N" divides the generated sizes (e.g. 100 for a smoke run).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <spdlog/spdlog.h>

#include "integration/sync/support.hpp"
#include "sync/push_tables.hpp"

using namespace gym::sync;
using namespace gym::sync::itest;

namespace {

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void generateGym(SyncWorld& w, int scale) {
  const int members = 3000 / scale, transactions = 30000 / scale, templates = 60 / scale + 1, instances = 3000 / scale,
            bookings = 12000 / scale, routines = 300 / scale + 1;
  const std::string category = w.categoryId();
  auto& pg = w.pg;
  pg.query("CREATE TEMP TABLE bench_members AS SELECT gen_random_uuid() AS id, g FROM generate_series(1, " +
           std::to_string(members) + ") g");
  pg.query(
      "INSERT INTO auth.users (id, email, raw_user_meta_data, email_confirmed_at) SELECT id, 'bench-' || id || "
      "'@example.test', jsonb_build_object('full_name', 'Member ' || g, 'role', 'client'), now() FROM "
      "bench_members");
  pg.query(
      "INSERT INTO public.gym_memberships (gym_id, profile_id, role, status, joined_at) SELECT $1, id, 'client', "
      "'active', now() FROM bench_members",
      {w.gymId});
  pg.query(
      "INSERT INTO public.gym_finances (gym_id, category_id, amount, currency, description, recorded_by, "
      "transaction_date) SELECT $1, $2, (g % 200) + 0.5, 'EUR', 'Entry ' || g, $3, date '2024-01-01' + (g % 700) "
      "FROM generate_series(1, " +
          std::to_string(transactions) + ") g",
      {w.gymId, category, w.userId});
  pg.query(
      "INSERT INTO public.gym_class_templates (gym_id, name, day_of_week, start_time, duration_min, class_type) "
      "SELECT $1, 'Series ' || g, g % 7, '08:00', 60, 'group' FROM generate_series(1, " +
          std::to_string(templates) + ") g",
      {w.gymId});
  pg.query(
      "INSERT INTO public.gym_class_instances (gym_id, name, date, start_time, duration_min) SELECT $1, "
      "'Class ' || g, date '2024-01-01' + (g % 365), '08:00', 60 FROM generate_series(1, " +
          std::to_string(instances) + ") g",
      {w.gymId});
  pg.query(
      "INSERT INTO public.gym_class_bookings (instance_id, profile_id) SELECT i.id, m.id FROM (SELECT id, "
      "row_number() OVER (ORDER BY id) r FROM public.gym_class_instances WHERE gym_id = $1) i JOIN (SELECT id, "
      "row_number() OVER (ORDER BY id) r FROM bench_members) m ON m.r % $2 = i.r % $2 LIMIT " +
          std::to_string(bookings),
      {w.gymId, std::to_string(std::max(1, instances))});
  pg.query("CREATE TEMP TABLE bench_routines AS SELECT gen_random_uuid() AS id, g FROM generate_series(1, " +
           std::to_string(routines) + ") g");
  pg.query(
      "INSERT INTO public.routines (id, trainer_id, gym_id, name, is_template) SELECT id, $2, $1, 'Routine ' || "
      "g, g % 5 = 0 FROM bench_routines",
      {w.gymId, w.userId});
  pg.query(
      "INSERT INTO public.routine_days (routine_id, day_name, weekday, \"order\") SELECT r.id, 'Day ' || d, d, "
      "d FROM bench_routines r, generate_series(1, 3) d");
  pg.query(
      "INSERT INTO public.exercises (routine_day_id, name, sets, reps, \"order\") SELECT d.id, 'Exercise ' || e, "
      "3, '10', e FROM public.routine_days d JOIN bench_routines r ON r.id = d.routine_id, generate_series(1, 4) e");
  pg.query(
      "INSERT INTO public.exercise_sets (exercise_id, set_number, reps, target_reps, set_type) SELECT x.id, s, "
      "'10', 10, 'working' FROM public.exercises x JOIN public.routine_days d ON d.id = x.routine_day_id JOIN "
      "bench_routines r ON r.id = d.routine_id, generate_series(1, 3) s");
}

std::int64_t mirroredRows(SyncWorld& w) {
  std::int64_t total = 0;
  for (const char* t : {"profiles", "gyms", "gym_memberships", "finance_categories", "gym_finances",
                        "gym_class_templates", "gym_class_instances", "gym_class_bookings", "routines", "routine_days",
                        "exercises", "exercise_sets", "gym_member_billing"})
    total += w.count(std::string("SELECT COUNT(*) AS n FROM ") + t);
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  int scale = 1;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--scale") scale = std::max(1, std::atoi(argv[i + 1]));
  auto env = backendEnv();
  if (!env) {
    std::fprintf(stderr,
                 "sync_bench: set GYM_TEST_BACKEND_URL, GYM_TEST_ANON_KEY and GYM_TEST_DB_URL "
                 "(eval \"$(scripts/backend-up --data DIR)\")\n");
    return 2;
  }
  spdlog::set_level(std::getenv("GYM_BENCH_DEBUG") ? spdlog::level::debug : spdlog::level::warn);
  SyncWorld w(*env);
  generateGym(w, scale);

  auto start = std::chrono::steady_clock::now();
  w.pullOnly();
  const double pullSeconds = seconds(start);
  const auto pulled = mirroredRows(w);
  std::printf("full pull: %lld rows in %.2f s = %.0f rows/s\n", static_cast<long long>(pulled), pullSeconds,
              pulled / pullSeconds);

  const int pending = 10000 / scale;
  const std::string category = w.categoryId();
  const std::int64_t now = systemNowMs() / 1000;
  auto& db = w.db();
  db.execute("BEGIN");
  for (int i = 0; i < pending; ++i)
    db.execute(
        "INSERT INTO gym_finances (id, gym_id, category_id, amount, currency, recorded_by, transaction_date, "
        "created_at, pending_sync) VALUES (?, ?, ?, ?, 'EUR', ?, '2024-06-01', ?, 1)",
        {gym::db::newId(), w.gymId, category, 10 + i % 90, w.userId, now});
  db.execute("COMMIT");
  SyncEngineConfig config;
  config.backend = makeClientBackend(w.client);
  config.localStore = w.local;
  config.pushTables = PUSH_TABLES();
  auto engine = SyncEngine::create(w.io.get_executor(), config);
  start = std::chrono::steady_clock::now();
  runAwait(w.io, engine->syncOnce());
  const double pushSeconds = seconds(start);
  const auto left = w.local->countUnsyncedLocalRows().value_or(-1);
  std::printf("push: %d rows in %.2f s = %.0f rows/s (%lld still pending)\n", pending, pushSeconds,
              pending / pushSeconds, static_cast<long long>(left));
  return left == 0 ? 0 : 1;
}
