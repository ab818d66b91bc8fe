#pragma once
// Money entry, validation and display, and the gym currency choice.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gym::rules {

inline constexpr std::string_view kDefaultCurrency = "USD";
inline constexpr double kMaxAmount = 1'000'000'000.0;
inline constexpr std::array<std::string_view, 12> kPreferredCurrencies = {"ARS", "USD", "EUR", "BRL", "CLP", "UYU",
                                                                          "MXN", "COP", "PEN", "PYG", "BOB", "GBP"};

// Three capital ASCII letters; no list is consulted.
bool isCurrencyCode(std::string_view text);

// The currency of a two-letter region, or none when the table has no row.
std::optional<std::string> currencyByRegion(std::string_view region);
// The region of a language tag ("zh-Hant-TW" -> "TW", "en_us" -> "US", "es-419" -> none).
std::optional<std::string> regionOfLocaleTag(std::string_view tag);
// The currency of the first tag that has a region ("USD" when that region has
// no currency row, and when no tag has a region).
std::string currencyFromLocales(const std::vector<std::string>& tags);

// The currency's name in the language ("en", "es", "it"), or the code.
std::string currencyDisplayName(std::string_view code, std::string_view language);

struct CurrencyOption {
  std::string code;
  std::string name;
  bool operator==(const CurrencyOption&) const = default;
};

struct CurrencyOptionsQuery {
  std::string locale;  // interface language code
  std::optional<std::string> current;
  std::optional<std::string> query;
  std::optional<std::size_t> limit;
};

// The preferred twelve, the current code, then every supported code by code.
std::vector<CurrencyOption> currencyOptions(const CurrencyOptionsQuery& query);

struct CurrencyChangePlan {
  std::string kind;  // "unchanged" | "confirm"
  std::string from;
  std::string to;
  bool operator==(const CurrencyChangePlan&) const = default;
};
CurrencyChangePlan planCurrencyChange(std::string_view current, std::string_view chosen);

// "Amount" + " (EUR)" for a valid code; the label alone otherwise.
std::string labelWithCurrency(std::string_view label, std::string_view code);

// Finite, greater than 0 and at most 1,000,000,000.
bool isValidAmount(double amount);

// The amount typed in a field, or none. Refuses texts that may hold a
// thousands separator ("1.500", "1,500"), signs, exponents and mixed separators.
std::optional<double> parseAmount(std::string_view text);

// Money text with the narrow currency symbol in the locale ("en-US"), without
// decimals for whole amounts and with exactly two otherwise; none for a code
// that cannot be formatted.
std::optional<std::string> formatMoney(double amount, std::string_view code, std::string_view locale);

// A plain amount in the locale ("1,500", "12.5"), at most two decimals.
std::string formatDecimal(double amount, std::string_view locale);

struct MoneyAmount {
  double amount = 0;
  std::string currency;
};
// Every amount formatted and joined with " + "; the empty text when any fails.
std::string formatMoneyList(const std::vector<MoneyAmount>& amounts, std::string_view locale);

}  // namespace gym::rules
