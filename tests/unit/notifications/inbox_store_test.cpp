// The inbox store: merge rule, load, read marks, the live and backfill paths
// with their system notifications, the cursor, and the generation rule that
// undoes only this call's writes when a reset happens while it writes.
#include <gtest/gtest.h>

#include "stores/inbox_store.hpp"
#include "unit/members/store_fixture.hpp"

namespace gym::stores::test {
namespace {

InboxNotification entry(std::string id, std::int64_t at, std::optional<std::int64_t> readAt = std::nullopt) {
  return {std::move(id), "membership_request", Json{{"memberName", "Ana"}}, at, readAt};
}

std::vector<std::string> idsOf(const std::vector<InboxNotification>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.id);
  return out;
}

TEST(MergeInbox, KeepsReadMarksNewestFirstAndCaps) {
  auto merged = mergeInbox({entry("a", 10), entry("b", 30, 5)}, {entry("a", 10, 7), entry("b", 30), entry("c", 20)});
  EXPECT_EQ(idsOf(merged), (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_EQ(merged[2].readAt, 7);  // a read copy marks the unread one read
  EXPECT_EQ(merged[0].readAt, 5);  // an unread copy never makes it unread again

  // Same time: primary order, then secondary's new ones (stable).
  EXPECT_EQ(idsOf(mergeInbox({entry("p", 1)}, {entry("s", 1)})), (std::vector<std::string>{"p", "s"}));

  std::vector<InboxNotification> many;
  for (int i = 0; i < 250; ++i) many.push_back(entry("n" + std::to_string(i), i));
  auto capped = mergeInbox(many, {});
  ASSERT_EQ(capped.size(), static_cast<std::size_t>(db::INBOX_CAP));
  EXPECT_EQ(capped.front().id, "n249");
  EXPECT_EQ(capped.back().id, "n50");
}

// A persistence layer whose writes can run a hook (a reset arriving while a
// write is in flight) or fail.
class HookedInbox : public db::NotificationInbox {
 public:
  using NotificationInbox::NotificationInbox;
  std::function<void()> duringInsert, duringCursor;
  bool failInsert = false, failMarks = false;
  int removes = 0;

  bool insert(const std::string& user, const db::InboxInsert& item) override {
    if (failInsert) throw std::runtime_error("disk full");
    bool inserted = NotificationInbox::insert(user, item);
    if (duringInsert) duringInsert();
    return inserted;
  }
  std::vector<std::string> insertBackfilled(const std::string& user,
                                            const std::vector<db::InboxInsert>& items) override {
    if (failInsert) throw std::runtime_error("disk full");
    auto inserted = NotificationInbox::insertBackfilled(user, items);
    if (duringInsert) duringInsert();
    return inserted;
  }
  void remove(const std::string& user, const std::string& id) override {
    ++removes;
    NotificationInbox::remove(user, id);
  }
  void advanceBackfillCursor(const std::string& user, std::int64_t at) override {
    NotificationInbox::advanceBackfillCursor(user, at);
    if (duringCursor) duringCursor();
  }
  void markRead(const std::string& user, const std::string& id, std::int64_t at) override {
    if (failMarks) throw std::runtime_error("locked");
    NotificationInbox::markRead(user, id, at);
  }
};

class InboxStoreTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    inbox = std::make_shared<HookedInbox>(databaseFn());
    InboxStoreOptions options{inbox, i18n, clock, {}, {}};
    options.showSystemNotification = [this](const std::string& title, const std::string& body) {
      shown.emplace_back(title, body);
    };
    options.publish = [this](const Json& s) { last = s; };
    store = std::make_unique<InboxStore>(std::move(options));
  }
  std::int64_t stored(const std::string& sql = "SELECT COUNT(*) FROM notification_inbox") {
    return cell(sql).get<std::int64_t>();
  }
  Json request(const std::string& name) { return Json{{"memberName", name}, {"gymName", "Iron"}}; }

  std::shared_ptr<HookedInbox> inbox;
  std::unique_ptr<InboxStore> store;
  std::vector<std::pair<std::string, std::string>> shown;
  Json last;
};

TEST_F(InboxStoreTest, LiveBroadcastIsRaisedEveryTimeButStoredOnce) {
  store->receive("u1", "membership_request", request("Ana"), "n1", kNow - 1000);
  store->receive("u1", "membership_request", request("Ana"), "n1", kNow - 1000);
  EXPECT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0], (std::pair<std::string, std::string>{"New membership request", "Ana wants to join Iron"}));
  EXPECT_EQ(stored(), 1);
  EXPECT_EQ(store->unreadCount(), 1);
  EXPECT_EQ(store->ownerId(), "u1");
  EXPECT_EQ(last["badge"], "1");
  EXPECT_EQ(last["entries"][0]["body"], "Ana wants to join Iron");
  EXPECT_EQ(last["entries"][0]["timeLabel"], "now");
}

