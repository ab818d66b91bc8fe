/*
 * Turns JSON text trees into translated strings and tracks which language is current. A catalogue
 * keeps each language twice: as a tree that can be handed out whole, and as a flat map from dotted
 * key to text that lookups use. A call to `t` copies the current language under the mutex, then
 * `translate` picks a leaf, with ICU deciding the plural form, and fills its placeholders. The
 * language functions reduce environment values, tags and a stored preference to a short code,
 * which `start` and `adoptViewLanguages` pass to `changeLanguage`, the single place that sets the
 * language and notifies listeners.
 */
#include "i18n/i18n.hpp"

#include <unicode/locid.h>
#include <unicode/plurrule.h>
#include <unicode/unistr.h>

#include <cmath>
#include <cstdlib>
#include <stdexcept>

namespace gym::i18n {

namespace embedded {
extern const std::pair<std::string_view, std::string_view> kTables[];
extern const unsigned kTableCount;
}  // namespace embedded

namespace {

// Walks the tree depth first, joining names with dots: {"menu": {"open": "Open"}} gives
// "menu.open" -> "Open". Arrays, numbers, booleans and nulls are skipped, so they can be seen in
// the tree but not looked up as leaves. If two paths produce the same key, emplace keeps the
// first.
void flatten(const Json& node, const std::string& prefix, std::unordered_map<std::string, std::string>& out) {
  for (const auto& [name, child] : node.items()) {
    std::string key = prefix.empty() ? name : prefix + "." + name;
    if (child.is_object()) {
      flatten(child, key, out);
    } else if (child.is_string()) {
      out.emplace(std::move(key), child.get<std::string>());
    }
  }
}

}  // namespace

Catalogue Catalogue::fromTrees(std::map<std::string, Json> trees) {
  Catalogue c;
  for (auto& [lang, tree] : trees) {
    if (!tree.is_object()) throw std::invalid_argument("translation table for " + lang + " is not an object");
    auto& leaves = c.leaves_[lang];
    // Flattening has to come before the move on the next line, which empties `tree`.
    flatten(tree, "", leaves);
    c.trees_.emplace(lang, std::move(tree));
  }
  return c;
}

const Catalogue& Catalogue::embedded() {
  // Built on the first call, with concurrent first calls waiting for it, and then kept until the
  // program ends, so references to it can be held freely. If parsing throws, the next call tries
  // again.
  static const Catalogue catalogue = [] {
    std::map<std::string, Json> trees;
    for (unsigned i = 0; i < embedded::kTableCount; ++i) {
      const auto& [lang, text] = embedded::kTables[i];
      trees.emplace(std::string(lang), Json::parse(text));
    }
    return fromTrees(std::move(trees));
  }();
  return catalogue;
}

const Json* Catalogue::tree(std::string_view language) const {
  auto it = trees_.find(language);
  return it == trees_.end() ? nullptr : &it->second;
}

// The pointer refers to text inside the catalogue and is valid only as long as the catalogue is.
const std::string* Catalogue::leaf(std::string_view language, std::string_view key) const {
  auto it = leaves_.find(language);
  if (it == leaves_.end()) return nullptr;
  // The outer map compares string views directly, but this hash map has no such lookup and needs a
  // real string.
  auto found = it->second.find(std::string(key));
  return found == it->second.end() ? nullptr : &found->second;
}

std::vector<std::string> Catalogue::languages() const {
  std::vector<std::string> out;
  for (const auto& [lang, tree] : trees_) out.push_back(lang);
  return out;
}

// ---------------------------------------------------------------------------
// Plural rules

namespace {

// Compares bare language codes, so pass "es" and not "es-AR". The scan is linear, but it runs only
// when `rulesFor` misses its cache.
bool icuKnowsLanguage(const std::string& language) {
  if (language.empty()) return false;
  int32_t count = 0;
  const icu::Locale* locales = icu::Locale::getAvailableLocales(count);
  for (int32_t i = 0; i < count; ++i) {
    if (language == locales[i].getLanguage()) return true;
  }
  return false;
}

// The mutex guards the map; the rules themselves are shared, so a caller keeps using them after
// the lock is released.
struct PluralCache {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<icu::PluralRules>, std::less<>> rules;
};

// Entries are stored under the language as requested, so an unknown code that ended up with the
// English rules is also answered from the cache next time. The result can be null if even the
// English rules fail to load, and `pluralCategory` checks for that.
std::shared_ptr<icu::PluralRules> rulesFor(std::string_view language) {
  static PluralCache cache;
  std::lock_guard lock(cache.mutex);
  auto it = cache.rules.find(language);
  if (it != cache.rules.end()) return it->second;
  std::string lang(language);
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale locale = icu::Locale::forLanguageTag(lang, status);
  if (U_FAILURE(status) || locale.isBogus() || !icuKnowsLanguage(locale.getLanguage())) {
    locale = icu::Locale("en");
  }
  // ICU functions return at once when handed a failed status, so it must be cleared before each
  // new attempt.
  status = U_ZERO_ERROR;
  std::shared_ptr<icu::PluralRules> rules(icu::PluralRules::forLocale(locale, status));
  if (U_FAILURE(status) || !rules) {
    status = U_ZERO_ERROR;
    rules.reset(icu::PluralRules::forLocale(icu::Locale("en"), status));
  }
  cache.rules.emplace(lang, rules);
  return rules;
}

}  // namespace

std::string pluralCategory(std::string_view language, double count) {
  auto rules = rulesFor(language);
  // Infinity and NaN have no plural form and go to the general category.
  if (!rules || !std::isfinite(count)) return "other";
  icu::UnicodeString keyword = rules->select(count);
  std::string out;
  keyword.toUTF8String(out);
  return out;
}

// ---------------------------------------------------------------------------
// Lookup

std::string valueText(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return value.get<std::string>();
    case Json::value_t::null:
      return "";
    case Json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return value.dump();
    case Json::value_t::number_float: {
      double d = value.get<double>();
      if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e21) {
        // Negative zero also compares equal to 0 here; the format below would print it as "-0".
        if (d == 0) return "0";
        // Below 1e21 there are at most 21 digits, so with a sign and the terminator 23 bytes are
        // enough.
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.0f", d);
        return buf;
      }
      return value.dump();
    }
    default:
      return value.dump();
  }
}

