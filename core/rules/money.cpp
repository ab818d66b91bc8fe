/*
 * Picks, names, parses and formats currencies and amounts, with ICU supplying the currency list,
 * the localized names and the number layout. Locale tags lead to a region and from there to a
 * default currency; the option list combines preferred codes, the current one and ICU's, then
 * filters them by code or name. Typed amounts pass a strict parser that refuses ambiguous text.
 * Display names and number formatters sit in per-thread caches, so they need no locking, and
 * failures come back as empty values or plain fallbacks.
 */
#include "rules/money.hpp"

#include <unicode/locid.h>
#include <unicode/numberformatter.h>
#include <unicode/strenum.h>
#include <unicode/ucurr.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <memory>

#include "rules/text.hpp"

namespace gym::rules {
namespace {

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// A code the platform's formatters accept: three ASCII letters in any case.
std::optional<std::string> wellFormedCode(std::string_view code) {
  if (code.size() != 3 || !std::all_of(code.begin(), code.end(), isAsciiLetter)) return std::nullopt;
  return upper(code);
}

// A tag ICU cannot parse gives the root locale, so callers still get neutral formatting instead of
// an error.
icu::Locale icuLocale(std::string_view tag) {
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale locale = icu::Locale::forLanguageTag(icu::StringPiece(tag.data(), static_cast<int32_t>(tag.size())),
                                                   status);
  if (U_FAILURE(status) || locale.isBogus()) return icu::Locale::getRoot();
  return locale;
}

}  // namespace

bool isCurrencyCode(std::string_view text) {
  return text.size() == 3 && std::all_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// Keys match exactly and in upper case, the form regionOfLocaleTag returns. The views point at
// string literals, so the static table never outlives its text.
std::optional<std::string> currencyByRegion(std::string_view region) {
  static const std::map<std::string_view, std::string_view> table = {
      {"AR", "ARS"}, {"US", "USD"}, {"BR", "BRL"}, {"CL", "CLP"}, {"UY", "UYU"}, {"MX", "MXN"}, {"CO", "COP"},
      {"PE", "PEN"}, {"PY", "PYG"}, {"BO", "BOB"}, {"GB", "GBP"}, {"AT", "EUR"}, {"BE", "EUR"}, {"CY", "EUR"},
      {"DE", "EUR"}, {"EE", "EUR"}, {"ES", "EUR"}, {"FI", "EUR"}, {"FR", "EUR"}, {"GR", "EUR"}, {"HR", "EUR"},
      {"IE", "EUR"}, {"IT", "EUR"}, {"LT", "EUR"}, {"LU", "EUR"}, {"LV", "EUR"}, {"MT", "EUR"}, {"NL", "EUR"},
      {"PT", "EUR"}, {"SI", "EUR"}, {"SK", "EUR"}};
  if (auto it = table.find(region); it != table.end()) return std::string(it->second);
  return std::nullopt;
}

// "es-AR" gives "AR", and "zh-Hant-TW" gives "TW" because the four-letter script part is skipped.
// A tag of one part has no region.
std::optional<std::string> regionOfLocaleTag(std::string_view tag) {
  const std::string_view trimmed = trimView(tag);
  if (trimmed.empty()) return std::nullopt;
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // The loop runs one step past the end so that the last part, which has no separator after it, is
  // stored too.
  for (std::size_t i = 0; i <= trimmed.size(); ++i) {
    if (i == trimmed.size() || trimmed[i] == '-' || trimmed[i] == '_') {
      parts.push_back(trimmed.substr(start, i - start));
      start = i + 1;
    }
  }
  if (parts.size() < 2) return std::nullopt;
  const auto& language = parts.front();
  if (language.size() < 2 || language.size() > 3 || !std::all_of(language.begin(), language.end(), isAsciiLetter))
    return std::nullopt;
  // Starting at 1 keeps a two-letter language from being read as a region; the first two-letter
  // part after it wins.
  for (std::size_t i = 1; i < parts.size(); ++i)
    if (parts[i].size() == 2 && isAsciiLetter(parts[i][0]) && isAsciiLetter(parts[i][1])) return upper(parts[i]);
  return std::nullopt;
}

std::string currencyFromLocales(const std::vector<std::string>& tags) {
  for (const auto& tag : tags) {
    // The first tag that names a region decides, even when the table lacks that region: "ja-JP"
    // before "es-AR" gives the default currency, not "ARS".
    if (auto region = regionOfLocaleTag(tag)) return currencyByRegion(*region).value_or(std::string(kDefaultCurrency));
  }
  return std::string(kDefaultCurrency);
}

std::string currencyDisplayName(std::string_view code, std::string_view language) {
  const auto wellFormed = wellFormedCode(code);
  if (!wellFormed) return std::string(code);
  thread_local std::map<std::string, std::string, std::less<>> cache;
  // The name depends on both the language and the code, so both are in the key. Lookups that fell
  // back to the code are cached as well.
  const std::string key = std::string(language) + "|" + *wellFormed;
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  // ICU's C interface expects a UTF-16 code that ends in zero, hence the fourth element.
  UChar iso[4];
  for (int i = 0; i < 3; ++i) iso[i] = static_cast<UChar>((*wellFormed)[static_cast<std::size_t>(i)]);
  iso[3] = 0;
  const std::string localeId = icuLocale(language).getName();
  UErrorCode status = U_ZERO_ERROR;
  UBool isChoice = false;
  int32_t length = 0;
  const UChar* name = ucurr_getName(iso, localeId.c_str(), UCURR_LONG_NAME, &isChoice, &length, &status);
  std::string result = std::string(code);
  // When ICU has no name for a code it hands the code back with the default warning, which
  // U_SUCCESS still accepts; the extra test keeps the caller's text in that case.
  if (U_SUCCESS(status) && status != U_USING_DEFAULT_WARNING && name && length > 0) {
    result.clear();
    icu::UnicodeString(name, length).toUTF8String(result);
  }
  cache.emplace(key, result);
  return result;
}

namespace {
const std::vector<std::string>& supportedCurrencies() {
  // Built once, on first use; C++ makes the initialization of a local static thread-safe, and
  // later calls only read it.
  static const std::vector<std::string> codes = [] {
    std::vector<std::string> list;
    UErrorCode status = U_ZERO_ERROR;
    UEnumeration* all = ucurr_openISOCurrencies(UCURR_COMMON | UCURR_NON_DEPRECATED, &status);
    if (U_SUCCESS(status) && all) {
      int32_t length = 0;
      while (const char* code = uenum_next(all, &length, &status)) {
        if (U_FAILURE(status)) break;
        // The enumeration owns the text and may reuse it on the next step, so each code is copied.
        std::string c(code, static_cast<std::size_t>(length));
        if (isCurrencyCode(c)) list.push_back(std::move(c));
      }
    }
    if (all) uenum_close(all);
    std::sort(list.begin(), list.end());
    // std::unique removes only neighbouring duplicates, so it relies on the sort before it.
    list.erase(std::unique(list.begin(), list.end()), list.end());
    return list;
  }();
  return codes;
}
}  // namespace

std::vector<CurrencyOption> currencyOptions(const CurrencyOptionsQuery& q) {
  std::vector<std::string> codes(kPreferredCurrencies.begin(), kPreferredCurrencies.end());
  auto listed = [&codes](std::string_view code) { return std::find(codes.begin(), codes.end(), code) != codes.end(); };
  // The current code is added even if ICU does not list it, so a stored currency can still be
  // shown as a choice. It follows the preferred codes and comes before the sorted rest.
  if (q.current && isCurrencyCode(*q.current) && !listed(*q.current)) codes.push_back(*q.current);
  for (const auto& code : supportedCurrencies())
    if (!listed(code)) codes.push_back(code);

  std::vector<CurrencyOption> rows;
  rows.reserve(codes.size());
  for (auto& code : codes) rows.push_back({code, currencyDisplayName(code, q.locale)});

  // The query and the row texts go through the same folding, so they compare in one form. A blank
  // query filters nothing.
  const std::string needle = q.query ? foldForSearch(trimView(*q.query)) : std::string();
  if (!needle.empty()) {
    std::erase_if(rows, [&needle](const CurrencyOption& row) {
      return foldForSearch(row.code).find(needle) == std::string::npos &&
             foldForSearch(row.name).find(needle) == std::string::npos;
    });
  }
  // The limit applies after the filter; cutting earlier could hide matches further down the list.
  if (q.limit && rows.size() > *q.limit) rows.resize(*q.limit);
  return rows;
}

CurrencyChangePlan planCurrencyChange(std::string_view current, std::string_view chosen) {
  // A malformed choice is treated as no change, so "confirm" is returned only for a different,
  // well-formed code.
  if (chosen == current || !isCurrencyCode(chosen)) return {"unchanged", {}, {}};
  return {"confirm", std::string(current), std::string(chosen)};
}

// "Price" with "EUR" gives "Price (EUR)"; a malformed code leaves the label alone.
std::string labelWithCurrency(std::string_view label, std::string_view code) {
  if (!isCurrencyCode(code)) return std::string(label);
  return std::string(label) + " (" + std::string(code) + ")";
}

// Zero is refused and kMaxAmount itself is accepted. NaN and infinities are refused as well.
bool isValidAmount(double amount) { return std::isfinite(amount) && amount > 0 && amount <= kMaxAmount; }

// "12,50" gives 12.5 and "1.234" is refused as ambiguous. "1,234.5" passes the thousands test,
// since five characters follow the first separator, but becomes "1.234.5" and fails because its
// fraction holds a point.
std::optional<double> parseAmount(std::string_view text) {
  std::string value(trimView(text));
  if (value.empty()) return std::nullopt;

  // digits, one separator, exactly three digits: maybe a thousands separator.
  const auto separator = value.find_first_of(".,");
  // Reading "1.234" either way could be wrong by a factor of 1000, so such text is rejected and
  // not guessed at. This also refuses "0.125".
  if (separator != std::string::npos && separator > 0 && value.size() - separator - 1 == 3 &&
      std::all_of(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(separator), isDigit) &&
      std::all_of(value.begin() + static_cast<std::ptrdiff_t>(separator) + 1, value.end(), isDigit))
    return std::nullopt;

  // std::from_chars reads only a point as the decimal separator, whatever the locale.
  if (const auto comma = value.find(','); comma != std::string::npos) value[comma] = '.';

  // Plain decimal notation only: digits with an optional fraction. A sign or
  // an exponent is refused rather than read.
  const auto point = value.find('.');
  const std::string_view whole = std::string_view(value).substr(0, point);
  const std::string_view fraction = point == std::string::npos ? std::string_view()
                                                               : std::string_view(value).substr(point + 1);
  // A whole part is required, so ".5" is refused, as is "5." by the next test.
  if (whole.empty() || !std::all_of(whole.begin(), whole.end(), isDigit)) return std::nullopt;
  if (point != std::string::npos && (fraction.empty() || !std::all_of(fraction.begin(), fraction.end(), isDigit)))
    return std::nullopt;

  double amount = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), amount);
  // A number too large for a double is reported through the error code, and the end check ensures
  // that the whole text was read.
  if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
  if (!isValidAmount(amount)) return std::nullopt;
  return amount;
}

