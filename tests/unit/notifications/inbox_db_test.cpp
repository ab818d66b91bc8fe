// The local notification history: cap and order per user, idempotent inserts,
// read times, soft reads of bad data, the forward-only cursor and the wipe.
#include <gtest/gtest.h>

#include "db/inbox.hpp"
#include "unit/members/store_fixture.hpp"

namespace gym::db::test {
namespace {

using stores::test::StoreTest;
using Json = nlohmann::json;

class InboxDbTest : public StoreTest {
 protected:
  // The getter runs when the inbox needs the database, not when the fixture is built. That matters
  // because provider stays null until SetUp has run, so calling raw() here directly would
  // dereference null.
  NotificationInbox inbox{[this]() -> Database& { return raw(); }};
  // Keeps the order list returns, so tests can check order and content together.
  std::vector<std::string> ids(const std::string& user) {
    std::vector<std::string> out;
    for (const auto& n : inbox.list(user)) out.push_back(n.id);
    return out;
  }
};

TEST_F(InboxDbTest, CapDropsTheUsersOldestAndSameTimeTiesGoToTheLaterInsert) {
  // Older than all of u1's rows, so a cap counted across users would drop this one first.
  inbox.insert("other", {"o1", "membership_request", Json::object(), 1});
  // Two rows at the oldest time: the later insert ("n0b") is listed first and survives longer.
  inbox.insert("u1", {"n0a", "membership_request", Json::object(), 100});
  inbox.insert("u1", {"n0b", "membership_request", Json::object(), 100});
  // Adds INBOX_CAP - 2 rows, which with the two above fills u1 exactly to the cap. Their times
  // start at 101, so the tied pair stays oldest.
  for (int i = 1; i < INBOX_CAP - 1; ++i) inbox.insert("u1", {"n" + std::to_string(i), "x", Json::object(), 100 + i});
  ASSERT_EQ(ids("u1").size(), static_cast<std::size_t>(INBOX_CAP));
  EXPECT_EQ(ids("u1").back(), "n0a");
  EXPECT_EQ(ids("u1")[ids("u1").size() - 2], "n0b");

  inbox.insert("u1", {"newest", "x", Json::object(), 10'000});  // the 201st
  auto kept = ids("u1");
  ASSERT_EQ(kept.size(), static_cast<std::size_t>(INBOX_CAP));
  EXPECT_EQ(kept.front(), "newest");
  EXPECT_EQ(kept.back(), "n0b");
  // Asks the table itself: the row is really deleted, not merely cut off by what list returns.
  EXPECT_EQ(cell("SELECT COUNT(*) FROM notification_inbox WHERE id = 'n0a'"), 0);
  EXPECT_EQ(ids("other"), std::vector<std::string>{"o1"});
}

TEST_F(InboxDbTest, KnownIdsChangeNothingAndAreNotReportedAsInserted) {
  inbox.insert("u1", {"a", "membership_request", Json{{"memberName", "Ana"}}, 10});
  inbox.markRead("u1", "a", 500);
  // The second insert differs in type, data and time, so the checks below would show any column it
  // overwrote, including the read time set just before.
  EXPECT_FALSE(inbox.insert("u1", {"a", "other", Json{{"memberName", "Bea"}}, 99}));
  // Mixes a new id with a known one. The result names b alone, which lets a caller tell the rows
  // it added from those already there.
  auto inserted = inbox.insertBackfilled("u1", {{"b", "x", Json::object(), 20}, {"a", "x", Json::object(), 30}});
  EXPECT_EQ(inserted, std::vector<std::string>{"b"});
  auto list = inbox.list("u1");
  ASSERT_EQ(list.size(), 2u);
  // With its first time of 10, a sorts behind b at 20. Had 99 or 30 replaced that time, a would
  // come first.
  EXPECT_EQ(list[1].id, "a");
  EXPECT_EQ(list[1].type, "membership_request");
  EXPECT_EQ(list[1].data, (Json{{"memberName", "Ana"}}));
  EXPECT_EQ(list[1].receivedAt, 10);
  EXPECT_EQ(list[1].readAt, 500);
}

TEST_F(InboxDbTest, AnEmptyBatchTouchesNoDatabase) {
  // A getter that throws makes each use of the database visible: a call that returns normally
  // either did not ask for it or caught the error.
  NotificationInbox unreachable([]() -> Database& { throw std::runtime_error("no database"); });
  EXPECT_TRUE(unreachable.insertBackfilled("u1", {}).empty());
  // Reads fail soft; writes propagate.
  EXPECT_TRUE(unreachable.list("u1").empty());
  EXPECT_EQ(unreachable.backfillCursor("u1"), std::nullopt);
  EXPECT_THROW(unreachable.markAllRead("u1", 1), std::runtime_error);
}

TEST_F(InboxDbTest, StoredDataThatIsNotAnObjectReadsEmpty) {
  // Written with raw SQL, since the point is stored values that are not JSON objects. "broken"
  // does not parse at all, and the last case binds a number instead of text.
  const std::vector<std::pair<std::string, Json>> cases{{"array", "[1,2]"}, {"null", "null"},    {"number", "3"},
                                                        {"text", "\"hi\""}, {"broken", "{oops"}, {"blob", 7}};
  for (const auto& [id, data] : cases)
    raw().execute("INSERT INTO notification_inbox (id, user_id, type, data, received_at) VALUES (?, 'u1', 't', ?, 1)",
                  {id, data});
  auto list = inbox.list("u1");
  // Bad data costs a row its data, not its place in the list.
  ASSERT_EQ(list.size(), cases.size());
  for (const auto& n : list) EXPECT_EQ(n.data, Json::object()) << n.id;
}

TEST_F(InboxDbTest, ReadTimesAreKeptFromTheFirstReadAndStayPerUser) {
  inbox.insert("u1", {"a", "t", Json::object(), 1});
  inbox.insert("u1", {"b", "t", Json::object(), 2});
  inbox.insert("u2", {"c", "t", Json::object(), 3});
  inbox.markRead("u1", "a", 100);
  inbox.markRead("u1", "a", 200);
  // Were the user ignored here, b would hold 250 and markAllRead would leave that first read time
  // alone, so the 300 expected below also proves this call did nothing.
  inbox.markRead("u2", "b", 250);  // another user's id: nothing
  inbox.markAllRead("u1", 300);
  auto list = inbox.list("u1");
  EXPECT_EQ(list[0].readAt, 300);  // b
  EXPECT_EQ(list[1].readAt, 100);  // a keeps its first read time
  EXPECT_EQ(inbox.list("u2")[0].readAt, std::nullopt);
}

TEST_F(InboxDbTest, CursorOnlyMovesForwardAndTheWipeEmptiesBothTables) {
  EXPECT_EQ(inbox.backfillCursor("u1"), std::nullopt);
  inbox.advanceBackfillCursor("u1", 5'000);
  // An earlier time is ignored, not an error, so a late or repeated backfill cannot pull the
  // cursor back.
  inbox.advanceBackfillCursor("u1", 4'000);
  EXPECT_EQ(inbox.backfillCursor("u1"), 5'000);
  inbox.advanceBackfillCursor("u1", 6'000);
  EXPECT_EQ(inbox.backfillCursor("u1"), 6'000);
  // Clearing is the way to lose the position: afterwards there is no cursor at all, rather than
  // one at zero.
  inbox.clearBackfillCursor("u1");
  EXPECT_EQ(inbox.backfillCursor("u1"), std::nullopt);

  // Puts a row in each table first, so that the zero counts after the wipe prove something.
  inbox.advanceBackfillCursor("u2", 1);
  inbox.insert("u2", {"a", "t", Json::object(), 1});
  inbox.wipe();
  EXPECT_EQ(cell("SELECT COUNT(*) FROM notification_inbox"), 0);
  EXPECT_EQ(cell("SELECT COUNT(*) FROM notification_backfill_cursor"), 0);
}

}  // namespace
}  // namespace gym::db::test
