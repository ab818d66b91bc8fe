// The member roster over a migrated local database: 3,000 members joined over
// three years, two in three with a dues plan in every state (up to date, due
// today, overdue, paused), some requests still pending. Times from the command
// to the state the page receives (published through the event hub and sent as
// JSON text), for the load and for a search typed into the filter; prints the
// median and the slowest of the runs. "--runs N" (default 30).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "bridge/events.hpp"
#include "bridge/router.hpp"
#include "db/local_data.hpp"
#include "i18n/i18n.hpp"
#include "rules/clock.hpp"
#include "stores/client_store.hpp"
#include "stores/csv_export.hpp"
#include "support/fake_sync_port.hpp"
#include "support/temp_dir.hpp"
#include "timing.hpp"

using namespace gym;
using nlohmann::json;

namespace {

constexpr int kMembers = 3000;
constexpr std::int64_t kDaySec = 86400;
constexpr std::int64_t kNowSec = 1710936000;  // 2024-03-20T12:00Z

std::string day(int offsetFromMarchFirst) {
  // Days around 2024-03-01 as date keys (February 2024 has 29 days).
  int d = offsetFromMarchFirst;
  int year = 2024, month = 3;
  static const int kLengths[] = {31, 31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};  // Dec..Dec
  while (d < 0) {
    --month;
    if (month == 0) month = 12, --year;
    d += kLengths[month];
  }
  while (d >= kLengths[month]) {
    d -= kLengths[month];
    ++month;
    if (month == 13) month = 1, ++year;
  }
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", year, month, d + 1);
  return text;
}

void generate(db::Database& db) {
  db.execute("BEGIN");
  db.execute(
      "INSERT INTO gyms (id, name, currency, timezone, created_at, updated_at) "
      "VALUES ('g1', 'Bench Gym', 'EUR', 'Europe/Madrid', 0, 0)");
  for (int m = 0; m < kMembers; ++m) {
    const std::string id = "p" + std::to_string(m);
    const std::string status = m % 50 == 0 ? "pending" : "active";
    db.execute(
        "INSERT INTO gym_memberships (id, gym_id, profile_id, role, status, joined_at, created_at, updated_at) "
        "VALUES (?, 'g1', ?, 'client', ?, ?, 0, 0)",
        {"m" + std::to_string(m), id, status, kNowSec - (m % 1100) * kDaySec - m * 37});
    db.execute("INSERT INTO profiles (id, email, full_name, phone, language, created_at) VALUES (?, ?, ?, ?, 'en', 0)",
               {id, id + "@example.com", "Member Ñandú número " + std::to_string(m), "+1 555 " + std::to_string(m)});
    if (m % 3 != 0) {
      const int cycle = -(m % 90);
      const std::string paidThrough = day(cycle + (m % 7 == 0 ? -40 : 20));
      db.execute(
          "INSERT INTO gym_member_billing (id, gym_id, profile_id, amount, currency, period, cycle_start, "
          "paid_through, status, created_at, updated_at) VALUES (?, 'g1', ?, ?, ?, ?, ?, ?, ?, 0, 0)",
          {"b" + std::to_string(m), id, 25 + m % 20 + (m % 4 == 0 ? 0.5 : 0.0), m % 10 == 0 ? "USD" : "EUR",
           m % 5 == 0 ? "weekly" : "monthly", day(cycle), paidThrough, m % 11 == 0 ? "paused" : "active"});
    }
  }
  db.execute("COMMIT");
}

using bench::time;
using bench::Timing;

}  // namespace

