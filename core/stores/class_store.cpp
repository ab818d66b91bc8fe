#include "stores/class_store.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "bridge/commands.hpp"
#include "bridge/router.hpp"
#include "db/ids.hpp"
#include "i18n/error_mapper.hpp"
#include "i18n/i18n.hpp"
#include "rules/dates.hpp"
#include "rules/text.hpp"
#include "stores/finance_store.hpp"

namespace gym::stores {
namespace {

constexpr const char* kTag = "[classStore]";
namespace where = db::where;
using rules::OptText;

std::int64_t msOf(const std::optional<db::Instant>& t) { return t ? t->time_since_epoch().count() : 0; }
std::string isoOf(const std::optional<db::Instant>& t) { return t ? isoFromMs(msOf(t)) : std::string(); }
std::optional<int> intOf(const std::optional<std::int64_t>& v) {
  if (!v) return std::nullopt;
  return static_cast<int>(*v);
}
Json nullable(const OptText& v) { return v ? Json(*v) : Json(nullptr); }
Json nullable(const std::optional<int>& v) { return v ? Json(*v) : Json(nullptr); }

// Empty text is no value.
OptText blankToNone(const OptText& v) {
  if (!v) return std::nullopt;
  std::string t = rules::trim(*v);
  if (t.empty()) return std::nullopt;
  return t;
}

bool validStartTime(const std::string& time) { return rules::parseTimeOfDay(time).has_value(); }

void checkName(const std::string& name) {
  if (rules::trim(name).empty()) throw InputError("classes.template.nameRequired", "name");
}
void checkDuration(int minutes) {
  if (minutes <= 0) throw InputError("classes.template.invalidDuration", "durationMin");
}
// A capacity below 1 would read as a full class nobody can book.
void checkCapacity(const std::optional<int>& capacity) {
  if (capacity && *capacity < 1) throw InputError("classes.template.invalidCapacity", "maxCapacity");
}
void checkDay(const std::optional<int>& day) {
  if (!rules::isClassDay(day)) throw InputError("errors.generic", "dayOfWeek");
}
void checkTime(const std::string& time) {
  if (!validStartTime(time)) throw InputError("errors.generic", "startTime");
}
void checkDate(const std::string& date) {
  if (!rules::isDateKey(date)) throw InputError("errors.generic", "date");
}
void checkInstanceStatus(const std::string& status) {
  if (status != "scheduled" && status != "cancelled" && status != "completed")
    throw InputError("errors.generic", "status");
}

// ---- reading page values ----

OptText optionalText(const Json& v, const char* field) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) throw InputError("errors.generic", field);
  return v.get<std::string>();
}
int integer(const Json& v, const char* field, const char* key = "errors.generic") {
  if (v.is_number_integer()) return v.get<int>();
  if (v.is_number_float() && v.get<double>() == static_cast<double>(static_cast<int>(v.get<double>())))
    return static_cast<int>(v.get<double>());
  if (v.is_string()) {
    const std::string t = rules::trim(v.get<std::string>());
    if (!t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }) && t.size() < 9)
      return std::stoi(t);
  }
  throw InputError(key, field);
}
// A capacity: empty or null is none.
std::optional<int> capacityOf(const Json& v) {
  if (v.is_null() || (v.is_string() && rules::trim(v.get<std::string>()).empty())) return std::nullopt;
  return integer(v, "maxCapacity", "classes.template.invalidCapacity");
}
std::string text(const Json& v, const char* field) {
  if (!v.is_string()) throw InputError("errors.generic", field);
  return v.get<std::string>();
}

rules::ClassInstancePatch instancePatchOf(const Json& p) {
  rules::ClassInstancePatch out;
  if (p.contains("name")) out.name = text(p["name"], "name");
  if (p.contains("date")) out.date = text(p["date"], "date");
  if (p.contains("startTime")) out.startTime = text(p["startTime"], "startTime");
  if (p.contains("durationMin"))
    out.durationMin = integer(p["durationMin"], "durationMin", "classes.template.invalidDuration");
  if (p.contains("instructorId")) out.instructorId = optionalText(p["instructorId"], "instructorId");
  if (p.contains("instructorName")) out.instructorName = optionalText(p["instructorName"], "instructorName");
  if (p.contains("location")) out.location = optionalText(p["location"], "location");
  if (p.contains("maxCapacity")) out.maxCapacity = capacityOf(p["maxCapacity"]);
  return out;
}

// The record fields of an instance patch, checked; instructor normalised.
db::Row instanceSet(rules::ClassInstancePatch patch) {
  if (patch.name) checkName(*patch.name);
  if (patch.name) patch.name = rules::trim(*patch.name);
  if (patch.date) checkDate(*patch.date);
  if (patch.startTime) checkTime(*patch.startTime);
  if (patch.durationMin) checkDuration(*patch.durationMin);
  if (patch.maxCapacity) checkCapacity(*patch.maxCapacity);
  if (patch.location) patch.location = blankToNone(*patch.location);
  const auto instructor = rules::normalizeInstructorPatch({patch.instructorId, patch.instructorName});
  patch.instructorId = instructor.instructorId;
  patch.instructorName = instructor.instructorName;
  db::Row set = db::Row::object();
  const Json fields = rules::toJson(patch);
  for (auto it = fields.begin(); it != fields.end(); ++it) set[it.key()] = it.value();
  return set;
}

struct TransactionAborted {};

}  // namespace

// ---- records ----

rules::ClassTemplate toClassTemplate(const db::GymClassTemplate& r) {
  rules::ClassTemplate t;
  t.id = r.id.value_or("");
  t.gymId = r.gymId.value_or("");
  t.name = r.name.value_or("");
  t.description = r.description;
  t.dayOfWeek = intOf(r.dayOfWeek);
  t.startTime = r.startTime.value_or("");
  t.durationMin = static_cast<int>(r.durationMin.value_or(0));
  t.instructorId = r.instructorId;
  t.instructorName = r.instructorName;
  t.location = r.location;
  t.maxCapacity = intOf(r.maxCapacity);
  t.isActive = r.isActive.value_or(true);
  t.classType = r.classType.value_or("group");
  t.createdAt = isoOf(r.createdAt);
  t.updatedAt = isoOf(r.updatedAt);
  return t;
}

