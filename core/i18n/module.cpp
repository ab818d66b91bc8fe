#include "i18n/module.hpp"

#include "i18n/error_mapper.hpp"
#include "util/error.hpp"

namespace gym::i18n {

Json encodeErrorForView(std::exception_ptr error) {
  Json out;
  try {
    std::rethrow_exception(error);
  } catch (const AppError& e) {
    out = Json{{"name", std::string(e.name())}, {"code", e.code()}, {"message", e.what()}, {"field", e.field()}};
  } catch (const std::exception& e) {
    out = Json{{"name", "Error"}, {"code", ""}, {"message", e.what()}, {"field", ""}};
  } catch (...) {
    out = Json{{"name", "Error"}, {"code", ""}, {"message", "unknown error"}, {"field", ""}};
  }
  out["userMessage"] = toUserMessage(error);
  return out;
}

void registerModule(bridge::Router& router, bridge::EventHub& events, const StoredLanguageReader& stored) {
  I18n& i18n = instance();
  router.expose(kCatalogueCommand, [&i18n](const Json&, const bridge::Caller&, bridge::Reply reply) {
    const std::string language = i18n.language();
    const Json* table = i18n.catalogue().tree(language);
    const Json* fallback = i18n.catalogue().tree(kFallbackLanguage);
    reply.resolve(Json{{"language", language},
                       {"table", table ? *table : Json::object()},
                       {"fallback", fallback ? *fallback : Json::object()}});
  });
  // One core at a time owns the language events (tests build several).
  static int listener = 0;
  if (listener) i18n.removeListener(listener);
  listener = i18n.onLanguageChanged(
      [&events](const std::string& language) { events.publishState(kStateEvent, Json{{"language", language}}); });
  bridge::setErrorEncoder(&encodeErrorForView);
  i18n.start(stored, systemLanguageTag());
  events.publishState(kStateEvent, Json{{"language", i18n.language()}});
}

}  // namespace gym::i18n
