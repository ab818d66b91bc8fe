/*
 * Turns typed cells into CSV text meant for spreadsheets and builds a matching file name. Headers
 * and rows share one path through csvCell, which formats numbers directly and sends text through
 * guardFormula and then quoteCsvCell. That order matters, since an added quote would hide the
 * first character the guard looks at.
 */
#include "rules/csv.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <charconv>
#include <cmath>

#include "rules/dates.hpp"

namespace gym::rules {
namespace {

// Needs a leading plus and at least one digit: "+1 (555) 010" passes, while "+SUM(1)" stops at the
// S.
bool isPhoneNumber(std::string_view text) {
  if (text.size() < 2 || text[0] != '+') return false;
  bool digit = false;
  for (char c : text.substr(1)) {
    if (c >= '0' && c <= '9') {
      digit = true;
      continue;
    }
    // JavaScript's white space in the ASCII range, brackets, dots and dashes.
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '(' || c == ')' || c == '[' ||
        c == ']' || c == '.' || c == '-')
      continue;
    return false;
  }
  return digit;
}

}  // namespace

std::string csvNumber(double value) {
  if (!std::isfinite(value)) return {};
  // Also catches negative zero, which would otherwise print as "-0".
  if (value == 0) return "0";
  // Room for the longest fixed forms: the largest double takes 309 digits, and tiny fractions need
  // some 340 characters.
  char buffer[400];
  // Fixed notation keeps large amounts readable ("15000000", not "1.5e+07").
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc()) return {};
  return std::string(buffer, end);
}

std::string guardFormula(std::string_view text) {
  if (text.empty()) return {};
  const char first = text.front();
  const bool risky = first == '=' || first == '+' || first == '-' || first == '@' || first == '\t' || first == '\r';
  if (!risky || isPhoneNumber(text)) return std::string(text);
  // The apostrophe makes a spreadsheet show "=1+1" as text instead of computing it. Negative
  // numbers held as double do not pass here and stay numeric.
  return "'" + std::string(text);
}

std::string quoteCsvCell(std::string_view text) {
  if (text.find_first_of("\",\r\n") == std::string_view::npos) return std::string(text);
  std::string out = "\"";
  for (char c : text) {
    // Inner quotes are doubled: say "hi" becomes "say ""hi""".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string csvCell(const CsvValue& value) {
  if (const auto* number = std::get_if<double>(&value)) return csvNumber(*number);
  if (const auto* text = std::get_if<std::string>(&value)) return quoteCsvCell(guardFormula(*text));
  return {};
}

std::string buildCsv(const std::vector<std::string>& headers, const std::vector<std::vector<CsvValue>>& rows) {
  // The UTF-8 byte order mark lets spreadsheets detect the encoding; it must stay the very first
  // bytes.
  std::string out = "\xEF\xBB\xBF";
  out.reserve(64 * (rows.size() + 1));
  auto line = [&out](const auto& cells, auto&& cellText) {
    bool first = true;
    for (const auto& c : cells) {
      if (!first) out += ',';
      first = false;
      out += cellText(c);
    }
    out += "\r\n";
  };
  line(headers, [](const std::string& h) { return csvCell(CsvValue(h)); });
  for (const auto& row : rows) line(row, [](const CsvValue& v) { return csvCell(v); });
  return out;
}

std::string csvFileName(std::string_view base, std::string_view dateStamp) {
  UErrorCode status = U_ZERO_ERROR;
  // NFKD splits an accented letter into base and mark, so "Café" ends up as "cafe". If it fails,
  // the undecomposed text is used and the accented letter acts as a separator.
  const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(base.data(), static_cast<int32_t>(base.size())));
  icu::UnicodeString decomposed = U_SUCCESS(status) ? nfkd->normalize(text, status) : text;
  if (U_FAILURE(status)) decomposed = text;
  icu::UnicodeString kept;
  for (int32_t i = 0; i < decomposed.length();) {
    const UChar32 c = decomposed.char32At(i);
    if (c < 0x300 || c > 0x36F) kept.append(c);
    i += U16_LENGTH(c);
  }
  kept.toLower(icu::Locale::getRoot());
  std::string folded;
  kept.toUTF8String(folded);

  std::string name;
  // A dash is written only before a further kept character, so runs collapse and the ends stay
  // bare: " Class list (May) " gives "class-list-may".
  bool pendingDash = false;
  for (char c : folded) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      if (pendingDash && !name.empty()) name += '-';
      pendingDash = false;
      name += c;
    } else {
      pendingDash = true;
    }
  }
  if (name.empty()) name = "export";
  return name + "-" + std::string(dateStamp) + ".csv";
}

std::string localDateStamp(const Clock& clock) { return localDateKey(clock); }

}  // namespace gym::rules
