#pragma once
// How a store exposes its operations: one argument reader and one command
// helper. Every operation is "plugin:<store>|<op>"; a synchronous one resolves
// with its result, a coroutine one runs on the core loop; an exception rejects.
// Argument errors are TypeErrors that name the field.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "bridge/router.hpp"

namespace gym::bridge {

// Reads one command's argument record (null reads as an empty record).
class Args {
 public:
  explicit Args(Json args) : args_(args.is_null() ? Json::object() : std::move(args)) {}

  const Json& json() const { return args_; }
  bool has(const char* key) const;

  // A text that must be there and not be empty.
  std::string text(const char* key) const;
  // A text that may be missing, null or empty (then `fallback`).
  std::string textOr(const char* key, std::string fallback = {}) const;
  // A text, or none when missing or null.
  std::optional<std::string> optionalText(const char* key) const;
  bool flag(const char* key) const;
  bool flagOr(const char* key, bool fallback) const;
  std::int64_t integerOr(const char* key, std::int64_t fallback) const;
  // A record; missing or null reads as an empty record.
  Json object(const char* key) const;
  // Any value; missing reads as null.
  Json value(const char* key) const;

  // The TypeError of a field.
  [[noreturn]] static void invalid(const char* key, const char* what = "invalid argument: ");

 private:
  Json args_;
};

class StoreCommands {
 public:
  using Fn = std::function<Json(const Args& args)>;
  using CoFn = std::function<boost::asio::awaitable<Json>(Args args)>;

  StoreCommands(Router& router, boost::asio::any_io_executor executor, std::string storeName)
      : router_(router), executor_(std::move(executor)), prefix_("plugin:" + std::move(storeName) + "|") {}

  void on(const std::string& op, Fn fn);
  void onAsync(const std::string& op, CoFn fn);

 private:
  Router& router_;
  boost::asio::any_io_executor executor_;
  std::string prefix_;
};

}  // namespace gym::bridge