rules::ClassInstance toClassInstance(const db::GymClassInstance& r) {
  rules::ClassInstance i;
  i.id = r.id.value_or("");
  i.templateId = r.templateId;
  i.gymId = r.gymId.value_or("");
  i.name = r.name.value_or("");
  i.date = r.date.value_or("");
  i.startTime = r.startTime.value_or("");
  i.durationMin = static_cast<int>(r.durationMin.value_or(0));
  i.instructorId = r.instructorId;
  i.instructorName = r.instructorName;
  i.location = r.location;
  i.maxCapacity = intOf(r.maxCapacity);
  i.status = r.status.value_or("scheduled");
  i.notes = r.notes;
  i.createdAt = isoOf(r.createdAt);
  i.updatedAt = isoOf(r.updatedAt);
  return i;
}

rules::ClassBooking toClassBooking(const db::GymClassBooking& r) {
  rules::ClassBooking b;
  b.id = r.id.value_or("");
  b.instanceId = r.instanceId.value_or("");
  b.profileId = r.profileId.value_or("");
  b.status = r.status.value_or("");
  b.bookedAt = isoOf(r.bookedAt);
  if (r.cancelledAt) b.cancelledAt = isoOf(r.cancelledAt);
  b.createdAt = isoOf(r.createdAt);
  b.updatedAt = isoOf(r.updatedAt);
  return b;
}

Json toJson(const rules::ClassTemplate& t) {
  return Json{{"id", t.id},
              {"gymId", t.gymId},
              {"name", t.name},
              {"description", nullable(t.description)},
              {"dayOfWeek", nullable(t.dayOfWeek)},
              {"startTime", t.startTime},
              {"durationMin", t.durationMin},
              {"instructorId", nullable(t.instructorId)},
              {"instructorName", nullable(t.instructorName)},
              {"location", nullable(t.location)},
              {"maxCapacity", nullable(t.maxCapacity)},
              {"isActive", t.isActive},
              {"classType", t.classType},
              {"createdAt", t.createdAt},
              {"updatedAt", t.updatedAt}};
}

Json toJson(const rules::ClassInstance& i) {
  return Json{{"id", i.id},
              {"templateId", nullable(i.templateId)},
              {"gymId", i.gymId},
              {"name", i.name},
              {"date", i.date},
              {"startTime", i.startTime},
              {"durationMin", i.durationMin},
              {"instructorId", nullable(i.instructorId)},
              {"instructorName", nullable(i.instructorName)},
              {"location", nullable(i.location)},
              {"maxCapacity", nullable(i.maxCapacity)},
              {"status", i.status},
              {"notes", nullable(i.notes)},
              {"createdAt", i.createdAt},
              {"updatedAt", i.updatedAt},
              {"bookedCount", i.bookedCount}};
}

Json toJson(const rules::ClassBooking& b) {
  return Json{{"id", b.id},
              {"instanceId", b.instanceId},
              {"profileId", b.profileId},
              {"status", b.status},
              {"bookedAt", b.bookedAt},
              {"cancelledAt", nullable(b.cancelledAt)},
              {"createdAt", b.createdAt},
              {"updatedAt", b.updatedAt}};
}

Occupancy occupancyOf(int booked, std::optional<int> maxCapacity) {
  Occupancy o;
  o.booked = booked;
  if (maxCapacity && *maxCapacity > 0) o.capacity = maxCapacity;
  o.full = o.capacity && booked >= *o.capacity;
  return o;
}

// ---- page input ----

rules::ClassTemplate templateInputFromJson(const Json& in) {
  if (!in.is_object()) throw InputError("errors.generic", "");
  rules::ClassTemplate t;
  t.name = in.contains("name") ? text(in["name"], "name") : std::string();
  checkName(t.name);
  t.name = rules::trim(t.name);
  if (in.contains("description")) t.description = blankToNone(optionalText(in["description"], "description"));
  t.dayOfWeek = integer(in.value("dayOfWeek", Json(nullptr)), "dayOfWeek");
  checkDay(t.dayOfWeek);
  t.startTime = in.contains("startTime") ? text(in["startTime"], "startTime") : std::string();
  checkTime(t.startTime);
  t.durationMin = integer(in.value("durationMin", Json(nullptr)), "durationMin", "classes.template.invalidDuration");
  checkDuration(t.durationMin);
  if (in.contains("instructorId")) t.instructorId = optionalText(in["instructorId"], "instructorId");
  if (in.contains("instructorName")) t.instructorName = optionalText(in["instructorName"], "instructorName");
  if (in.contains("location")) t.location = blankToNone(optionalText(in["location"], "location"));
  if (in.contains("maxCapacity")) t.maxCapacity = capacityOf(in["maxCapacity"]);
  checkCapacity(t.maxCapacity);
  if (in.contains("isActive")) t.isActive = in["isActive"].is_boolean() ? in["isActive"].get<bool>() : true;
  t.classType = in.value("classType", Json("group")).is_string() ? in.value("classType", "group") : "group";
  if (t.classType != "group" && t.classType != "personal" && t.classType != "open")
    throw InputError("errors.generic", "classType");
  return t;
}

rules::ClassTemplatePatch templatePatchFromJson(const Json& p) {
  if (!p.is_object()) throw InputError("errors.generic", "");
  rules::ClassTemplatePatch out;
  if (p.contains("name")) out.name = text(p["name"], "name");
  if (p.contains("description")) out.description = blankToNone(optionalText(p["description"], "description"));
  if (p.contains("dayOfWeek")) out.dayOfWeek = integer(p["dayOfWeek"], "dayOfWeek");
  if (p.contains("startTime")) out.startTime = text(p["startTime"], "startTime");
  if (p.contains("durationMin"))
    out.durationMin = integer(p["durationMin"], "durationMin", "classes.template.invalidDuration");
  if (p.contains("instructorId")) out.instructorId = optionalText(p["instructorId"], "instructorId");
  if (p.contains("instructorName")) out.instructorName = optionalText(p["instructorName"], "instructorName");
  if (p.contains("location")) out.location = blankToNone(optionalText(p["location"], "location"));
  if (p.contains("maxCapacity")) out.maxCapacity = capacityOf(p["maxCapacity"]);
  if (p.contains("isActive")) {
    if (!p["isActive"].is_boolean()) throw InputError("errors.generic", "isActive");
    out.isActive = p["isActive"].get<bool>();
  }
  if (p.contains("classType")) out.classType = text(p["classType"], "classType");
  return out;
}

