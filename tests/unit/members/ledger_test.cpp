// The ledger as the finance store shows it: the month's rows, totals in the
// gym currency, filters, member names, labels, and both CSV exports.
#include <gtest/gtest.h>

#include "stores/client_store.hpp"
#include "stores/csv_export.hpp"
#include "stores/finance_store.hpp"
#include "unit/members/store_fixture.hpp"

namespace gym::stores::test {
namespace {

// Every field the rules read is set here. The defaults describe a built-in, active category, so an
// archived one has to spell out isDefault as well, as in cat("x", "extra_class", "income", true,
// true).
db::FinanceCategory cat(const char* id, const char* name, const char* type, bool isDefault = true,
                        bool archived = false) {
  db::FinanceCategory c;
  c.id = id;
  c.name = name;
  c.type = type;
  c.isDefault = isDefault;
  c.archived = archived;
  return c;
}
db::Gym gymRecord(const char* id, const char* name, const char* currency) {
  db::Gym g;
  g.id = id;
  g.name = name;
  g.currency = currency;
  return g;
}
// Rows start without a client or a description because the pure rules tested below look at
// category, amount, currency and date. The currency defaults to USD, so a row in another currency
// stands out where it is written.
FinanceTransaction tx(const char* id, const char* date, const char* categoryId, double amount,
                      const char* currency = "USD") {
  FinanceTransaction t;
  t.id = id;
  t.categoryId = categoryId;
  t.amount = amount;
  t.currency = currency;
  t.transactionDate = date;
  t.source = "manual";
  return t;
}
// The result holds pointers into the vector passed in, not copies. That vector must outlive the
// result and must not grow while the result is in use, so the tests keep their rows in named const
// vectors.
FinanceRows all(const std::vector<FinanceTransaction>& rows) {
  FinanceRows out;
  for (const auto& r : rows) out.push_back(&r);
  return out;
}

TEST(LedgerRules, TotalsKeepToTheGymCurrencyAndKnownCategories) {
  // "old" is archived but present, while "gone", used by row d, is in no category at all. The two
  // must behave differently: the archived one is still summed, the missing one is not.
  const FinanceCategories categories = {cat("in", "membership", "income"), cat("out", "rent", "expense"),
                                        cat("old", "other_income", "income", true, true)};
  const std::vector<FinanceTransaction> rows = {tx("a", "2024-03-01", "in", 100), tx("b", "2024-03-31", "out", 40.5),
                                                tx("c", "2024-03-10", "in", 999, "EUR"),
                                                tx("d", "2024-03-11", "gone", 7), tx("e", "2024-03-12", "old", 10)};
  struct Case {
    const char* currency;
    double income, expense, balance;
  };
  // In USD the income is 100 + 10 = 110, the expense 40.5 and the balance 69.5; in EUR only row c
  // counts. The last case adds both currencies, 100 + 999 + 10 = 1109, less 40.5. Row d's 7
  // appears in no case, because without a category it is neither income nor expense.
  for (const Case& c : {Case{"USD", 110, 40.5, 69.5}, Case{"EUR", 999, 0, 999}, Case{"", 1109, 40.5, 1068.5}}) {
    const LedgerTotals t = ledgerTotals(all(rows), categories, c.currency);
    EXPECT_DOUBLE_EQ(t.income, c.income) << c.currency;
    EXPECT_DOUBLE_EQ(t.expense, c.expense) << c.currency;
    EXPECT_DOUBLE_EQ(t.balance, c.balance) << c.currency;
  }
  const LedgerTotals usd = ledgerTotals(all(rows), categories, "USD");
  EXPECT_EQ(usd.incomeByCategory, (std::map<std::string, double>{{"in", 100}, {"old", 10}}))
      << "an archived category still sums its past rows";
  EXPECT_EQ(usd.expenseByCategory, (std::map<std::string, double>{{"out", 40.5}}));
  const std::vector<FinanceTransaction> expenseOnly = {tx("x", "2024-03-02", "out", 5)};
  // With no income the balance is 0 - 5, so it goes below zero rather than stopping there.
  EXPECT_DOUBLE_EQ(ledgerTotals(all(expenseOnly), categories, "USD").balance, -5);
}

TEST(LedgerRules, FiltersAndTheMonthOfEachRow) {
  const FinanceCategories categories = {cat("in", "membership", "income"), cat("out", "rent", "expense"),
                                        cat("arch", "Gifts", "income", false, true)};
  // The dates sit on the edges of March: b is late on the last day and carries a time, c is the
  // first day of April, and d is the leap day just before the month. A boundary that is off by one
  // day changes the lists below.
  const std::vector<FinanceTransaction> rows = {
      tx("a", "2024-03-01", "in", 1),  tx("b", "2024-03-31T23:00:00", "out", 1), tx("c", "2024-04-01", "in", 1),
      tx("d", "2024-02-29", "out", 1), tx("e", "2024-03-15", "arch", 1),         tx("f", "2024-03-16", "gone", 1)};
  auto ids = [&](const LedgerFilter& f) {
    std::vector<std::string> out;
    // Months count from zero here, so 2 means March. The returned pointers refer to rows, which
    // outlives every call of this lambda.
    for (const auto* r : shownTransactions(rows, categories, monthStartUtc(2024, 2), f)) out.push_back(r->id);
    return out;
  };
  using V = std::vector<std::string>;
  // An empty filter behaves like "all" for both fields. It keeps f too, although its category is
  // unknown.
  EXPECT_EQ(ids({}), (V{"a", "b", "e", "f"}));
  EXPECT_EQ(ids({"in", "all"}), (V{"a"}));
  EXPECT_EQ(ids({"arch", "all"}), (V{"a", "b", "e", "f"})) << "an archived category filter counts as all";
  EXPECT_EQ(ids({"nope", "all"}), (V{"a", "b", "e", "f"}));
  EXPECT_EQ(ids({"all", "income"}), (V{"a", "e"})) << "a row of an unknown category has no type";
  EXPECT_EQ(ids({"all", "expense"}), (V{"b"}));
  // The two filters must both match. Category "in" is income, so asking for its expenses leaves
  // nothing.
  EXPECT_EQ(ids({"in", "expense"}), V{});
}

TEST(LedgerRules, MemberCategories) {
  struct Case {
    const char* name;
    FinanceCategories categories;
    const char* preferred;
  };
  // The lists put membership ahead of the category that should win, and other income ahead of
  // services. The pick therefore has to follow the order of preference, not the position in the
  // list.
  const std::vector<Case> cases = {
      {"extra class first",
       {cat("m", "membership", "income"), cat("s", "services", "income"), cat("x", "extra_class", "income")},
       "x"},
      {"then services",
       {cat("m", "membership", "income"), cat("o", "other_income", "income"), cat("s", "services", "income")},
       "s"},
      {"then other income", {cat("m", "membership", "income"), cat("o", "other_income", "income")}, "o"},
      {"an archived extra class is skipped",
       {cat("x", "extra_class", "income", true, true), cat("c", "Clinic", "income", false)},
       "c"},
      {"a custom one named extra_class is not the default",
       {cat("r", "rent", "expense"), cat("m", "membership", "income"), cat("x", "extra_class", "income", false)},
       "m"},
      {"no active income", {cat("r", "rent", "expense"), cat("x", "extra_class", "income", true, true)}, ""},
  };
  // When no preferred default is active, an active income category is taken instead, such as the
  // custom Clinic. With no active income category at all the result is an empty id, not an error.
  for (const auto& c : cases) EXPECT_EQ(preferredMemberCategoryId(c.categories), c.preferred) << c.name;

  struct Accepts {
    db::FinanceCategory category;
    bool accepts;
  };
  // An expense category takes no member, even a custom one. Custom income does, and so do the
  // default income categories listed here except services.
  for (const auto& a :
       {Accepts{cat("m", "membership", "income"), true}, Accepts{cat("p", "personal_training", "income"), true},
        Accepts{cat("x", "extra_class", "income"), true}, Accepts{cat("o", "other_income", "income"), true},
        Accepts{cat("s", "services", "income"), false}, Accepts{cat("c", "Clinic", "income", false), true},
        Accepts{cat("r", "Rent", "expense", false), false}})
    EXPECT_EQ(acceptsMember(a.category), a.accepts) << *a.category.name;
}

// A device in Los Angeles at 18:00 on 31 March: in UTC it is already April.
constexpr std::int64_t kAprilUtc = 1711933200000;  // 2024-04-01T01:00:00Z

// Fixture for a USD gym with three default categories and one client, p1. Rows go straight into
// the database, so a store shows them after it has loaded them and not before. The client's name
// looks like a spreadsheet formula on purpose: the screen must show it unchanged, while the CSV
// exports must defuse it.
class LedgerStoreTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The clock is set before the store is built because the store starts on the current month.
    // The first test reads monthKey without having chosen a month.
    clock.set(kAprilUtc);
    clock.setZone("America/Los_Angeles");
    store = std::make_unique<FinanceStore>(context());
    // The callback reads the fixture's gym each time it is called, so the store sees the value the
    // member holds at that moment.
    store->setActiveGym([this] { return gym; });
    for (const auto& [id, name, type, order] : std::vector<std::tuple<const char*, const char*, const char*, int>>{
             {"in", "membership", "income", 1}, {"out", "rent", "expense", 2}, {"x", "extra_class", "income", 3}})
      raw().execute(
          "INSERT INTO finance_categories (id, gym_id, name, type, is_default, sort_order, archived, created_at, "
          "pending_sync) VALUES (?, 'g1', ?, ?, 1, ?, 0, 0, 0)",
          {id, name, type, order});
    raw().execute(
        "INSERT INTO gym_memberships (id, gym_id, profile_id, role, status, joined_at, created_at, updated_at) "
        "VALUES ('m1', 'g1', 'p1', 'client', 'active', 0, 0, 0)");
    // The name starts with "=", the case in which a CSV field gets an apostrophe in front.
    raw().execute(
        "INSERT INTO profiles (id, email, full_name, language, created_at) VALUES ('p1', 'ana@example.com', "
        "'=SUM(A1:A9)', 'en', 0)");
  }
  // Writes a row behind the store's back, as a sync cycle would, so the store has to load or be
  // told of a cycle to see it. The gym is fixed to g1 and the row counts as already synced. The
  // bound values follow the column list, not the parameter order: client comes before date. A
  // nullptr description or client is stored as NULL.
  void add(const char* id, const char* date, const char* category, double amount, const char* currency = "USD",
           Json description = nullptr, Json client = nullptr, const char* source = "manual") {
    raw().execute(
        "INSERT INTO gym_finances (id, gym_id, category_id, amount, currency, description, client_id, recorded_by, "
        "transaction_date, source, created_at, pending_sync) VALUES (?, 'g1', ?, ?, ?, ?, ?, 'u1', ?, ?, 0, 0)",
        {id, category, amount, currency, description, client, date, source});
  }
  // Builds a new snapshot on every call and returns it by value. Copy the result into a local
  // before taking references into it, as the first test does with l and first; a reference into a
  // temporary dies with its statement.
  Json ledger() { return store->snapshot()["ledger"]; }

