#pragma once
// Times and days as the clinical screens show them: wall-clock times in the
// gym's zone on the 24-hour clock, and calendar days read on the UTC calendar
// (a date key names a day, not an instant).
#include <cstdint>
#include <string>
#include <string_view>

namespace gym::rules {

// "09:30": the zone's wall clock at the instant. Throws RangeError for a zone
// the platform refuses.
std::string formatTimeInZone(std::int64_t instantMs, std::string_view zone);
// The locale's short time of day at the instant on the zone's clock ("3:05 PM"
// in en-US, "15:05" in es-ES); a zone the platform does not know reads as UTC.
std::string formatShortTime(std::int64_t instantMs, std::string_view zone, std::string_view locale);
// "09:30 – 10:15".
std::string formatTimeRange(std::int64_t startMs, std::int64_t endMs, std::string_view zone);
// Short weekday, short month and day of a date key in the locale
// ("Mon, Mar 30" in en-US); the key itself when it is not a date key.
std::string formatDayLabel(std::string_view dateKey, std::string_view locale);
// The full weekday name in the locale, 0 = Sunday ("Monday" for 1 in en-US).
std::string formatWeekdayName(int weekday, std::string_view locale);
// The day label and the wall-clock time of an instant in the zone
// ("Mon, May 4 09:00" in en-US).
std::string formatDayTimeInZone(std::int64_t instantMs, std::string_view zone, std::string_view locale);

}  // namespace gym::rules
