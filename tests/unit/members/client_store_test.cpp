// Member store: the roster (statuses for the gym's day, order, filters), dues
// plans (revive, refusals), dues payments through the call queue with their
// local mirror and rollback, membership answers and invite codes.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "i18n/error_mapper.hpp"
#include "stores/client_store.hpp"
#include "stores/csv_export.hpp"
#include "sync/local_store.hpp"
#include "sync/service.hpp"
#include "unit/members/store_fixture.hpp"

namespace gym::stores::test {
namespace {

namespace asio = boost::asio;

// The rows a published state shows, in order: the rows go in a state of their
// own, and "visibleIndex" gives the shown ones' positions there.
Json shownIn(const Json& state, const Json& rows) {
  // Starting from an array makes an empty index give [] and not null, which would compare as
  // different.
  Json shown = Json::array();
  // at() throws on a position outside the rows, so an index that belongs to other rows fails the
  // test instead of reading a wrong one.
  for (const auto& i : state["visibleIndex"]) shown.push_back(rows.at(i.get<std::size_t>()));
  return shown;
}
// The same for the store's own rows. They are turned into the page's form first, so the results of
// both overloads can be compared with each other.
Json shownIn(const Json& state, const std::vector<RosterRow>& rows) {
  Json shown = Json::array();
  for (const auto& i : state["visibleIndex"]) shown.push_back(rosterRowJson(rows.at(i.get<std::size_t>())));
  return shown;
}

// Drives a ClientStore against the database, clock, texts and sync double that the base fixture
// provides, with the backend replaced by callbacks. Tests put rows in with member() and plan(),
// call the store, then look at the tables with cell(), at the roster with row() and at the
// recorded calls. Many store actions read the roster again themselves, so some tests check rows
// without loading them first.
class ClientStoreTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The gym's zone is far ahead of the device's day used in these tests, so code that takes one
    // day for the other gives a wrong status or date.
    raw().execute(
        "INSERT INTO gyms (id, name, currency, timezone, created_at, updated_at) "
        "VALUES ('g1', 'Iron', 'EUR', 'Pacific/Kiritimati', 0, 0)");
    // The call is recorded before the error is thrown, so refused calls are listed too. The error
    // is read at each call, which lets a test set it after the store is built.
    backend.rpc = [this](const std::string& fn, const Json& args) -> asio::awaitable<Json> {
      calls.emplace_back(fn, args);
      if (rpcError) throw *rpcError;
      co_return Json(nullptr);
    };
    // Read at each call as well: resetting signedIn signs the user out for the store that already
    // exists.
    backend.getUserId = [this]() -> asio::awaitable<std::optional<std::string>> { co_return signedIn; };
    store = std::make_unique<ClientStore>(context(), backend);
  }
  // A member joined `joinedSec` seconds after the epoch.
  void member(const std::string& id, const std::string& name, std::int64_t joinedSec,
              const std::string& status = "active", bool withProfile = true, Json expiresSec = nullptr) {
    // The membership id is "m-" plus the profile id, and tests use it directly, as in "m-a". Times
    // are bound in seconds, while the rows sent to the page carry milliseconds. A null expiry
    // means the membership has no end.
    raw().execute(
        "INSERT INTO gym_memberships (id, gym_id, profile_id, role, status, joined_at, expires_at, created_at, "
        "updated_at) VALUES (?, 'g1', ?, 'client', ?, ?, ?, 0, 0)",
        {"m-" + id, id, status, joinedSec, expiresSec});
    // Leaving the profile out gives a membership whose person is not in the local database; the
    // roster skips such a row.
    if (withProfile)
      raw().execute("INSERT INTO profiles (id, email, full_name, language, created_at) VALUES (?, ?, ?, 'en', 0)",
                    {id, id + "@example.com", name});
  }
  // The plan id is "plan-" plus the profile id. With paidThrough null nothing has been paid, so
  // the cycle start is itself the first due date: a plan starting 2024-03-21 is due on that day.
  void plan(const std::string& profile, const std::string& cycleStart, Json paidThrough = nullptr,
            const std::string& status = "active", double amount = 30, const std::string& currency = "EUR") {
    raw().execute(
        "INSERT INTO gym_member_billing (id, gym_id, profile_id, amount, currency, period, cycle_start, "
        "paid_through, status, created_at, updated_at) VALUES (?, 'g1', ?, ?, ?, 'monthly', ?, ?, ?, 0, 0)",
        {"plan-" + profile, profile, amount, currency, cycleStart, paidThrough, status});
  }
  // A row as the page receives it.
  Json row(const std::string& profile) {
    // Searches the unfiltered roster, so a row is found whatever filter is set. An unknown id
    // gives null.
    for (const auto& r : store->clients())
      if (r.profile.id == profile) return rosterRowJson(r);
    return nullptr;
  }
  // Runs one coroutine to its end on a loop of its own. f is held by value until io.run() returns,
  // which keeps the captures of a coroutine lambda alive while it is suspended.
  template <class F>
  void run(F f) {
    asio::io_context io;
    std::exception_ptr error;
    // An exception ends up in the completion handler, not in the caller. It is kept there and
    // thrown again after the loop, so EXPECT_THROW and catch blocks work around run().
    asio::co_spawn(io, f(), [&](std::exception_ptr e) { error = e; });
    io.run();
    if (error) std::rethrow_exception(error);
  }

  // The backend and the values its callbacks read are declared before the store, so they are
  // destroyed after it.
  ClientBackend backend;
  std::vector<std::pair<std::string, Json>> calls;
  // While set, it makes every backend call throw a copy of this error.
  std::optional<AppError> rpcError;
  std::optional<std::string> signedIn = "owner-1";
  std::unique_ptr<ClientStore> store;
};