namespace {

bool isIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isIdentChar(char c) { return isIdentStart(c) || (c >= '0' && c <= '9'); }

// Makes one pass over `text`, and inserted values are not scanned again, so a value containing
// "{{x}}" appears literally. For "Hi {{name}}!", `open` is 3, the name spans 5 to 8, the closing
// braces start at 9 and the scan resumes at 11. Names may hold letters, digits and underscores,
// but not start with a digit.
std::string interpolate(const std::string& text, const Json& values) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t open = text.find("{{", i);
    if (open == std::string::npos) break;
    std::size_t j = open + 2;
    std::size_t nameStart = j;
    if (j < text.size() && isIdentStart(text[j])) {
      while (j < text.size() && isIdentChar(text[j])) ++j;
    }
    // `j` is at most the text's size, a position `compare` accepts, so an unfinished "{{name" at
    // the end simply fails to match.
    bool closed = j > nameStart && text.compare(j, 2, "}}") == 0;
    if (!closed) {
      // Copies through the braces and moves past them, so text such as "{{ name }}" stays
      // unchanged and the loop still advances.
      out.append(text, i, open + 2 - i);
      i = open + 2;
      continue;
    }
    out.append(text, i, open - i);
    std::string name = text.substr(nameStart, j - nameStart);
    auto it = values.find(name);
    if (it == values.end()) {
      out.append(text, open, j + 2 - open);  // not passed: stays as written
    } else {
      out += valueText(*it);
    }
    i = j + 2;
  }
  out.append(text, i, std::string::npos);
  return out;
}

const std::string* findLeaf(const Catalogue& catalogue, std::string_view language, const std::string& key) {
  if (const std::string* text = catalogue.leaf(language, key)) return text;
  return catalogue.leaf(kFallbackLanguage, key);
}

}  // namespace

std::string translate(const Catalogue& catalogue, std::string_view language, std::string_view key, const Json& values) {
  static const Json kNoValues = Json::object();
  const Json& named = values.is_object() ? values : kNoValues;
  std::string base(key);
  const std::string* text = nullptr;
  auto count = named.find("count");
  if (count != named.end() && count->is_number()) {
    // Categories such as "few" or "many" share the "_other" leaf. In English, a count of 1 with
    // key "items" looks up "items_one", and 0 looks up "items_other". The category follows the
    // requested language even when the leaf is then found in English.
    std::string suffix = pluralCategory(language, count->get<double>()) == "one" ? "_one" : "_other";
    text = findLeaf(catalogue, language, base + suffix);
  }
  // A key without plural leaves still resolves when a count is passed only to
  // fill its {{count}}.
  if (!text) text = findLeaf(catalogue, language, base);
  if (!text) return base;
  return interpolate(*text, named);
}

