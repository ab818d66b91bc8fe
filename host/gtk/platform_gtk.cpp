/*
 * Implements the platform interfaces on GTK and GIO, and makeGtkPlatform assembles them. The
 * methods pass closures to the main thread: runOnMain where the caller does not wait,
 * runOnMainAndWait where it needs the outcome or an exception. The waiting form, when called from
 * another thread, depends on a running main loop to execute the closure.
 */
#include "gtk/platform_gtk.hpp"

#include <unistd.h>

#include <future>
#include <mutex>
#include <thread>

#include <spdlog/spdlog.h>

namespace gym::host {

namespace {

// G_SOURCE_REMOVE makes the closure run once; GLib then calls freeThunk, which deletes it.
gboolean runThunk(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  return G_SOURCE_REMOVE;
}
void freeThunk(gpointer data) { delete static_cast<std::function<void()>*>(data); }

class GioOpener : public platform::UrlOpener {
 public:
  void open(const std::string& url) override {
    // Capturing url by reference is fine because this call blocks until the closure has run, and
    // the exception thrown inside reaches the caller.
    runOnMainAndWait([&] {
      GError* error = nullptr;
      if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
        // The message is copied before g_clear_error frees the text it comes from.
        std::string message = error ? error->message : "cannot open the address";
        g_clear_error(&error);
        throw std::runtime_error(message);
      }
    });
  }
};

// Linux has no notification permission prompt: always granted.
class GioNotifier : public platform::Notifier {
 public:
  explicit GioNotifier(GApplication* app) : app_(app) {}
  std::optional<bool> permissionGranted() override { return true; }
  std::string requestPermission() override { return "granted"; }
  void notify(const std::string& title, const std::string& body) override {
    // Title and body are captured by value, since notify may return before the closure runs.
    runOnMain([app = app_, title, body] {
      GNotification* n = g_notification_new(title.c_str());
      if (!body.empty()) g_notification_set_body(n, body.c_str());
      g_application_send_notification(app, nullptr, n);
      g_object_unref(n);
    });
  }

 private:
  GApplication* app_;
};

class NativeSaveDialog : public platform::SaveDialog {
 public:
  explicit NativeSaveDialog(std::function<GtkWindow*()> window) : window_(std::move(window)) {}
  // Returns without waiting for the user; the answer arrives later through done, on the main
  // thread. The request is copied into the closure for that reason.
  void save(const platform::SaveRequest& request, Done done) override {
    runOnMain([window = window_, request, done = std::move(done)] {
      GtkFileChooserNative* native = gtk_file_chooser_native_new("Save", window ? window() : nullptr,
                                                                 GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
      GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      if (!request.defaultPath.empty()) {
        std::filesystem::path p(request.defaultPath);
        // "/home/a/plan.csv" opens /home/a with the name plan.csv filled in; a relative "plan.csv"
        // sets the name alone.
        if (p.is_absolute() && p.has_parent_path())
          gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
        gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
      }
      for (const auto& f : request.filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
        gtk_file_chooser_add_filter(chooser, filter);
      }
      // This heap copy belongs to the signal connection. The handler's unref gives up the dialog,
      // and once the connection goes with it the destroy callback deletes the copy.
      auto* cb = new Done(done);
      g_signal_connect_data(
          native, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
            auto* done = static_cast<Done*>(data);
            // Stays empty when the user cancels, and done is still called, so the caller hears of
            // both outcomes.
            std::optional<std::string> path;
            if (response == GTK_RESPONSE_ACCEPT) {
              if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                path = name;
                g_free(name);
              }
            }
            (*done)(std::move(path), nullptr);
            g_object_unref(dialog);
          }),
          cb, [](gpointer data, GClosure*) { delete static_cast<Done*>(data); }, GConnectFlags(0));
      gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
    });
  }

 private:
  std::function<GtkWindow*()> window_;
};

