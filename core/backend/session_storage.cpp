/*
 * Keeps session values in a map for the life of the object; an unknown key loads as nullopt, and
 * removing one does nothing.
 */
#include "backend/session_storage.hpp"

namespace gym::backend {

std::optional<std::string> MemorySessionStorage::load(const std::string& key) {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}
void MemorySessionStorage::save(const std::string& key, const std::string& value) { values_[key] = value; }
void MemorySessionStorage::remove(const std::string& key) { values_.erase(key); }

}  // namespace gym::backend
