/*
 * Supplies the plain Linux versions of the desktop services, plus two small JSON-backed text
 * stores. `fillDefaults` puts them into whichever members of a Platform the host left null. The
 * stores share their file format but not their timing: secrets are read from disk on every call,
 * while preferences are read once and then served from memory. Both replace the whole file on a
 * write and hold their mutex throughout.
 */
#include "platform/platform.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "util/files.hpp"
#include "util/json.hpp"

extern char** environ;

namespace gym::platform {

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as empty text, the same as an empty file.
std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

void AtomicFileWriter::writeText(const fs::path& path, const std::string& text) {
  struct stat st {};
  mode_t mode = 0644;
  // The mask drops the file type bits and keeps the permissions: 0100600 becomes 0600. Replacing
  // an existing file thus keeps its mode, and a new one gets 0644.
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  writeFileAtomically(path, text, mode);
}

void XdgOpener::open(const std::string& url) {
  const char* argv[] = {"xdg-open", url.c_str(), nullptr};
  pid_t pid = 0;
  // The URL is passed as a single argument, so characters such as "&" have no special effect.
  // Success means that the program was started, not that the URL was opened.
  if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
    throw std::runtime_error("no system opener available");
  // Reap it without waiting on the caller's thread.
  std::thread([pid] {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }).detach();
}

// Reports through the callback, before returning, and does not throw.
void NoSaveDialog::save(const SaveRequest&, Done done) {
  done(std::nullopt, std::make_exception_ptr(std::runtime_error("the save panel needs the desktop window")));
}

void NoProcessControl::restart() { throw std::runtime_error("restart needs the desktop window"); }

// Returns by exception only; on success the process image is replaced. Both checks come before
// `before_`, so a missing or non-executable program is reported while nothing has been wound down.
void ExecProcessControl::restart() {
  if (executable_.empty()) throw std::runtime_error("cannot restart the application: its program is unknown");
  if (::access(executable_.c_str(), X_OK) != 0)
    throw std::runtime_error("cannot restart the application: " + executable_.string() + " is not runnable");
  if (before_) before_();
  // Nothing open in this image is handed to the next one.
  std::error_code ec;
  // The descriptors are listed first and changed afterwards, since the directory walk itself uses
  // one.
  std::vector<int> fds;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    try {
      fds.push_back(std::stoi(entry.path().filename().string()));
    } catch (const std::exception&) {
    }
  }
  // Descriptors are marked and not closed, so they remain usable here if the exec fails.
  for (int fd : fds)
    if (fd > 2) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
  std::vector<char*> args;
  for (auto& a : argv_) args.push_back(a.data());
  // execv finds the end of the argument list by this null; the other pointers refer to the strings
  // in `argv_`.
  args.push_back(nullptr);
  ::execv(executable_.c_str(), args.data());
  throw std::runtime_error(std::string("cannot restart the application: ") + std::strerror(errno));
}

fs::path currentExecutable() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  // An empty path makes `ExecProcessControl::restart` refuse with its "unknown" message.
  return ec ? fs::path() : exe;
}

// Only the title is logged; the body is dropped.
void LogNotifier::notify(const std::string& title, const std::string&) { spdlog::info("[notification] {}", title); }

// Missing, empty or unparsable text and a top level that is not an object all give an empty map;
// values that are not strings are left out. Callers hold `mutex_`.
std::map<std::string, std::string> FileSecretStore::load() const {
  std::string text = readFile(file_);
  std::map<std::string, std::string> out;
  if (text.empty()) return out;
  auto j = gym::parseJsonOrDiscarded(text);
  if (!j.is_object()) return out;
  for (auto& [k, v] : j.items())
    if (v.is_string()) out[k] = v.get<std::string>();
  return out;
}

void FileSecretStore::store(const std::map<std::string, std::string>& values) const {
  createPrivateDirectory(file_.parent_path());
  writeFileAtomically(file_, nlohmann::json(values).dump(), 0600);
}

std::optional<std::string> FileSecretStore::get(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto values = load();
  auto it = values.find(key);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

void FileSecretStore::set(const std::string& key, const std::string& value) {
  // The lock spans the load, the change and the store; otherwise two calls on this object could
  // each load the old map and the later store would drop the other's key.
  std::lock_guard lock(mutex_);
  auto values = load();
  values[key] = value;
  store(values);
}

void FileSecretStore::erase(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto values = load();
  // An absent key causes no write.
  if (values.erase(key)) store(values);
}

// The only read of the file: later edits made by others are not seen, and the next save replaces
// them with the map held here.
PreferenceFile::PreferenceFile(fs::path file) : file_(std::move(file)) {
  std::string text = readFile(file_);
  if (text.empty()) return;
  auto j = gym::parseJsonOrDiscarded(text);
  if (!j.is_object()) {
    spdlog::warn("[preferences] ignoring unreadable file {}", file_.string());
    return;
  }
  for (auto& [k, v] : j.items())
    if (v.is_string()) values_[k] = v.get<std::string>();
}

std::optional<std::string> PreferenceFile::get(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

void PreferenceFile::set(const std::string& key, const std::string& value) {
  std::lock_guard lock(mutex_);
  values_[key] = value;
  save();
}

void PreferenceFile::erase(const std::string& key) {
  std::lock_guard lock(mutex_);
  if (values_.erase(key)) save();
}

// Callers must already hold `mutex_`; locking it here again would deadlock.
void PreferenceFile::save() const {
  createPrivateDirectory(file_.parent_path());
  writeFileAtomically(file_, nlohmann::json(values_).dump(2), 0600);
}

// Members already set are kept, so a host installs its own services before this call. After it no
// member is null, which lets the command handlers use them unchecked.
void Platform::fillDefaults(const fs::path& configDir) {
  if (!opener) opener = std::make_shared<XdgOpener>();
  if (!notifier) notifier = std::make_shared<LogNotifier>();
  if (!saveDialog) saveDialog = std::make_shared<NoSaveDialog>();
  if (!fileWriter) fileWriter = std::make_shared<AtomicFileWriter>();
  if (!process) process = std::make_shared<NoProcessControl>();
  if (!theme) theme = std::make_shared<NoWindowTheme>();
  if (!connectivity) connectivity = std::make_shared<AlwaysOnline>();
  if (!secrets) secrets = std::make_shared<FileSecretStore>(configDir / "secrets.json");
}

// Decodes bytes in one pass: "%41" is 4 * 16 + 1 = 65, the letter "A", and "%2541" becomes "%41",
// not "A". A "+" stays a plus.
std::string percentDecode(const std::string& text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // A position past the end counts as a bad digit, so a trailing "%" or "%4" throws.
    int hi = i + 1 < text.size() ? hex(text[i + 1]) : -1;
    int lo = i + 2 < text.size() ? hex(text[i + 2]) : -1;
    if (hi < 0 || lo < 0) throw std::invalid_argument("bad percent escape");
    out += static_cast<char>(hi * 16 + lo);
    // Skips the two digits; the loop's own increment passes the percent sign.
    i += 2;
  }
  return out;
}

}  // namespace gym::platform
