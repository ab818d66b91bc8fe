/*
 * Copies backend rows into local records column by column through three typed readers, text, flag
 * and instant, which all look the column up with field. A column of the wrong JSON type is treated
 * like a missing one, so a bad value never throws and never stops the other columns from being
 * read. The functions keep no state between calls.
 */
#include "backend/mappers.hpp"

#include <chrono>

#include "rules/dates.hpp"

namespace gym::backend {

namespace {

// Gives one answer, nullptr, for a row that is not an object, a missing column and a JSON null.
// The pointer leads into the row, so it is valid only while the row lives unchanged.
const Json* field(const Json& row, const char* name) {
  if (!row.is_object()) return nullptr;
  auto it = row.find(name);
  return it == row.end() || it->is_null() ? nullptr : &*it;
}

// Does not convert: a numeric id such as 42 leaves the field unset instead of becoming "42".
std::optional<std::string> text(const Json& row, const char* name) {
  const Json* v = field(row, name);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Unset stays distinct from false, and neither 1 nor "true" counts as a boolean.
std::optional<bool> flag(const Json& row, const char* name) {
  const Json* v = field(row, name);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<db::Instant> instant(const Json& row, const char* name) {
  const Json* v = field(row, name);
  if (!v || !v->is_string()) return std::nullopt;
  const auto ms = rules::parseIsoInstant(v->get_ref<const std::string&>());
  if (!ms) return std::nullopt;
  return db::Instant(std::chrono::milliseconds(*ms));
}

}  // namespace

db::Gym gymFromRow(const Json& row) {
  db::Gym g;
  g.id = text(row, "id");
  g.name = text(row, "name");
  g.slug = text(row, "slug");
  g.description = text(row, "description");
  g.logoUrl = text(row, "logo_url");
  g.address = text(row, "address");
  g.city = text(row, "city");
  g.country = text(row, "country");
  g.phone = text(row, "phone");
  g.email = text(row, "email");
  g.currency = text(row, "currency");
  g.timezone = text(row, "timezone");
  g.practitionersCanCollectPayments = flag(row, "practitioners_can_collect_payments");
  g.isPublic = flag(row, "is_public");
  g.createdAt = instant(row, "created_at");
  g.updatedAt = instant(row, "updated_at");
  return g;
}

db::GymMembership membershipFromRow(const Json& row) {
  db::GymMembership m;
  m.id = text(row, "id");
  m.gymId = text(row, "gym_id");
  m.profileId = text(row, "profile_id");
  m.role = text(row, "role");
  m.status = text(row, "status");
  m.joinedAt = instant(row, "joined_at");
  m.expiresAt = instant(row, "expires_at");
  m.createdAt = instant(row, "created_at");
  m.updatedAt = instant(row, "updated_at");
  return m;
}

db::Profile profileFromRow(const Json& row) {
  db::Profile p;
  p.id = text(row, "id");
  p.email = text(row, "email");
  p.fullName = text(row, "full_name");
  p.role = text(row, "role");
  p.avatarUrl = text(row, "avatar_url");
  p.phone = text(row, "phone");
  p.language = text(row, "language");
  const Json* prefs = field(row, "notification_prefs");
  // Any non-null value is dumped as it stands, without a check that it is an object: {"a": true}
  // is stored as {"a":true}, and an array as the text of that array.
  p.notificationPrefs = prefs ? prefs->dump() : std::string("{}");
  p.createdAt = instant(row, "created_at");
  p.updatedAt = instant(row, "updated_at");
  return p;
}

}  // namespace gym::backend
