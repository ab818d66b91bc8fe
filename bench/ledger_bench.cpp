// Ledger and roster loads and the CSV exports over a migrated local database:
// a month of 5,000 transactions, a roster of 3,000 members (half with a dues
// plan). Times from the command to the state the page receives (as JSON text)
// and the members CSV of the roster; prints the median and the slowest of the
// runs. "--runs N" (default 30).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "bridge/router.hpp"
#include "db/local_data.hpp"
#include "i18n/i18n.hpp"
#include "rules/clock.hpp"
#include "stores/client_store.hpp"
#include "stores/csv_export.hpp"
#include "stores/finance_store.hpp"
#include "support/fake_sync_port.hpp"
#include "support/temp_dir.hpp"
#include "timing.hpp"

using namespace gym;
using nlohmann::json;

namespace {

constexpr int kMembers = 3000;
constexpr int kTransactions = 5000;

// Expects a migrated database without these rows, as the ids are fixed. Every value follows from
// the loop counters, so two runs measure the same data.
void generate(db::Database& db) {
  // A single transaction for all rows; committing each insert by itself would make the setup much
  // slower.
  db.execute("BEGIN");
  // The order matters: the first three names become income and the last three expense, through c <
  // 3 below.
  const char* names[] = {"membership", "personal_training", "extra_class", "rent", "salary", "utilities"};
  for (int c = 0; c < 6; ++c)
    db.execute(
        "INSERT INTO finance_categories (id, gym_id, name, type, is_default, sort_order, archived, created_at) "
        "VALUES (?, 'g1', ?, ?, 1, ?, 0, 1700000000)",
        {"c" + std::to_string(c), names[c], c < 3 ? "income" : "expense", c + 1});
  for (int m = 0; m < kMembers; ++m) {
    const std::string id = "p" + std::to_string(m);
    // joined_at grows by one second per member, so no two members tie when sorted by it.
    db.execute(
        "INSERT INTO gym_memberships (id, gym_id, profile_id, role, status, joined_at, created_at, updated_at) "
        "VALUES (?, 'g1', ?, 'client', 'active', ?, 0, 0)",
        {"m" + std::to_string(m), id, 1700000000 + m});
    // The comma in the name makes the members CSV quote that field, so the export is timed with
    // quoting.
    db.execute("INSERT INTO profiles (id, email, full_name, phone, language, created_at) VALUES (?, ?, ?, ?, 'en', 0)",
               {id, id + "@example.com", "Member, number " + std::to_string(m), "+1 555 " + std::to_string(m)});
    // Members with an even number get a monthly plan, 1,500 of them. Its paid_through lies before
    // the fixed clock's day.
    if (m % 2 == 0)
      db.execute(
          "INSERT INTO gym_member_billing (id, gym_id, profile_id, amount, currency, period, cycle_start, "
          "paid_through, status, created_at, updated_at) VALUES (?, 'g1', ?, 30, 'EUR', 'monthly', '2024-01-05', "
          "'2024-03-04', 'active', 0, 0)",
          {"b" + std::to_string(m), id});
  }
  // t % 31 + 1 keeps all dates within March 2024, padded to two digits. Row 30 has category c0,
  // 40.5 USD, client p30 and 2024-03-31; row 31 has c1, 41.5 EUR, no client and 2024-03-01. Every
  // tenth row is in USD beside the gym's EUR, and the quotes and comma in the description need
  // escaping in the ledger CSV.
  for (int t = 0; t < kTransactions; ++t)
    db.execute(
        "INSERT INTO gym_finances (id, gym_id, category_id, amount, currency, description, client_id, recorded_by, "
        "transaction_date, source, created_at) VALUES (?, 'g1', ?, ?, ?, ?, ?, 'owner', ?, 'manual', ?)",
        {"t" + std::to_string(t), "c" + std::to_string(t % 6), 10.5 + t % 100, t % 10 == 0 ? "USD" : "EUR",
         "Payment \"" + std::to_string(t) + "\", March",
         t % 3 == 0 ? json("p" + std::to_string(t % kMembers)) : json(nullptr),
         "2024-03-" + std::string(t % 31 + 1 < 10 ? "0" : "") + std::to_string(t % 31 + 1), 1700000000 + t});
  db.execute("COMMIT");
}

using bench::time;
using bench::Timing;

}  // namespace

