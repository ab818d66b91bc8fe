/*
 * Checks that the day-name table is sorted by weekday, with Sunday as 0 and Saturday as 6. Lookup
 * must ignore outer spaces and letter case, even in accented capitals, and return no value for
 * empty text, unknown names or the legacy day-3 form.
 */
#include <gtest/gtest.h>

#include "rules/day_names.hpp"

namespace gym::rules {
namespace {

TEST(DayNames, TableHasTwentyEightEntriesInWeekdayOrder) {
  auto table = weekdayByDayName();
  ASSERT_EQ(table.size(), 28u);
  EXPECT_EQ(table.front().name, "sunday");
  EXPECT_EQ(table.back().name, "sabato");
  for (std::size_t i = 1; i < table.size(); ++i) EXPECT_LE(table[i - 1].weekday, table[i].weekday);
}

TEST(DayNames, LookupTrimsAndLowerCases) {
  const std::vector<std::pair<std::string, std::optional<int>>> cases = {
      {"  Domingo ", 0},         {"LUNEDÌ", 1},      {"Miércoles", 3},
      {"MIÉRCOLES", 3},          {"giovedi", 4},     {"Sábado", 6},
      {"leg day", std::nullopt}, {"", std::nullopt}, {"day-3", std::nullopt},
  };
  for (const auto& [name, weekday] : cases) EXPECT_EQ(lookupWeekdayByDayName(name), weekday) << name;
}

}  // namespace
}  // namespace gym::rules
