#pragma once
// The translation catalogue and its lookup.
//
// One catalogue holds the same texts in every supported language, as a tree
// per language: area -> groups -> leaves. A key is the dotted path to a leaf.
// Lookup: the current language, then English, then the key itself;
// "{{name}}" placeholders are filled with the plain text of the named value;
// a numeric `count` picks the "_one" or "_other" leaf by the language's
// cardinal plural rule.
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace gym::i18n {

using Json = nlohmann::json;

inline constexpr std::array<std::string_view, 3> kSupportedLanguages{"en", "es", "it"};
inline constexpr std::string_view kFallbackLanguage = "en";
// Preference key under which the chosen language is kept.
inline constexpr std::string_view kLanguagePreferenceKey = "brinvola-gymadmin-language";

// Read-only texts of every language.
class Catalogue {
 public:
  // The catalogue compiled into the application from i18n/*.json.
  static const Catalogue& embedded();
  // Builds a catalogue from language -> tree (tests, tools). Throws
  // std::invalid_argument when a tree is not an object.
  static Catalogue fromTrees(std::map<std::string, Json> trees);

  // The language's tree, or nullptr when the catalogue has no such language.
  const Json* tree(std::string_view language) const;
  // The text of a leaf, or nullptr when the language has no leaf at that key.
  const std::string* leaf(std::string_view language, std::string_view key) const;
  std::vector<std::string> languages() const;

 private:
  std::map<std::string, Json, std::less<>> trees_;
  std::map<std::string, std::unordered_map<std::string, std::string>, std::less<>> leaves_;
};

// "one", "other", ... for `count` under the language's cardinal rule. A
// language the plural data does not know uses the English rule.
std::string pluralCategory(std::string_view language, double count);

// The lookup rules, in `language`, with named `values` (a JSON object; any
// other value counts as no values).
std::string translate(const Catalogue& catalogue, std::string_view language, std::string_view key,
                      const Json& values = Json::object());

// Plain text of a placeholder value: strings as they are, numbers in their
// shortest plain form (1500 -> "1500", 1.5 -> "1.5"), null as the empty text.
std::string valueText(const Json& value);

// Language code of a locale or language tag: "es-AR", "es_AR.UTF-8" -> "es".
// Empty for the empty text and for the "C"/"POSIX" locales.
std::string languageOfTag(std::string_view tag);

// The system's preferred language tag from the environment (LANGUAGE, then
// LC_ALL, LC_MESSAGES, LANG), or empty.
std::string systemLanguageTag();

// Start-language choice: a non-empty stored preference as it stands; else the
// preferred language tag cut at its first "-"; else "en". The result is not
// checked against the supported languages.
std::string chooseStartLanguage(const std::optional<std::string>& stored, std::string_view preferredTag);

// Reads the stored language preference (empty optional when nothing stored).
using StoredLanguageReader = std::function<std::optional<std::string>()>;

// The translations of one application core (its composition root owns it).
class I18n {
 public:
  using FixedT = std::function<std::string(std::string_view key, const Json& values)>;
  using Listener = std::function<void(const std::string& language)>;

  explicit I18n(const Catalogue& catalogue = Catalogue::embedded());

  // Chooses the start language from the stored preference and the system.
  void start(const StoredLanguageReader& stored, std::string_view systemTag);
  // The page's preferred languages (the browser's in browser mode), best
  // first. While nothing is stored, the first one the catalogue has becomes
  // the language; a stored preference always wins.
  void adoptViewLanguages(const std::vector<std::string>& tags);

  std::string language() const;
  // Switches the current language; listeners hear of it when it changed.
  void changeLanguage(std::string code);
  std::string t(std::string_view key, const Json& values = Json::object()) const;
  // A lookup bound to `language`, whatever the current language becomes.
  FixedT getFixedT(std::string language) const;

  int onLanguageChanged(Listener listener);
  void removeListener(int id);

  const Catalogue& catalogue() const { return catalogue_; }

 private:
  const Catalogue& catalogue_;
  StoredLanguageReader stored_;
  mutable std::mutex mutex_;
  std::string language_{kFallbackLanguage};
  std::map<int, Listener> listeners_;
  int nextListener_ = 1;
};

}  // namespace gym::i18n
