#pragma once
// Installation of a verified release archive on Linux.
//
// The installation folder is what `cmake --install` lays out for one prefix
// of its own (bin/gym-desktop, share/...); the marker file kMarker inside it
// says the folder belongs to the application alone. A release archive is a
// compressed tar of that tree. Installing unpacks it into a staging folder
// beside the installation and swaps the two with renames, so an interrupted
// install leaves the old version where it was. The old tree stays beside the
// installation as the previous version until the new one has started once.
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace gym::updater {

class InstallError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Relative to the installation folder.
inline constexpr const char* kMarker = "share/quorvin-gym-desktop/installation";
inline constexpr const char* kExecutable = "bin/gym-desktop";

// Unpacks a compressed tar archive into the empty folder `dest`. Regular
// files, folders and links only; an absolute path, a ".." component, a link
// leading outside `dest` or more than `maxBytes` of content is refused
// (InstallError), and what was unpacked so far is left for the caller to remove.
void unpackArchive(const std::filesystem::path& archive, const std::filesystem::path& dest, std::uint64_t maxBytes);

// The installation folder of the executable `exe` (<root>/bin/gym-desktop).
// Throws InstallError when it is not a folder of the application's own.
std::filesystem::path installationRoot(const std::filesystem::path& exe);

// Where the previous version is kept: ".<name>.previous" beside `root`.
std::filesystem::path previousVersionPath(const std::filesystem::path& root);

// Whether this process may rename entries in the folder holding `root`.
bool canReplace(const std::filesystem::path& root);

// Unpacks `archive` beside `root` and swaps it in (the previous version is
// kept). On any failure the staging folder is removed and `root` is untouched.
void installArchive(const std::filesystem::path& archive, const std::filesystem::path& root, std::uint64_t maxBytes);

// Removes the previous version kept beside `root`, if any (once the new
// version has started). Failures are only logged.
void removePreviousVersion(const std::filesystem::path& root);

}  // namespace gym::updater
