/*
 * Stores and reads notification rows and a resume cursor for each user, reaching the database
 * through the supplied callback in each operation. Payload JSON is dumped to text on the way in
 * and parsed on the way out, and anything but an object becomes an empty object at both ends. Both
 * insert paths end with a trim, while plain row changes go through the typed client and the
 * ordered or merging statements are raw SQL.
 */
#include "db/inbox.hpp"

#include <spdlog/spdlog.h>

#include "db/query.hpp"
#include "db/records.hpp"

namespace gym::db {

namespace {

using Json = nlohmann::json;

// Only a stored JSON object counts; any other text or value reads as {}.
Json storedData(const Json& value) {
  if (!value.is_string()) return Json::object();
  // With exceptions turned off, malformed text gives a discarded value, which is not an object, so
  // it ends as {} instead of throwing.
  Json parsed = Json::parse(value.get<std::string>(), nullptr, false);
  return parsed.is_object() ? parsed : Json::object();
}

NotificationInboxRow rowOf(const std::string& userId, const InboxInsert& item) {
  NotificationInboxRow row;
  row.id = item.id;
  row.userId = userId;
  row.type = item.type;
  // A payload such as [1,2] or null is stored as the text {}.
  row.data = (item.data.is_object() ? item.data : Json::object()).dump();
  row.receivedAt = item.receivedAt;
  return row;
}

}  // namespace

NotificationInbox::NotificationInbox(DatabaseFn database) : database_(std::move(database)) {}

bool NotificationInbox::insert(const std::string& userId, const InboxInsert& item) {
  LocalDb local(database_);
  // The result is taken before the trim, so an item older than a full inbox's kept rows answers
  // true even though the trim deletes it at once.
  const bool inserted = local.insert(rowOf(userId, item), InsertOptions::doNothing()).rowsAffected > 0;
  try {
    trim(userId);
  } catch (const std::exception& e) {
    spdlog::error("[db] could not trim the notification inbox: {}", e.what());
  }
  return inserted;
}

std::vector<std::string> NotificationInbox::insertBackfilled(const std::string& userId,
                                                             const std::vector<InboxInsert>& items) {
  std::vector<std::string> inserted;
  if (items.empty()) return inserted;
  LocalDb local(database_);
  // An id repeated within the batch is reported once, because its second insert affects no row.
  for (const auto& item : items)
    if (local.insert(rowOf(userId, item), InsertOptions::doNothing()).rowsAffected > 0) inserted.push_back(item.id);
  try {
    trim(userId);
  } catch (const std::exception& e) {
    spdlog::error("[db] insertBackfilledInboxNotifications: trim failed: {}", e.what());
  }
  return inserted;
}

// The order ties on rowid, which the typed layer does not name, so the list and
// the trim are written here (every value bound).
void NotificationInbox::trim(const std::string& userId) {
  // The user id is bound twice on purpose: without the outer condition, other users' rows would
  // fall outside the kept ids and be deleted too. With 203 rows for this user, the subquery keeps
  // the newest 200 and the other three go.
  database_().execute(
      "DELETE FROM notification_inbox WHERE user_id = ? AND id NOT IN (SELECT id FROM notification_inbox "
      "WHERE user_id = ? ORDER BY received_at DESC, rowid DESC LIMIT ?)",
      {userId, userId, INBOX_CAP});
}

std::vector<InboxNotification> NotificationInbox::list(const std::string& userId) {
  std::vector<InboxNotification> out;
  try {
    const Rows rows = database_().select(
        "SELECT id, type, data, received_at, read_at FROM notification_inbox WHERE user_id = ? "
        "ORDER BY received_at DESC, rowid DESC LIMIT ?",
        {userId, INBOX_CAP});
    for (const auto& row : rows) {
      InboxNotification n;
      n.id = row.at("id").get<std::string>();
      n.type = row.at("type").get<std::string>();
      n.data = storedData(Json(row.at("data")));
      n.receivedAt = row.at("received_at").get<std::int64_t>();
      // A null read_at leaves readAt empty, which marks the notification as unread.
      if (!row.at("read_at").is_null()) n.readAt = row.at("read_at").get<std::int64_t>();
      out.push_back(std::move(n));
    }
  } catch (const std::exception& e) {
    spdlog::error("[db] listInboxNotifications failed: {}", e.what());
    // A row that throws midway leaves earlier ones in the list, so it is cleared to avoid passing
    // off a partial history as complete.
    out.clear();
  }
  return out;
}

void NotificationInbox::remove(const std::string& userId, const std::string& id) {
  LocalDb(database_).remove<NotificationInboxRow>(where::all({where::eq("userId", userId), where::eq("id", id)}));
}

void NotificationInbox::markRead(const std::string& userId, const std::string& id, std::int64_t at) {
  // The typed client takes field names such as readAt, while the raw SQL uses column names such as
  // read_at.
  LocalDb(database_).update<NotificationInboxRow>(Row{{"readAt", at}},
                                                  where::all({where::eq("userId", userId), where::eq("id", id),
                                                              where::isNull("readAt")}));
}

void NotificationInbox::markAllRead(const std::string& userId, std::int64_t at) {
  LocalDb(database_).update<NotificationInboxRow>(Row{{"readAt", at}},
                                                  where::all({where::eq("userId", userId), where::isNull("readAt")}));
}

// An empty answer means either that no cursor is stored or that the read failed; the caller can't
// tell them apart, only the log can.
std::optional<std::int64_t> NotificationInbox::backfillCursor(const std::string& userId) {
  try {
    FindOptions options;
    options.where = where::eq("userId", userId);
    auto row = LocalDb(database_).findFirst<NotificationBackfillCursorRow>(options);
    if (!row) return std::nullopt;
    return row->cursorAt;
  } catch (const std::exception& e) {
    spdlog::error("[db] getBackfillCursor failed: {}", e.what());
    return std::nullopt;
  }
}

// The typed upsert sets plain values; keeping the larger one is SQL's MAX.
void NotificationInbox::advanceBackfillCursor(const std::string& userId, std::int64_t at) {
  // With 500 stored, advancing to 300 keeps 500 and advancing to 700 stores 700.
  database_().execute(
      "INSERT INTO notification_backfill_cursor (user_id, cursor_at) VALUES (?, ?) "
      "ON CONFLICT(user_id) DO UPDATE SET cursor_at = MAX(cursor_at, excluded.cursor_at)",
      {userId, at});
}

void NotificationInbox::clearBackfillCursor(const std::string& userId) {
  LocalDb(database_).remove<NotificationBackfillCursorRow>(where::eq("userId", userId));
}

void NotificationInbox::wipe() {
  LocalDb local(database_);
  // An empty condition list restricts nothing, so each delete covers its whole table.
  local.remove<NotificationInboxRow>(where::all({}));
  local.remove<NotificationBackfillCursorRow>(where::all({}));
}

}  // namespace gym::db
