// Finance store: UTC months, categories (duplicates, ordering, moves), the
// undo window of deleted transactions, and checks on what the page sends.
#include <gtest/gtest.h>

#include "stores/finance_store.hpp"
#include "unit/members/store_fixture.hpp"

namespace gym::stores::test {
namespace {

// Runs the finance store against rows written straight to the database, then checks the store's
// lists, its JSON snapshot, the stored columns and the syncs it asked for. Fixture helpers insert
// rows behind the store's back, so tests that read its lists or snapshot call a load method first.
// Month arithmetic, duplicate names and category moves are also tested as plain functions, without
// fixture or database. Time comes from a test clock, which lets the undo test step past the window
// without waiting.
class FinanceStoreTest : public StoreTest {
 protected:
  void SetUp() override {
    // The base fixture is set up first because the store is built from its context().
    StoreTest::SetUp();
    store = std::make_unique<FinanceStore>(context());
  }
  // Writes the row with pending_sync 0, so a 1 read back later can only come from the store's own
  // write. Rows get ids chosen by the test and skip the store's name checks.
  void category(const std::string& id, const std::string& name, std::int64_t order, bool isDefault = false,
                bool archived = false, const std::string& gym = "g1", const std::string& type = "income") {
    raw().execute(
        "INSERT INTO finance_categories (id, gym_id, name, type, is_default, sort_order, archived, created_at, "
        "pending_sync) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, 1700000000, 0)",
        {id, gym, name, type, isDefault ? 1 : 0, order, archived ? 1 : 0});
  }
  // Rows always belong to gym g1 and category c1, and share one created_at, so tests tell them
  // apart by id, date, pending flag and source.
  void transaction(const std::string& id, const std::string& date, int pending = 0,
                   const std::string& source = "manual") {
    raw().execute(
        "INSERT INTO gym_finances (id, gym_id, category_id, amount, recorded_by, transaction_date, source, created_at, "
        "pending_sync) "
        "VALUES (?, 'g1', 'c1', 10, 'u1', ?, ?, 1700000000, ?)",
        {id, date, source, pending});
  }
  std::unique_ptr<FinanceStore> store;
};

TEST(FinanceMonths, UtcMonthArithmetic) {
  EXPECT_EQ(monthStartUtc(2024, 0), 1704067200000);  // 2024-01-01
  // Months count from zero and may run out of range: 12 rolls into January of the next year, -1
  // back into December of the previous one.
  EXPECT_EQ(monthStartUtc(2024, 12), monthStartUtc(2025, 0));
  EXPECT_EQ(monthStartUtc(2024, -1), monthStartUtc(2023, 11));
  // January 2024 less 12 months is January 2023, and one more gives December 2022, index 11.
  EXPECT_EQ(addMonthsUtc(monthStartUtc(2024, 0), -13), monthStartUtc(2022, 11));
  // Both bounds are inclusive dates; 2024 is a leap year, so February ends on the 29th.
  EXPECT_EQ(monthBoundsUtc(monthStartUtc(2024, 1)),
            std::make_pair(std::string("2024-02-01"), std::string("2024-02-29")));
  EXPECT_EQ(monthBoundsUtc(monthStartUtc(2023, 11)),
            std::make_pair(std::string("2023-12-01"), std::string("2023-12-31")));
}

TEST(FinanceCategoryRules, DuplicatesAndMoves) {
  const std::vector<CategoryRef> cats = {{"m", "membership", 1}, {"r", "rent", 2}};
  EXPECT_TRUE(isDuplicateCategoryName("  Membership ", cats));
  EXPECT_TRUE(isDuplicateCategoryName("RENT", cats));
  EXPECT_FALSE(isDuplicateCategoryName("Rent", cats, "r")) << "a category is not compared with itself";
  EXPECT_FALSE(isDuplicateCategoryName("Cuota", cats)) << "names compare with the stored name, not the label";
  EXPECT_TRUE(isDuplicateCategoryName("Mañana", {{"x", "MAÑANA", 1}})) << "accented capitals fold too";
  EXPECT_TRUE(isDuplicateCategoryName("\u00a0ÉLITE\u3000", {{"x", "élite", 1}})) << "Unicode spaces are trimmed";

  const std::vector<CategoryRef> active = {{"a", "A", 1}, {"b", "B", 2}, {"c", "C", 5}};
  // Moving c up turns a, b, c into a, c, b, which is renumbered 1, 2, 3. Only rows whose number
  // changes are returned, in the new order: c goes from 5 to 2, b from 2 to 3, and a keeps 1.
  EXPECT_EQ(categoryMoves(active, "c", "up"), (std::vector<SortOrderChange>{{"c", 2}, {"b", 3}}));
  EXPECT_TRUE(categoryMoves(active, "a", "up").empty());
  EXPECT_TRUE(categoryMoves(active, "c", "down").empty());
  EXPECT_TRUE(categoryMoves(active, "zz", "up").empty());
  // The new order is b, a. b already has 1, so the only change is a to 2.
  EXPECT_EQ(categoryMoves({{"a", "A", 1}, {"b", "B", 1}}, "a", "down"), (std::vector<SortOrderChange>{{"a", 2}}))
      << "a duplicate number is repaired by the move";
  EXPECT_EQ(normalizeTransactionSource("dues"), "dues");
  // An unknown source falls back to "manual" instead of being refused.
  EXPECT_EQ(normalizeTransactionSource("import"), "manual");
}

TEST_F(FinanceStoreTest, SnapshotLabelsTheCategoriesAndPicksTheDuesDefault) {
  struct Row {
    const char* id;
    const char* name;
    bool isDefault;
    bool archived;
    const char* type;
  };
  struct Case {
    const char* name;
    std::vector<Row> rows;
    std::vector<std::string> dues;  // ids offered for a dues payment
    // Empty when no category can be offered.
    const char* defaultId;
  };
  const std::vector<Case> cases = {
      {"the default membership category, wherever it stands",
       {{"x", "Cuota", false, false, "income"}, {"m", "membership", true, false, "income"}},
       {"x", "m"},
       "m"},
      {"an archived membership falls to the first active income",
       {{"m", "membership", true, true, "income"},
        {"r", "rent", true, false, "expense"},
        {"x", "Cuota", false, false, "income"}},
       {"x"},
       "x"},
      {"a custom category named membership is not the default one",
       {{"a", "Altro", false, false, "income"}, {"m", "membership", false, false, "income"}},
       {"a", "m"},
       "a"},
      {"no income category", {{"r", "rent", true, false, "expense"}}, {}, ""},
  };
  // Keeps counting across the cases; only the relative order of rows within a case matters.
  std::int64_t order = 0;
  for (const auto& c : cases) {
    raw().execute("DELETE FROM finance_categories");
    for (const auto& r : c.rows) category(r.id, r.name, ++order, r.isDefault, r.archived, "g1", r.type);
    store->loadCategories("g1");
    const Json s = store->snapshot();
    std::vector<std::string> dues;
    for (const auto& d : s["duesCategories"]) dues.push_back(d["id"]);
    EXPECT_EQ(dues, c.dues) << c.name;
    EXPECT_EQ(s["defaultDuesCategoryId"], c.defaultId) << c.name;
  }

  raw().execute("DELETE FROM finance_categories");
  category("m", "membership", 1, true);
  // With no translation to use, the label falls back to the stored name. The custom "Cuota" also
  // keeps its name in both languages.
  category("g", "gift", 2, true);  // a default name the catalogue does not know
  category("x", "Cuota", 3);
  store->loadCategories("g1");
  struct Label {
    const char* language;
    std::vector<std::string> labels;
  };
  for (const Label& l : {Label{"en", {"Membership", "gift", "Cuota"}}, Label{"es", {"Membresía", "gift", "Cuota"}}}) {
    // There is no reload after the switch, so labels must be worked out when the snapshot is
    // taken, not when the categories are loaded.
    i18n.changeLanguage(l.language);
    const Json s = store->snapshot();
    std::vector<std::string> labels, dues;
    for (const auto& c : s["categories"]) labels.push_back(c["label"]);
    for (const auto& c : s["duesCategories"]) dues.push_back(c["label"]);
    EXPECT_EQ(labels, l.labels) << l.language;
    // All three rows are active income, so the dues list must match the full list.
    EXPECT_EQ(dues, l.labels) << l.language;
  }
}

TEST_F(FinanceStoreTest, CreateCategoryRefusesDuplicatesAndNumbersAfterTheLast) {
  store->createCategory("g1", "Yoga", "income");
  EXPECT_EQ(store->categories()[0].sortOrder, 1) << "first category of a gym";

  // Inserted after the store's last write and without a reload, so the duplicate check and the
  // next number must take account of rows in the database, not just the list held earlier.
  category("m", "membership", 12, true, true);
  try {
    store->createCategory("g1", "  membership ", "income");
    FAIL() << "an archived default category still takes its name";
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::DuplicateFinanceCategoryName);
  }
  // Names are unique across types: an expense cannot reuse the name of an income category.
  EXPECT_THROW(store->createCategory("g1", "YOGA", "expense"), DuplicateFinanceCategoryNameError);
  auto created = store->createCategory("g1", "Cuota mensual", "income");
  // The archived row's 12 counts towards the maximum, giving 13.
  EXPECT_EQ(created["sortOrder"], 13);
  EXPECT_EQ(cell("SELECT pending_sync FROM finance_categories WHERE id = ?", {created["id"]}), 1);
  EXPECT_EQ(sync.marked.back(), std::make_pair(std::string("finance_categories"), created["id"].get<std::string>()));
  EXPECT_EQ(store->categories().size(), 3u);
  EXPECT_THROW(store->createCategory("g1", "   ", "income"), InputError);

