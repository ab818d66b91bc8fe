#pragma once
// Turns any failure into the one text the user sees, in the current language.
// Known failures are translated (by their kind, or by their refusal code
// through the one table below), short plain messages are kept, and technical
// messages (query text, stack details, backend internals) become the generic
// text. The page shows this text and translates no failure itself.
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace gym::i18n {

class I18n;

using Json = nlohmann::json;

// Longest message shown as it stands, in UTF-16 code units.
inline constexpr std::size_t kMaxShownMessageUnits = 160;

// An exception is an error object (an AppError with its kind and wire name, or
// "Error" for other exceptions). A JSON value is a plain value: a text, a
// record (object), or nothing (null). A null exception_ptr is nothing.
std::string toUserMessage(const I18n& i18n, std::exception_ptr error);
std::string toUserMessage(const I18n& i18n, const std::exception& error);
std::string toUserMessage(const I18n& i18n, const Json& value);

// One key of the "errors" area for any value.
std::string authErrorKey(const std::exception& error);
std::string authErrorKey(const Json& value);

// The one table of refusal codes and their text keys: the refusals of the
// members, dues and invitation rules and the clinical service codes.
const std::map<std::string, std::string, std::less<>>& refusalKeys();
bool isRefusalCode(std::string_view text);

// The invitation refusal codes the backend raises, and the text key of each;
// "errors.generic" for any other code.
const std::map<std::string, std::string, std::less<>>& gymInviteErrorKeys();
std::string gymInviteErrorKey(std::string_view code);
// The refusal code an error object or a record carries: the code of a refusal
// error when the table knows it, else its trimmed message when that is a code,
// else "SLOT_TAKEN" for the exclusion-violation state "23P01" in its code field.
std::optional<std::string> refusalCode(const std::exception& error);
std::optional<std::string> refusalCode(const Json& value);

// True when a message shows query text, runtime or backend internals.
bool isTechnicalMessage(std::string_view message);
// Length of a UTF-8 text in UTF-16 code units.
std::size_t utf16Length(std::string_view text);

}  // namespace gym::i18n
