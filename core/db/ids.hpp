#pragma once
#include <string>

namespace gym::db {

// A new version-4 UUID, lower-case 8-4-4-4-12, from the cryptographic
// random source.
std::string newId();

}  // namespace gym::db
