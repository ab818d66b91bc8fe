#pragma once
// GTK/GIO implementations of the core's platform interfaces. Calls arrive on
// the core thread; everything that touches GTK is moved to the main thread.
#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <vector>

#include "platform/platform.hpp"

namespace gym::host {

// Records the calling thread as the GTK main thread.
void markMainThread();
// Runs `fn` on the GTK main thread (at once when already there).
void runOnMain(std::function<void()> fn);
// Runs `fn` on the main thread and waits for it; rethrows its exception.
void runOnMainAndWait(const std::function<void()>& fn);

struct GtkPlatformHooks {
  std::function<GtkWindow*()> window;  // the main window (or null)
  GApplication* app = nullptr;
  std::filesystem::path executable;     // for a restart: the installed program
  std::vector<std::string> argv;        // and its arguments
  std::function<void()> beforeRestart;  // releases what the next instance needs
};

std::shared_ptr<platform::Platform> makeGtkPlatform(GtkPlatformHooks hooks);

}  // namespace gym::host