std::optional<std::string> formatMoney(double amount, std::string_view code, std::string_view locale) {
  const auto iso = wellFormedCode(code);
  if (!iso || !std::isfinite(amount)) return std::nullopt;
  // Whole amounts are shown without decimals and others with exactly two: 25 has none, while 25.5
  // is shown with 50 cents.
  const bool whole = std::trunc(amount) == amount;
  // Building a formatter costs far more than using one: they are kept per
  // locale, code, width and precision, on each thread (a formatter is not
  // used by two threads at once). Codes come from stored rows, so the cache
  // is bounded.
  thread_local std::map<std::string, icu::number::LocalizedNumberFormatter, std::less<>> formatters;
  // The narrow symbol is tried first; the short form is used only if formatting with the narrow
  // one fails.
  for (UNumberUnitWidth width : {UNUM_UNIT_WIDTH_NARROW, UNUM_UNIT_WIDTH_SHORT}) {
    // Every setting that changes the formatter is part of the key; leaving one out would return a
    // formatter built for other settings.
    std::string key = std::string(locale) + "|" + *iso + (width == UNUM_UNIT_WIDTH_NARROW ? "|n" : "|s") +
                      (whole ? "0" : "2");
    auto it = formatters.find(key);
    if (it == formatters.end()) {
      UErrorCode status = U_ZERO_ERROR;
      icu::CurrencyUnit unit(icu::StringPiece(*iso), status);
      if (U_FAILURE(status)) return std::nullopt;
      // Clearing happens before the insert, because clearing afterwards would destroy the
      // formatter that the iterator is about to refer to.
      if (formatters.size() >= 256) formatters.clear();
      // Half-up rounding is set explicitly because ICU rounds halves to even by default: 0.125
      // becomes 0.13 here, not 0.12.
      it = formatters
               .emplace(std::move(key), icu::number::NumberFormatter::withLocale(icuLocale(locale))
                                            .unit(unit)
                                            .unitWidth(width)
                                            .roundingMode(UNUM_ROUND_HALFUP)
                                            .precision(whole ? icu::number::Precision::integer()
                                                             : icu::number::Precision::fixedFraction(2)))
               .first;
    }
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString out = it->second.formatDouble(amount, status).toString(status);
    if (U_SUCCESS(status)) {
      std::string text;
      out.toUTF8String(text);
      return text;
    }
  }
  return std::nullopt;
}

