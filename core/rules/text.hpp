#pragma once
// Small text helpers the rules share. Trimming removes the same white space
// as the view's own trim: ASCII white space, no-break and other Unicode spaces,
// line and paragraph separators and the byte-order mark.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace gym::rules {

std::string_view trimView(std::string_view text);
std::string trim(std::string_view text);
// The trimmed text, or none when nothing is left.
std::optional<std::string> trimmedOrNull(std::string_view text);
std::optional<std::string> trimmedOrNull(const std::optional<std::string>& text);
inline std::optional<std::string> trimmedOrNull(const std::string& text) {
  return trimmedOrNull(std::string_view(text));
}
inline std::optional<std::string> trimmedOrNull(const char* text) { return trimmedOrNull(std::string_view(text)); }
// Length in UTF-16 code units, the unit text-length limits count in.
std::size_t utf16Length(std::string_view utf8);
// The first `units` UTF-16 code units (never splitting a character).
std::string utf16Prefix(std::string_view utf8, std::size_t units);
// Unicode lower case (root locale).
std::string toLower(std::string_view utf8);
// Lower case with the rules of one of the supported languages ("en", "es",
// "it"); any other language uses the root rules.
std::string toLowerIn(std::string_view utf8, std::string_view language);
// Case-and-accent fold for searching: lower case, canonical decomposition,
// combining marks U+0300..U+036F removed.
std::string foldForSearch(std::string_view utf8);

}  // namespace gym::rules
