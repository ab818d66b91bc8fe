// gym-standin: serves the hosted backend's protocol over a local PostgreSQL.
//   gym-standin --data DIR --db CONNINFO [--port N] ...   serve
//   gym-standin --data DIR mint-key anon|service_role     print an API key signed with the secret
#include <sodium.h>

#include <iostream>

#include <spdlog/spdlog.h>

#include "app.hpp"
#include "server.hpp"
#include "util/log.hpp"

int main(int argc, char** argv) {
  // libsodium has to be initialised before its functions are used; a negative result means it
  // could not be.
  if (sodium_init() < 0) {
    std::cerr << "gym-standin: libsodium failed to start\n";
    return 1;
  }
  std::vector<std::string> positional;
  standin::Settings settings;
  try {
    settings = standin::loadSettings(argc, argv, positional);
  } catch (const std::exception& e) {
    std::cerr << "gym-standin: " << e.what() << "\n";
    return 2;
  }
  // Made before the command check, as mint-key needs the secret but no database. Usage and
  // settings errors exit with 2, failures while starting or running with 1.
  standin::Jwt jwt(settings.jwtSecret);
  auto mint = [&](const std::string& role) {
    // The key lasts 10 * 365 days, 315360000 seconds, from now; the LL suffix keeps the product in
    // 64 bits.
    long long now = standin::nowSeconds();
    return jwt.sign(
        {{"iss", "supabase"}, {"ref", "standin"}, {"role", role}, {"iat", now}, {"exp", now + 10LL * 365 * 24 * 3600}});
  };
  if (!positional.empty()) {
    if (positional.size() == 2 && positional[0] == "mint-key" &&
        (positional[1] == "anon" || positional[1] == "service_role")) {
      std::cout << mint(positional[1]) << "\n";
      return 0;
    }
    std::cerr << "gym-standin: unknown command; expected: mint-key anon|service_role\n";
    return 2;
  }
  if (settings.db.empty()) {
    std::cerr << "gym-standin: the database connection is required (--db CONNINFO)\n";
    return 2;
  }
  gym::useEscapedLogPattern("%Y-%m-%dT%H:%M:%S.%e %l %v");
  if (const char* lvl = std::getenv("GYM_STANDIN_LOG")) spdlog::set_level(spdlog::level::from_str(lvl));
  try {
    // settings is moved from here and must not be read below.
    standin::App app(std::move(settings));
    // Loading the catalog first makes an error thrown by it end the program before it starts
    // serving.
    app.catalog.reload();
    return standin::runServer(app);
  } catch (const std::exception& e) {
    spdlog::error("[standin] {}", e.what());
    return 1;
  }
}
