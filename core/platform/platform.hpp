#pragma once
// What the core needs from the desktop, behind small interfaces. The window
// host implements them with GTK/GIO; browser mode and tests use the plain
// implementations below (or their own fakes).
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace gym::platform {

// Opens a URL (or mail/telephone address) with the system's default handler.
// Throws on failure.
class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  virtual void open(const std::string& url) = 0;
};

// System notifications.
class Notifier {
 public:
  virtual ~Notifier() = default;
  // true, false, or nullopt while the user has not decided.
  virtual std::optional<bool> permissionGranted() = 0;
  // "granted", "denied", "prompt" or "prompt-with-rationale".
  virtual std::string requestPermission() = 0;
  virtual void notify(const std::string& title, const std::string& body) = 0;
};

struct SaveFilter {
  std::string name;
  std::vector<std::string> extensions;
};
struct SaveRequest {
  std::string defaultPath;
  std::vector<SaveFilter> filters;
};

// The native save panel. `done` may be called on any thread, with the chosen
// absolute path or nullopt when the user cancelled.
class SaveDialog {
 public:
  virtual ~SaveDialog() = default;
  using Done = std::function<void(std::optional<std::string> path, std::exception_ptr error)>;
  virtual void save(const SaveRequest& request, Done done) = 0;
};

// Writes a whole text file (created or replaced). Throws on failure.
class FileWriter {
 public:
  virtual ~FileWriter() = default;
  virtual void writeText(const std::filesystem::path& path, const std::string& text) = 0;
};

// Ends this process and starts the installed application again.
class ProcessControl {
 public:
  virtual ~ProcessControl() = default;
  virtual void restart() = 0;
};

// The window's native appearance: "light", "dark", or nullopt to follow the system.
class WindowTheme {
 public:
  virtual ~WindowTheme() = default;
  virtual void setTheme(const std::optional<std::string>& theme) = 0;
};

// Network reachability as the system sees it.
class Connectivity {
 public:
  virtual ~Connectivity() = default;
  virtual bool online() const = 0;
  // `onChange` may be called on any thread.
  virtual void subscribe(std::function<void(bool online)> onChange) = 0;
};

// Small secrets (the backend session). Throws when the store is unreachable.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  virtual std::optional<std::string> get(const std::string& key) = 0;
  virtual void set(const std::string& key, const std::string& value) = 0;
  virtual void erase(const std::string& key) = 0;
};

// ---- plain implementations (no desktop needed) ----------------------------

// Writes to a temporary file beside the target, then renames it into place.
class AtomicFileWriter : public FileWriter {
 public:
  void writeText(const std::filesystem::path& path, const std::string& text) override;
};

// Hands a URL to "xdg-open" (no shell involved). Used outside the window.
class XdgOpener : public UrlOpener {
 public:
  void open(const std::string& url) override;
};

// Outside the window there is no panel, theme or restart: each refuses or does nothing.
class NoSaveDialog : public SaveDialog {
 public:
  void save(const SaveRequest& request, Done done) override;
};
class NoWindowTheme : public WindowTheme {
 public:
  void setTheme(const std::optional<std::string>&) override {}
};
class NoProcessControl : public ProcessControl {
 public:
  void restart() override;
};
// Replaces this process with `executable` (the installed path taken at start,
// so an update installed meanwhile is what starts) and `argv`. `before` runs
// first; every descriptor but the standard ones is closed on exec, so the new
// image can take the same port, socket and lock.
class ExecProcessControl : public ProcessControl {
 public:
  ExecProcessControl(std::filesystem::path executable, std::vector<std::string> argv, std::function<void()> before)
      : executable_(std::move(executable)), argv_(std::move(argv)), before_(std::move(before)) {}
  void restart() override;

 private:
  std::filesystem::path executable_;
  std::vector<std::string> argv_;
  std::function<void()> before_;
};
// The running program's own file (read it at start: an update moves it).
std::filesystem::path currentExecutable();
// Linux has no permission prompt: always granted; notifications only logged.
class LogNotifier : public Notifier {
 public:
  std::optional<bool> permissionGranted() override { return true; }
  std::string requestPermission() override { return "granted"; }
  void notify(const std::string& title, const std::string& body) override;
};
class AlwaysOnline : public Connectivity {
 public:
  bool online() const override { return true; }
  void subscribe(std::function<void(bool)>) override {}
};

// Secrets in one JSON file readable only by the user (mode 0600, in a directory
// made 0700), for machines without a reachable keyring and for browser mode.
class FileSecretStore : public SecretStore {
 public:
  explicit FileSecretStore(std::filesystem::path file) : file_(std::move(file)) {}
  std::optional<std::string> get(const std::string& key) override;
  void set(const std::string& key, const std::string& value) override;
  void erase(const std::string& key) override;

 private:
  std::map<std::string, std::string> load() const;
  void store(const std::map<std::string, std::string>& values) const;
  std::filesystem::path file_;
  std::mutex mutex_;
};

// Key-value preference file (the page's former local-storage keys, kept by the
// core). Values are text; a missing or corrupt file reads as empty, and every
// write replaces the file atomically.
class PreferenceFile {
 public:
  explicit PreferenceFile(std::filesystem::path file);
  std::optional<std::string> get(const std::string& key) const;
  void set(const std::string& key, const std::string& value);
  void erase(const std::string& key);

 private:
  void save() const;
  std::filesystem::path file_;
  std::map<std::string, std::string> values_;
  mutable std::mutex mutex_;
};

// Everything together; null members mean "use the plain implementation".
struct Platform {
  std::shared_ptr<UrlOpener> opener;
  std::shared_ptr<Notifier> notifier;
  std::shared_ptr<SaveDialog> saveDialog;
  std::shared_ptr<FileWriter> fileWriter;
  std::shared_ptr<ProcessControl> process;
  std::shared_ptr<WindowTheme> theme;
  std::shared_ptr<Connectivity> connectivity;
  std::shared_ptr<SecretStore> secrets;  // null: FileSecretStore in the config dir

  // Fills every null member with its plain implementation.
  void fillDefaults(const std::filesystem::path& configDir);
};

// Decodes %XX escapes (as in the file-write "path" header); throws on a bad escape.
std::string percentDecode(const std::string& text);

}  // namespace gym::platform
