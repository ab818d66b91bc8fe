/*
 * Replaces files and prepares owner-only directories, turning each reported system error into a
 * std::runtime_error that carries the path and the system's reason. The write goes to a temporary
 * sibling first, and the target name is touched only by the final rename.
 */
#include "util/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <stdexcept>

namespace gym {

void writeFileAtomically(const std::filesystem::path& path, const std::string& text, mode_t mode) {
  auto fail = [&path](int err) {
    return std::runtime_error("cannot write " + path.string() + ": " + std::strerror(err));
  };
  std::random_device rd;
  std::filesystem::path tmp = path;
  tmp += ".tmp-" + std::to_string(rd());
  // O_EXCL turns a name that already exists into an error, so another writer's temporary is not
  // overwritten.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) throw fail(errno);
  ::fchmod(fd, mode);
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved at once, because close and unlink may change errno before the message is built.
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      throw fail(err);
    }
    // write may take fewer bytes than asked: with 10 left and 4 taken, the next round sends the
    // remaining 6.
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw fail(err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw fail(err);
  }
}

void createPrivateDirectory(const std::filesystem::path& path) {
  const auto dir = path.has_filename() ? path : path.parent_path();  // "a/b/" names "a/b"
  auto fail = [&dir](int err) {
    return std::runtime_error("cannot create " + dir.string() + ": " + std::strerror(err));
  };
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec) throw fail(ec.value());
  }
  // Created 0700 from the start (the umask can only narrow it), never widened later.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw fail(errno);
  struct stat st {};
  // mkdir's EEXIST says only that the name is taken, so stat settles whether it is a directory.
  if (::stat(dir.c_str(), &st) != 0) throw fail(errno);
  if (!S_ISDIR(st.st_mode)) throw fail(ENOTDIR);
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) throw fail(errno);
}

}  // namespace gym
