/*
 * Calls one SQL function from a background thread, first right after start and then again after
 * each pause, until the stop call wakes and joins that thread. The Schedule object, shared by the
 * app and the thread, carries the stop flag and the mutex that guards it.
 */
#include "schedule.hpp"

#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <spdlog/spdlog.h>

namespace standin {

struct Schedule {
  std::mutex mu;
  std::condition_variable wake;
  bool stopping = false;
  std::thread thread;
};

namespace {

void runFinanceSummaries(const App& app) {
  PGconn* c = PQconnectdb(app.settings.db.c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    spdlog::warn("[schedule] cannot reach the database: {}", PQerrorMessage(c));
    PQfinish(c);
    return;
  }
  PGresult* r = PQexec(c, "select public.send_weekly_finance_summaries()");
  if (PQresultStatus(r) == PGRES_TUPLES_OK)
    spdlog::info("[schedule] weekly finance summaries sent: {}", PQgetvalue(r, 0, 0));
  else
    spdlog::warn("[schedule] weekly finance summaries failed: {}", PQerrorMessage(c));
  PQclear(r);
  PQfinish(c);
}

}  // namespace

void startSchedule(App& app) {
  const int every = app.settings.financeSummaryInterval;
  if (every <= 0) return;
  app.schedule = std::make_shared<Schedule>();
  auto schedule = app.schedule;
  schedule->thread = std::thread([&app, schedule, every] {
    std::unique_lock lock(schedule->mu);
    while (!schedule->stopping) {
      // Unlocked during the query, so the stop call can set the flag meanwhile.
      lock.unlock();
      runFinanceSummaries(app);
      lock.lock();
      // The predicate is tested before sleeping, so a stop requested during the query ends the
      // loop at once. With 3600, the next run starts an hour after the last one ended.
      schedule->wake.wait_for(lock, std::chrono::seconds(every), [&] { return schedule->stopping; });
    }
  });
}

void stopSchedule(App& app) {
  auto schedule = app.schedule;
  if (!schedule) return;
  {
    std::lock_guard guard(schedule->mu);
    schedule->stopping = true;
  }
  schedule->wake.notify_all();
  if (schedule->thread.joinable()) schedule->thread.join();
}

}  // namespace standin
