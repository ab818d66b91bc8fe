#pragma once
// The backend client (one per application core, built by its composition
// root from the build settings), through which the core reaches the hosted backend: auth,
// tables over REST, remote procedures, edge functions, storage and realtime.
// Everything runs on the core's event loop; operations are coroutines that
// throw a BackendError (see errors.hpp) on failure.
//
// Use from the stores and the sync engine:
//   backend::BackendClient& c = ...;         // handed down by the composition root
//   co_await c.auth().initialize();          // restore the stored session (once)
//   c.auth().onAuthStateChange(listener);    // "SIGNED_IN", "TOKEN_REFRESHED", "SIGNED_OUT", ...
//   Json rows = co_await c.from("gym_memberships").select("*, gyms(*)").eq("profile_id", id).execute();
//   co_await c.rpc("register_dues_payment", {{"p_id", key}, ...});
//   auto ch = c.channel("user:" + id);        // private; subscribe() reports "SUBSCRIBED"
// Requests carry the session's access token (refreshed first when it is about
// to expire; concurrent callers share one refresh) or the anonymous key.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "backend/auth.hpp"
#include "backend/clock.hpp"
#include "backend/http.hpp"
#include "backend/realtime.hpp"
#include "backend/session_storage.hpp"
#include "backend/url.hpp"

namespace gym::backend {

using Json = nlohmann::json;

class BackendClient;

// Largest number of values put in one "in" filter; longer lists are read in
// several requests (see selectIn) so that URLs stay short.
inline constexpr std::size_t kInFilterChunk = 100;
// See Query::execute(parser).
inline constexpr std::size_t kParseElsewhereBytes = 8 * 1024;

// A request on one table (/rest/v1/<table>), built step by step and then run.
class Query {
 public:
  Query(std::shared_ptr<BackendClient> client, std::string table);

  // Reads: columns may embed children, e.g. "*, routine_days(*)".
  Query& select(const std::string& columns = "*");
  Query& eq(const std::string& column, const Json& value);
  Query& in(const std::string& column, const std::vector<Json>& values);
  Query& in(const std::string& column, const std::vector<std::string>& values);
  Query& gte(const std::string& column, const Json& value);
  Query& lt(const std::string& column, const Json& value);
  // "is" filter: null, true or false.
  Query& is(const std::string& column, const Json& value);
  Query& isNull(const std::string& column) { return is(column, nullptr); }
  Query& order(const std::string& column, bool ascending = true, std::optional<bool> nullsFirst = std::nullopt,
               const std::string& referencedTable = {});
  // Rows from..to (inclusive, zero-based).
  Query& range(long long from, long long to, const std::string& referencedTable = {});
  Query& limit(long long count, const std::string& referencedTable = {});

  // Writes. upsert merges on `onConflict` and touches only the sent columns.
  Query& upsert(Json rows, const std::string& onConflict = "id", bool ignoreDuplicates = false);
  Query& insert(Json rows);
  Query& update(Json patch);
  Query& remove();

  // Runs the request: the rows (an array), or null for a write without select().
  // The returned awaitable holds its own copy of the query, so it may outlive
  // the builder.
  boost::asio::awaitable<Json> execute();
  // As execute(), with an answer of at least kParseElsewhereBytes parsed on
  // `parser` (another thread's executor) so that it does not hold up the
  // caller's loop; the caller resumes on its own executor. Shorter answers
  // are parsed in place: the hop would cost more than it saves.
  boost::asio::awaitable<Json> execute(boost::asio::any_io_executor parser);
  // Exactly one row, else PostgrestError "PGRST116".
  boost::asio::awaitable<Json> single();
  // The row, or null when there is none; more than one is PGRST116.
  boost::asio::awaitable<Json> maybeSingle();

  // What would be sent (for tests and diagnostics).
  const std::string& method() const { return method_; }
  std::string url() const;
  const Headers& headers() const { return headers_; }
  const QueryParams& params() const { return params_; }

