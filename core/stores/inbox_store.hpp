#pragma once
// The inbox store `inboxStore`: the in-memory view of the signed-in user's local
// notification history. Live broadcasts and backfill passes arrive through the
// NotificationSink operations; the page loads the list, marks entries read and
// opens an entry's screen.
//
// Staleness: the store has an owner (the user whose inbox it shows) and a
// generation counter that every reset raises. A receive or backfill whose
// owner or generation changed while it wrote (or whose `isCurrent` turned
// false) deletes again exactly the rows it inserted itself.
//
// Page commands ("plugin:inboxStore|<op>"): load {userId}, markRead {userId,
// id}, markAllRead {userId}, open {userId, id} -> {path, clientStatus} | null,
// refresh (re-renders the relative times), prefSwitches {prefs, role} ->
// {email, gym, service: [{key, checked}]} (the alert groups the role sees), togglePref {prefs, key}
// -> prefs.
// State: "store://inboxStore" {entries, unreadCount, ownerId, badge,
// shownUnreadCount, groups: {all: [{id, entries}], unread: [...]}}. Each shown
// entry carries {id, type, receivedAt, readAt, title, body, timeLabel}; groups
// are "today" and "earlier" (empty ones left out). Entries whose kind does not
// render are kept but not shown.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "db/inbox.hpp"
#include "i18n/i18n.hpp"
#include "rules/clock.hpp"
#include "stores/notification_sink.hpp"

namespace gym::bridge {
class Router;
}
namespace gym::platform {
class Notifier;
}

namespace gym::stores {

using Json = nlohmann::json;
using db::InboxNotification;

inline constexpr const char* kInboxStoreEvent = "store://inboxStore";
// {title, body} of a system notification the page raises with its own
// notification object (when the desktop offers no notification service).
inline constexpr const char* kInboxSystemNotificationEvent = "inbox://system-notification";

// `primary`'s entries by id, then `secondary`'s new ids; a known id that is
// unread in `primary` takes a read time from `secondary`. Newest first (stable),
// at most INBOX_CAP.
std::vector<InboxNotification> mergeInbox(const std::vector<InboxNotification>& primary,
                                          const std::vector<InboxNotification>& secondary);

// Raises system notifications through the desktop's service, asking for
// permission once at a time; a refusal silences it for the rest of the process.
// Never throws.
class SystemNotifications {
 public:
  explicit SystemNotifications(platform::Notifier& notifier) : notifier_(notifier) {}
  void show(const std::string& title, const std::string& body);

 private:
  platform::Notifier& notifier_;
  bool denied_ = false;
};

struct InboxStoreOptions {
  std::shared_ptr<db::NotificationInbox> inbox;
  const i18n::I18n& i18n;
  const rules::Clock& clock;
  // Raises a system notification (live path only); never throws.
  std::function<void(const std::string& title, const std::string& body)> showSystemNotification;
  std::function<void(const Json& snapshot)> publish;
};

class InboxStore : public NotificationSink {
 public:
  using IsCurrent = std::function<bool()>;

  explicit InboxStore(InboxStoreOptions options);

  // NotificationSink.
  void receive(const std::string& userId, const std::string& type, const Json& data, std::optional<std::string> id,
               std::optional<std::int64_t> createdAt) override;
  void backfill(const std::string& userId, std::vector<InboxItem> items, std::optional<std::int64_t> newest) override;
  std::optional<std::int64_t> backfillCursor(const std::string& userId) override;

  // The same with the watcher's currency check (empty: always current).
  void receive(const std::string& userId, const std::string& type, const Json& data, std::optional<std::string> id,
               std::optional<std::int64_t> createdAt, IsCurrent isCurrent);
  void backfill(const std::string& userId, std::vector<InboxItem> items, std::optional<std::int64_t> newest,
                IsCurrent isCurrent);

  void load(const std::string& userId);
  void markRead(const std::string& userId, const std::string& id);
  void markAllRead(const std::string& userId);
  // Marks the entry read (when unread) and answers its kind's target.
  Json open(const std::string& userId, const std::string& id);
  // Back to the initial state; raises the generation.
  void reset();

  const std::vector<InboxNotification>& entries() const { return entries_; }
  std::int64_t unreadCount() const { return unreadCount_; }
  const std::optional<std::string>& ownerId() const { return ownerId_; }
  std::uint64_t generation() const { return generation_; }

  Json snapshot() const;
  void publish() const;

 private:
  // Adopts `userId` as owner when there is none; false when another user owns the store.
  bool claim(const std::string& userId);
  void mergeAndCount(const std::vector<InboxNotification>& incoming);
  void recount();

  InboxStoreOptions options_;
  std::vector<InboxNotification> entries_;
  std::int64_t unreadCount_ = 0;
  std::optional<std::string> ownerId_;
  std::uint64_t generation_ = 0;
};

// `currentUserId` answers the signed-in profile; commands naming another user are refused.
void exposeInboxStore(bridge::Router& router, boost::asio::any_io_executor executor, std::shared_ptr<InboxStore> store,
                      std::function<std::optional<std::string>()> currentUserId);

}  // namespace gym::stores
