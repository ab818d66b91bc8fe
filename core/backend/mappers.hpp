#pragma once
// Backend rows (snake_case) of gyms, gym_memberships and profiles turned into
// the typed records of the local tables, the form the stores hold them in.
// No validation: a missing or null column leaves the field unset; times
// (ISO-8601 text with an offset) become instants, unset when unreadable.
#include <nlohmann/json.hpp>

#include "db/records.hpp"

namespace gym::backend {

using Json = nlohmann::json;

db::Gym gymFromRow(const Json& row);
db::GymMembership membershipFromRow(const Json& row);
// notificationPrefs: the JSON text of the column's object ("{}" when null or absent).
db::Profile profileFromRow(const Json& row);

}  // namespace gym::backend
