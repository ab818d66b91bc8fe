#pragma once
// The settings page's rules that belong to no store: the legal links in the
// interface language, the gym section's currency label and time zone list,
// the currency change plan, who may receive a gym, and the confirm texts of
// the irreversible actions.
//
// Page commands ("plugin:settings|<op>"): legalUrl {path}, gymView {currency,
// timezone}, planCurrencyChange {current, chosen}, transferCandidates {staff,
// profileId}, confirmMatches {kind: "delete" | "transfer", typed, gymName}.
#include <string>

#include <nlohmann/json.hpp>

#include "i18n/i18n.hpp"

namespace gym::bridge {
class Router;
}

namespace gym::stores {

using Json = nlohmann::json;

// The legal pages the settings page links to.
inline constexpr const char* kLegalPaths[] = {"privacy", "terms"};

// {currencyLabel: the code, then " · " and its name when the name differs;
// timezone: the zone or the default; timeZones: the options listing it}.
Json gymSettingsView(const std::string& currency, const std::string& timezone, const std::string& language);

// The people a gym can be handed to, as {id, label} (full name, else e-mail).
Json transferOptions(const Json& staffRows, const std::string& profileId);

// The transfer needs the gym's name typed exactly (trimmed, same case).
bool matchesGymName(const std::string& typed, const std::string& gymName);

void exposeSettingsRules(bridge::Router& router, const i18n::I18n& i18n, std::string websiteBase = {});

}  // namespace gym::stores
