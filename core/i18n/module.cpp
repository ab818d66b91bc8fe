/*
 * Connects the translations to the page: it answers the catalogue request, publishes language
 * changes and turns exceptions into payloads the view can show. The handlers keep references to
 * `i18n` and `events`, so both must outlive their use by the router and the listener.
 */
#include "i18n/module.hpp"

#include "i18n/error_mapper.hpp"
#include "util/error.hpp"

namespace gym::i18n {

Json encodeErrorForView(const I18n& i18n, std::exception_ptr error) {
  Json out;
  try {
    std::rethrow_exception(error);
  } catch (const AppError& e) {
    // Handlers are tried in order, so this specific one stands before std::exception; only it
    // supplies a code and a field.
    out = Json{{"name", std::string(e.name())}, {"code", e.code()}, {"message", e.what()}, {"field", e.field()}};
  } catch (const std::exception& e) {
    out = Json{{"name", "Error"}, {"code", ""}, {"message", e.what()}, {"field", ""}};
  } catch (...) {
    out = Json{{"name", "Error"}, {"code", ""}, {"message", "unknown error"}, {"field", ""}};
  }
  out["userMessage"] = toUserMessage(i18n, error);
  return out;
}

int registerModule(bridge::Router& router, bridge::EventHub& events, I18n& i18n, const StoredLanguageReader& stored) {
  router.expose(kCatalogueCommand, [&i18n](const Json& args, const bridge::Caller&, bridge::Reply reply) {
    // The page's first load names its preferred languages.
    if (auto it = args.find("viewLanguages"); it != args.end() && it->is_array()) {
      std::vector<std::string> tags;
      // Entries that are not strings are skipped without counting towards the limit of 16.
      for (const auto& tag : *it)
        if (tag.is_string() && tags.size() < 16) tags.push_back(tag.get<std::string>());
      i18n.adoptViewLanguages(tags);
    }
    // Read after the adoption above, so the reply already carries the language it chose.
    const std::string language = i18n.language();
    const Json* table = i18n.catalogue().tree(language);
    const Json* fallback = i18n.catalogue().tree(kFallbackLanguage);
    reply.resolve(Json{{"language", language},
                       {"table", table ? *table : Json::object()},
                       {"fallback", fallback ? *fallback : Json::object()}});
  });
  const int listener = i18n.onLanguageChanged([&events](const std::string& language) {
    events.publishState(kStateEvent, Json{{"language", language}});
  });
  router.setErrorEncoder([&i18n](std::exception_ptr error) { return encodeErrorForView(i18n, error); });
  // The listener is already in place, so a change made here is published.
  i18n.start(stored, systemLanguageTag());
  // `start` notifies only on a change, and the language begins as "en"; an English start would
  // otherwise publish nothing.
  events.publishState(kStateEvent, Json{{"language", i18n.language()}});
  return listener;
}

}  // namespace gym::i18n
