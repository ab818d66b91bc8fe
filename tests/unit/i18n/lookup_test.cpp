// The lookup rules, checked against the vectors the view's lookup runs too,
// and the choice and change of the current language.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "i18n/i18n.hpp"

namespace gym::i18n {
namespace {

// The path starts at the source directory given at build time, so the working directory does not
// matter. Json::parse throws when the file cannot be opened, which fails the test instead of
// leaving it nothing to check.
Json readVectors() {
  std::ifstream in(std::string(GYM_SOURCE_DIR) + "/tests/vectors/i18n_lookup.json");
  return Json::parse(in);
}

TEST(Lookup, SharedVectors) {
  const Json vectors = readVectors();
  std::map<std::string, Json> trees;
  for (const auto& [lang, tree] : vectors.at("catalogue").items()) trees.emplace(lang, tree);
  const Catalogue catalogue = Catalogue::fromTrees(std::move(trees));
  // An empty list would let the test pass without running a single check.
  ASSERT_GT(vectors.at("cases").size(), 0u);
  for (const Json& c : vectors.at("cases")) {
    // A case may leave out "values"; its key is then looked up with an empty object.
    const Json values = c.value("values", Json::object());
    EXPECT_EQ(translate(catalogue, c.at("language").get<std::string>(), c.at("key").get<std::string>(), values),
              c.at("expected").get<std::string>())
        << c.at("name").get<std::string>();
  }
}

// Counts are doubles so that fractions can be checked: 1.5 is "other" in English though its whole
// part is 1. Italian 21 is "other" as well, so the last digit does not decide.
TEST(Lookup, PluralCategoriesOfTheThreeLanguages) {
  struct Case {
    const char* language;
    double count;
    const char* category;
  } cases[] = {
      {"en", 1, "one"}, {"en", 0, "other"},  {"en", 2, "other"},      {"en", 1.5, "other"},
      {"es", 1, "one"}, {"es", 0, "other"},  {"es", 1000000, "many"},  // CLDR's "many" maps to the _other leaf
      {"it", 1, "one"}, {"it", 21, "other"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pluralCategory(c.language, c.count), c.category) << c.language << " " << c.count;
  }
}

// A stored, non-empty language wins over the preferred tag, which is cut at the hyphen: "es-AR"
// gives "es". With neither, the answer is "en".
TEST(StartLanguage, ChoiceTable) {
  struct Case {
    std::optional<std::string> stored;
    const char* preferred;
    const char* expected;
  } cases[] = {
      {std::nullopt, "es-AR", "es"},      {std::nullopt, "it-IT", "it"},
      {std::nullopt, "pt-BR", "pt"},                                         // kept: texts resolve through English
      {std::string("it"), "en-US", "it"}, {std::string(""), "es-AR", "es"},  // an empty stored value does not count
      {std::nullopt, "", "en"},           {std::nullopt, "fr", "fr"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chooseStartLanguage(c.stored, c.preferred), c.expected) << c.preferred;
  }
}

// LANGUAGE outranks LANG, and the first entry of its colon list counts: "it_IT:en_US" gives
// "it-IT". A "C" in LC_ALL is passed over for LANG, whose encoding and modifier are cut off.
TEST(StartLanguage, SystemLocaleFromTheEnvironment) {
  struct Env {
    const char* language;
    const char* lcAll;
    const char* lang;
    const char* expected;
  } cases[] = {
      {"", "", "es_AR.UTF-8", "es-AR"},
      {"it_IT:en_US", "", "en_US.UTF-8", "it-IT"},
      {"", "C", "it_IT.UTF-8@euro", "it-IT"},
      {"", "POSIX", "", ""},
      {"", "", "", ""},
  };
  // The last argument makes setenv overwrite the value left by the case before. LC_MESSAGES has no
  // column in the table, so it is cleared once to keep the host's value out of the answers.
  auto set = [](const char* name, const char* v) { ::setenv(name, v, 1); };
  ::unsetenv("LC_MESSAGES");
  for (const auto& c : cases) {
    set("LANGUAGE", c.language);
    set("LC_ALL", c.lcAll);
    set("LANG", c.lang);
    EXPECT_EQ(systemLanguageTag(), c.expected) << c.lang;
  }
  EXPECT_EQ(chooseStartLanguage(std::nullopt, "es-AR"), "es");
}

TEST(I18nInstance, StartsFromStoredOrSystemAndSwitches) {
  I18n i18n;
  i18n.start([] { return std::optional<std::string>(); }, "es-AR");
  EXPECT_EQ(i18n.language(), "es");
  EXPECT_EQ(i18n.t("common.save"), "Guardar");
  EXPECT_EQ(i18n.t("errors.generic"), "Algo salió mal. Intentá de nuevo.");

  i18n.start([] { return std::optional<std::string>("it"); }, "en-US");
  EXPECT_EQ(i18n.t("status.upToDate"), "In regola");

  // An empty function takes the place of the stored-language reader, so the system tag decides.
  i18n.start({}, "pt-BR");
  EXPECT_EQ(i18n.language(), "pt");
  EXPECT_EQ(i18n.t("common.save"), "Save");

  std::vector<std::string> heard;
  int id = i18n.onLanguageChanged([&](const std::string& l) { heard.push_back(l); });
  i18n.changeLanguage("es");
  i18n.changeLanguage("es");  // no change, no event
  // The listener is gone before the switch to "en", so the list keeps its one "es".
  i18n.removeListener(id);
  i18n.changeLanguage("en");
  EXPECT_EQ(heard, std::vector<std::string>{"es"});
}

TEST(I18nInstance, FixedLookupIgnoresLaterLanguageChanges) {
  I18n i18n;
  i18n.changeLanguage("es");
  auto it = i18n.getFixedT("it");
  i18n.changeLanguage("en");
  EXPECT_EQ(it("roles.practitioner", Json::object()), "Professionista dei servizi");
  EXPECT_EQ(it("inbox.openUnread", Json{{"count", 1}}), "Apri le notifiche, 1 non letta");
  EXPECT_EQ(i18n.t("sync.pill.waiting", Json{{"count", 2}}), "2 waiting");
}

}  // namespace
}  // namespace gym::i18n