// Each member stands for one status, and the join times are chosen so that the load order and the
// rank order differ.
TEST_F(ClientStoreTest, RosterStatusesFollowTheGymsDayAndSortByRank) {
  // 2024-03-20T12:00Z is already 2024-03-21 in the gym's zone (UTC+14).
  member("a", "Ana", 100);  // monthly from 03-21: due today in the gym
  // The cycle start equals the gym's day. Judged by the device's day, 03-20, this plan would still
  // be up to date.
  plan("a", "2024-03-21");
  member("b", "Bruno", 200);  // overdue since February
  // Two due dates have passed by 03-21, 02-10 and 03-10, so 2 x 33.33 = 66.66 is owed.
  plan("b", "2024-02-10", nullptr, "active", 33.33);
  member("c", "Carla", 300, "pending");  // pending beats an overdue plan
  plan("c", "2024-01-01");
  member("d", "Dario", 400);                               // no plan
  // An expiry equal to the current moment already counts as expired, which makes the member
  // inactive.
  member("e", "Elena", 500, "active", true, kNow / 1000);  // expires right now
  member("f", "Fede", 600);                                // paused far behind
  plan("f", "2020-01-01", nullptr, "paused");
  member("g", "Gina", 700);  // another overdue, joined later
  plan("g", "2024-03-01");
  member("h", "Hidden", 800, "active", false);  // profile not in the mirror
  member("i", "Ivo", 900);
  plan("i", "2024-03-22");  // up to date

  store->loadClients("g1");
  const auto& clients = store->clients();
  // Nine memberships were inserted; the one without a profile is left out.
  ASSERT_EQ(clients.size(), 8u);
  EXPECT_EQ(clients[0].profile.id, "i") << "newest join first";
  EXPECT_EQ(store->snapshot()["today"], "2024-03-21");
  const std::map<std::string, std::string> expected = {{"a", "dueToday"}, {"b", "overdue"},  {"c", "pending"},
                                                       {"d", "noPlan"},   {"e", "inactive"}, {"f", "paused"},
                                                       {"g", "overdue"},  {"i", "upToDate"}};
  for (const auto& [id, status] : expected) EXPECT_EQ(row(id)["paymentStatus"], status) << id;
  EXPECT_EQ(row("b")["owedLabel"], "€66.66");
  EXPECT_EQ(row("b")["action"], "registerPayment");
  // A pending member gets the request action even with an overdue plan, because the status decides
  // the action.
  EXPECT_EQ(row("c")["action"], "answerRequest");
  EXPECT_TRUE(row("f")["owedLabel"].is_null()) << "a paused plan shows nothing owed";

  // The default filter sorts by status rank: pending, overdue, due today, up to date, paused,
  // inactive, no plan. Equal ranks keep the newest join first, so "g" (700) comes before "b"
  // (200).
  std::vector<std::string> order;
  for (const RosterRow* r : visibleClients(clients, {})) order.push_back(r->profile.id.value_or(""));
  EXPECT_EQ(order, (std::vector<std::string>{"c", "g", "b", "a", "i", "f", "e", "d"}));
}

TEST_F(ClientStoreTest, FiltersCountsAndViewStates) {
  member("a", "Ana Ruiz", 100);
  plan("a", "2024-01-01");
  member("b", "Bruno", 200, "pending");
  store->loadClients("g1");

  // The search is three spaces and is trimmed to nothing, so the status alone narrows the list to
  // Ana.
  store->setFilter({{"status", "overdue"}, {"search", "   "}});
  auto s = store->snapshot();
  EXPECT_EQ(shownIn(s, store->clients()).size(), 1u);
  EXPECT_EQ(s["statusCounts"]["all"], 2) << "counts ignore the status filter";
  // The search is not given here; the blank one from the call before is expected to stay, as
  // setFilter takes just the keys to change.
  store->setFilter({{"status", "all"}});
  EXPECT_EQ(shownIn(store->snapshot(), store->clients()).size(), 2u) << "a blank search matches everyone";
  EXPECT_EQ(store->snapshot()["viewState"], "table");

  // Upper case finds "Ana Ruiz". Bruno falls out of the counts too, so his pending count drops to
  // 0: the counts follow the search but not the chosen status.
  store->setFilter({{"search", "RUIZ"}});
  s = store->snapshot();
  EXPECT_EQ(s["statusCounts"]["all"], 1);
  EXPECT_EQ(s["statusCounts"]["overdue"], 1);
  EXPECT_EQ(s["statusCounts"]["pending"], 0);
  store->setFilter({{"search", "nobody"}});
  // "noMatch" means there are members but the filter hides them; "empty", further down, means the
  // gym has none.
  EXPECT_EQ(store->snapshot()["viewState"], "noMatch");
  // An unknown status is refused instead of quietly showing an empty list.
  EXPECT_THROW(store->setFilter({{"status", "late"}}), AppError);

  store->setFilter({{"search", ""}});
  raw().execute("DELETE FROM gym_memberships");
  store->loadClients("g1");
  EXPECT_EQ(store->snapshot()["viewState"], "empty");
  // A store that has loaded nothing does not say "empty", since it cannot know that yet.
  EXPECT_EQ(ClientStore(context(), backend).snapshot()["viewState"], "table") << "before the first load";
}

TEST_F(ClientStoreTest, TheExportWritesTheRowsAsShown) {
  member("a", "Ana Ruiz", 100);
  plan("a", "2024-01-01");  // overdue
  member("b", "Bruno Ruiz", 200, "pending");
  member("c", "Carla", 300);
  store->loadClients("g1");
  // Reads the first column of the exported text. The search for the first line break skips the
  // heading. The loop relies on each line, the last included, ending in a line break: "at" then
  // reaches text.size() and the loop stops. Names must hold no comma, because quoting is not
  // undone here.
  auto names = [this] {
    std::vector<std::string> out;
    const std::string text = membersExport(*store, "Iron", i18n, clock)["text"];
    for (std::size_t at = text.find("\r\n") + 2; at < text.size(); at = text.find("\r\n", at) + 2)
      out.push_back(text.substr(at, text.find(',', at) - at));
    return out;
  };
  EXPECT_EQ(names(), (std::vector<std::string>{"Bruno Ruiz", "Ana Ruiz", "Carla"})) << "requests, then overdue";
  // Bruno matches the search but is pending, and Carla matches neither condition, so one row is
  // left.
  store->setFilter({{"search", "ruiz"}, {"status", "overdue"}});
  EXPECT_EQ(names(), (std::vector<std::string>{"Ana Ruiz"}));
  // The row list used inside the program and the index sent to the page must pick the same
  // members.
  EXPECT_EQ(shownIn(store->snapshot(), store->clients()), Json::array({rosterRowJson(*store->visibleRows().at(0))}));
}

