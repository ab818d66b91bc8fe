#pragma once
// Calendar days, wall-clock times and time zones shared by every screen.
//
// A date key is "YYYY-MM-DD", a time is "HH:MM" (trailing seconds ignored), an
// instant is milliseconds since the Unix epoch. Three kinds of "today" exist:
// the gym's zone (zonedDateKey / dateKeyInZone), the device (localDateKey /
// todayKeyLocal) and UTC (the finance ledger's own).
//
// Two weekday numberings exist and are never mixed: class series count
// 0 = Monday .. 6 = Sunday, routine days and availability windows count
// 0 = Sunday .. 6 = Saturday (as weekdayOfKey does).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rules/clock.hpp"
#include "util/error.hpp"

namespace gym::rules {

// The gym zone assumed when a gym has none.
inline constexpr std::string_view kDefaultGymTimeZone = "America/Argentina/Buenos_Aires";

// Raised for a zone the platform refuses (the zone-reading operations that
// have no fallback) and for text that is not a date key or a time.
class RangeError : public AppError {
 public:
  explicit RangeError(const std::string& message) : AppError(ErrorKind::RangeError, message) {}
};

struct CivilDate {
  int year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
};

// Parses a strict "YYYY-MM-DD" calendar date; none for anything else.
std::optional<CivilDate> parseDateKey(std::string_view key);
bool isDateKey(std::string_view key);
std::string formatDateKey(const CivilDate& date);
// Days since 1970-01-01 of a civil date, and back.
std::int64_t daysFromCivil(const CivilDate& date);
CivilDate civilFromDays(std::int64_t days);

// Parses "HH:MM" or "HH:MM:SS" into minutes since midnight; none when it is
// not a time of day.
std::optional<int> parseTimeOfDay(std::string_view time);

// Device-local date key of an instant.
std::string localDateKey(std::int64_t instantMs, const Clock& clock = systemClock());
std::string localDateKey(const Clock& clock = systemClock());
std::string todayKeyLocal(const Clock& clock = systemClock());

// Date key of the instant in the zone; the device-local key when the zone is
// empty or refused by the platform.
std::string zonedDateKey(std::string_view zone, std::int64_t instantMs, const Clock& clock = systemClock());
std::string zonedDateKey(std::string_view zone, const Clock& clock = systemClock());

// Date key / minutes of the zone's wall clock at the instant. Throw RangeError
// for a zone the platform refuses.
std::string dateKeyInZone(std::int64_t instantMs, std::string_view zone);
int minutesOfDayInZone(std::int64_t instantMs, std::string_view zone);

// The instant at which the zone's wall clock shows the day and time. Skipped
// and repeated wall times resolve by the two-pass offset rule. Throws
// RangeError for a bad key, time or zone.
std::int64_t instantFromZonedTime(std::string_view dateKey, std::string_view time, std::string_view zone);

// Calendar arithmetic on the UTC calendar. Throw RangeError for a bad key.
std::string addDaysIso(std::string_view dateKey, std::int64_t days);
int weekdayOfKey(std::string_view dateKey);  // 0 = Sunday .. 6 = Saturday
std::string weekStartIso(std::string_view dateKey);
std::vector<std::string> weekDaysIso(std::string_view dateKey);

// Sunday-based weekday (0 = Sunday) to Monday-based (0 = Monday).
constexpr int mondayBasedFromSundayBased(int weekday) { return (weekday + 6) % 7; }

// hours * 60 + minutes of "HH:MM" (seconds ignored); none when the text has
// no numeric hours and minutes.
std::optional<int> minutesOfTime(std::string_view time);

bool isValidTimeZone(std::string_view zone);
// Makes a zone read from stored or remote data safe to use: the zone itself
// when valid, else `fallback`.
std::string validTimeZoneOr(std::string_view zone, std::string_view fallback = kDefaultGymTimeZone);
std::vector<std::string> timeZoneOptions(std::string_view currentZone);

// "en" -> "en-US", "it" -> "it-IT", anything else -> "es-ES".
std::string localeTag(std::string_view language);

// The key's day as the locale's short numeric date (3/14/2026 in en-US).
std::string formatIsoDate(std::string_view dateKey, std::string_view locale = "es-ES");
// The day number and short month of a date key in the locale ("5 Jan").
std::string formatDayMonth(std::string_view dateKey, std::string_view locale = "es-ES");
// The short weekday, day number and short month ("Wed, Mar 20" in en-US).
std::string formatWeekdayDayMonth(std::string_view dateKey, std::string_view locale = "es-ES");
// The locale's medium date ("Mar 20, 2024" in en-US).
std::string formatMediumDate(std::string_view dateKey, std::string_view locale = "es-ES");

// The month of a UTC instant as long month name and numeric year in the
// locale, computed in UTC and capitalised ("March 2024", "Marzo de 2024").
std::string formatMonthYearUtc(std::int64_t instantMs, std::string_view locale);

// "3 weeks ago" / "hace 3 semanas" / "3 settimane fa"; never below 0 days.
std::string relativeAgo(std::int64_t instantMs, std::string_view locale, const Clock& clock = systemClock());
// Same for an ISO 8601 date or date-time text; none when it cannot be read.
std::optional<std::string> relativeAgo(std::string_view isoDateTime, std::string_view locale,
                                       const Clock& clock = systemClock());

// An instant as the locale's short weekday, numeric hour and two-digit minute
// on the device's clock ("Fri 3:05 PM"); none when it cannot be formatted.
std::optional<std::string> formatWeekdayTime(std::int64_t instantMs, std::string_view locale,
                                             const Clock& clock = systemClock());

// How long ago `thenMs` was at `nowMs`, for a list of received messages, in the
// language's own words ("now", "6 minutes ago", "yesterday", "2 weeks ago"):
// minutes below an hour, hours within the same local day, then local calendar
// days (below 14), weeks (below 60 days) and months of 30 days.
std::string formatReceivedAgo(std::int64_t thenMs, std::int64_t nowMs, std::string_view language,
                              const Clock& clock = systemClock());

// Whether an instant falls on the device's current local day.
bool isLocalToday(std::int64_t instantMs, const Clock& clock = systemClock());

// The instant at which the device's wall clock shows `wallMs` (a local
// date-time counted as if it were UTC). A repeated wall time gives its first
// occurrence; a skipped one moves forward by the size of the gap.
std::int64_t instantFromLocalWall(std::int64_t wallMs, const Clock& clock = systemClock());

// Reads an ISO 8601 date ("YYYY-MM-DD", taken as UTC midnight) or date-time
// ("YYYY-MM-DDTHH:MM[:SS[.fff]][Z|+hh:mm]", device-local without an offset).
std::optional<std::int64_t> parseIsoInstant(std::string_view text, const Clock& clock = systemClock());

}  // namespace gym::rules