rules::ClassInstance instanceInputFromJson(const Json& in) {
  if (!in.is_object()) throw InputError("errors.generic", "");
  rules::ClassInstance i;
  if (in.contains("templateId")) i.templateId = blankToNone(optionalText(in["templateId"], "templateId"));
  i.name = in.contains("name") ? text(in["name"], "name") : std::string();
  checkName(i.name);
  i.name = rules::trim(i.name);
  i.date = in.contains("date") ? text(in["date"], "date") : std::string();
  checkDate(i.date);
  i.startTime = in.contains("startTime") ? text(in["startTime"], "startTime") : std::string();
  checkTime(i.startTime);
  i.durationMin = integer(in.value("durationMin", Json(nullptr)), "durationMin", "classes.template.invalidDuration");
  checkDuration(i.durationMin);
  if (in.contains("instructorId")) i.instructorId = optionalText(in["instructorId"], "instructorId");
  if (in.contains("instructorName")) i.instructorName = optionalText(in["instructorName"], "instructorName");
  if (in.contains("location")) i.location = blankToNone(optionalText(in["location"], "location"));
  if (in.contains("maxCapacity")) i.maxCapacity = capacityOf(in["maxCapacity"]);
  checkCapacity(i.maxCapacity);
  i.status = in.value("status", Json("scheduled")).is_string() ? in.value("status", "scheduled") : "";
  checkInstanceStatus(i.status);
  if (in.contains("notes")) i.notes = blankToNone(optionalText(in["notes"], "notes"));
  return i;
}

// ---- store ----

ClassStore::ClassStore(StoreContext context, ClassBackend backend, RoleFn activeRole, Publish publish)
    : context_(std::move(context)),
      sync_(context_.sync),
      db_(context_.database, [&clock = context_.clock] { return clock.nowMs(); }),
      backend_(std::move(backend)),
      activeRole_(std::move(activeRole)),
      publish_(std::move(publish)) {}

void ClassStore::reset() {
  gymId_.clear();
  templates_.clear();
  weeks_.clear();
  materialized_.clear();
  recentWeeks_.clear();
  bookings_.clear();
  loading_ = false;
  error_.reset();
  materializingWeeks_.clear();
  undos_.clear();
  publish();
}

std::string ClassStore::today() const { return rules::todayKeyLocal(context_.clock); }

bool ClassStore::isClassWriter() const {
  const std::string role = activeRole_ ? activeRole_() : std::string();
  return role == "owner" || role == "admin";
}

void ClassStore::assertClassWriter() const {
  if (!isClassWriter()) throw AppError(ErrorKind::Refusal, kClassWriterForbidden);
}

void ClassStore::followGym(const std::string& gymId) {
  if (gymId == gymId_) return;
  gymId_ = gymId;
  templates_.clear();
  weeks_.clear();
  materialized_.clear();
  recentWeeks_.clear();
  bookings_.clear();
}

void ClassStore::inTransaction(const std::function<void()>& writes) {
  db::Database& database = context_.database();
  database.execute("SAVEPOINT class_store");
  try {
    writes();
  } catch (...) {
    try {
      database.execute("ROLLBACK TO class_store");
      database.execute("RELEASE class_store");
    } catch (const std::exception& e) {
      spdlog::error("{} rollback failed: {}", kTag, e.what());
    }
    throw;
  }
  database.execute("RELEASE class_store");
}

void ClassStore::backgroundSync() { sync_.requestBackgroundSync(kTag); }

void ClassStore::publish() const {
  if (publish_) publish_(snapshot());
}

Json ClassStore::snapshot() const {
  const std::string todayIso = today();
  const std::string locale = rules::localeTag(context_.i18n.language());
  auto localDateTime = [&](const std::string& iso) {
    const auto ms = rules::parseIsoInstant(iso, context_.clock);
    if (!ms) return iso;
    const int minutes = rules::minutesOfDayInZone(*ms, context_.clock.localZone());
    return rules::formatIsoDate(rules::localDateKey(*ms, context_.clock), locale) +
           fmt::format(" {:02}:{:02}", minutes / 60, minutes % 60);
  };
  Json templates = Json::array();
  for (const auto& t : templates_) templates.push_back(toJson(t));
  Json weeks = Json::object();
  Json weekDays = Json::object();
  for (const auto& [key, list] : weeks_) {
    Json items = Json::array();
    for (const auto& i : list) {
      Json item = toJson(i);
      const Occupancy o = occupancyOf(i.bookedCount, i.maxCapacity);
      item["occupancy"] = Json{{"booked", o.booked}, {"capacity", nullable(o.capacity)}, {"full", o.full}};
      item["attendanceOpen"] = i.date <= todayIso;
      item["dateLabel"] = rules::formatIsoDate(i.date, locale);
      item["isToday"] = i.date == todayIso;
      items.push_back(std::move(item));
    }
    weeks[key] = std::move(items);
    Json days = Json::array();
    for (int d = 0; d < 7; ++d) {
      const std::string date = rules::addDaysIso(key, d);
      days.push_back(
          Json{{"date", date}, {"label", rules::formatDayMonth(date, locale)}, {"isToday", date == todayIso}});
    }
    weekDays[key] = std::move(days);
  }
  Json materialized = Json::object();
  Json missing = Json::object();
  for (const auto& [key, ids] : materialized_) {
    materialized[key] = Json(std::vector<std::string>(ids.begin(), ids.end()));
    std::size_t count = 0;
    if (rules::isWeekOpen(key, todayIso))
      count = rules::planWeekMaterialization({key, todayIso, templates_, ids}).size();
    missing[key] = count;
  }
  Json bookings = Json::object();
  for (const auto& [id, list] : bookings_) {
    Json items = Json::array();
    for (const auto& b : list) {
      Json item = toJson(b);
      // A marked booking can only move between the two marks.
      item["statusOptions"] = (b.status == "attended" || b.status == "no_show")
                                  ? Json::array({"attended", "no_show"})
                                  : Json::array({b.status, "attended", "no_show"});
      item["canMark"] = b.status != "cancelled";
      item["bookedAtLabel"] = localDateTime(b.bookedAt);
      items.push_back(std::move(item));
    }
    bookings[id] = std::move(items);
  }
  return Json{{"gymId", gymId_.empty() ? Json(nullptr) : Json(gymId_)},
              {"templates", std::move(templates)},
              {"instancesByWeek", std::move(weeks)},
              {"weekDays", std::move(weekDays)},
              {"materializedTemplateIdsByWeek", std::move(materialized)},
              {"missingByWeek", std::move(missing)},
              {"bookingsByInstance", std::move(bookings)},
              {"loading", loading_},
              {"error", error_ ? Json(*error_) : Json(nullptr)},
              {"today", todayIso},
              {"currentWeek", rules::weekStartIso(todayIso)},
              {"nextWeek", rules::addDaysIso(rules::weekStartIso(todayIso), 7)}};
}