TEST_F(ClientStoreTest, RowsCarryTheRosterTextsInTheInterfaceLanguage) {
  member("a", "", 1709251200);                       // 2024-03-01T00:00Z, no full name
  // Nothing is paid, so the oldest unpaid period, the one from 02-10, is the one the form offers
  // to settle.
  plan("a", "2024-02-10", nullptr, "active", 33.5);  // overdue: settles 02-10 first
  member("b", "Bruno", 1710000000);
  plan("b", "2024-03-22", nullptr, "active", 30);  // up to date, a whole fee
  member("p", "Pia", 1710936000, "pending");
  struct Case {
    const char* language;
    const char* joined;
    const char* amountField;
    const char* settles;
    const char* paid;
  };
  // The two days of each case tell the date orders apart: 1 March is 3/1 in English and 1/3 in
  // Spanish and Italian.
  for (const Case& c : {Case{"en", "3/1/2024", "Amount (EUR)", "2/10/2024", "€12.50"},
                        Case{"es", "1/3/2024", "Monto (EUR)", "10/2/2024", "12,50\u00a0€"},
                        Case{"it", "1/3/2024", "Importo (EUR)", "10/2/2024", "12,50\u00a0€"}}) {
    i18n.changeLanguage(c.language);
    // rosterRowJson is given a row and no language, so the texts are already in the row. A new
    // language therefore needs a fresh load before row() shows it.
    store->loadClients("g1");
    const Json a = row("a");
    EXPECT_EQ(a["displayName"], "a@example.com") << "no full name: the e-mail";
    // The table holds 1709251200 seconds; the page gets the same moment times 1000.
    EXPECT_EQ(a["joinedAtMs"], 1709251200000);
    EXPECT_EQ(a["joinedLabel"], c.joined) << c.language;
    // The input value keeps the decimal point and the plain date in each language, as it is data
    // for the form. Just the two labels are translated.
    EXPECT_EQ(a["duesForm"], (Json{{"amountInput", "33.5"},
                                   {"amountFieldLabel", c.amountField},
                                   {"periodStart", "2024-02-10"},
                                   {"periodStartLabel", c.settles}}))
        << c.language;
    EXPECT_EQ(paidAmountLabel(12.5, "EUR", c.language), c.paid) << c.language;
  }
  // A fee of 30 is written "30" and not "30.0", while 33.5 above keeps its decimal.
  EXPECT_EQ(row("b")["duesForm"]["amountInput"], "30") << "a whole fee shows no decimals";
  // For an up-to-date plan the form offers the coming period, here the one starting the day after
  // the gym's today.
  EXPECT_EQ(row("b")["duesForm"]["periodStart"], "2024-03-22");
  EXPECT_EQ(row("p")["displayName"], "Pia");
  // Without a plan there is nothing to settle, so the form is null and not an object with blank
  // fields.
  EXPECT_TRUE(row("p")["duesForm"].is_null());
  EXPECT_EQ(paidAmountLabel(12.5, "EURO", "en"), "12.5 EURO") << "a code that cannot be formatted";

  // This is a copy, so the checks on it further down still see the state from before the search
  // was set.
  const Json s = store->snapshot();
  EXPECT_EQ(s["deviceToday"], "2024-03-20") << "the device's day, while the gym's is already the 21st";
  ASSERT_EQ(s["statusOptions"].size(), 8u);
  // The position in the list is part of the check: the page shows the options in this order, with
  // "all" first.
  EXPECT_EQ(s["statusOptions"][0], (Json{{"value", "all"}, {"labelKey", "clients.filters.all"}, {"count", 3}}));
  EXPECT_EQ(s["statusOptions"][3], (Json{{"value", "overdue"}, {"labelKey", "status.overdue"}, {"count", 1}}));
  store->setFilter({{"search", "pia"}});
  EXPECT_EQ(store->snapshot()["statusOptions"][0]["count"], 1) << "the counts follow the search";

  EXPECT_EQ(s["defaultCurrency"], "EUR") << "a new plan's currency is the gym's";
  // Loading an unknown gym is no error: it gives an empty roster and the fallback currency.
  store->loadClients("g-not-pulled");
  EXPECT_EQ(store->snapshot()["defaultCurrency"], "USD") << "no gym row (and no members) yet";
}

TEST_F(ClientStoreTest, ARelabelReadsTheRosterAgainInTheNewLanguage) {
  member("a", "Ana", 1709251200);  // 2024-03-01T00:00Z
  plan("a", "2024-02-10", nullptr, "active", 33.5);
  member("b", "Bruno", 1710000000);
  std::vector<Json> published;
  std::vector<Json> rows;
  // The store is built again with its two outputs connected: the small state arrives as Json, the
  // rows arrive as text already serialised. Both are kept in order, so the tests can tell how
  // often each was sent.
  store = std::make_unique<ClientStore>(
      context(), backend, [&published](const Json& s) { published.push_back(s); },
      [&rows](const std::string& text) { rows.push_back(Json::parse(text)); });

  store->relabel();
  ASSERT_EQ(published.size(), 1u) << "nothing loaded: the state is published as it is";
  EXPECT_EQ(published.back()["loaded"], false);

  i18n.changeLanguage("en");
  store->loadClients("g1");
  // Remembers how many row messages the load caused, so the next checks count just what the filter
  // change and the relabel add.
  const std::size_t rowsSent = rows.size();
  store->setFilter({{"search", "ana"}});
  EXPECT_EQ(rows.size(), rowsSent) << "a filter change sends the small state alone";
  // The state refers to its rows by version. A page that holds other rows can tell from this that
  // the index does not fit them.
  EXPECT_EQ(published.back()["rowsVersion"], rows.back()["version"]);
  EXPECT_FALSE(published.back().contains("clients"));
  i18n.changeLanguage("es");
  // A relabel changes the texts inside the rows, so the rows go out again under a new version,
  // unlike after a filter change.
  store->relabel();
  const Json s = published.back();
  ASSERT_EQ(rows.size(), rowsSent + 1);
  EXPECT_EQ(s["rowsVersion"], rows.back()["version"]) << "the state names the rows it indexes";
  // An assertion and not an expectation, because the next line takes the first element.
  ASSERT_EQ(shownIn(s, rows.back()["clients"]).size(), 1u) << "the filter stays";
  const Json a = shownIn(s, rows.back()["clients"])[0];
  EXPECT_EQ(a["joinedLabel"], "1/3/2024");
  EXPECT_EQ(a["duesForm"]["amountFieldLabel"], "Monto (EUR)");
  EXPECT_EQ(a["duesForm"]["periodStartLabel"], "10/2/2024");
  // Two periods of 33.5 are owed, those of 02-10 and 03-10. Their sum is the whole amount 67, so
  // it is shown without decimals.
  EXPECT_EQ(a["owedLabel"], "67\u00a0€");
  EXPECT_EQ(s["loading"], false);

  store->reset();
  // Taken after the reset, which may publish by itself, so the difference of one belongs to the
  // relabel.
  const std::size_t count = published.size();
  store->relabel();
  EXPECT_EQ(published.size(), count + 1);
  // The reset also drops which gym was loaded: the relabel publishes a state but does not bring
  // back the members still in the database.
  EXPECT_TRUE(rows.back()["clients"].empty()) << "after a reset nothing is read back";
  EXPECT_EQ(published.back()["rowsVersion"], rows.back()["version"]);
}