 private:
  void prefer(const std::string& value);
  void setParam(const std::string& name, const std::string& value);
  void setColumnsOf(const Json& rows);
  boost::asio::awaitable<HttpResponse> send(const std::string& accept);
  static boost::asio::awaitable<Json> runExecute(Query q);
  static boost::asio::awaitable<Json> runExecuteOn(Query q, boost::asio::any_io_executor parser);
  static boost::asio::awaitable<Json> runSingle(Query q);
  static boost::asio::awaitable<Json> runMaybeSingle(Query q);

  std::shared_ptr<BackendClient> client_;
  std::string table_;
  std::string method_ = "GET";
  QueryParams params_;
  Headers headers_;
  std::optional<Json> body_;
};

// The text a filter value takes in a query ("eq.<text>").
std::string filterValue(const Json& value);
// Reads `base` with an "in" filter on `column`, `chunk` values per request,
// and concatenates the rows.
boost::asio::awaitable<Json> selectIn(Query base, std::string column, std::vector<std::string> values,
                                      std::size_t chunk = kInFilterChunk);
// Turns a failed REST/RPC answer into its PostgrestError.
[[noreturn]] void throwPostgrestError(const HttpResponse& response);

struct ClientOptions {
  std::string url;                           // backend base URL
  std::string anonKey;                       // public anonymous key
  std::shared_ptr<HttpTransport> transport;  // default: the Beast transport
  std::shared_ptr<SessionStorage> storage;   // default: in memory
  std::shared_ptr<Clock> clock;              // default: system clock
  bool autoRefreshToken = true;
  bool persistSession = true;
  bool pkce = false;
  std::chrono::milliseconds requestTimeout{30000};
  RealtimeOptions realtime;
};

class BackendClient : public std::enable_shared_from_this<BackendClient> {
 public:
  static std::shared_ptr<BackendClient> create(boost::asio::any_io_executor executor, ClientOptions options);

  AuthClient& auth() { return *auth_; }
  std::shared_ptr<AuthClient> authPtr() { return auth_; }
  const ClientOptions& options() const { return options_; }
  boost::asio::any_io_executor executor() const { return ex_; }

  Query from(const std::string& table);
  // POST /rest/v1/rpc/<fn> with one object of p_ arguments; the answer's data.
  boost::asio::awaitable<Json> rpc(std::string fn, Json args = Json::object());
  // POST /functions/v1/<name> with a JSON body; the answer (JSON or text).
  boost::asio::awaitable<Json> invokeFunction(std::string name, Json body = Json::object());

  // Storage: upload (x-upsert), public URL, removal.
  boost::asio::awaitable<Json> upload(std::string bucket, std::string path, std::string bytes, std::string contentType,
                                      bool upsert = true);
  std::string publicUrl(const std::string& bucket, const std::string& path) const;
  boost::asio::awaitable<Json> removeObjects(std::string bucket, std::vector<std::string> paths);
  // GET of a public object (storage round trips).
  boost::asio::awaitable<HttpResponse> download(std::string url);

  RealtimeClient& realtime() { return *realtime_; }
  std::shared_ptr<RealtimeChannel> channel(const std::string& name, bool isPrivate = true);
  void removeChannel(const std::shared_ptr<RealtimeChannel>& channel);

  // A fresh auth client with the same URL and key: PKCE flow, no persistence,
  // no automatic refresh (browser sign-in uses one per attempt).
  std::shared_ptr<AuthClient> createEphemeralAuthClient() const;

  // Sends `request` to the backend with the key and the session's bearer token.
  boost::asio::awaitable<HttpResponse> sendAuthorized(HttpRequest request);
  const std::string& baseUrl() const { return base_; }

 private:
  BackendClient(boost::asio::any_io_executor executor, ClientOptions options);
  void init();

  boost::asio::any_io_executor ex_;
  ClientOptions options_;
  std::string base_;
  std::shared_ptr<AuthClient> auth_;
  std::shared_ptr<RealtimeClient> realtime_;
  std::shared_ptr<AuthClient::Subscription> tokenWatch_;
  std::optional<std::string> realtimeToken_;
};

}  // namespace gym::backend
