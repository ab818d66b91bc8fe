/*
 * Keeps one gym's services data in memory for one viewer and turns user actions into local writes
 * plus work for the sync layer. load reads the tables into a ServicesSnapshot, narrows it to the
 * viewer's role and publishes the state as JSON; actions then check their rules against that
 * snapshot, write inside a savepoint and read the changed data again. Writes take one of two
 * routes: a row is marked pending for sync, or an RPC is queued and its expected outcome is
 * written locally. Calls that the sync layer sets aside come back through noteRejection. Until a
 * load has succeeded, requireContext refuses the actions. The last part binds command names to
 * store methods and converts their JSON arguments.
 */
#include "stores/services_store.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <set>

#include <spdlog/spdlog.h>

#include "bridge/commands.hpp"
#include "bridge/router.hpp"
#include "db/ids.hpp"
#include "db/query.hpp"
#include "i18n/error_mapper.hpp"
#include "rules/dates.hpp"
#include "rules/services.hpp"
#include "rules/text.hpp"
#include "stores/service_calls.hpp"
#include "stores/services_agenda.hpp"
#include "sync/local_store.hpp"

namespace gym::stores {

namespace {

using Json = nlohmann::json;
namespace rs = rules::services;
namespace calls = services;
using db::where::all;
using db::where::eq;
using db::where::in;
using db::where::isNull;

constexpr const char* kTag = "[servicesStore]";

// A missing time becomes 0, so undated rows sort ahead of dated ones. Where "missing" carries a
// meaning of its own, as with paidAt or revokedAt, callers test the optional before converting.
std::int64_t ms(const std::optional<db::Instant>& t) { return t ? t->time_since_epoch().count() : 0; }
// The result is an optional so it can be assigned straight to nullable record fields, but it holds
// a value for every input, 0 included.
std::optional<db::Instant> instant(std::int64_t v) { return db::Instant(std::chrono::milliseconds(v)); }
// After this a missing column and an empty one look the same, so comparisons that must tell them
// apart are made on the optional itself.
std::string str(const std::optional<std::string>& s) { return s.value_or(""); }

// Record columns are nullable while the rule structs mostly are not, so the defaults are settled
// here: a missing capacity counts as 1 seat, a missing status as "scheduled" and a missing price
// as 0.
rs::Appointment toRule(const db::GymServiceAppointment& a) {
  rs::Appointment r;
  r.id = str(a.id), r.serviceId = str(a.serviceId), r.practitionerId = str(a.practitionerId);
  r.startsAt = ms(a.startsAt), r.endsAt = ms(a.endsAt);
  r.capacity = a.capacity.value_or(1), r.status = a.status.value_or("scheduled"), r.price = a.price.value_or(0);
  return r;
}
// packId and financeId stay optional because their presence is the information:
// registerSessionPayment reads a financeId as already paid and a packId as covered by a pack.
rs::Seat toRule(const db::GymServiceAttendee& s) {
  rs::Seat r;
  r.id = str(s.id), r.appointmentId = str(s.appointmentId), r.patientId = str(s.patientId);
  r.status = s.status.value_or("booked"), r.packId = s.packId, r.financeId = s.financeId;
  return r;
}
// A pack without a total counts as one session, and one without a used count as untouched. The
// service id stays optional, since sellPack can store a pack with no service.
rs::Pack toRule(const db::GymServicePack& p) {
  rs::Pack r;
  r.id = str(p.id), r.patientId = str(p.patientId), r.serviceId = p.serviceId;
  r.sessionsTotal = p.sessionsTotal.value_or(1), r.sessionsUsed = p.sessionsUsed.value_or(0);
  r.expiresOn = p.expiresOn, r.createdAt = ms(p.createdAt);
  // Copied only when present. Passing a missing value through ms would set paidAt to 0, and an
  // unpaid pack would then carry a payment time.
  if (p.paidAt) r.paidAt = ms(p.paidAt);
  return r;
}
// The element type follows from whichever toRule overload fits the row, so one template serves
// appointments, seats and packs. Order and count are kept, so cancelled rows are included.
template <class R>
std::vector<decltype(toRule(std::declval<R>()))> toRules(const std::vector<R>& rows) {
  std::vector<decltype(toRule(std::declval<R>()))> out;
  for (const auto& r : rows) out.push_back(toRule(r));
  return out;
}

// A linear search that returns the first match or null. The pointer goes into the given vector, so
// it is good only while that vector lives and is not changed. A row whose id is missing matches
// nothing, not even an empty id.
template <class R>
const R* byId(const std::vector<R>& rows, const std::string& id) {
  auto it = std::find_if(rows.begin(), rows.end(), [&](const R& r) { return r.id == id; });
  return it == rows.end() ? nullptr : &*it;
}

// Returns copies, cancelled seats included. markAttendance depends on that: it changes a status in
// its copy to work out the outcome before anything is written.
std::vector<db::GymServiceAttendee> seatsOf(const ServicesSnapshot& s, const std::string& appointmentId) {
  std::vector<db::GymServiceAttendee> out;
  for (const auto& a : s.attendees)
    if (a.appointmentId == appointmentId) out.push_back(a);
  return out;
}

// Because this does not return, code after a check such as "if (!seat) refuse(...)" may
// dereference the pointer with no else branch.
[[noreturn]] void refuse(const std::string& code) { throw calls::ServiceError(code); }

// Each entry is a field and a message key. Just the first one is thrown, with the field passed
// along, so the order in which the validators add errors decides what the user sees. An empty list
// does nothing.
void throwFirstValidationError(const rs::FieldErrors& errors) {
  if (!errors.empty()) throw AppError(ErrorKind::InvalidValue, errors.front().second, {}, errors.front().first);
}

// Builds a partial update: columns not named here are left out of the row. A null value is kept as
// an entry, which is how addAttendee clears cancelledAt and cancelledBy.
db::Row row(std::initializer_list<std::pair<const std::string, Json>> fields) {
  db::Row r = db::Row::object();
  for (const auto& [k, v] : fields) r[k] = v;
  return r;
}

// The local writes of one operation: all of them, with the queued call, or none.
template <class Fn>
auto inTransaction(db::Database& db, Fn&& fn) {
  db.execute("SAVEPOINT services_write");
  try {
    // A callback returning void needs its own branch, since its result cannot be stored in a
    // variable while the savepoint is released.
    if constexpr (std::is_void_v<decltype(fn())>) {
      fn();
      db.execute("RELEASE services_write");
    } else {
      // The callback's result is held until RELEASE has succeeded. If either the callback or the
      // release throws, control goes to the catch block and no result is returned.
      auto result = fn();
      db.execute("RELEASE services_write");
      return result;
    }
  } catch (...) {
    try {
      // ROLLBACK TO undoes the writes but leaves the savepoint open, so RELEASE has to follow to
      // close it.
      db.execute("ROLLBACK TO services_write");
      db.execute("RELEASE services_write");
    } catch (const std::exception& e) {
      // A failing rollback is logged and not thrown, so that the caller still receives the error
      // that caused it.
      spdlog::error("{} rollback failed: {}", kTag, e.what());
    }
    // The inner handler has ended by now, so this rethrows the callback's own exception, keeping
    // its type and code for the caller.
    throw;
  }
}

// Each record is first converted to a db::Row; writing that out as text and parsing it gives the
// Json type used by the answers. An empty list gives an empty array, not null.
Json recordsJson(const auto& rows) {
  Json out = Json::array();
  for (const auto& r : rows) out.push_back(Json::parse(db::Row(r).dump()));
  return out;
}

}  // namespace

// ---- snapshot ----

ServicesSnapshot loadServicesSnapshot(const StoreContext& context, const std::string& gymId) {
  // The clock is captured by reference from the context. That works because local ends with this
  // function, while the context belongs to the caller.
  db::LocalDb local(context.database, [&clock = context.clock] { return clock.nowMs(); });
  auto find = [](db::Condition c) {
    db::FindOptions o;
    o.where = std::move(c);
    return o;
  };
  ServicesSnapshot s;
  const auto gym = local.findFirst<db::Gym>(find(eq("id", gymId)));
  // The default zone is set first and stays when the gym row is missing or names no zone, so later
  // date calculations have a zone to work with.
  s.timezone = std::string(rules::kDefaultGymTimeZone);
  if (gym && gym->timezone) {
    s.timezone = rules::validTimeZoneOr(*gym->timezone);
    // A difference after validTimeZoneOr means the stored name was replaced, which is worth a log
    // line because the days shown will follow the replacement zone.
    if (s.timezone != *gym->timezone)
      spdlog::warn("{} unknown time zone \"{}\" for the gym; using {}", kTag, *gym->timezone, s.timezone);
  }
  s.currency = gym && gym->currency ? *gym->currency : "USD";
  s.practitionersCanCollect = gym && gym->practitionersCanCollectPayments.value_or(false);
  s.services = local.findMany<db::GymService>(find(eq("gymId", gymId)));
  // Assignments, windows and time off are removed by softDelete, which leaves the row in place.
  // Without the deletedAt condition a removed assignment would still let createAppointment book
  // that practitioner.
  s.assignments = local.findMany<db::GymServicePractitioner>(find(all({eq("gymId", gymId), isNull("deletedAt")})));
  s.availability = local.findMany<db::GymPractitionerAvailability>(
      find(all({eq("gymId", gymId), isNull("deletedAt")})));
  s.timeOff = local.findMany<db::GymPractitionerTimeOff>(find(all({eq("gymId", gymId), isNull("deletedAt")})));
  s.patients = local.findMany<db::GymServicePatient>(find(eq("gymId", gymId)));
  s.appointments = local.findMany<db::GymServiceAppointment>(find(eq("gymId", gymId)));
  s.attendees = local.findMany<db::GymServiceAttendee>(find(eq("gymId", gymId)));
  s.packs = local.findMany<db::GymServicePack>(find(eq("gymId", gymId)));
  const auto memberships = local.findMany<db::GymMembership>(
      find(all({eq("gymId", gymId), in("role", {"owner", "admin", "practitioner", "client"}), isNull("deletedAt")})));
  // Archived categories are left out here, so the fallback category in registerServicePayment
  // cannot pick one of them either.
  const auto categories = local.findMany<db::FinanceCategory>(
      find(all({eq("gymId", gymId), eq("type", "income"), eq("archived", false)})));

  // Gathers the ids of everyone whose name may be shown, so the profiles come from one query
  // instead of one per person. memberIds remembers which of them are active clients.
  std::vector<std::string> profileIds, memberIds;
  // The same person may be staff, patient and client at once; the search keeps each id in the list
  // once.
  auto addProfile = [&](const std::string& id) {
    if (std::find(profileIds.begin(), profileIds.end(), id) == profileIds.end()) profileIds.push_back(id);
  };
  for (const auto& m : memberships) {
    const auto status = str(m.status);
    // Staff with a pending membership are kept along with their status, so they can be listed as
    // pending. Clients, further down, must be active.
    if (m.role != "client" && (status == "active" || status == "pending")) {
      s.staff.push_back({{"profileId", str(m.profileId)}, {"role", str(m.role)}, {"status", status}});
      addProfile(str(m.profileId));
    }
  }
  for (const auto& p : s.patients)
    if (p.profileId) addProfile(*p.profileId);
  for (const auto& m : memberships)
    if (m.role == "client" && m.status == "active") {
      memberIds.push_back(str(m.profileId));
      addProfile(str(m.profileId));
    }
  std::map<std::string, Json> profiles;
  // With no ids there is nobody to look up, so the query is skipped rather than run with an empty
  // list.
  if (!profileIds.empty()) {
    std::vector<Json> ids(profileIds.begin(), profileIds.end());
    for (const auto& p : local.findMany("profiles", find(in("id", ids)))) {
      // Just these four fields are copied, so other profile columns do not travel to the page with
      // the snapshot. A field absent from the row becomes null.
      Json person = {{"id", p.value("id", "")},
                     {"fullName", p.value("fullName", Json(nullptr))},
                     {"email", p.value("email", Json(nullptr))},
                     {"phone", p.value("phone", Json(nullptr))}};
      profiles[person["id"].get<std::string>()] = person;
      s.profiles.push_back(person);
    }
  }
  // Goes by memberIds rather than by the query result, so members keep the order of the
  // memberships. A client whose profile row was not found is left out.
  for (const auto& id : memberIds)
    if (auto it = profiles.find(id); it != profiles.end()) s.members.push_back(it->second);
  for (const auto& c : categories)
    s.incomeCategories.push_back(
        {{"id", str(c.id)}, {"name", str(c.name)}, {"isDefault", c.isDefault.value_or(false)}});
  return s;
}

// Each cut uses the result of the one before: appointments decide the seats, seats decide the
// patients, patients decide the packs. Say practitioner P1 has appointment A1 with patient X, and
// P2 has A2 with patient Y. For P1, A2 goes, then its seat, then Y unless P1 created Y, and last
// Y's packs. Changing the order would let rows through on the strength of others that are dropped
// later.
ServicesSnapshot scopeSnapshotForViewer(ServicesSnapshot s, const ServiceViewer& viewer) {
  if (rs::isAdminRole(viewer.role)) return s;
  // A practitioner without a user id is treated like a stranger, since there would be no id to
  // compare ownership with.
  if (!rs::isPractitionerRole(viewer.role) || viewer.userId.empty()) {
    // Neither an administrator nor a practitioner: nothing of the clinic.
    ServicesSnapshot none;
    // Zone, currency and the collection flag are settings of the gym rather than records, so the
    // empty snapshot still carries them.
    none.timezone = s.timezone, none.currency = s.currency, none.practitionersCanCollect = s.practitionersCanCollect;
    return none;
  }
  const auto& u = viewer.userId;
  // An appointment with no practitioner compares unequal to every user id and is dropped as well.
  std::erase_if(s.appointments, [&](const auto& a) { return a.practitionerId != u; });
  std::set<std::string> appointmentIds;
  for (const auto& a : s.appointments) appointmentIds.insert(str(a.id));
  std::erase_if(s.attendees, [&](const auto& a) { return !appointmentIds.count(str(a.appointmentId)); });
  std::set<std::string> seated;
  for (const auto& a : s.attendees) seated.insert(str(a.patientId));
  // A patient stays for either of two reasons: the viewer created them, even if they were never
  // booked, or they have a seat in one of the viewer's appointments. Seat status is not looked at,
  // so a cancelled seat also keeps the patient visible.
  std::erase_if(s.patients, [&](const auto& p) { return p.createdBy != u && !seated.count(str(p.id)); });
  std::set<std::string> patientIds;
  for (const auto& p : s.patients) patientIds.insert(str(p.id));
  std::erase_if(s.packs, [&](const auto& p) { return !patientIds.count(str(p.patientId)); });
  std::erase_if(s.availability, [&](const auto& w) { return w.practitionerId != u; });
  std::erase_if(s.timeOff, [&](const auto& t) { return t.practitionerId != u; });
  // Booking straight from the member list is for administrators, and resolvePatient refuses it to
  // others, so practitioners receive an empty list.
  s.members = Json::array();
  return s;
}

// The record vectors go through recordsJson. staff, members, profiles and incomeCategories were
// built as JSON during loading and are passed on unchanged.
Json toJson(const ServicesSnapshot& s) {
  return Json{{"timezone", s.timezone},
              {"currency", s.currency},
              {"practitionersCanCollect", s.practitionersCanCollect},
              {"services", recordsJson(s.services)},
              {"assignments", recordsJson(s.assignments)},
              {"availability", recordsJson(s.availability)},
              {"timeOff", recordsJson(s.timeOff)},
              {"patients", recordsJson(s.patients)},
              {"appointments", recordsJson(s.appointments)},
              {"attendees", recordsJson(s.attendees)},
              {"packs", recordsJson(s.packs)},
              {"staff", s.staff},
              {"members", s.members},
              {"profiles", s.profiles},
              {"incomeCategories", s.incomeCategories}};
}

// ---- read helpers ----

namespace {

// Returns a pointer into the given array, so the array must outlive its use. No id, or an id
// without a profile, gives null, which personName accepts.
const Json* profileOf(const Json& profiles, const std::optional<std::string>& id) {
  if (!id) return nullptr;
  for (const auto& p : profiles)
    if (p.value("id", "") == *id) return &p;
  return nullptr;
}

// A value of another type, null included, reads as empty text instead of throwing.
std::string textField(const Json& j, const char* key) {
  return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
}

// A profile's trimmed full name, else its e-mail, else "—".
std::string personName(const Json* profile) {
  if (!profile) return "—";
  // Trimming comes before the emptiness test, so a name made of spaces falls through to the
  // e-mail.
  if (auto name = rules::trim(textField(*profile, "fullName")); !name.empty()) return name;
  if (auto email = textField(*profile, "email"); !email.empty()) return email;
  return "—";
}

}  // namespace

// Folded forms are compared first. When two names fold to the same text, the raw strings decide,
// so different names still get a fixed order between them.
bool nameLess(const std::string& a, const std::string& b) {
  const auto fa = rules::foldForSearch(a), fb = rules::foldForSearch(b);
  return fa != fb ? fa < fb : a < b;
}

// For a patient linked to a profile the profile decides alone: if it is not in the list the result
// is "—", even when the patient row has a fullName of its own.
std::string patientDisplayName(const db::GymServicePatient& patient, const Json& profiles) {
  if (patient.profileId) return personName(profileOf(profiles, patient.profileId));
  const auto name = rules::trim(str(patient.fullName));
  return name.empty() ? "—" : name;
}

// Gives one entry per person, though staff can hold several memberships for the same profile. The
// position in kRoles serves as the rank, 0 for owner up to 2 for practitioner; a role not in the
// list gets 3 and is skipped.
std::vector<ServicePractitioner> servicePractitioners(const ServicesSnapshot& snapshot) {
  static constexpr std::array<std::string_view, 3> kRoles = {"owner", "admin", "practitioner"};
  auto rank = [](const std::string& role) { return std::find(kRoles.begin(), kRoles.end(), role) - kRoles.begin(); };
  std::vector<ServicePractitioner> out;
  for (const auto& s : snapshot.staff) {
    const auto role = textField(s, "role");
    if (rank(role) == static_cast<std::ptrdiff_t>(kRoles.size())) continue;
    ServicePractitioner p{textField(s, "profileId"), "", role, textField(s, "status") == "pending"};
    p.name = personName(profileOf(snapshot.profiles, p.id));
    // When the person is already listed, a "practitioner" entry gives way to the newer one, while
    // an owner or admin entry stays. Practitioner then admin ends as admin, and so does admin then
    // practitioner.
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.id == p.id; });
    if (it == out.end())
      out.push_back(std::move(p));
    else if (it->role == "practitioner")
      *it = std::move(p);
  }
  // Sorts by role rank, then confirmed before pending, then name. Pending staff therefore follow
  // confirmed staff of the same role, not the whole list.
  std::stable_sort(out.begin(), out.end(), [&](const auto& a, const auto& b) {
    if (rank(a.role) != rank(b.role)) return rank(a.role) < rank(b.role);
    if (a.pending != b.pending) return !a.pending;
    return nameLess(a.name, b.name);
  });
  return out;
}