void ClassStore::loadTemplates(const std::string& gymId) {
  followGym(gymId);
  loading_ = true;
  error_.reset();
  publish();
  try {
    db::FindOptions options;
    options.where = where::all({where::eq("gymId", gymId), where::isNull("deletedAt")});
    options.orderBy = {{"dayOfWeek"}, {"startTime"}};
    std::vector<rules::ClassTemplate> list;
    for (const auto& r : db_.findMany<db::GymClassTemplate>(options)) list.push_back(toClassTemplate(r));
    templates_ = std::move(list);
    loading_ = false;
    publish();
  } catch (...) {
    error_ = i18n::toUserMessage(context_.i18n, std::current_exception());
    loading_ = false;
    publish();
    throw;
  }
}

void ClassStore::loadInstancesForWeek(const std::string& gymId, const std::string& date) {
  checkDate(date);
  followGym(gymId);
  const std::string weekKey = rules::weekStartIso(date);
  const std::string lastDay = rules::addDaysIso(weekKey, 6);
  loading_ = true;
  error_.reset();
  publish();
  try {
    // One read of the week, deleted rows included: they still count as
    // materialised for their series.
    db::FindOptions options;
    options.where = where::all({where::eq("gymId", gymId), where::gte("date", weekKey), where::lte("date", lastDay)});
    options.orderBy = {{"date"}, {"startTime"}};
    std::vector<rules::ClassInstance> visible;
    std::set<std::string> materialized;
    for (const auto& r : db_.findMany<db::GymClassInstance>(options)) {
      if (r.templateId) materialized.insert(*r.templateId);
      if (!r.deletedAt) visible.push_back(toClassInstance(r));
    }
    if (!visible.empty()) {
      std::vector<Json> ids;
      for (const auto& i : visible) ids.emplace_back(i.id);
      db::FindOptions seated;
      seated.where = where::all({where::in("instanceId", ids), where::in("status", {"booked", "attended"})});
      seated.columns = {"instanceId", "status"};
      std::vector<rules::ClassBooking> bookings;
      for (const auto& b : db_.findMany<db::GymClassBooking>(seated)) bookings.push_back(toClassBooking(b));
      const auto seats = rules::countSeats(bookings);
      for (auto& i : visible) {
        auto it = seats.find(i.id);
        i.bookedCount = it == seats.end() ? 0 : it->second;
      }
    }
    weeks_[weekKey] = std::move(visible);
    materialized_[weekKey] = std::move(materialized);
    keepRecentWeek(weekKey);
    loading_ = false;
    publish();
  } catch (...) {
    error_ = i18n::toUserMessage(context_.i18n, std::current_exception());
    loading_ = false;
    publish();
    throw;
  }
}

void ClassStore::keepRecentWeek(const std::string& weekKey) {
  recentWeeks_.erase(std::remove(recentWeeks_.begin(), recentWeeks_.end(), weekKey), recentWeeks_.end());
  recentWeeks_.push_back(weekKey);
  while (recentWeeks_.size() > kKeptWeeks) {
    weeks_.erase(recentWeeks_.front());
    materialized_.erase(recentWeeks_.front());
    recentWeeks_.erase(recentWeeks_.begin());
  }
}

void ClassStore::loadBookingsForInstance(const std::string& instanceId) {
  db::FindOptions options;
  options.where = where::eq("instanceId", instanceId);
  options.orderBy = {{"bookedAt"}};
  std::vector<rules::ClassBooking> list;
  for (const auto& r : db_.findMany<db::GymClassBooking>(options)) list.push_back(toClassBooking(r));
  bookings_[instanceId] = std::move(list);
  publish();
}

std::string ClassStore::language() const { return context_.i18n.language(); }

std::vector<MemberBooking> ClassStore::listMemberBookings(const std::string& gymId, const std::string& profileId,
                                                          std::optional<std::int64_t> limit) {
  db::FindOptions options;
  options.where = where::eq("profileId", profileId);
  options.orderBy = {{"bookedAt", true}};
  const auto bookings = db_.findMany<db::GymClassBooking>(options);
  if (bookings.empty()) return {};
  std::vector<Json> ids;
  for (const auto& b : bookings) ids.emplace_back(b.instanceId.value_or(""));
  db::FindOptions instanceOptions;
  instanceOptions.where = where::all({where::eq("gymId", gymId), where::in("id", ids), where::isNull("deletedAt")});
  std::map<std::string, rules::ClassInstance> instances;
  for (const auto& r : db_.findMany<db::GymClassInstance>(instanceOptions))
    instances.emplace(*r.id, toClassInstance(r));
  std::vector<MemberBooking> out;
  for (const auto& b : bookings) {
    auto it = instances.find(b.instanceId.value_or(""));
    if (it != instances.end()) out.push_back({toClassBooking(b), it->second});
  }
  std::stable_sort(out.begin(), out.end(), [](const MemberBooking& a, const MemberBooking& b) {
    return a.instance.date + a.instance.startTime > b.instance.date + b.instance.startTime;
  });
  if (limit && *limit >= 0 && static_cast<std::size_t>(*limit) < out.size())
    out.resize(static_cast<std::size_t>(*limit));
  return out;
}

