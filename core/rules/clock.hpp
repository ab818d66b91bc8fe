#pragma once
// The clock the rules read: "now" and the device's time zone. Stores take a
// Clock so that tests can pin both.
#include <cstdint>
#include <string>

namespace gym::rules {

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since the Unix epoch.
  virtual std::int64_t nowMs() const = 0;
  // IANA name of the device's time zone.
  virtual std::string localZone() const = 0;
};

// The real clock: system time and the host's time zone.
const Clock& systemClock();

// A clock that shows what it is told; for tests and previews.
class FixedClock : public Clock {
 public:
  explicit FixedClock(std::int64_t nowMs = 0, std::string zone = "UTC") : now_(nowMs), zone_(std::move(zone)) {}
  std::int64_t nowMs() const override { return now_; }
  std::string localZone() const override { return zone_; }
  void set(std::int64_t nowMs) { now_ = nowMs; }
  void advance(std::int64_t ms) { now_ += ms; }
  void setZone(std::string zone) { zone_ = std::move(zone); }

 private:
  std::int64_t now_;
  std::string zone_;
};

}  // namespace gym::rules
