/*
 * Keeps the named resets in registration order and runs each behind a guard that logs a
 * std::exception and lets the remaining ones go on.
 */
#include "stores/domain_stores.hpp"

#include <algorithm>
#include <exception>

#include <spdlog/spdlog.h>

namespace gym::stores {

namespace {
void runReset(const std::string& name, const DomainStoreRegistry::Reset& reset) {
  try {
    reset();
  } catch (const std::exception& e) {
    spdlog::error("[auth] could not reset {}: {}", name, e.what());
  }
}
}  // namespace

void DomainStoreRegistry::add(const std::string& storeName, Reset reset) {
  for (auto& [name, fn] : resets_)
    if (name == storeName) {
      // Replacing in place keeps the store's position in the registration order.
      fn = std::move(reset);
      return;
    }
  resets_.emplace_back(storeName, std::move(reset));
}

void DomainStoreRegistry::remove(const std::string& storeName) {
  std::erase_if(resets_, [&](const auto& entry) { return entry.first == storeName; });
}

bool DomainStoreRegistry::has(const std::string& storeName) const {
  return std::any_of(resets_.begin(), resets_.end(), [&](const auto& e) { return e.first == storeName; });
}

void DomainStoreRegistry::resetDomainStores() const {
  // Copy: a reset may register or remove.
  auto entries = resets_;
  for (const auto& name : kDomainResetOrder)
    for (const auto& [n, fn] : entries)
      if (n == name) runReset(n, fn);
  for (const auto& [n, fn] : entries) {
    // The inbox store is reset only by name, through reset().
    if (n == kInboxStore) continue;
    // These already ran in the first pass.
    if (std::find(kDomainResetOrder.begin(), kDomainResetOrder.end(), n) != kDomainResetOrder.end()) continue;
    runReset(n, fn);
  }
}

void DomainStoreRegistry::reset(const std::string& storeName) const {
  for (const auto& [n, fn] : resets_)
    if (n == storeName) {
      // The copy keeps the function alive while it runs, even if it removes or replaces its own
      // entry.
      auto copy = fn;
      runReset(n, copy);
      return;
    }
}

}  // namespace gym::stores