  // Declared before store, so it is destroyed after it: the callback given to the store reads this
  // member. The accented name also feeds the file name test, where it has to become plain ASCII.
  std::optional<db::Gym> gym = gymRecord("g1", "Gym Ñandú", "USD");
  std::unique_ptr<FinanceStore> store;
};

TEST_F(LedgerStoreTest, TheMonthIsTheUtcOneAndRowsKeepTheirCalendarDay) {
  // 01:00 UTC on 1 April is 18:00 on 31 March in Los Angeles. A month taken from the device's zone
  // would give 2024-03 here.
  EXPECT_EQ(ledger()["monthKey"], "2024-04") << "the device's day is still 31 March";
  EXPECT_EQ(store->snapshot()["todayUtc"], "2024-04-01");
  add("t1", "2024-03-05", "in", 1500, "USD", "Ana's fee", "p1", "dues");
  add("t2", "2024-03-31", "out", 40.5);
  add("t3", "2024-04-01", "in", 10);
  // This row covers two cases at once: a currency other than the gym's, and a client id with no
  // membership behind it.
  add("t4", "2024-03-06", "in", 999, "EUR", nullptr, "gone");

  // April minus one month gives March. The load below then asks for the store's own month, so the
  // month on screen and the rows read agree.
  store->setCurrentMonth(addMonthsUtc(store->currentMonth(), -1));
  // Both loads are needed for a full ledger: the rows supply amounts and dates, while the
  // categories supply each row's type and label and decide which total it goes into.
  store->loadCategories("g1");
  store->loadTransactions("g1", store->currentMonth());
  const Json l = ledger();
  EXPECT_EQ(l["monthLabel"], "March 2024");
  ASSERT_EQ(l["rows"].size(), 3u);
  // Rows come newest first: t2 of 31 March, t4 of 6 March, then t1 of 5 March at index 2. t3 is
  // dated in April and is left out.
  const Json& first = l["rows"][2];
  EXPECT_EQ(first["id"], "t1");
  EXPECT_EQ(first["dateLabel"], "3/5/2024") << "not shifted into 4 March by the zone";
  EXPECT_EQ(first["categoryLabel"], "Membership");
  EXPECT_EQ(first["clientName"], "=SUM(A1:A9)");
  EXPECT_EQ(first["amountLabel"], "+1,500 USD");
  EXPECT_EQ(l["rows"][1]["clientName"], "Former client");
  // Row labels and total labels use different formats. A row shows the number and the currency
  // code, "-40.5 USD", while a total shows the symbol and pads cents when there are any, "-$40.50"
  // but "+$1,500".
  EXPECT_EQ(l["rows"][0]["amountLabel"], "-40.5 USD");
  EXPECT_EQ(l["rows"][0]["type"], "expense");
  EXPECT_DOUBLE_EQ(l["totals"]["income"].get<double>(), 1500) << "the EUR row is listed but not summed";
  EXPECT_EQ(l["totals"]["incomeLabel"], "+$1,500");
  EXPECT_EQ(l["totals"]["expenseLabel"], "-$40.50");
  // 1500 - 40.5 = 1459.5; the 999 EUR would have shown up here had it been summed.
  EXPECT_EQ(l["totals"]["balanceLabel"], "+$1,459.50");
  EXPECT_FALSE(l["totals"]["balanceNegative"]);
  EXPECT_TRUE(l["canExport"]);

  // The labels are made anew for each snapshot, so a change of language needs no reload. English
  // is put back at the end because the month checks below expect English text.
  i18n.changeLanguage("es");
  EXPECT_EQ(ledger()["monthLabel"], "Marzo de 2024");
  i18n.changeLanguage("it");
  EXPECT_EQ(ledger()["monthLabel"], "Marzo 2024");
  i18n.changeLanguage("en");

  // January goes back to December of the year before; "this month" is the UTC one.
  store->setCurrentMonth(monthStartUtc(2025, 0));
  store->setCurrentMonth(ledger()["previousMonthMs"].get<std::int64_t>());
  EXPECT_EQ(ledger()["monthKey"], "2024-12");
  EXPECT_EQ(ledger()["monthLabel"], "December 2024");
  EXPECT_EQ(ledger()["nextMonthMs"], monthStartUtc(2025, 0));
  // The previous and next months are counted from the month on screen, but this one comes from the
  // clock. It stays at April 2024, month 3 counted from zero, while the screen shows December.
  EXPECT_EQ(ledger()["thisMonthMs"], monthStartUtc(2024, 3));
}