void ClassStore::ensureWeekInstances(const std::string& gymId, const std::string& date) {
  checkDate(date);
  const std::string weekKey = rules::weekStartIso(date);
  const std::string lastDay = rules::addDaysIso(weekKey, 6);
  const std::string todayIso = today();
  if (!isClassWriter() || !rules::isWeekOpen(weekKey, todayIso)) {
    loadInstancesForWeek(gymId, date);
    return;
  }
  const std::string key = gymId + "|" + weekKey;
  if (materializingWeeks_.insert(key).second) {
    std::size_t inserted = 0;
    try {
      inTransaction([&] {
        db::FindOptions seriesOptions;
        seriesOptions.where = where::all(
            {where::eq("gymId", gymId), where::eq("isActive", true), where::isNull("deletedAt")});
        seriesOptions.orderBy = {{"dayOfWeek"}, {"startTime"}};
        std::vector<rules::ClassTemplate> series;
        for (const auto& r : db_.findMany<db::GymClassTemplate>(seriesOptions)) series.push_back(toClassTemplate(r));
        db::FindOptions weekOptions;
        weekOptions.where = where::all(
            {where::eq("gymId", gymId), where::gte("date", weekKey), where::lte("date", lastDay)});
        weekOptions.columns = {"templateId"};
        std::set<std::string> materialized;
        for (const auto& r : db_.findMany<db::GymClassInstance>(weekOptions))
          if (r.templateId) materialized.insert(*r.templateId);
        const auto plan = rules::planWeekMaterialization({weekKey, todayIso, series, materialized});
        const auto stamp = db::Instant(std::chrono::milliseconds(now()));
        for (const auto& entry : plan) {
          auto t = std::find_if(series.begin(), series.end(), [&](const auto& s) { return s.id == entry.templateId; });
          const rules::ClassInstance made = rules::instanceFromTemplate(*t, entry.dateIso);
          db::GymClassInstance row;
          row.id = made.id;
          row.templateId = made.templateId;
          row.gymId = gymId;
          row.name = made.name;
          row.date = made.date;
          row.startTime = made.startTime;
          row.durationMin = made.durationMin;
          row.instructorId = made.instructorId;
          row.instructorName = made.instructorName;
          row.location = made.location;
          if (made.maxCapacity) row.maxCapacity = *made.maxCapacity;
          row.status = "scheduled";
          row.createdAt = stamp;
          row.updatedAt = stamp;
          row.pendingSync = true;
          row.materialized = true;
          if (db_.insert(row, db::InsertOptions::doNothing()).rowsAffected == 0) continue;
          sync_.markPendingSync("gym_class_instances", made.id);
          ++inserted;
        }
      });
    } catch (...) {
      materializingWeeks_.erase(key);
      throw;
    }
    materializingWeeks_.erase(key);
    if (inserted > 0) backgroundSync();
  }
  loadInstancesForWeek(gymId, date);
}

std::optional<db::GymClassTemplate> ClassStore::readTemplate(const std::string& id) {
  db::FindOptions options;
  options.where = where::eq("id", id);
  return db_.findFirst<db::GymClassTemplate>(options);
}

std::optional<db::GymClassInstance> ClassStore::readInstance(const std::string& id) {
  db::FindOptions options;
  options.where = where::eq("id", id);
  return db_.findFirst<db::GymClassInstance>(options);
}

template <class Row>
void ClassStore::insertPending(const Row& row, const char* table) {
  db_.insert(row);
  sync_.markPendingSync(table, *row.id);
  backgroundSync();
}

namespace {

// A new series or class as the form gives it: the fields both share, the name
// trimmed and one instructor kept, stamped `nowMs` and pending the next push.
template <class Row, class Input>
Row newClassRow(const std::string& gymId, const Input& input, std::int64_t nowMs) {
  const auto instructor = rules::normalizeInstructorPatch({OptText(input.instructorId), OptText(input.instructorName)});
  const auto stamp = db::Instant(std::chrono::milliseconds(nowMs));
  Row row;
  row.id = db::newId();
  row.gymId = gymId;
  row.name = rules::trim(input.name);
  row.startTime = input.startTime;
  row.durationMin = input.durationMin;
  row.instructorId = instructor.instructorId.value_or(std::nullopt);
  row.instructorName = instructor.instructorName.value_or(std::nullopt);
  row.location = input.location;
  if (input.maxCapacity) row.maxCapacity = *input.maxCapacity;
  row.createdAt = stamp;
  row.updatedAt = stamp;
  row.pendingSync = true;
  return row;
}

}  // namespace

void ClassStore::createTemplate(const std::string& gymId, const rules::ClassTemplate& input) {
  assertClassWriter();
  checkName(input.name);
  checkDay(input.dayOfWeek);
  checkTime(input.startTime);
  checkDuration(input.durationMin);
  checkCapacity(input.maxCapacity);
  auto row = newClassRow<db::GymClassTemplate>(gymId, input, now());
  row.description = input.description;
  row.dayOfWeek = *input.dayOfWeek;
  row.isActive = input.isActive;
  row.classType = input.classType;
  insertPending(row, "gym_class_templates");
  loadTemplates(gymId);
}

void ClassStore::updateTemplate(const std::string& templateId, const rules::ClassTemplatePatch& given) {
  assertClassWriter();
  const auto before = readTemplate(templateId);
  if (!before) throw AppError(ErrorKind::NotFound, "Template not found");
  rules::ClassTemplatePatch patch = given;
  if (patch.name) {
    checkName(*patch.name);
    patch.name = rules::trim(*patch.name);
  }
  if (patch.dayOfWeek) checkDay(patch.dayOfWeek);
  if (patch.startTime) checkTime(*patch.startTime);
  if (patch.durationMin) checkDuration(*patch.durationMin);
  if (patch.maxCapacity) checkCapacity(*patch.maxCapacity);
  if (patch.classType && *patch.classType != "group" && *patch.classType != "personal" && *patch.classType != "open")
    throw InputError("errors.generic", "classType");
  const auto instructor = rules::normalizeInstructorPatch({patch.instructorId, patch.instructorName});
  patch.instructorId = instructor.instructorId;
  patch.instructorName = instructor.instructorName;

  db::Row set = db::Row::object();
  if (patch.name) set["name"] = *patch.name;
  if (patch.description) set["description"] = nullable(*patch.description);
  if (patch.dayOfWeek) set["dayOfWeek"] = *patch.dayOfWeek;
  if (patch.startTime) set["startTime"] = *patch.startTime;
  if (patch.durationMin) set["durationMin"] = *patch.durationMin;
  if (patch.location) set["location"] = nullable(*patch.location);
  if (patch.maxCapacity) set["maxCapacity"] = nullable(*patch.maxCapacity);
  if (patch.isActive) set["isActive"] = *patch.isActive;
  if (patch.classType) set["classType"] = *patch.classType;
  if (patch.instructorId) set["instructorId"] = nullable(*patch.instructorId);
  if (patch.instructorName) set["instructorName"] = nullable(*patch.instructorName);
  set["updatedAt"] = now();
  set["pendingSync"] = true;

  bool carried = false;
  inTransaction([&] {
    db_.update<db::GymClassTemplate>(set, where::eq("id", templateId));
    sync_.markPendingSync("gym_class_templates", templateId);
    carried = propagateSeriesEdit(*before, patch);
  });
  backgroundSync();
  const std::string gymId = before->gymId.value_or("");
  loadTemplates(gymId);
  if (carried) reloadLoadedWeeks(gymId);
}

