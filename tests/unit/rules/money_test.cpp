/*
 * Checks how currency codes are recognised, guessed from locales, named, listed and changed, and
 * how amounts are parsed and printed. Most tests are tables of literal input and exact output,
 * where an empty optional stands for refused input. The picker test compares several calls of
 * currencyOptions with each other, because part of its list comes from the platform and is not
 * fixed here. Parsing and formatting are tested separately, with no round trip between them.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "rules/money.hpp"

using namespace gym::rules;

namespace {

// A region is found after an optional script part, with either separator and in any case: en_us
// gives US. The numeric area 419 is no country, so it yields nothing, and a bad language part such
// as 1x spoils the whole tag.
TEST(Currency, CodesAndRegions) {
  EXPECT_TRUE(isCurrencyCode("EUR"));
  for (const char* bad : {"usd", "EU", "EURO", "E1R", ""}) EXPECT_FALSE(isCurrencyCode(bad)) << bad;

  struct Case {
    const char* tag;
    std::optional<std::string> region;
  };
  for (const Case& c : {Case{"es-AR", "AR"}, Case{"zh-Hant-TW", "TW"}, Case{"en_us", "US"}, Case{" it-IT ", "IT"},
                        Case{"es-419", std::nullopt}, Case{"en", std::nullopt}, Case{"", std::nullopt},
                        Case{"1x-US", std::nullopt}, Case{"english-US", std::nullopt}})
    EXPECT_EQ(regionOfLocaleTag(c.tag), c.region) << c.tag;
}

// The first tag that has a region decides. Tags without one are skipped, so en then it-IT gives
// EUR, but a region with no currency of its own in the table ends the search with USD, even if a
// later tag would match.
TEST(Currency, FromLocales) {
  using Tags = std::vector<std::string>;
  struct Case {
    Tags tags;
    const char* want;
  };
  for (const Case& c : {Case{{"es-AR"}, "ARS"}, Case{{"fr-CA", "es-AR"}, "USD"},  // the walk stops at CA
                        Case{{"en", "it-IT"}, "EUR"}, Case{{"es-419", "pt-BR"}, "BRL"}, Case{{}, "USD"},
                        Case{{"de-AT"}, "EUR"}, Case{{"en-GB"}, "GBP"}, Case{{"en", "es"}, "USD"}})
    EXPECT_EQ(currencyFromLocales(c.tags), c.want) << (c.tags.empty() ? "(none)" : c.tags.front());
}

// Capitalisation follows the language, so the same currency is "Euro" in English and "euro" in
// Spanish and Italian.
TEST(Currency, DisplayNamesInThreeLanguages) {
  EXPECT_EQ(currencyDisplayName("EUR", "en"), "Euro");
  EXPECT_EQ(currencyDisplayName("EUR", "es"), "euro");
  EXPECT_EQ(currencyDisplayName("EUR", "it"), "euro");
  EXPECT_EQ(currencyDisplayName("ARS", "es"), "peso argentino");
  EXPECT_EQ(currencyDisplayName("USD", "en"), "US Dollar");
  EXPECT_EQ(currencyDisplayName("QQQ", "en"), "QQQ");  // no name: the code
  EXPECT_EQ(currencyDisplayName("E-R", "en"), "E-R");  // malformed: the code
}

TEST(Currency, PickerOptions) {
  // The four values are display language, current code, search text and row limit.
  const auto all = currencyOptions({"en", std::nullopt, std::nullopt, std::nullopt});
  // Stops the test here if the list is short, since the lines below index into it without
  // checking.
  ASSERT_GT(all.size(), 100u);
  for (std::size_t i = 0; i < kPreferredCurrencies.size(); ++i) EXPECT_EQ(all[i].code, kPreferredCurrencies[i]);
  // The preferred codes keep their own order, so only the rows after the first twelve are sorted
  // by code. The 12 must follow the size of kPreferredCurrencies.
  EXPECT_TRUE(std::is_sorted(all.begin() + 12, all.end(), [](auto& a, auto& b) { return a.code < b.code; }));
  // A preferred currency must not show up a second time in the sorted part.
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](auto& r) { return r.code == "EUR"; }), 1);

  // A current code the platform does not list comes right after the twelve.
  const auto withCurrent = currencyOptions({"en", "XQZ", std::nullopt, std::nullopt});
  EXPECT_EQ(withCurrent[12].code, "XQZ");
  // A lower-case current code is ignored rather than upper-cased, so row 12 is the same as with no
  // current code.
  EXPECT_EQ(currencyOptions({"en", "xqz", std::nullopt, std::nullopt})[12].code, all[12].code);

  auto codes = [](const std::vector<CurrencyOption>& rows) {
    std::vector<std::string> out;
    for (auto& r : rows) out.push_back(r.code);
    return out;
  };
  const auto euro = codes(currencyOptions({"en", std::nullopt, "euro", std::nullopt}));
  EXPECT_NE(std::find(euro.begin(), euro.end(), "EUR"), euro.end());  // by name
  const auto ars = codes(currencyOptions({"en", std::nullopt, "ars", std::nullopt}));
  // Calling front() on an empty vector is undefined, so the search must have found something
  // first.
  ASSERT_FALSE(ars.empty());
  EXPECT_EQ(ars.front(), "ARS");  // by code
  // Accents and case fold away: "dolar" finds "dólar estadounidense".
  const auto dolar = codes(currencyOptions({"es", std::nullopt, "  DOLAR ", std::nullopt}));
  EXPECT_NE(std::find(dolar.begin(), dolar.end(), "USD"), dolar.end());
  EXPECT_EQ(currencyOptions({"en", std::nullopt, std::nullopt, 5}).size(), 5u);
  EXPECT_TRUE(currencyOptions({"en", std::nullopt, "no currency is called this", std::nullopt}).empty());
}

// A target that is not a well-formed code counts as no change, so "usd" never leads to a
// confirmation. The label likewise stays bare unless the code is valid.
TEST(Currency, PlanChangeAndLabel) {
  EXPECT_EQ(planCurrencyChange("USD", "USD"), (CurrencyChangePlan{"unchanged", "", ""}));
  EXPECT_EQ(planCurrencyChange("USD", "usd"), (CurrencyChangePlan{"unchanged", "", ""}));
  EXPECT_EQ(planCurrencyChange("USD", "EUR"), (CurrencyChangePlan{"confirm", "USD", "EUR"}));
  EXPECT_EQ(labelWithCurrency("Amount", "EUR"), "Amount (EUR)");
  EXPECT_EQ(labelWithCurrency("Amount", ""), "Amount");
  EXPECT_EQ(labelWithCurrency("Amount", "eur"), "Amount");
}

// Exactly three digits after a single separator are refused, because 1.500 could mean 1.5 or 1500;
// one, two or four digits are read as decimals. The accepted range is above zero up to 1e9
// inclusive. The literal for the no-break space is split in two because a hex escape would
// otherwise swallow the digit 7 that follows.
TEST(Amounts, Parse) {
  struct Case {
    const char* text;
    std::optional<double> want;
  };
  for (const Case& c : {
           Case{"12,5", 12.5},
           Case{"12.5", 12.5},
           Case{"1.50", 1.5},
           Case{"1,5", 1.5},
           Case{"1.5000", 1.5},
           Case{" \t1500\n", 1500.0},
           Case{"\xC2\xA0"
                "7",
                7.0},
           Case{"1000000000", 1e9},
           Case{"0.01", 0.01},
           // maybe a thousands separator
           Case{"1.500", std::nullopt},
           Case{"1,500", std::nullopt},
           Case{"0,500", std::nullopt},
           // out of range
           Case{"0", std::nullopt},
           Case{"0,00", std::nullopt},
           Case{"1000000001", std::nullopt},
           Case{"1000000000.01", std::nullopt},
           // not plain decimal text
           Case{"-5", std::nullopt},
           Case{"+1.500", std::nullopt},
           Case{"+15", std::nullopt},
           Case{"1.500e0", std::nullopt},
           Case{"1e3", std::nullopt},
           Case{"1.5.2", std::nullopt},
           Case{"1.234,56", std::nullopt},
           Case{"1,234.56", std::nullopt},
           Case{"12,", std::nullopt},
           Case{",5", std::nullopt},
           Case{"Infinity", std::nullopt},
           Case{"NaN", std::nullopt},
           Case{"0x10", std::nullopt},
           Case{"12 50", std::nullopt},
           Case{"", std::nullopt},
           Case{"   ", std::nullopt},
       })
    EXPECT_EQ(parseAmount(c.text), c.want) << '"' << c.text << '"';
}

TEST(Amounts, Validity) {
  EXPECT_TRUE(isValidAmount(0.01));
  EXPECT_TRUE(isValidAmount(1e9));
  EXPECT_FALSE(isValidAmount(0));
  EXPECT_FALSE(isValidAmount(-1));
  EXPECT_FALSE(isValidAmount(1e9 + 1));
  EXPECT_FALSE(isValidAmount(std::numeric_limits<double>::infinity()));
  // NaN compares false with every bound, so a check written only as "too small or too large" would
  // let it through.
  EXPECT_FALSE(isValidAmount(std::numeric_limits<double>::quiet_NaN()));
}

// Whole amounts drop their decimals and others show two, so 10.1 prints as 10.10. The double
// nearest to 10.005 lies just above it, hence 10.01. Spanish leaves four-digit numbers ungrouped
// but groups 1234567. Lower-case usd is accepted here, unlike in isCurrencyCode.
TEST(Money, Format) {
  struct Case {
    double amount;
    const char* code;
    const char* locale;
    const char* want;
  };
  for (const Case& c : {
           Case{1500, "USD", "en-US", "$1,500"},
           Case{12.5, "EUR", "it-IT", "12,50\u00a0€"},
           Case{10.1, "USD", "en-US", "$10.10"},
           Case{10.005, "USD", "en-US", "$10.01"},
           Case{1500, "EUR", "es-ES", "1500\u00a0€"},
           Case{1500.5, "ARS", "es-ES", "1500,50\u00a0$"},
           Case{1234567, "ARS", "es-ES", "1.234.567\u00a0$"},
           Case{99, "GBP", "en-US", "£99"},
           Case{2000, "CLP", "en-US", "$2,000"},
           Case{7, "usd", "en-US", "$7"},
       })
    EXPECT_EQ(formatMoney(c.amount, c.code, c.locale), c.want) << c.amount << " " << c.code << " " << c.locale;
  EXPECT_EQ(formatMoney(10, "EURO", "en-US"), std::nullopt);
  EXPECT_EQ(formatMoney(10, "", "en-US"), std::nullopt);
}

TEST(Money, FormatList) {
  EXPECT_EQ(formatMoneyList({{1500, "USD"}, {12.5, "EUR"}}, "en-US"), "$1,500 + €12.50");
  // One bad code empties the whole text, so a partial sum is not shown as if it were complete.
  EXPECT_EQ(formatMoneyList({{1500, "USD"}, {12.5, "EURO"}}, "en-US"), "");
  EXPECT_EQ(formatMoneyList({}, "en-US"), "");
}

}  // namespace