// The ledger on screen follows what a sync cycle wrote: rows and category
// names, read again only when the cycle changed their tables.
TEST_F(LedgerStoreTest, TheMonthOnScreenIsReadAgainAfterACycleChangedItsTables) {
  add("t1", "2024-04-01", "in", 10);
  store->loadCategories("g1");
  store->loadTransactions("g1", store->currentMonth());
  ASSERT_EQ(ledger()["rows"].size(), 1u);

  // Another device recorded a payment and renamed a category: the cycle wrote both here.
  add("t2", "2024-04-01", "in", 25);
  // The rename changes the name and keeps the id, so the rows of "in" still find their category.
  // The store goes on holding the old name until a cycle reports the table.
  raw().execute("UPDATE finance_categories SET name = 'Drop-in' WHERE id = 'in'");
  sync.endCycleChanging({"profiles"});
  EXPECT_EQ(ledger()["rows"].size(), 1u) << "a cycle that changed neither table reloads nothing";
  // The category table was not reported in this cycle, so what follows checks the rows and their
  // sum: 10 + 25 = 35.
  sync.endCycleChanging({"gym_finances"});
  ASSERT_EQ(ledger()["rows"].size(), 2u);
  EXPECT_DOUBLE_EQ(ledger()["totals"]["income"].get<double>(), 35);
  sync.endCycleChanging({"finance_categories"});
  // A name that is not one of the built-in keys is shown as it is stored, whereas "membership" is
  // translated to "Membership".
  EXPECT_EQ(ledger()["rows"][0]["categoryLabel"], "Drop-in");

  store->reset();
  // The new row belongs to the current month, so an empty list afterwards can come from the reset
  // alone and not from the month filter.
  add("t3", "2024-04-01", "in", 5);
  sync.endCycleChanging({"gym_finances"});
  EXPECT_TRUE(ledger()["rows"].empty()) << "nothing is loaded after a reset";
}