// Filters the full list, so the order by role, pending state and name is kept. An assignment whose
// practitioner is no longer among the staff adds nothing.
std::vector<ServicePractitioner> practitionersForService(const ServicesSnapshot& snapshot,
                                                         const std::string& serviceId) {
  auto out = servicePractitioners(snapshot);
  std::erase_if(out, [&](const auto& p) {
    return std::none_of(snapshot.assignments.begin(), snapshot.assignments.end(),
                        [&](const auto& a) { return a.serviceId == serviceId && a.practitionerId == p.id; });
  });
  return out;
}

// Entries hold pointers to the patients in the snapshot, so the result must not outlive it.
std::vector<PatientListEntry> searchPatients(const ServicesSnapshot& snapshot, std::int64_t nowMs,
                                             const std::string& query) {
  const auto needle = rules::toLower(rules::trim(query));
  std::vector<PatientListEntry> out;
  for (const auto& patient : snapshot.patients) {
    PatientListEntry e;
    e.patient = &patient;
    e.name = patientDisplayName(patient, snapshot.profiles);
    std::string phone = str(patient.phone);
    // The phone on the patient row wins; the profile's is used when the row has none. This runs
    // before the search test so that a number from the profile can be found too.
    if (phone.empty())
      if (const auto* profile = profileOf(snapshot.profiles, patient.profileId)) phone = textField(*profile, "phone");
    // Name and phone are searched as one lower-case text joined by a space, so "ana 555" finds a
    // patient Ana whose phone starts with 555. An empty or blank query matches every patient.
    if (!needle.empty() && rules::toLower(e.name + " " + phone).find(needle) == std::string::npos) continue;
    std::vector<const db::GymServicePack*> packs;
    for (const auto& p : snapshot.packs)
      if (p.patientId == patient.id) packs.push_back(&p);
    // Oldest pack first. The sort is stable, so packs created at the same moment keep their order
    // in the snapshot.
    std::stable_sort(packs.begin(), packs.end(),
                     [](const auto* a, const auto* b) { return ms(a->createdAt) < ms(b->createdAt); });
    for (const auto* p : packs) {
      const auto rule = toRule(*p);
      const auto balance = rs::packBalance(rule);
      PatientPackEntry pe{str(p->id), balance.remaining, balance.total, rs::packStatus(rule, nowMs, snapshot.timezone),
                          rs::isPackUnpaid(rule)};
      // Packs of any other status are listed but add nothing to the total: an active pack with 7
      // left beside an expired one with 3 gives 7. The sum has to be taken before pe is moved into
      // the list on the next line.
      if (pe.status == "active") e.activeSessionsLeft += pe.remaining;
      e.packs.push_back(std::move(pe));
    }
    e.kind = patient.profileId ? "member" : "external";
    out.push_back(std::move(e));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return nameLess(a.name, b.name); });
  return out;
}

// The items and their attendees point into the snapshot instead of copying its rows, so the
// snapshot must stay alive and unchanged while they are used.
std::vector<AgendaItem> agendaItems(const ServicesSnapshot& snapshot, const AgendaRange& range) {
  std::vector<AgendaItem> out;
  for (const auto& a : snapshot.appointments) {
    const auto start = ms(a.startsAt);
    // The range includes from and excludes to: with 1000 to 2000, a start at 1000 is in and one at
    // 2000 is out, so neighbouring days never share an appointment. The end time is not
    // considered, so one that began earlier and runs into the range is left out.
    if (start < range.from || start >= range.to) continue;
    if (range.practitionerId && a.practitionerId != *range.practitionerId) continue;
    AgendaItem item;
    item.appointment = &a;
    // Null when the service is not in the snapshot; readers of the item must allow for that.
    item.service = byId(snapshot.services, str(a.serviceId));
    item.practitionerName = personName(profileOf(snapshot.profiles, a.practitionerId));
    const auto appointment = toRule(a);
    std::vector<rs::Seat> seats;
    for (const auto& s : snapshot.attendees) {
      if (s.appointmentId != a.id) continue;
      // The converted seat goes in first because the payment state below reads it back with
      // seats.back(). Cancelled seats are added too, leaving it to countTakenSeats to judge which
      // ones count.
      seats.push_back(toRule(s));
      const auto* patient = byId(snapshot.patients, str(s.patientId));
      // The patient's packs are passed in because a seat's payment state may depend on them, not
      // just on the seat itself.
      std::vector<rs::Pack> packs;
      for (const auto& p : snapshot.packs)
        if (p.patientId == s.patientId) packs.push_back(toRule(p));
      item.attendees.push_back({&s, patient ? patientDisplayName(*patient, snapshot.profiles) : "—",
                                rs::attendeePaymentState(seats.back(), appointment, packs, snapshot.timezone)});
    }
    item.seatsTaken = rs::countTakenSeats(seats);
    out.push_back(std::move(item));
  }
  // Items that start at the same moment keep the snapshot's order, because the sort is stable.
  std::stable_sort(out.begin(), out.end(), [](const auto& x, const auto& y) {
    return ms(x.appointment->startsAt) < ms(y.appointment->startsAt);
  });
  return out;
}