int main(int argc, char** argv) {
  const int runs = bench::runsOption(argc, argv, 30);

  boost::asio::io_context io;
  test::TempDir dir;
  db::LocalData data(dir.path(), io.get_executor());
  if (!data.bootstrap.initializeDatabase()) {
    std::fprintf(stderr, "could not prepare the local database\n");
    return 1;
  }
  generate(data.getDatabase());

  test::FakeSyncPort sync(io);
  i18n::I18n i18n;
  rules::FixedClock clock(kNowSec * 1000, "Europe/Madrid");
  stores::StoreContext context{[d = &data]() -> db::Database& { return d->getDatabase(); }, sync, i18n, clock};

  // As in the window: the store publishes into the event hub, which sends the
  // latest state once when the command's turn of the loop ends, as JSON text
  // to the page listening for it.
  bridge::EventHub events;
  std::vector<std::function<void()>> posted;
  events.setPost([&posted](std::function<void()> fn) { posted.push_back(std::move(fn)); });
  std::size_t sentBytes = 0;
  events.setDeliver([&sentBytes](int, long long, const std::string& message) { sentBytes += message.size(); });
  events.listen(1, "store://clientStore", 1);
  events.listen(1, "store://clientRows", 2);
  auto clients = std::make_shared<stores::ClientStore>(
      context, stores::ClientBackend{}, [&events](json s) { events.publishState("store://clientStore", std::move(s)); },
      [&events](std::string text) { events.publishStateText("store://clientRows", std::move(text)); });
  bridge::Router router;
  stores::exposeClientStore(
      router, io.get_executor(), clients, [] { return std::optional<std::string>("owner"); }, clock);
  stores::exposeMembersExport(
      router, io.get_executor(), clients,
      [] {
        return json{{"name", "Bench Gym"}};
      },
      i18n, clock);
  bridge::Caller caller;
  caller.local = true;
  std::size_t answerBytes = 0;
  auto invoke = [&](const char* cmd, const json& args) {
    bool ok = false;
    router.invoke(cmd, args, caller, bridge::Reply([&](bool good, const bridge::OrderedJson& answer) {
                    ok = good;
                    answerBytes = answer.dump().size();
                  }));
    if (!ok) {
      std::fprintf(stderr, "%s failed\n", cmd);
      std::exit(1);
    }
    sentBytes = 0;
    for (auto& fn : std::exchange(posted, {})) fn();
  };

  // Each load finds one member renamed, so that the rows are sent every time
  // (a load that finds the same rows sends the small state alone).
  int renamed = 0;
  auto renameOne = [&] {
    data.getDatabase().execute("UPDATE profiles SET full_name = ? WHERE id = (SELECT MIN(id) FROM profiles)",
                               {"Renamed " + std::to_string(++renamed)});
  };
  const Timing load = time(runs, [&] {
    renameOne();
    invoke("plugin:clientStore|loadClients", {{"gymId", "g1"}});
  });
  std::printf("roster load: %zu members (%zu bytes of state), median %.2f ms, slowest %.2f ms\n",
              clients->clients().size(), sentBytes, load.median, load.slowest);
  const Timing same = time(runs, [&] { invoke("plugin:clientStore|loadClients", {{"gymId", "g1"}}); });
  std::printf("roster load finding the same rows: median %.2f ms, slowest %.2f ms (%zu bytes sent)\n", same.median,
              same.slowest, sentBytes);

  const char* typed[] = {"n", "nú", "núm", "número 1", "número 12", "número 1", ""};
  std::size_t step = 0;
  const Timing search = time(runs, [&] {
    invoke("plugin:clientStore|setFilter", {{"search", typed[step++ % std::size(typed)]}});
  });
  std::printf("roster search keystroke: median %.2f ms, slowest %.2f ms (%zu bytes sent)\n", search.median,
              search.slowest, sentBytes);

  invoke("plugin:clientStore|setFilter", {{"search", ""}, {"status", "overdue"}});
  const Timing status = time(runs, [&] {
    invoke("plugin:clientStore|setFilter", {{"status", step++ % 2 ? "overdue" : "all"}});
  });
  std::printf("roster status filter: median %.2f ms, slowest %.2f ms\n", status.median, status.slowest);

  invoke("plugin:clientStore|setFilter", {{"search", ""}, {"status", "all"}});
  const Timing csv = time(runs, [&] { invoke("plugin:clientStore|exportCsv", json::object()); });
  std::printf("members CSV: %zu rows (%zu bytes of answer), median %.2f ms, slowest %.2f ms\n",
              clients->visibleRows().size(), answerBytes, csv.median, csv.slowest);

  stores::ClientStore quiet(context, stores::ClientBackend{});
  const Timing bare = time(runs, [&] { quiet.loadClients("g1"); });
  std::printf("  of which the load without state: median %.2f ms\n", bare.median);
  const Timing text = time(runs, [&] { sentBytes = stores::rosterRowsText(1, clients->clients()).size(); });
  std::printf("  of which the rows state's JSON text: median %.2f ms\n", text.median);
  return 0;
}