TEST_F(LedgerStoreTest, WhileAMonthLoadsThePageKeepsTheLastMonthItWasShown) {
  add("mar", "2024-03-05", "in", 30);
  add("apr", "2024-04-02", "out", 12.5);
  // Declared before the store because the store's listener writes into it.
  std::vector<Json> states;
  // This second store works on the same data but has a listener, which receives each state as JSON
  // text. The fixture's own store has none.
  FinanceStore watched(context(), [&states](std::string s) { states.push_back(Json::parse(s)); });
  watched.setActiveGym([this] { return gym; });
  watched.loadCategories("g1");
  // No month is chosen with setCurrentMonth: loading one is enough for the ledger to show it,
  // although the clock says April.
  watched.loadTransactions("g1", monthStartUtc(2024, 2));
  // Drops the states sent by the loads above, so that the first two entries belong to the April
  // load.
  states.clear();
  watched.loadTransactions("g1", monthStartUtc(2024, 3));

  // Exactly two states are expected, one when the load starts and one when it ends. Both have
  // arrived by the time the call returns, so the test waits for nothing.
  ASSERT_EQ(states.size(), 2u);
  auto ids = [](const Json& list) {
    std::vector<std::string> out;
    for (const auto& r : list) out.push_back(r["id"]);
    return out;
  };
  const Json& loading = states[0];
  EXPECT_TRUE(loading["loading"].get<bool>());
  // Rows and totals must stay together on the old month. April's figures over March's rows would
  // be a mix that was never true.
  EXPECT_EQ(ids(loading["ledger"]["rows"]), std::vector<std::string>{"mar"});
  EXPECT_EQ(loading["ledger"]["totals"]["income"], 30.0);
  const Json& loaded = states[1];
  EXPECT_FALSE(loaded["loading"].get<bool>());
  EXPECT_EQ(ids(loaded["ledger"]["rows"]), std::vector<std::string>{"apr"});
  EXPECT_EQ(loaded["ledger"]["totals"]["expense"], 12.5);
  // The store holds the new month, and its next state shows it again.
  ASSERT_EQ(watched.transactions().size(), 1u);
  EXPECT_EQ(watched.transactions()[0].id, "apr");
  EXPECT_EQ(watched.snapshot()["ledger"], loaded["ledger"]);
  // This call makes the listener append to states, which may move its elements. The references
  // loading and loaded must not be used from here on.
  watched.setLedgerFilter({{"type", "income"}});
  // April's one row is an expense, so the income filter empties the list. The change of filter
  // sends a state by itself, without a load.
  EXPECT_TRUE(states.back()["ledger"]["rows"].empty());
  EXPECT_FALSE(states.back().contains("transactions")) << "each row is sent once, in the ledger";
}

