/*
 * Turns a store's plain functions and coroutines into router commands, and gives each one an Args
 * reader over its JSON arguments. A call arrives through the router and is wrapped in a fresh
 * Args, whose typed getters return a value or throw a TypeError through invalid(). For a
 * synchronous command that exception passes through the store function to on(), which turns it
 * into a rejection, so store code can read arguments without checking them itself.
 */
#include "bridge/commands.hpp"

#include "bridge/async.hpp"
#include "util/error.hpp"

namespace gym::bridge {

void Args::invalid(const char* key, const char* what) {
  throw AppError(ErrorKind::TypeError, std::string(what) + key, {}, key);
}

// A null value counts as absent. The getters call this before args_[key], because operator[] on a
// const Json must not be given a missing key.
bool Args::has(const char* key) const { return args_.is_object() && args_.contains(key) && !args_[key].is_null(); }

std::string Args::text(const char* key) const {
  if (!has(key)) invalid(key, "missing argument: ");
  const Json& v = args_[key];
  if (!v.is_string()) invalid(key);
  if (v.get_ref<const std::string&>().empty()) invalid(key, "missing argument: ");
  return v.get<std::string>();
}

std::string Args::textOr(const char* key, std::string fallback) const {
  if (!has(key)) return fallback;
  const Json& v = args_[key];
  if (!v.is_string()) invalid(key);
  return v.get_ref<const std::string&>().empty() ? fallback : v.get<std::string>();
}

std::optional<std::string> Args::optionalText(const char* key) const {
  if (!has(key)) return std::nullopt;
  const Json& v = args_[key];
  if (!v.is_string()) invalid(key);
  return v.get<std::string>();
}

bool Args::flag(const char* key) const {
  if (!has(key)) invalid(key, "missing argument: ");
  if (!args_[key].is_boolean()) invalid(key);
  return args_[key].get<bool>();
}

// Only an absent or null value yields the fallback; a present one of the wrong type, such as the
// string "yes", still throws in flag().
bool Args::flagOr(const char* key, bool fallback) const { return has(key) ? flag(key) : fallback; }

std::int64_t Args::integerOr(const char* key, std::int64_t fallback) const {
  if (!has(key)) return fallback;
  if (!args_[key].is_number_integer()) invalid(key);
  return args_[key].get<std::int64_t>();
}

Json Args::object(const char* key) const {
  if (!has(key)) return Json::object();
  if (!args_[key].is_object()) invalid(key);
  return args_[key];
}

Json Args::value(const char* key) const {
  return args_.is_object() && args_.contains(key) ? args_[key] : Json(nullptr);
}

void StoreCommands::on(const std::string& op, Fn fn) {
  router_.expose(prefix_ + op, [fn = std::move(fn)](const Json& args, const Caller&, Reply reply) {
    try {
      reply.resolve(fn(Args(args)));
    } catch (...) {
      reply.fail(std::current_exception());
    }
  });
}

void StoreCommands::onAsync(const std::string& op, CoFn fn) {
  router_.expose(prefix_ + op, coHandler(executor_, [fn = std::move(fn)](const Json& args, const Caller&) {
                   return fn(Args(args));
                 }));
}

}  // namespace gym::bridge
