// Query layer: value mapping, defaults, conditions, upserts, relations,
// getDatabase and newId.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>

#include "db/bootstrap.hpp"
#include "db/ids.hpp"
#include "db/query.hpp"
#include "support/temp_dir.hpp"

namespace gym::db {
namespace {

using nlohmann::json;
using R = Row;

// Runs the query layer against a real database in a temporary directory and checks it from two
// sides: raw SQL through the provider shows what was stored, and LocalDb reads show what callers
// get back. The fixture migrates a fresh database for every test and gives LocalDb a fixed clock,
// so default timestamps can be compared exactly. Record fields have camel case names and columns
// snake case ones; booleans are stored as 0 or 1 and instants as whole seconds. The last two tests
// use no fixture, since they cover the provider's cached open and the id generator.
constexpr std::int64_t kNow = 1760000000123;  // ms

class QueryTest : public ::testing::Test {
 protected:
  // Registers the migrations before anything opens the database, so tables such as gyms exist once
  // initializeDatabase returns. If it fails, ASSERT_TRUE ends SetUp and GoogleTest skips the test
  // body, so no test dereferences a null db.
  void SetUp() override {
    auto plugin = std::make_shared<SqlPlugin>(dir.path());
    plugin->addMigrations(kLocalDatabaseUrl, desktopMigrations());
    provider = std::make_shared<DatabaseProvider>(plugin);
    ASSERT_TRUE(Bootstrap(provider).initializeDatabase());
    // The lambda holds its own shared_ptr, which keeps the provider alive for as long as the
    // lambda exists. Its return type is spelled out because deduction would give Database by value
    // instead of a reference.
    db = std::make_unique<LocalDb>([p = provider]() -> Database& { return p->getDatabase(); }, [] { return kNow; });
  }
  // Goes around LocalDb's mapping, so columns show up under their SQL names and in their stored
  // form.
  Database& raw() { return provider->getDatabase(); }