TEST_F(LedgerStoreTest, TheWrittenStateReadsBackAsTheRowsStored) {
  raw().execute(
      "INSERT INTO gym_memberships (id, gym_id, profile_id, role, status, joined_at, created_at, updated_at) "
      "VALUES ('m2', 'g1', 'p2', 'client', 'active', 0, 0, 0)");
  raw().execute(
      "INSERT INTO profiles (id, email, full_name, language, created_at) VALUES ('p2', 'zoe@example.com', ?, 'en', 0)",
      {"Zoë \"Z\" \\ Ñandú 💪"});
  // The bytes are not valid UTF-8, so a strict serialiser would throw on them. The state has to
  // carry replacement characters instead and remain readable JSON.
  const std::string broken = "caf\xC3 \xFF\xED\xA0\x80 end";  // cut short, a stray byte, a surrogate
  struct Case {
    const char* id;
    const char* date;
    const char* category;
    double amount;
    const char* currency;
    Json description;
    Json client;
    const char* source;
    // Fields not listed here are not compared. The amount is the exception: it is checked for
    // every case further down.
    Json expected;  // the fields of the row that the case is about
  };
  // Each case strains one part of the writer: quotes and non-ASCII text, control characters, ids
  // that lead nowhere, invalid bytes, and a number small enough to need an exponent. Labels round
  // to two decimals, 1234567.891 to "1,234,567.89", while the amount field keeps its full value. A
  // source outside the known set, "weird", is shown as "manual".
  const std::vector<Case> cases = {
      {"quotes",
       "2024-03-01",
       "in",
       19.99,
       "USD",
       "He said \"hi\" \\ día 💪",
       "p2",
       "dues",
       {{"categoryId", "in"},
        {"type", "income"},
        {"categoryLabel", "Membership"},
        {"description", "He said \"hi\" \\ día 💪"},
        {"clientId", "p2"},
        {"clientName", "Zoë \"Z\" \\ Ñandú 💪"},
        {"amountLabel", "+19.99 USD"},
        {"source", "dues"},
        {"transactionDate", "2024-03-01"},
        {"dateMs", monthStartUtc(2024, 2)},
        {"dateLabel", "3/1/2024"}}},
      {"controls",
       "2024-03-02",
       "out",
       0.30000000000000004,
       "EUR",
       "tab\there\nline\x01\x1f\x7f",
       nullptr,
       "manual",
       {{"type", "expense"},
        {"description", "tab\there\nline\x01\x1f\x7f"},
        {"clientId", nullptr},
        {"clientName", nullptr},
        {"currency", "EUR"},
        {"amount", 0.30000000000000004},
        {"amountLabel", "-0.3 EUR"}}},
      {"unknown",
       "2024-03-03",
       "gone",
       1500,
       "ARS",
       nullptr,
       "left",
       "weird",
       {{"type", nullptr},
        {"categoryLabel", nullptr},
        {"description", nullptr},
        {"clientName", "Former client"},
        {"amount", 1500},
        {"amountLabel", "+1,500 ARS"},
        {"source", "manual"}}},
      {"broken",
       "2024-03-04",
       "x",
       1234567.891,
       "USD",
       broken,
       nullptr,
       "services",
       {{"description", Json::parse(Json(broken).dump(-1, ' ', false, Json::error_handler_t::replace))},
        {"categoryLabel", "Extra class"},
        {"amount", 1234567.891},
        {"amountLabel", "+1,234,567.89 USD"}}},
      {"pending",
       "2024-03-05",
       "in",
       5e-7,
       "USD",
       "",
       "p1",
       "manual",
       {{"description", ""}, {"clientName", "=SUM(A1:A9)"}, {"amount", 5e-7}}},
  };
  for (const Case& c : cases) add(c.id, c.date, c.category, c.amount, c.currency, c.description, c.client, c.source);
  // A row still waiting to be synced is listed and summed like the others; its 5e-7 is part of the
  // income expected below.
  raw().execute("UPDATE gym_finances SET pending_sync = 1 WHERE id = 'pending'");
  std::vector<std::string> texts;
  // The raw text is kept, not just the parsed value, because the escaping is compared byte for
  // byte and parsing would hide differences.
  FinanceStore watched(context(), [&texts](std::string s) { texts.push_back(std::move(s)); });
  watched.setActiveGym([this] { return gym; });
  watched.loadCategories("g1");
  watched.loadTransactions("g1", monthStartUtc(2024, 2));

  const Json state = Json::parse(texts.back());  // throws on text that is not JSON or not UTF-8
  EXPECT_EQ(state, watched.snapshot());
  // The arguments to dump mean no indentation, non-ASCII characters written as they are, and
  // invalid UTF-8 replaced instead of raising an error. The dumped text includes its quotes, so
  // the search also covers where the string begins and ends.
  for (const Case& c : cases)
    if (c.description.is_string())
      EXPECT_NE(texts.back().find(c.description.dump(-1, ' ', false, Json::error_handler_t::replace)),
                std::string::npos)
          << c.id << ": escaped byte for byte as the serialiser escapes it";
  std::map<std::string, Json> rows;
  for (const auto& row : state["ledger"]["rows"]) rows[row["id"]] = row;
  // This has to stop the test when a row is missing: the map lookup below would otherwise insert a
  // null entry and compare against that.
  ASSERT_EQ(rows.size(), cases.size());
  for (const Case& c : cases) {
    const Json& row = rows[c.id];
    for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(row[key], value) << c.id << " " << key;
    // Compared without a tolerance, since the number must be written with enough digits to read
    // back as the same double. 0.30000000000000004 would become 0.3 in a shorter form.
    EXPECT_EQ(row["amount"].get<double>(), c.amount) << c.id << ": the amount reads back exactly";
  }
  EXPECT_NE(rows["broken"]["description"].get<std::string>().find("\uFFFD"), std::string::npos);
  const Json& totals = state["ledger"]["totals"];
  // The comparison is exact, so it depends on floating-point addition. Changing these amounts can
  // make the order in which the store adds them matter.
  EXPECT_EQ(totals["income"].get<double>(), 19.99 + 1234567.891 + 5e-7) << "the EUR and ARS rows are not summed";
  EXPECT_EQ(totals["expense"], 0.0);
  // "in" joins two rows, quotes and pending; "x" holds the broken one. The unknown category gets
  // no entry.
  EXPECT_EQ(totals["incomeByCategory"], (Json{{"in", 19.99 + 5e-7}, {"x", 1234567.891}}));
  EXPECT_EQ(state["ledger"]["filter"], (Json{{"category", "all"}, {"type", "all"}}));
  EXPECT_EQ(state["error"], nullptr);
  EXPECT_FALSE(state.contains("transactions"));
}