bool ClassStore::propagateSeriesEdit(const db::GymClassTemplate& before, const rules::ClassTemplatePatch& patch) {
  const std::string todayIso = today();
  db::FindOptions options;
  options.where = where::all(
      {where::eq("templateId", *before.id), where::gte("date", todayIso), where::isNull("deletedAt")});
  options.orderBy = {{"date"}, {"startTime"}};
  std::vector<rules::ClassInstance> instances;
  for (const auto& r : db_.findMany<db::GymClassInstance>(options)) instances.push_back(toClassInstance(r));
  std::set<std::string> seated;
  if (patch.dayOfWeek && intOf(before.dayOfWeek) != patch.dayOfWeek && !instances.empty()) {
    std::vector<Json> ids;
    for (const auto& i : instances) ids.emplace_back(i.id);
    db::FindOptions bookings;
    bookings.where = where::all({where::in("instanceId", ids), where::in("status", {"booked", "attended"})});
    bookings.columns = {"instanceId"};
    for (const auto& b : db_.findMany<db::GymClassBooking>(bookings)) seated.insert(b.instanceId.value_or(""));
  }
  const auto changes = rules::planSeriesEdit({toClassTemplate(before), patch, instances, todayIso, seated});
  for (const auto& change : changes) {
    db::Row set = db::Row::object();
    const Json fields = rules::toJson(change.patch);
    for (auto it = fields.begin(); it != fields.end(); ++it) set[it.key()] = it.value();
    set["updatedAt"] = now();
    set["pendingSync"] = true;
    set["materialized"] = false;
    db_.update<db::GymClassInstance>(set, where::eq("id", change.instanceId));
    sync_.markPendingSync("gym_class_instances", change.instanceId);
  }
  return !changes.empty();
}

void ClassStore::reloadLoadedWeeks(const std::string& gymId) {
  std::vector<std::string> keys;
  for (const auto& [key, list] : weeks_) keys.push_back(key);
  for (const auto& key : keys) {
    try {
      loadInstancesForWeek(gymId, key);
    } catch (const std::exception& e) {
      spdlog::warn("[classStore] week reload after series edit failed: {}", e.what());
    }
  }
}

void ClassStore::refreshAfterCycle() {
  if (gymId_.empty()) return;
  const std::string gymId = gymId_;
  try {
    loadTemplates(gymId);
  } catch (const std::exception& e) {
    spdlog::warn("{} reload after sync failed: {}", kTag, e.what());
  }
  reloadLoadedWeeks(gymId);
  std::vector<std::string> open;
  for (const auto& [id, list] : bookings_) open.push_back(id);
  for (const auto& id : open) {
    try {
      loadBookingsForInstance(id);
    } catch (const std::exception& e) {
      spdlog::warn("{} bookings reload after sync failed: {}", kTag, e.what());
    }
  }
}

void ClassStore::cancelSeries(const std::string& templateId, const std::string& fromIso) {
  assertClassWriter();
  checkDate(fromIso);
  const auto series = readTemplate(templateId);
  if (!series) throw AppError(ErrorKind::NotFound, "Template not found");
  inTransaction([&] {
    db::FindOptions options;
    options.where = where::all(
        {where::eq("templateId", templateId), where::gte("date", fromIso), where::isNull("deletedAt")});
    options.orderBy = {{"date"}, {"startTime"}};
    std::vector<rules::ClassInstance> instances;
    for (const auto& r : db_.findMany<db::GymClassInstance>(options)) instances.push_back(toClassInstance(r));
    for (const auto& id : rules::seriesInstancesFrom(templateId, fromIso, instances)) {
      db_.update<db::GymClassInstance>(
          db::Row{{"status", "cancelled"}, {"updatedAt", now()}, {"pendingSync", true}, {"materialized", false}},
          where::eq("id", id));
      sync_.markPendingSync("gym_class_instances", id);
    }
    db_.update<db::GymClassTemplate>(db::Row{{"isActive", false}, {"updatedAt", now()}, {"pendingSync", true}},
                                     where::eq("id", templateId));
    sync_.markPendingSync("gym_class_templates", templateId);
  });
  backgroundSync();
  const std::string gymId = series->gymId.value_or("");
  loadTemplates(gymId);
  reloadLoadedWeeks(gymId);
}

ClassStore::UndoHandle ClassStore::deleteTemplate(const std::string& templateId) {
  assertClassWriter();
  const auto series = readTemplate(templateId);
  if (!series) throw AppError(ErrorKind::NotFound, "Template not found");
  const std::int64_t deletedAtMs = now();
  db_.update<db::GymClassTemplate>(db::Row{{"deletedAt", deletedAtMs},
                                           {"updatedAt", deletedAtMs},
                                           {"pendingSync", true}},
                                   where::eq("id", templateId));
  sync_.markPendingSync("gym_class_templates", templateId);
  sync_.scheduleAfterUndoWindow(kTag);
  const std::string gymId = series->gymId.value_or("");
  loadTemplates(gymId);
  // Tokens whose window has passed can never undo anything.
  for (auto it = undos_.begin(); it != undos_.end();) {
    const auto row = readTemplate(it->second.id);
    const bool live = row && row->deletedAt && insideUndoWindow(msOf(row->deletedAt) / 1000, now());
    it = live ? std::next(it) : undos_.erase(it);
  }
  const std::string token = db::newId();
  undos_[token] = PendingUndo{templateId, gymId, series->pendingSync.value_or(false)};
  return UndoHandle{token, deletedAtMs};
}

