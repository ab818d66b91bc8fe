#pragma once
#include "app.hpp"

namespace standin {
// Serves until SIGINT/SIGTERM.
int runServer(App& app);
}  // namespace standin
