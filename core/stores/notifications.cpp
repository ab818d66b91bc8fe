/*
 * Turns a notification kind and its JSON data into a title and a body, and answers smaller
 * questions about target screens, preferences and the inbox badge. Rendering collects the named
 * values of the kind, then looks up "notifications.<kind>.title" and a body key through a
 * Translate function. When the data cannot fill the full body, the kinds that have a fallback body
 * use that instead. Nothing is kept between calls except constant tables.
 */
#include "stores/notifications.hpp"

#include <algorithm>
#include <cmath>

#include "rules/dates.hpp"
#include "rules/money.hpp"
#include "rules/text.hpp"

namespace gym::stores {

namespace {

// A data field as text: texts, numbers and booleans count; anything else is none.
std::optional<std::string> field(const Json& data, const char* name) {
  if (!data.is_object()) return std::nullopt;
  auto it = data.find(name);
  if (it == data.end()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  if (it->is_boolean()) return it->get<bool>() ? "true" : "false";
  if (it->is_number()) return i18n::valueText(*it);
  return std::nullopt;
}

std::string fieldOr(const Json& data, const char* name) { return field(data, name).value_or(""); }

// Text made only of spaces counts as missing and gives the fallback; other text comes back
// trimmed. fieldOr() differs on both points: it keeps spaces and gives empty text.
std::string trimmedOr(const Json& data, const char* name, const std::string& fallback) {
  auto value = field(data, name);
  std::string trimmed = value ? rules::trim(*value) : std::string();
  return trimmed.empty() ? fallback : trimmed;
}

// None for a missing or unreadable start, and also when formatting throws, so bad data selects the
// fallback body rather than failing the whole rendering.
std::optional<std::string> when(const Json& data, std::string_view language, const rules::Clock& clock) {
  auto startsAt = field(data, "startsAt");
  if (!startsAt) return std::nullopt;
  auto instant = rules::parseIsoInstant(*startsAt, clock);
  if (!instant) return std::nullopt;
  try {
    return rules::formatWeekdayTime(*instant, rules::localeTag(language), clock);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The whole trimmed text has to be a finite number. " 12.5 " gives 12.5, while "12 EUR" leaves
// text behind the number and gives none, as do "inf" and "nan".
std::optional<double> amount(const Json& data, const char* name) {
  auto text = field(data, name);
  if (!text || rules::trim(*text).empty()) return std::nullopt;
  const std::string trimmed = rules::trim(*text);
  char* end = nullptr;
  const double value = std::strtod(trimmed.c_str(), &end);
  if (end != trimmed.c_str() + trimmed.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

const std::vector<std::string> kLowerCasedRoles{"admin", "trainer", "nutritionist", "practitioner"};

}  // namespace

bool isNotificationKind(std::string_view kind) {
  auto has = [&](const std::vector<std::string>& list) {
    return std::find(list.begin(), list.end(), kind) != list.end();
  };
  return has(GYM_ALERT_KINDS) || has(SERVICE_ALERT_KINDS);
}

std::optional<RenderedNotification> renderNotification(std::string_view kind, const Json& data, const Translate& t,
                                                       std::string_view language, const rules::Clock& clock) {
  if (!isNotificationKind(kind)) return std::nullopt;
  const std::string base = "notifications." + std::string(kind);
  Json values{{"gym", trimmedOr(data, "gymName", t("notifications.gymFallback", Json::object()))}};
  // Turns false when a value that the full body needs is missing; the choice of body key at the
  // end depends on it.
  bool full = true;
  if (kind == "membership_request") {
    values["memberName"] = fieldOr(data, "memberName");
  } else if (kind == "staff_invite_accepted") {
    values["staffName"] = fieldOr(data, "staffName");
    // The listed roles are replaced by their translated name in lower case. Another role, such as
    // "owner", goes into the text exactly as it arrived.
    std::string role = fieldOr(data, "role");
    if (std::find(kLowerCasedRoles.begin(), kLowerCasedRoles.end(), role) != kLowerCasedRoles.end())
      role = rules::toLowerIn(t("roles." + role, Json::object()), language);
    values["role"] = role;
  } else if (kind == "class_capacity_full") {
    values["className"] = fieldOr(data, "className");
    auto at = when(data, language, clock);
    full = at.has_value();
    if (at) values["when"] = *at;
  } else if (kind == "service_booked" || kind == "service_cancelled") {
    values["patientName"] = trimmedOr(data, "patientName", t("notifications.patientFallback", Json::object()));
    values["serviceName"] = trimmedOr(data, "serviceName", t("notifications.serviceFallback", Json::object()));
    auto at = when(data, language, clock);
    full = at.has_value();
    if (at) values["when"] = *at;
  } else if (kind == "finance_weekly_summary") {
    const std::string currency = fieldOr(data, "currency");
    const std::string locale = rules::localeTag(language);
    auto income = amount(data, "income"), expense = amount(data, "expense");
    // Both amounts are needed, and formatting either may give none. An income of 100 without an
    // expense therefore adds neither value and selects the fallback body.
    std::optional<std::string> in, out;
    if (income && expense) {
      in = rules::formatMoney(*income, currency, locale);
      out = rules::formatMoney(*expense, currency, locale);
    }
    full = in && out;
    if (full) {
      values["income"] = *in;
      values["expense"] = *out;
    }
  }
  // These two kinds never clear the flag and use ".body". The others can switch: a
  // "service_booked" without a readable startsAt takes
  // "notifications.service_booked.bodyFallback".
  const bool hasFallback = kind != "membership_request" && kind != "staff_invite_accepted";
  return RenderedNotification{t(base + ".title", values),
                              t(base + (full || !hasFallback ? ".body" : ".bodyFallback"), values)};
}

std::optional<RenderedNotification> renderNotification(std::string_view kind, const Json& data,
                                                       const i18n::Catalogue& catalogue, std::string_view language,
                                                       const rules::Clock& clock) {
  // Borrows the catalogue and the language by reference, so this function must not outlive the
  // call.
  Translate t = [&](std::string_view key, const Json& values) {
    return i18n::translate(catalogue, language, key, values);
  };
  return renderNotification(kind, data, t, language, clock);
}

std::optional<NotificationTarget> notificationTarget(std::string_view kind) {
  if (kind == "membership_request") return NotificationTarget{"/clients", "pending"};
  if (kind == "staff_invite_accepted") return NotificationTarget{"/staff", std::nullopt};
  if (kind == "class_capacity_full") return NotificationTarget{"/classes", std::nullopt};
  if (kind == "finance_weekly_summary") return NotificationTarget{"/finances", std::nullopt};
  if (kind == "service_booked" || kind == "service_cancelled") return NotificationTarget{"/agenda", std::nullopt};
  // A kind added to the lists also needs a line above and a branch in renderNotification();
  // without them it opens no screen and its texts receive only the gym name.
  return std::nullopt;
}

const std::map<std::string, bool>& notificationPrefDefaults() {
  // Built on the first call and shared afterwards, so the returned reference stays valid.
  static const std::map<std::string, bool> defaults{{"email_marketing", false},       {"email_workout_reminders", true},
                                                    {"email_meal_reminders", true},   {"email_weekly_summary", true},
                                                    {"push_workout_reminders", true}, {"push_meal_reminders", true},
                                                    {"push_messages", true},          {"patient_accepted_invite", true},
                                                    {"patient_logged_meal", false},   {"patient_missed_meals", true},
                                                    {"patient_water_goal", true},     {"weekly_nutrition_report", true},
                                                    {"streak_milestone", true},       {"achievement_unlocked", true},
                                                    {"meal_plan_assigned", true}};
  return defaults;
}

// Only a JSON boolean counts as stored; null or the text "false" falls through to the default.
// With nothing stored, "email_marketing" gives false and a key outside the table gives true.
bool notificationPrefValue(const Json& prefs, std::string_view key) {
  if (prefs.is_object()) {
    auto it = prefs.find(std::string(key));
    if (it != prefs.end() && it->is_boolean()) return it->get<bool>();
  }
  const auto& defaults = notificationPrefDefaults();
  auto d = defaults.find(std::string(key));
  return d == defaults.end() ? true : d->second;
}

// Negates the effective value, not just a stored one: the first toggle of "email_marketing" stores
// true, that of an unlisted key stores false. Preferences that are not an object are replaced by a
// new one holding this key alone.
Json toggleNotificationPref(const Json& prefs, std::string_view key) {
  Json next = prefs.is_object() ? prefs : Json::object();
  next[std::string(key)] = !notificationPrefValue(prefs, key);
  return next;
}

std::optional<std::string> inboxBadgeText(const Json& unreadCount) {
  if (!unreadCount.is_number()) return std::nullopt;
  const double count = unreadCount.get<double>();
  // The negated comparison also turns away a NaN, which "count <= 0" would let through.
  if (!(count > 0)) return std::nullopt;
  // 99 still shows as a number; 100 is the first whole count to give "99+".
  if (count > 99) return "99+";
  return i18n::valueText(unreadCount);
}

}  // namespace gym::stores
