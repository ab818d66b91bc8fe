#pragma once
#include <filesystem>
#include <memory>

#include "platform/platform.hpp"

namespace gym::host {

// The system keyring when one answers, else an owner-only file in the
// configuration directory. Entries are kept apart per configuration directory.
std::shared_ptr<platform::SecretStore> makeSecretStore(const std::filesystem::path& configDir);

}  // namespace gym::host
