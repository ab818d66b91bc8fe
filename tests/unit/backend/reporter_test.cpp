/*
 * Checks how an address string becomes an upload URL and how a captured error becomes one HTTP
 * request. The reporter gets a FakeTransport, so nothing leaves the process, and requests are read
 * back once io.run() has driven the queued work to its end. The sending test then splits the body
 * into lines and compares each part with what went in.
 */
#include <gtest/gtest.h>

#include "backend/reporting/reporter.hpp"
#include "bridge/router.hpp"
#include "support.hpp"

namespace gym::backend::reporting {
namespace {

using test::FakeTransport;

TEST(Dsn, ParsesTheServiceAddress) {
  auto d = parseDsn("https://abc123@o1.ingest.example.io/4507");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->publicKey, "abc123");
  EXPECT_EQ(d->envelopeUrl(), "https://o1.ingest.example.io/api/4507/envelope/");
  // The last path segment is the project and whatever stands before it stays in front of /api, so
  // /sub/path/12 becomes /sub/path/api/12/envelope/.
  EXPECT_EQ(parseDsn("http://k@127.0.0.1:9000/sub/path/12")->envelopeUrl(),
            "http://127.0.0.1:9000/sub/path/api/12/envelope/");
  // After the first two, which are no URLs at all, each entry breaks one part: no key before the
  // host, no project, a project that is not a number.
  for (const char* bad : {"", "not a dsn", "https://o1.example.io/1", "https://k@o1.example.io/", "https://k@host/abc"})
    EXPECT_FALSE(parseDsn(bad)) << bad;
}

TEST(ErrorReporter, WithoutAnAddressNothingIsSent) {
  boost::asio::io_context io;
  auto transport = std::make_shared<FakeTransport>([](const HttpRequest&) { return FakeTransport::json(200, "{}"); });
  ErrorReporter reporter(io.get_executor(), errorReportingOptions(""), transport);
  EXPECT_FALSE(reporter.enabled());
  EXPECT_FALSE(reporter.captureException("Error", "boom"));
  ErrorReporter invalid(io.get_executor(), errorReportingOptions("nonsense"), transport);
  EXPECT_FALSE(invalid.enabled());
  EXPECT_FALSE(invalid.captureException("Error", "boom"));
  // Runs anything the two reporters might have queued; without it an empty request list could just
  // mean work that has not started.
  io.run();
  EXPECT_TRUE(transport->requests.empty());
}

TEST(ErrorReporter, SendsScrubbedEnvelopesWithTheFixedValuesAndTheUserIdOnly) {
  boost::asio::io_context io;
  auto transport = std::make_shared<FakeTransport>([](const HttpRequest&) { return FakeTransport::json(200, "{}"); });
  auto reporter = std::make_shared<ErrorReporter>(io.get_executor(),
                                                  errorReportingOptions("https://pk@errors.example.io/42"), transport);
  reporter->followUserId(std::string("u-7"));
  // Both the query string and the body must be gone from the sent event, which leaves only the
  // bare url in data.
  reporter->addBreadcrumb({{"category", "fetch"}, {"data", {{"url", "https://b/x?key=1"}, {"body", "pw"}}}});
  auto id = reporter->captureException("TypeError", "failed for ana@example.com", "at f (app.js:1)",
                                       {{"react", {{"componentStack", "in Login"}}}});
  ASSERT_TRUE(id);
  io.run();
  ASSERT_EQ(transport->requests.size(), 1u);
  const auto& req = transport->requests[0];
  EXPECT_EQ(req.url, "https://errors.example.io/api/42/envelope/");
  EXPECT_EQ(transport->header(0, "Content-Type"), "application/x-sentry-envelope");
  EXPECT_NE(transport->header(0, "X-Sentry-Auth").find("sentry_key=pk"), std::string::npos);

  // header line, item header line, event line
  std::vector<std::string> lines;
  std::string body = req.body;
  // Only text ended by a newline is collected, so an event line without its final newline would
  // leave two lines and fail the count.
  for (std::size_t pos = 0, nl; (nl = body.find('\n', pos)) != std::string::npos; pos = nl + 1)
    lines.push_back(body.substr(pos, nl - pos));
  ASSERT_EQ(lines.size(), 3u);
  Json header = Json::parse(lines[0]), item = Json::parse(lines[1]), event = Json::parse(lines[2]);
  EXPECT_EQ(header["event_id"], *id);
  EXPECT_EQ(item["type"], "event");
  // The item length counts the bytes of the event line without its newline.
  EXPECT_EQ(item["length"], lines[2].size());
  EXPECT_EQ(event["release"], "gym-desktop@0.1.3");
  EXPECT_EQ(event["environment"], "production");
  EXPECT_EQ(event["tags"], Json({{"app", "gym"}, {"platform", "desktop"}}));
  EXPECT_EQ(event["user"], Json({{"id", "u-7"}}));
  EXPECT_EQ(event["exception"]["values"][0]["value"], "failed for [redacted]");
  EXPECT_EQ(event["exception"]["values"][0]["mechanism"]["handled"], false);
  EXPECT_EQ(event["contexts"]["react"]["componentStack"], "in Login");
  EXPECT_EQ(event["breadcrumbs"][0]["data"], Json({{"url", "https://b/x"}}));

  // The user follows the session: cleared for no id or an empty one.
  reporter->followUserId(std::nullopt);
  EXPECT_FALSE(reporter->userId());
  reporter->followUserId(std::string("u-8"));
  EXPECT_EQ(*reporter->userId(), "u-8");
  reporter->followUserId(std::string(""));
  EXPECT_FALSE(reporter->userId());
  // With the id cleared the event has no user key at all, not an empty object.
  EXPECT_FALSE(reporter->prepareEvent({{"message", "m"}}).contains("user"));
}

}  // namespace
}  // namespace gym::backend::reporting
