/*
 * Keeps one user's notification inbox in memory over a persistent inbox table and publishes a
 * fresh snapshot after changes. Messages arrive singly through receive or in batches through
 * backfill, are written to the table, then merged into the entries by id, while load merges the
 * stored list with what memory already holds. The first user to arrive owns the entries until a
 * reset or a load for someone else. Work that writes to the table notes the generation first and
 * compares it afterwards, so a reset in between stops it from touching the new state. The last
 * function exposes the store to the page as commands.
 */
#include "stores/inbox_store.hpp"

#include <algorithm>
#include <map>

#include <spdlog/spdlog.h>

#include "bridge/commands.hpp"
#include "platform/platform.hpp"
#include "rules/dates.hpp"
#include "stores/notifications.hpp"
#include "util/error.hpp"

namespace gym::stores {

// Combines two lists by id. Where both hold an entry the primary copy wins, except that a missing
// read time is taken from the secondary, so a read entry never turns unread. Example: primary has
// A (received 10, unread), secondary has A (received 10, read at 50) and B (received 20). A gains
// read time 50, B is appended, and the result is B, A.
std::vector<InboxNotification> mergeInbox(const std::vector<InboxNotification>& primary,
                                          const std::vector<InboxNotification>& secondary) {
  std::vector<InboxNotification> merged = primary;
  std::map<std::string, std::size_t> byId;
  for (std::size_t i = 0; i < merged.size(); ++i) byId.emplace(merged[i].id, i);
  for (const auto& entry : secondary) {
    auto it = byId.find(entry.id);
    if (it == byId.end()) {
      // The size before the push is the index the new entry gets. Recording it lets a second copy
      // of the same id later in the secondary list merge instead of appearing twice.
      byId.emplace(entry.id, merged.size());
      merged.push_back(entry);
    } else if (!merged[it->second].readAt && entry.readAt) {
      merged[it->second].readAt = entry.readAt;
    }
  }
  // Newest first. The stable sort keeps entries with equal times in merge order, primary before
  // secondary, so their order does not jump between merges.
  std::stable_sort(merged.begin(), merged.end(),
                   [](const auto& a, const auto& b) { return a.receivedAt > b.receivedAt; });
  // Cutting after the sort drops the oldest entries. Cutting earlier could lose a new message that
  // was appended at the end.
  if (merged.size() > static_cast<std::size_t>(db::INBOX_CAP)) merged.resize(db::INBOX_CAP);
  return merged;
}

// Asks for permission on first need and then shows the notification. Failures are only logged, so
// a caller such as receive carries on with storing the message.
void SystemNotifications::show(const std::string& title, const std::string& body) {
  if (denied_) return;
  try {
    if (notifier_.permissionGranted() != true) {
      const std::string answer = notifier_.requestPermission();
      // A refusal is remembered and ends later calls at the top, so the user is not asked for
      // every message. An answer that is neither "denied" nor "granted" shows nothing now but lets
      // the next message ask again.
      if (answer == "denied") denied_ = true;
      if (answer != "granted") return;
    }
    notifier_.notify(title, body);
  } catch (const std::exception& e) {
    spdlog::debug("[inbox] system notification not shown: {}", e.what());
  }
}

InboxStore::InboxStore(InboxStoreOptions options) : options_(std::move(options)) {}

// Takes ownership for the user when nobody holds it, and answers whether this user is the owner. A
// message for a second user is refused and leaves the entries alone.
bool InboxStore::claim(const std::string& userId) {
  if (!ownerId_) ownerId_ = userId;
  return *ownerId_ == userId;
}

void InboxStore::recount() {
  unreadCount_ = std::count_if(entries_.begin(), entries_.end(), [](const auto& e) { return !e.readAt; });
}

// The current entries go in as primary, so a message delivered again keeps its read time. The
// count is taken after the merge because the cap may have dropped unread entries.
void InboxStore::mergeAndCount(const std::vector<InboxNotification>& incoming) {
  entries_ = mergeInbox(entries_, incoming);
  recount();
  publish();
}

void InboxStore::receive(const std::string& userId, const std::string& type, const Json& data,
                         std::optional<std::string> id, std::optional<std::int64_t> createdAt) {
  receive(userId, type, data, std::move(id), createdAt, nullptr);
}

// Renders first, since a message that yields no text is neither shown nor stored. It then
// notifies, claims the inbox, inserts the row and checks that user and session still hold before
// changing memory.
void InboxStore::receive(const std::string& userId, const std::string& type, const Json& data,
                         std::optional<std::string> id, std::optional<std::int64_t> createdAt, IsCurrent isCurrent) {
  // A null isCurrent means the caller sets no condition, so the work counts as current.
  auto current = [&] { return !isCurrent || isCurrent(); };
  if (!current()) return;
  auto rendered = renderNotification(type, data, options_.i18n.catalogue(), options_.i18n.language(), options_.clock);
  if (!rendered) return;
  // Raised even when the message turns out to be stored already.
  if (options_.showSystemNotification) options_.showSystemNotification(rendered->title, rendered->body);
  // Without the backend's id and time the message is not stored: a random id
  // would be stored a second time by the next backfill, which brings it whole.
  if (!id || id->empty() || !createdAt) return;
  if (!claim(userId)) return;
  const std::uint64_t generation = generation_;
  InboxNotification entry{*id, type, data.is_object() ? data : Json::object(), *createdAt, std::nullopt};
  // Stays false when the insert throws. The entry is then still merged below, so the user sees it
  // in memory although it was not stored.
  bool inserted = false;
  try {
    inserted = options_.inbox->insert(userId, {entry.id, entry.type, entry.data, entry.receivedAt});
  } catch (const std::exception& e) {
    spdlog::error("[inbox] could not persist notification: {}", e.what());
  }
  // The insert can finish after a reset, a change of owner or the end of the caller's session. The
  // row is then taken back rather than left behind for a user who has gone.
  if (generation != generation_ || ownerId_ != userId || !current()) {
    // Only a row this call inserted goes: an earlier copy stays.
    if (inserted) {
      try {
        options_.inbox->remove(userId, entry.id);
      } catch (const std::exception& e) {
        spdlog::error("[inbox] could not remove a late notification: {}", e.what());
      }
    }
    return;
  }
  mergeAndCount({entry});
}

void InboxStore::backfill(const std::string& userId, std::vector<InboxItem> items, std::optional<std::int64_t> newest) {
  backfill(userId, std::move(items), newest, nullptr);
}

// Stores a batch, shows what is new and moves the cursor last. An empty batch with a newest time
// still moves the cursor; with neither there is nothing to do.
void InboxStore::backfill(const std::string& userId, std::vector<InboxItem> items, std::optional<std::int64_t> newest,
                          IsCurrent isCurrent) {
  auto current = [&] { return !isCurrent || isCurrent(); };
  if (items.empty() && !newest) return;
  if (!current()) return;
  if (!claim(userId)) return;
  const std::uint64_t generation = generation_;
  auto superseded = [&] { return generation != generation_ || ownerId_ != userId || !current(); };

  std::vector<db::InboxInsert> rows;
  for (const auto& item : items)
    rows.push_back({item.id, item.type, item.data.is_object() ? item.data : Json::object(), item.receivedAt});
  std::vector<std::string> inserted;
  bool failed = false;
  if (!rows.empty()) {
    try {
      inserted = options_.inbox->insertBackfilled(userId, rows);
    } catch (const std::exception& e) {
      spdlog::error("[inbox] could not persist backfilled notifications: {}", e.what());
      failed = true;
    }
  }
  if (superseded()) {
    for (const auto& id : inserted) {
      try {
        options_.inbox->remove(userId, id);
      } catch (const std::exception& e) {
        spdlog::error("[inbox] could not remove a late notification: {}", e.what());
      }
    }
    return;
  }
  std::vector<InboxNotification> shown;
  // After a successful write only newly inserted rows are shown. A row stored earlier may already
  // be read in the table, and these copies carry no read time, so it would appear unread. When the
  // write failed, all rows are shown from memory.
  for (const auto& row : rows)
    if (failed || std::find(inserted.begin(), inserted.end(), row.id) != inserted.end())
      shown.push_back({row.id, row.type, row.data, row.receivedAt, std::nullopt});
  if (!shown.empty()) mergeAndCount(shown);
  // The cursor stays put after a failed write, so the next backfill can start from the old
  // position and bring the unsaved rows again.
  if (failed || !newest) return;
  try {
    options_.inbox->advanceBackfillCursor(userId, *newest);
    // If the owner or session changed while the cursor was being saved, it is cleared again, so
    // that user's next backfill does not start from a position written by outdated work.
    if (superseded()) options_.inbox->clearBackfillCursor(userId);
  } catch (const std::exception& e) {
    spdlog::error("[inbox] could not save the backfill cursor: {}", e.what());
  }
}

std::optional<std::int64_t> InboxStore::backfillCursor(const std::string& userId) {
  return options_.inbox->backfillCursor(userId);
}

void InboxStore::load(const std::string& userId) {
  const std::uint64_t generation = generation_;
  // Another user's entries go before the table is read, so they are neither merged into this list
  // nor left visible if the read throws.
  if (ownerId_ != userId) {
    entries_.clear();
    unreadCount_ = 0;
    ownerId_ = userId;
  }
  auto list = options_.inbox->list(userId);
  if (generation != generation_ || ownerId_ != userId) return;
  // The stored list is primary. Entries held only in memory, for example after a failed insert,
  // survive the load.
  entries_ = mergeInbox(list, entries_);
  recount();
  publish();
}

// Writes the table first and leaves memory untouched if that fails, so the page does not show as
// read what the table still has as unread.
void InboxStore::markRead(const std::string& userId, const std::string& id) {
  const std::uint64_t generation = generation_;
  const std::int64_t now = options_.clock.nowMs();
  try {
    options_.inbox->markRead(userId, id, now);
  } catch (const std::exception& e) {
    spdlog::error("[inbox] could not mark notification read: {}", e.what());
    return;
  }
  if (generation != generation_) return;
  // An entry that already has a read time keeps it.
  for (auto& entry : entries_)
    if (entry.id == id && !entry.readAt) entry.readAt = now;
  recount();
  publish();
}

void InboxStore::markAllRead(const std::string& userId) {
  const std::uint64_t generation = generation_;
  const std::int64_t now = options_.clock.nowMs();
  try {
    options_.inbox->markAllRead(userId, now);
  } catch (const std::exception& e) {
    spdlog::error("[inbox] could not mark notifications read: {}", e.what());
    return;
  }
  if (generation != generation_) return;
  for (auto& entry : entries_)
    if (!entry.readAt) entry.readAt = now;
  unreadCount_ = 0;
  publish();
}

// Marks the entry read and answers where the page should go. Null means the id is not among the
// loaded entries or its type has no target; in the latter case it has still been marked read.
Json InboxStore::open(const std::string& userId, const std::string& id) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.id == id; });
  if (it == entries_.end()) return nullptr;
  // Copied because markRead publishes, and nothing after that call should depend on the iterator
  // into the entries.
  const std::string type = it->type;
  if (!it->readAt && !userId.empty()) markRead(userId, id);
  auto target = notificationTarget(type);
  if (!target) return nullptr;
  return Json{{"path", target->path},
              {"clientStatus", target->clientStatus ? Json(*target->clientStatus) : Json(nullptr)}};
}