// The version counts changes of the rows, not loads. A page can therefore keep what it has while
// the version stays the same.
TEST_F(ClientStoreTest, AReloadThatFindsTheSameRowsSendsThemNotAgain) {
  member("a", "Ana", 1709251200);
  std::vector<Json> published;
  std::vector<Json> rows;
  store = std::make_unique<ClientStore>(
      context(), backend, [&published](const Json& s) { published.push_back(s); },
      [&rows](const std::string& text) { rows.push_back(Json::parse(text)); });

  store->loadClients("g1");
  ASSERT_EQ(rows.size(), 1u);
  store->loadClients("g1");
  EXPECT_EQ(rows.size(), 1u) << "the same rows are not sent again";
  EXPECT_EQ(published.back()["rowsVersion"], rows.back()["version"]) << "the state still names the rows sent";
  // The text handed out on request equals the last one sent, version included, so a page that asks
  // late is on the same footing as one that listened.
  EXPECT_EQ(Json::parse(store->rowsText()), rows.back());

  member("b", "Bruno", 1710000000);
  store->loadClients("g1");
  ASSERT_EQ(rows.size(), 2u) << "changed rows are sent";
  EXPECT_EQ(rows.back()["clients"].size(), 2u);
  // Three loads ran but the rows changed once after the first, so the version rises by one and not
  // by two.
  EXPECT_EQ(rows.back()["version"], rows.front()["version"].get<int>() + 1);
  EXPECT_EQ(published.back()["rowsVersion"], rows.back()["version"]);
}

// The names are picked for what a JSON writer can get wrong: quotes, backslashes, control
// characters, letters outside ASCII, an emoji and broken UTF-8. The plans add amounts, nulls and
// the different statuses.
TEST_F(ClientStoreTest, TheRowsStateIsWrittenAsTheSerialiserWouldWriteIt) {
  // The gym's day is 2024-03-21.
  member("a", "Zoë \"Z\" O'Neil \\ Ñandú", 100);
  plan("a", "2024-02-10", nullptr, "active", 33.33);                          // overdue two periods
  // The expiry lies after the fixture's current time, so the member is still active and gets
  // "noPlan", not "inactive". It also puts a number where the others have null.
  member("b", "Ivo\t\n\r\b\f\x01\x1f\x7f", 200, "active", true, 1712345678);  // no plan
  member("c", "名前 💪", 300);
  plan("c", "2020-01-01", nullptr, "paused");
  // 0xC3 opens a two-byte letter but a space follows, and 0xFF occurs nowhere in UTF-8. Each of
  // the two bytes is expected to come out as one U+FFFD.
  member("d", "Bad \xC3 name \xFF", 400);                 // not UTF-8
  plan("d", "2024-03-21", nullptr, "active", 30, "USD");  // due today, a whole fee
  member("e", "Pia", 500, "pending");
  plan("e", "2024-01-01");
  store->loadClients("g1");
  const std::string text = store->rowsText();
  const Json state = Json::parse(text);  // throws on text that is not JSON or not UTF-8
  // The text is parsed and written again by the library, compact, with letters outside ASCII left
  // as they are and broken bytes replaced. A different spacing, escape or number form in the
  // store's text would show here.
  EXPECT_EQ(state.dump(-1, ' ', false, Json::error_handler_t::replace), text) << "byte for byte";
  ASSERT_EQ(state["clients"].size(), 5u);

  struct Case {
    const char* id;
    const char* name;
    const char* status;
    // Json and not a string, so that "nothing owed" can be expected as null.
    Json owedLabel;
    const char* action;
    bool hasPlan;
  };
  // The row for "a" owes two periods, 02-10 and 03-10. "d" is due today: a payment can be
  // registered, but there is no owed label yet. "e" has a plan unpaid since January, yet being
  // pending hides the debt and changes the action.
  const Case cases[] = {
      {"a", "Zoë \"Z\" O'Neil \\ Ñandú", "overdue", "€66.66", "registerPayment", true},
      {"b", "Ivo\t\n\r\b\f\x01\x1f\x7f", "noPlan", nullptr, "", false},
      {"c", "名前 💪", "paused", nullptr, "", true},
      {"d", "Bad \uFFFD name \uFFFD", "dueToday", nullptr, "registerPayment", true},
      {"e", "Pia", "pending", nullptr, "answerRequest", true},
  };
  for (const Case& c : cases) {
    // The row is looked up by id because the load order, newest join first, is the reverse of the
    // table above.
    const auto at = std::find_if(store->clients().begin(), store->clients().end(),
                                 [&c](const RosterRow& r) { return r.profile.id == c.id; });
    // The iterator is dereferenced right below, so a missing row must end the test here.
    ASSERT_NE(at, store->clients().end()) << c.id;
    const RosterRow& kept = *at;
    // The same position is used in both lists: the rows are sent in the order of clients().
    const Json& sent = state["clients"][at - store->clients().begin()];
    EXPECT_EQ(sent["profile"]["fullName"], c.name) << c.id;
    EXPECT_EQ(sent["displayName"], c.name) << c.id;
    EXPECT_EQ(sent["paymentStatus"], c.status) << c.id;
    EXPECT_EQ(sent["owedLabel"], c.owedLabel) << c.id;
    EXPECT_EQ(sent["action"], c.action) << c.id;
    EXPECT_EQ(sent["duesForm"].is_object(), c.hasPlan) << c.id;
    // The records are those the member detail sends.
    EXPECT_EQ(sent["membership"], membershipRecord(kept.membership)) << c.id;
    // The sent name of "d" has U+FFFD where the kept one has broken bytes, so the two records
    // cannot be equal.
    if (std::string(c.id) != "d") EXPECT_EQ(sent["profile"], profileRecord(kept.profile)) << c.id;
    EXPECT_EQ(sent["billing"], kept.billing ? duesPlanRecord(*kept.billing) : Json(nullptr)) << c.id;
    // joinedAt counts in milliseconds, as the page's field does, so no factor is needed.
    EXPECT_EQ(sent["joinedAtMs"], kept.membership.joinedAt->time_since_epoch().count()) << c.id;
  }
  EXPECT_EQ(state["version"], 1);
}

