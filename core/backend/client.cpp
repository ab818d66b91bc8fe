/*
 * Turns chained table queries, database function calls, edge function calls and file storage
 * operations into HTTP requests to the backend, and failed answers into BackendError. A query
 * collects method, parameters, headers and body while it is chained; nothing is sent until one of
 * its execute or single forms is awaited. Every request built here passes through sendAuthorized,
 * which asks the auth client for the session, refreshed if need be, and adds the keys. The auth
 * client also reports session changes to a listener that hands new access tokens to the realtime
 * connection. A client must come from create, because its wiring needs a shared_ptr that already
 * owns it.
 */
#include "backend/client.hpp"

#include <mutex>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "backend/errors.hpp"
#include "util/json.hpp"

namespace gym::backend {

namespace asio = boost::asio;

namespace {
// Sent as X-Client-Info with each request, and as the user agent when the client builds its own
// transport.
const char* kClientInfo = "gym-desktop-core";

// Comma and parentheses delimit an in.(...) list, so a string holding one of them has to be quoted
// there.
bool reservedInFilter(const std::string& s) { return s.find_first_of(",()") != std::string::npos; }
}  // namespace

// ---------------------------------------------------------------- errors

void throwPostgrestError(const HttpResponse& res) {
  // Always throws, and callers rely on that: they go on to parse the body as a successful answer.
  // A body that is not JSON, such as a proxy's error page, becomes the message itself, and an
  // empty one becomes "HTTP 502" or the like.
  Json body;
  try {
    body = parseJson(res.body);
  } catch (...) {
    throw BackendError(ErrorKind::Postgrest, res.body.empty() ? ("HTTP " + std::to_string(res.status)) : res.body, {},
                       res.status);
  }
  // Absent and null fields read as empty; a field that is not a string is dumped, so a numeric
  // code 42501 becomes "42501".
  auto text = [&](const char* key) -> std::string {
    if (!body.is_object() || !body.contains(key) || body[key].is_null()) return {};
    return body[key].is_string() ? body[key].get<std::string>() : body[key].dump();
  };
  std::string message = text("message");
  if (message.empty() && !body.is_object()) message = body.dump();
  throw BackendError(ErrorKind::Postgrest, message, text("code"), res.status, text("details"), text("hint"));
}

// ---------------------------------------------------------------- query

std::string filterValue(const Json& value) {
  // Strings are taken raw because dump() would wrap them in JSON quotes, which the filter would
  // then compare as part of the value.
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "null";
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  return value.dump();
}

Query::Query(std::shared_ptr<BackendClient> client, std::string table)
    : client_(std::move(client)), table_(std::move(table)) {}

// Appends rather than replaces: an upsert followed by select sends two Prefer headers, one for
// conflict resolution and one for returning rows.
void Query::prefer(const std::string& value) { headers_.emplace_back("Prefer", value); }

// Replaces a parameter of the same name, for settings that may occur once, such as select or
// limit. The filters append instead, so gte and lt on one column both stay and together form a
// range.
void Query::setParam(const std::string& name, const std::string& value) {
  for (auto& [k, v] : params_)
    if (k == name) {
      v = value;
      return;
    }
  params_.emplace_back(name, value);
}

// Drops whitespace outside double quotes so column lists can be written with spaces: id, "full
// name" becomes id,"full name". An empty list selects "*".
Query& Query::select(const std::string& columns) {
  std::string cleaned;
  bool quoted = false;
  for (char c : columns) {
    if (std::isspace(static_cast<unsigned char>(c)) && !quoted) continue;
    if (c == '"') quoted = !quoted;
    cleaned += c;
  }
  setParam("select", cleaned.empty() ? "*" : cleaned);
  // A write returns its rows only when asked to. The method is read at this moment, so select has
  // to follow insert, upsert, update or remove in the chain to have this effect.
  if (method_ != "GET") prefer("return=representation");
  return *this;
}

Query& Query::eq(const std::string& column, const Json& value) {
  params_.emplace_back(column, "eq." + filterValue(value));
  return *this;
}

// Builds one in.(...) filter. Duplicates are dropped by their text, so the number 1 and the string
// "1" count as the same value. The strings a,b then c then c give in.("a,b",c).
Query& Query::in(const std::string& column, const std::vector<Json>& values) {
  std::string list;
  std::set<std::string> seen;
  for (const auto& v : values) {
    std::string text = filterValue(v);
    if (!seen.insert(text).second) continue;
    if (!list.empty()) list += ',';
    list += (v.is_string() && reservedInFilter(text)) ? "\"" + text + "\"" : text;
  }
  params_.emplace_back(column, "in.(" + list + ")");
  return *this;
}

Query& Query::in(const std::string& column, const std::vector<std::string>& values) {
  std::vector<Json> json(values.begin(), values.end());
  return in(column, json);
}

Query& Query::gte(const std::string& column, const Json& value) {
  params_.emplace_back(column, "gte." + filterValue(value));
  return *this;
}

Query& Query::lt(const std::string& column, const Json& value) {
  params_.emplace_back(column, "lt." + filterValue(value));
  return *this;
}

// For null and booleans, which filterValue writes as plain words: a null value gives is.null.
Query& Query::is(const std::string& column, const Json& value) {
  params_.emplace_back(column, "is." + filterValue(value));
  return *this;
}

Query& Query::order(const std::string& column, bool ascending, std::optional<bool> nullsFirst,
                    const std::string& referencedTable) {
  const std::string key = referencedTable.empty() ? "order" : referencedTable + ".order";
  std::string term = column + (ascending ? ".asc" : ".desc");
  if (nullsFirst) term += *nullsFirst ? ".nullsfirst" : ".nullslast";
  // Later calls add lower-ranking sort terms to the same parameter: ordering by name, then by id
  // descending, gives name.asc,id.desc. The order of the calls is therefore the sort priority.
  for (auto& [k, v] : params_)
    if (k == key) {
      v += "," + term;
      return *this;
    }
  params_.emplace_back(key, term);
  return *this;
}

// Both ends are inclusive, hence the + 1: from 0 to 49 gives offset 0 and limit 50. It shares the
// limit parameter with limit(), so the later call wins.
Query& Query::range(long long from, long long to, const std::string& referencedTable) {
  const std::string prefix = referencedTable.empty() ? "" : referencedTable + ".";
  setParam(prefix + "offset", std::to_string(from));
  setParam(prefix + "limit", std::to_string(to - from + 1));
  return *this;
}

Query& Query::limit(long long count, const std::string& referencedTable) {
  setParam(referencedTable.empty() ? "limit" : referencedTable + ".limit", std::to_string(count));
  return *this;
}

// A batch of rows names the union of its rows' columns in the request.
void Query::setColumnsOf(const Json& rows) {
  // Rows may carry different keys: {a} and {a, b} give "a","b". A single object, or rows without
  // keys, sets no parameter.
  if (!rows.is_array()) return;
  std::vector<std::string> columns;
  std::set<std::string> seen;
  for (const auto& row : rows)
    if (row.is_object())
      for (auto it = row.begin(); it != row.end(); ++it)
        if (seen.insert(it.key()).second) columns.push_back(it.key());
  if (columns.empty()) return;
  std::string list;
  for (const auto& c : columns) list += (list.empty() ? "\"" : ",\"") + c + "\"";
  setParam("columns", list);
}

Query& Query::upsert(Json rows, const std::string& onConflict, bool ignoreDuplicates) {
  method_ = "POST";
  prefer(ignoreDuplicates ? "resolution=ignore-duplicates" : "resolution=merge-duplicates");
  if (!onConflict.empty()) setParam("on_conflict", onConflict);
  // The columns are read before the rows are moved into the body; after the move there would be
  // nothing left to read.
  setColumnsOf(rows);
  body_ = std::move(rows);
  return *this;
}

Query& Query::insert(Json rows) {
  method_ = "POST";
  setColumnsOf(rows);
  body_ = std::move(rows);
  return *this;
}

Query& Query::update(Json patch) {
  // The rows to change are chosen by the filters on the same query, which may be chained before or
  // after this call.
  method_ = "PATCH";
  body_ = std::move(patch);
  return *this;
}

Query& Query::remove() {
  method_ = "DELETE";
  return *this;
}

std::string Query::url() const {
  std::string u = client_->baseUrl() + "/rest/v1/" + percentEncode(table_);
  if (!params_.empty()) u += "?" + encodeQuery(params_);
  return u;
}

// Builds a fresh request from the collected state and leaves the query unchanged, so a query can
// be sent again. A write without a body, such as a delete, still carries the content type.
asio::awaitable<HttpResponse> Query::send(const std::string& accept) {
  HttpRequest req;
  req.method = method_;
  req.url = url();
  req.headers = headers_;
  if (!accept.empty()) req.headers.emplace_back("Accept", accept);
  if (method_ != "GET" && method_ != "HEAD") {
    req.headers.emplace_back("Content-Type", "application/json");
    if (body_) req.body = body_->dump();
  }
  co_return co_await client_->sendAuthorized(std::move(req));
}

// Each of these passes a copy of the query, which lives in the coroutine's frame. A coroutine may
// start after the full expression has ended, when a temporary query from a chain is already
// destroyed, so it must not refer to this object.
asio::awaitable<Json> Query::execute() { return runExecute(*this); }
asio::awaitable<Json> Query::single() { return runSingle(*this); }
asio::awaitable<Json> Query::maybeSingle() { return runMaybeSingle(*this); }

asio::awaitable<Json> Query::runExecute(Query q) {
  HttpResponse res = co_await q.send(std::string());
  if (!res.ok()) {
    // An unknown relation answers 404 with a JSON array in old servers.
    if (res.status == 404 && !res.body.empty() && res.body[0] == '[') co_return Json::array();
    throwPostgrestError(res);
  }
  // A successful write that returns no rows has an empty body; that is null here, not a parse
  // error.
  if (res.body.empty()) co_return Json();
  try {
    co_return parseJson(res.body);
  } catch (const std::exception&) {
    throw BackendError(ErrorKind::Postgrest, res.body, {}, res.status);
  }
}

// Same results as execute(), but a large answer is parsed on the given executor so that the
// caller's loop is not held up.
asio::awaitable<Json> Query::execute(asio::any_io_executor parser) { return runExecuteOn(*this, std::move(parser)); }

namespace {
// The text of a successful answer as JSON, on whichever thread runs it.
asio::awaitable<Json> parseAnswer(std::string body, int status) {
  try {
    co_return parseJson(body);
  } catch (const std::exception&) {
    throw BackendError(ErrorKind::Postgrest, body, {}, status);
  }
}
}  // namespace

asio::awaitable<Json> Query::runExecuteOn(Query q, asio::any_io_executor parser) {
  HttpResponse res = co_await q.send(std::string());
  if (!res.ok()) {
    if (res.status == 404 && !res.body.empty() && res.body[0] == '[') co_return Json::array();
    throwPostgrestError(res);
  }
  if (res.body.empty()) co_return Json();
  // Below the threshold, switching executors would cost more than it gains, so the answer is
  // parsed in place.
  if (res.body.size() < kParseElsewhereBytes) co_return co_await parseAnswer(std::move(res.body), res.status);
  // Only the parsing runs on the parser executor. With use_awaitable this coroutine resumes on its
  // own executor, and an exception from parseAnswer is rethrown here.
  co_return co_await asio::co_spawn(parser, parseAnswer(std::move(res.body), res.status), asio::use_awaitable);
}

asio::awaitable<Json> Query::runSingle(Query q) {
  // This media type asks the server for one object instead of an array; a result of no rows or
  // several then comes back as an error status and is thrown.
  HttpResponse res = co_await q.send("application/vnd.pgrst.object+json");
  if (!res.ok()) throwPostgrestError(res);
  try {
    co_return parseJson(res.body);
  } catch (const std::exception&) {
    throw BackendError(ErrorKind::Postgrest, res.body, {}, res.status);
  }
}

// Fetches a plain list so that no row is not an error: none gives null, one gives that row. Two or
// more throw the error that the server itself uses for a failed single-object request, code
// PGRST116 with status 406, so callers can handle both alike.
asio::awaitable<Json> Query::runMaybeSingle(Query q) {
  Json rows = co_await runExecute(q);
  if (!rows.is_array()) co_return rows;
  if (rows.size() > 1)
    throw BackendError(ErrorKind::Postgrest, "JSON object requested, multiple (or no) rows returned", "PGRST116", 406,
                       "Results contain " + std::to_string(rows.size()) +
                           " rows, application/vnd.pgrst.object+json requires 1 row");
  if (rows.empty()) co_return Json();
  co_return rows[0];
}

// Splits a long value list over several requests, which keeps each URL short: 5 values with a
// chunk of 2 are asked as 2, 2 and 1. The requests run one after another and a failure in one
// discards the whole result. Order and limit set on the base apply within each chunk, not to the
// joined rows. No values means an empty array and no request.
asio::awaitable<Json> selectIn(Query base, std::string column, std::vector<std::string> values, std::size_t chunk) {
  Json out = Json::array();
  if (chunk == 0) chunk = kInFilterChunk;
  {
    // A value repeated across chunks would bring its rows twice.
    std::set<std::string> seen;
    std::vector<std::string> unique;
    for (auto& v : values)
      if (seen.insert(v).second) unique.push_back(std::move(v));
    values = std::move(unique);
  }
  for (std::size_t i = 0; i < values.size(); i += chunk) {
    // Each chunk starts from a new copy of the base; filters append, so reusing one query would
    // combine the chunks' in filters and match only their overlap.
    Query q = base;
    std::vector<std::string> part(values.begin() + static_cast<long>(i),
                                  values.begin() + static_cast<long>(std::min(values.size(), i + chunk)));
    q.in(column, part);
    Json rows = co_await q.execute();
    if (rows.is_array())
      for (auto& r : rows) out.push_back(std::move(r));
  }
  co_return out;
}

// ---------------------------------------------------------------- client

BackendClient::BackendClient(asio::any_io_executor executor, ClientOptions options)
    : ex_(std::move(executor)), options_(std::move(options)) {
  base_ = trimTrailingSlashes(options_.url);
  // Transport, clock and storage given in the options are kept; only missing ones get a default.
  // The default storage holds the session in memory.
  if (!options_.transport) {
    HttpOptions http;
    http.userAgent = kClientInfo;
    options_.transport = makeThreadedHttpTransport(http);
  }
  if (!options_.clock) options_.clock = std::make_shared<SystemClock>();
  if (!options_.storage) options_.storage = std::make_shared<MemorySessionStorage>();
}

std::shared_ptr<BackendClient> BackendClient::create(asio::any_io_executor executor, ClientOptions options) {
  // Wiring is a second step because weak_from_this in init yields an empty pointer until a
  // shared_ptr owns the object, which is not yet so inside the constructor.
  auto client = std::shared_ptr<BackendClient>(new BackendClient(std::move(executor), std::move(options)));
  client->init();
  return client;
}

void BackendClient::init() {
  AuthConfig cfg;
  cfg.url = base_;
  cfg.apiKey = options_.anonKey;
  cfg.autoRefreshToken = options_.autoRefreshToken;
  cfg.persistSession = options_.persistSession;
  cfg.pkce = options_.pkce;
  cfg.requestTimeout = options_.requestTimeout;
  auth_ = std::make_shared<AuthClient>(ex_, cfg, options_.transport, options_.storage, options_.clock);
  realtime_ = std::make_shared<RealtimeClient>(ex_, base_, options_.anonKey, options_.realtime);
  // The realtime connection follows the session's access token.
  std::weak_ptr<BackendClient> weak = weak_from_this();
  // The listener holds a weak pointer: the client owns the auth client, which stores the listener,
  // so a strong one would form a cycle and neither would be freed.
  tokenWatch_ = auth_->onAuthStateChange([weak](const std::string& event, const std::optional<Session>& session) {
    auto self = weak.lock();
    if (!self) return;
    if (session) {
      // Events such as USER_UPDATED can arrive with an unchanged token; the comparison spares the
      // realtime connection a needless update.
      if (self->realtimeToken_ != session->accessToken) {
        self->realtimeToken_ = session->accessToken;
        self->realtime_->setAuth(session->accessToken);
      }
    } else if (event == "SIGNED_OUT") {
      self->realtimeToken_.reset();
      self->realtime_->setAuth(std::nullopt);
    }
  });
}

Query BackendClient::from(const std::string& table) { return Query(shared_from_this(), table); }

// Sends with the session's access token, or with the anonymous key when nobody is signed in.
// getSession may first refresh a session close to expiry, so this can wait on an extra round trip.
asio::awaitable<HttpResponse> BackendClient::sendAuthorized(HttpRequest request) {
  std::string token = options_.anonKey;
  try {
    auto session = co_await auth_->getSession();
    if (session) token = session->accessToken;
  } catch (const BackendError& e) {
    // Without a network the request would fail as well, and going on as anonymous could bring an
    // answer for the wrong role, so the error goes to the caller.
    if (e.kind() == ErrorKind::Network) throw;
    // A refused refresh leaves the request to go out as the anonymous role.
  }
  request.headers.emplace_back("apikey", options_.anonKey);
  request.headers.emplace_back("Authorization", "Bearer " + token);
  request.headers.emplace_back("X-Client-Info", kClientInfo);
  // Exactly 30000 ms is taken to mean that no timeout was chosen. With a configured 10000 ms, such
  // a request gets 10000, while an upload keeps its 120000.
  if (request.timeout == std::chrono::milliseconds(30000)) request.timeout = options_.requestTimeout;
  co_return co_await options_.transport->send(std::move(request));
}

asio::awaitable<Json> BackendClient::rpc(std::string fn, Json args) {
  HttpRequest req;
  req.method = "POST";
  req.url = base_ + "/rest/v1/rpc/" + percentEncode(fn);
  req.headers = {{"Content-Type", "application/json"}};
  // A function without arguments still gets an empty JSON object as its body, not null.
  req.body = (args.is_null() ? Json::object() : args).dump();
  HttpResponse res = co_await sendAuthorized(std::move(req));
  if (!res.ok()) throwPostgrestError(res);
  if (res.body.empty()) co_return Json();
  try {
    co_return parseJson(res.body);
  } catch (const std::exception&) {
    // Unlike a table query, an answer that is not JSON is no error here; its text is returned as a
    // JSON string.
    co_return Json(res.body);
  }
}

asio::awaitable<Json> BackendClient::invokeFunction(std::string name, Json body) {
  HttpRequest req;
  req.method = "POST";
  req.url = base_ + "/functions/v1/" + percentEncode(name);
  req.headers = {{"Content-Type", "application/json"}};
  req.body = body.dump();
  HttpResponse res = co_await sendAuthorized(std::move(req));
  Json data;
  const std::string type = res.header("Content-Type");
  // Compares only the start, so "application/json; charset=utf-8" counts as JSON too. Other types,
  // and JSON that does not parse, are kept as text.
  if (type.rfind("application/json", 0) == 0) {
    try {
      data = parseJson(res.body);
    } catch (...) {
      data = res.body;
    }
  } else {
    data = res.body;
  }
  // Tested before the status, so an answer marked by the relay is reported as a relay error
  // whatever its status.
  if (res.header("x-relay-error") == "true")
    throw BackendError(ErrorKind::FunctionsRelay, "Relay Error invoking the Edge Function", {}, res.status);
  if (!res.ok()) {
    std::string details = data.is_string() ? data.get<std::string>() : data.dump();
    throw BackendError(ErrorKind::FunctionsHttp, "Edge Function returned a non-2xx status code", {}, res.status,
                       details);
  }
  co_return data;
}

namespace {
// Drops leading, trailing and repeated slashes: "/a//b/" becomes "a/b".
std::string cleanObjectPath(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == '/' && (out.empty() || out.back() == '/')) continue;
    out += c;
  }
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

// The message is the first string found among the listed keys, else the raw body. The code prefers
// the body's statusCode over its code, and falls back to the HTTP status, so it can differ from
// the status: HTTP 400 with statusCode "404" gives code "404" and status 400.
[[noreturn]] void throwStorageError(const HttpResponse& res) {
  std::string message = res.body;
  std::string code = std::to_string(res.status);
  try {
    Json body = parseJson(res.body);
    if (body.is_object()) {
      for (const char* key : {"message", "msg", "error_description", "error"})
        if (body.contains(key) && body[key].is_string()) {
          message = body[key].get<std::string>();
          break;
        }
      if (body.contains("statusCode"))
        code = body["statusCode"].is_string() ? body["statusCode"].get<std::string>() : body["statusCode"].dump();
      else if (body.contains("code") && body["code"].is_string())
        code = body["code"].get<std::string>();
    }
  } catch (...) {
  }
  if (message.empty()) message = "HTTP " + std::to_string(res.status) + " error";
  throw BackendError(ErrorKind::StorageApi, message, code, res.status);
}
}  // namespace

