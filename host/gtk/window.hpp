#pragma once
#include "app/context.hpp"
#include "app/core.hpp"
#include "app/instance.hpp"
#include "app/options.hpp"

namespace gym::host {

// Runs the desktop window until the application quits; returns the exit status.
// `lock` makes this process the instance of the configuration directory.
int runWindow(const Context& ctx, app::CoreOptions coreOptions, const Options& options, const InstanceLock& lock);

}  // namespace gym::host