TEST_F(ClientStoreTest, SearchIgnoresTheCaseOfAccentedLetters) {
  member("a", "ÁNGELA MUÑOZ", 100);
  member("b", "Ana Ruiz", 200);
  store->loadClients("g1");
  // Folding the case of ASCII letters alone would miss "ángela" in "ÁNGELA". The cases also cover
  // a match inside the name, a single letter and a full name.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"ángela", {"a"}}, {"Ángela Muñoz", {"a"}},
      {"MUÑ", {"a"}},    {"\u00a0muñoz\u2003", {"a"}},  // no-break and em spaces are trimmed
      {"ana", {"b"}},    {"ñ", {"a"}},
  };
  for (const auto& [search, ids] : cases) {
    store->setFilter({{"search", search}});
    const Json snapshot = store->snapshot();
    std::vector<std::string> shown;
    for (const auto& r : shownIn(snapshot, store->clients())) shown.push_back(r["profile"]["id"]);
    // The full list of ids is compared, so a search that finds too many members fails as well.
    EXPECT_EQ(shown, ids) << search;
  }
}

TEST_F(ClientStoreTest, RegisterDuesPaymentQueuesTheCallAndMirrorsItsEffect) {
  member("a", "Ana", 100);
  plan("a", "2024-01-31");
  // The roster was not loaded before: the payment reads the plan from the database, then fills the
  // roster itself, which the last check uses.
  EXPECT_EQ(store->registerDuesPayment("g1", "owner-1", "a", {"cat-1", 30, "2024-03-20"}),
            (Json{{"amountLabel", "€30"}, {"transactionDate", "2024-03-20"}}));

  ASSERT_EQ(sync.queued.size(), 1u);
  // These names refer into the queue entry, so they hold as long as the queue is not changed.
  const auto& [fn, args] = sync.queued[0];
  EXPECT_EQ(fn, "register_dues_payment");
  EXPECT_EQ(args["p_billing_id"], "plan-a");
  EXPECT_EQ(args["p_paid_on"], "2024-03-20");
  // The key that lets the server recognise a repeated call is also the id of the local payment
  // row. The rollback of a refused call finds the row by it.
  const std::string key = args["p_idempotency_key"];
  // pending_sync is 0 although the row is new here: the queued call creates the payment on the
  // server, and pushing the row as well would send it twice.
  EXPECT_EQ(
      cell("SELECT amount || ' ' || currency || ' ' || source || ' ' || pending_sync || ' ' || client_id || ' ' || "
           "recorded_by FROM gym_finances WHERE id = ?",
           {key}),
      "30.0 EUR dues 0 a owner-1");
  // The first due date is 01-31. One month on there is no 31st, so the second falls on the last
  // day of February, the 29th in 2024.
  EXPECT_EQ(cell("SELECT paid_through || ' ' || pending_sync FROM gym_member_billing WHERE id = 'plan-a'"),
            "2024-02-29 0")
      << "a plan with nothing paid advances to its second due date, not flagged for push";
  // Neither the payment nor the plan is marked for pushing; the store asks for one background
  // sync, which carries the queue.
  EXPECT_TRUE(sync.marked.empty());
  EXPECT_EQ(sync.backgroundSyncs, 1);
  EXPECT_EQ(row("a")["billing"]["paidThrough"], "2024-02-29");
}

TEST_F(ClientStoreTest, RegisterDuesPaymentRefusalsQueueNothing) {
  member("a", "Ana", 100);
  plan("a", "2024-01-31", nullptr, "paused");
  member("b", "Bruno", 200);
  member("c", "Carla", 300);
  // The lower-case code is the point of this row: "eur" is not accepted as a currency code.
  plan("c", "2024-01-31", nullptr, "active", 30, "eur");
  struct Case {
    const char* name;
    std::string profile;
    PaymentInput payment;
    std::string message;  // or the field of an input error
  };
  const std::vector<Case> cases = {
      {"paused plan", "a", {"cat", 30, "2024-03-20"}, "dues_plan_paused"},
      {"no plan", "b", {"cat", 30, "2024-03-20"}, "dues_plan_missing"},
      {"empty paid-on date", "c", {"cat", 30, ""}, "transactionDate"},
      {"plan currency not a code", "c", {"cat", 30, "2024-03-20"}, "currency"},
  };
  for (const auto& c : cases) {
    // ADD_FAILURE does not throw, so an accepted payment is reported and the loop goes on with the
    // next case.
    try {
      store->registerDuesPayment("g1", "owner-1", c.profile, c.payment);
      ADD_FAILURE() << c.name;
    } catch (const AppError& e) {
      // Input errors name a field and are matched by it; the others have none and are matched by
      // their text. The paused plan thus gives "dues_plan_paused", the empty date
      // "transactionDate".
      EXPECT_EQ(e.field().empty() ? std::string(e.what()) : e.field(), c.message) << c.name;
    }
  }
  // The refusals must come before anything is queued or written, otherwise a payment would remain
  // for a call that failed.
  EXPECT_TRUE(sync.queued.empty());
  EXPECT_EQ(cell("SELECT count(*) FROM gym_finances"), 0);

  // What the dialog sends is read the same way.
  const std::vector<std::pair<Json, std::string>> inputs = {
      {{{"categoryId", "c"}, {"amount", "12,50"}, {"transactionDate", ""}}, "transactionDate"},
      {{{"categoryId", "c"}, {"amount", "0"}, {"transactionDate", "2024-03-01"}}, "amount"},
      {{{"categoryId", ""}, {"amount", "5"}, {"transactionDate", "2024-03-01"}}, "categoryId"},
  };
  // Each input has one wrong value and is valid otherwise, so the field named in the error shows
  // which check spoke. The first also shows that "12,50" passes as an amount.
  for (const auto& [json, field] : inputs) {
    try {
      paymentInputFromJson(json);
      ADD_FAILURE() << json.dump();
    } catch (const AppError& e) {
      EXPECT_EQ(e.field(), field);
    }
  }
  EXPECT_DOUBLE_EQ(
      paymentInputFromJson({{"categoryId", "c"}, {"amount", "12,50"}, {"transactionDate", "2024-03-01"}}).amount, 12.5);
}