int main(int argc, char** argv) {
  const int runs = bench::runsOption(argc, argv, 30);

  boost::asio::io_context io;
  test::TempDir dir;
  // Declared after the directory and before the stores. The context holds only a pointer to it, so
  // it has to outlive them, which the reverse order of destruction at the end of main ensures.
  db::LocalData data(dir.path(), io.get_executor());
  if (!data.bootstrap.initializeDatabase()) {
    std::fprintf(stderr, "could not prepare the local database\n");
    return 1;
  }
  generate(data.getDatabase());

  test::FakeSyncPort sync(io);
  i18n::I18n i18n;
  // Noon UTC. The clock stands inside the generated month; with the real time the current month
  // would hold none of these rows.
  rules::FixedClock clock(1710936000000, "UTC");  // 2024-03-20
  stores::StoreContext context{[d = &data]() -> db::Database& { return d->getDatabase(); }, sync, i18n, clock};
  // Like the event hub: every publish replaces the state, which is sent once
  // when the command's turn of the loop ends.
  std::string ledgerLatest;  // the finance store writes its state's text itself
  json rosterLatest;
  std::string ledgerState;
  std::string rosterState;
  auto finances = std::make_shared<stores::FinanceStore>(context, [&ledgerLatest](std::string s) {
    ledgerLatest = std::move(s);
  });
  finances->setActiveGym([] { return json{{"id", "g1"}, {"name", "Bench Gym"}, {"currency", "EUR"}}; });
  // Unlike the finance store, this one publishes JSON and not text, so the roster run below has to
  // call dump() itself.
  auto clients = std::make_shared<stores::ClientStore>(context, stores::ClientBackend{},
                                                       [&rosterLatest](const json& s) { rosterLatest = s; });
  bridge::Router router;
  // The stores are reached through the router with the command names the benchmark passes, so
  // routing and argument handling are part of the measured time.
  stores::exposeFinanceStore(router, io.get_executor(), finances, [] { return std::optional<std::string>("owner"); });
  stores::exposeClientStore(
      router, io.get_executor(), clients, [] { return std::optional<std::string>("owner"); }, clock);
  bridge::Caller caller;
  caller.local = true;
  // The reply must arrive before router.invoke returns: ok is read right after it, and io is not
  // run in this program. A command that fails or has not answered yet ends the benchmark with code
  // 1, so no time of a failed run is printed.
  auto invoke = [&](const char* cmd, const json& args) {
    bool ok = false;
    router.invoke(cmd, args, caller, bridge::Reply([&ok](bool good, const bridge::OrderedJson&) { ok = good; }));
    if (!ok) {
      std::fprintf(stderr, "%s failed\n", cmd);
      std::exit(1);
    }
  };
  // Loaded once and untimed, so the ledger runs measure the transactions alone.
  invoke("plugin:financeStore|loadCategories", {{"gymId", "g1"}});

  const Timing ledger = time(runs, [&] {
    invoke("plugin:financeStore|loadTransactions", {{"gymId", "g1"}});
    // Taking the text by move adds no copy to the time, and the next run's publish fills
    // ledgerLatest again.
    ledgerState = std::move(ledgerLatest);
  });
  std::printf("ledger month: %zu rows (%zu bytes of state), median %.2f ms, slowest %.2f ms\n",
              finances->transactions().size(), ledgerState.size(), ledger.median, ledger.slowest);

  // A second store without a publish callback. Its load against the same database shows how much
  // of the ledger time is reading and how much is writing the state.
  stores::FinanceStore quiet(context);
  const Timing load = time(runs, [&] { quiet.loadTransactions("g1", quiet.currentMonth()); });
  std::printf("  of which the load without state: median %.2f ms\n", load.median);
  // Uses the transactions left in the store by the ledger runs above and does not load again.
  const Timing snap = time(runs, [&] { ledgerState = finances->stateText(); });
  std::printf("  of which one state's text: median %.2f ms\n", snap.median);

  const Timing roster = time(runs, [&] {
    // Only the last state published by the command is serialised, once per run, as the event hub
    // would send it.
    invoke("plugin:clientStore|loadClients", {{"gymId", "g1"}});
    rosterState = rosterLatest.dump();
  });
  std::printf("roster: %zu members (%zu bytes of state), median %.2f ms, slowest %.2f ms\n", clients->clients().size(),
              rosterState.size(), roster.median, roster.slowest);

  std::size_t bytes = 0;
  // Needs the roster loaded by the runs before it. Keeping the size gives the built text a use and
  // supplies the figure printed next.
  const Timing members = time(runs, [&] { bytes = stores::buildMembersCsv(clients->visibleRows(), i18n).size(); });
  std::printf("members CSV: %zu rows (%zu bytes), median %.2f ms, slowest %.2f ms\n", clients->clients().size(), bytes,
              members.median, members.slowest);

  // The time includes copying the text out of the returned object, not only building it.
  const Timing ledgerCsv = time(runs, [&] { bytes = finances->exportCsv()["text"].get<std::string>().size(); });
  std::printf("ledger CSV: %zu rows (%zu bytes), median %.2f ms, slowest %.2f ms\n", finances->shownRows().size(),
              bytes, ledgerCsv.median, ledgerCsv.slowest);
  // Only a failed setup or command changes the exit code. The times are printed without a limit to
  // meet.
  return 0;
}
