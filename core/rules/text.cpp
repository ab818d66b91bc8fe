/*
 * Trims, measures, cuts and folds UTF-8 text for the rules, keeping no state between calls.
 * Trimming and counting decode one code point at a time with ICU's macros, while case changes and
 * decomposition go through an icu::UnicodeString and back. The string-returning trims copy out of
 * the view that trimView finds.
 */
#include "rules/text.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace gym::rules {
namespace {

// U+200B and U+0085 are not in the set, so they stay in trimmed text. An ill-formed byte decodes
// to a negative value and also ends the trim.
bool isJsSpace(UChar32 c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

// The result points into the caller's buffer and is valid only while that buffer lives.
std::string_view trimView(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  int32_t begin = 0;
  while (begin < length) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, length, c);
    if (!isJsSpace(c)) break;
    begin = next;
  }
  int32_t end = length;
  // The backward scan never passes `begin`, so text made only of white space gives an empty view.
  while (end > begin) {
    int32_t prev = end;
    UChar32 c;
    U8_PREV(s, begin, prev, c);
    if (!isJsSpace(c)) break;
    end = prev;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::string trim(std::string_view text) { return std::string(trimView(text)); }

std::optional<std::string> trimmedOrNull(std::string_view text) {
  auto t = trimView(text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> trimmedOrNull(const std::optional<std::string>& text) {
  return text ? trimmedOrNull(std::string_view(*text)) : std::nullopt;
}

std::size_t utf16Length(std::string_view utf8) {
  const auto* s = reinterpret_cast<const uint8_t*>(utf8.data());
  const int32_t length = static_cast<int32_t>(utf8.size());
  std::size_t units = 0;
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    // Code points above U+FFFF need a surrogate pair: "a" followed by an emoji is 5 bytes but 3
    // units. An ill-formed sequence counts as 1.
    units += (c > 0xFFFF) ? 2 : 1;
  }
  return units;
}

std::string utf16Prefix(std::string_view utf8, std::size_t units) {
  const auto* s = reinterpret_cast<const uint8_t*>(utf8.data());
  const int32_t length = static_cast<int32_t>(utf8.size());
  std::size_t count = 0;
  int32_t i = 0;
  while (i < length) {
    int32_t next = i;
    UChar32 c;
    U8_NEXT(s, next, length, c);
    const std::size_t width = (c > 0xFFFF) ? 2 : 1;
    // With `units` 2, "a" plus an emoji gives "a", because 1 + 2 exceeds 2.
    if (count + width > units) break;
    count += width;
    i = next;
  }
  return std::string(utf8.substr(0, static_cast<std::size_t>(i)));
}

std::string toLower(std::string_view utf8) {
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  text.toLower(icu::Locale::getRoot());
  std::string out;
  text.toUTF8String(out);
  return out;
}

std::string toLowerIn(std::string_view utf8, std::string_view language) {
  // Other languages must not reach their own ICU rules: with "tr", "I" becomes "i" here, not the
  // dotless letter.
  if (language != "en" && language != "es" && language != "it") return toLower(utf8);
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  text.toLower(icu::Locale(std::string(language).c_str()));
  std::string out;
  text.toUTF8String(out);
  return out;
}

std::string foldForSearch(std::string_view utf8) {
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  icu::UnicodeString decomposed = U_SUCCESS(status) ? nfd->normalize(text, status) : text;
  // Without a working normalizer the text stays composed: accents remain, but lower casing still
  // applies.
  if (U_FAILURE(status)) decomposed = text;
  icu::UnicodeString kept;
  for (int32_t i = 0; i < decomposed.length();) {
    const UChar32 c = decomposed.char32At(i);
    i += U16_LENGTH(c);
    // "É" decomposes to "E" and U+0301; the mark is dropped here and the later lower casing leaves
    // "e".
    if (c < 0x0300 || c > 0x036F) kept.append(c);
  }
  kept.toLower(icu::Locale::getRoot());
  std::string out;
  kept.toUTF8String(out);
  return out;
}

}  // namespace gym::rules
