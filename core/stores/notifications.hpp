#pragma once
// The notification vocabulary: the kinds the backend sends, how each renders
// into a title and a body in a language from its stored data, which screen it
// opens, and the user's notification preferences with their defaults.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "i18n/i18n.hpp"
#include "rules/clock.hpp"

namespace gym::stores {

using Json = nlohmann::json;

inline const std::vector<std::string> GYM_ALERT_KINDS{"membership_request", "staff_invite_accepted",
                                                      "class_capacity_full", "finance_weekly_summary"};
inline const std::vector<std::string> SERVICE_ALERT_KINDS{"service_booked", "service_cancelled"};

bool isNotificationKind(std::string_view kind);

struct RenderedNotification {
  std::string title;
  std::string body;
  bool operator==(const RenderedNotification&) const = default;
};

// The lookup of one language: key and named values to text.
using Translate = std::function<std::string(std::string_view key, const Json& values)>;

// Title and body of a kind in `language` from its stored data; none for an
// unknown kind. Times read in the device's zone (`clock`).
std::optional<RenderedNotification> renderNotification(std::string_view kind, const Json& data, const Translate& t,
                                                       std::string_view language,
                                                       const rules::Clock& clock = rules::systemClock());
// The same with the catalogue's lookup in `language`.
std::optional<RenderedNotification> renderNotification(std::string_view kind, const Json& data,
                                                       const i18n::Catalogue& catalogue, std::string_view language,
                                                       const rules::Clock& clock = rules::systemClock());

struct NotificationTarget {
  std::string path;
  std::optional<std::string> clientStatus;  // the member roster's status filter
};
std::optional<NotificationTarget> notificationTarget(std::string_view kind);

// The defaults of the preference keys that have one; every other key
// (the notification kinds among them) defaults to true.
const std::map<std::string, bool>& notificationPrefDefaults();
// The stored value, else the key's default, else true.
bool notificationPrefValue(const Json& prefs, std::string_view key);
// A copy of `prefs` with `key` set to the negation of its current value.
Json toggleNotificationPref(const Json& prefs, std::string_view key);

// The e-mail preference keys the settings page shows, in order.
inline const std::vector<std::string> EMAIL_PREF_KEYS{"email_marketing", "email_workout_reminders",
                                                      "email_weekly_summary"};

// The inbox bell's badge: none for no unread, "99+" above 99, else the count.
std::optional<std::string> inboxBadgeText(const Json& unreadCount);

}  // namespace gym::stores
