#pragma once
// The reset registry of the domain stores. Each domain store registers the
// function that puts it back to its initial state under its store name;
// resetDomainStores() runs them at sign-out and after the owner guard wiped
// the local data, so that no store keeps rows of another user.
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace gym::stores {

// The stores resetDomainStores() resets first, in this order; stores
// registered under other names follow in registration order.
inline const std::vector<std::string> kDomainResetOrder{"gymStore",   "clientStore",  "staffStore",   "inviteStore",
                                                        "classStore", "financeStore", "routineStore", "servicesStore"};

// Not domain stores, but reset by the session through the same registry: the
// inbox store (reset at sign-out and when the session is lost) and the inbox
// wipe (sign-out).
inline constexpr const char* kInboxStore = "inboxStore";
inline constexpr const char* kServicesStore = "servicesStore";

class DomainStoreRegistry {
 public:
  using Reset = std::function<void()>;

  // Registers (or replaces) the reset of a store.
  void add(const std::string& storeName, Reset reset);
  void remove(const std::string& storeName);
  bool has(const std::string& storeName) const;

  // Every domain store to its initial state (the inbox store is not one).
  // A failing reset is logged and does not stop the others.
  void resetDomainStores() const;
  // One store by name; nothing when it is not registered.
  void reset(const std::string& storeName) const;

  // The inbox wipe (deletes the stored notifications); none until the inbox
  // registers it. Throws what the wipe throws.
  void setInboxWipe(std::function<void()> wipe) { inboxWipe_ = std::move(wipe); }
  void wipeInbox() const {
    if (inboxWipe_) inboxWipe_();
  }

 private:
  std::vector<std::pair<std::string, Reset>> resets_;
  std::function<void()> inboxWipe_;
};

}  // namespace gym::stores
