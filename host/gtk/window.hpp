#pragma once
#include "app/context.hpp"
#include "app/core.hpp"
#include "app/options.hpp"

namespace gym::host {

// Runs the desktop window until the application quits; returns the exit status.
int runWindow(const Context& ctx, app::CoreOptions coreOptions, const Options& options);

}  // namespace gym::host