// Answers with the errors by field and the parsed numbers together, so the form shows problems and
// reuses the values from one call. Text that could not be parsed comes back as null.
Json checkPackSaleForm(const PackSaleForm& form) {
  const auto sessionsText = rules::trim(form.sessions);
  std::optional<double> sessions;
  // Accepts digits only, so "1.5" and "-3" count as not parsed. More than 9 digits become 1e9
  // without conversion, which keeps very long input away from stod: "12" gives 12, "1234567890"
  // gives 1e9. The unsigned char parameter matters, as isdigit is undefined for negative values.
  if (!sessionsText.empty() &&
      std::all_of(sessionsText.begin(), sessionsText.end(), [](unsigned char ch) { return std::isdigit(ch) != 0; }))
    sessions = sessionsText.size() > 9 ? 1e9 : std::stod(sessionsText);
  const auto price = rs::parseServiceAmount(form.price);
  Json errors = Json::object();
  // The first message for a field stays, so an error from validatePack is not replaced by the
  // checks for immediate payment that follow.
  auto note = [&errors](const std::string& field, const std::string& key) {
    if (!errors.contains(field)) errors[field] = key;
  };
  // Text that did not parse is passed on as 0 sessions or a price of -1, so it goes through the
  // same validator as real numbers.
  for (const auto& [field, key] : rs::validatePack(sessions.value_or(0), price.value_or(-1), form.expiresOn))
    note(field, key);
  // These conditions hold only when payment is taken with the sale. A price of 0 is then reported
  // under amountRange, unless validatePack has already reported the price. The negated comparison
  // also catches a value that is not a number.
  if (form.collect) {
    if (!form.categoryId || form.categoryId->empty()) note("categoryId", "services.payment.categoryRequired");
    if (price && !(*price > 0)) note("price", "services.validation.amountRange");
  }
  return Json{{"errors", errors},
              {"sessionsTotal", sessions ? Json(*sessions) : Json(nullptr)},
              {"price", price ? Json(*price) : Json(nullptr)}};
}

// ---- store ----

ServicesStore::ServicesStore(StoreContext context, Publish publish)
    : context_(std::move(context)), publish_(std::move(publish)) {}

// Clears the loaded patients' notes and consents as well as the snapshot; load does not touch
// those, so this is the call that removes one session's data before another begins. Publishing at
// the end makes the page drop it too.
void ServicesStore::reset() {
  gymId_.reset();
  viewer_.reset();
  snapshot_.reset();
  loading_ = false;
  error_.reset();
  rejections_.clear();
  notes_.clear();
  consents_.clear();
  profileNames_.clear();
  publish();
}

// Absent parts are written as null instead of being left out, so the page finds the same keys in
// every state. The message key of a rejection is worked out at each call from the function name
// and code.
Json ServicesStore::snapshot() const {
  Json rejections = Json::array();
  for (const auto& r : rejections_)
    rejections.push_back({{"id", r.id},
                          {"fn", r.fn},
                          {"code", r.code ? Json(*r.code) : Json(nullptr)},
                          {"messageKey", calls::rejectionMessageKey(r.fn, r.code)}});
  Json notesJson = Json::object(), consentsJson = Json::object();
  for (const auto& [patient, notes] : notes_) notesJson[patient] = recordsJson(notes);
  for (const auto& [patient, consents] : consents_) consentsJson[patient] = recordsJson(consents);
  return Json{{"gymId", gymId_ ? Json(*gymId_) : Json(nullptr)},
              {"viewer", viewer_ ? Json{{"role", viewer_->role}, {"userId", viewer_->userId}} : Json(nullptr)},
              {"snapshot", snapshot_ ? toJson(*snapshot_) : Json(nullptr)},
              {"loading", loading_},
              {"error", error_ ? Json(*error_) : Json(nullptr)},
              {"rejections", rejections},
              {"patientNotes", notesJson},
              {"patientConsents", consentsJson},
              {"noteProfileNames", profileNames_}};
}

// Sends the complete state, not a difference, so a listener may simply replace what it had. An
// empty callback is allowed.
void ServicesStore::publish() {
  if (publish_) publish_(snapshot());
}

void ServicesStore::load(const std::string& gymId, ServiceViewer viewer) {
  // When reload calls, the argument refers to the string inside gymId_ itself. Assigning a string
  // to itself leaves it intact, and the viewer comes by value, so neither is lost.
  gymId_ = gymId;
  viewer_ = viewer;
  loading_ = true;
  error_.reset();
  try {
    // Reading and scoping both finish before the assignment. If either throws, snapshot_ keeps its
    // former value and error_ carries the message for the user; publish runs in both cases.
    snapshot_ = scopeSnapshotForViewer(loadServicesSnapshot(context_, gymId), viewer);
  } catch (const std::exception& e) {
    spdlog::error("{} load failed: {}", kTag, e.what());
    error_ = i18n::toUserMessage(context_.i18n, std::current_exception());
  }
  loading_ = false;
  publish();
}

// Does nothing before the first load, so callbacks from the sync layer may call it at any time.
void ServicesStore::reload() {
  if (gymId_ && viewer_) load(*gymId_, *viewer_);
}

// Called when the sync layer sets a queued call aside. Calls outside services are ignored, and an
// earlier entry with the same id is replaced, so a call appears once. The reload afterwards reads
// the tables again and also publishes the new rejection.
void ServicesStore::noteRejection(const sync::QueuedRpc& call, std::exception_ptr error) {
  if (!calls::isServiceRpc(call.fn)) return;
  std::erase_if(rejections_, [&](const ServiceRejection& r) { return r.id == call.id; });
  rejections_.push_back({call.id, call.fn, calls::serviceErrorCode(error)});
  reload();
}

// Removes the notice from memory and nothing else: the data is not touched, and an unknown id
// simply publishes the state again.
void ServicesStore::dismissRejection(const std::string& callId) {
  std::erase_if(rejections_, [&](const ServiceRejection& r) { return r.id == callId; });
  publish();
}

// The gate in front of the actions: without gym, viewer and snapshot they are refused as
// NOT_ALLOWED. Callers take pointers into the snapshot they get here and finish with them before
// the closing reload replaces snapshot_.
ServicesStore::Context ServicesStore::requireContext() const {
  if (!gymId_ || !viewer_ || !snapshot_) refuse("NOT_ALLOWED");
  return Context{*gymId_, *viewer_, *snapshot_};
}

bool ServicesStore::isAdmin() const { return viewer_ && rs::isAdminRole(viewer_->role); }

void ServicesStore::backgroundSync() { context_.sync.requestBackgroundSync("servicesStore"); }

// The closing step for writes pushed as rows. It belongs after inTransaction, so that the reload
// reads released data and a failed write, which throws, never gets this far.
void ServicesStore::writeTail() {
  backgroundSync();
  reload();
}

// The closing step for actions that queued an RPC: the queue's status is refreshed first, then
// sync and reload follow as for a plain row.
void ServicesStore::callTail() {
  context_.sync.refreshRpcQueueStatus();
  writeTail();
}

// Opens no transaction of its own: it must run inside the caller's inTransaction, so that a
// booking refused later also takes the new patient with it. The id is made here and returned, so
// the caller can use it at once in a queued call or a seat.
std::string ServicesStore::insertExternalPatient(const Context& c, const PatientRef& ref) {
  throwFirstValidationError(rs::validatePatient(ref.fullName, ref.phone));
  db::LocalDb local(context_.database);
  db::GymServicePatient p;
  p.id = db::newId();
  p.gymId = c.gymId;
  p.fullName = rules::trim(ref.fullName);
  p.phone = rules::trim(ref.phone);
  // Blank e-mail and notes are stored as null, while name and phone are stored as trimmed text
  // after validation.
  p.email = rules::trimmedOrNull(ref.email);
  p.notes = rules::trimmedOrNull(ref.notes);
  p.createdBy = c.viewer.userId;
  p.pendingSync = true;
  local.insert(p);
  context_.sync.markPendingSync("gym_service_patients", *p.id);
  return *p.id;
}

// Serves both creation and editing. A given id is kept even when the snapshot has no such service;
// without an id, or with an empty one, a new id is made.
std::string ServicesStore::saveService(const std::optional<std::string>& id, const rs::ServiceInput& input,
                                       const std::optional<std::string>& description,
                                       const std::optional<std::string>& color) {
  const auto c = requireContext();
  if (!rs::isAdminRole(c.viewer.role)) refuse("NOT_ALLOWED");
  // Errors of the main form come first and those of the description after them, so the description
  // is reported only when the rest is valid.
  auto errors = rs::validateService(input);
  for (auto& e : rs::validateServiceDescription(description)) errors.push_back(std::move(e));
  throwFirstValidationError(errors);
  const auto* existing = id ? byId(c.snap.services, *id) : nullptr;
  const auto now = context_.clock.nowMs();
  db::GymService r;
  r.id = id && !id->empty() ? *id : db::newId();
  r.gymId = c.gymId;
  r.name = rules::trim(input.name);
  r.description = rules::trimmedOrNull(description);
  r.kind = input.kind;
  // The form's numbers are doubles and the column is an integer; the cast drops any fraction the
  // validation let through, which is why it comes after the checks.
  r.durationMin = static_cast<std::int64_t>(input.durationMin);
  r.price = input.price;
  // The currency is the gym's when the service is created, and never changes.
  r.currency = existing && existing->currency ? *existing->currency : c.snap.currency;
  // An individual service gets one seat whatever the form sent: kind "individual" with capacity 8
  // is stored as 1.
  r.capacity = input.kind == "individual" ? 1 : static_cast<std::int64_t>(input.capacity);
  r.color = color;
  // The record is written whole, so values the form does not carry must be taken from the existing
  // row. Without this, editing an inactive service would switch it on again.
  r.active = existing ? existing->active.value_or(true) : true;
  r.createdAt = existing && existing->createdAt ? existing->createdAt : instant(now);
  r.updatedAt = instant(now);
  r.pendingSync = true;
  inTransaction(context_.database(), [&] {
    // The upsert and the pending mark share one savepoint. A row saved without its mark could stay
    // on this device.
    db::LocalDb(context_.database).insert(r, db::InsertOptions::upsert());
    context_.sync.markPendingSync("gym_services", *r.id);
  });
  writeTail();
  return *r.id;
}