// ---------------------------------------------------------------------------
// Language choice

std::string languageOfTag(std::string_view tag) {
  // With no separator the position is npos and the whole tag is kept. "C.UTF-8" is cut to "C" and
  // so becomes empty.
  std::size_t end = tag.find_first_of("-_.@");
  std::string lang(tag.substr(0, end));
  if (lang == "C" || lang == "POSIX") return "";
  return lang;
}

// LANGUAGE=es_AR:en gives "es-AR", and LANG=it_IT.UTF-8 gives "it-IT". A variable that is unset,
// empty or names the C locale passes the choice to the next one. Only the first entry of the
// LANGUAGE list is considered.
std::string systemLanguageTag() {
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (!value || !*value) continue;
    std::string_view v(value);
    if (std::string_view(name) == "LANGUAGE") v = v.substr(0, v.find(':'));  // a priority list
    std::string lang = languageOfTag(v);
    if (lang.empty()) continue;
    std::string tag(v.substr(0, v.find_first_of(".@")));
    for (char& c : tag) {
      // `chooseStartLanguage` cuts at "-" only, so the underscore must be replaced for "es_AR" to
      // end as "es".
      if (c == '_') c = '-';
    }
    return tag;
  }
  return "";
}

std::string chooseStartLanguage(const std::optional<std::string>& stored, std::string_view preferredTag) {
  if (stored && !stored->empty()) return *stored;
  std::string_view cut = preferredTag.substr(0, preferredTag.find('-'));
  if (!cut.empty()) return std::string(cut);
  return std::string(kFallbackLanguage);
}

// ---------------------------------------------------------------------------
// The instance

I18n::I18n(const Catalogue& catalogue) : catalogue_(catalogue) {}

void I18n::start(const StoredLanguageReader& stored, std::string_view systemTag) {
  // Kept so that `adoptViewLanguages` can read the preference afresh, after it may have been
  // stored.
  stored_ = stored;
  std::optional<std::string> value;
  if (stored) value = stored();
  changeLanguage(chooseStartLanguage(value, systemTag));
}

void I18n::adoptViewLanguages(const std::vector<std::string>& tags) {
  if (stored_) {
    auto value = stored_();
    if (value && !value->empty()) return;
  }
  for (const auto& tag : tags) {
    auto code = languageOfTag(tag);
    // Unlike the start choice, a code is accepted only if the catalogue has its tree; with no
    // match the current language stays.
    if (!code.empty() && catalogue_.tree(code)) return changeLanguage(std::move(code));
  }
}

std::string I18n::language() const {
  std::lock_guard lock(mutex_);
  return language_;
}

// Setting the language already in use notifies nobody. Listeners are copied under the lock and
// called after it is released, because the mutex is not recursive and a listener may call
// `language()` or `removeListener`. A listener removed in between can therefore still receive this
// one change.
void I18n::changeLanguage(std::string code) {
  std::vector<Listener> toCall;
  {
    std::lock_guard lock(mutex_);
    if (code == language_) return;
    language_ = code;
    for (const auto& [id, l] : listeners_) toCall.push_back(l);
  }
  for (const auto& l : toCall) l(code);
}

std::string I18n::t(std::string_view key, const Json& values) const {
  return translate(catalogue_, language(), key, values);
}

I18n::FixedT I18n::getFixedT(std::string language) const {
  // The function holds the catalogue and not this object, so it may outlive the I18n but not the
  // catalogue.
  const Catalogue* catalogue = &catalogue_;
  return [catalogue, language = std::move(language)](std::string_view key, const Json& values) {
    return translate(*catalogue, language, key, values);
  };
}

int I18n::onLanguageChanged(Listener listener) {
  std::lock_guard lock(mutex_);
  // Ids start at 1 and rise, and the map is ordered by id, so listeners are called in the order
  // they were added.
  int id = nextListener_++;
  listeners_.emplace(id, std::move(listener));
  return id;
}

void I18n::removeListener(int id) {
  std::lock_guard lock(mutex_);
  listeners_.erase(id);
}

}  // namespace gym::i18n