// Raising the generation makes writes in progress roll back or stop at their next check. Clearing
// the owner lets the next user claim the inbox.
void InboxStore::reset() {
  ++generation_;
  entries_.clear();
  unreadCount_ = 0;
  ownerId_.reset();
  publish();
}

// Texts, time labels and the today/earlier split are worked out on every call, so they follow the
// current language and clock.
Json InboxStore::snapshot() const {
  const std::string language = options_.i18n.language();
  const std::int64_t now = options_.clock.nowMs();
  Json shown = Json::array();
  Json today = Json::array(), earlier = Json::array(), todayUnread = Json::array(), earlierUnread = Json::array();
  std::int64_t shownUnread = 0;
  for (const auto& entry : entries_) {
    auto rendered = renderNotification(entry.type, entry.data, options_.i18n.catalogue(), language, options_.clock);
    // An entry without a text is left out of the lists but still counts in unreadCount. With three
    // unread entries, one of them without text, unreadCount is 3 and shownUnreadCount is 2.
    if (!rendered) continue;
    Json view{{"id", entry.id},
              {"type", entry.type},
              {"receivedAt", entry.receivedAt},
              {"readAt", entry.readAt ? Json(*entry.readAt) : Json(nullptr)},
              {"title", rendered->title},
              {"body", rendered->body},
              {"timeLabel", rules::formatReceivedAgo(entry.receivedAt, now, language, options_.clock)}};
    const bool isToday = rules::isLocalToday(entry.receivedAt, options_.clock);
    (isToday ? today : earlier).push_back(view);
    if (!entry.readAt) {
      ++shownUnread;
      (isToday ? todayUnread : earlierUnread).push_back(view);
    }
    shown.push_back(std::move(view));
  }
  // Empty groups are omitted, so the page gets no heading without entries.
  auto groups = [](Json todays, Json earliers) {
    Json out = Json::array();
    if (!todays.empty()) out.push_back({{"id", "today"}, {"entries", std::move(todays)}});
    if (!earliers.empty()) out.push_back({{"id", "earlier"}, {"entries", std::move(earliers)}});
    return out;
  };
  auto badge = inboxBadgeText(unreadCount_);
  return Json{{"entries", std::move(shown)},
              {"unreadCount", unreadCount_},
              {"shownUnreadCount", shownUnread},
              {"ownerId", ownerId_ ? Json(*ownerId_) : Json(nullptr)},
              {"badge", badge ? Json(*badge) : Json(nullptr)},
              {"groups", {{"all", groups(today, earlier)}, {"unread", groups(todayUnread, earlierUnread)}}}};
}