TEST_F(LedgerStoreTest, RowsNameOnlyTheGymsCurrentClients) {
  // The parameters name the profile before the gym, but the insert binds the gym first. INSERT OR
  // IGNORE keeps a profile that already exists, so a repeated id does not fail the test.
  auto member = [&](const char* membership, const char* profile, const char* gymId, const char* role, Json deletedAt,
                    const char* fullName) {
    raw().execute(
        "INSERT INTO gym_memberships (id, gym_id, profile_id, role, status, joined_at, created_at, updated_at, "
        "deleted_at) VALUES (?, ?, ?, ?, 'active', 0, 0, 0, ?)",
        {membership, gymId, profile, role, deletedAt});
    raw().execute(
        "INSERT OR IGNORE INTO profiles (id, email, full_name, language, created_at) VALUES (?, ?, ?, 'en', 0)",
        {profile, std::string(profile) + "@example.com", fullName});
  };
  // Each of these four misses one condition for showing a name: a name that is just spaces, a
  // membership marked deleted, another gym, and a role other than client. The first is still a
  // current client and falls back to the email address.
  member("m2", "blank", "g1", "client", nullptr, "  ");
  member("m3", "left", "g1", "client", 1700000000, "Left Member");
  member("m4", "elsewhere", "g2", "client", nullptr, "Other Gym");
  member("m5", "coach", "g1", "trainer", nullptr, "Coach");
  struct Case {
    const char* client;
    const char* name;
  };
  const std::vector<Case> cases = {{"p1", "=SUM(A1:A9)"},      {"blank", "blank@example.com"},
                                   {"left", "Former client"},  {"elsewhere", "Former client"},
                                   {"coach", "Former client"}, {"nobody", "Former client"}};
  // The client id doubles as the transaction id, so the names can be looked up by client below.
  for (const Case& c : cases) add(c.client, "2024-03-10", "in", 1, "USD", nullptr, c.client);
  // More clients than one statement binds at once.
  raw().execute("BEGIN");
  // Each round makes three inserts, 3600 in all. The surrounding transaction commits them together
  // instead of one at a time.
  for (int i = 0; i < 1200; ++i) {
    const std::string id = "bulk" + std::to_string(i);
    member(("mb" + std::to_string(i)).c_str(), id.c_str(), "g1", "client", nullptr,
           ("Bulk " + std::to_string(i)).c_str());
    add(id.c_str(), "2024-03-11", "in", 1, "USD", nullptr, id);
  }
  raw().execute("COMMIT");

  store->loadCategories("g1");
  store->loadTransactions("g1", monthStartUtc(2024, 2));
  const Json shown = ledger();
  std::map<std::string, std::string> names;
  for (const auto& row : shown["rows"]) names[row["id"]] = row["clientName"];
  for (const Case& c : cases) EXPECT_EQ(names[c.client], c.name) << c.client;
  // Checks both ends and a neighbouring pair in between. If the ids are looked up in batches, a
  // lost or misplaced batch leaves a wrong name here.
  for (int i : {0, 499, 500, 1199}) EXPECT_EQ(names["bulk" + std::to_string(i)], "Bulk " + std::to_string(i));
  EXPECT_EQ(store->memberName("bulk700"), "Bulk 700");
}