bool ClassStore::undo(const std::string& token) {
  assertClassWriter();
  auto it = undos_.find(token);
  if (it == undos_.end()) return false;
  const PendingUndo pending = it->second;
  undos_.erase(it);
  const auto row = readTemplate(pending.id);
  if (!row || !row->deletedAt || !insideUndoWindow(msOf(row->deletedAt) / 1000, now())) return false;
  db_.update<db::GymClassTemplate>(db::Row{{"deletedAt", nullptr},
                                           {"updatedAt", now()},
                                           {"pendingSync", pending.previousPending}},
                                   where::eq("id", pending.id));
  try {
    loadTemplates(pending.gymId);
  } catch (const std::exception& e) {
    spdlog::warn("[classStore] reload after undo failed: {}", e.what());
  }
  return true;
}

std::string ClassStore::createAdHocInstance(const std::string& gymId, const rules::ClassInstance& input) {
  assertClassWriter();
  checkName(input.name);
  checkDate(input.date);
  checkTime(input.startTime);
  checkDuration(input.durationMin);
  checkCapacity(input.maxCapacity);
  checkInstanceStatus(input.status);
  auto row = newClassRow<db::GymClassInstance>(gymId, input, now());
  row.templateId = input.templateId;
  row.date = input.date;
  row.status = input.status;
  row.notes = input.notes;
  insertPending(row, "gym_class_instances");
  loadInstancesForWeek(gymId, input.date);
  return *row.id;
}

void ClassStore::updateInstance(const std::string& instanceId, const rules::ClassInstancePatch& patch,
                                const std::optional<std::string>& status, const std::optional<OptText>& notes) {
  assertClassWriter();
  const auto before = readInstance(instanceId);
  if (!before) throw AppError(ErrorKind::NotFound, "Instance not found");
  db::Row set = instanceSet(patch);
  if (status) {
    checkInstanceStatus(*status);
    set["status"] = *status;
  }
  if (notes) set["notes"] = nullable(blankToNone(*notes));
  set["updatedAt"] = now();
  set["pendingSync"] = true;
  // An edit made here is a real change: it is pushed as an update.
  set["materialized"] = false;
  db_.update<db::GymClassInstance>(set, where::eq("id", instanceId));
  sync_.markPendingSync("gym_class_instances", instanceId);
  backgroundSync();
  loadInstancesForWeek(before->gymId.value_or(""), before->date.value_or(""));
}

void ClassStore::cancelInstance(const std::string& instanceId) {
  assertClassWriter();
  updateInstance(instanceId, {}, std::string("cancelled"));
}

boost::asio::awaitable<void> ClassStore::markAttendance(std::string bookingId, std::string status) {
  assertClassWriter();
  if (status != "attended" && status != "no_show") throw InputError("errors.generic", "status");
  // Attendance goes to the backend directly: without a connection nothing is tried.
  if (!sync_.isOnline()) throw AppError(ErrorKind::Network, "Failed to fetch: offline");
  const std::string instanceId = co_await backend_.bookingInstanceId(bookingId);
  const Json changed = co_await backend_.updateBookingStatus(bookingId, status);
  // Row rules answer an update they do not allow with zero rows, not an error.
  if (!changed.is_array() || changed.empty()) throw AppError(ErrorKind::Refusal, "NOT_ALLOWED", "NOT_ALLOWED");
  db_.update<db::GymClassBooking>(
      db::Row{{"status", status}, {"updatedAt", now()}, {"syncedAt", now()}, {"pendingSync", false}},
      where::eq("id", bookingId));
  loadBookingsForInstance(instanceId);
}

bool ClassStore::needsSeriesScope(const std::string& instanceId, const rules::InstanceScopeFields& next) {
  const auto row = readInstance(instanceId);
  if (!row) throw AppError(ErrorKind::NotFound, "Instance not found");
  bool repeats = false;
  if (row->templateId) {
    const auto series = readTemplate(*row->templateId);
    repeats = series && !series->deletedAt && series->isActive.value_or(false);
  }
  return rules::needsSeriesScope(repeats, {row->instructorId, row->instructorName, row->location}, next);
}

void ClassStore::saveInstance(const std::string& instanceId, const rules::InstanceScopeFields& next,
                              const rules::OptText& notes, bool everyWeek) {
  assertClassWriter();
  const auto row = readInstance(instanceId);
  if (!row) throw AppError(ErrorKind::NotFound, "Instance not found");
  rules::ClassInstancePatch patch;
  patch.instructorId = next.instructorId;
  patch.instructorName = next.instructorName;
  patch.location = next.location;
  updateInstance(instanceId, patch, std::nullopt, notes);
  if (!everyWeek || !row->templateId) return;
  const auto series = readTemplate(*row->templateId);
  if (!series || series->deletedAt || !series->isActive.value_or(false)) return;
  try {
    rules::ClassTemplatePatch seriesPatch;
    seriesPatch.instructorId = next.instructorId;
    seriesPatch.instructorName = next.instructorName;
    seriesPatch.location = next.location;
    updateTemplate(*row->templateId, seriesPatch);
  } catch (const std::exception& e) {
    spdlog::error("[classSeries] series update failed after the class was saved: {}", e.what());
    throw rules::ClassFormError("classes.schedule.partialSave");
  }
}

bool ClassStore::createSeries(const std::string& gymId, const rules::ClassTemplate& input,
                              const std::string& weekDate) {
  createTemplate(gymId, input);
  try {
    ensureWeekInstances(gymId, weekDate);
    return true;
  } catch (const std::exception& e) {
    spdlog::warn("[classSeries] week materialization after create failed: {}", e.what());
    return false;
  }
}

std::string ClassStore::createOneOff(const std::string& gymId, const rules::ClassTemplate& input,
                                     const std::string& weekStartIso) {
  assertClassWriter();
  const auto day = rules::oneOffDate(weekStartIso, input.dayOfWeek, today());
  if (!day.ok) throw rules::ClassFormError(day.reason == "past" ? "classes.schedule.oneOffInPast" : "errors.generic");
  rules::ClassInstance instance;
  instance.name = input.name;
  instance.date = day.date;
  instance.startTime = input.startTime;
  instance.durationMin = input.durationMin;
  instance.instructorId = input.instructorId;
  instance.instructorName = input.instructorName;
  instance.location = input.location;
  instance.maxCapacity = input.maxCapacity;
  instance.status = "scheduled";
  return createAdHocInstance(gymId, instance);
}

// ---- commands ----

