#pragma once
// Objects the core keeps alive on behalf of the page, identified by a numeric
// `rid` ("plugin:resources|close" releases one). Used on the core thread only.
#include <any>
#include <map>
#include <optional>

namespace gym::bridge {

class ResourceTable {
 public:
  long long add(std::any value) {
    long long rid = next_++;
    items_.emplace(rid, std::move(value));
    return rid;
  }
  std::any* get(long long rid) {
    auto it = items_.find(rid);
    return it == items_.end() ? nullptr : &it->second;
  }
  bool close(long long rid) { return items_.erase(rid) != 0; }
  std::size_t size() const { return items_.size(); }

 private:
  long long next_ = 1;
  std::map<long long, std::any> items_;
};

}  // namespace gym::bridge