  // Case folding limited to ASCII would miss this pair and let the duplicate through.
  category("n", "MAÑANA", 14);
  EXPECT_THROW(store->createCategory("g1", "Mañana", "expense"), DuplicateFinanceCategoryNameError);
}

TEST_F(FinanceStoreTest, RenameArchiveAndRestore) {
  category("d", "rent", 1, true);
  category("x", "Yoga", 2);
  category("y", "Pilates", 3);
  // Changing only the case passes because the category's own row is left out of the duplicate
  // check.
  store->renameCategory("x", "YOGA");
  EXPECT_EQ(cell("SELECT name FROM finance_categories WHERE id = 'x'"), "YOGA");
  EXPECT_THROW(store->renameCategory("x", "pilates "), DuplicateFinanceCategoryNameError);
  try {
    store->renameCategory("d", "Rental");
    FAIL();
  } catch (const AppError& e) {
    EXPECT_STREQ(e.what(), "Default category cannot be renamed");
  }
  try {
    store->archiveCategory("nope");
    FAIL();
  } catch (const AppError& e) {
    EXPECT_STREQ(e.what(), "Category not found");
  }
  // A default category refuses a new name but can still be archived and restored.
  store->archiveCategory("d");
  EXPECT_EQ(cell("SELECT archived || '/' || pending_sync FROM finance_categories WHERE id = 'd'"), "1/1");
  store->restoreCategory("d");
  EXPECT_EQ(cell("SELECT archived FROM finance_categories WHERE id = 'd'"), 0);
}

TEST_F(FinanceStoreTest, MoveCategoryRenumbersActiveRowsInOneWrite) {
  category("a", "A", 1);
  category("b", "B", 2);
  category("z", "Old", 3, false, true);
  category("c", "C", 5);
  store->moveCategory("c", "up");
  // Each group is id, sort_order and pending_sync run together: "b31" is b at 3, pending. Archived
  // z takes no part in the move and keeps 3, so it may share a number with an active row.
  EXPECT_EQ(cell("SELECT group_concat(id || sort_order || pending_sync, ' ') FROM "
                 "(SELECT * FROM finance_categories ORDER BY id)"),
            "a10 b31 c21 z30");
  EXPECT_TRUE(sync.marked.empty()) << "moved rows keep their dead-letter state";
  // Two rows changed but one sync was requested.
  EXPECT_EQ(sync.backgroundSyncs, 1);

  store->moveCategory("a", "up");
  EXPECT_EQ(sync.backgroundSyncs, 1) << "nothing to move, nothing written";
  EXPECT_EQ(cell("SELECT pending_sync FROM finance_categories WHERE id = 'a'"), 0);
}

TEST_F(FinanceStoreTest, TransactionsOfTheUtcMonthIncludeItsLastDay) {
  transaction("t1", "2024-02-29");
  transaction("t2", "2024-03-01");
  transaction("t3", "2024-02-01", 0, "weird");
  // Five days into February: any moment of the month selects the whole month, and currentMonth()
  // returns its start.
  store->loadTransactions("g1", monthStartUtc(2024, 1) + 5 * 86400000LL);
  ASSERT_EQ(store->transactions().size(), 2u);
  // t1 precedes t3, the later date first; t2 falls in March and is left out.
  EXPECT_EQ(store->transactions()[0].id, "t1");
  EXPECT_EQ(store->transactions()[1].source, "manual");
  EXPECT_EQ(store->currentMonth(), monthStartUtc(2024, 1));
  EXPECT_EQ(store->snapshot()["currentMonth"], "2024-02-01T00:00:00.000Z");
}

TEST_F(FinanceStoreTest, UndoWithinTheWindowRestoresThePreviousPendingFlag) {
  transaction("t1", "2024-03-05", 0);
  transaction("t2", "2024-03-06", 1);
  store->loadTransactions("g1", monthStartUtc(2024, 2));

  const auto h1 = store->deleteTransaction("t1");
  EXPECT_EQ(h1.deletedAtMs, kNow);
  EXPECT_EQ(sync.deferredSyncs, 1);
  // The row leaves the list at once, while in the table it is only marked through deleted_at.
  EXPECT_EQ(store->transactions().size(), 1u);
  clock.advance(3000);
  EXPECT_TRUE(store->undo(h1.token));
  // coalesce is needed because joining a NULL deleted_at would make the whole string NULL. The 0
  // shows that undo put back the flag t1 had before the delete.
  EXPECT_EQ(cell("SELECT coalesce(deleted_at, 'null') || '/' || pending_sync FROM gym_finances WHERE id = 't1'"),
            "null/0");
  EXPECT_FALSE(store->undo(h1.token)) << "a token undoes once";

  const auto h2 = store->deleteTransaction("t2");
  // 3000 ms was still inside the window and 9000 ms is past it. The late undo returns false and
  // leaves deleted_at set.
  clock.advance(9000);
  EXPECT_FALSE(store->undo(h2.token));
  EXPECT_FALSE(cell("SELECT deleted_at FROM gym_finances WHERE id = 't2'").is_null());
  EXPECT_THROW(store->deleteTransaction("missing"), AppError);
}

TEST_F(FinanceStoreTest, RecordTransactionChecksWhatThePageSends) {
  category("c1", "membership", 1, true);
  struct Case {
    Json values;
    const char* field;
  };
  const Json good = {{"categoryId", "c1"}, {"amount", 12.5}, {"currency", "EUR"}, {"transactionDate", "2024-03-02"}};
  // Copies the valid input and replaces one key, so each bad case can fail for that field alone.
  auto with = [&](const char* key, Json value) {
    Json j = good;
    j[key] = std::move(value);
    return j;
  };
  const std::vector<Case> bad = {
      {with("currency", "eur"), "currency"},
      {with("currency", "EURO"), "currency"},
      {with("amount", 0), "amount"},
      {with("amount", "12"), "amount"},
      {with("transactionDate", ""), "transactionDate"},
      {with("categoryId", ""), "categoryId"},
  };
  for (const auto& c : bad) {
    try {
      transactionInputFromJson(c.values);
      // Records the failure and goes on, so the remaining cases still run; FAIL() would leave the
      // test here.
      ADD_FAILURE() << c.values.dump();
    } catch (const AppError& e) {
      EXPECT_EQ(e.field(), c.field) << c.values.dump();
    }
  }
  // March is loaded first so that the transaction dated 2024-03-02 belongs to the month on show
  // and appears in the list.
  store->loadTransactions("g1", monthStartUtc(2024, 2));
  auto t = store->recordTransaction("g1", "u1", transactionInputFromJson(good));
  EXPECT_EQ(t["source"], "manual");
  EXPECT_EQ(t["clientId"], nullptr);
  EXPECT_EQ(cell("SELECT pending_sync FROM gym_finances WHERE id = ?", {t["id"]}), 1);
  EXPECT_EQ(store->transactions().size(), 1u);

  store->updateTransaction(t["id"], {{"amount", 20}, {"description", "Extra"}});
  // The amount was sent as the integer 20 but reads back as a real number, hence "20.0".
  EXPECT_EQ(cell("SELECT amount || ' ' || description FROM gym_finances WHERE id = ?", {t["id"]}), "20.0 Extra");
  // Updates check the currency too, even when it is the only field sent.
  EXPECT_THROW(store->updateTransaction(t["id"], {{"currency", "x"}}), InputError);
  EXPECT_THROW(store->updateTransaction("missing", {{"amount", 1}}), AppError);
}

}  // namespace
}  // namespace gym::stores::test
