// The three language files hold the same keys with the same placeholders, only
// "_one"/"_other" plural pairs, and each area its listed number of texts. The
// failures name every key that differs.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "i18n/i18n.hpp"

namespace gym::i18n {
namespace {

// Flattens the en, es and it JSON files of the source tree into dotted keys, then compares them
// with each other, with the fixed counts below and with Catalogue::embedded(). readTables parses
// the files afresh for each test that asks, and walk fills one Table per language; the problems it
// notes are reported by the key test alone. Checks that can fail for many keys gather their
// findings in a list and assert once at the end, so one run names them all.
const std::vector<std::string> kLanguages = {"en", "es", "it"};

// Leaves per area, as the catalogue's area table lists them.
const std::map<std::string, std::size_t> kAreaSizes = {
    {"bulkAssign", 9},     {"common", 15},   {"errors", 10},    {"auth", 32},       {"navigation", 13},
    {"settings", 92},      {"gym", 25},      {"sync", 43},      {"dashboard", 31},  {"status", 9},
    {"roles", 6},          {"clients", 105}, {"staff", 18},     {"classes", 99},    {"finances", 71},
    {"days", 7},           {"routines", 80}, {"updater", 11},   {"gymInvites", 34}, {"gymSettings", 20},
    {"notifications", 19}, {"inbox", 15},    {"services", 227}, {"export", 25},     {"offline", 1},
};

// Texts added beyond the listed areas, for form errors the dues and ledger
// dialogs now report (an empty payment day, a malformed currency or period),
// for the sign-in screen naming a damaged local database, for the page
// browser mode shows when its address lacks the key, for edits refused while
// a payment is still being sent, for the sync status telling a failed cycle
// and the changes that wait apart from refused ones, and for the sign-in and
// registration forms' own field messages.
const std::set<std::string> kAddedTexts = {
    "clients.dues.invalidCurrency",
    "services.validation.descriptionTooLong",
    "clients.dues.invalidPeriod",
    "clients.dues.paidOnRequired",
    "clients.dues.planMissing",
    "clients.dues.planPaused",
    "finances.transaction.invalidCurrency",
    "errors.localDatabaseDamaged",
    "browserMode.keyMissingTitle",
    "browserMode.keyMissingBody",
    "browserMode.keyMissingHint",
    "clients.dues.paymentSending",
    "clients.dues.planPaymentSending",
    "classes.template.invalidCapacity",
    "sync.pill.failed",
    "sync.issues.failedTitle",
    "sync.issues.waitingTitle",
    "sync.issues.waitingHint",
    "sync.issues.waiting_one",
    "sync.issues.waiting_other",
    "sync.issues.waitingUnknown",
    "sync.issues.lastFailed",
    "sync.issues.timedOut",
    "sync.issues.noUser",
    "auth.fullNameRequired",
    "auth.emailRequired",
    "auth.emailInvalid",
    "auth.passwordRequired",
    "auth.passwordTooShort",
};

// One language file in flat form: full dotted key to text, plus the complaints met while
// flattening it.
struct Table {
  std::map<std::string, std::string> leaves;
  std::vector<std::string> problems;  // non-text leaves, empty groups
};

// Goes depth first and joins names with dots, so the text "network" inside the group "errors" gets
// the key "errors.network". The root is called with an empty prefix, which keeps a leading dot off
// the first level.
void walk(const Json& node, const std::string& prefix, Table& out) {
  if (node.empty()) out.problems.push_back(prefix + ": empty group");
  for (const auto& [name, child] : node.items()) {
    const std::string key = prefix.empty() ? name : prefix + "." + name;
    if (child.is_object()) {
      walk(child, key, out);
    } else if (child.is_string()) {
      out.leaves.emplace(key, child.get<std::string>());
    } else {
      // Arrays, numbers, booleans and null all end here, and an array is not searched for texts
      // inside it. The key stays out of leaves, so the comparison between languages also sees it
      // as absent.
      out.problems.push_back(key + ": not a text");
    }
  }
}

// Each caller gets its own map, so a test may index it with operator[] without touching another
// test's data. The check on the stream is an EXPECT because ASSERT macros return without a value
// and cannot be used in a function that returns one.
std::map<std::string, Table> readTables() {
  std::map<std::string, Table> tables;
  for (const auto& lang : kLanguages) {
    std::ifstream in(std::string(GYM_SOURCE_DIR) + "/i18n/" + lang + ".json");
    EXPECT_TRUE(in.good()) << lang << ".json is missing";
    Json tree = Json::parse(in);
    // Indexing creates the entry before walk runs, so a language without a single text still has a
    // Table.
    walk(tree, "", tables[lang]);
  }
  return tables;
}

// Collects the names between double braces: "{{count}} of {{total}}" gives count and total. A
// multiset ignores the order, which a translation may change, but keeps repeats, so a name used
// twice in en has to appear twice in es and it.
std::multiset<std::string> placeholders(const std::string& text) {
  // The captured part may be empty or contain spaces, but no brace. Nothing is trimmed: "{{ name
  // }}" yields the name with both spaces, which then differs from "name".
  static const std::regex re(R"(\{\{([^{}]*)\}\})");
  std::multiset<std::string> out;
  for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) out.insert((*it)[1].str());
  return out;
}

// Every entry starts with its own line break, so the list begins below the message it is appended
// to, and an empty list adds nothing.
std::string join(const std::vector<std::string>& lines) {
  std::ostringstream os;
  for (const auto& l : lines) os << "\n  " << l;
  return os.str();
}

// For a key without a dot rfind gives npos, and npos + 1 wraps to 0, so the whole key is returned.
std::string lastSegment(const std::string& key) { return key.substr(key.rfind('.') + 1); }

// en is the reference. Each of the other two is compared with it in both directions, which is
// enough to show that es and it also agree with each other.
TEST(Catalogue, SameKeysInEveryLanguage) {
  auto tables = readTables();
  std::vector<std::string> diffs;
  for (const auto& lang : kLanguages) {
    for (const auto& p : tables[lang].problems) diffs.push_back(lang + " " + p);
  }
  const auto& en = tables["en"].leaves;
  for (const auto& lang : {"es", "it"}) {
    const auto& other = tables[lang].leaves;
    for (const auto& [key, text] : en) {
      if (!other.count(key)) diffs.push_back(std::string(lang) + " lacks " + key);
    }
    for (const auto& [key, text] : other) {
      if (!en.count(key)) diffs.push_back(std::string(lang) + " has " + key + ", which en lacks");
    }
  }
  EXPECT_TRUE(diffs.empty()) << diffs.size() << " difference(s):" << join(diffs);
}

TEST(Catalogue, SamePlaceholdersInEveryLanguage) {
  auto tables = readTables();
  std::vector<std::string> diffs;
  // Applied with regex_match, so the whole name has to fit: "memberName" passes, while
  // "member_name", "MemberName" and an empty name do not.
  static const std::regex name(R"([a-z][A-Za-z0-9]*)");
  for (const auto& [key, text] : tables["en"].leaves) {
    const auto expected = placeholders(text);
    // Only the en names are tested against the pattern. The other languages must hold the same
    // multiset, so a badly formed name there surfaces as a difference from en.
    for (const auto& p : expected) {
      if (!std::regex_match(p, name))
        diffs.push_back("en " + key + ": placeholder {{" + p + "}} is not a camelCase name");
    }
    for (const auto& lang : {"es", "it"}) {
      auto found = tables[lang].leaves.find(key);
      if (found == tables[lang].leaves.end()) continue;  // reported by the key test
      if (placeholders(found->second) != expected) {
        diffs.push_back(std::string(lang) + " " + key + ": \"" + found->second + "\" vs en \"" + text + "\"");
      }
    }
  }
  EXPECT_TRUE(diffs.empty()) << diffs.size() << " difference(s):" << join(diffs);
}

TEST(Catalogue, OnlyOneOtherPluralPairs) {
  auto tables = readTables();
  // These are the plural categories other than one and other. The pattern looks only at the
  // ending, so a leaf called "too_many" would be reported as well, even if it had nothing to do
  // with plurals.
  static const std::regex otherSuffix(R"(.*_(zero|two|few|many)$)");
  std::vector<std::string> diffs;
  for (const auto& lang : kLanguages) {
    const auto& leaves = tables[lang].leaves;
    for (const auto& [key, text] : leaves) {
      const std::string leaf = lastSegment(key);
      if (std::regex_match(leaf, otherSuffix))
        diffs.push_back(lang + " " + key + ": plural suffix other than _one/_other");
      // Needs at least one character before the suffix: "waiting_one" ends with "_one", but a leaf
      // named just "_one" does not count and needs no partner.
      auto ends = [&](const std::string& s) {
        return leaf.size() > s.size() && leaf.compare(leaf.size() - s.size(), s.size(), s) == 0;
      };
      // The 4 here and the 6 below are the lengths of "_one" and "_other". Cutting the full key
      // works because it ends with the same characters as its leaf: "sync.issues.waiting_one"
      // becomes "sync.issues.waiting_other". The partner is looked up in the same language.
      if (ends("_one") && !leaves.count(key.substr(0, key.size() - 4) + "_other")) {
        diffs.push_back(lang + " " + key + ": no _other partner");
      }
      if (ends("_other") && !leaves.count(key.substr(0, key.size() - 6) + "_one")) {
        diffs.push_back(lang + " " + key + ": no _one partner");
      }
      if (text.find('\n') != std::string::npos || text.find('\r') != std::string::npos) {
        diffs.push_back(lang + " " + key + ": line break in text");
      }
    }
  }
  EXPECT_TRUE(diffs.empty()) << diffs.size() << " problem(s):" << join(diffs);
}

// Counts en alone, because the key test already holds the other languages to the same keys. A text
// added to a listed area needs either a higher number in kAreaSizes and in the total below, or an
// entry in kAddedTexts.
TEST(Catalogue, AreasHoldTheirListedNumberOfTexts) {
  auto tables = readTables();
  std::map<std::string, std::size_t> sizes;
  std::vector<std::string> diffs;
  // The total below adds the full size of kAddedTexts, so an entry that is gone from the file
  // would otherwise show up only as a wrong sum, without its name.
  for (const auto& key : kAddedTexts)
    if (!tables["en"].leaves.count(key)) diffs.push_back(key + ": added text missing");
  // The area is the part before the first dot: "clients.archive.title" would count for "clients".
  // Added texts are left out, so the listed sizes do not move when one of them is added.
  for (const auto& [key, text] : tables["en"].leaves)
    if (!kAddedTexts.count(key)) ++sizes[key.substr(0, key.find('.'))];
  // An area with no counted text has no entry in sizes, so the loop over sizes further down would
  // pass over it in silence.
  for (const auto& [area, size] : kAreaSizes) {
    if (!sizes.count(area)) diffs.push_back(area + ": missing");
  }
  for (const auto& [area, size] : sizes) {
    auto listed = kAreaSizes.find(area);
    if (listed == kAreaSizes.end()) {
      diffs.push_back(area + ": not an area of the catalogue");
    } else if (listed->second != size) {
      diffs.push_back(area + ": " + std::to_string(size) + " texts, listed " + std::to_string(listed->second));
    }
  }
  EXPECT_TRUE(diffs.empty()) << join(diffs);
  std::size_t pairs = 0;
  for (const auto& [key, text] : tables["en"].leaves) {
    // The size test comes first because key.size() - 4 is unsigned and would wrap for a shorter
    // key. Only the "_one" half is counted, so each pair counts once, and the added pair
    // "sync.issues.waiting" is left out.
    if (!kAddedTexts.count(key) && key.size() > 4 && key.compare(key.size() - 4, 4, "_one") == 0) ++pairs;
  }
  // 1017 is the sum of the sizes in kAreaSizes. With the 29 added texts en must hold 1046 leaves,
  // so a change to an area's size has to be made here too.
  EXPECT_EQ(tables["en"].leaves.size(), 1017u + kAddedTexts.size());
  EXPECT_EQ(pairs, 22u);
}

// Keys composed from stored values: every value the data can hold has its text.
TEST(Catalogue, KeysBuiltFromValuesExist) {
  // The groups below add 73 keys: 6 roles, 8 statuses, 20 tables, 5 sync states, 3 themes, 3
  // preferences and 28 for the notification kinds. A new stored value has to be added to its list
  // by hand to be covered.
  std::vector<std::string> keys;
  for (const char* role : {"owner", "admin", "trainer", "nutritionist", "practitioner", "client"}) {
    keys.push_back(std::string("roles.") + role);
  }
  for (const char* status : {"active", "pending", "inactive", "upToDate", "overdue", "paused", "noPlan", "dueToday"}) {
    keys.push_back(std::string("status.") + status);
  }
  for (const char* table : {"profiles",
                            "gyms",
                            "gym_memberships",
                            "gym_invite_codes",
                            "gym_class_templates",
                            "gym_class_instances",
                            "routines",
                            "routine_days",
                            "exercises",
                            "exercise_sets",
                            "finance_categories",
                            "gym_finances",
                            "gym_member_billing",
                            "gym_services",
                            "gym_service_practitioners",
                            "gym_practitioner_availability",
                            "gym_practitioner_time_off",
                            "gym_service_patients",
                            "gym_service_patient_notes",
                            "gym_service_patient_consents"}) {
    keys.push_back(std::string("sync.table.") + table);
  }
  for (const char* state : {"synced", "syncing", "pending", "offline", "attention"}) {
    keys.push_back(std::string("sync.pill.") + state);
  }
  for (const char* theme : {"light", "dark", "system"}) keys.push_back(std::string("settings.theme.") + theme);
  for (const char* pref : {"email_marketing", "email_workout_reminders", "email_weekly_summary"}) {
    keys.push_back(std::string("settings.notification_") + pref);
  }
  const char* kinds[] = {"membership_request",     "staff_invite_accepted", "class_capacity_full",
                         "finance_weekly_summary", "service_booked",        "service_cancelled"};
  for (const char* kind : kinds) {
    keys.push_back(std::string("settings.notif.") + kind + ".label");
    keys.push_back(std::string("settings.notif.") + kind + ".description");
    keys.push_back(std::string("notifications.") + kind + ".title");
    keys.push_back(std::string("notifications.") + kind + ".body");
    // Two of the six kinds need no fallback body, so they give four keys each and the other four
    // give five: 2 * 4 + 4 * 5 = 28. The std::string wrapper makes this a comparison of text,
    // where two bare char pointers would compare addresses.
    if (std::string(kind) != "membership_request" && std::string(kind) != "staff_invite_accepted") {
      keys.push_back(std::string("notifications.") + kind + ".bodyFallback");
    }
  }
  const Catalogue& c = Catalogue::embedded();
  std::vector<std::string> missing;
  for (const auto& lang : kLanguages) {
    for (const auto& key : keys) {
      if (!c.leaf(lang, key)) missing.push_back(lang + " " + key);
    }
  }
  EXPECT_TRUE(missing.empty()) << join(missing);
}

// Ties the embedded copy to the files, so what the tests on Catalogue::embedded() find also holds
// for the JSON in the source tree. A failure here means the two hold different texts for a key.
TEST(Catalogue, EmbeddedCopyMatchesTheFiles) {
  auto tables = readTables();
  const Catalogue& embedded = Catalogue::embedded();
  EXPECT_EQ(embedded.languages(), kLanguages);
  for (const auto& lang : kLanguages) {
    for (const auto& [key, text] : tables[lang].leaves) {
      const std::string* found = embedded.leaf(lang, key);
      // An ASSERT, because the next line dereferences the pointer.
      ASSERT_NE(found, nullptr) << lang << " " << key;
      EXPECT_EQ(*found, text) << lang << " " << key;
    }
  }
}

// Texts the Parts quote in Spanish and Italian are used as they stand.
// Spanish speaks with "vos": imperatives and forms of address in the tú form
// must not slip in.
TEST(Catalogue, SpanishKeepsVoseo) {
  // The two literals join into one pattern. It is case sensitive and tells the forms apart by
  // their accent: "Intenta" is caught, while "Intentá" has other bytes in place of the last a and
  // passes. "Confirma" counts only when "tu" follows.
  static const std::regex tuForms(
      R"(\b(Introduce|Elige|Intenta|Inténtalo|Revisa|Escribe|Selecciona|Comprueba|Asegúrate|Vuelve a|Puedes|puedes|)"
      R"(Tienes|tienes|Quieres|quieres|Eres|eres|Haz|Pon|Espera|Prueba|Confirma tu|Cierra|Recarga|Abre)\b)");
  auto tables = readTables();
  std::vector<std::string> found;
  for (const auto& [key, text] : tables["es"].leaves)
    if (std::regex_search(text, tuForms)) found.push_back(key + ": " + text);
  EXPECT_TRUE(found.empty()) << join(found);
}

// Compares whole strings byte for byte, so a changed accent, dash or full stop fails as well. A
// deliberate rewording of one of these texts has to be made in this table too.
TEST(Catalogue, QuotedTranslationsAndTellingRows) {
  const Catalogue& c = Catalogue::embedded();
  struct Row {
    const char* lang;
    const char* key;
    const char* text;
  } rows[] = {
      {"es", "errors.generic", "Algo salió mal. Intentá de nuevo."},
      {"es", "errors.network", "No pudimos conectar con el servidor. Revisá tu conexión e intentá de nuevo."},
      {"es", "errors.emailNotConfirmed", "Confirmá tu email antes de iniciar sesión."},
      {"es", "errors.rateLimit", "Demasiados intentos. Esperá un momento e intentá de nuevo."},
      {"es", "offline.needsConnection",
       "Estás sin conexión. Esto necesita conexión a internet — reconectate e intentá de nuevo."},
      {"es", "roles.owner", "Dueño/a"},
      {"es", "roles.trainer", "Entrenador/a"},
      {"es", "status.noPlan", "Sin cuota"},
      {"es", "settings.deleteAccountIrreversible", "ELIMINAR"},
      {"it", "errors.generic", "Qualcosa è andato storto. Riprova."},
      {"it", "errors.network", "Impossibile raggiungere il server. Controlla la connessione e riprova."},
      {"it", "errors.emailNotConfirmed", "Conferma il tuo indirizzo email prima di accedere."},
      {"it", "roles.practitioner", "Professionista dei servizi"},
      {"it", "status.upToDate", "In regola"},
      {"it", "settings.deleteAccountIrreversible", "ELIMINA"},
      {"it", "navigation.availability", "La mia disponibilità"},
      {"en", "common.loading", "Loading..."},
      {"en", "gym.brand", "Quorvin Gym"},
      {"en", "settings.theme.description", "Choose how Quorvin Gym looks on your device"},
  };
  for (const auto& r : rows) {
    const std::string* text = c.leaf(r.lang, r.key);
    // A missing key ends the test at this row, before the null pointer is used, and the rows after
    // it are not checked.
    ASSERT_NE(text, nullptr) << r.lang << " " << r.key;
    EXPECT_EQ(*text, r.text) << r.lang << " " << r.key;
  }
}

}  // namespace
}  // namespace gym::i18n
