#pragma once
// Where the notification watcher hands what it receives: the user's local inbox.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace gym::stores {

struct InboxItem {
  std::string id, type;
  nlohmann::json data;
  std::int64_t receivedAt;
};

class NotificationSink {
 public:
  virtual ~NotificationSink() = default;
  virtual void receive(const std::string& userId, const std::string& type, const nlohmann::json& data,
                       std::optional<std::string> id, std::optional<std::int64_t> createdAt) = 0;
  virtual void backfill(const std::string& userId, std::vector<InboxItem> items,
                        std::optional<std::int64_t> newest) = 0;
  virtual std::optional<std::int64_t> backfillCursor(const std::string& userId) = 0;
};

}  // namespace gym::stores