// Two is the most decimals shown, not a fixed number, so 3 has none and 2.5 has one. An empty
// string stands for a value that is not finite or cannot be formatted.
std::string formatDecimal(double amount, std::string_view locale) {
  if (!std::isfinite(amount)) return {};
  // Building a formatter costs far more than using one: one per locale and thread.
  thread_local std::map<std::string, icu::number::LocalizedNumberFormatter, std::less<>> formatters;
  // The transparent comparator lets the map be searched with a view, so a cache hit builds no
  // string.
  auto it = formatters.find(locale);
  if (it == formatters.end())
    it = formatters
             .emplace(std::string(locale), icu::number::NumberFormatter::withLocale(icuLocale(locale))
                                               .roundingMode(UNUM_ROUND_HALFUP)
                                               .precision(icu::number::Precision::maxFraction(2)))
             .first;
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString out = it->second.formatDouble(amount, status).toString(status);
  std::string text;
  if (U_SUCCESS(status)) out.toUTF8String(text);
  return text;
}

std::string formatMoneyList(const std::vector<MoneyAmount>& amounts, std::string_view locale) {
  std::string joined;
  for (std::size_t i = 0; i < amounts.size(); ++i) {
    const auto text = formatMoney(amounts[i].amount, amounts[i].currency, locale);
    // One amount that cannot be formatted empties the whole text, since a partial list would look
    // like a complete total. An empty list gives an empty string too.
    if (!text) return {};
    if (i > 0) joined += " + ";
    joined += *text;
  }
  return joined;
}

}  // namespace gym::rules
