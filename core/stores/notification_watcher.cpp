/*
 * Feeds one user's notifications to a sink from two sources: broadcasts on a realtime channel and
 * reads of the backend table. watch() creates a Watch and starts subscribe(), whose channel
 * callbacks lead to onStatus() and onMessage(); a successful join, or a message without a usable
 * id and time, starts the backfill loop. Callbacks and coroutines carry the Watch they were
 * started for and compare it with the current one, because stop() may have ended it while they
 * waited. The shared state has no lock, so calls and callbacks must not overlap across threads.
 */
#include "stores/notification_watcher.hpp"

#include <algorithm>
#include <array>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "backend/client.hpp"
#include "rules/dates.hpp"
#include "stores/notifications.hpp"
#include "sync/local_store.hpp"

namespace gym::stores {

namespace asio = boost::asio;
using Json = nlohmann::json;

namespace {

// A channel the server closed is joined again after this pause.
constexpr std::chrono::milliseconds kRejoinPause{1000};

// Only JSON strings pass: a numeric id such as 7 counts as missing. An empty string does pass, so
// callers that need content test for it themselves.
std::optional<std::string> textOf(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::int64_t> instantOf(const Json& object, const char* key) {
  auto text = textOf(object, key);
  if (!text) return std::nullopt;
  return rules::parseIsoInstant(*text);
}

// Callers have already read a text field from the same value, so it is known to be an object here.
// Missing data, or data of another type, becomes an empty object.
Json dataOf(const Json& object) {
  auto it = object.find("data");
  return it != object.end() && it->is_object() ? *it : Json::object();
}

}  // namespace

std::optional<std::string> notificationUserId(bool isAuthenticated, const std::optional<db::Profile>& profile,
                                              const std::optional<db::GymMembership>& membership) {
  if (!isAuthenticated || !profile || !membership) return std::nullopt;
  const auto& profileId = profile->id;
  if (!profileId || profileId->empty()) return std::nullopt;
  if (membership->profileId != profileId) return std::nullopt;
  const auto& role = membership->role;
  if (role != "owner" && role != "admin" && role != "practitioner") return std::nullopt;
  return profileId;
}

// With now at day 100, a cursor at day 99 starts the read five minutes before it, while a cursor
// at day 60 lies outside the window and gives day 70. Because of the overlap, the sink can be
// handed rows it has already seen.
std::int64_t backfillWindowStart(std::optional<std::int64_t> cursor, std::int64_t nowMs) {
  const std::int64_t floor = nowMs - kBackfillWindowMs;
  if (!cursor) return floor;
  return std::max(*cursor - kBackfillOverlapMs, floor);
}

BackfillBatch parseBackfillRows(const Json& rows) {
  BackfillBatch batch;
  if (!rows.is_array()) return batch;
  for (const auto& row : rows) {
    auto id = textOf(row, "id");
    auto type = textOf(row, "type");
    auto at = instantOf(row, "created_at");
    if (!id || id->empty() || !type || !at) continue;
    // Taken before the kind check, so a row of an unknown kind still counts. The first valid row
    // is compared with itself and becomes the starting maximum.
    batch.newest = std::max(batch.newest.value_or(*at), *at);
    if (!isNotificationKind(*type)) continue;
    batch.items.push_back(InboxItem{*id, *type, dataOf(row), *at});
  }
  // The read comes newest first; the inbox takes the items oldest first.
  std::stable_sort(batch.items.begin(), batch.items.end(),
                   [](const InboxItem& a, const InboxItem& b) { return a.receivedAt < b.receivedAt; });
  return batch;
}

std::optional<LiveNotification> parseLiveNotification(const Json& payload) {
  auto type = textOf(payload, "type");
  if (!type || !isNotificationKind(*type)) return std::nullopt;
  LiveNotification live{*type, dataOf(payload), std::nullopt, std::nullopt};
  auto id = textOf(payload, "id");
  auto at = instantOf(payload, "created_at");
  // An id whose time cannot be read is left out as well, which sends the message down the backfill
  // path in onMessage().
  if (id && !id->empty() && at) {
    live.id = std::move(id);
    live.createdAt = at;
  }
  return live;
}

// ---------------------------------------------------------------- watcher

struct NotificationWatcher::Watch {
  std::string userId;
  // Set by stop() and not cleared again; work that still holds this Watch learns from it that its
  // result is no longer wanted.
  bool cancelled = false;
  // Empty until the first join and again between a close and the rejoin.
  std::shared_ptr<backend::RealtimeChannel> channel;
  bool backfilling = false;
  bool backfillAgain = false;
};

NotificationWatcher::NotificationWatcher(asio::any_io_executor executor, std::shared_ptr<backend::BackendClient> client,
                                         NotificationSink& sink, const rules::Clock& clock, LiveHook onLive)
    : ex_(std::move(executor)), client_(std::move(client)), sink_(sink), clock_(clock), onLive_(std::move(onLive)) {}

NotificationWatcher::~NotificationWatcher() { stop(); }

std::optional<std::string> NotificationWatcher::userId() const {
  if (!current_ || current_->cancelled) return std::nullopt;
  return current_->userId;
}

bool NotificationWatcher::isCurrent(const std::shared_ptr<Watch>& w) const {
  return w && w == current_ && !w->cancelled;
}

void NotificationWatcher::watch(std::optional<std::string> userId) {
  if (!userId || userId->empty()) {
    stop();
    return;
  }
  if (current_ && !current_->cancelled && current_->userId == *userId) return;
  stop();
  // A new object rather than a reset one: isCurrent() compares pointers, so late callbacks of the
  // earlier watch are ignored even when the same user returns.
  current_ = std::make_shared<Watch>();
  current_->userId = *userId;
  asio::co_spawn(ex_, subscribe(current_), asio::detached);
}

void NotificationWatcher::stop() {
  // current_ is emptied before the channel is removed, so a "CLOSED" status raised by the removal
  // fails isCurrent() and starts no rejoin.
  auto w = std::move(current_);
  current_.reset();
  if (!w) return;
  w->cancelled = true;
  dropChannel(*w);
}

void NotificationWatcher::dropChannel(Watch& w) {
  auto channel = std::move(w.channel);
  w.channel.reset();
  if (!channel) return;
  try {
    client_->removeChannel(channel);
  } catch (const std::exception& e) {
    spdlog::debug("[inbox] could not remove the notification channel: {}", e.what());
  }
}

asio::awaitable<void> NotificationWatcher::subscribe(std::shared_ptr<Watch> w) {
  auto self = shared_from_this();
  // The connection joins with the session's current token (refreshed first
  // when it is about to expire); later refreshes reach it from the client.
  try {
    auto session = co_await client_->auth().getSession();
    if (session) client_->realtime().setAuth(session->accessToken);
  } catch (const std::exception& e) {
    spdlog::debug("[inbox] no session token for the notification channel: {}", e.what());
  }
  // The wait for the session leaves time for a stop or for another join that already set a
  // channel. A failed session read does not end the join; it goes ahead without handing over a
  // token.
  if (!isCurrent(w) || w->channel) co_return;
  auto channel = client_->channel("user:" + w->userId, true);
  w->channel = channel;
  // The callbacks hold the watcher weakly, so they do not keep it alive and do nothing once it is
  // gone. They do hold the Watch, which in turn holds the channel until dropChannel() lets go of
  // it.
  std::weak_ptr<NotificationWatcher> weak = self;
  // Used for comparison alone and not dereferenced: it lets onStatus() tell a late status of a
  // dropped channel from one of the present channel.
  const backend::RealtimeChannel* identity = channel.get();
  channel->onBroadcast("notification", [weak, w](const Json& payload) {
    if (auto watcher = weak.lock()) watcher->onMessage(w, payload);
  });
  channel->subscribe([weak, w, identity](const std::string& status, const std::string& reason) {
    if (!reason.empty()) spdlog::debug("[inbox] notification channel {}: {}", status, reason);
    if (auto watcher = weak.lock()) watcher->onStatus(w, identity, status);
  });
}

void NotificationWatcher::onStatus(const std::shared_ptr<Watch>& w, const backend::RealtimeChannel* channel,
                                   const std::string& status) {
  if (!isCurrent(w) || w->channel.get() != channel) return;
  if (status == "SUBSCRIBED") {
    requestBackfill(w);
    return;
  }
  if (status != "CLOSED") return;
  // The server closed the channel (a token that ran out before its refresh
  // arrived): join again with the session's current token.
  spdlog::info("[inbox] the notification channel was closed; joining again");
  // Must happen before the rejoin, because subscribe() returns without joining while the Watch
  // still has a channel.
  dropChannel(*w);
  auto self = shared_from_this();
  asio::co_spawn(
      ex_,
      [self, w]() -> asio::awaitable<void> {
        asio::steady_timer pause(self->ex_, kRejoinPause);
        boost::system::error_code ec;
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        // A stop or a change of user during the pause ends the rejoin here. The timer's own error
        // code is not consulted.
        if (self->isCurrent(w)) co_await self->subscribe(w);
      },
      asio::detached);
}

void NotificationWatcher::onMessage(const std::shared_ptr<Watch>& w, const Json& payload) {
  if (!isCurrent(w)) return;
  auto live = parseLiveNotification(payload);
  if (!live) return;
  if (live->id && live->createdAt) {
    // A failing sink is logged and goes no further, so the live hook below still runs.
    try {
      sink_.receive(w->userId, live->type, live->data, live->id, live->createdAt);
    } catch (const std::exception& e) {
      spdlog::error("[inbox] could not persist notification: {}", e.what());
    }
  } else {
    // Stored by the backfill under the backend's own id and time.
    requestBackfill(w);
  }
  if (onLive_) {
    try {
      onLive_(w->userId, live->type, live->data);
    } catch (const std::exception& e) {
      spdlog::warn("[inbox] could not show a system notification: {}", e.what());
    }
  }
}

void NotificationWatcher::requestBackfill(const std::shared_ptr<Watch>& w) {
  if (!isCurrent(w)) return;
  if (w->backfilling) {
    // The running pass may have read its rows already, so one more is needed. Three requests
    // during one pass still add just one.
    w->backfillAgain = true;
    return;
  }
  // Set before the spawn, so a request that arrives before the coroutine starts does not launch a
  // second loop.
  w->backfilling = true;
  asio::co_spawn(ex_, runBackfills(w), asio::detached);
}

asio::awaitable<void> NotificationWatcher::runBackfills(std::shared_ptr<Watch> w) {
  auto self = shared_from_this();
  do {
    // Cleared before the pass, not after it; otherwise a request made during the read would be
    // lost.
    w->backfillAgain = false;
    co_await backfillPass(w);
  } while (w->backfillAgain && !w->cancelled);
  // Nothing is awaited between the loop's last test and this line, so no request can fall between
  // them.
  w->backfilling = false;
}

asio::awaitable<void> NotificationWatcher::backfillPass(std::shared_ptr<Watch> w) {
  ++passes_;
  try {
    const auto cursor = sink_.backfillCursor(w->userId);
    if (!isCurrent(w)) co_return;
    const std::int64_t from = backfillWindowStart(cursor, clock_.nowMs());
    backend::Query query = client_->from("notifications");
    query.select("id, type, data, created_at")
        .eq("profile_id", w->userId)
        .gte("created_at", sync::isoFromMillis(from))
        .order("created_at", false)
        .limit(kBackfillRowLimit);
    const Json rows = co_await query.execute();
    // The user may have changed during the read; rows of an ended watch are dropped.
    if (!isCurrent(w)) co_return;
    auto batch = parseBackfillRows(rows);
    if (!batch.newest) co_return;
    // The item list may be empty: when the read found only unknown kinds, the newest time is still
    // passed on.
    sink_.backfill(w->userId, std::move(batch.items), batch.newest);
  } catch (const std::exception& e) {
    // Catching here lets runBackfills() reach the line that clears its flag; an escaping exception
    // would leave it set and block later backfills of this Watch.
    spdlog::debug("[inbox] notification backfill ended: {}", e.what());
  }
}

}  // namespace gym::stores