TEST_F(ClientStoreTest, AQueueFailureReachesTheCallerAndWritesNothing) {
  member("a", "Ana", 100);
  plan("a", "2024-01-31");
  // Makes the sync double refuse the call, as if the queue itself could not be written.
  sync.failEnqueue = true;
  EXPECT_THROW(store->registerDuesPayment("g1", "owner-1", "a", {"cat", 30, "2024-03-20"}), std::runtime_error);
  // No payment row and no moved date may stay behind: with no call in the queue, nothing would
  // ever send or roll them back.
  EXPECT_EQ(cell("SELECT count(*) FROM gym_finances"), 0);
  EXPECT_TRUE(cell("SELECT paid_through FROM gym_member_billing").is_null());

  // For a first payment the plan stays saved and the answer is "failed".
  member("b", "Bruno", 200);
  // Here the failure is an answer and not an exception. saveDuesPlan returns "queued" or "failed"
  // for the first payment and "none" when it takes none.
  EXPECT_EQ(store->saveDuesPlan("g1", "b", {30, "EUR", "monthly", "2024-03-01"}, FirstPayment{"cat", "owner-1"}),
            "failed");
  EXPECT_EQ(cell("SELECT count(*) FROM gym_member_billing WHERE profile_id = 'b'"), 1);
}

TEST_F(ClientStoreTest, SaveDuesPlanRevivesARecentRemovalAndGuardsThePaidPeriods) {
  member("a", "Ana", 100);
  plan("a", "2024-01-10", "2024-03-10", "paused");

  // The inner catch checks the text and throws again, so that EXPECT_THROW can check the type as
  // well.
  EXPECT_THROW(
      try {
        store->saveDuesPlan("g1", "a", {40, "EUR", "monthly", "2024-03-11"}, std::nullopt);
      } catch (const AppError& e) {
        EXPECT_STREQ(e.what(), "dues_cycle_start_after_paid_through");
        throw;
      },
      AppError);
  // The limit is inclusive: a cycle start of 03-10 equals the paid-through date and is accepted,
  // while 03-11 above is refused.
  EXPECT_EQ(store->saveDuesPlan("g1", "a", {40, "EUR", "monthly", "2024-03-10"}, FirstPayment{"cat", "owner-1"}),
            "none")
      << "an existing plan gets no first payment";
  // pending_sync is 1 here, unlike after a payment: an edited plan is pushed as a row of its own.
  EXPECT_EQ(cell("SELECT status || ' ' || amount || ' ' || pending_sync FROM gym_member_billing"), "paused 40.0 1")
      << "editing a paused plan keeps it paused";

  store->removeDuesPlan("g1", "a");
  // A removal asks for a delayed sync, which leaves time to take it back locally before the server
  // hears of it.
  EXPECT_EQ(sync.deferredSyncs, 1);
  EXPECT_EQ(row("a")["paymentStatus"], "noPlan");
  // Five seconds after the removal the plan can still be revived; at 8001 milliseconds, further
  // down, it no longer can.
  clock.advance(5000);
  // A removed plan does not count as an existing one, so this time the first payment is taken, and
  // the paused plan comes back active.
  EXPECT_EQ(store->saveDuesPlan("g1", "a", {50, "USD", "monthly", "2024-01-10"}, FirstPayment{"cat", "owner-1"}),
            "queued");
  // The count of 1 and the old id show that the removed row is used again and no second one is
  // inserted beside it.
  EXPECT_EQ(cell("SELECT count(*) || ' ' || id || ' ' || status || ' ' || coalesce(deleted_at, 'live') FROM "
                 "gym_member_billing"),
            "1 plan-a active live");
  // The first payment advances from the revived plan's own paid-through.
  EXPECT_EQ(cell("SELECT paid_through FROM gym_member_billing"), "2024-04-10");
  ASSERT_EQ(sync.queued.size(), 1u);
  EXPECT_EQ(sync.queued[0].first, "create_dues_plan_with_first_payment");
  EXPECT_EQ(sync.queued[0].second["p_billing_id"], "plan-a");
  // The payment is dated on the plan's cycle start, not on the current day, and takes the plan's
  // new currency.
  EXPECT_EQ(cell("SELECT transaction_date || ' ' || currency FROM gym_finances WHERE id = ?",
                 {sync.queued[0].second["p_idempotency_key"]}),
            "2024-01-10 USD");

  sync.queued.clear();  // the first payment has been sent
  store->removeDuesPlan("g1", "a");
  // Just past the time for a revival: saving is refused while the removal is on its way to the
  // server, so the two cannot overtake each other.
  clock.advance(8001);
  try {
    store->saveDuesPlan("g1", "a", {50, "USD", "monthly", "2024-01-10"}, std::nullopt);
    FAIL();
  } catch (const AppError& e) {
    EXPECT_STREQ(e.what(), "dues_plan_removal_syncing");
  }
  // A removed plan cannot be paused either; the call fails instead of changing the deleted row.
  EXPECT_THROW(store->setDuesPaused("g1", "a", true), AppError);
  EXPECT_THROW(duesPlanValuesFromJson(
                   {{"amount", "10"}, {"currency", "EURO"}, {"period", "monthly"}, {"cycleStart", "2024-01-01"}}),
               InputError);
}