TEST_F(InboxStoreTest, UnknownKindsAndBroadcastsWithoutIdOrTimeAreNotStored) {
  store->receive("u1", "chat_message", request("Ana"), "n1", kNow);
  EXPECT_TRUE(shown.empty());
  // Left to the backfill, which brings the backend's id and time.
  store->receive("u1", "membership_request", request("Bea"), std::nullopt, kNow);
  store->receive("u1", "membership_request", request("Cid"), "", kNow);
  store->receive("u1", "membership_request", request("Dan"), "n4", std::nullopt);
  EXPECT_EQ(shown.size(), 3u);
  EXPECT_EQ(stored(), 0);
  EXPECT_TRUE(store->entries().empty());
  // Not current, or another user's store: nothing at all.
  store->receive("u1", "membership_request", request("Eve"), "n5", kNow, [] { return false; });
  store->load("u1");
  store->receive("u2", "membership_request", request("Fay"), "n6", kNow);
  EXPECT_EQ(shown.size(), 4u);  // u2's is raised (the watcher decides whose channel is open) but not stored
  EXPECT_EQ(stored(), 0);
}

TEST_F(InboxStoreTest, ResetDuringALiveInsertDeletesOnlyTheRowThisCallInserted) {
  store->receive("u1", "membership_request", request("Ana"), "n1", kNow);
  store->markRead("u1", "n1");
  // A re-broadcast of n1 while a reset runs: the stored copy (and its read mark) stays.
  inbox->duringInsert = [this] { store->reset(); };
  store->receive("u1", "membership_request", request("Ana"), "n1", kNow);
  EXPECT_EQ(inbox->removes, 0);
  EXPECT_EQ(stored("SELECT COUNT(*) FROM notification_inbox WHERE read_at IS NOT NULL"), 1);
  // A new one inserted while a reset runs goes again.
  store->receive("u1", "membership_request", request("Bea"), "n2", kNow);
  EXPECT_EQ(inbox->removes, 1);
  EXPECT_EQ(stored(), 1);
  EXPECT_TRUE(store->entries().empty());
  EXPECT_EQ(store->ownerId(), std::nullopt);
}

TEST_F(InboxStoreTest, BackfillShowsWhatItInsertedAndMovesTheCursorForward) {
  store->receive("u1", "membership_request", request("Ana"), "n1", kNow - 5000);
  store->markRead("u1", "n1");
  store->backfill("u1",
                  {{"n1", "membership_request", request("Ana"), kNow - 5000},
                   {"n2", "class_capacity_full", Json{{"className", "Spin"}}, kNow - 4000}},
                  kNow - 1000);
  EXPECT_TRUE(shown.size() == 1u) << "no system notification for backfilled items";
  EXPECT_EQ(idsOf(store->entries()), (std::vector<std::string>{"n2", "n1"}));
  EXPECT_EQ(store->unreadCount(), 1);  // n1 stays read
  EXPECT_EQ(store->backfillCursor("u1"), kNow - 1000);
  // Only unknown kinds seen: no items, yet the cursor still advances.
  store->backfill("u1", {}, kNow);
  EXPECT_EQ(store->backfillCursor("u1"), kNow);
  store->backfill("u1", {}, std::nullopt);
  // A failed insert shows the items but keeps the cursor.
  inbox->failInsert = true;
  store->backfill("u1", {{"n3", "membership_request", request("Bea"), kNow + 10}}, kNow + 10);
  EXPECT_EQ(store->entries().front().id, "n3");
  EXPECT_EQ(store->backfillCursor("u1"), kNow);
}

