/*
 * Gives sync tests a world with no real network or clock: a migrated database in a temporary
 * folder, an event loop that moves only when asked, and a backend that answers from callbacks. A
 * test builds LocalFixture, gives its executor to a FakeBackend if it needs one, sets the
 * callbacks, starts the work and calls drainLoop. It then reads the recorded calls and the local
 * rows. The store and the test share one database and one manual clock, so rows inserted by the
 * builders are what the store sees.
 */
#pragma once
// Shared pieces of the sync tests: a migrated local database in a temporary
// folder, an event loop driven by hand, and a scripted backend.
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "backend/errors.hpp"
#include "db/local_data.hpp"
#include "support/temp_dir.hpp"
#include "sync/backend.hpp"
#include "sync/local_store.hpp"
#include "sync/signal.hpp"
#include "sync/timers.hpp"

namespace gym::sync::test {

using nlohmann::json;

using gym::test::TempDir;

// Runs every ready handler of the loop, repeatedly, until none is left.
inline void drainLoop(boost::asio::io_context& io) {
  // restart() is needed on each pass because a poll that runs out of work leaves the context
  // stopped, and later polls would return 0 at once. Handlers waiting on something not yet ready
  // are not waited for. The cap limits passes, not the handlers run within one.
  for (int i = 0; i < 10000; ++i) {
    io.restart();
    if (io.poll() == 0) break;
  }
}

// The code comes first here, though BackendError takes the message first. Throw the result from a
// FakeBackend callback to play a rejected request, or wrap it in an exception_ptr to test how it
// is classified.
inline backend::BackendError pgError(const std::string& code, const std::string& message = "rejected") {
  return backend::BackendError(ErrorKind::Postgrest, message, code, 400);
}

// A backend whose answers the test scripts. Every call is recorded.
class FakeBackend : public SyncBackend {
 public:
  explicit FakeBackend(boost::asio::any_io_executor ex) : ex_(ex) {}

  // Set to nullopt to play a lookup that finds nobody signed in.
  std::optional<std::string> user = std::string("user-1");
  // When set, getUser/rpc/upsert/delete wait for this signal before answering.
  SignalPtr holdUser, holdRpc;
  // When set, the user lookup fails with what it throws.
  std::function<void()> failUser;
  // These callbacks run after the call is recorded, so one that throws makes the call fail and
  // still leaves its entry in calls.
  std::function<void(const std::string& fn, const json& args)> onRpc;
  // Serves both upsert and insertIfAbsent; only the kind in calls tells the two apart.
  std::function<void(const std::string& table, const json& rows)> onUpsert;
  std::function<void(const std::string& table, const std::string& id)> onDelete;

  struct Call {
    std::string kind, name;
    // Holds the rows of a write, the arguments of an rpc, or the bare id string of a delete.
    json body;
  };
  std::vector<Call> calls;
  int userLookups = 0;

  boost::asio::awaitable<std::optional<std::string>> getUserId() override {
    // Counted before the wait, so a held lookup already shows. failUser and user are read after
    // it, so a test may change them while the lookup is held.
    ++userLookups;
    if (auto hold = holdUser) co_await hold->wait();  // a copy that outlives a replacement
    if (failUser) failUser();
    co_return user;
  }
  boost::asio::awaitable<void> upsert(std::string table, json rows, std::string) override {
    calls.push_back({"upsert", table, rows});
    if (onUpsert) onUpsert(table, rows);
    co_return;
  }
  boost::asio::awaitable<void> insertIfAbsent(std::string table, json rows, std::string) override {
    calls.push_back({"insertIfAbsent", table, rows});
    if (onUpsert) onUpsert(table, rows);
    co_return;
  }
  boost::asio::awaitable<void> deleteById(std::string table, std::string id) override {
    calls.push_back({"delete", table, id});
    if (onDelete) onDelete(table, id);
    co_return;
  }
  boost::asio::awaitable<json> rpc(std::string fn, json args) override {
    // Recorded before the wait, so a test can see the call arrive while its answer is still held
    // back. An rpc that succeeds answers null.
    calls.push_back({"rpc", fn, args});
    if (auto hold = holdRpc) co_await hold->wait();  // a copy that outlives a replacement
    if (onRpc) onRpc(fn, args);
    co_return json(nullptr);
  }

