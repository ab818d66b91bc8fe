#include "backend/mappers.hpp"

#include <utility>

namespace gym::backend {

namespace {
void copy(const Json& row, Json& out, const char* from, const char* to) {
  if (!row.is_object()) return;
  auto it = row.find(from);
  if (it != row.end()) out[to] = *it;
}
}  // namespace

Json gymFromRow(const Json& row) {
  Json g = Json::object();
  for (const char* f :
       {"id", "name", "slug", "description", "address", "city", "country", "phone", "email", "currency"})
    copy(row, g, f, f);
  copy(row, g, "logo_url", "logoUrl");
  if (row.is_object() && row.contains("timezone") && !row["timezone"].is_null()) g["timezone"] = row["timezone"];
  const bool collect = row.is_object() && row.contains("practitioners_can_collect_payments") &&
                       row["practitioners_can_collect_payments"].is_boolean() &&
                       row["practitioners_can_collect_payments"].get<bool>();
  g["practitionersCanCollectPayments"] = collect;
  copy(row, g, "is_public", "isPublic");
  copy(row, g, "created_at", "createdAt");
  copy(row, g, "updated_at", "updatedAt");
  return g;
}

Json membershipFromRow(const Json& row) {
  Json m = Json::object();
  for (const char* f : {"id", "role", "status"}) copy(row, m, f, f);
  copy(row, m, "gym_id", "gymId");
  copy(row, m, "profile_id", "profileId");
  copy(row, m, "joined_at", "joinedAt");
  copy(row, m, "expires_at", "expiresAt");
  copy(row, m, "created_at", "createdAt");
  copy(row, m, "updated_at", "updatedAt");
  return m;
}

Json profileFromRow(const Json& row) {
  Json p = Json::object();
  for (const char* f : {"id", "email", "role", "phone", "language"}) copy(row, p, f, f);
  copy(row, p, "full_name", "fullName");
  copy(row, p, "avatar_url", "avatarUrl");
  Json prefs = Json::object();
  if (row.is_object() && row.contains("notification_prefs") && !row["notification_prefs"].is_null())
    prefs = row["notification_prefs"];
  p["notificationPrefs"] = prefs;
  copy(row, p, "created_at", "createdAt");
  copy(row, p, "updated_at", "updatedAt");
  return p;
}

}  // namespace gym::backend