TEST_F(LedgerStoreTest, FilterFallsBackWhenItsCategoryIsArchivedAndExpenseOnlyMonthIsNegative) {
  add("t1", "2024-04-02", "out", 25);
  add("t2", "2024-04-03", "x", 5, "EUR");
  store->loadCategories("g1");
  store->loadTransactions("g1", store->currentMonth());
  // The filter is given as a partial change: naming just the category leaves the type as it was.
  store->setLedgerFilter({{"category", "x"}});
  EXPECT_EQ(ledger()["rows"].size(), 1u);
  store->archiveCategory("x");
  // Nobody reset the filter. The fallback happens because the category it names is now archived,
  // which would otherwise leave the page filtered by something no longer on offer.
  EXPECT_EQ(ledger()["filter"]["category"], "all");
  EXPECT_EQ(ledger()["rows"].size(), 2u);
  store->setLedgerFilter({{"type", "income"}});
  // Archiving did not take the type away: the row in "x" still counts as income.
  EXPECT_EQ(ledger()["rows"].size(), 1u);
  EXPECT_THROW(store->setLedgerFilter({{"type", "gift"}}), AppError);
  // The totals cover the whole month and not the filtered rows. The filter shows income, yet the
  // expense of 25 is counted. The 5 EUR is not in the gym's currency, so the balance is 0 - 25.
  const Json totals = ledger()["totals"];
  EXPECT_TRUE(totals["balanceNegative"]);
  EXPECT_EQ(totals["balanceLabel"], "-$25") << "no plus on a negative balance";

  store->setLedgerFilter({{"type", "expense"}});
  store->setCurrentMonth(addMonthsUtc(store->currentMonth(), 1));
  store->loadTransactions("g1", store->currentMonth());
  EXPECT_FALSE(ledger()["canExport"]) << "an empty month has nothing to export";
}

TEST_F(LedgerStoreTest, FinanceExportWritesTheShownRows) {
  // The comma and the quotes force this field to be quoted in the file, with each inner quote
  // doubled.
  add("t1", "2024-04-05", "in", 12.5, "USD", "cardio, \"strength\"", "p1", "dues");
  add("t2", "2024-04-06", "gone", 1500, "ARS", "=HYPERLINK(\"x\")", "left", "weird");
  // Dated in March, so it must be absent from the April file.
  add("t3", "2024-03-06", "out", 3);
  store->loadCategories("g1");
  store->loadTransactions("g1", store->currentMonth());
  const Json file = store->exportCsv();
  // The name is built from the gym's name in lower case without accents, the month shown, and the
  // day of the export. The month is the UTC one and the day is the device's, which is why 2024-04
  // stands beside 2024-03-31.
  EXPECT_EQ(file["fileName"], "gym-nandu-finances-2024-04-2024-03-31.csv") << "stamped with the device's day";
  // The text starts with a UTF-8 byte order mark and ends its lines with CRLF. Values starting
  // with "=" get an apostrophe, and this happens apart from quoting: the member's name has no
  // comma or quote and stays unquoted. A missing category leaves both type and category empty, and
  // amounts are plain numbers without separators or sign.
  EXPECT_EQ(file["text"],
            "\xEF\xBB\xBF"
            "Date,Type,Category,Description,Member,Amount,Currency,Source\r\n"
            "2024-04-06,,,\"'=HYPERLINK(\"\"x\"\")\",Former client,1500,ARS,Manual\r\n"
            "2024-04-05,Income,Membership,\"cardio, \"\"strength\"\"\",'=SUM(A1:A9),12.5,USD,Dues\r\n");
}