void InboxStore::publish() const {
  if (options_.publish) options_.publish(snapshot());
}

void exposeInboxStore(bridge::Router& router, boost::asio::any_io_executor executor, std::shared_ptr<InboxStore> store,
                      std::function<std::optional<std::string>()> currentUserId) {
  bridge::StoreCommands commands(router, std::move(executor), "inboxStore");
  InboxStore& s = *store;
  // The page names the user; only the signed-in one's inbox is reachable.
  auto user = [currentUserId](const bridge::Args& a) {
    std::string id = a.text("userId");
    // With nobody signed in the optional is empty and differs from every id, even an empty one, so
    // the command is refused.
    if (!currentUserId || currentUserId() != id)
      throw AppError(ErrorKind::NotAuthenticated, "not the signed-in user's inbox");
    return id;
  };
  commands.on("load", [&s, user](const bridge::Args& a) {
    s.load(user(a));
    return Json(nullptr);
  });
  commands.on("markRead", [&s, user](const bridge::Args& a) {
    s.markRead(user(a), a.text("id"));
    return Json(nullptr);
  });
  commands.on("markAllRead", [&s, user](const bridge::Args& a) {
    s.markAllRead(user(a));
    return Json(nullptr);
  });
  commands.on("open", [&s, user](const bridge::Args& a) { return s.open(user(a), a.text("id")); });
  // Sends the snapshot through the publish callback; the reply itself is null.
  commands.on("refresh", [&s](const bridge::Args&) {
    s.publish();
    return Json(nullptr);
  });
  commands.on("prefSwitches", [](const bridge::Args& a) {
    const Json prefs = a.object("prefs");
    const std::string role = a.textOr("role");
    auto switches = [&](const std::vector<std::string>& keys) {
      Json out = Json::array();
      for (const auto& key : keys) out.push_back({{"key", key}, {"checked", notificationPrefValue(prefs, key)}});
      return out;
    };
    // Owners and admins get all three groups, practitioners email and service, and any other role
    // only email. Groups that do not apply come back as empty arrays.
    const bool ownerOrAdmin = role == "owner" || role == "admin";
    const bool service = ownerOrAdmin || role == "practitioner";
    return Json{{"email", switches(EMAIL_PREF_KEYS)},
                {"gym", switches(ownerOrAdmin ? GYM_ALERT_KINDS : std::vector<std::string>{})},
                {"service", switches(service ? SERVICE_ALERT_KINDS : std::vector<std::string>{})}};
  });
  commands.on("togglePref",
              [](const bridge::Args& a) { return toggleNotificationPref(a.object("prefs"), a.text("key")); });
}

}  // namespace gym::stores