// Updates just these columns, leaving name, price and the rest as stored. Switching a service off
// stops new bookings in createAppointment but changes no existing appointment.
void ServicesStore::setServiceActive(const std::string& serviceId, bool active) {
  const auto c = requireContext();
  if (!rs::isAdminRole(c.viewer.role)) refuse("NOT_ALLOWED");
  if (!byId(c.snap.services, serviceId)) refuse("SERVICE_NOT_FOUND");
  inTransaction(context_.database(), [&] {
    db::LocalDb(context_.database)
        .update<db::GymService>(row({{"active", active}, {"updatedAt", context_.clock.nowMs()}, {"pendingSync", true}}),
                                eq("id", serviceId));
    context_.sync.markPendingSync("gym_services", serviceId);
  });
  writeTail();
}

void ServicesStore::assignPractitioner(const std::string& serviceId, const std::string& practitionerId) {
  const auto c = requireContext();
  if (!rs::isAdminRole(c.viewer.role)) refuse("NOT_ALLOWED");
  // Assigning the same pair again is accepted quietly, with no write and no sync. Removed
  // assignments are not in the snapshot, so assigning someone again after a removal adds a new row
  // with a new id.
  if (std::any_of(c.snap.assignments.begin(), c.snap.assignments.end(),
                  [&](const auto& a) { return a.serviceId == serviceId && a.practitionerId == practitionerId; }))
    return;
  db::GymServicePractitioner a;
  a.id = db::newId(), a.gymId = c.gymId, a.serviceId = serviceId, a.practitionerId = practitionerId;
  a.pendingSync = true;
  inTransaction(context_.database(), [&] {
    db::LocalDb(context_.database).insert(a);
    context_.sync.markPendingSync("gym_service_practitioners", *a.id);
  });
  writeTail();
}

// A soft delete, pushed as a delete.
void ServicesStore::softDelete(const char* table, const std::string& id) {
  // Makes no permission check; each caller does that first. The row stays in the table with
  // deletedAt set, so there is still something to push, and the next load leaves it out.
  inTransaction(context_.database(), [&] {
    db::LocalDb(context_.database)
        .update(table, row({{"deletedAt", context_.clock.nowMs()}, {"pendingSync", true}}), eq("id", id));
    context_.sync.markPendingSync(table, id);
  });
  writeTail();
}

// Takes the id of the assignment row, not the pair of service and practitioner.
void ServicesStore::unassignPractitioner(const std::string& assignmentId) {
  const auto c = requireContext();
  if (!rs::isAdminRole(c.viewer.role)) refuse("NOT_ALLOWED");
  softDelete("gym_service_practitioners", assignmentId);
}

// Practitioners may add windows for themselves, administrators for anyone.
void ServicesStore::addAvailability(const std::string& practitionerId, const rs::WindowInput& window) {
  const auto c = requireContext();
  if (!rs::isAdminRole(c.viewer.role) && practitionerId != c.viewer.userId) refuse("NOT_ALLOWED");
  // The new window is checked against this practitioner's own windows, so two practitioners may
  // work the same hours. A stored window without a weekday gets -1, which is no real day.
  std::vector<rs::Window> others;
  for (const auto& w : c.snap.availability)
    if (w.practitionerId == practitionerId)
      others.push_back({practitionerId, static_cast<int>(w.weekday.value_or(-1)), str(w.startTime), str(w.endTime)});
  throwFirstValidationError(rs::validateAvailabilityWindow(window, others));
  db::GymPractitionerAvailability w;
  w.id = db::newId(), w.gymId = c.gymId, w.practitionerId = practitionerId;
  // The weekday arrives as a double from the command arguments and is converted once validation
  // has passed.
  w.weekday = static_cast<std::int64_t>(window.weekday), w.startTime = window.startTime, w.endTime = window.endTime;
  w.pendingSync = true;
  inTransaction(context_.database(), [&] {
    db::LocalDb(context_.database).insert(w);
    context_.sync.markPendingSync("gym_practitioner_availability", *w.id);
  });
  writeTail();
}

void ServicesStore::removeAvailability(const std::string& windowId) {
  const auto c = requireContext();
  const auto* w = byId(c.snap.availability, windowId);
  // An unknown id returns quietly, so removing a window twice is harmless. A practitioner's
  // snapshot holds just their own windows, so somebody else's id ends here as well and not at the
  // refusal below.
  if (!w) return;
  if (!rs::isAdminRole(c.viewer.role) && w->practitionerId != c.viewer.userId) refuse("NOT_ALLOWED");
  softDelete("gym_practitioner_availability", windowId);
}

// The times are optional so that a missing or unreadable one reaches the validator and is reported
// on its field like any other mistake.
void ServicesStore::addTimeOff(const std::string& practitionerId, std::optional<std::int64_t> startsAt,
                               std::optional<std::int64_t> endsAt, const std::string& reason) {
  const auto c = requireContext();
  if (!rs::isAdminRole(c.viewer.role) && practitionerId != c.viewer.userId) refuse("NOT_ALLOWED");
  // Must stay ahead of the record below, which dereferences both times and relies on a missing one
  // having been refused here.
  throwFirstValidationError(rs::validateTimeOff(startsAt, endsAt, reason));
  db::GymPractitionerTimeOff t;
  t.id = db::newId(), t.gymId = c.gymId, t.practitionerId = practitionerId;
  t.startsAt = instant(*startsAt), t.endsAt = instant(*endsAt), t.reason = rules::trimmedOrNull(reason);
  t.pendingSync = true;
  inTransaction(context_.database(), [&] {
    db::LocalDb(context_.database).insert(t);
    context_.sync.markPendingSync("gym_practitioner_time_off", *t.id);
  });
  writeTail();
}

void ServicesStore::removeTimeOff(const std::string& timeOffId) {
  const auto c = requireContext();
  const auto* t = byId(c.snap.timeOff, timeOffId);
  // Same rule as for windows: an entry that is already gone, or not visible to this viewer, is no
  // error.
  if (!t) return;
  if (!rs::isAdminRole(c.viewer.role) && t->practitionerId != c.viewer.userId) refuse("NOT_ALLOWED");
  softDelete("gym_practitioner_time_off", timeOffId);
}

// ---- catalogue and availability screens ----