TEST_F(LedgerStoreTest, MembersExportWritesTheRosterAsShown) {
  // The roster is passed in directly in the shape the page shows, so neither the store nor the
  // database takes part. The second member has null wherever a value may be missing.
  const Json rows = {
      {{"profile", {{"email", "ana@example.com"}, {"fullName", "=SUM(A1:A9)"}, {"phone", "+1 (555) 010-2000"}}},
       {"membership", {{"joinedAt", "2024-01-09T23:30:00.000Z"}}},
       {"paymentStatus", "overdue"},
       {"billing", {{"amount", 30.0}, {"currency", "EUR"}, {"period", "monthly"}, {"paidThrough", "2024-02-29"}}}},
      {{"profile", {{"email", "bo@example.com"}, {"fullName", nullptr}, {"phone", nullptr}}},
       {"membership", {{"joinedAt", "2024-02-01T00:00:00.000Z"}}},
       {"paymentStatus", "noPlan"},
       {"billing", nullptr}},
  };
  i18n.changeLanguage("es");
  const std::string text = buildMembersCsv(rows, i18n);
  std::string header;
  // The keys are in column order, and the expected header is built from the same translations as
  // the export. A reworded translation does not break the test, but a moved column does.
  for (const char* key :
       {"name", "email", "phone", "status", "planAmount", "currency", "period", "paidThrough", "joined"})
    header += (header.empty() ? "" : ",") + i18n.t(std::string("export.headers.") + key);
  EXPECT_NE(header.find("Nombre"), std::string::npos) << "headers in the interface language";
  // A phone number keeps its leading "+" without an apostrophe. A missing name becomes the email,
  // and a member without a plan leaves four columns empty: amount, currency, period and
  // paid-through. Joining dates are the UTC day; midnight UTC on 1 February would be 31 January on
  // this device.
  EXPECT_EQ(text, "\xEF\xBB\xBF" + header + "\r\n" + "'=SUM(A1:A9),ana@example.com,+1 (555) 010-2000," +
                      i18n.t("status.overdue") + ",30,EUR," + i18n.t("clients.dues.periods.monthly") +
                      ",2024-02-29,2024-01-09\r\n" + "bo@example.com,bo@example.com,," + i18n.t("status.noPlan") +
                      ",,,,,2024-02-01\r\n");
}

}  // namespace
}  // namespace gym::stores::test

namespace gym::stores::test {
namespace {

// Runs on the base fixture, so it adds the category it needs itself.
TEST_F(StoreTest, AnUpdateThatIsSavedIsNotReportedAsFailedWhenTheReloadFails) {
  bool failReload = false;
  // The listener stands in for a page that cannot be reached. It throws once the flag is set,
  // which makes the step after the write fail while the write itself succeeds.
  FinanceStore store(context(), [&failReload](const std::string&) {
    if (failReload) throw std::runtime_error("the page could not be told");
  });
  raw().execute(
      "INSERT INTO finance_categories (id, gym_id, name, type, is_default, sort_order, archived, created_at) "
      "VALUES ('c1', 'g1', 'rent', 'expense', 1, 1, 0, 0)");
  store.loadTransactions("g1", store.currentMonth());
  const Json t = store.recordTransaction(
      "g1", "u1",
      transactionInputFromJson(
          {{"categoryId", "c1"}, {"amount", 10}, {"currency", "USD"}, {"transactionDate", "2024-03-02"}}));
  // Set only now, so that the load and the first record go through undisturbed and the failure
  // falls on the update alone.
  failReload = true;
  EXPECT_NO_THROW(store.updateTransaction(t["id"], {{"amount", 25}}));
  // Reads the table directly, because the store's own state is the part whose refresh was made to
  // fail.
  EXPECT_EQ(cell("SELECT amount FROM gym_finances WHERE id = ?", {t["id"]}), 25.0);
}

}  // namespace
}  // namespace gym::stores::test
