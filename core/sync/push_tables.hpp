#pragma once
// The twenty push configurations of the desktop, in push order, and the value
// rules of their payloads.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sync/engine.hpp"

namespace gym::sync {

const std::vector<PushTableConfig>& PUSH_TABLES();

// ISO-8601 UTC text with milliseconds of a Unix-seconds value.
std::string isoFromSeconds(std::int64_t seconds);
nlohmann::json isoFromSecondsOrNull(const nlohmann::json& seconds);
// true exactly when the stored value is 1.
bool boolFromStored(const nlohmann::json& value);

}  // namespace gym::sync
