// Rendering of the notification kinds in the three languages, targets,
// preferences, the badge, the today/earlier split and relative times.
#include <gtest/gtest.h>

#include "rules/dates.hpp"
#include "stores/auth_store.hpp"
#include "stores/notifications.hpp"

namespace gym::stores::test {
namespace {

// 2024-03-22T15:05:00Z, a Friday.
constexpr std::int64_t kFriday = 1711119900000;

struct RenderCase {
  const char* name;
  const char* language;
  const char* kind;
  // Deliberately untyped, because payloads may hold numbers, lists or objects where text is
  // expected.
  Json data;
  // Null means the title is not compared; the Spanish and Italian cases use that and check the
  // body alone.
  const char* title;
  const char* body;
};

TEST(RenderNotification, KindsInEveryLanguage) {
  // The UTC zone keeps 15:05Z at 15:05 in the expected texts; another zone would shift the hour
  // and possibly the weekday.
  rules::FixedClock clock{kFriday, "UTC"};
  // Complete, valid data for the unknown kind at the end, so the missing result there can be
  // blamed on the kind alone.
  const Json at{{"gymName", "Iron"}, {"startsAt", "2024-03-22T15:05:00Z"}};
  // Text values are trimmed, and a blank or unusable gym name becomes "your gym". A missing member
  // name has no such fallback and leaves the body starting with a space. A missing or unreadable
  // startsAt drops the time together with its dot separator. Amounts may be text or numbers:
  // "1200" and 80.5 give €1,200 and €80.50. If either amount is empty or malformed the whole
  // sentence changes to the generic one, while "0" is a real amount. The escapes are no-break
  // spaces, so an ordinary space in their place would fail the comparison.
  const std::vector<RenderCase> cases{
      {"request",
       "en",
       "membership_request",
       {{"gymName", " Iron "}, {"memberName", "Ana"}},
       "New membership request",
       "Ana wants to join Iron"},
      {"blank gym",
       "en",
       "membership_request",
       {{"gymName", "   "}, {"memberName", "Ana"}},
       "New membership request",
       "Ana wants to join your gym"},
      {"no data object", "en", "membership_request", Json::array({1}), "New membership request",
       " wants to join your gym"},
      {"object and list ignored, number as text",
       "en",
       "membership_request",
       {{"gymName", Json::object()}, {"memberName", 3}},
       "New membership request",
       "3 wants to join your gym"},
      {"list ignored",
       "en",
       "membership_request",
       {{"memberName", Json::array({"Ana"})}},
       "New membership request",
       " wants to join your gym"},
      {"admin lower-cased",
       "en",
       "staff_invite_accepted",
       {{"staffName", "Bo"}, {"role", "admin"}},
       "Staff invite accepted",
       "Bo joined your gym as admin"},
      {"owner as sent",
       "en",
       "staff_invite_accepted",
       {{"staffName", "Bo"}, {"role", "owner"}},
       "Staff invite accepted",
       "Bo joined your gym as owner"},
      {"admin in Spanish",
       "es",
       "staff_invite_accepted",
       {{"staffName", "Bo"}, {"role", "admin"}, {"gymName", "Iron"}},
       nullptr,
       "Bo se sumó a Iron como administrador/a"},
      {"practitioner in Italian",
       "it",
       "staff_invite_accepted",
       {{"staffName", "Bo"}, {"role", "practitioner"}, {"gymName", "Iron"}},
       nullptr,
       "Bo fa ora parte di Iron come professionista dei servizi"},
      {"class with time",
       "en",
       "class_capacity_full",
       {{"className", "Spin"}, {"gymName", "Iron"}, {"startsAt", "2024-03-22T15:05:00Z"}},
       "Class is full",
       "Spin at Iron is full · Fri 3:05\u202fPM"},
      {"class without time",
       "en",
       "class_capacity_full",
       {{"className", "Spin"}},
       "Class is full",
       "Spin at your gym is full"},
      {"class with a bad time",
       "en",
       "class_capacity_full",
       {{"className", "Spin"}, {"startsAt", "soon"}},
       "Class is full",
       "Spin at your gym is full"},
      {"class in Spanish",
       "es",
       "class_capacity_full",
       {{"className", "Spin"}, {"gymName", "Iron"}, {"startsAt", "2024-03-22T15:05:00Z"}},
       nullptr,
       "Spin en Iron está completa · vie, 15:05"},
      {"booking fallbacks",
       "en",
       "service_booked",
       {{"patientName", " "}, {"serviceName", ""}},
       "New booking",
       "A patient booked a session at your gym"},
      {"cancel with time",
       "it",
       "service_cancelled",
       {{"patientName", "Ada"}, {"serviceName", "Fisio"}, {"gymName", "Iron"}, {"startsAt", "2024-03-22T15:05:00Z"}},
       nullptr,
       "Ada ha annullato Fisio presso Iron · ven 15:05"},
      {"summary in euros",
       "en",
       "finance_weekly_summary",
       {{"income", "1200"}, {"expense", 80.5}, {"currency", "EUR"}, {"gymName", "Iron"}},
       "Weekly finance summary",
       "Iron: €1,200 in, €80.50 out this week"},
      {"summary in Spanish",
       "es",
       "finance_weekly_summary",
       {{"income", "1200"}, {"expense", "0"}, {"currency", "EUR"}, {"gymName", "Iron"}},
       nullptr,
       "Iron: 1200\u00a0€ de ingresos y 0\u00a0€ de gastos esta semana"},
      {"summary with an empty expense",
       "en",
       "finance_weekly_summary",
       {{"income", "1200"}, {"expense", ""}, {"currency", "EUR"}},
       "Weekly finance summary",
       "Your weekly summary for your gym is ready"},
      {"summary with a bad number",
       "en",
       "finance_weekly_summary",
       {{"income", "12x"}, {"expense", "1"}, {"currency", "EUR"}},
       "Weekly finance summary",
       "Your weekly summary for your gym is ready"},
  };
  for (const auto& c : cases) {
    // The language is passed in per call, so one embedded catalogue serves all cases and no state
    // carries over between them.
    auto rendered = renderNotification(c.kind, c.data, i18n::Catalogue::embedded(), c.language, clock);
    // Stops the test here, because the checks below dereference the result.
    ASSERT_TRUE(rendered) << c.name;
    if (c.title) EXPECT_EQ(rendered->title, c.title) << c.name;
    EXPECT_EQ(rendered->body, c.body) << c.name;
  }
  // An unknown kind yields no rendering at all, not an empty title and body.
  EXPECT_EQ(renderNotification("chat_message", at, i18n::Catalogue::embedded(), "en", clock), std::nullopt);
}

TEST(NotificationTargets, RequestsOpenThePendingRoster) {
  auto request = notificationTarget("membership_request");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->path, "/clients");
  // The status travels beside the path, so the roster can open filtered to the pending requests.
  EXPECT_EQ(request->clientStatus, "pending");
  // Kinds that open a plain page. Both service kinds share the agenda, and none of the five may
  // carry a client status.
  const std::vector<std::pair<const char*, const char*>> plain{{"staff_invite_accepted", "/staff"},
                                                               {"class_capacity_full", "/classes"},
                                                               {"finance_weekly_summary", "/finances"},
                                                               {"service_booked", "/agenda"},
                                                               {"service_cancelled", "/agenda"}};
  for (const auto& [kind, path] : plain) {
    auto target = notificationTarget(kind);
    ASSERT_TRUE(target) << kind;
    EXPECT_EQ(target->path, path);
    EXPECT_EQ(target->clientStatus, std::nullopt) << kind;
  }
  EXPECT_EQ(notificationTarget("unknown"), std::nullopt);
}

TEST(NotificationPrefs, StoredValueThenDefaultThenTrue) {
  // Nothing is stored here, so this false and the true below come from the defaults, which differ
  // by kind.
  EXPECT_FALSE(notificationPrefValue(Json::object(), "patient_logged_meal"));
  EXPECT_TRUE(notificationPrefValue(Json::object(), "service_booked"));
  // A stored false must win over the true default seen above, so the lookup has to tell a stored
  // false from a missing key.
  EXPECT_FALSE(notificationPrefValue(Json{{"service_booked", false}}, "service_booked"));
  EXPECT_FALSE(notificationPrefValue(Json{{"email_weekly_summary", false}}, "email_weekly_summary"));
  EXPECT_TRUE(notificationPrefValue(Json{{"email_marketing", true}}, "email_marketing"));
  // Pins the size of the default set: adding or removing a preference has to be matched here.
  EXPECT_EQ(notificationPrefDefaults().size(), 15u);
  // Toggling negates the effective value, not just a stored one. With nothing stored
  // email_marketing counts as off, so the first toggle stores true.
  EXPECT_EQ(toggleNotificationPref(Json::object(), "email_marketing"), (Json{{"email_marketing", true}}));
  // An unset membership_request counts as on and becomes false. The unrelated key survives
  // untouched, even though its value is not a boolean.
  EXPECT_EQ(toggleNotificationPref(Json{{"a", 1}}, "membership_request"),
            (Json{{"a", 1}, {"membership_request", false}}));
  // The patch holds just what differs from the first argument: a is equal on both sides and left
  // out, b is new and kept.
  EXPECT_EQ(notificationPrefsPatch(Json{{"a", true}}, Json{{"a", true}, {"b", false}}), (Json{{"b", false}}));
}

TEST(InboxBadge, NoneThenCountThenCapped) {
  // The count arrives as raw JSON. Null and the text "5" give no badge, as zero and negative
  // numbers do; 99 is the last count shown exactly and 100 the first shown as "99+".
  const std::vector<std::pair<Json, std::optional<std::string>>> cases{
      {0, std::nullopt}, {-1, std::nullopt}, {nullptr, std::nullopt}, {"5", std::nullopt}, {1, "1"}, {99, "99"},
      {100, "99+"},      {150, "99+"}};
  for (const auto& [count, badge] : cases) EXPECT_EQ(inboxBadgeText(count), badge) << count;
}

TEST(InboxTimes, MinutesFirstThenHoursDaysWeeksMonths) {
  // Madrid is UTC+1 in March: 2024-03-22T00:05 local is 2024-03-21T23:05Z.
  rules::FixedClock clock{0, "Europe/Madrid"};
  const std::int64_t minute = 60'000, hour = 60 * minute, day = 24 * hour;
  // The instant is chosen so that the local and UTC dates differ: in Madrid it is already the
  // 22nd, in UTC still the 21st.
  const std::int64_t justAfterMidnight = 1711062300000;               // 2024-03-22T00:05 local
  const std::int64_t lateYesterday = justAfterMidnight - 6 * minute;  // 23:59 the day before
  clock.set(justAfterMidnight);
  // The two instants are six minutes apart and share a UTC date, so a comparison of UTC days would
  // wrongly answer today. Four minutes back, in the next check, is 00:01 local and does count.
  EXPECT_FALSE(rules::isLocalToday(lateYesterday, clock));
  EXPECT_TRUE(rules::isLocalToday(justAfterMidnight - 4 * minute, clock));
  // Under an hour the minutes win, even though local midnight lies between the two times;
  // "yesterday" would be the answer if the date were compared first.
  EXPECT_EQ(rules::formatReceivedAgo(lateYesterday, justAfterMidnight, "en", clock), "6 minutes ago");
  // 00:05 plus ten hours less five minutes is 10:00 local on the same day.
  const std::int64_t tenAm = justAfterMidnight + 10 * hour - 5 * minute;

  struct Case {
    std::int64_t then, now;
    const char* language;
    const char* text;
  };
  // From an hour upwards the local date is compared before hours are counted: 23:59 to 10:00 is
  // just ten hours and one minute, yet reads "yesterday", while 06:50 to 10:00 stays on one day
  // and reads "3 hours ago". Larger units are cut, not rounded: 20 days is 2.86 weeks and gives 2,
  // and 75 days gives 2 months.
  const std::vector<Case> cases{
      {tenAm, tenAm + 30'000, "en", "now"},
      {tenAm + minute, tenAm, "en", "now"},  // a time ahead of the clock counts as now
      {lateYesterday, tenAm, "en", "yesterday"},
      {lateYesterday, tenAm, "es", "ayer"},
      {lateYesterday, tenAm, "it", "ieri"},
      {tenAm - 3 * hour - 10 * minute, tenAm, "en", "3 hours ago"},
      {tenAm - 3 * day, tenAm, "it", "3 giorni fa"},
      {tenAm - 20 * day, tenAm, "en", "2 weeks ago"},
      {tenAm - 20 * day, tenAm, "es", "hace 2 semanas"},
      {tenAm - 75 * day, tenAm, "en", "2 months ago"},
      {tenAm - 45 * minute, tenAm, "xx", "45 minutes ago"},  // an unknown language reads English
  };
  // The clock still stands at 00:05, so the ages must be measured from the now argument. Measured
  // from the clock, 09:15 would lie ahead and read "now" instead of "45 minutes ago".
  for (const auto& c : cases)
    EXPECT_EQ(rules::formatReceivedAgo(c.then, c.now, c.language, clock), c.text) << c.language << " " << c.text;
}

}  // namespace
}  // namespace gym::stores::test
