// Wiring of the core's modules. Each module exposes one function that
// registers its commands (and their grants) on the router; add one line here.
#include "app/modules.hpp"

#include "app/core.hpp"

namespace gym::app {

void registerModules(Core& core) {
  (void)core;
}

}  // namespace gym::app
