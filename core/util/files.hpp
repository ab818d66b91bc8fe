#pragma once
// Small file helpers shared by the core's modules.
#include <sys/types.h>

#include <filesystem>
#include <string>

namespace gym {

// Writes `text` to a fresh temporary file beside `path` with `mode` (applied
// regardless of the umask), flushes it to disk and renames it over `path`, so
// readers see either the old or the new content. Throws std::runtime_error
// ("cannot write <path>: <reason>") on failure and leaves no temporary behind.
void writeFileAtomically(const std::filesystem::path& path, const std::string& text, mode_t mode);

// Creates `dir` (and missing parents) with the directory itself accessible to
// the owner only (0700), and narrows an existing one to 0700. Throws
// std::runtime_error ("cannot create <dir>: <reason>") on failure.
void createPrivateDirectory(const std::filesystem::path& dir);

}  // namespace gym