// Returns the cleaned path, which is the one the object was stored under, plus id and fullPath
// when the server names them. An unreadable success answer still counts as success and gives the
// path alone.
asio::awaitable<Json> BackendClient::upload(std::string bucket, std::string path, std::string bytes,
                                            std::string contentType, bool upsert) {
  const std::string clean = cleanObjectPath(path);
  HttpRequest req;
  req.method = "POST";
  req.url = base_ + "/storage/v1/object/" + percentEncode(bucket) + "/" + percentEncode(clean, true);
  req.headers = {{"x-upsert", upsert ? "true" : "false"},
                 {"cache-control", "max-age=3600"},
                 {"content-type", contentType.empty() ? "text/plain;charset=UTF-8" : contentType}};
  req.body = std::move(bytes);
  // Files take longer than ordinary calls, and a value other than 30000 ms is left alone by
  // sendAuthorized.
  req.timeout = std::chrono::milliseconds(120000);
  HttpResponse res = co_await sendAuthorized(std::move(req));
  if (!res.ok()) throwStorageError(res);
  Json data;
  try {
    data = parseJson(res.body);
  } catch (...) {
  }
  Json out{{"path", clean}};
  if (data.is_object()) {
    if (data.contains("Id")) out["id"] = data["Id"];
    if (data.contains("Key")) out["fullPath"] = data["Key"];
  }
  co_return out;
}

