/*
 * Resolves a weekday name to its number by normalizing the text and scanning one constant table.
 * The lookup narrows its view past surrounding white space, folds case in a copy and compares that
 * copy byte for byte with the keys, so both sides must share the same lower-case UTF-8 form.
 */
#include "rules/day_names.hpp"

#include <array>
#include <string>

namespace gym::rules {

namespace {

// The size must equal the number of rows: a larger one would pad the array with empty names for
// weekday 0, and blank input would then match as Sunday.
constexpr std::array<DayNameEntry, 28> kDayNames{{
    {"sunday", 0},    {"domingo", 0},   {"domenica", 0},  {"monday", 1},    {"lunes", 1},    {"lunedì", 1},
    {"lunedi", 1},    {"tuesday", 2},   {"martes", 2},    {"martedì", 2},   {"martedi", 2},  {"wednesday", 3},
    {"miércoles", 3}, {"miercoles", 3}, {"mercoledì", 3}, {"mercoledi", 3}, {"thursday", 4}, {"jueves", 4},
    {"giovedì", 4},   {"giovedi", 4},   {"friday", 5},    {"viernes", 5},   {"venerdì", 5},  {"venerdi", 5},
    {"saturday", 6},  {"sábado", 6},    {"sabado", 6},    {"sabato", 6},
}};

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Lower-cases ASCII letters and the upper-case accented vowels of the table
// (two-byte UTF-8 forms U+00C0..U+00DE map to U+00E0..U+00FE by adding 0x20).
std::string lowerCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c + 32));
    } else if (c == 0xC3 && i + 1 < s.size()) {
      unsigned char d = static_cast<unsigned char>(s[i + 1]);
      // In "SÁBADO" the accented letter is C3 81, and 0x81 + 0x20 gives 0xA1, the "á" of the key.
      // 0x97 is the multiplication sign, which would turn into the division sign.
      if (d >= 0x80 && d <= 0x9E && d != 0x97) d = static_cast<unsigned char>(d + 0x20);
      out.push_back(static_cast<char>(c));
      out.push_back(static_cast<char>(d));
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace

std::span<const DayNameEntry> weekdayByDayName() { return kDayNames; }

std::optional<int> lookupWeekdayByDayName(std::string_view name) {
  std::size_t b = 0, e = name.size();
  while (b < e && isSpace(static_cast<unsigned char>(name[b]))) ++b;
  while (e > b && isSpace(static_cast<unsigned char>(name[e - 1]))) --e;
  const std::string key = lowerCase(name.substr(b, e - b));
  for (const auto& entry : kDayNames)
    if (entry.name == key) return entry.weekday;
  return std::nullopt;
}

}  // namespace gym::rules
