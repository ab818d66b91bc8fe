#pragma once
// Page commands and wiring of the translations:
// - "plugin:i18n|catalogue" -> {language, table, fallback}: the current
//   language's tree (an empty object when the catalogue lacks the language)
//   and the English tree, for the view's own lookup.
// - state event "store://i18n" -> {language}, published at start and on every
//   language change.
// - the bridge's error encoder: every rejection carries
//   {name, code, message, field, userMessage}, the user message mapped in the
//   current language.
#include "bridge/events.hpp"
#include "bridge/router.hpp"
#include "i18n/i18n.hpp"

namespace gym::i18n {

inline constexpr const char* kCatalogueCommand = "plugin:i18n|catalogue";
inline constexpr const char* kStateEvent = "store://i18n";

// Registers the commands, the state event and the router's error encoder, and
// chooses the start language (stored preference through `stored`, else the
// system's). Answers the id of the language listener it added to `i18n`.
int registerModule(bridge::Router& router, bridge::EventHub& events, I18n& i18n,
                   const StoredLanguageReader& stored = {});

// The rejection payload of an error (the router's encoder).
Json encodeErrorForView(const I18n& i18n, std::exception_ptr error);

}  // namespace gym::i18n
