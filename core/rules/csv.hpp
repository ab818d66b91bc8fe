#pragma once
// Spreadsheet-safe CSV: UTF-8 with a byte-order mark, CRLF after every line,
// numbers as their shortest round-trip text, and texts guarded against being
// read as formulas before they are quoted.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "rules/clock.hpp"

namespace gym::rules {

// One cell: missing, a number or a text.
using CsvValue = std::variant<std::monostate, double, std::string>;

// The shortest decimal text that reads back as the same number (point as the
// separator, no grouping); empty for an infinite or not-a-number value.
std::string csvNumber(double value);
// A text that a spreadsheet would take for a formula ("=", "+", "-", "@", a
// tab or a carriage return first) gets a leading apostrophe; a telephone
// number ("+" then only digits, blanks, brackets, dots and dashes) does not.
std::string guardFormula(std::string_view text);
// Wraps a cell holding a double quote, comma, CR or LF in double quotes, inner
// quotes doubled.
std::string quoteCsvCell(std::string_view text);
// The cell's text: guard first, then quoting.
std::string csvCell(const CsvValue& value);

// The whole file: byte-order mark, the header row, then the rows; every line
// ends with CR LF.
std::string buildCsv(const std::vector<std::string>& headers, const std::vector<std::vector<CsvValue>>& rows);

// "gym-nandu-fitness-members-2024-03-05.csv": the base folded (NFKD, marks
// dropped, lower-cased), every run outside a-z and 0-9 turned into one "-",
// dashes trimmed; "export" when nothing is left.
std::string csvFileName(std::string_view base, std::string_view dateStamp);
// The device's local day, "YYYY-MM-DD".
std::string localDateStamp(const Clock& clock);

}  // namespace gym::rules
