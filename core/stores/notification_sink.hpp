#pragma once
// Where the realtime watcher hands what it receives: live broadcasts, the rows
// of a backfill pass, and the cursor a pass starts from. The inbox store
// implements it; the watcher takes a reference.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace gym::stores {

// One backfilled notification: the backend's id and creation time (ms).
struct InboxItem {
  std::string id, type;
  nlohmann::json data;
  std::int64_t receivedAt = 0;
};

class NotificationSink {
 public:
  virtual ~NotificationSink() = default;
  // A live broadcast for `userId`: rendered, raised as a system notification and,
  // when the backend's `id` and creation time (ms) came with it, stored.
  virtual void receive(const std::string& userId, const std::string& type, const nlohmann::json& data,
                       std::optional<std::string> id, std::optional<std::int64_t> createdAt) = 0;
  // The known-kind rows of one backfill pass, oldest first, and the newest
  // backend time the pass saw (of any kind); the cursor moves to it once the
  // rows are stored.
  virtual void backfill(const std::string& userId, std::vector<InboxItem> items,
                        std::optional<std::int64_t> newest) = 0;
  // Where the user's next backfill resumes (none: read the whole window).
  virtual std::optional<std::int64_t> backfillCursor(const std::string& userId) = 0;
};

}  // namespace gym::stores