TEST_F(ClientStoreTest, ANewPlanWithAFirstPaymentStartsUpToDate) {
  member("a", "Ana", 100);
  // The payment covers the period from 03-21, so the paid-through date moves one month to 04-21.
  // Without it the plan would be due today.
  EXPECT_EQ(store->saveDuesPlan("g1", "a", {30, "EUR", "monthly", "2024-03-21"}, FirstPayment{"cat", "owner-1"}),
            "queued");
  EXPECT_EQ(row("a")["paymentStatus"], "upToDate");
  EXPECT_EQ(row("a")["billing"]["paidThrough"], "2024-04-21");
  sync.queued.clear();  // the first payment has been sent
  store->setDuesPaused("g1", "a", true);
  EXPECT_EQ(row("a")["paymentStatus"], "paused");
}

// While a payment taken offline is still queued, the rows that mirror it are
// the call's: the plan a first payment sets up and the payment's transaction
// can be neither changed nor deleted, and the refusal says why.
TEST_F(ClientStoreTest, RowsOfAPaymentStillBeingSentAreNotChangedMeanwhile) {
  // Built on the same context, so it sees the same tables and the same queue as the client store.
  FinanceStore finance(context());
  member("a", "Ana", 100);
  member("b", "Bruno", 200);
  plan("b", "2024-01-31");
  // Sets up the two kinds of queued payment: the first call creates a plan together with its
  // payment, the second pays an existing plan. Their order in the queue is relied on below.
  ASSERT_EQ(store->saveDuesPlan("g1", "a", {30, "EUR", "monthly", "2024-03-01"}, FirstPayment{"cat", "owner-1"}),
            "queued");
  store->registerDuesPayment("g1", "owner-1", "b", {"cat", 30, "2024-03-20"});
  ASSERT_EQ(sync.queued.size(), 2u);
  // The store makes up the new plan's id and the keys itself, so they are read from the queued
  // calls.
  const std::string planId = sync.queued[0].second["p_billing_id"];
  const std::string firstKey = sync.queued[0].second["p_idempotency_key"];
  const std::string paymentKey = sync.queued[1].second["p_idempotency_key"];
  // Takes every column of both tables, sorted by id, so a write to any field by a refused
  // operation changes the text.
  auto snapshotOf = [&] {
    std::string all;
    for (const char* sql : {"SELECT * FROM gym_member_billing ORDER BY id", "SELECT * FROM gym_finances ORDER BY id"})
      for (const auto& r : rows(sql)) all += r.dump() + "\n";
    return all;
  };
  const std::string before = snapshotOf();
  // Setting up may have marked rows already, so the later check compares with this number and not
  // with zero.
  const std::size_t markedBefore = sync.marked.size();

  struct Case {
    const char* name;
    std::function<void()> op;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"edit the plan",
       [&] {
         store->saveDuesPlan("g1", "a", {45, "EUR", "monthly", "2024-03-01"}, std::nullopt);
       },
       "dues_plan_payment_sending"},
      {"pause the plan", [&] { store->setDuesPaused("g1", "a", true); }, "dues_plan_payment_sending"},
      {"remove the plan", [&] { store->removeDuesPlan("g1", "a"); }, "dues_plan_payment_sending"},
      {"edit the first payment",
       [&] {
         finance.updateTransaction(firstKey, {{"amount", 10}});
       },
       "dues_payment_sending"},
      {"delete the first payment", [&] { finance.deleteTransaction(firstKey); }, "dues_payment_sending"},
      {"edit the payment",
       [&] {
         // A change of the description alone is refused too, although it touches neither the
         // amount nor the date.
         finance.updateTransaction(paymentKey, {{"description", "cash"}});
       },
       "dues_payment_sending"},
      {"delete the payment", [&] { finance.deleteTransaction(paymentKey); }, "dues_payment_sending"},
  };
  for (const auto& c : cases) {
    try {
      c.op();
      ADD_FAILURE() << c.name << " was accepted";
    } catch (const AppError& e) {
      // Here the refusal is matched by its code, which is what the user text is chosen by.
      EXPECT_EQ(e.code(), c.code) << c.name;
    }
  }
  EXPECT_EQ(snapshotOf(), before) << "nothing written";
  EXPECT_EQ(sync.marked.size(), markedBefore);
  // A refused removal must not leave a delayed sync behind.
  EXPECT_EQ(sync.deferredSyncs, 0);

  // The user is told, in each language, that the payment is still being sent.
  for (const auto& [language, fragment] : std::vector<std::pair<std::string, std::string>>{
           {"en", "still being sent"}, {"es", "todavía se está enviando"}, {"it", "ancora in fase di invio"}}) {
    // Both codes have a text of their own, so each is searched for the fragment that tells the
    // user what to wait for.
    i18n.changeLanguage(language);
    for (const char* code : {"dues_payment_sending", "dues_plan_payment_sending"})
      EXPECT_NE(i18n::toUserMessage(i18n, RefusalError(code)).find(fragment), std::string::npos)
          << language << " " << code;
  }

  // Sent: the rows are the desk's again.
  sync.queued.clear();
  // Emptying the queue was enough to allow these operations, so the block comes from the queue
  // itself and not from a flag kept in the rows.
  store->setDuesPaused("g1", "a", true);
  finance.updateTransaction(paymentKey, {{"description", "cash"}});
  finance.deleteTransaction(firstKey);
  EXPECT_EQ(cell("SELECT status FROM gym_member_billing WHERE id = ?", {planId}), "paused");
  EXPECT_EQ(cell("SELECT description FROM gym_finances WHERE id = ?", {paymentKey}), "cash");
  // Deleting a transaction keeps the row and sets its deletion time.
  EXPECT_FALSE(cell("SELECT deleted_at FROM gym_finances WHERE id = ?", {firstKey}).is_null());
}

