#pragma once
namespace gym::app {
class Core;
// Registers every module's commands and grants with the core's router.
void registerModules(Core& core);
}  // namespace gym::app
