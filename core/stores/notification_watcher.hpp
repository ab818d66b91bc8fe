#pragma once
// The notification watcher: while a staff user who runs a gym (owner, admin,
// practitioner) is signed in, one private realtime channel "user:<id>" carries
// the backend's notifications as they are written, and a backfill read of the
// backend table `notifications` catches up on what the device missed.
//
// - Live: a broadcast "notification" {type, data, id, created_at} of a known
//   kind goes to the sink with its id and time. One without a usable id and
//   time is not stored from the channel (it would be stored twice, once under
//   a made-up id); it asks for a backfill, which stores it under the backend's
//   id. Either way the live hook (the system notification) runs.
// - Backfill: every "SUBSCRIBED" (the first join and each rejoin after a lost
//   connection) asks for one. Requests while a pass runs coalesce into at most
//   one more pass. A pass reads from `backfillWindowStart(cursor, now)`, newest
//   first, at most 200 rows, and hands the known kinds (oldest first) and the
//   newest time of all valid rows to the sink.
// - Tokens: the backend client hands every refreshed session token to the open
//   connection; a channel the server closes anyway (its token expired before a
//   refresh reached it) is joined again with the current token, and its
//   "SUBSCRIBED" backfills what was missed meanwhile.
// A watcher that was stopped (another user, sign-out) ignores whatever arrives
// for it later.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "db/records.hpp"
#include "rules/clock.hpp"
#include "stores/notification_sink.hpp"

namespace gym::backend {
class BackendClient;
class RealtimeChannel;
}  // namespace gym::backend

namespace gym::stores {

inline constexpr std::int64_t kBackfillWindowMs = 2'592'000'000;  // 30 days
inline constexpr std::int64_t kBackfillOverlapMs = 300'000;       // 5 minutes
inline constexpr int kBackfillRowLimit = 200;

// The user whose notifications this device watches: the profile's id when
// signed in with a profile and an active-gym membership of that profile whose
// role is owner, admin or practitioner; otherwise none.
std::optional<std::string> notificationUserId(bool isAuthenticated, const std::optional<db::Profile>& profile,
                                              const std::optional<db::GymMembership>& membership);

// Where a backfill starts reading: 30 days back, or 5 minutes before the
// cursor when that is later.
std::int64_t backfillWindowStart(std::optional<std::int64_t> cursor, std::int64_t nowMs);

// A backfill read: the rows of known kinds (oldest first) and the newest time
// among all valid rows (unknown kinds included); a row needs a non-empty text
// id, a text type and a readable created_at.
struct BackfillBatch {
  std::vector<InboxItem> items;
  std::optional<std::int64_t> newest;
};
BackfillBatch parseBackfillRows(const nlohmann::json& rows);

// A live payload as the watcher uses it; none when it is dropped (not an
// object, no text type, an unknown kind). `id` and `createdAt` come together
// or not at all.
struct LiveNotification {
  std::string type;
  nlohmann::json data;
  std::optional<std::string> id;
  std::optional<std::int64_t> createdAt;
};
std::optional<LiveNotification> parseLiveNotification(const nlohmann::json& payload);

class NotificationWatcher : public std::enable_shared_from_this<NotificationWatcher> {
 public:
  // Runs for every live message that is not dropped (the system notification).
  using LiveHook = std::function<void(const std::string& userId, const std::string& type, const nlohmann::json& data)>;

  NotificationWatcher(boost::asio::any_io_executor executor, std::shared_ptr<backend::BackendClient> client,
                      NotificationSink& sink, const rules::Clock& clock = rules::systemClock(), LiveHook onLive = {});
  ~NotificationWatcher();
  NotificationWatcher(const NotificationWatcher&) = delete;
  NotificationWatcher& operator=(const NotificationWatcher&) = delete;

  // Starts watching the user (keeps a running watch of the same user); none
  // stops watching.
  void watch(std::optional<std::string> userId);
  void stop();

  std::optional<std::string> userId() const;
  // Backfill passes run so far (all watches).
  int backfillPasses() const { return passes_; }

 private:
  struct Watch;
  bool isCurrent(const std::shared_ptr<Watch>& w) const;
  boost::asio::awaitable<void> subscribe(std::shared_ptr<Watch> w);
  void onStatus(const std::shared_ptr<Watch>& w, const backend::RealtimeChannel* channel, const std::string& status);
  void onMessage(const std::shared_ptr<Watch>& w, const nlohmann::json& payload);
  void requestBackfill(const std::shared_ptr<Watch>& w);
  boost::asio::awaitable<void> runBackfills(std::shared_ptr<Watch> w);
  boost::asio::awaitable<void> backfillPass(std::shared_ptr<Watch> w);
  void dropChannel(Watch& w);

  boost::asio::any_io_executor ex_;
  std::shared_ptr<backend::BackendClient> client_;
  NotificationSink& sink_;
  const rules::Clock& clock_;
  LiveHook onLive_;
  std::shared_ptr<Watch> current_;
  int passes_ = 0;
};

}  // namespace gym::stores
