#pragma once
// Backend rows (snake_case) of gyms, gym_memberships and profiles turned into
// the records the stores hold (camelCase). No validation: a missing field stays
// absent, except the defaults noted below.
#include <nlohmann/json.hpp>

namespace gym::backend {

using Json = nlohmann::json;

// timezone null -> absent; practitionersCanCollectPayments null/absent -> false.
Json gymFromRow(const Json& row);
Json membershipFromRow(const Json& row);
// notificationPrefs null/absent -> {}.
Json profileFromRow(const Json& row);

}  // namespace gym::backend
