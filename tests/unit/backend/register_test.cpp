/*
 * Exercises the error reporting command as a view would call it, through the bridge router. A
 * reporter is built on a client's transport and exposed on a router; a helper then invokes the
 * command and returns the success flag with the value. One router has a reporter with an address,
 * the other a reporter without one, and both must answer.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "backend/client.hpp"
#include "backend/register.hpp"
#include "backend/reporting/reporter.hpp"
#include "bridge/router.hpp"

namespace gym::backend {
namespace {

bridge::Caller viewCaller() {
  bridge::Caller c;
  c.window = "main";
  c.local = true;
  return c;
}

// Works for commands that reply before router.invoke returns, since the callback writes to a local
// that is returned straight away. If no reply comes, the result stays false with null, which reads
// as a failure.
std::pair<bool, bridge::Json> invoke(bridge::Router& router, const std::string& id, const bridge::Json& args) {
  std::pair<bool, bridge::Json> out{false, nullptr};
  router.invoke(id, args, viewCaller(), bridge::Reply([&](bool ok, bridge::Json v) { out = {ok, std::move(v)}; }));
  return out;
}

std::shared_ptr<reporting::ErrorReporter> reporterFor(boost::asio::io_context& io, const std::string& dsn) {
  ClientOptions o;
  o.url = "http://127.0.0.1:9";
  o.anonKey = "anon";
  auto client = BackendClient::create(io.get_executor(), o);
  // Only the transport is taken from the client, which itself goes out of scope here.
  return std::make_shared<reporting::ErrorReporter>(io.get_executor(), reporting::errorReportingOptions(dsn),
                                                    client->options().transport);
}

TEST(ReporterCommand, TheViewsReportingCommand) {
  boost::asio::io_context io;
  bridge::Router router;
  // Reporting to a loopback address nobody listens on: sending fails quietly.
  auto reporter = reporterFor(io, "http://pk@127.0.0.1:9/1");
  ASSERT_TRUE(reporter->enabled());
  exposeReporter(router, reporter);

  auto ok = invoke(router, "plugin:reporter|captureException",
                   {{"error", {{"name", "TypeError"}, {"message", "x is undefined"}, {"stack", "at f"}}},
                    {"componentStack", "in App"}});
  // The loop has not run yet, so the reply with its 32-character id does not wait for the report
  // to be sent.
  EXPECT_TRUE(ok.first);
  EXPECT_TRUE(ok.second.is_string());
  EXPECT_EQ(ok.second.get<std::string>().size(), 32u);
  EXPECT_TRUE(invoke(router, "plugin:reporter|captureException", {{"error", "plain text"}}).first);

  // No error at all, an error that is a number, and a message that is not text. These are rejected
  // with a TypeError, while the plain string above is accepted.
  for (const auto& bad :
       {bridge::Json::object(), bridge::Json{{"error", 5}}, bridge::Json{{"error", {{"message", 7}}}}}) {
    auto r = invoke(router, "plugin:reporter|captureException", bad);
    EXPECT_FALSE(r.first) << bad.dump();
    EXPECT_EQ(r.second["name"], "TypeError");
  }
  io.run_for(std::chrono::milliseconds(500));  // the sends fail without effect

  // Without an address nothing is sent and the command still answers.
  bridge::Router quiet;
  auto off = reporterFor(io, "");
  EXPECT_FALSE(off->enabled());
  exposeReporter(quiet, off);
  auto none = invoke(quiet, "plugin:reporter|captureException", {{"error", {{"message", "m"}}}});
  EXPECT_TRUE(none.first);
  // Null in place of an id tells the view that nothing was reported, although the command
  // succeeded.
  EXPECT_TRUE(none.second.is_null());
}

}  // namespace
}  // namespace gym::backend