TEST_F(ClientStoreTest, RollbackRemovesTheOptimisticRowAndNamesThePlan) {
  std::vector<std::string> deleted;
  std::vector<std::pair<std::string, Json>> failures;
  // Both operations just record what they are asked to do, so the test sees the rollback's
  // decisions without a database.
  sync::RollbackOps ops;
  ops.hardDeleteRow = [&](const std::string& table, const std::string& id) { deleted.push_back(table + ":" + id); };
  ops.recordFailure = [&](const std::string& table, const Json& row, std::exception_ptr) {
    failures.emplace_back(table, row);
  };
  auto call = [](std::string fn, Json args) {
    sync::QueuedRpc c;
    c.id = "call-9";
    c.fn = std::move(fn);
    c.args = std::move(args);
    return c;
  };
  // The key names the optimistic payment row, as when the payment was registered. The plan itself
  // is not deleted; it is the row the failure is recorded against.
  rollbackDuesRpc(call("create_dues_plan_with_first_payment",
                       {{"p_billing_id", "plan-a"}, {"p_idempotency_key", "k1"}}),
                  nullptr, ops);
  rollbackDuesRpc(call("register_dues_payment", {{"p_idempotency_key", "k2"}}), nullptr, ops);
  // A call that is not about dues is left alone: it adds neither a deletion nor a failure to the
  // lists below.
  rollbackDuesRpc(call("book_service_appointment", {{"p_idempotency_key", "k3"}}), nullptr, ops);
  EXPECT_EQ(deleted, (std::vector<std::string>{"gym_finances:k1", "gym_finances:k2"}));
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0].second["id"], "plan-a");
  // The second call carries no plan id, so the failure falls back to the id of the call and still
  // points at something.
  EXPECT_EQ(failures[1].second["id"], "call-9") << "without a plan id the call's own id";
}

TEST_F(ClientStoreTest, MembershipAnswersMapTheBackendRefusals) {
  member("a", "Ana", 100, "pending");
  // The lambda just passes on the store's coroutine; run() starts it and waits for its end.
  run([&]() { return store->approveClient("g1", "m-a"); });
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, "approve_gym_member");
  EXPECT_EQ(calls[0].second, (Json{{"p_membership_id", "m-a"}}));
  // An accepted answer waits for a sync before it returns, since the server makes the change. The
  // roster is then read again, which is why it holds one row without a load here.
  EXPECT_EQ(sync.awaitedSyncs, 1);
  EXPECT_EQ(store->clients().size(), 1u);

  // The first two codes are turned into refusals the user can understand. The third is not about
  // the membership, so its error passes through with its own text.
  const std::vector<std::pair<std::string, std::string>> codes = {{"P0002", "membership_not_pending"},
                                                                  {"42501", "membership_not_allowed"},
                                                                  {"08006", "boom"}};
  for (const auto& [code, message] : codes) {
    rpcError = AppError(ErrorKind::Postgrest, "boom", code);
    try {
      run([&]() { return store->rejectClient("g1", "m-a"); });
      ADD_FAILURE() << code;
    } catch (const AppError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
  EXPECT_EQ(sync.awaitedSyncs, 1) << "a refused answer does not sync";
}

TEST_F(ClientStoreTest, InviteCodes) {
  // The codes are random, so one sample proves little; fifty make a wrong length or a letter
  // outside the alphabet likely to show.
  for (int i = 0; i < 50; ++i) {
    const std::string code = newInviteCode();
    ASSERT_EQ(code.size(), 6u);
    EXPECT_EQ(code.find_first_not_of(kInviteAlphabet), std::string::npos) << code;
  }
  struct Case {
    // Json because the values may come as form text or as a number or null; the last case uses the
    // latter two.
    Json days, maxUses;
    const char* field;  // empty when accepted
  };
  // The accepted cases all use 7 days, which the fixed expiry check in the loop relies on.
  const std::vector<Case> cases = {{"0", "1", "daysValid"}, {"-2", "1", "daysValid"}, {"abc", "1", "daysValid"},
                                   {"7", "0", "maxUses"},   {"7", "x", "maxUses"},    {"7", "", ""},
                                   {7, nullptr, ""}};
  for (const auto& c : cases) {
    try {
      const auto limits = inviteCodeLimits(c.days, c.maxUses, kNow);
      // Reached when the limits were accepted, so a case that names a field fails here.
      EXPECT_STREQ(c.field, "") << c.days << " " << c.maxUses;
      // One day is 86400000 milliseconds, so seven days add 604800000 to the current time.
      EXPECT_EQ(limits.expiresAtMs, kNow + 7 * 86400000LL);
      EXPECT_FALSE(limits.maxUses) << "blank means unlimited";
    } catch (const AppError& e) {
      EXPECT_EQ(e.field(), c.field) << c.days << " " << c.maxUses;
    }
  }

  Json code;
  // The result is written through the captured reference and is complete when run() returns.
  run([&]() -> asio::awaitable<void> { code = co_await store->generateInviteCode("g1", kNow + 1000, 3); });
  EXPECT_EQ(code["createdBy"], "owner-1");
  // The expiry is one second after the current time. Its label shows the 20th, although the gym's
  // own day is already the 21st.
  EXPECT_EQ(code["expiresAtLabel"], "3/20/2024");
  EXPECT_EQ(code["currentUses"], 0);
  // Unlike a dues payment, a code has no queued call: the row is flagged and marked so that the
  // sync pushes it.
  EXPECT_EQ(cell("SELECT code || ' ' || max_uses || ' ' || pending_sync FROM gym_invite_codes WHERE id = ?",
                 {code["id"]}),
            code["code"].get<std::string>() + " 3 1");
  EXPECT_EQ(sync.marked.back().first, "gym_invite_codes");

  signedIn.reset();
  EXPECT_THROW(run([&]() -> asio::awaitable<void> { co_await store->generateInviteCode("g1", kNow, std::nullopt); }),
               AppError);
  // The signed-out attempt is refused before anything is written, so the one code from above is
  // still alone.
  EXPECT_EQ(cell("SELECT count(*) FROM gym_invite_codes"), 1);
}

}  // namespace
}  // namespace gym::stores::test