  // Declared first and therefore destroyed last: db and provider let go of the database before the
  // directory object goes.
  gym::test::TempDir dir;
  std::shared_ptr<DatabaseProvider> provider;
  std::unique_ptr<LocalDb> db;
};

TEST_F(QueryTest, InsertBindsDefaultsAndMapsValues) {
  // Only three fields are given, so the currency, timezone and payment flag checked below have to
  // come from defaults.
  db->insert("gyms", R{{"id", "g1"}, {"name", "Iron"}, {"isPublic", true}});
  auto stored = raw().select("SELECT * FROM gyms WHERE id = 'g1'")[0];
  EXPECT_EQ(stored["currency"], "USD");
  EXPECT_EQ(stored["timezone"], "America/Argentina/Buenos_Aires");
  EXPECT_EQ(stored["practitioners_can_collect_payments"], 0);
  EXPECT_EQ(stored["is_public"], 1);
  // The clock's 123 ms make the truncation visible: 1760000000123 is stored as 1760000000.
  EXPECT_EQ(stored["created_at"], kNow / 1000);
  EXPECT_EQ(stored["updated_at"], kNow / 1000);
  EXPECT_TRUE(stored["synced_at"].is_null());
  EXPECT_EQ(stored["pending_sync"], 0);

  auto gym = db->findFirst("gyms", {.where = where::eq("id", "g1")});
  ASSERT_TRUE(gym);
  EXPECT_EQ((*gym)["isPublic"], true);
  EXPECT_EQ((*gym)["practitionersCanCollectPayments"], false);
  // Seconds are scaled back up on reading, giving 1760000000000. The milliseconds do not survive a
  // round trip, so a value read back can differ from the one written.
  EXPECT_EQ((*gym)["createdAt"], (kNow / 1000) * 1000);
}

TEST_F(QueryTest, InstantsAreStoredAsWholeSeconds) {
  // 2025-01-01T12:00:00.999Z reads back as 12:00:00.000.
  const std::int64_t noon = 1735732800000;
  db->insert("gymPractitionerTimeOff", R{{"id", "t1"},
                                         {"gymId", "g"},
                                         {"practitionerId", "p"},
                                         {"startsAt", noon + 999},
                                         {"endsAt", noon + 3600 * 1000}});
  // With 999 ms to spare, rounding to the nearest second would store 1735732801 and fail here;
  // truncation stores 1735732800.
  EXPECT_EQ(raw().select("SELECT starts_at FROM gym_practitioner_time_off")[0]["starts_at"], noon / 1000);
  auto row = db->findFirst("gymPractitionerTimeOff", {});
  EXPECT_EQ((*row)["startsAt"], noon);

  // Typed records use the same mapping.
  GymPractitionerTimeOff typed = *db->findFirst<GymPractitionerTimeOff>();
  // The count equals a millisecond value, so the typed field counts milliseconds although the
  // column holds seconds.
  EXPECT_EQ(typed.startsAt->time_since_epoch().count(), noon);
  EXPECT_FALSE(typed.deletedAt.has_value());
  EXPECT_EQ(typed.pendingSync, false);
}

// The field weight lives in the column target_weight, a pair that converting camel case to snake
// case could not produce. The test covers the typed record, the raw column and both mapping
// helpers.
TEST_F(QueryTest, ExerciseSetWeightIsTheTargetWeightColumn) {
  ExerciseSet set;
  set.id = "s1";
  set.exerciseId = "e1";
  set.setNumber = 1;
  set.reps = "8-10";
  set.weight = "40 kg";
  db->insert(set);
  auto stored = raw().select("SELECT target_weight, set_type FROM exercise_sets")[0];
  EXPECT_EQ(stored["target_weight"], "40 kg");
  // Nothing above assigned a set type, so this value is a default.
  EXPECT_EQ(stored["set_type"], "working");
  EXPECT_EQ(db->findFirst<ExerciseSet>()->weight, "40 kg");
  // The helpers take different table names: recordToColumns wants the record key exerciseSets,
  // columnsToRecord the SQL name exercise_sets.
  EXPECT_EQ(recordToColumns("exerciseSets", R{{"weight", "5"}}), R({{"target_weight", "5"}}));
  EXPECT_EQ(columnsToRecord("exercise_sets", R{{"target_weight", "5"}, {"pending_sync", 1}}),
            R({{"weight", "5"}, {"pendingSync", true}}));
}

TEST_F(QueryTest, GetOfNoRowsIsNothingAndBadNamesAreErrors) {
  // A read without a match gives an empty optional, untyped or typed. Exceptions are kept for
  // names and values the schema does not accept.
  EXPECT_FALSE(db->findFirst("routines", {.where = where::eq("id", "none")}).has_value());
  EXPECT_FALSE(db->findFirst<Routine>().has_value());
  EXPECT_THROW(db->findMany("no_such_table"), QueryError);
  // SQL cannot bind an identifier as a parameter, so a field name has to be a known one before it
  // may enter the statement.
  EXPECT_THROW(db->findMany("routines", {.where = where::eq("name; DROP TABLE routines", 1)}), QueryError);
  EXPECT_THROW(db->insert("routines", R{{"id", "r"}, {"bogus", 1}}), QueryError);
  // SQLite's loose typing would normally take a number for a text column, so this refusal comes
  // from the query layer's own type check.
  EXPECT_THROW(db->insert("routines", R{{"id", "r"}, {"name", 5}}), QueryError);
  EXPECT_THROW(db->findMany("routines", {.with = {{"nope", {}}}}), QueryError);
}

TEST_F(QueryTest, ConditionValuesAreBoundNeverSpliced) {
  db->insertMany("financeCategories", {R{{"id", "c1"}, {"gymId", "g1"}, {"name", "Dues"}, {"type", "income"}},
                                       R{{"id", "c2"}, {"gymId", "g1"}, {"name", "Rent"}, {"type", "expense"}},
                                       R{{"id", "c3"}, {"gymId", "g2"}, {"name", "O'Brien"}, {"type", "income"}}});
  // Spliced into the text, this value would make the condition id = 'x' OR '1'='1' and delete all
  // three rows. Bound, it is compared as one string and matches none.
  EXPECT_EQ(db->remove("financeCategories", where::eq("id", "x' OR '1'='1")).rowsAffected, 0);
  EXPECT_EQ(db->findMany("financeCategories", {.where = where::eq("name", "O'Brien")}).size(), 1u);

  // One condition and the ids it must pick from the rows above, where c1 and c2 belong to g1 and
  // c3 to g2.
  struct Case {
    const char* name;
    Condition condition;
    std::vector<std::string> ids;
  };
  // Two cases need special SQL. An empty in list must match nothing rather than drop the
  // condition, and eq with nullptr must act as IS NULL, because in SQL a comparison with = NULL is
  // never true.
  std::vector<Case> cases = {
      {"and", where::all({where::eq("gymId", "g1"), where::eq("type", "income")}), {"c1"}},
      {"or", where::any({where::eq("id", "c1"), where::eq("id", "c3")}), {"c1", "c3"}},
      {"in", where::in("id", {"c2", "c3"}), {"c2", "c3"}},
      {"empty in", where::in("id", {}), {}},
      {"not in", where::notIn("id", {"c1"}), {"c2", "c3"}},
      {"boolean", where::eq("archived", false), {"c1", "c2", "c3"}},
      {"null", where::eq("syncedAt", nullptr), {"c1", "c2", "c3"}},
      {"negate", where::negate(where::eq("gymId", "g1")), {"c3"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> ids;
    // The vectors are compared element by element, and SQLite promises no row order without
    // orderBy.
    for (auto& r : db->findMany("financeCategories", {.where = c.condition, .orderBy = {{"id"}}, .columns = {"id"}}))
      ids.push_back(r["id"]);
    EXPECT_EQ(ids, c.ids) << c.name;
  }

  // Names and values are mapped in both parts of the update: gymId in the condition, and two
  // booleans that the raw count below expects to find as 1.
  EXPECT_EQ(db->update("financeCategories", R{{"archived", true}, {"pendingSync", true}}, where::eq("gymId", "g1"))
                .rowsAffected,
            2);
  EXPECT_EQ(raw().select(
                "SELECT count(*) AS n FROM finance_categories WHERE archived = 1 AND pending_sync = 1")[0]["n"],
            2);
  EXPECT_EQ(db->remove("financeCategories", where::eq("gymId", "g1")).rowsAffected, 2);
}

TEST_F(QueryTest, LeanReadSeesWhatFindManyReads) {
  // Raw SQL lets created_at hold 1709800000.9, a fraction the mapped insert would cut off. The
  // filter below drops t3 by its date and t4 by its gym, which leaves t1 and t2.
  raw().execute(
      "INSERT INTO gym_finances (id, gym_id, category_id, amount, currency, description, client_id, recorded_by, "
      "transaction_date, created_at, pending_sync) VALUES "
      "('t1', 'g1', 'c1', 30, 'EUR', NULL, 'p1', 'o', '2024-03-05', 1709640000, 1), "
      "('t2', 'g1', 'c1', 12.25, 'USD', 'Rent, \"March\"', NULL, 'o', '2024-03-07', 1709800000.9, 0), "
      "('t3', 'g1', 'c1', 1, 'USD', NULL, NULL, 'o', '2024-04-01', 1711929600, 0), "
      "('t4', 'g2', 'c1', 1, 'USD', NULL, NULL, 'o', '2024-03-06', 1711929600, 0)");
  // Dates are ISO text, so comparing them as strings follows the calendar. The true in orderBy
  // means descending, which puts t2 before t1. The order of columns fixes the positions 0 to 5
  // that the visitor uses.
  const FindOptions options{.where = where::all(
                                {where::eq("gymId", "g1"), where::lte("transactionDate", "2024-03-31")}),
                            .orderBy = {{"transactionDate", true}},
                            .columns = {"id", "amount", "description", "createdAt", "pendingSync", "clientId"}};
  const auto expected = db->findMany("gymFinances", options);

  std::vector<Row> seen;
  struct Typed {
    std::string id;
    double amount;
    std::optional<std::string> description;
    std::optional<std::int64_t> createdAt;
    bool pending;
    bool clientNull;
  };
  std::vector<Typed> typed;
  // The accessors take a position in options.columns, not a name. Every row is read twice: through
  // value(i), to rebuild the record findMany returns, and through the typed accessors.
  db->each("gymFinances", options, [&](const RowView& row) {
    Row r = Row::object();
    for (std::size_t i = 0; i < row.size(); ++i) r[options.columns[i]] = row.value(i);
    seen.push_back(std::move(r));
    typed.push_back(
        {std::string(row.text(0)), row.real(1), row.optionalText(2), row.instantMs(3), row.boolean(4), row.isNull(5)});
    // Six columns were chosen, so position 6 is the first one out of range.
    EXPECT_THROW(row.text(6), QueryError);
  });
  EXPECT_EQ(seen, expected);
  ASSERT_EQ(typed.size(), 2u);
  EXPECT_EQ(typed[0].id, "t2");
  EXPECT_EQ(typed[0].amount, 12.25);
  EXPECT_EQ(typed[0].description, "Rent, \"March\"");
  EXPECT_EQ(typed[0].createdAt, 1709800000000);  // fractional seconds round down, as stored instants do
  EXPECT_FALSE(typed[0].pending);
  EXPECT_TRUE(typed[0].clientNull);
  EXPECT_EQ(typed[1].amount, 30.0);  // a whole amount reads as a number all the same
  EXPECT_EQ(typed[1].description, std::nullopt);
  EXPECT_TRUE(typed[1].pending);
  EXPECT_FALSE(typed[1].clientNull);

  // A visitor that throws leaves the statement ready for the next read.
  EXPECT_THROW(db->each("gymFinances", options, [](const RowView&) { throw std::runtime_error("stop"); }),
               std::runtime_error);
  // A count of 2 shows that the read starts over. Had it resumed after t2, where the throwing
  // visitor stopped, it would have seen only t1.
  std::size_t count = 0;
  db->each("gymFinances", options, [&count](const RowView&) { ++count; });
  EXPECT_EQ(count, 2u);

  // It names its fields and reads no relations.
  auto nothing = [](const RowView&) {};
  EXPECT_THROW(db->each("gymFinances", {}, nothing), QueryError);
  EXPECT_THROW(db->each("gymFinances", {.columns = {"bogus"}}, nothing), QueryError);
  EXPECT_THROW(db->each("routines", {.columns = {"id"}, .with = {{"routineDays", {}}}}, nothing), QueryError);
}

TEST_F(QueryTest, UpsertOnThePrimaryKey) {
  const R original{{"id", "m1"}, {"gymId", "g1"}, {"profileId", "p1"}, {"role", "member"}, {"status", "active"}};
  db->insert("gymMemberships", original);
  EXPECT_THROW(db->insert("gymMemberships", original), SqlError);

  // The conflicting row carries g9 so that an overwrite would show; the read below still finds g1.
  EXPECT_EQ(db->insert("gymMemberships", R{{"id", "m1"}, {"gymId", "g9"}, {"profileId", "p9"}, {"role", "x"}},
                       InsertOptions::doNothing())
                .rowsAffected,
            0);
  EXPECT_EQ(db->findFirst("gymMemberships", {.columns = {"gymId"}})->at("gymId"), "g1");

  // Only the given fields change; status keeps its value, not the default.
  db->insert("gymMemberships", R{{"id", "m1"}, {"gymId", "g1"}, {"profileId", "p1"}, {"role", "admin"}},
             InsertOptions::upsert());
  auto row = *db->findFirst("gymMemberships", {});
  EXPECT_EQ(row["role"], "admin");
  EXPECT_EQ(row["status"], "active");

  // Given its own fields, upsert applies only those on a conflict. The inserted row says member,
  // yet the stored admin stays and just pendingSync changes.
  db->insert("gymMemberships", original, InsertOptions::upsert(R{{"pendingSync", true}}));
  row = *db->findFirst("gymMemberships", {});
  EXPECT_EQ(row["role"], "admin");
  EXPECT_EQ(row["pendingSync"], true);
}

TEST_F(QueryTest, NestedReadsFollowTheRelations) {
  db->insert("routines", R{{"id", "r1"}, {"trainerId", "t"}, {"name", "Strength"}});
  db->insert("routines", R{{"id", "r2"}, {"trainerId", "t"}, {"name", "Empty"}});
  // Days go in out of order, and the deleted dx has order 0, so it would come first if the
  // relation's filter were not applied.
  db->insertMany("routineDays",
                 {R{{"id", "d2"}, {"routineId", "r1"}, {"dayName", "B"}, {"order", 2}},
                  R{{"id", "d1"}, {"routineId", "r1"}, {"dayName", "A"}, {"order", 1}},
                  R{{"id", "dx"}, {"routineId", "r1"}, {"dayName", "gone"}, {"order", 0}, {"deletedAt", kNow}}});
  db->insertMany(
      "exercises",
      {R{{"id", "e1"}, {"routineDayId", "d1"}, {"name", "Squat"}, {"sets", 3}, {"reps", "5"}, {"order", 1}},
       R{{"id", "e2"}, {"routineDayId", "d1"}, {"name", "Press"}, {"sets", 3}, {"reps", "5"}, {"order", 0}}});
  db->insert("exerciseSets", R{{"id", "s1"}, {"exerciseId", "e1"}, {"setNumber", 1}, {"reps", "5"}});

  const FindOptions live{.where = where::isNull("deletedAt"), .orderBy = {{"order"}}};
  FindOptions days = live;
  FindOptions exercises = live;
  exercises.with = {{"exerciseSets", {}}};
  // Options are built from the innermost relation outwards, so exercises already carries
  // exerciseSets when days takes it in.
  days.with = {{"exercises", exercises}};
  auto routines = db->findMany("routines", {.orderBy = {{"id"}}, .with = {{"routineDays", days}}});
  ASSERT_EQ(routines.size(), 2u);
  const auto& r1 = routines[0];
  ASSERT_EQ(r1["routineDays"].size(), 2u);
  EXPECT_EQ(r1["routineDays"][0]["id"], "d1");
  EXPECT_EQ(r1["routineDays"][1]["id"], "d2");
  EXPECT_EQ(r1["routineDays"][0]["exercises"][0]["id"], "e2");
  EXPECT_EQ(r1["routineDays"][0]["exercises"][1]["exerciseSets"][0]["id"], "s1");
  // Parents without children stay in the result; an inner join would have dropped d2's empty list
  // and the whole of r2.
  EXPECT_TRUE(r1["routineDays"][1]["exercises"].empty());
  EXPECT_TRUE(routines[1]["routineDays"].empty());

  // To-one relations, and a limit that applies per parent.
  auto set = db->findFirst("exerciseSets", {.with = {{"exercise", {.with = {{"routineDay", {}}}}}}});
  // A to-one relation is an object, not an array, so the path needs no index: s1 leads to e1, then
  // d1, then r1.
  EXPECT_EQ((*set)["exercise"]["routineDay"]["routineId"], "r1");
  // Descending order with a limit of 1 leaves d2, whose order is 2. No deletedAt filter applies
  // here, so dx also takes part and loses only by its order of 0.
  auto limited = db->findMany("routines", {.where = where::eq("id", "r1"),
                                           .with = {{"routineDays", {.orderBy = {{"order", true}}, .limit = 1}}}});
  ASSERT_EQ(limited[0]["routineDays"].size(), 1u);
  EXPECT_EQ(limited[0]["routineDays"][0]["id"], "d2");

  db->insert("gymFinances", R{{"id", "f1"},
                              {"gymId", "g"},
                              {"categoryId", "missing"},
                              {"amount", 10.5},
                              {"recordedBy", "u"},
                              {"transactionDate", "2025-01-31"}});
  auto finance = db->findFirst("gymFinances", {.columns = {"amount"}, .with = {{"category", {}}}});
  EXPECT_EQ((*finance)["amount"], 10.5);
  // On a non-const JSON object, operator[] adds a missing key as null, so a field that was never
  // read compares equal to nullptr.
  EXPECT_EQ((*finance)["source"], nullptr) << "columns not chosen are not read";
  EXPECT_TRUE((*finance)["category"].is_null());
}

TEST_F(QueryTest, ColumnMissingFromTheDatabaseFailsInserts) {
  // The insert below does not mention targetRpe and still fails, because the statement names
  // mapped columns that were not given too. A schema that lags behind the code thus shows up at
  // the first insert.
  raw().executeScript("ALTER TABLE exercises DROP COLUMN target_rpe");
  EXPECT_THROW(
      db->insert("exercises",
                 R{{"id", "e"}, {"routineDayId", "d"}, {"name", "n"}, {"sets", 1}, {"reps", "1"}, {"order", 0}}),
      SqlError);
}

TEST(GetDatabase, OpensOnceAndAFailedOpenStaysFailed) {
  gym::test::TempDir dir;
  auto plugin = std::make_shared<SqlPlugin>(dir.path());
  plugin->addMigrations(kLocalDatabaseUrl, desktopMigrations());
  DatabaseProvider ok(plugin);
  // Equal addresses show that the second call returns the same Database instead of opening
  // another.
  EXPECT_EQ(&ok.getDatabase(), &ok.getDatabase());

  const auto blocked = dir.path() / "blocked";
  // A regular file takes the path the plugin needs as a directory, so the open must fail. The
  // temporary stream closes at the end of this statement, before the provider looks.
  std::ofstream(blocked) << "a file where the config directory should be";
  DatabaseProvider failing(std::make_shared<SqlPlugin>(blocked));
  std::string first;
  // Caught by hand because EXPECT_THROW would discard the message, which the second failure has to
  // repeat.
  try {
    failing.getDatabase();
  } catch (const std::exception& e) {
    first = e.what();
  }
  ASSERT_FALSE(first.empty());
  std::filesystem::remove(blocked);  // even once the cause is gone
  try {
    failing.getDatabase();
    FAIL() << "a failed load is kept";
  } catch (const std::exception& e) {
    // Compares text, not pointers, since first is a std::string.
    EXPECT_EQ(e.what(), first);
  }
}

TEST(NewId, VersionFourUuidsInLowerCase) {
  // The fixed 4 is the version digit; [89ab] is the variant digit, whose top two bits are 10.
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    auto id = newId();
    ASSERT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  // The set merges duplicates, so a single repeated id would bring the size below 2000.
  EXPECT_EQ(seen.size(), 2000u);
}

}  // namespace
}  // namespace gym::db