TEST_F(InboxStoreTest, SignOutDuringBackfillUndoesItsRowsAndItsCursor) {
  store->receive("u1", "membership_request", request("Ana"), "n1", kNow - 5000);
  inbox->duringInsert = [this] { store->reset(); };
  store->backfill("u1",
                  {{"n1", "membership_request", request("Ana"), kNow - 5000},
                   {"n2", "membership_request", request("Bea"), kNow - 4000}},
                  kNow - 1000);
  EXPECT_EQ(inbox->removes, 1);  // n2 only: n1 was there before
  EXPECT_EQ(stored("SELECT COUNT(*) FROM notification_inbox WHERE id = 'n1'"), 1);
  EXPECT_EQ(stored("SELECT COUNT(*) FROM notification_inbox WHERE id = 'n2'"), 0);
  EXPECT_EQ(store->backfillCursor("u1"), std::nullopt);
  EXPECT_TRUE(store->entries().empty());

  // Signing out while the cursor is being saved clears the user's cursor row.
  inbox->duringInsert = nullptr;
  inbox->duringCursor = [this] { store->reset(); };
  store->backfill("u1", {{"n3", "membership_request", request("Cid"), kNow}}, kNow);
  EXPECT_EQ(store->backfillCursor("u1"), std::nullopt);
}

TEST_F(InboxStoreTest, LoadMergesWithoutLosingReadMarksAndSwitchesOwner) {
  inbox->insert("u1", {"n1", "membership_request", request("Ana"), kNow - 2 * 86'400'000});
  inbox->insert("u1", {"n2", "membership_request", request("Bea"), kNow - 60'000});
  inbox->insert("u2", {"x1", "membership_request", request("Cid"), kNow});
  store->load("u1");
  EXPECT_EQ(idsOf(store->entries()), (std::vector<std::string>{"n2", "n1"}));
  EXPECT_EQ(last["groups"]["all"][0]["id"], "today");
  EXPECT_EQ(last["groups"]["all"][1]["id"], "earlier");
  EXPECT_EQ(last["groups"]["all"][1]["entries"][0]["timeLabel"], "2 days ago");
  store->markAllRead("u1");
  EXPECT_EQ(store->unreadCount(), 0);
  EXPECT_EQ(last["badge"], nullptr);
  EXPECT_TRUE(last["groups"]["unread"].empty());

  store->load("u2");
  EXPECT_EQ(idsOf(store->entries()), std::vector<std::string>{"x1"});
  EXPECT_EQ(store->ownerId(), "u2");
}

TEST_F(InboxStoreTest, AFailedReadMarkChangesNothingAndOpeningAnswersTheTarget) {
  store->receive("u1", "membership_request", request("Ana"), "n1", kNow);
  store->receive("u1", "chat_message", request("x"), "n2", kNow);
  inbox->failMarks = true;
  store->markRead("u1", "n1");
  EXPECT_EQ(store->unreadCount(), 1);
  inbox->failMarks = false;
  EXPECT_EQ(store->open("u1", "n1"), (Json{{"path", "/clients"}, {"clientStatus", "pending"}}));
  EXPECT_EQ(store->unreadCount(), 0);
  EXPECT_EQ(store->open("u1", "missing"), nullptr);
}

}  // namespace
}  // namespace gym::stores::test