// Builds the address without asking the server, so it says nothing about whether the object
// exists. Leading slashes are dropped: "/a/b.png" and "a/b.png" give the same result.
std::string BackendClient::publicUrl(const std::string& bucket, const std::string& path) const {
  std::string p = path;
  while (!p.empty() && p.front() == '/') p.erase(0, 1);
  return base_ + "/storage/v1/object/public/" + percentEncode(bucket) + "/" + percentEncode(p, true);
}

asio::awaitable<Json> BackendClient::removeObjects(std::string bucket, std::vector<std::string> paths) {
  HttpRequest req;
  req.method = "DELETE";
  req.url = base_ + "/storage/v1/object/" + percentEncode(bucket);
  req.headers = {{"Content-Type", "application/json"}};
  req.body = Json{{"prefixes", paths}}.dump();
  HttpResponse res = co_await sendAuthorized(std::move(req));
  if (!res.ok()) throwStorageError(res);
  try {
    co_return parseJson(res.body);
  } catch (...) {
    // The removal itself succeeded, so an unreadable answer gives an empty list instead of an
    // error.
    co_return Json::array();
  }
}

// Hands back the response whatever its status; the caller has to check ok() before using the body.
asio::awaitable<HttpResponse> BackendClient::download(std::string url) {
  HttpRequest req;
  req.method = "GET";
  req.url = url;
  co_return co_await sendAuthorized(std::move(req));
}

std::shared_ptr<RealtimeChannel> BackendClient::channel(const std::string& name, bool isPrivate) {
  return realtime_->channel(name, isPrivate);
}

void BackendClient::removeChannel(const std::shared_ptr<RealtimeChannel>& channel) {
  realtime_->removeChannel(channel);
}

// Gives a separate auth client with its own memory storage, so signing in or out through it leaves
// this client's session and realtime token alone. It shares the transport and clock, and does not
// refresh on a timer.
std::shared_ptr<AuthClient> BackendClient::createEphemeralAuthClient() const {
  AuthConfig cfg;
  cfg.url = base_;
  cfg.apiKey = options_.anonKey;
  cfg.autoRefreshToken = false;
  cfg.persistSession = false;
  cfg.pkce = true;
  cfg.requestTimeout = options_.requestTimeout;
  return std::make_shared<AuthClient>(ex_, cfg, options_.transport, std::make_shared<MemorySessionStorage>(),
                                      options_.clock);
}

}  // namespace gym::backend
