#include "backend/register.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "backend/client.hpp"
#include "backend/reporting/reporter.hpp"
#include "bridge/router.hpp"
#include "platform/platform.hpp"

namespace gym::backend {
namespace {

bridge::Caller viewCaller() {
  bridge::Caller c;
  c.window = "main";
  c.local = true;
  return c;
}

std::pair<bool, bridge::Json> invoke(bridge::Router& router, const std::string& id, const bridge::Json& args) {
  std::pair<bool, bridge::Json> out{false, nullptr};
  router.invoke(id, args, viewCaller(), bridge::Reply([&](bool ok, bridge::Json v) { out = {ok, std::move(v)}; }));
  return out;
}

TEST(RegisterBackend, SharedClientAndTheViewsReportingCommand) {
  boost::asio::io_context io;
  bridge::Router router;
  platform::FileSecretStore secrets(std::filesystem::temp_directory_path() / "gym-register-test" / "secrets.json");
  // Reporting to a loopback address nobody listens on: sending fails quietly.
  registerBackend(router, io,
                  BackendSetup{"http://127.0.0.1:9", "anon", secrets, "http://pk@127.0.0.1:9/1"});
  ASSERT_TRUE(backendClientPtr());
  EXPECT_EQ(backendClient().baseUrl(), "http://127.0.0.1:9");
  ASSERT_TRUE(reporting::errorReporter()->enabled());

  auto ok = invoke(router, "plugin:reporter|captureException",
                   {{"error", {{"name", "TypeError"}, {"message", "x is undefined"}, {"stack", "at f"}}},
                    {"componentStack", "in App"}});
  EXPECT_TRUE(ok.first);
  EXPECT_TRUE(ok.second.is_string());
  EXPECT_EQ(ok.second.get<std::string>().size(), 32u);
  EXPECT_TRUE(invoke(router, "plugin:reporter|captureException", {{"error", "plain text"}}).first);

  for (const auto& bad : {bridge::Json::object(), bridge::Json{{"error", 5}}, bridge::Json{{"error", {{"message", 7}}}}}) {
    auto r = invoke(router, "plugin:reporter|captureException", bad);
    EXPECT_FALSE(r.first) << bad.dump();
    EXPECT_EQ(r.second["name"], "TypeError");
  }
  io.run_for(std::chrono::milliseconds(500));  // the sends fail without effect

  // Without an address nothing is sent and the command still answers.
  bridge::Router quiet;
  registerBackend(quiet, io, BackendSetup{"http://127.0.0.1:9", "anon", secrets, ""});
  EXPECT_FALSE(reporting::errorReporter()->enabled());
  auto none = invoke(quiet, "plugin:reporter|captureException", {{"error", {{"message", "m"}}}});
  EXPECT_TRUE(none.first);
  EXPECT_TRUE(none.second.is_null());
  setBackendClient(nullptr);
  reporting::setErrorReporter(nullptr);
}

}  // namespace
}  // namespace gym::backend