namespace {

rules::InstanceScopeFields scopeFieldsArg(const Json& next) {
  if (!next.is_object()) throw InputError("errors.generic", "next");
  rules::InstanceScopeFields out;
  if (next.contains("instructorId")) out.instructorId = blankToNone(optionalText(next["instructorId"], "instructorId"));
  if (next.contains("instructorName"))
    out.instructorName = rules::cleanGuestInstructorName(optionalText(next["instructorName"], "instructorName"));
  if (next.contains("location")) out.location = blankToNone(optionalText(next["location"], "location"));
  return out;
}

rules::ClassInstancePatch instancePatchArg(const Json& patch) {
  if (!patch.is_object()) throw InputError("errors.generic", "");
  return instancePatchOf(patch);
}

// Each booking with `whenLabel`: the class day in the locale, " · " and the start time.
Json memberBookingsJson(const std::vector<MemberBooking>& list, const std::string& language) {
  const std::string locale = rules::localeTag(language);
  Json out = Json::array();
  for (const auto& m : list)
    out.push_back(
        Json{{"booking", toJson(m.booking)},
             {"instance", toJson(m.instance)},
             {"whenLabel", rules::formatIsoDate(m.instance.date, locale) + " · " +
                               m.instance.startTime.substr(0, std::min<std::size_t>(5, m.instance.startTime.size()))}});
  return out;
}

}  // namespace

void exposeClassStore(bridge::Router& router, boost::asio::any_io_executor executor,
                      std::shared_ptr<ClassStore> store) {
  bridge::StoreCommands commands(router, std::move(executor), "classStore");
  ClassStore& s = *store;
  auto none = [](auto&& fn) {
    return [fn](const bridge::Args& a) {
      fn(a);
      return Json(nullptr);
    };
  };
  commands.on("loadTemplates", none([&s](const bridge::Args& a) { s.loadTemplates(a.text("gymId")); }));
  commands.on("loadInstancesForWeek",
              none([&s](const bridge::Args& a) { s.loadInstancesForWeek(a.text("gymId"), a.text("date")); }));
  commands.on("ensureWeekInstances",
              none([&s](const bridge::Args& a) { s.ensureWeekInstances(a.text("gymId"), a.text("date")); }));
  commands.on("loadBookingsForInstance",
              none([&s](const bridge::Args& a) { s.loadBookingsForInstance(a.text("instanceId")); }));
  commands.on("listMemberBookings", [&s](const bridge::Args& a) {
    std::optional<std::int64_t> limit;
    if (a.has("limit") && !a.value("limit").is_null()) limit = a.integerOr("limit", 0);
    return memberBookingsJson(s.listMemberBookings(a.text("gymId"), a.text("profileId"), limit), s.language());
  });
  commands.on("createTemplate", none([&s](const bridge::Args& a) {
                s.createTemplate(a.text("gymId"), templateInputFromJson(a.object("input")));
              }));
  commands.on("updateTemplate", none([&s](const bridge::Args& a) {
                s.updateTemplate(a.text("templateId"), templatePatchFromJson(a.object("patch")));
              }));
  commands.on("cancelSeries",
              none([&s](const bridge::Args& a) { s.cancelSeries(a.text("templateId"), a.text("fromIso")); }));
  commands.on("deleteTemplate", [&s](const bridge::Args& a) {
    const auto handle = s.deleteTemplate(a.text("templateId"));
    return Json{{"undoToken", handle.token}, {"deletedAtMs", handle.deletedAtMs}};
  });
  commands.on("undo", [&s](const bridge::Args& a) { return Json(s.undo(a.text("undoToken"))); });
  commands.on("createAdHocInstance", [&s](const bridge::Args& a) {
    return Json(s.createAdHocInstance(a.text("gymId"), instanceInputFromJson(a.object("input"))));
  });
  commands.on("updateInstance", none([&s](const bridge::Args& a) {
                const Json patch = a.object("patch");
                std::optional<std::string> status;
                std::optional<OptText> notes;
                if (patch.contains("status")) status = text(patch["status"], "status");
                if (patch.contains("notes")) notes = optionalText(patch["notes"], "notes");
                s.updateInstance(a.text("instanceId"), instancePatchArg(patch), status, notes);
              }));
  commands.on("cancelInstance", none([&s](const bridge::Args& a) { s.cancelInstance(a.text("instanceId")); }));
  commands.on("oneOffDate", [&s](const bridge::Args& a) {
    const Json day = a.value("dayOfWeek");
    std::optional<int> dayOfWeek;
    if (rules::isClassDay(day)) dayOfWeek = static_cast<int>(day.get<double>());
    const auto result = rules::oneOffDate(a.text("weekStartIso"), dayOfWeek, s.today());
    if (result.ok) return Json{{"ok", true}, {"date", result.date}};
    return Json{{"ok", false}, {"reason", result.reason}};
  });
  commands.on("shiftWeek", [](const bridge::Args& a) {
    const std::string date = a.text("date");
    checkDate(date);
    return Json(rules::addDaysIso(rules::weekStartIso(date), 7 * a.integerOr("weeks", 0)));
  });
  commands.on("needsSeriesScope", [&s](const bridge::Args& a) {
    return Json(s.needsSeriesScope(a.text("instanceId"), scopeFieldsArg(a.object("next"))));
  });
  commands.on("saveInstance", none([&s](const bridge::Args& a) {
                s.saveInstance(a.text("instanceId"), scopeFieldsArg(a.object("next")),
                               blankToNone(a.optionalText("notes")), a.textOr("scope", "this") == "all");
              }));
  commands.on("createSeries", [&s](const bridge::Args& a) {
    return Json{{"materialized",
                 s.createSeries(a.text("gymId"), templateInputFromJson(a.object("input")), a.text("weekDate"))}};
  });
  commands.on("createOneOff", [&s](const bridge::Args& a) {
    return Json(s.createOneOff(a.text("gymId"), templateInputFromJson(a.object("input")), a.text("weekStartIso")));
  });
  commands.on("reset", none([&s](const bridge::Args&) { s.reset(); }));
  commands.onAsync("markAttendance", [store](bridge::Args a) -> boost::asio::awaitable<Json> {
    co_await store->markAttendance(a.text("bookingId"), a.text("status"));
    co_return Json(nullptr);
  });
}

}  // namespace gym::stores