  // Gives table or function names in call order, with repeats kept.
  std::vector<std::string> names(const std::string& kind) const {
    std::vector<std::string> out;
    for (const auto& c : calls)
      if (c.kind == kind) out.push_back(c.name);
    return out;
  }

 private:
  boost::asio::any_io_executor ex_;
};

// A migrated and bootstrapped local database with a sync local store over it.
struct LocalFixture {
  LocalFixture()
      : data(std::make_shared<db::LocalData>(dir.path(), io.get_executor())),
        timers(std::make_shared<ManualTimers>()),
        local(std::make_shared<SyncLocalStore>([d = data]() -> db::Database& { return d->getDatabase(); },
                                               [t = timers] { return t->nowMs(); })) {
    data->getDatabase();
    data->bootstrap.initializeDatabase();
  }
  db::Database& database() { return data->getDatabase(); }
  void exec(const std::string& sql, const db::Values& values = {}) { database().execute(sql, values); }
  db::Rows select(const std::string& sql, const db::Values& values = {}) { return database().select(sql, values); }
  // Gives the first row, or null when there is none. Indexing that null gives null again, so a
  // missing row fails a value comparison without throwing, but passes an is_null() check on a
  // column.
  json one(const std::string& sql, const db::Values& values = {}) {
    auto rows = select(sql, values);
    return rows.empty() ? json(nullptr) : json(rows.front());
  }

  // Small row builders (pending by default).
  void routine(const std::string& id, int pending = 1, json syncedAt = nullptr, json deletedAt = nullptr) {
    exec(
        "INSERT INTO routines (id, trainer_id, gym_id, name, created_at, updated_at, synced_at, pending_sync, "
        "deleted_at) VALUES (?, 't', 'g1', 'R', 1, 1, ?, ?, ?)",
        {id, syncedAt, pending, deletedAt});
  }
  // Has no parameter for a deletion time; a test that needs one sets deleted_at by an update.
  void day(const std::string& id, const std::string& routineId, int pending = 1) {
    exec(
        "INSERT INTO routine_days (id, routine_id, day_name, \"order\", created_at, updated_at, pending_sync) "
        "VALUES (?, ?, 'A', 0, 1, 1, ?)",
        {id, routineId, pending});
  }
  void exercise(const std::string& id, const std::string& dayId, int pending = 1) {
    exec(
        "INSERT INTO exercises (id, routine_day_id, name, sets, reps, \"order\", created_at, updated_at, "
        "pending_sync) VALUES (?, ?, 'E', 3, '10', 0, 1, 1, ?)",
        {id, dayId, pending});
  }
  // The set number is fixed at 1, so several sets of one exercise share it.
  void exerciseSet(const std::string& id, const std::string& exerciseId, const std::string& reps = "10",
                   int pending = 1) {
    exec("INSERT INTO exercise_sets (id, exercise_id, set_number, reps, pending_sync) VALUES (?, ?, 1, ?, ?)",
         {id, exerciseId, reps, pending});
  }
  // deletedAt is in whole seconds and comes before amount, so a custom amount needs both given.
  void finance(const std::string& id, int pending = 1, json deletedAt = nullptr, double amount = 10) {
    exec(
        "INSERT INTO gym_finances (id, gym_id, category_id, amount, currency, recorded_by, transaction_date, "
        "created_at, pending_sync, deleted_at) VALUES (?, 'g1', 'c1', ?, 'EUR', 'u1', '2024-05-01', 1, ?, ?)",
        {id, amount, pending, deletedAt});
  }
  void gym(const std::string& id, const std::string& timezone, int pending = 1) {
    exec(
        "INSERT INTO gyms (id, name, timezone, is_public, created_at, updated_at, pending_sync) VALUES "
        "(?, 'Gym', ?, 1, 1, 1, ?)",
        {id, timezone, pending});
  }

  // Declaration order matters: data is built from dir and io, and local from data and timers.
  // Destruction runs the other way, so the loop and the folder outlast the fixture's own handles
  // on the database.
  boost::asio::io_context io;
  TempDir dir;
  std::shared_ptr<db::LocalData> data;
  std::shared_ptr<ManualTimers> timers;
  std::shared_ptr<SyncLocalStore> local;
};

}  // namespace gym::sync::test
