/*
 * Pins the date keys, zone conversions, wall-clock times and locale texts of rules/dates.hpp to
 * literal results. Instants are built with utc(), and "now" and the device zone come from a
 * FixedClock, so results do not depend on the machine's own date or zone. Two kinds of failure are
 * kept apart: some functions throw RangeError on unusable input, while the parsers and relativeAgo
 * return an empty optional. Many cases sit on a boundary such as a leap day, a year end, local
 * midnight or a clock change, where plain arithmetic goes wrong.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "rules/dates.hpp"

using namespace gym::rules;

namespace {

// Gives epoch milliseconds for a UTC wall time: whole days from daysFromCivil plus the minutes of
// the day. The LL suffixes keep the products in 64 bits. For 02:30 it adds 150 minutes, or
// 9,000,000 ms, to that day's midnight. Nothing checks the hour or minute, so 24:00 would roll
// into the next day.
std::int64_t utc(int y, int m, int d, int h = 0, int mi = 0) {
  return daysFromCivil({y, m, d}) * 86'400'000LL + (h * 60LL + mi) * 60'000LL;
}

// 2028 is a leap year and 2026 is not, so the two 29 February keys differ only in whether the day
// exists. "abcd-ef-gh" has the right length and dashes, so a check of shape alone would let it
// through.
TEST(DateKeys, ParseAcceptsOnlyRealCalendarDays) {
  EXPECT_TRUE(isDateKey("2028-02-29"));
  for (const char* bad : {"2026-02-29", "2026-13-01", "2026-00-10", "2026-1-05", "2026-01-05T00:00", "", "abcd-ef-gh"})
    EXPECT_FALSE(isDateKey(bad)) << bad;
}

// Offsets count calendar days, not 24-hour blocks. The step from 28 to 30 March 2026 spans the
// 23-hour day of Europe's clock change, and the last row crosses the Unix epoch, where day numbers
// go from negative to zero.
TEST(DateKeys, CalendarArithmetic) {
  struct Case {
    const char* key;
    int days;
    const char* want;
  };
  for (const Case& c :
       {Case{"2028-02-28", 1, "2028-02-29"}, Case{"2028-02-29", 1, "2028-03-01"}, Case{"2026-01-01", -1, "2025-12-31"},
        Case{"2026-03-28", 2, "2026-03-30"}, Case{"1969-12-31", 1, "1970-01-01"}})
    EXPECT_EQ(addDaysIso(c.key, c.days), c.want) << c.key << " + " << c.days;
  // An unreal day is refused instead of being rolled over into March.
  EXPECT_THROW(addDaysIso("2026-02-30", 1), RangeError);
}

TEST(DateKeys, WeekdaysAndWeeks) {
  EXPECT_EQ(weekdayOfKey("2026-01-04"), 0);  // Sunday
  EXPECT_EQ(weekdayOfKey("2026-01-05"), 1);
  EXPECT_EQ(weekdayOfKey("2026-01-10"), 6);
  EXPECT_EQ(weekStartIso("2026-01-11"), "2026-01-05");  // Sunday goes back six days
  EXPECT_EQ(weekStartIso("2026-01-05"), "2026-01-05");  // a Monday is its own start
  // 1 March 2026 is a Sunday, so its week starts six days earlier, in the previous month.
  EXPECT_EQ(weekStartIso("2026-03-01"), "2026-02-23");
  const auto week = weekDaysIso("2026-02-23");
  // Must be an ASSERT: front() and back() on an empty vector would be undefined behaviour.
  ASSERT_EQ(week.size(), 7u);
  EXPECT_EQ(week.front(), "2026-02-23");
  EXPECT_EQ(week.back(), "2026-03-01");
  // Adding 6 modulo 7 is stepping back one day without going negative: Monday 1 becomes 0 and
  // Sunday 0 becomes 6.
  for (int w = 0; w < 7; ++w) EXPECT_EQ(mondayBasedFromSundayBased(w), (w + 6) % 7);
  EXPECT_EQ(mondayBasedFromSundayBased(0), 6);
}

TEST(Today, ThreeKindsOfToday) {
  // 02:30 UTC on 2026-06-15: still the 14th in Buenos Aires, already the 15th in Rome.
  const std::int64_t t = utc(2026, 6, 15, 2, 30);
  // Tokyo is at 11:30 on the 15th, so an answer of the 14th can only come from the zone argument,
  // not from the device clock.
  FixedClock tokyo(t, "Asia/Tokyo");
  EXPECT_EQ(zonedDateKey("America/Argentina/Buenos_Aires", t, tokyo), "2026-06-14");
  EXPECT_EQ(dateKeyInZone(t, "America/Argentina/Buenos_Aires"), "2026-06-14");
  EXPECT_EQ(localDateKey(t, tokyo), "2026-06-15");
  // Los Angeles is at 19:30 on the 14th while UTC is already on the 15th, so using the UTC day
  // here would fail.
  FixedClock losAngeles(t, "America/Los_Angeles");
  EXPECT_EQ(todayKeyLocal(losAngeles), "2026-06-14");
  // No zone or an unusable zone falls back to the device's day.
  for (const char* zone : {"", "Mars/Olympus_Mons", "Etc/Unknown"})
    EXPECT_EQ(zonedDateKey(zone, tokyo), "2026-06-15") << zone;
  // The zone readers without a fallback refuse an unusable zone.
  EXPECT_THROW(dateKeyInZone(t, "Mars/Olympus_Mons"), RangeError);
  EXPECT_THROW(minutesOfDayInZone(t, ""), RangeError);
}

TEST(Today, MinutesOfDayInZone) {
  // Three hours behind UTC, 02:30 is 23:30 of the previous day, which gives 1410. The result
  // carries no sign of the day change.
  EXPECT_EQ(minutesOfDayInZone(utc(2026, 6, 15, 2, 30), "America/Argentina/Buenos_Aires"), 23 * 60 + 30);
  EXPECT_EQ(minutesOfDayInZone(utc(2026, 6, 15, 22, 5), "Europe/Rome"), 5);  // midnight counts as 0
}

// Gaps and overlaps do not resolve the same way in both zones. Rome's skipped 02:30 becomes 03:30
// local time, after the gap, but New York's becomes 01:30, before it. Of a repeated time, Rome
// gets the second occurrence and New York the first. Changing how the offset is looked up can
// alter these rows while ordinary times still pass.
TEST(ZonedTime, ExistingSkippedAndRepeatedWallTimes) {
  struct Case {
    const char* key;
    const char* time;
    const char* zone;
    std::int64_t want;
  };
  for (const Case& c : {
           // Rome is two hours ahead of UTC in June. The row after this one expects the same
           // instant, so seconds are dropped, not rounded.
           Case{"2026-06-15", "09:30", "Europe/Rome", utc(2026, 6, 15, 7, 30)},
           Case{"2026-06-15", "09:30:59", "Europe/Rome", utc(2026, 6, 15, 7, 30)},
           Case{"2026-03-29", "02:30", "Europe/Rome", utc(2026, 3, 29, 1, 30)},       // skipped
           Case{"2026-10-25", "02:30", "Europe/Rome", utc(2026, 10, 25, 1, 30)},      // repeated: second
           Case{"2026-03-08", "02:30", "America/New_York", utc(2026, 3, 8, 6, 30)},   // skipped
           Case{"2026-11-01", "01:30", "America/New_York", utc(2026, 11, 1, 5, 30)},  // repeated: first
           Case{"2026-01-01", "00:00", "America/Argentina/Buenos_Aires", utc(2026, 1, 1, 3, 0)},
       })
    EXPECT_EQ(instantFromZonedTime(c.key, c.time, c.zone), c.want) << c.key << " " << c.time << " " << c.zone;
  // Each of these three calls has one bad argument, so each check is exercised alone.
  EXPECT_THROW(instantFromZonedTime("2026-01-01", "09:30", "Nowhere/Zone"), RangeError);
  EXPECT_THROW(instantFromZonedTime("2026-01-01", "9h30", "UTC"), RangeError);
  EXPECT_THROW(instantFromZonedTime("01/01/2026", "09:30", "UTC"), RangeError);
}

// Malformed text gives an empty optional here, where instantFromZonedTime throws. Midnight is a
// real 0, so callers must test whether a value is present, not whether it is nonzero.
TEST(Times, MinutesOfTime) {
  EXPECT_EQ(minutesOfTime("09:30"), 570);
  EXPECT_EQ(minutesOfTime("09:30:45"), 570);
  EXPECT_EQ(minutesOfTime("00:00"), 0);
  EXPECT_EQ(minutesOfTime("ab:cd"), std::nullopt);
  EXPECT_EQ(minutesOfTime("0930"), std::nullopt);
}

TEST(Zones, Validity) {
  EXPECT_TRUE(isValidTimeZone("Europe/Rome"));
  EXPECT_TRUE(isValidTimeZone("America/Argentina/Buenos_Aires"));
  EXPECT_TRUE(isValidTimeZone("UTC"));
  // The last entry begins with a valid zone name, so the whole string has to match, not just a
  // prefix.
  for (const char* bad : {"", "Mars/Olympus_Mons", "Etc/Unknown", "Europe/Rome; DROP TABLE gyms"})
    EXPECT_FALSE(isValidTimeZone(bad)) << bad;
  EXPECT_EQ(validTimeZoneOr("Nope/Nope"), "America/Argentina/Buenos_Aires");
  EXPECT_EQ(validTimeZoneOr("Europe/Madrid"), "Europe/Madrid");
}

TEST(Zones, PickerOptions) {
  const auto rome = timeZoneOptions("Europe/Rome");
  ASSERT_GT(rome.size(), 100u);
  // The later adjacent_find check relies on this order, since it only notices duplicates that are
  // neighbours.
  EXPECT_TRUE(std::is_sorted(rome.begin(), rome.end()));
  EXPECT_EQ(std::count(rome.begin(), rome.end(), "Europe/Rome"), 1);
  // A zone the list lacks goes first.
  const auto odd = timeZoneOptions("Custom/Zone");
  // An added zone is put in front and not sorted in, so the list is only in order when the zone
  // was already known.
  EXPECT_EQ(odd.front(), "Custom/Zone");
  EXPECT_EQ(odd.size(), rome.size() + 1);
  // The default gym zone is offered once, under its own name.
  const auto ba = timeZoneOptions("America/Argentina/Buenos_Aires");
  EXPECT_EQ(std::count(ba.begin(), ba.end(), "America/Argentina/Buenos_Aires"), 1);
  EXPECT_EQ(std::count(ba.begin(), ba.end(), "America/Buenos_Aires"), 0);
  // Zones are offered under their current names, each once.
  EXPECT_EQ(std::adjacent_find(rome.begin(), rome.end()), rome.end());
  EXPECT_NE(std::find(rome.begin(), rome.end(), "UTC"), rome.end());
}

TEST(Locale, TagAndShortDate) {
  struct Case {
    const char* language;
    const char* tag;
    const char* date;
  };
  // Day 14 cannot be a month, so the expected texts show the field order beyond doubt. An
  // unsupported or empty language falls back to es-ES.
  for (const Case& c :
       {Case{"en", "en-US", "3/14/2026"}, Case{"es", "es-ES", "14/3/2026"}, Case{"it", "it-IT", "14/3/2026"},
        Case{"pt", "es-ES", "14/3/2026"}, Case{"", "es-ES", "14/3/2026"}}) {
    EXPECT_EQ(localeTag(c.language), c.tag) << c.language;
    EXPECT_EQ(formatIsoDate("2026-03-14", localeTag(c.language)), c.date) << c.language;
  }
  // The day never depends on the device zone.
  EXPECT_EQ(formatIsoDate("2026-01-01", "en-US"), "1/1/2026");
  EXPECT_EQ(formatIsoDate("2026-03-14"), "14/3/2026");
}

TEST(Locale, RelativeAgo) {
  const std::int64_t now = utc(2026, 6, 15, 12, 0);
  FixedClock clock(now, "Europe/Rome");
  struct Case {
    std::int64_t instant;
    const char* en;
    const char* es;
    const char* it;
  };
  // Units are cut down to whole numbers: 65 days read as 2 months and 800 days as 2 years. Future
  // instants count as 0 days. The LL matters, because 65 days in milliseconds is about 5.6
  // billion, beyond a 32-bit int.
  for (const Case& c : {
           Case{now + 3'600'000, "0 days ago", "hace 0 días", "0 giorni fa"},  // in the future
           Case{now - 3'600'000, "0 days ago", "hace 0 días", "0 giorni fa"},
           Case{now - 86'400'000, "1 day ago", "hace 1 día", "1 giorno fa"},
           Case{now - 21 * 86'400'000LL, "3 weeks ago", "hace 3 semanas", "3 settimane fa"},
           Case{now - 65 * 86'400'000LL, "2 months ago", "hace 2 meses", "2 mesi fa"},
           Case{now - 800 * 86'400'000LL, "2 years ago", "hace 2 años", "2 anni fa"},
       }) {
    EXPECT_EQ(relativeAgo(c.instant, "en-US", clock), c.en);
    EXPECT_EQ(relativeAgo(c.instant, "es-ES", clock), c.es);
    EXPECT_EQ(relativeAgo(c.instant, "it-IT", clock), c.it);
  }
  EXPECT_EQ(relativeAgo(std::string_view("2026-05-25T12:00:00Z"), "en-US", clock), "3 weeks ago");
  EXPECT_EQ(relativeAgo(std::string_view("yesterday"), "en-US", clock), std::nullopt);
}

TEST(Locale, IsoInstants) {
  FixedClock rome(0, "Europe/Rome");
  // A bare date means UTC midnight, whereas a date with a time but no offset is read in the
  // device's zone. The clock's own instant, 0, plays no part in the results.
  EXPECT_EQ(parseIsoInstant("2026-06-15", rome), utc(2026, 6, 15));
  EXPECT_EQ(parseIsoInstant("2026-06-15T10:00:00.250Z", rome), utc(2026, 6, 15, 10) + 250);
  EXPECT_EQ(parseIsoInstant("2026-06-15T10:00:00+02:00", rome), utc(2026, 6, 15, 8));
  EXPECT_EQ(parseIsoInstant("2026-06-15T10:00", rome), utc(2026, 6, 15, 8));  // device-local
  EXPECT_EQ(parseIsoInstant("2026-06-15T25:00Z", rome), std::nullopt);
  // Device-local wall times around the clock changes: a repeated time is its
  // first occurrence, a skipped one moves forward by the gap.
  EXPECT_EQ(parseIsoInstant("2026-10-25T02:30", rome), utc(2026, 10, 25, 0, 30));
  // The repeated time above gives 00:30 UTC, an hour before what instantFromZonedTime gives for
  // the same Rome wall time, so the two functions are not interchangeable.
  EXPECT_EQ(parseIsoInstant("2026-03-29T02:30", rome), utc(2026, 3, 29, 1, 30));
}

}  // namespace
