#pragma once
#include <filesystem>
#include <memory>

#include "platform/platform.hpp"

namespace gym::host {

// The system keyring when one answers, else an owner-only file in the
// configuration directory. Nothing is asked of the keyring before the first
// use (on the core thread), so start-up never waits for it; when it does not
// answer, this and every later call use the file. Entries are kept apart per
// configuration directory.
std::shared_ptr<platform::SecretStore> makeSecretStore(const std::filesystem::path& configDir);

}  // namespace gym::host