std::optional<std::int64_t> instantOfLocalDateTime(std::string_view text, std::string_view zone) {
  // Splits at the "T": the part before goes in as the date, the part after, such as "09:30", as
  // the time, both read in the given zone. Text without a "T", or parts that cannot be converted,
  // give no value instead of an exception.
  const auto t = text.find('T');
  if (t == std::string_view::npos) return std::nullopt;
  try {
    return rules::instantFromZonedTime(text.substr(0, t), text.substr(t + 1), zone);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void ServicesStore::addTimeOffLocal(const std::string& practitionerId, const std::string& from, const std::string& to,
                                    const std::string& reason) {
  // The typed times are read in the gym's zone, so the device's own zone has no influence.
  // Permission and validation are left to addTimeOff, where an unreadable time arrives as missing.
  const auto c = requireContext();
  addTimeOff(practitionerId, instantOfLocalDateTime(from, c.snap.timezone), instantOfLocalDateTime(to, c.snap.timezone),
             reason);
}

// ---- end of catalogue and availability screens ----

std::string ServicesStore::resolvePatient(const Context& c, const PatientRef& ref) {
  // Turns the three kinds of reference into a patient id. Two of them may insert a row, so this
  // has to run inside the caller's transaction.
  if (ref.kind == "existing") {
    // The search uses the viewer's scoped snapshot, so a practitioner naming a patient outside it
    // gets PATIENT_NOT_FOUND.
    if (!byId(c.snap.patients, ref.patientId)) refuse("PATIENT_NOT_FOUND");
    return ref.patientId;
  }
  if (ref.kind == "member") {
    if (!rs::isAdminRole(c.viewer.role)) refuse("NOT_ALLOWED");
    db::LocalDb local(context_.database);
    db::FindOptions o;
    o.where = all({eq("gymId", c.gymId), eq("profileId", ref.profileId)});
    // Looks in the database rather than the snapshot, so a patient row already made for this
    // profile is reused and a member booked twice does not become two patients.
    if (auto existing = local.findFirst<db::GymServicePatient>(o)) return str(existing->id);
    db::GymServicePatient p;
    p.id = db::newId();
    p.gymId = c.gymId;
    // Name, phone and e-mail are not copied: a patient linked to a profile is shown with the
    // profile's data.
    p.profileId = ref.profileId;
    p.createdBy = c.viewer.userId;
    p.pendingSync = true;
    local.insert(p);
    context_.sync.markPendingSync("gym_service_patients", *p.id);
    return *p.id;
  }
  if (ref.kind == "external") return insertExternalPatient(c, ref);
  // An unknown kind is an error of the calling form, reported on the "patient" field, not a
  // refusal with a service code.
  throw AppError(ErrorKind::InvalidValue, "unknown patient reference", {}, "patient");
}

// The patient's kind is not consulted, so the fields are taken as an external patient whatever it
// says.
std::string ServicesStore::createExternalPatient(const PatientRef& patient) {
  const auto c = requireContext();
  const auto id = inTransaction(context_.database(), [&] { return insertExternalPatient(c, patient); });
  writeTail();
  return id;
}

// Everything that can be refused from the snapshot is checked before the transaction opens. These
// checks see just the local data; should the queued call be turned down later, noteRejection
// reports it.
std::string ServicesStore::createAppointment(const AppointmentRequest& req) {
  const auto c = requireContext();
  const auto* service = byId(c.snap.services, req.serviceId);
  if (!service) refuse("SERVICE_NOT_FOUND");
  if (!service->active.value_or(true)) refuse("SERVICE_INACTIVE");
  if (!rs::isAdminRole(c.viewer.role) && req.practitionerId != c.viewer.userId) refuse("NOT_ALLOWED");
  const bool assigned = std::any_of(c.snap.assignments.begin(), c.snap.assignments.end(), [&](const auto& a) {
    return a.serviceId == req.serviceId && a.practitionerId == req.practitionerId;
  });
  if (!assigned) refuse("PRACTITIONER_NOT_ASSIGNED");
  // Minutes to milliseconds: a 45 minute service ends 2,700,000 ms after its start.
  const std::int64_t end = req.startsAt + service->durationMin.value_or(0) * 60'000;
  if (rs::slotTaken(toRules(c.snap.appointments), req.practitionerId, req.startsAt, end)) refuse("SLOT_TAKEN");

  const auto id = inTransaction(context_.database(), [&] {
    std::optional<std::string> patientId, seatId;
    // A booking without a patient is valid and creates the appointment with no seat; both ids then
    // stay empty in the queued call as well.
    if (req.patient) {
      patientId = resolvePatient(c, *req.patient);
      // Seat and appointment ids are made here and go both into the call and into the local rows,
      // so the two describe the same records.
      seatId = db::newId();
    }
    const std::string appointmentId = db::newId();
    // Queued under the same savepoint as the rows below: if an insert fails, the call disappears
    // with it. The rows get no pending mark, since the call is what carries them to the server.
    context_.sync.enqueueRpc("create_service_appointment",
                             calls::buildCreateAppointmentArgs({appointmentId, req.serviceId, req.practitionerId,
                                                                req.startsAt, patientId, seatId, req.location}));
    db::LocalDb local(context_.database);
    db::GymServiceAppointment a;
    a.id = appointmentId, a.gymId = c.gymId, a.serviceId = req.serviceId, a.practitionerId = req.practitionerId;
    a.startsAt = instant(req.startsAt), a.endsAt = instant(end);
    // Capacity, price and currency are copied from the service at booking time, so a later change
    // of the service does not alter this appointment.
    a.capacity = service->kind == "individual" ? 1 : service->capacity.value_or(1);
    a.price = service->price, a.currency = service->currency, a.status = "scheduled";
    a.location = req.location ? rules::trimmedOrNull(*req.location) : std::nullopt;
    a.createdBy = c.viewer.userId;
    local.insert(a);
    if (patientId) {
      db::GymServiceAttendee s;
      s.id = seatId, s.gymId = c.gymId, s.appointmentId = appointmentId, s.patientId = patientId;
      s.status = "booked", s.bookedBy = c.viewer.userId;
      local.insert(s);
    }
    return appointmentId;
  });
  callTail();
  return id;
}

void ServicesStore::addAttendee(const std::string& appointmentId, const PatientRef& patient) {
  const auto c = requireContext();
  const auto* appt = byId(c.snap.appointments, appointmentId);
  if (!appt) refuse("APPOINTMENT_NOT_FOUND");
  if (!rs::isAdminRole(c.viewer.role) && appt->practitionerId != c.viewer.userId) refuse("NOT_ALLOWED");
  if (appt->status != "scheduled") refuse("APPOINTMENT_NOT_SCHEDULED");
  const auto seats = toRules(seatsOf(c.snap, appointmentId));
  const auto rule = toRule(*appt);
  // Asked before the patient is resolved, so a full appointment is refused without creating a
  // patient row first.
  if (rs::freeSeats(rule, seats) <= 0) refuse("APPOINTMENT_FULL");
  inTransaction(context_.database(), [&] {
    const auto patientId = resolvePatient(c, patient);
    // This test needs the patient's id and so has to wait until here. If it refuses, the exception
    // rolls back the savepoint, including a patient inserted one line earlier.
    if (!rs::canSeatPatient(rule, seats, patientId)) refuse("APPOINTMENT_FULL");
    db::LocalDb local(context_.database);
    db::FindOptions o;
    // A patient who cancelled and returns gets the old seat back, found by its "cancelled" status,
    // instead of a second seat in the same appointment. The call is then queued with the old
    // seat's id.
    o.where = all({eq("appointmentId", appointmentId), eq("patientId", patientId), eq("status", "cancelled")});
    const auto old = local.findFirst<db::GymServiceAttendee>(o);
    const std::string seatId = old ? str(old->id) : db::newId();
    context_.sync.enqueueRpc("add_service_attendee", calls::buildAddAttendeeArgs(seatId, appointmentId, patientId));
    if (old) {
      // Reviving a seat must also clear who cancelled it and when; otherwise a booked seat would
      // still carry the marks of its cancellation.
      local.update<db::GymServiceAttendee>(row({{"status", "booked"},
                                                {"cancelledAt", nullptr},
                                                {"cancelledBy", nullptr},
                                                {"bookedBy", c.viewer.userId},
                                                {"updatedAt", context_.clock.nowMs()}}),
                                           eq("id", seatId));
    } else {
      db::GymServiceAttendee s;
      s.id = seatId, s.gymId = c.gymId, s.appointmentId = appointmentId, s.patientId = patientId;
      s.status = "booked", s.bookedBy = c.viewer.userId;
      local.insert(s);
    }
  });
  callTail();
}

// Has no role check of its own: a practitioner's snapshot holds just the seats of their own
// appointments, so any other seat is ATTENDEE_NOT_FOUND.
void ServicesStore::cancelAttendance(const std::string& seatId) {
  const auto c = requireContext();
  const auto* seat = byId(c.snap.attendees, seatId);
  if (!seat) refuse("ATTENDEE_NOT_FOUND");
  // Cancelling twice is accepted quietly and queues no second call.
  if (seat->status == "cancelled") return;
  const auto* appt = byId(c.snap.appointments, str(seat->appointmentId));
  if (!appt) refuse("APPOINTMENT_NOT_FOUND");
  // Whether "cancel" is offered comes from attendeeActions, and the same answer decides here. The
  // appointment's status then selects the reason given: a cancelled appointment, or attendance
  // that was already marked.
  const auto actions = rs::attendeeActions(toRule(*seat), toRule(*appt));
  if (std::find(actions.begin(), actions.end(), "cancel") == actions.end())
    refuse(appt->status == "cancelled" ? "APPOINTMENT_NOT_SCHEDULED" : "ATTENDANCE_ALREADY_MARKED");
  const auto* service = byId(c.snap.services, str(appt->serviceId));
  inTransaction(context_.database(), [&] {
    context_.sync.enqueueRpc("cancel_service_attendance", calls::buildCancelAttendanceArgs(seatId));
    db::LocalDb local(context_.database);
    const auto now = context_.clock.nowMs();
    // Seats and appointments use the same column names for a cancellation, so one row of values
    // serves both updates.
    const auto cancelled = row(
        {{"status", "cancelled"}, {"cancelledAt", now}, {"cancelledBy", c.viewer.userId}, {"updatedAt", now}});
    local.update<db::GymServiceAttendee>(cancelled, eq("id", seatId));
    // These seats come from the snapshot, taken before the update above, so the seat being
    // cancelled still looks booked and must be left out by id.
    const auto seats = seatsOf(c.snap, str(appt->id));
    const bool othersHeld = std::any_of(seats.begin(), seats.end(), [&](const auto& s) {
      return s.id != seatId && (s.status == "booked" || s.status == "attended");
    });
    // An individual appointment has no purpose without its patient and is cancelled along with the
    // last held seat. A group appointment stays scheduled even when its only seat is cancelled, so
    // others can still join.
    if (service && service->kind == "individual" && !othersHeld)
      local.update<db::GymServiceAppointment>(cancelled, eq("id", str(appt->id)));
  });
  callTail();
}

void ServicesStore::cancelAppointment(const std::string& appointmentId) {
  const auto c = requireContext();
  const auto* appt = byId(c.snap.appointments, appointmentId);
  if (!appt) refuse("APPOINTMENT_NOT_FOUND");
  if (!rs::isAdminRole(c.viewer.role) && appt->practitionerId != c.viewer.userId) refuse("NOT_ALLOWED");
  // The rule sees every seat of the appointment, because attendance already marked on one of them
  // can block the cancellation.
  if (!rs::canCancelAppointment(toRule(*appt), toRules(seatsOf(c.snap, appointmentId))))
    refuse(appt->status == "cancelled" ? "APPOINTMENT_NOT_SCHEDULED" : "ATTENDANCE_ALREADY_MARKED");
  inTransaction(context_.database(), [&] {
    context_.sync.enqueueRpc("cancel_service_appointment", calls::buildCancelAppointmentArgs(appointmentId));
    db::LocalDb local(context_.database);
    const auto now = context_.clock.nowMs();
    const auto cancelled = row(
        {{"status", "cancelled"}, {"cancelledAt", now}, {"cancelledBy", c.viewer.userId}, {"updatedAt", now}});
    local.update<db::GymServiceAppointment>(cancelled, eq("id", appointmentId));
    // Just the booked seats are cancelled. Seats with another status keep it, along with the
    // cancellation data of those cancelled earlier.
    local.update<db::GymServiceAttendee>(cancelled, all({eq("appointmentId", appointmentId), eq("status", "booked")}));
  });
  callTail();
}

// "booked" is allowed so that a wrong mark can be undone. Besides the seat, this keeps two other
// things in step: the session count of the patient's pack and the status of the appointment.
void ServicesStore::markAttendance(const std::string& seatId, const std::string& status) {
  if (status != "attended" && status != "no_show" && status != "booked")
    throw AppError(ErrorKind::InvalidValue, "invalid attendance status", {}, "status");
  const auto c = requireContext();
  const auto* seat = byId(c.snap.attendees, seatId);
  if (!seat) refuse("ATTENDEE_NOT_FOUND");
  const auto* appt = byId(c.snap.appointments, str(seat->appointmentId));
  if (!appt) refuse("APPOINTMENT_NOT_FOUND");
  if (!rs::isAdminRole(c.viewer.role) && appt->practitionerId != c.viewer.userId) refuse("NOT_ALLOWED");
  if (seat->status == "cancelled") refuse("ATTENDANCE_CANCELLED");
  if (appt->status == "cancelled") refuse("APPOINTMENT_NOT_SCHEDULED");
  // Repeating the current status changes nothing. Stopping here keeps a repeated "attended" from
  // going through the pack handling again.
  if (seat->status == status) return;

  // Starts from the seat's present pack, so unless one of the two cases below applies, the link
  // stays as it is.
  std::optional<std::string> newPack = seat->packId;
  // A session uses up a pack only when it is attended and neither paid nor already covered. With a
  // pack of 10 sessions and 3 used, marking "attended" links the pack and makes it 4; changing
  // that to "no_show" removes the link and returns it to 3.
  if (status == "attended" && !seat->financeId && !seat->packId) {
    std::vector<rs::Pack> packs;
    for (const auto& p : c.snap.packs)
      if (p.patientId == seat->patientId) packs.push_back(toRule(p));
    if (auto pick = rs::pickPackForSession(packs, str(appt->serviceId), ms(appt->startsAt), c.snap.timezone))
      newPack = pick->id;
  } else if (status != "attended" && seat->status == "attended") {
    // Leaving "attended" gives the session back. A change between "booked" and "no_show" does not
    // come through here and moves no sessions.
    newPack.reset();
  }
  // The new status is put into a copy of the seats first, because the appointment's status has to
  // follow from the seats as they will be, not as the snapshot has them.
  auto seats = seatsOf(c.snap, str(appt->id));
  for (auto& s : seats)
    if (s.id == seatId) s.status = status;
  const auto derived = rs::deriveAppointmentStatus(toRules(seats));

  inTransaction(context_.database(), [&] {
    context_.sync.enqueueRpc("mark_service_attendance", calls::buildMarkAttendanceArgs(seatId, status));
    db::LocalDb local(context_.database);
    const auto now = context_.clock.nowMs();
    // The seat's pack: give the old session back, take the new one.
    if (seat->packId && seat->packId != newPack)
      local.update<db::GymServicePack>(row({{"sessionsUsed",
                                             std::max<std::int64_t>(0,
                                                                    [&] {
                                                                      // Gives the session back from the count in the
                                                                      // snapshot; the surrounding maximum keeps the result
                                                                      // from going below 0.
                                                                      const auto* p = byId(c.snap.packs, *seat->packId);
                                                                      return p ? p->sessionsUsed.value_or(0) - 1 : 0;
                                                                    }())},
                                            {"updatedAt", now}}),
                                       eq("id", *seat->packId));
    // At most one of the two pack updates runs: a new pack is picked only for a seat that had
    // none, and a session is given back only when the link is cleared.
    if (newPack && newPack != seat->packId) {
      // Cannot be null: a pack that differs from the seat's own was picked from these same
      // snapshot rows.
      const auto* p = byId(c.snap.packs, *newPack);
      // Capped at the total: 9 used of 10 becomes 10, and 10 of 10 stays 10.
      const auto used = std::min(p->sessionsTotal.value_or(1), p->sessionsUsed.value_or(0) + 1);
      local.update<db::GymServicePack>(row({{"sessionsUsed", used}, {"updatedAt", now}}), eq("id", *newPack));
    }
    // The pack link is written every time, as null when cleared, so the seat and the pack's count
    // change together.
    local.update<db::GymServiceAttendee>(
        row({{"status", status}, {"packId", newPack ? Json(*newPack) : Json(nullptr)}, {"updatedAt", now}}),
        eq("id", seatId));
    local.update<db::GymServiceAppointment>(row({{"status", derived}, {"updatedAt", now}}), eq("id", str(appt->id)));
  });
  callTail();
}

void ServicesStore::registerServicePayment(const Context& c, const std::optional<std::string>& seatId,
                                           const std::optional<std::string>& packId, const PaymentValues& values,
                                           const std::string& currency, const std::optional<std::string>& patientId) {
  // One id does three jobs: it is the key of the queued call, the id of the local finance row and
  // the financeId that marks the seat or pack as paid. The caller checks permission and provides
  // the transaction.
  const std::string key = db::newId();
  context_.sync.enqueueRpc("register_service_payment",
                           calls::buildServicePaymentArgs(key, {seatId, packId, values.amount, values.categoryId,
                                                                values.paidOn}));
  db::LocalDb local(context_.database);
  // An explicit patient wins, then the seat's, then the pack's. sellPack has to pass it, because
  // the pack it has just inserted is not in the snapshot yet.
  std::optional<std::string> patient = patientId;
  const auto* seat = seatId ? byId(c.snap.attendees, *seatId) : nullptr;
  const auto* pack = packId ? byId(c.snap.packs, *packId) : nullptr;
  if (!patient && seat) patient = seat->patientId;
  if (!patient && pack) patient = pack->patientId;
  const auto* patientRow = patient ? byId(c.snap.patients, *patient) : nullptr;

  // Without a chosen category the default income category named "services" is used, if the gym has
  // one that is not archived.
  std::optional<std::string> category = values.categoryId;
  if (!category)
    for (const auto& cat : c.snap.incomeCategories)
      if (cat.value("isDefault", false) && cat.value("name", "") == "services") category = cat["id"].get<std::string>();
  // With no category at all the local finance row is left out, yet the payment call is still
  // queued and the seat or pack below is still marked as paid.
  if (category) {
    db::GymFinance f;
    f.id = key, f.gymId = c.gymId, f.categoryId = category, f.amount = values.amount, f.currency = currency;
    // The finance entry points to a profile, so an external patient, who has none, leaves the
    // client empty.
    f.clientId = patientRow ? patientRow->profileId : std::nullopt;
    // pendingSync is false because the queued call records the payment; a pending mark would send
    // the same entry a second time as a row.
    f.recordedBy = c.viewer.userId, f.transactionDate = values.paidOn, f.source = "services", f.pendingSync = false;
    local.insert(f);
  }
  const auto now = context_.clock.nowMs();
  // registerSessionPayment reads a seat's financeId as already paid, so writing it at once stops a
  // second payment after the reload, even before the call has been sent.
  const auto paid = row({{"financeId", key}, {"paidAt", now}, {"updatedAt", now}});
  if (seatId) local.update<db::GymServiceAttendee>(paid, eq("id", *seatId));
  if (packId) local.update<db::GymServicePack>(paid, eq("id", *packId));
}

std::string ServicesStore::sellPack(const PackSale& sale) {
  const auto c = requireContext();
  if (!rs::isAdminRole(c.viewer.role)) refuse("NOT_ALLOWED");
  throwFirstValidationError(rs::validatePack(sale.sessionsTotal, sale.price, sale.expiresOn));
  // Needed only when money is taken with the sale. The amount checked and later recorded is the
  // sale price, not an amount inside collect.
  if (sale.collect) throwFirstValidationError(rs::validatePayment(sale.price, sale.collect->paidOn));
  if (!byId(c.snap.patients, sale.patientId)) refuse("PATIENT_NOT_FOUND");
  const db::GymService* service = nullptr;
  // The assignment inside the condition is intended: without a service id the lookup is skipped
  // and service stays null; with an unknown id the sale is refused.
  if (sale.serviceId && !(service = byId(c.snap.services, *sale.serviceId))) refuse("SERVICE_NOT_FOUND");
  // A pack tied to a service takes that service's currency, any other pack the gym's.
  const std::string currency = service ? service->currency.value_or(c.snap.currency) : c.snap.currency;
  // An empty expiry text is treated as no expiry, so the call and the local row both receive an
  // absent value instead of an empty string.
  const auto expires = sale.expiresOn && !sale.expiresOn->empty() ? sale.expiresOn : std::nullopt;
  const auto id = inTransaction(context_.database(), [&] {
    const std::string packId = db::newId();
    const auto total = static_cast<std::int64_t>(sale.sessionsTotal);
    context_.sync.enqueueRpc("sell_service_pack", calls::buildSellPackArgs({packId, sale.patientId, sale.serviceId,
                                                                            total, sale.price, expires}));
    db::LocalDb local(context_.database);
    db::GymServicePack p;
    p.id = packId, p.gymId = c.gymId, p.patientId = sale.patientId, p.serviceId = sale.serviceId;
    p.sessionsTotal = total, p.sessionsUsed = 0, p.price = sale.price, p.currency = currency, p.expiresOn = expires;
    p.soldBy = c.viewer.userId;
    local.insert(p);
    // The sale is queued before the payment because the payment refers to the pack's id. Both
    // share the savepoint, so a failed payment entry also undoes the sale.
    if (sale.collect)
      registerServicePayment(c, std::nullopt, packId, {sale.price, sale.collect->categoryId, sale.collect->paidOn},
                             currency, sale.patientId);
    return packId;
  });
  callTail();
  return id;
}

void ServicesStore::registerSessionPayment(const std::string& seatId, const PaymentValues& values) {
  const auto c = requireContext();
  const auto* seat = byId(c.snap.attendees, seatId);
  if (!seat) refuse("ATTENDEE_NOT_FOUND");
  const auto* appt = byId(c.snap.appointments, str(seat->appointmentId));
  if (!appt) refuse("APPOINTMENT_NOT_FOUND");
  // Administrators are not the only ones who may collect: the rule also receives the appointment's
  // practitioner and the gym's setting for collection by practitioners.
  if (!rs::mayCollectServicePayment(c.viewer.role, c.viewer.userId, str(appt->practitionerId),
                                    c.snap.practitionersCanCollect))
    refuse("NOT_ALLOWED");
  // The reasons are tried in order: a payment already recorded, then cover by a pack, and
  // otherwise the state of the appointment.
  if (!rs::canRegisterSessionPayment(toRule(*seat), toRule(*appt)))
    refuse(seat->financeId ? "ALREADY_PAID" : seat->packId ? "COVERED_BY_PACK" : "APPOINTMENT_NOT_SCHEDULED");
  throwFirstValidationError(rs::validatePayment(values.amount, values.paidOn));
  // "Today" is the gym's calendar day, so the rule on payment dates does not shift with the
  // device's zone.
  const auto today = rules::dateKeyInZone(context_.clock.nowMs(), c.snap.timezone);
  // The general checks above apply to any payment; this one also depends on role, today's date and
  // the appointment's price. Amount and category are afterwards taken from the verdict, not from
  // the form, so the rule has the last word on both.
  const auto verdict = rs::validateServicePayment(
      {c.viewer.role, today, appt->price.value_or(0), values.amount, values.categoryId, values.paidOn});
  if (!verdict.ok) {
    // If the amount is at fault it is named, otherwise the date, so the form can mark the right
    // field.
    const std::string field = verdict.amountError ? "amount" : "date";
    throw AppError(ErrorKind::ServicePaymentRule, "service payment " + field + " outside the practitioner rules", {},
                   field);
  }
  inTransaction(context_.database(), [&] {
    registerServicePayment(c, seatId, std::nullopt, {verdict.amount, verdict.categoryId, values.paidOn},
                           appt->currency.value_or(c.snap.currency), std::nullopt);
  });
  callTail();
}

// For administrators only. The amount must be a valid payment but is not compared with the pack's
// price here.
void ServicesStore::registerPackPayment(const std::string& packId, const PaymentValues& values) {
  const auto c = requireContext();
  if (!rs::isAdminRole(c.viewer.role)) refuse("NOT_ALLOWED");
  const auto* pack = byId(c.snap.packs, packId);
  if (!pack) refuse("PACK_NOT_FOUND");
  // This also stops a second payment from being registered while the first one is still queued,
  // because the local row was marked as paid at once.
  if (!rs::isPackUnpaid(toRule(*pack))) refuse("ALREADY_PAID");
  throwFirstValidationError(rs::validatePayment(values.amount, values.paidOn));
  inTransaction(context_.database(), [&] {
    registerServicePayment(c, std::nullopt, packId, values, pack->currency.value_or(c.snap.currency), std::nullopt);
  });
  callTail();
}

// ---- gym zone and patients ----

void ServicesStore::setTimezone(const std::string& zone) {
  const auto c = requireContext();
  if (!rs::isAdminRole(c.viewer.role)) refuse("NOT_ALLOWED");
  // An unknown zone is refused here, while loading replaces one by the default. Stored instants do
  // not change; the reload at the end reads the gym's new zone into the snapshot.
  if (!rules::isValidTimeZone(zone))
    throw AppError(ErrorKind::InvalidValue, "Invalid time zone: " + zone, {}, "timezone");
  inTransaction(context_.database(), [&] {
    db::LocalDb(context_.database)
        .update<db::Gym>(row({{"timezone", zone}, {"updatedAt", context_.clock.nowMs()}, {"pendingSync", true}}),
                         eq("id", c.gymId));
    context_.sync.markPendingSync("gyms", c.gymId);
  });
  writeTail();
}

void ServicesStore::updatePatient(const std::string& patientId, const PatientEdit& edit) {
  const auto c = requireContext();
  const auto* patient = byId(c.snap.patients, patientId);
  // A patient linked to a profile cannot be edited here, since the name shown comes from the
  // profile. A missing patient gets the same refusal.
  if (!patient || patient->profileId) refuse("NOT_ALLOWED");
  // Practitioners may edit the patients they created. Having a patient in an appointment makes
  // them visible but not editable.
  if (!rs::isAdminRole(c.viewer.role) && patient->createdBy != c.viewer.userId) refuse("NOT_ALLOWED");
  throwFirstValidationError(rs::validatePatient(edit.fullName, edit.phone));
  inTransaction(context_.database(), [&] {
    // Writes all four fields on each edit, so an e-mail or note cleared in the form becomes null
    // rather than keeping its old text.
    db::LocalDb(context_.database)
        .update<db::GymServicePatient>(
            row({{"fullName", rules::trim(edit.fullName)},
                 {"phone", rules::trim(edit.phone)},
                 {"email", rules::trimmedOrNull(edit.email) ? Json(*rules::trimmedOrNull(edit.email)) : Json(nullptr)},
                 {"notes", rules::trimmedOrNull(edit.notes) ? Json(*rules::trimmedOrNull(edit.notes)) : Json(nullptr)},
                 {"updatedAt", context_.clock.nowMs()},
                 {"pendingSync", true}}),
            eq("id", patientId));
    context_.sync.markPendingSync("gym_service_patients", patientId);
  });
  writeTail();
}

// ---- notes and consents ----

namespace {

// The revocation time is set only when the record has one. Converting a missing time would give 0,
// and a consent still in force would then carry a revocation.
rs::Consent toRule(const db::GymServicePatientConsent& c) {
  rs::Consent r;
  r.id = str(c.id), r.patientId = str(c.patientId), r.recordedAt = ms(c.recordedAt);
  if (c.revokedAt) r.revokedAt = ms(c.revokedAt);
  return r;
}
// toRules cannot be used for consents: that template stands above this toRule overload and would
// not find it for a record type from another namespace.
std::vector<rs::Consent> consentRules(const std::vector<db::GymServicePatientConsent>& rows) {
  std::vector<rs::Consent> out;
  for (const auto& r : rows) out.push_back(toRule(r));
  return out;
}
// The note's text is not part of the rule struct; loadPatientNotes uses the ids in the rule's
// answer to get back to the full records. Deletion is passed as a flag.
rs::Note toRule(const db::GymServicePatientNote& n) {
  rs::Note r;
  r.id = str(n.id), r.gymId = str(n.gymId), r.patientId = str(n.patientId), r.authorId = str(n.authorId);
  r.createdAt = ms(n.createdAt), r.deleted = n.deletedAt.has_value();
  return r;
}

}  // namespace

// Returns a reference into the context's snapshot, so it must not outlive the caller's context.
const db::GymServicePatient& ServicesStore::requirePatient(const Context& c, const std::string& patientId) const {
  const auto* patient = byId(c.snap.patients, patientId);
  if (!patient) refuse("PATIENT_NOT_FOUND");
  return *patient;
}

// Converts all appointments and seats of the snapshot at each call. A practitioner's snapshot
// already holds just their own, so the relation is judged from those plus the patient's creator.
bool ServicesStore::caredBy(const Context& c, const db::GymServicePatient& patient) const {
  return rs::isPatientCaredBy(c.viewer.userId, str(patient.id), patient.createdBy, toRules(c.snap.appointments),
                              toRules(c.snap.attendees));
}

void ServicesStore::mayManageConsent(const Context& c, const db::GymServicePatient& patient) const {
  // caredBy is worked out only for practitioners: the && stops early for other roles and saves
  // converting the appointments and seats.
  if (!rs::canSeeConsent(rs::isAdminRole(c.viewer.role), rs::isPractitionerRole(c.viewer.role) && caredBy(c, patient)))
    refuse("NOT_ALLOWED");
}

// Names of note authors and consent recorders: trimmed full name, else e-mail.
void ServicesStore::mergeProfileNames(const std::vector<std::string>& ids) {
  // Without ids there is nothing to look up; this is the case when the viewer wrote all the
  // visible notes.
  if (ids.empty()) return;
  db::LocalDb local(context_.database);
  db::FindOptions o;
  o.where = in("id", std::vector<Json>(ids.begin(), ids.end()));
  for (const auto& p : local.findMany("profiles", o)) {
    const Json person = {{"fullName", p.value("fullName", Json(nullptr))}, {"email", p.value("email", Json(nullptr))}};
    const auto name = personName(&person);
    // The "—" placeholder is not stored, so an id without an entry means that no name is known.
    // Names collect across patients until reset clears them.
    if (name != "—") profileNames_[p.value("id", "")] = name;
  }
}

void ServicesStore::loadPatientNotes(const std::string& patientId) {
  const auto c = requireContext();
  requirePatient(c, patientId);
  db::LocalDb local(context_.database);
  db::FindOptions o;
  // Notes are not part of the snapshot and are read from the database on request, one patient at a
  // time.
  o.where = all({eq("gymId", c.gymId), eq("patientId", patientId), isNull("deletedAt")});
  const auto notes = local.findMany<db::GymServicePatientNote>(o);
  // No deletedAt condition here, and revoked consents are included, because the visibility rule
  // works from the patient's consents with their dates.
  o.where = all({eq("gymId", c.gymId), eq("patientId", patientId)});
  const auto consents = local.findMany<db::GymServicePatientConsent>(o);
  std::vector<rs::Note> rules;
  for (const auto& n : notes) rules.push_back(toRule(n));
  std::vector<db::GymServicePatientNote> visible;
  std::vector<std::string> authors;
  // Which notes the viewer sees is decided by this rule, from authorship and consents. Nothing
  // outside its answer is stored or published, so hidden notes do not reach the page.
  for (const auto& v : rs::visiblePatientNotes(rules, c.gymId, patientId, c.viewer.userId, consentRules(consents))) {
    // The rule answers with notes taken from the list it was given, and the dereference relies on
    // that to find the full record.
    visible.push_back(*byId(notes, v.id));
    // The viewer's own name is not looked up, and each other author is added once.
    if (v.authorId != c.viewer.userId && std::find(authors.begin(), authors.end(), v.authorId) == authors.end())
      authors.push_back(v.authorId);
  }
  mergeProfileNames(authors);
  // Replaces the patient's whole list, so a note deleted or no longer visible disappears.
  notes_[patientId] = std::move(visible);
  publish();
}

void ServicesStore::loadPatientConsents(const std::string& patientId) {
  const auto c = requireContext();
  requirePatient(c, patientId);
  db::LocalDb local(context_.database);
  db::FindOptions o;
  o.where = all({eq("gymId", c.gymId), eq("patientId", patientId)});
  auto consents = local.findMany<db::GymServicePatientConsent>(o);
  std::vector<std::string> people;
  // A consent can name two people, the one who recorded it and the one who revoked it; the second
  // is absent while the consent is in force.
  for (const auto& r : consents)
    for (const auto& id : {r.recordedBy, r.revokedBy})
      if (id && std::find(people.begin(), people.end(), *id) == people.end()) people.push_back(*id);
  mergeProfileNames(people);
  consents_[patientId] = std::move(consents);
  publish();
}

void ServicesStore::recordPatientConsent(const std::string& patientId, const std::string& reference) {
  const auto c = requireContext();
  mayManageConsent(c, requirePatient(c, patientId));
  const auto ref = rs::normalizeConsentReference(reference);
  if (!ref.ok) throw AppError(ErrorKind::InvalidValue, rs::validationKey("consentReferenceTooLong"), {}, "reference");
  // The question is answered from consents_, which loadPatientConsents fills, so the patient's
  // consents are to be loaded before a new one is recorded.
  if (auto it = consents_.find(patientId);
      it != consents_.end() && rs::activeConsent(consentRules(it->second), patientId))
    refuse("CONSENT_ALREADY_ACTIVE");
  db::GymServicePatientConsent consent;
  consent.id = db::newId(), consent.gymId = c.gymId, consent.patientId = patientId;
  consent.recordedBy = c.viewer.userId, consent.recordedAt = instant(context_.clock.nowMs());
  consent.formReference = ref.value, consent.pendingSync = true;
  // All three times share one instant, so a new consent shows no later update.
  consent.createdAt = consent.updatedAt = consent.recordedAt;
  inTransaction(context_.database(), [&] {
    db::LocalDb(context_.database).insert(consent);
    context_.sync.markPendingSync("gym_service_patient_consents", *consent.id);
  });
  // Consents are not in the snapshot, so instead of the full reload only this patient's lists are
  // read again. The notes are included because a consent can change which of them are visible.
  backgroundSync();
  loadPatientConsents(patientId);
  loadPatientNotes(patientId);
}

void ServicesStore::revokePatientConsent(const std::string& patientId) {
  const auto c = requireContext();
  mayManageConsent(c, requirePatient(c, patientId));
  std::optional<rs::Consent> active;
  // Works from the loaded consents. If they were not loaded, or none is in force, the action ends
  // with NO_ACTIVE_CONSENT and nothing is written.
  if (auto it = consents_.find(patientId); it != consents_.end())
    active = rs::activeConsent(consentRules(it->second), patientId);
  if (!active) refuse("NO_ACTIVE_CONSENT");
  const auto now = context_.clock.nowMs();
  inTransaction(context_.database(), [&] {
    // The consent is kept and marked as revoked, not deleted, so it can still be listed with the
    // person who revoked it.
    db::LocalDb(context_.database)
        .update<db::GymServicePatientConsent>(
            row({{"revokedAt", now}, {"revokedBy", c.viewer.userId}, {"updatedAt", now}, {"pendingSync", true}}),
            eq("id", active->id));
    context_.sync.markPendingSync("gym_service_patient_consents", active->id);
  });
  backgroundSync();
  loadPatientConsents(patientId);
  loadPatientNotes(patientId);
}

void ServicesStore::addPatientNote(const std::string& patientId, const std::string& body) {
  const auto c = requireContext();
  const auto& patient = requirePatient(c, patientId);
  // Both the role and the relation to the patient count; the rule receives the two and decides.
  if (!rs::canWritePatientNote(c.viewer.role, caredBy(c, patient))) refuse("NOT_ALLOWED");
  throwFirstValidationError(rs::validateNoteBody(body));
  db::GymServicePatientNote note;
  note.id = db::newId(), note.gymId = c.gymId, note.patientId = patientId, note.authorId = c.viewer.userId;
  // Surrounding blanks are removed before storing, and updatePatientNote does the same.
  note.body = rules::trim(body), note.pendingSync = true;
  note.createdAt = note.updatedAt = instant(context_.clock.nowMs());
  inTransaction(context_.database(), [&] {
    db::LocalDb(context_.database).insert(note);
    context_.sync.markPendingSync("gym_service_patient_notes", *note.id);
  });
  backgroundSync();
  loadPatientNotes(patientId);
}

// Only the author edits or deletes a note, and only one among the notes loaded.
const db::GymServicePatientNote& ServicesStore::findOwnNote(const Context& c, const std::string& noteId) const {
  // Searches the lists filled by loadPatientNotes, so a note must have been loaded in this
  // session. An unknown note and somebody else's give the same refusal, which does not reveal that
  // the note exists.
  for (const auto& [patient, notes] : notes_)
    for (const auto& n : notes)
      if (n.id == noteId && rs::isNoteAuthor(toRule(n), c.viewer.userId)) return n;
  refuse("NOT_ALLOWED");
}

void ServicesStore::updatePatientNote(const std::string& noteId, const std::string& body) {
  const auto c = requireContext();
  // The patient id is copied out because the reload at the end replaces the list that holds the
  // note, and a reference into it would then dangle.
  const auto patientId = str(findOwnNote(c, noteId).patientId);
  throwFirstValidationError(rs::validateNoteBody(body));
  inTransaction(context_.database(), [&] {
    db::LocalDb(context_.database)
        .update<db::GymServicePatientNote>(
            row({{"body", rules::trim(body)}, {"updatedAt", context_.clock.nowMs()}, {"pendingSync", true}}),
            eq("id", noteId));
    context_.sync.markPendingSync("gym_service_patient_notes", noteId);
  });
  backgroundSync();
  loadPatientNotes(patientId);
}

void ServicesStore::deletePatientNote(const std::string& noteId) {
  const auto c = requireContext();
  const auto patientId = str(findOwnNote(c, noteId).patientId);
  inTransaction(context_.database(), [&] {
    // Does not use softDelete, which ends in a reload of the snapshot; notes live outside it, so
    // the patient's list is loaded again instead.
    db::LocalDb(context_.database)
        .update<db::GymServicePatientNote>(row({{"deletedAt", context_.clock.nowMs()}, {"pendingSync", true}}),
                                           eq("id", noteId));
    context_.sync.markPendingSync("gym_service_patient_notes", noteId);
  });
  backgroundSync();
  loadPatientNotes(patientId);
}

// ---- wiring ----

void registerServiceCalls(SyncPort& sync, std::shared_ptr<ServicesStore> store) {
  // Gives the sync layer, for each service RPC, the function that undoes its local rows and the
  // test that recognises a refusal.
  for (auto fn : calls::kServiceRpcNames)
    sync.onCallGivenUp(std::string(fn), calls::rollbackServiceRpc,
                       [](std::exception_ptr error) { return calls::isServiceRefusal(error); });
  // The callback holds a weak pointer, so the sync layer does not keep the store alive. If the
  // store is gone when a call is set aside, the notice is dropped.
  std::weak_ptr<ServicesStore> weak = store;
  sync.onCallSetAside([weak](const sync::QueuedRpc& call, std::exception_ptr error) {
    if (auto s = weak.lock()) s->noteRejection(call, error);
  });
}

namespace {

// Reads leniently: a missing field or one of the wrong type becomes empty text, and
// validatePatient or resolvePatient judges the result later. For e-mail and notes, absent and
// empty stay distinct.
PatientRef patientRefFrom(const Json& j) {
  PatientRef r;
  if (!j.is_object()) return r;
  auto text = [&](const char* k) {
    return j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : std::string();
  };
  auto opt = [&](const char* k) -> std::optional<std::string> {
    if (j.contains(k) && j[k].is_string()) return j[k].get<std::string>();
    return std::nullopt;
  };
  r.kind = text("kind"), r.patientId = text("patientId"), r.profileId = text("profileId");
  r.fullName = text("fullName"), r.phone = text("phone"), r.email = opt("email"), r.notes = opt("notes");
  return r;
}

// Fields that are missing or of the wrong type keep the defaults of PaymentValues; the payment
// rules in the store decide whether that is acceptable.
PaymentValues paymentFrom(const Json& j) {
  PaymentValues v;
  if (!j.is_object()) return v;
  if (j.contains("amount") && j["amount"].is_number()) v.amount = j["amount"].get<double>();
  if (j.contains("categoryId") && j["categoryId"].is_string()) v.categoryId = j["categoryId"].get<std::string>();
  if (j.contains("paidOn") && j["paidOn"].is_string()) v.paidOn = j["paidOn"].get<std::string>();
  return v;
}

// Only a JSON number counts, so the text "5" gives the fallback. Callers use fallbacks such as -1
// for price and weekday, which then go through the store's validation like any other number.
double numberOr(const bridge::Args& a, const char* key, double fallback) {
  const auto v = a.value(key);
  return v.is_number() ? v.get<double>() : fallback;
}

}  // namespace

// ---- catalogue and availability screens ----

namespace {

// The commands of the catalogue and availability screens.
void exposeCatalogueCommands(bridge::StoreCommands& commands, ServicesStore& s) {
  commands.on("catalogueView", [&s](const bridge::Args&) { return s.catalogueView(); });
  // Sessions are passed as the raw text of the input, so the hint can be asked for while the user
  // is still typing.
  commands.on("packPriceHint", [&s](const bridge::Args& a) {
    return Json(s.packPriceHint(a.textOr("serviceId"), a.textOr("sessions")));
  });
  commands.on("timeZoneOptions",
              [](const bridge::Args& a) { return Json(rules::timeZoneOptions(a.textOr("current"))); });
  // Every field error of the service form, field -> message key (empty: valid).
  commands.on("checkService", [](const bridge::Args& a) {
    // Uses the same defaults as "saveService", so checking and saving judge the same input alike.
    rs::ServiceInput in{a.textOr("name"), a.textOr("kind", "individual"), numberOr(a, "durationMin", 0),
                        numberOr(a, "price", -1), numberOr(a, "capacity", 1)};
    Json out = Json::object();
    auto errors = rs::validateService(in);
    for (auto& e : rs::validateServiceDescription(a.optionalText("description"))) errors.push_back(std::move(e));
    // Keeps the first message per field. Saving stops at the first error overall, while this check
    // reports one for every faulty field.
    for (const auto& [field, key] : errors)
      if (!out.contains(field)) out[field] = key;
    return out;
  });
  commands.on("addTimeOffLocal", [&s](const bridge::Args& a) {
    s.addTimeOffLocal(a.text("practitionerId"), a.textOr("from"), a.textOr("to"), a.textOr("reason"));
    return Json(nullptr);
  });
}

}  // namespace

// ---- end of catalogue and availability screens ----

void exposeServicesStore(bridge::Router& router, boost::asio::any_io_executor executor,
                         std::shared_ptr<ServicesStore> store) {
  bridge::StoreCommands commands(router, executor, "servicesStore");
  // The handlers below hold the store by reference, not by shared pointer, so the store has to
  // outlive the registered commands.
  ServicesStore& s = *store;
  // The shared answer of commands that have no result to return; what they changed reaches the
  // page through publish.
  const Json done = nullptr;
  commands.on("snapshot", [&s](const bridge::Args&) { return s.snapshot(); });
  commands.on("load", [&s, done](const bridge::Args& a) {
    const auto viewer = a.object("viewer");
    // A role or user id missing from the viewer becomes empty text, and load then scopes the
    // snapshot for that role.
    s.load(a.text("gymId"), {viewer.value("role", ""), viewer.value("userId", "")});
    return done;
  });
  commands.on("reload", [&s, done](const bridge::Args&) {
    s.reload();
    return done;
  });
  commands.on("dismissRejection", [&s, done](const bridge::Args& a) {
    s.dismissRejection(a.text("id"));
    return done;
  });
  commands.on("saveService", [&s](const bridge::Args& a) {
    rs::ServiceInput in{a.textOr("name"), a.textOr("kind", "individual"), numberOr(a, "durationMin", 0),
                        numberOr(a, "price", -1), numberOr(a, "capacity", 1)};
    return Json(s.saveService(a.optionalText("id"), in, a.optionalText("description"), a.optionalText("color")));
  });
  commands.on("setServiceActive", [&s, done](const bridge::Args& a) {
    s.setServiceActive(a.text("serviceId"), a.flag("active"));
    return done;
  });
  commands.on("assignPractitioner", [&s, done](const bridge::Args& a) {
    s.assignPractitioner(a.text("serviceId"), a.text("practitionerId"));
    return done;
  });
  commands.on("unassignPractitioner", [&s, done](const bridge::Args& a) {
    s.unassignPractitioner(a.text("assignmentId"));
    return done;
  });
  commands.on("addAvailability", [&s, done](const bridge::Args& a) {
    s.addAvailability(a.text("practitionerId"),
                      {numberOr(a, "weekday", -1), a.textOr("startTime"), a.textOr("endTime")});
    return done;
  });
  commands.on("removeAvailability", [&s, done](const bridge::Args& a) {
    s.removeAvailability(a.text("windowId"));
    return done;
  });
  commands.on("addTimeOff", [&s, done](const bridge::Args& a) {
    // Accepts whole numbers only. Text, a fraction or null becomes a missing time, which
    // addTimeOff reports on its field.
    auto instantOf = [&](const char* key) -> std::optional<std::int64_t> {
      const auto v = a.value(key);
      if (v.is_number_integer()) return v.get<std::int64_t>();
      return std::nullopt;
    };
    s.addTimeOff(a.text("practitionerId"), instantOf("startsAt"), instantOf("endsAt"), a.textOr("reason"));
    return done;
  });
  commands.on("removeTimeOff", [&s, done](const bridge::Args& a) {
    s.removeTimeOff(a.text("timeOffId"));
    return done;
  });
  commands.on("createExternalPatient",
              [&s](const bridge::Args& a) { return Json(s.createExternalPatient(patientRefFrom(a.json()))); });
  commands.on("setTimezone", [&s, done](const bridge::Args& a) {
    s.setTimezone(a.text("zone"));
    return done;
  });
  commands.on("updatePatient", [&s, done](const bridge::Args& a) {
    s.updatePatient(a.text("patientId"),
                    {a.textOr("fullName"), a.textOr("phone"), a.optionalText("email"), a.optionalText("notes")});
    return done;
  });
  commands.on("loadPatientNotes", [&s, done](const bridge::Args& a) {
    s.loadPatientNotes(a.text("patientId"));
    return done;
  });
  commands.on("loadPatientConsents", [&s, done](const bridge::Args& a) {
    s.loadPatientConsents(a.text("patientId"));
    return done;
  });
  commands.on("recordPatientConsent", [&s, done](const bridge::Args& a) {
    s.recordPatientConsent(a.text("patientId"), a.textOr("reference"));
    return done;
  });
  commands.on("revokePatientConsent", [&s, done](const bridge::Args& a) {
    s.revokePatientConsent(a.text("patientId"));
    return done;
  });
  commands.on("addPatientNote", [&s, done](const bridge::Args& a) {
    s.addPatientNote(a.text("patientId"), a.textOr("body"));
    return done;
  });
  commands.on("updatePatientNote", [&s, done](const bridge::Args& a) {
    s.updatePatientNote(a.text("noteId"), a.textOr("body"));
    return done;
  });
  commands.on("deletePatientNote", [&s, done](const bridge::Args& a) {
    s.deletePatientNote(a.text("noteId"));
    return done;
  });
  commands.on("patientsView", [&s](const bridge::Args& a) { return s.patientsView(a.textOr("query")); });
  commands.on("patientDetail", [&s](const bridge::Args& a) { return s.patientDetail(a.text("patientId")); });
  // Compares the edited values with the stored ones sent by the page, so it needs no loaded store
  // and touches no data.
  commands.on("validatePatientEdit", [](const bridge::Args& a) {
    Json errors = Json::object();
    for (const auto& [field, key] : rs::validatePatientEdit({a.textOr("fullName"), a.textOr("phone")},
                                                            {a.textOr("storedFullName"), a.textOr("storedPhone")}))
      errors[field] = key;
    return errors;
  });
  // Works on the form's raw text and needs no store. Parsing happens in checkPackSaleForm, whose
  // numbers the page can then send to "sellPack".
  commands.on("checkPackSale", [](const bridge::Args& a) {
    return checkPackSaleForm({a.textOr("sessions"), a.textOr("price"), a.optionalText("expiresOn"),
                              a.flagOr("collect", false), a.optionalText("categoryId")});
  });
  commands.on("createAppointment", [&s](const bridge::Args& a) {
    AppointmentRequest r;
    r.serviceId = a.text("serviceId");
    r.practitionerId = a.text("practitionerId");
    const auto starts = a.value("startsAt");
    // The start has to be a whole number of milliseconds. There is no sensible default for it, so
    // the command fails here before the store is asked.
    if (!starts.is_number_integer()) bridge::Args::invalid("startsAt");
    r.startsAt = starts.get<std::int64_t>();
    // An absent or null patient means a booking without a seat. Anything else is read as a
    // reference, so a malformed one is judged by resolvePatient and not mistaken for "no patient".
    if (a.has("patient") && !a.value("patient").is_null()) r.patient = patientRefFrom(a.value("patient"));
    r.location = a.optionalText("location");
    return Json(s.createAppointment(r));
  });
  commands.on("addAttendee", [&s, done](const bridge::Args& a) {
    s.addAttendee(a.text("appointmentId"), patientRefFrom(a.value("patient")));
    return done;
  });
  commands.on("cancelAttendance", [&s, done](const bridge::Args& a) {
    s.cancelAttendance(a.text("attendeeId"));
    return done;
  });
  commands.on("cancelAppointment", [&s, done](const bridge::Args& a) {
    s.cancelAppointment(a.text("appointmentId"));
    return done;
  });
  commands.on("markAttendance", [&s, done](const bridge::Args& a) {
    s.markAttendance(a.text("attendeeId"), a.text("status"));
    return done;
  });
  commands.on("sellPack", [&s](const bridge::Args& a) {
    PackSale sale;
    sale.patientId = a.text("patientId");
    sale.serviceId = a.optionalText("serviceId");
    // Missing numbers become 0 sessions and a price of -1, which sellPack hands to validatePack
    // like typed values.
    sale.sessionsTotal = numberOr(a, "sessionsTotal", 0);
    sale.price = numberOr(a, "price", -1);
    sale.expiresOn = a.optionalText("expiresOn");
    // An object under "collect" means the pack is paid for at once; anything else leaves the sale
    // unpaid, to be settled later with "registerPackPayment".
    if (a.has("collect") && a.value("collect").is_object()) sale.collect = paymentFrom(a.value("collect"));
    return Json(s.sellPack(sale));
  });
  commands.on("registerSessionPayment", [&s, done](const bridge::Args& a) {
    s.registerSessionPayment(a.text("attendeeId"), paymentFrom(a.value("values")));
    return done;
  });
  commands.on("registerPackPayment", [&s, done](const bridge::Args& a) {
    s.registerPackPayment(a.text("packId"), paymentFrom(a.value("values")));
    return done;
  });
  // The catalogue commands join the same command object, while the agenda's read commands register
  // themselves on the router and get the shared pointer.
  exposeCatalogueCommands(commands, s);
  agenda::exposeAgendaCommands(router, executor, store);
}

}  // namespace gym::stores
