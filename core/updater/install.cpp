/*
 * Unpacks a release archive beside the installed application and swaps the two folders by
 * renaming. installArchive() drives the work: it creates a staging folder, has unpackArchive()
 * fill and check it, then exchanges it with the root and keeps the old tree under the name from
 * previousVersionPath(). Staging, root and previous version share one parent folder, which lets
 * plain renames move them. installationRoot() finds the folder from the running executable, and
 * removePreviousVersion() clears the old tree later. Errors that stop the work are thrown as
 * exceptions, while trouble with the old tree after a successful exchange is only logged.
 */
#include "updater/install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <spdlog/spdlog.h>

namespace gym::updater {

namespace fs = std::filesystem;

namespace {

// Splits a relative archive path into its components, refusing absolute
// paths and "..". "." components and a leading "./" are dropped.
std::vector<std::string> safeComponents(const std::string& path, const char* what) {
  if (path.empty()) throw InstallError(std::string("archive entry with an empty ") + what);
  if (path[0] == '/') throw InstallError("archive entry with an absolute path: " + path);
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The bound includes path.size(), so a trailing slash yields one last empty part, which is
  // dropped: "./bin//x/" gives bin and x, and "./" gives nothing.
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    std::string part = path.substr(start, slash - start);
    if (part == "..") throw InstallError("archive entry leading outside the archive: " + path);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = slash + 1;
  }
  return parts;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

// A symbolic link at `entry` (components) pointing to `target` must resolve,
// lexically, inside the unpacked tree.
void checkLinkTarget(const std::vector<std::string>& entry, const std::string& target) {
  if (target.empty() || target[0] == '/') throw InstallError("archive link leading outside the archive: " + target);
  // A link target counts from the folder that holds the link, so the link's own name is left off.
  // The entry must have at least one component, which the caller ensures by skipping empty ones.
  std::vector<std::string> at(entry.begin(), entry.end() - 1);
  std::size_t start = 0;
  while (start <= target.size()) {
    auto slash = target.find('/', start);
    if (slash == std::string::npos) slash = target.size();
    std::string part = target.substr(start, slash - start);
    if (part == "..") {
      // For the link bin/a, the target "../share/x" empties the list and then gives share/x, while
      // "../../x" finds nothing left to remove and is refused.
      if (at.empty()) throw InstallError("archive link leading outside the archive: " + target);
      at.pop_back();
    } else if (!part.empty() && part != ".") {
      at.push_back(part);
    }
    start = slash + 1;
  }
}

// Used as a unique_ptr deleter, so the handle is also released when a check throws part-way
// through the archive.
struct ReadCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteCloser {
  void operator()(archive* a) const { archive_write_free(a); }
};

std::string errorOf(archive* a) {
  // libarchive returns null when no message is set, and building a string from null is undefined.
  const char* e = archive_error_string(a);
  return e ? e : "unknown error";
}

}  // namespace

// Copies entries one by one from the archive reader to the disk writer, rewriting each path to lie
// below dest. Checks on an entry's name, kind and announced size come before its header is
// written; the links are checked once more on disk at the end. A throw leaves the files written so
// far in dest.
void unpackArchive(const fs::path& archivePath, const fs::path& dest, std::uint64_t maxBytes) {
  std::unique_ptr<archive, ReadCloser> in(archive_read_new());
  archive_read_support_filter_all(in.get());
  archive_read_support_format_tar(in.get());
  archive_read_support_format_gnutar(in.get());
  if (archive_read_open_filename(in.get(), archivePath.c_str(), 1 << 16) != ARCHIVE_OK)
    throw InstallError("cannot open the update archive: " + errorOf(in.get()));

  std::unique_ptr<archive, WriteCloser> out(archive_write_disk_new());
  // Paths are checked above and written below `dest` as absolute paths;
  // nothing is written through a link.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                ARCHIVE_EXTRACT_NO_OVERWRITE);

  const std::string base = dest.string();
  std::uint64_t total = 0;
  std::size_t entries = 0;
  archive_entry* entry = nullptr;
  while (true) {
    int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // Warnings count as damage too, since anything but ARCHIVE_OK ends the unpacking.
    if (r != ARCHIVE_OK) throw InstallError("the update archive is damaged: " + errorOf(in.get()));
    const char* name = archive_entry_pathname(entry);
    auto parts = safeComponents(name ? name : "", "path");
    if (parts.empty()) continue;  // the archive's own top folder "./"

    const auto type = archive_entry_filetype(entry);
    const char* hard = archive_entry_hardlink(entry);
    if (hard) {
      auto target = safeComponents(hard, "link target");
      if (target.empty()) throw InstallError("archive hard link to the archive's top folder");
      // A hard link names its target from the top of the archive, not from the link's folder, so
      // it needs the same base as the entries. Symbolic links keep their relative text and still
      // work after the staging folder is renamed.
      archive_entry_copy_hardlink(entry, (base + "/" + join(target)).c_str());
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      checkLinkTarget(parts, target ? target : "");
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      throw InstallError("archive entry of an unsupported kind: " + join(parts));
    }
    if (type == AE_IFREG && archive_entry_size_is_set(entry)) {
      // Adds up the announced sizes before the entry's content is written. With a limit of 100,
      // files of 60 and 50 stop at the second header.
      total += static_cast<std::uint64_t>(std::max<la_int64_t>(0, archive_entry_size(entry)));
      if (total > maxBytes) throw InstallError("the update archive unpacks to more than the allowed size");
    }
    // No set-id bits, nothing writable by others.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
    archive_entry_copy_pathname(entry, (base + "/" + join(parts)).c_str());

    if (archive_write_header(out.get(), entry) != ARCHIVE_OK)
      throw InstallError("cannot unpack " + join(parts) + ": " + errorOf(out.get()));
    // A hard link shares the content of its target, so there is no data to copy for it.
    if (type == AE_IFREG && !hard) {
      const void* buffer = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      while (true) {
        int rr = archive_read_data_block(in.get(), &buffer, &size, &offset);
        if (rr == ARCHIVE_EOF) break;
        if (rr != ARCHIVE_OK) throw InstallError("the update archive is damaged: " + errorOf(in.get()));
        // The offset is passed on because blocks of a sparse file can leave gaps between them.
        if (archive_write_data_block(out.get(), buffer, size, offset) != ARCHIVE_OK)
          throw InstallError("cannot unpack " + join(parts) + ": " + errorOf(out.get()));
      }
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK)
      throw InstallError("cannot unpack " + join(parts) + ": " + errorOf(out.get()));
    ++entries;
  }
  // Closed explicitly because the writer applies delayed folder permissions and times here, and
  // the deleter would discard an error.
  if (archive_write_close(out.get()) != ARCHIVE_OK)
    throw InstallError("cannot finish unpacking: " + errorOf(out.get()));
  // An archive holding only its own top folder counts as empty, since that entry is skipped before
  // the count.
  if (entries == 0) throw InstallError("the update archive is empty");

  // A link may lead through another link ("a -> .", "b -> a/.."): what
  // counts is where each one resolves on disk.
  std::error_code ec;
  // dest itself may be reached through a link, so the comparison needs its resolved form.
  const fs::path top = fs::canonical(dest);
  // The iterator does not descend into linked folders, so a link that leads back up cannot make
  // the walk endless.
  for (auto it = fs::recursive_directory_iterator(dest, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_symlink()) continue;
    fs::path resolved = fs::weakly_canonical(it->path(), ec);
    if (ec) throw InstallError("archive link that cannot be resolved: " + it->path().string());
    auto rel = resolved.lexically_relative(top);
    // With the top at /opt/s, a link resolving to /etc/p gives ../../etc/p and is refused, while
    // /opt/s/bin gives bin and passes.
    if (rel.empty() || *rel.begin() == "..")
      throw InstallError("archive link leading outside the archive: " + it->path().lexically_relative(dest).string());
  }
  if (ec) throw InstallError("cannot check the unpacked files: " + ec.message());
}

fs::path installationRoot(const fs::path& exe) {
  std::error_code ec;
  // Resolves links first, so starting the program through a link elsewhere still finds the real
  // folder.
  fs::path resolved = fs::weakly_canonical(exe, ec);
  if (ec) resolved = exe;
  // Two levels up: /opt/gym/bin/gym-desktop gives /opt/gym. An executable directly in /bin would
  // give the file system root, which is refused.
  fs::path root = resolved.parent_path().parent_path();
  if (resolved.parent_path().filename() != "bin" || root.empty() || root == root.root_path())
    throw InstallError("the application is not installed in a folder of its own");
  if (!fs::is_regular_file(root / kMarker, ec))
    throw InstallError("the application is not installed in a folder of its own (" + root.string() + ")");
  // A shared prefix (/usr/local, say) is never swapped: the folder holds only
  // what a release lays out.
  auto only = [&](const fs::path& dir, std::initializer_list<const char*> names) {
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      auto name = entry.path().filename().string();
      // Hidden entries are tolerated at both levels; any other name not listed causes a throw.
      if (name.rfind(".", 0) == 0) continue;
      if (std::find_if(names.begin(), names.end(), [&](const char* n) { return name == n; }) == names.end())
        throw InstallError("the application is not installed in a folder of its own (" + root.string() + " holds " +
                           name + ")");
    }
  };
  only(root, {"bin", "share"});
  only(root / "bin", {"gym-desktop"});
  return root;
}

