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

#include "generated_gym.hpp"
#include "integration/sync/support.hpp"
#include "sync/push_tables.hpp"

using namespace gym::sync;
using namespace gym::sync::itest;
using gym::sync::bench::generateGym;
using gym::sync::bench::mirroredRows;

namespace {

// Uses the steady clock, so a change of the system time during a run does not distort the result.
double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
  int scale = 1;
  // A trailing "--scale" without a value is ignored. Text that is no number reads as 0 and is
  // raised to 1, which keeps the divisions by scale valid.
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--scale") scale = std::max(1, std::atoi(argv[i + 1]));
  auto env = backendEnv();
  if (!env) {
    std::fprintf(stderr,
                 "sync_bench: set GYM_TEST_BACKEND_URL, GYM_TEST_ANON_KEY and GYM_TEST_DB_URL "
                 "(eval \"$(scripts/backend-up --data DIR)\")\n");
    return 2;
  }
  // Debug output would slow the measured steps, so it has to be asked for through the environment.
  spdlog::set_level(std::getenv("GYM_BENCH_DEBUG") ? spdlog::level::debug : spdlog::level::warn);
  SyncWorld w(*env);
  generateGym(w, scale);

  auto start = std::chrono::steady_clock::now();
  w.pullOnly();
  const double pullSeconds = seconds(start);
  const auto pulled = mirroredRows(w);
  std::printf("full pull: %lld rows in %.2f s = %.0f rows/s\n", static_cast<long long>(pulled), pullSeconds,
              pulled / pullSeconds);

  // Integer division: a scale of 100 leaves 100 rows, a scale of 3 leaves 3,333.
  const int pending = 10000 / scale;
  const std::string category = w.categoryId();
  const std::int64_t now = systemNowMs() / 1000;
  auto& db = w.db();
  // The rows are written straight into the mirror with pending_sync = 1, which marks them as
  // waiting for the push. Amounts cycle from 10 to 99.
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
  // The clock starts once the engine is built, so the figure covers the whole syncOnce call but
  // not the set-up.
  start = std::chrono::steady_clock::now();
  runAwait(w.io, engine->syncOnce());
  const double pushSeconds = seconds(start);
  // A count that could not be read becomes -1, so it is not mistaken for zero rows left and the
  // exit code is 1.
  const auto left = w.local->countUnsyncedLocalRows().value_or(-1);
  std::printf("push: %d rows in %.2f s = %.0f rows/s (%lld still pending)\n", pending, pushSeconds,
              pending / pushSeconds, static_cast<long long>(left));
  return left == 0 ? 0 : 1;
}
