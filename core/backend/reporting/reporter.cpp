/*
 * Turns exceptions and ready-made events into scrubbed envelopes and posts them to the address
 * named by the DSN. captureException builds an event and hands it to captureEvent, which completes
 * and scrubs it in prepareEvent and passes it to send; send wraps it with envelope and starts a
 * detached coroutine for the request. The parsed DSN is the on/off switch: without it nothing is
 * recorded or sent. Breadcrumbs and the user id gathered between events are merged in when an
 * event is prepared, so they must be set before the capture they should appear in.
 */
#include "backend/reporting/reporter.hpp"

#include <sodium.h>

#include <cmath>
#include <ctime>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <spdlog/spdlog.h>

#include "backend/reporting/scrub.hpp"
#include "backend/url.hpp"
#include "gym/build_settings.hpp"

namespace gym::backend::reporting {

namespace asio = boost::asio;

// Cuts the text from left to right. If "k:x@h:9000/a/b/42" follows the scheme, the key is "k", the
// host "h:9000", the path prefix "/a/b" and the project id "42". A missing part gives nullopt.
std::optional<Dsn> parseDsn(const std::string& text) {
  // <scheme>://<public key>@<host>[:port]/[path/]<project id>
  auto sep = text.find("://");
  if (sep == std::string::npos) return std::nullopt;
  Dsn d;
  d.text = text;
  d.scheme = text.substr(0, sep);
  if (d.scheme != "https" && d.scheme != "http") return std::nullopt;
  std::string rest = text.substr(sep + 3);
  auto at = rest.find('@');
  if (at == std::string::npos || at == 0) return std::nullopt;
  d.publicKey = rest.substr(0, at);
  auto colon = d.publicKey.find(':');
  // Anything after a colon in the user part is dropped, so it never reaches the auth header;
  // d.text still holds the full address.
  if (colon != std::string::npos) d.publicKey.resize(colon);
  rest = rest.substr(at + 1);
  auto slash = rest.find('/');
  if (slash == std::string::npos || slash == 0) return std::nullopt;
  d.host = rest.substr(0, slash);
  std::string path = rest.substr(slash + 1);
  while (!path.empty() && path.back() == '/') path.pop_back();
  auto last = path.rfind('/');
  d.projectId = last == std::string::npos ? path : path.substr(last + 1);
  // The prefix is either empty or starts with a slash and has none at its end, because envelopeUrl
  // appends "/api/" directly to it.
  d.pathPrefix = last == std::string::npos ? "" : "/" + path.substr(0, last);
  if (d.projectId.empty() || d.publicKey.empty()) return std::nullopt;
  for (char c : d.projectId)
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  return d;
}

std::string Dsn::envelopeUrl() const { return scheme + "://" + host + pathPrefix + "/api/" + projectId + "/envelope/"; }

ReportingOptions errorReportingOptions(const std::string& dsn) {
  ReportingOptions o;
  o.dsn = dsn;
  o.release = std::string("gym-desktop@") + settings::kVersion;
  o.environment = "production";
  o.tracesSampleRate = 0.1;
  o.sendDefaultPii = false;
  return o;
}

namespace {
// 16 random bytes become 32 hex digits; the 33rd character of the buffer is the terminator.
std::string newEventId() {
  unsigned char bytes[16];
  randombytes_buf(bytes, sizeof bytes);
  char hex[33];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  return hex;
}

// UTC with the milliseconds padded to three digits: 1005 gives "1970-01-01T00:00:01.005Z".
std::string isoTime(long long millis) {
  std::time_t secs = static_cast<std::time_t>(millis / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char out[48];
  std::snprintf(out, sizeof out, "%s.%03lldZ", buf, millis % 1000);
  return out;
}
}  // namespace

ErrorReporter::ErrorReporter(asio::any_io_executor executor, ReportingOptions options,
                             std::shared_ptr<HttpTransport> transport, std::shared_ptr<Clock> clock)
    : ex_(std::move(executor)),
      options_(std::move(options)),
      transport_(std::move(transport)),
      clock_(clock ? std::move(clock) : std::make_shared<SystemClock>()) {
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure.
  if (sodium_init() < 0) spdlog::warn("[reporting] libsodium could not be initialised");
  if (options_.dsn.empty()) {
    spdlog::info("[reporting] no error-reporting address configured; reporting is off");
  } else {
    dsn_ = parseDsn(options_.dsn);
    if (!dsn_) spdlog::warn("[reporting] the error-reporting address is not valid; reporting is off");
  }
}

void ErrorReporter::followUserId(const std::optional<std::string>& userId) {
  // The raw value is remembered, not the resulting user: an absent and an empty id count as
  // different values here, though both clear userId_.
  if (userSeen_ && lastSeenUserId_ == userId) return;
  userSeen_ = true;
  lastSeenUserId_ = userId;
  if (userId && !userId->empty())
    userId_ = *userId;
  else
    userId_.reset();
}

void ErrorReporter::addBreadcrumb(const Json& breadcrumb) {
  if (!enabled()) return;
  Json crumb = breadcrumb;
  // Timestamps are fractional seconds: 1500 ms becomes 1.5. A time set by the caller is kept.
  if (crumb.is_object() && !crumb.contains("timestamp"))
    crumb["timestamp"] = static_cast<double>(clock_->unixMillis()) / 1000.0;
  // Scrubbed before it is stored, so the queue never holds the raw object. The loop then drops the
  // oldest entries beyond the limit.
  breadcrumbs_.push_back(scrubBreadcrumb(crumb));
  while (breadcrumbs_.size() > options_.maxBreadcrumbs) breadcrumbs_.pop_front();
}

// Id, timestamp, platform and level are filled in only when missing, while release, environment,
// the two fixed tags, user and sdk override whatever the caller set. The method is const and sends
// nothing, so calling it leaves the reporter unchanged.
Json ErrorReporter::prepareEvent(Json event) const {
  if (!event.is_object()) event = Json{{"message", event.is_string() ? event.get<std::string>() : event.dump()}};
  if (!event.contains("event_id")) event["event_id"] = newEventId();
  if (!event.contains("timestamp")) event["timestamp"] = static_cast<double>(clock_->unixMillis()) / 1000.0;
  if (!event.contains("platform")) event["platform"] = "native";
  if (!event.contains("level")) event["level"] = "error";
  event["release"] = options_.release;
  event["environment"] = options_.environment;
  Json tags = event.contains("tags") && event["tags"].is_object() ? event["tags"] : Json::object();
  tags["app"] = "gym";
  tags["platform"] = "desktop";
  event["tags"] = tags;
  // The user comes solely from followUserId; one supplied in the event is replaced or removed.
  if (userId_)
    event["user"] = Json{{"id", *userId_}};
  else
    event.erase("user");
  if (!event.contains("breadcrumbs") && !breadcrumbs_.empty()) {
    Json list = Json::array();
    for (const auto& c : breadcrumbs_) list.push_back(c);
    event["breadcrumbs"] = list;
  }
  event["sdk"] = Json{{"name", "gym-desktop.core"}, {"version", settings::kVersion}};
  // Scrubbing comes last so that it also covers the fields merged in above.
  return scrubEvent(event);
}

// Three lines: envelope header, item header, payload. The length must be the byte count of the
// very string that is appended, so the event is dumped once and reused: {"a":1} gives 7. dump()
// without indentation escapes line breaks inside texts, which keeps the payload on one line.
std::string ErrorReporter::envelope(const Json& prepared) const {
  Json header{{"event_id", prepared.value("event_id", "")}, {"sent_at", isoTime(clock_->unixMillis())}};
  if (dsn_) header["dsn"] = dsn_->text;
  std::string payload = prepared.dump();
  Json itemHeader{{"type", "event"}, {"content_type", "application/json"}, {"length", payload.size()}};
  return header.dump() + "\n" + itemHeader.dump() + "\n" + payload + "\n";
}

std::optional<std::string> ErrorReporter::captureException(const std::string& type, const std::string& message,
                                                           const std::string& stack, const Json& contexts, bool handled,
                                                           const std::string& platform) {
  if (!enabled()) return std::nullopt;
  Json value{{"type", type.empty() ? "Error" : type},
             {"value", message},
             {"mechanism", Json{{"type", handled ? "generic" : "onerror"}, {"handled", handled}}}};
  Json event{{"platform", platform}, {"exception", Json{{"values", Json::array({value})}}}};
  Json ctx = contexts.is_object() ? contexts : Json::object();
  // The stack travels as plain text under "extra", where scrubEvent cleans it through scrubDeep.
  if (!stack.empty()) event["extra"] = Json{{"stack", stack}};
  if (!ctx.empty()) event["contexts"] = ctx;
  return captureEvent(std::move(event));
}

// The returned id says that an event was prepared, not that it was delivered: the request runs
// later and its outcome is only logged.
std::optional<std::string> ErrorReporter::captureEvent(Json event) {
  if (!enabled()) return std::nullopt;
  Json prepared;
  try {
    prepared = prepareEvent(std::move(event));
  } catch (const std::exception& e) {
    spdlog::warn("[reporting] could not prepare an event: {}", e.what());
    return std::nullopt;
  }
  // Read the id before the event is moved into send.
  std::string id = prepared.value("event_id", "");
  send(std::move(prepared));
  return id;
}

void ErrorReporter::send(Json prepared) {
  if (!dsn_ || !transport_) return;
  HttpRequest req;
  req.method = "POST";
  req.url = dsn_->envelopeUrl();
  req.timeout = std::chrono::milliseconds(15000);
  req.headers = {{"Content-Type", "application/x-sentry-envelope"},
                 {"X-Sentry-Auth", "Sentry sentry_version=7, sentry_key=" + dsn_->publicKey +
                                       ", sentry_client=gym-desktop.core/" + settings::kVersion}};
  req.body = envelope(prepared);
  // Counts requests started, whether or not they succeed.
  ++sent_;
  // The coroutine captures the transport and the request instead of this, so it can finish after
  // the reporter is destroyed.
  auto transport = transport_;
  asio::co_spawn(
      ex_,
      [transport, req = std::move(req)]() mutable -> asio::awaitable<void> {
        // A detached coroutine has no one to receive its exception, so the failure is logged here;
        // there is no retry.
        try {
          auto res = co_await transport->send(std::move(req));
          if (!res.ok()) spdlog::debug("[reporting] the service answered {}", res.status);
        } catch (const std::exception& e) {
          spdlog::debug("[reporting] could not send an event: {}", e.what());
        }
      },
      asio::detached);
}

}  // namespace gym::backend::reporting
