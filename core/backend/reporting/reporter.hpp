#pragma once
// Error reporting to the configured reporting service (its DSN). Events carry
// release "gym-desktop@<version>", environment "production" and the tags
// app "gym" and platform "desktop"; the user is known by id only; every event
// and breadcrumb is scrubbed before it is kept or sent. Without an address the
// reporter is disabled and sends nothing; reporting never throws to callers.
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "backend/clock.hpp"
#include "backend/http.hpp"

namespace gym::backend::reporting {

using Json = nlohmann::json;

struct Dsn {
  std::string scheme;
  std::string publicKey;
  std::string host;  // with ":port" when given
  std::string pathPrefix;
  std::string projectId;
  std::string text;
  std::string envelopeUrl() const;
};
std::optional<Dsn> parseDsn(const std::string& text);

struct ReportingOptions {
  std::string dsn;  // empty: reporting off
  std::string release;
  std::string environment = "production";
  double tracesSampleRate = 0.1;
  bool sendDefaultPii = false;
  std::size_t maxBreadcrumbs = 100;
};
// The fixed options of this application with the given address.
ReportingOptions errorReportingOptions(const std::string& dsn);

class ErrorReporter : public std::enable_shared_from_this<ErrorReporter> {
 public:
  ErrorReporter(boost::asio::any_io_executor executor, ReportingOptions options,
                std::shared_ptr<HttpTransport> transport, std::shared_ptr<Clock> clock = nullptr);

  bool enabled() const { return dsn_.has_value(); }
  const ReportingOptions& options() const { return options_; }

  // Follows the signed-in user: when the id differs from the last one seen the
  // reporting user becomes {id}, or none for an absent or empty id.
  void followUserId(const std::optional<std::string>& userId);
  std::optional<std::string> userId() const { return userId_; }

  void addBreadcrumb(const Json& breadcrumb);
  // Builds, scrubs and sends an exception event; returns its id (none when disabled).
  std::optional<std::string> captureException(const std::string& type, const std::string& message,
                                              const std::string& stack = {}, const Json& contexts = Json::object(),
                                              bool handled = false, const std::string& platform = "native");
  // Completes, scrubs and sends an event.
  std::optional<std::string> captureEvent(Json event);

  // The event as it would be sent (completed and scrubbed) and its envelope.
  Json prepareEvent(Json event) const;
  std::string envelope(const Json& preparedEvent) const;
  int sentCount() const { return sent_; }

 private:
  void send(Json prepared);

  boost::asio::any_io_executor ex_;
  ReportingOptions options_;
  std::optional<Dsn> dsn_;
  std::shared_ptr<HttpTransport> transport_;
  std::shared_ptr<Clock> clock_;
  std::optional<std::string> userId_;
  std::optional<std::string> lastSeenUserId_;
  bool userSeen_ = false;
  std::deque<Json> breadcrumbs_;
  int sent_ = 0;
};

}  // namespace gym::backend::reporting
