#include "backend/register.hpp"

#include <boost/asio/io_context.hpp>
#include <spdlog/spdlog.h>

#include "backend/client.hpp"
#include "backend/reporting/reporter.hpp"
#include "bridge/router.hpp"
#include "gym/build_settings.hpp"
#include "util/error.hpp"

namespace gym::backend {

namespace {

// Decides between keyring and file at first use, on the core thread, so that
// start-up never waits for the Secret Service.
class LazySessionStorage : public SessionStorage {
 public:
  explicit LazySessionStorage(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::optional<std::string> load(const std::string& key) override { return real().load(key); }
  void save(const std::string& key, const std::string& value) override { real().save(key, value); }
  void remove(const std::string& key) override { real().remove(key); }
  const char* kind() const override { return real_ ? real_->kind() : "undecided"; }

 private:
  SessionStorage& real() {
    if (!real_) {
      real_ = makeDefaultSessionStorage(dir_);
      spdlog::info("[auth] session storage: {}", real_->kind());
    }
    return *real_;
  }
  std::filesystem::path dir_;
  std::shared_ptr<SessionStorage> real_;
};

constexpr std::size_t kMaxReportText = 64 * 1024;

std::string textArg(const bridge::Json& v, const char* key) {
  if (!v.is_object() || !v.contains(key) || v[key].is_null()) return {};
  if (!v[key].is_string()) throw AppError(ErrorKind::TypeError, std::string("reporter: ") + key + " must be text");
  std::string s = v[key].get<std::string>();
  if (s.size() > kMaxReportText) s.resize(kMaxReportText);
  return s;
}

}  // namespace

void registerBackend(bridge::Router& router, boost::asio::io_context& io, BackendSetup setup) {
  auto ex = io.get_executor();
  ClientOptions options;
  options.url = setup.url;
  options.anonKey = setup.anonKey;
  options.storage = std::make_shared<LazySessionStorage>(setup.configDir);
  auto client = BackendClient::create(ex, options);
  setBackendClient(client);

  auto reporter = std::make_shared<reporting::ErrorReporter>(
      ex, reporting::errorReportingOptions(setup.errorReportingDsn), client->options().transport);
  reporting::setErrorReporter(reporter);

  // The view's uncaught errors: {error: {name, message, stack} | text,
  // componentStack?, kind?: "uncaught" | "caught" | "recoverable"}.
  router.expose("plugin:reporter|captureException",
                [reporter](const bridge::Json& args, const bridge::Caller&, bridge::Reply reply) {
                  if (!args.is_object() || !args.contains("error"))
                    throw AppError(ErrorKind::TypeError, "reporter: an error is required");
                  const bridge::Json& error = args["error"];
                  std::string type = "Error", message, stack;
                  if (error.is_string()) {
                    message = error.get<std::string>();
                  } else if (error.is_object()) {
                    if (auto n = textArg(error, "name"); !n.empty()) type = n;
                    message = textArg(error, "message");
                    stack = textArg(error, "stack");
                  } else {
                    throw AppError(ErrorKind::TypeError, "reporter: the error must be an object or a text");
                  }
                  bridge::Json contexts = bridge::Json::object();
                  if (auto component = textArg(args, "componentStack"); !component.empty())
                    contexts["react"] = bridge::Json{{"componentStack", component}};
                  const std::string kind = textArg(args, "kind");
                  auto id = reporter->captureException(type, message, stack, contexts, kind == "caught", "javascript");
                  reply.resolve(id ? bridge::Json(*id) : bridge::Json(nullptr));
                });
}

void registerBackend(bridge::Router& router, boost::asio::io_context& io, const std::string& url,
                     const std::string& anonKey, const std::filesystem::path& configDir) {
  registerBackend(router, io, BackendSetup{url, anonKey, configDir, settings::kErrorReportingDsn});
}

}  // namespace gym::backend