fs::path previousVersionPath(const fs::path& root) {
  return root.parent_path() / ("." + root.filename().string() + ".previous");
}

bool canReplace(const fs::path& root) {
  // Renaming a folder changes its parent, so the parent must be writable and searchable as well.
  return ::access(root.parent_path().c_str(), W_OK | X_OK) == 0 && ::access(root.c_str(), W_OK) == 0;
}

void installArchive(const fs::path& archive, const fs::path& root, std::uint64_t maxBytes) {
  if (!fs::is_directory(root)) throw InstallError("the installation folder is missing: " + root.string());
  // For /opt/gym this gives /opt/.gym.staging-XXXXXX. Lying in the same parent folder, it can
  // normally be renamed onto the root without copying.
  std::string pattern = (root.parent_path() / ("." + root.filename().string() + ".staging-XXXXXX")).string();
  // mkdtemp replaces the X characters in place, so it needs a writable buffer ending in a null
  // byte.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data()))
    throw InstallError("cannot create the staging folder beside " + root.string() + ": " + std::strerror(errno));
  fs::path staging(buf.data());
  std::error_code ec;
  try {
    unpackArchive(archive, staging, maxBytes);
    // Checked before the installed version is touched. The chmod that follows is needed because
    // mkdtemp creates the folder with mode 0700, which would shut out other users after the swap.
    if (!fs::is_regular_file(staging / kExecutable) || !fs::is_regular_file(staging / kMarker))
      throw InstallError("the update archive is not an installation of the application");
    ::chmod(staging.c_str(), 0755);
    // A previous version still kept belongs to a version that has since started.
    fs::remove_all(previousVersionPath(root), ec);
    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, root.c_str(), RENAME_EXCHANGE) == 0) {
      // `staging` now holds the old tree.
      if (::rename(staging.c_str(), previousVersionPath(root).c_str()) != 0) {
        // The new version is already in place, so losing the old tree is no reason to report a
        // failed install.
        spdlog::warn("[updater] could not keep the previous version: {}", std::strerror(errno));
        fs::remove_all(staging, ec);
      }
      return;
    }
    // These two codes mean that the exchange is not supported, and lead on to the two renames; any
    // other error is final.
    if (errno != EINVAL && errno != ENOSYS)
      throw InstallError("cannot swap in the new version: " + std::string(std::strerror(errno)));
    // No atomic exchange on this file system: two renames, undone on failure.
    if (::rename(root.c_str(), previousVersionPath(root).c_str()) != 0)
      throw InstallError("cannot move the installed version aside: " + std::string(std::strerror(errno)));
    if (::rename(staging.c_str(), root.c_str()) != 0) {
      // Saved first, because the rename that puts the old version back can overwrite errno.
      int err = errno;
      ::rename(previousVersionPath(root).c_str(), root.c_str());
      throw InstallError("cannot move the new version into place: " + std::string(std::strerror(err)));
    }
  } catch (...) {
    // Uses the error code form so that a failed cleanup cannot replace the exception being passed
    // on.
    fs::remove_all(staging, ec);
    throw;
  }
}

void removePreviousVersion(const fs::path& root) {
  auto previous = previousVersionPath(root);
  std::error_code ec;
  if (!fs::exists(previous, ec)) return;
  fs::remove_all(previous, ec);
  if (ec)
    spdlog::warn("[updater] could not remove the previous version {}: {}", previous.string(), ec.message());
  else
    spdlog::info("[updater] removed the previous version");
}

}  // namespace gym::updater
