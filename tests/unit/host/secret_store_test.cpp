// The window's secret store when no keyring answers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "gtk/secret_store.hpp"

namespace gym::host {
namespace {

namespace fs = std::filesystem;

// Runs the store from makeSecretStore twice, once with the session bus variable unset and once
// with it naming a socket that does not exist, and checks that secrets land in secrets.json with
// mode 0600. SessionBus changes the variable for one loop pass and puts the earlier state back
// when it goes out of scope, so it must exist before the store is made. Fresh FileSecretStore
// objects on the same path prove that a write and an erasure reach the disk.
class SessionBus {
 public:
  explicit SessionBus(const char* address) {
    if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) saved_ = old;
    if (*address)
      ::setenv("DBUS_SESSION_BUS_ADDRESS", address, 1);
    else
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  ~SessionBus() {
    if (saved_)
      ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_->c_str(), 1);
    else
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }

 private:
  // Empty when the variable was not set before, so the destructor unsets it again instead of
  // leaving an empty value behind.
  std::optional<std::string> saved_;
};

TEST(WindowSecretStore, WithoutAKeyringSecretsStayInAnOwnerOnlyFile) {
  // No session bus at all, and a bus address nobody listens on.
  for (const char* bus : {"", "unix:path=/nonexistent/gym-no-bus"}) {
    SCOPED_TRACE(bus);
    SessionBus env(bus);
    char tmpl[] = "/tmp/gym-secrets-test-XXXXXX";
    const fs::path dir = ::mkdtemp(tmpl);
    auto store = makeSecretStore(dir);

    EXPECT_FALSE(store->get("sb-x-auth-token"));
    store->set("sb-x-auth-token", "one");
    store->set("sb-x-auth-token", "two");
    EXPECT_EQ(store->get("sb-x-auth-token"), "two");

    struct stat st {};
    ASSERT_EQ(::stat((dir / "secrets.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Browser mode reads the same file.
    EXPECT_EQ(platform::FileSecretStore(dir / "secrets.json").get("sb-x-auth-token"), "two");

    store->erase("sb-x-auth-token");
    EXPECT_FALSE(store->get("sb-x-auth-token"));
    EXPECT_FALSE(platform::FileSecretStore(dir / "secrets.json").get("sb-x-auth-token"));
    fs::remove_all(dir);
  }
}

}  // namespace
}  // namespace gym::host