class GtkTheme : public platform::WindowTheme {
 public:
  GtkTheme() {
    // The system's own preference, before the window starts dark.
    runOnMainAndWait([this] {
      GtkSettings* s = gtk_settings_get_default();
      gboolean dark = FALSE;
      if (s) g_object_get(s, "gtk-application-prefer-dark-theme", &dark, nullptr);
      systemDark_ = dark;
    });
  }
  void setTheme(const std::optional<std::string>& theme) override {
    // Without a theme the value read in the constructor applies; a name other than "dark" means
    // light.
    bool dark = theme ? *theme == "dark" : systemDark_;
    runOnMainAndWait([dark] {
      if (GtkSettings* s = gtk_settings_get_default())
        g_object_set(s, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
    });
  }

 private:
  bool systemDark_ = false;
};

class GioConnectivity : public platform::Connectivity {
 public:
  GioConnectivity() {
    runOnMainAndWait([this] {
      monitor_ = g_network_monitor_get_default();
      // Written without the lock because the object is still being constructed and the signal is
      // not yet connected.
      online_ = g_network_monitor_get_network_available(monitor_);
      g_signal_connect(monitor_, "network-changed",
                       G_CALLBACK(+[](GNetworkMonitor*, gboolean available, gpointer self) {
                         static_cast<GioConnectivity*>(self)->changed(available);
                       }),
                       this);
    });
  }
  bool online() const override {
    std::lock_guard lock(mutex_);
    return online_;
  }
  void subscribe(std::function<void(bool)> onChange) override {
    // A new listener is not told the current state; it hears of the next change, and online()
    // gives the state until then.
    std::lock_guard lock(mutex_);
    listeners_.push_back(std::move(onChange));
  }

 private:
  // The signal can repeat with the same availability, so an unchanged value is dropped. Listeners
  // are copied and called after the lock is released, because one that calls online() or
  // subscribe() would otherwise block on the mutex.
  void changed(bool available) {
    std::vector<std::function<void(bool)>> listeners;
    {
      std::lock_guard lock(mutex_);
      if (online_ == available) return;
      online_ = available;
      listeners = listeners_;
    }
    for (auto& l : listeners) l(available);
  }
  GNetworkMonitor* monitor_ = nullptr;
  mutable std::mutex mutex_;
  bool online_ = true;
  std::vector<std::function<void(bool)>> listeners_;
};

}  // namespace

// On the thread that owns the default main context, fn runs before this returns; from elsewhere it
// is queued. fn must not let an exception escape, as nothing here catches it before GLib's C code.
void runOnMain(std::function<void()> fn) {
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, runThunk, new std::function<void()>(std::move(fn)),
                             freeThunk);
}

namespace {
// Starts as the thread that runs static initialisation, until markMainThread records another.
std::thread::id g_mainThread = std::this_thread::get_id();
}

void markMainThread() { g_mainThread = std::this_thread::get_id(); }

void runOnMainAndWait(const std::function<void()>& fn) {
  // Queueing and then waiting here would block the one thread able to run the closure.
  if (std::this_thread::get_id() == g_mainThread) return fn();
  // The promise is shared because std::function needs a copyable closure and a promise can only be
  // moved. fn itself can be captured by reference, since result.get() below holds the caller until
  // it has finished.
  auto done = std::make_shared<std::promise<void>>();
  auto result = done->get_future();
  runOnMain([&fn, done] {
    try {
      fn();
      done->set_value();
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  });
  result.get();
}

// GTK must be initialised first: the theme and connectivity constructors query it through
// runOnMainAndWait before this returns.
std::shared_ptr<platform::Platform> makeGtkPlatform(GtkPlatformHooks hooks) {
  auto p = std::make_shared<platform::Platform>();
  p->opener = std::make_shared<GioOpener>();
  p->notifier = std::make_shared<GioNotifier>(hooks.app);
  p->saveDialog = std::make_shared<NativeSaveDialog>(hooks.window);
  p->theme = std::make_shared<GtkTheme>();
  p->process = std::make_shared<platform::ExecProcessControl>(hooks.executable, hooks.argv, hooks.beforeRestart);
  p->connectivity = std::make_shared<GioConnectivity>();
  return p;
}

}  // namespace gym::host
