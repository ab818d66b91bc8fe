/*
 * Turns raw settings data into ready-to-show JSON and answers the settings page's checks through
 * router commands. The free functions build a view or test typed text from their arguments alone.
 * The registration function at the end wraps them, adding the current language where a text
 * depends on it. Nothing here writes data or keeps state between calls.
 */
#include "stores/settings_rules.hpp"

#include <algorithm>

#include "bridge/commands.hpp"
#include "bridge/router.hpp"
#include "rules/dates.hpp"
#include "rules/input.hpp"
#include "rules/money.hpp"
#include "rules/text.hpp"
#include "stores/auth_store.hpp"
#include "stores/role_rules.hpp"

namespace gym::stores {

// The currency name is added only when it differs from the code: "EUR" named "Euro" gives "EUR ·
// Euro", while a code without its own name stands alone. An empty currency gives an empty label.
Json gymSettingsView(const std::string& currency, const std::string& timezone, const std::string& language) {
  std::string label = currency;
  if (!currency.empty()) {
    const std::string name = rules::currencyDisplayName(currency, language);
    if (name != currency) label += " · " + name;
  }
  const std::string zone = timezone.empty() ? std::string(rules::kDefaultGymTimeZone) : timezone;
  Json zones = Json::array();
  for (const auto& z : rules::timeZoneOptions(zone)) zones.push_back(z);
  return Json{{"currencyLabel", label}, {"timezone", zone}, {"timeZones", zones}};
}

Json transferOptions(const Json& staffRows, const std::string& profileId) {
  Json out = Json::array();
  for (const auto& row : transferCandidates(staffRows, profileId)) {
    // The default covers only an absent key; a profile stored as null arrives as null and is
    // dropped by the is_object test.
    const Json profile = row.value("profile", Json::object());
    if (!profile.is_object() || !profile.contains("id") || !profile["id"].is_string()) continue;
    std::string label;
    if (auto name = profile.find("fullName"); name != profile.end() && name->is_string())
      label = rules::trim(name->get<std::string>());
    // A missing, non-text or blank name falls back to the e-mail.
    if (label.empty()) label = profile.value("email", std::string());
    out.push_back(Json{{"id", profile["id"]}, {"label", label}});
  }
  return out;
}

bool matchesGymName(const std::string& typed, const std::string& gymName) {
  // Without the empty check, blank input would confirm a gym that has no name. Case counts: " Iron
  // Gym " matches "Iron Gym", "iron gym" does not.
  return !gymName.empty() && rules::trim(typed) == gymName;
}

void exposeSettingsRules(bridge::Router& router, const i18n::I18n& i18n, std::string websiteBase) {
  // Each handler keeps its own copy of fn, because it runs after this function has returned.
  auto on = [&router](const std::string& op, std::function<Json(const bridge::Args&)> fn) {
    router.expose("plugin:settings|" + op, [fn](const Json& args, const bridge::Caller&, bridge::Reply reply) {
      reply.resolve(fn(bridge::Args(args)));
    });
  };
  // i18n is held by reference, so it must outlive the handlers; reading the language per call
  // makes a language switch take effect at once.
  on("legalUrl", [&i18n, websiteBase](const bridge::Args& a) {
    const std::string path = a.textOr("path");
    if (std::find(std::begin(kLegalPaths), std::end(kLegalPaths), path) == std::end(kLegalPaths))
      bridge::Args::invalid("path", "not a legal page: ");
    return Json(rules::websiteUrl(path, i18n.language(), websiteBase));
  });
  on("gymView", [&i18n](const bridge::Args& a) {
    return gymSettingsView(a.textOr("currency"), a.textOr("timezone"), i18n.language());
  });
  on("planCurrencyChange", [](const bridge::Args& a) {
    const auto plan = rules::planCurrencyChange(a.textOr("current"), a.textOr("chosen"));
    return Json{{"kind", plan.kind}, {"from", plan.from}, {"to", plan.to}};
  });
  on("transferCandidates",
     [](const bridge::Args& a) { return transferOptions(a.value("staff"), a.textOr("profileId")); });
  on("confirmMatches", [&i18n](const bridge::Args& a) {
    // Any kind other than "transfer" is checked against the translated confirmation word.
    if (a.textOr("kind") == "transfer") return Json(matchesGymName(a.textOr("typed"), a.textOr("gymName")));
    return Json(matchesConfirmWord(a.textOr("typed"), i18n.t("settings.deleteAccountIrreversible")));
  });
}

}  // namespace gym::stores
