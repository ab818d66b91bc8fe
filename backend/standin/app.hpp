#pragma once
// The shared state of the server and the entry points of each protocol area.
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "catalog.hpp"
#include "crypto.hpp"
#include "db.hpp"
#include "http_types.hpp"
#include "settings.hpp"

namespace standin {

class RealtimeHub;
struct Schedule;

struct App {
  explicit App(Settings s);
  Settings settings;
  Jwt jwt;
  Pool pool;      // the configured (super)user: accounts, catalog, bucket lookups
  Pool requests;  // the request login role, which can only switch to the request roles
  Catalog catalog;
  std::shared_ptr<RealtimeHub> realtime;
  std::shared_ptr<Schedule> schedule;
};

// The caller as the API gateway sees it: the verified key and bearer token.
struct Caller {
  std::string role;       // anon, authenticated or service_role
  nlohmann::json claims;  // verified claims of the bearer token (or of the key)
  std::string token;      // the bearer token itself
  bool hasBearer = false;
};

// Checks the apikey and the bearer token. On failure fills `refusal` and returns nullopt.
std::optional<Caller> identify(App& app, const Request& req, Response& refusal, bool restStyleErrors);

Response handleAuth(App& app, const Request& req, const std::string& subpath);
Response handleRest(App& app, const Request& req, const std::string& subpath);
// Parses a read of `table` (select, filters, order, range) against `schema`
// without touching the database: nullopt when it would run, else the error
// answer the read gets.
std::optional<Response> checkTableRead(const Schema& schema, const Request& req, const std::string& table);
Response handleStorage(App& app, const Request& req, const std::string& subpath);
Response handleFunctions(App& app, const Request& req, const std::string& subpath);

// Maps a database error to the REST error answer.
Response pgErrorResponse(const PgError& e, const std::string& role);
int pgErrorStatus(const std::string& code, const std::string& role);

}  // namespace standin
