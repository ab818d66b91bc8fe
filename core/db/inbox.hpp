#pragma once
// The local notification history and its backfill cursor, per signed-in user.
// Never synchronised. The history is capped per user (INBOX_CAP); trimming and
// listing share one order (received_at newest first, then the row inserted
// later first), so the kept rows are exactly the listed ones.
//
// Reads fail soft (an empty list, no cursor; each logged with its "[db]" line);
// writes throw; a failed trim never fails an insert.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/database.hpp"

namespace gym::db {

inline constexpr std::int64_t INBOX_CAP = 200;

// One stored notification as the inbox lists it; `data` is always an object.
struct InboxNotification {
  std::string id;
  std::string type;
  nlohmann::json data = nlohmann::json::object();
  std::int64_t receivedAt = 0;
  std::optional<std::int64_t> readAt;
};

// One notification to store: the payload as received.
struct InboxInsert {
  std::string id;
  std::string type;
  nlohmann::json data = nlohmann::json::object();
  std::int64_t receivedAt = 0;
};

class NotificationInbox {
 public:
  using DatabaseFn = std::function<Database&()>;
  explicit NotificationInbox(DatabaseFn database);
  virtual ~NotificationInbox() = default;

  // Inserts one (a known id keeps its row and read state), then trims. Answers
  // whether a row was inserted.
  virtual bool insert(const std::string& userId, const InboxInsert& item);
  // Inserts in the given order, trims once; answers the ids really inserted.
  // An empty list touches nothing. A failed insert stops the batch and throws
  // (the rows before it stay).
  virtual std::vector<std::string> insertBackfilled(const std::string& userId, const std::vector<InboxInsert>& items);
  virtual std::vector<InboxNotification> list(const std::string& userId);
  virtual void remove(const std::string& userId, const std::string& id);
  // Sets read_at only where it is still null (a row keeps its first read time).
  virtual void markRead(const std::string& userId, const std::string& id, std::int64_t at);
  virtual void markAllRead(const std::string& userId, std::int64_t at);

  virtual std::optional<std::int64_t> backfillCursor(const std::string& userId);
  // Never moves the cursor back.
  virtual void advanceBackfillCursor(const std::string& userId, std::int64_t at);
  virtual void clearBackfillCursor(const std::string& userId);

  // Empties both tables (every user).
  virtual void wipe();

 private:
  // Deletes the user's rows beyond the cap in inbox order.
  void trim(const std::string& userId);
  DatabaseFn database_;
};

}  // namespace gym::db
