#pragma once
// Lenient day-name table: weekday names in English, Spanish and Italian, with
// and without accents, each with its routine-day weekday (0 = Sunday .. 6 =
// Saturday). Keys are lower case; lookups trim and lower-case the name first.
#include <optional>
#include <span>
#include <string_view>

namespace gym::rules {

struct DayNameEntry {
  std::string_view name;  // lower case, UTF-8
  int weekday;            // 0 = Sunday .. 6 = Saturday
};

// The 28 entries, in table order (Sunday's names first, Saturday's last).
std::span<const DayNameEntry> weekdayByDayName();

// Trims ASCII white space, lower-cases (ASCII letters and the accented vowels
// the table uses) and looks the result up. Nothing when the name is unknown.
std::optional<int> lookupWeekdayByDayName(std::string_view name);

}  // namespace gym::rules
