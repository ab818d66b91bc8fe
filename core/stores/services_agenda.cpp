/*
 * Builds the JSON that the service pages show: the day and week agenda, the booking form, the
 * patient picker, the appointment detail and the payment form. Each answer is computed afresh from
 * a loaded snapshot, the viewer and the page's query, and the snapshot is not changed. A view
 * first indexes the snapshot where it needs names, seats or packs, converts database rows to the
 * plain records of the service rules, and leaves decisions such as free slots, lanes and payment
 * states to those rules. The viewer's role narrows what is offered. The command handlers at the
 * end connect these functions to the store's current data.
 */
#include "stores/services_agenda.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include "bridge/commands.hpp"
#include "rules/dates.hpp"
#include "rules/money.hpp"
#include "rules/service_formats.hpp"
#include "rules/services.hpp"
#include "rules/text.hpp"
#include "stores/finance_store.hpp"

namespace gym::stores::agenda {

namespace {

namespace rs = rules::services;

// Applies to both tabs of the picker; a longer list is reached by searching, not by paging.
constexpr std::size_t kPatientPickerLimit = 8;
// Shown wherever a person or patient has no usable name, so name fields are not left empty.
constexpr const char* kNoName = "\u2014";

// A missing time becomes 0, the epoch, so an appointment without a start falls outside the days of
// any present-day agenda.
std::int64_t ms(const std::optional<db::Instant>& t) { return t ? t->time_since_epoch().count() : 0; }
std::string str(const std::optional<std::string>& s) { return s.value_or(""); }
Json orNull(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

// Missing columns get defaults here: one place, "scheduled", price 0. Code that compares the raw
// optional status with "cancelled" agrees with this, since an absent status is not equal to it and
// the appointment counts as live.
rs::Appointment toRule(const db::GymServiceAppointment& a) {
  rs::Appointment r;
  r.id = str(a.id), r.serviceId = str(a.serviceId), r.practitionerId = str(a.practitionerId);
  r.startsAt = ms(a.startsAt), r.endsAt = ms(a.endsAt);
  r.capacity = a.capacity.value_or(1), r.status = a.status.value_or("scheduled"), r.price = a.price.value_or(0);
  return r;
}
rs::Seat toRule(const db::GymServiceAttendee& s) {
  rs::Seat r;
  r.id = str(s.id), r.appointmentId = str(s.appointmentId), r.patientId = str(s.patientId);
  r.status = s.status.value_or("booked"), r.packId = s.packId, r.financeId = s.financeId;
  return r;
}
rs::Pack toRule(const db::GymServicePack& p) {
  rs::Pack r;
  r.id = str(p.id), r.patientId = str(p.patientId), r.serviceId = p.serviceId;
  r.sessionsTotal = p.sessionsTotal.value_or(1), r.sessionsUsed = p.sessionsUsed.value_or(0);
  r.expiresOn = p.expiresOn, r.createdAt = ms(p.createdAt);
  // Set only when the row has a payment time; going through the 0 default would make an unpaid
  // pack look paid at the epoch.
  if (p.paidAt) r.paidAt = ms(p.paidAt);
  return r;
}

// The snapshot indexed once per answer: seats by appointment, packs by
// patient, and the people's names.
struct Index {
  // The index keeps a reference and pointers into the snapshot, so the snapshot must outlive it
  // and its lists must not change meanwhile. Seats and packs are converted copies.
  const ServicesSnapshot& snap;
  std::unordered_map<std::string, const Json*> profiles;
  std::unordered_map<std::string, const db::GymService*> services;
  std::unordered_map<std::string, const db::GymServicePatient*> patients;
  std::unordered_map<std::string, std::vector<rs::Seat>> seats;
  std::unordered_map<std::string, std::vector<rs::Pack>> packs;

  // Seats and packs keep the snapshot's order within their group. Where an id occurs twice among
  // profiles, services or patients, the later row wins.
  explicit Index(const ServicesSnapshot& s) : snap(s) {
    for (const auto& p : s.profiles) profiles[p.value("id", "")] = &p;
    for (const auto& v : s.services) services[str(v.id)] = &v;
    for (const auto& p : s.patients) patients[str(p.id)] = &p;
    for (const auto& a : s.attendees) seats[str(a.appointmentId)].push_back(toRule(a));
    for (const auto& p : s.packs) packs[str(p.patientId)].push_back(toRule(p));
  }

  // Tries the trimmed full name, then the email, then the dash. The contains checks are needed
  // because operator[] on a const Json requires the key to exist.
  std::string personName(const std::string& profileId) const {
    auto it = profiles.find(profileId);
    if (it == profiles.end()) return kNoName;
    const Json& p = *it->second;
    if (p.contains("fullName") && p["fullName"].is_string()) {
      auto name = rules::trim(p["fullName"].get<std::string>());
      if (!name.empty()) return name;
    }
    if (p.contains("email") && p["email"].is_string() && !p["email"].get<std::string>().empty())
      return p["email"].get<std::string>();
    return kNoName;
  }
  std::string patientName(const db::GymServicePatient& p) const {
    // A patient linked to a profile takes the name from there, even if that ends in the dash; the
    // name on the patient row counts only for patients without a profile.
    if (p.profileId) return personName(*p.profileId);
    auto name = rules::trim(str(p.fullName));
    return name.empty() ? kNoName : name;
  }
  std::string patientName(const std::string& patientId) const {
    auto it = patients.find(patientId);
    return it == patients.end() ? kNoName : patientName(*it->second);
  }
  const std::vector<rs::Seat>& seatsOf(const std::string& appointmentId) const {
    // The shared empty list lets the function return a reference when nothing is found. The
    // reference is otherwise into the index and lives as long as it does.
    static const std::vector<rs::Seat> none;
    auto it = seats.find(appointmentId);
    return it == seats.end() ? none : it->second;
  }
  const std::vector<rs::Pack>& packsOf(const std::string& patientId) const {
    static const std::vector<rs::Pack> none;
    auto it = packs.find(patientId);
    return it == packs.end() ? none : it->second;
  }
  const db::GymService* service(const std::string& id) const {
    auto it = services.find(id);
    return it == services.end() ? nullptr : it->second;
  }
};

// Doubles as sort rank and filter: 3 stands for a role that does not deliver services, and
// servicePractitioners drops it.
int rolePosition(std::string_view role) {
  return role == "owner" ? 0 : role == "admin" ? 1 : role == "practitioner" ? 2 : 3;
}

struct Practitioner {
  std::string id, name, role;
  bool pending = false;
};

// Staff who may deliver services: one entry per person, owners and
// administrators first, active before pending, then by name.
std::vector<Practitioner> servicePractitioners(const Index& ix) {
  std::vector<Practitioner> out;
  for (const auto& s : ix.snap.staff) {
    const std::string role = s.value("role", "");
    if (rolePosition(role) > 2) continue;
    const std::string id = s.value("profileId", "");
    Practitioner entry{id, ix.personName(id), role, s.value("status", "") == "pending"};
    // A person may have several staff rows. A practitioner entry gives way to a later row, while
    // an owner or administrator entry stays, so "practitioner" followed by "admin", or the
    // reverse, ends as "admin".
    auto it = std::find_if(out.begin(), out.end(), [&](const Practitioner& p) { return p.id == id; });
    if (it == out.end())
      out.push_back(std::move(entry));
    else if (it->role == "practitioner")
      *it = std::move(entry);
  }
  std::stable_sort(out.begin(), out.end(), [](const Practitioner& a, const Practitioner& b) {
    // Role is compared before the pending flag, so a pending administrator still comes before an
    // active practitioner.
    if (rolePosition(a.role) != rolePosition(b.role)) return rolePosition(a.role) < rolePosition(b.role);
    if (a.pending != b.pending) return !a.pending;
    return nameLess(a.name, b.name);
  });
  return out;
}

Json practitionersJson(const std::vector<Practitioner>& list) {
  Json out = Json::array();
  for (const auto& p : list) out.push_back({{"id", p.id}, {"name", p.name}, {"pending", p.pending}});
  return out;
}

// One appointment as the grids and the detail show it.
Json itemJson(const Index& ix, const db::GymServiceAppointment& a, std::string_view zone) {
  const auto appointment = toRule(a);
  const auto* service = ix.service(appointment.serviceId);
  const auto& seats = ix.seatsOf(appointment.id);
  std::string names;
  for (const auto& s : seats) {
    // Cancelled seats lose their name here but stay in the seat list, which the rule functions
    // below receive whole.
    if (s.status == "cancelled") continue;
    if (!names.empty()) names += ", ";
    names += ix.patientName(s.patientId);
  }
  Json item{{"id", appointment.id},
            {"practitionerId", appointment.practitionerId},
            {"practitionerName", ix.personName(appointment.practitionerId)},
            {"serviceName", service ? Json(str(service->name)) : Json(nullptr)},
            {"color", service ? orNull(service->color) : Json(nullptr)},
            {"time", rules::formatTimeInZone(appointment.startsAt, zone)},
            {"timeRange", rules::formatTimeRange(appointment.startsAt, appointment.endsAt, zone)},
            {"names", names.empty() ? Json(nullptr) : Json(names)},
            {"seats", nullptr},
            {"payment", nullptr}};
  if (service && service->kind == "group")
    item["seats"] = {{"taken", rs::countTakenSeats(seats)}, {"capacity", appointment.capacity}};
  // One payment state can only speak for one seat, so with several seat rows, or none, the field
  // stays null. A lone cancelled seat also leaves it null.
  if (seats.size() == 1) {
    const auto state = rs::attendeePaymentState(seats.front(), appointment, ix.packsOf(seats.front().patientId), zone);
    if (state != "cancelled") item["payment"] = state;
  }
  return item;
}

}  // namespace

Json agendaView(const ServicesSnapshot& snap, const ServiceViewer& viewer, const AgendaQuery& query, std::int64_t nowMs,
                std::string_view language) {
  const Index ix(snap);
  const std::string& zone = snap.timezone;
  const std::string locale = rules::localeTag(language);
  const bool admin = rs::isAdminRole(viewer.role);
  const bool week = query.view == "week";
  const std::string today = rules::dateKeyInZone(nowMs, zone);
  // A missing or malformed anchor falls back to today in the gym's zone, not the device's, so the
  // page can open without choosing a date.
  const std::string anchor = query.anchor && rules::isDateKey(*query.anchor) ? *query.anchor : today;
  std::vector<std::string> days = week ? rules::weekDaysIso(rules::weekStartIso(anchor)) : std::vector{anchor};

  std::optional<std::string> filter;
  // A viewer who is not an administrator is pinned to their own appointments, whatever
  // practitioner the query names. For an administrator, no filter means everyone.
  if (!admin)
    filter = viewer.userId;
  else if (query.practitioner && !query.practitioner->empty())
    filter = query.practitioner;

  // Holds one more boundary than there are days: two for a day view, and the midnight after the
  // last day closes the range. Each midnight is computed in the zone instead of adding 24 hours,
  // so days of 23 or 25 hours at a clock change keep their true limits.
  std::vector<std::int64_t> midnights;
  for (const auto& d : days) midnights.push_back(rules::instantFromZonedTime(d, "00:00", zone));
  midnights.push_back(rules::instantFromZonedTime(rules::addDaysIso(days.back(), 1), "00:00", zone));

  std::vector<const db::GymServiceAppointment*> items;
  for (const auto& a : snap.appointments) {
    const auto start = ms(a.startsAt);
    // The range is half-open: an appointment at the closing midnight belongs to the next day. Only
    // the start counts, so one that runs past midnight is listed on the day it begins.
    if (start < midnights.front() || start >= midnights.back()) continue;
    if (a.status == "cancelled") continue;
    if (filter && a.practitionerId != *filter) continue;
    items.push_back(&a);
  }
  // The week columns below depend on this order, and so does the order of the day columns.
  // Appointments with equal starts keep the snapshot's order.
  std::stable_sort(items.begin(), items.end(), [](auto* a, auto* b) { return ms(a->startsAt) < ms(b->startsAt); });

  Json dayList = Json::array();
  for (const auto& d : days)
    dayList.push_back({{"key", d}, {"label", rules::formatDayLabel(d, locale)}, {"isToday", d == today}});
  const std::string heading = week ? rules::formatDayLabel(days.front(), locale) + " \u2013 " +
                                         rules::formatDayLabel(rules::addDaysIso(days.front(), 6), locale)
                                   : rules::formatDayLabel(anchor, locale);

  const auto practitioners = servicePractitioners(ix);
  // The neighbouring anchors step from the anchor itself, not from the start of the week, so a
  // Wednesday leads to the Wednesday before or after. "day" and "week" both start as null and only
  // the requested view is filled.
  Json out{{"zone", zone},
           {"today", today},
           {"anchor", anchor},
           {"previousAnchor", rules::addDaysIso(anchor, week ? -7 : -1)},
           {"nextAnchor", rules::addDaysIso(anchor, week ? 7 : 1)},
           {"view", week ? "week" : "day"},
           {"isAdmin", admin},
           {"practitionerId", admin ? orNull(filter) : Json(viewer.userId)},
           {"practitioners", admin ? practitionersJson(practitioners) : Json::array()},
           {"heading", heading},
           {"days", dayList},
           {"count", items.size()},
           {"day", nullptr},
           {"week", nullptr}};

  if (week) {
    Json columns = Json::array();
    // One cursor runs through the sorted items across all columns, so each item is visited once.
    // Column d takes items up to midnights[d + 1], which exists because of the extra closing
    // boundary.
    std::size_t next = 0;
    for (std::size_t d = 0; d < days.size(); ++d) {
      // Each column begins as a copy of its day header, so key, label and isToday match the "days"
      // list at the same position.
      Json column = dayList[d];
      column["items"] = Json::array();
      while (next < items.size() && ms(items[next]->startsAt) < midnights[d + 1]) {
        if (ms(items[next]->startsAt) >= midnights[d]) column["items"].push_back(itemJson(ix, *items[next], zone));
        ++next;
      }
      columns.push_back(std::move(column));
    }
    out["week"] = std::move(columns);
    return out;
  }

  std::vector<std::string> columnIds;
  // With a filter there is one column even when it has no appointments. Without one, columns
  // follow the first appointment of each practitioner: starts at 9:00 for B, 9:30 for A and 10:00
  // for B give the columns B, A. Practitioners with nothing that day get no column.
  if (filter) {
    columnIds.push_back(*filter);
  } else {
    for (const auto* a : items)
      if (std::find(columnIds.begin(), columnIds.end(), str(a->practitionerId)) == columnIds.end())
        columnIds.push_back(str(a->practitionerId));
  }
  std::vector<rs::Appointment> all;
  for (const auto* a : items) all.push_back(toRule(*a));
  // The hour range is taken from all shown appointments, not per column, so the blocks of every
  // column are placed on the same scale and line up with the hour labels.
  const auto range = rs::agendaHourRange(all, zone, anchor);
  Json hours = Json::array();
  // The end hour is excluded: a range of 8 to 20 gives "08:00" to "19:00", twelve labels.
  for (int h = range.startHour; h < range.endHour; ++h)
    hours.push_back((h < 10 ? "0" : "") + std::to_string(h) + ":00");
  Json columns = Json::array();
  for (const auto& id : columnIds) {
    std::vector<rs::Appointment> mine;
    std::unordered_map<std::string, const db::GymServiceAppointment*> byId;
    for (const auto* a : items)
      if (a->practitionerId == id) {
        mine.push_back(toRule(*a));
        byId[str(a->id)] = a;
      }
    Json blocks = Json::array();
    // The layout works on rule records and returns ids, so byId leads from a lane back to the
    // database row. Overlaps are resolved among one practitioner's appointments only.
    for (const auto& lane : rs::layoutAgendaLanes(mine, zone, anchor, range)) {
      Json block = itemJson(ix, *byId.at(lane.id), zone);
      block["topPct"] = lane.topPct, block["heightPct"] = lane.heightPct;
      block["lane"] = lane.lane, block["lanes"] = lane.lanes;
      blocks.push_back(std::move(block));
    }
    columns.push_back({{"id", id}, {"name", ix.personName(id)}, {"blocks", std::move(blocks)}});
  }
  out["day"] = {{"hours", hours}, {"showHeaders", admin}, {"columns", std::move(columns)}};
  return out;
}

// Answers the booking form step by step: service, then practitioner, then free slots. Each choice
// falls back to a valid one when the query's is missing or no longer offered, and the answer has
// the same fields at whichever step it stops.
Json bookingOptions(const ServicesSnapshot& snap, const ServiceViewer& viewer, const BookingQuery& query) {
  const Index ix(snap);
  const std::string& zone = snap.timezone;
  const bool admin = rs::isAdminRole(viewer.role);
  auto assigned = [&](const std::string& serviceId, const std::string& practitionerId) {
    return std::any_of(snap.assignments.begin(), snap.assignments.end(),
                       [&](const auto& a) { return a.serviceId == serviceId && a.practitionerId == practitionerId; });
  };

  Json services = Json::array();
  const db::GymService* chosen = nullptr;
  for (const auto& s : snap.services) {
    // A service without an active flag counts as active. Viewers who are not administrators see
    // only services assigned to them.
    if (!s.active.value_or(true)) continue;
    if (!admin && !assigned(str(s.id), viewer.userId)) continue;
    services.push_back({{"id", str(s.id)},
                        {"name", str(s.name)},
                        {"kind", s.kind.value_or("individual")},
                        {"durationMin", s.durationMin.value_or(0)}});
    // The first offered service is the default and the requested one replaces it. With A, B, C
    // offered, asking for B gives B, and asking for an unknown or inactive one gives A.
    if (!chosen || (query.serviceId && s.id == *query.serviceId)) chosen = &s;
  }
  Json out{{"zone", zone},
           {"services", services},
           {"serviceId", chosen ? Json(str(chosen->id)) : Json(nullptr)},
           {"group", chosen && chosen->kind == "group"},
           {"canChoosePractitioner", admin},
           {"canPickMember", admin},
           {"practitioners", Json::array()},
           {"practitionerId", nullptr},
           {"slots", Json::array()},
           {"customStart", nullptr}};
  // Without a service there is nothing to assign or schedule, so the lists stay empty and the ids
  // null.
  if (!chosen) return out;

  std::vector<Practitioner> offered;
  for (auto& p : servicePractitioners(ix))
    if (assigned(str(chosen->id), p.id) && (admin || p.id == viewer.userId)) offered.push_back(std::move(p));
  out["practitioners"] = practitionersJson(offered);
  std::optional<std::string> practitioner;
  for (const auto& p : offered)
    if (query.practitionerId && p.id == *query.practitionerId) practitioner = p.id;
  // A requested practitioner who is not offered, for instance after switching service, is replaced
  // by the first in the sorted list.
  if (!practitioner && !offered.empty()) practitioner = offered.front().id;
  out["practitionerId"] = orNull(practitioner);

  const bool validDate = rules::isDateKey(query.date);
  // The custom start is set before the check for a practitioner, as it needs only a valid date and
  // time. Five characters keep hours and minutes, so "09:30:00" is read as "09:30".
  if (validDate && query.time && rules::parseTimeOfDay(*query.time))
    out["customStart"] = rules::instantFromZonedTime(query.date, query.time->substr(0, 5), zone);
  if (!practitioner || !validDate) return out;

  std::vector<rs::Window> windows;
  for (const auto& w : snap.availability)
    if (w.practitionerId == *practitioner)
      windows.push_back({*practitioner, static_cast<int>(w.weekday.value_or(0)), str(w.startTime), str(w.endTime)});
  std::vector<rs::Period> timeOff, busy;
  for (const auto& t : snap.timeOff)
    if (t.practitionerId == *practitioner) timeOff.push_back({ms(t.startsAt), ms(t.endsAt)});
  // Appointments of all services block the practitioner's time, not just those of the chosen
  // service; a cancelled one frees its time again.
  for (const auto& a : snap.appointments)
    if (a.practitionerId == *practitioner && a.status != "cancelled") busy.push_back({ms(a.startsAt), ms(a.endsAt)});
  Json slots = Json::array();
  for (const auto& slot :
       rs::freeSlots(query.date, zone, static_cast<double>(chosen->durationMin.value_or(0)), windows, timeOff, busy))
    slots.push_back({{"startsAt", slot.startsAt}, {"label", rules::formatTimeInZone(slot.startsAt, zone)}});
  out["slots"] = std::move(slots);
  return out;
}

// The "member" tab lists gym members who are not yet patients, and its ids are member ids; any
// other tab lists existing patients by patient id. The caller must keep the two kinds apart.
Json patientOptions(const ServicesSnapshot& snap, const ServiceViewer& viewer, std::string_view tab,
                    std::string_view search) {
  const Index ix(snap);
  const std::string query = rules::toLower(rules::trimView(search));
  struct Entry {
    std::string id, name, detail;
  };
  std::vector<Entry> entries;
  if (tab == "member") {
    if (!rs::isAdminRole(viewer.role)) return Json::array();
    std::set<std::string> withRow;
    for (const auto& p : snap.patients)
      if (p.profileId) withRow.insert(*p.profileId);
    for (const auto& m : snap.members) {
      const std::string id = m.value("id", "");
      // A member who already has a patient row is found on the other tab, so offering them here
      // would list the same person twice.
      if (withRow.count(id)) continue;
      const std::string fullName = m.contains("fullName") && m["fullName"].is_string() ? m["fullName"] : "";
      const std::string email = m.contains("email") && m["email"].is_string() ? m["email"] : "";
      if (!query.empty() && rules::toLower(fullName + " " + email).find(query) == std::string::npos) continue;
      const std::string name = rules::trim(fullName);
      // When the name is blank the email takes its place, and the detail is left empty so that the
      // email is not shown twice.
      entries.push_back({id, name.empty() ? email : name, name.empty() ? "" : email});
      // Members keep the snapshot's order, so the loop can stop at the limit. Patients below have
      // to be collected in full first, since they are sorted before the list is cut.
      if (entries.size() == kPatientPickerLimit) break;
    }
  } else {
    for (const auto& p : snap.patients) {
      const std::string name = ix.patientName(p);
      std::string phone = str(p.phone);
      if (phone.empty() && p.profileId)
        if (auto it = ix.profiles.find(*p.profileId); it != ix.profiles.end() && (*it->second)["phone"].is_string())
          phone = (*it->second)["phone"].get<std::string>();
      // Name and phone are joined by a space, so one search text may span both: "ruiz 55" finds a
      // name ending in Ruiz with a phone starting with 55. An empty search keeps everyone.
      if (!query.empty() && rules::toLower(name + " " + phone).find(query) == std::string::npos) continue;
      entries.push_back({str(p.id), name, str(p.phone)});
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return nameLess(a.name, b.name); });
    if (entries.size() > kPatientPickerLimit) entries.resize(kPatientPickerLimit);
  }
  Json out = Json::array();
  for (const auto& e : entries)
    out.push_back({{"id", e.id}, {"name", e.name}, {"detail", e.detail.empty() ? Json(nullptr) : Json(e.detail)}});
  return out;
}

Json appointmentDetail(const ServicesSnapshot& snap, const ServiceViewer& viewer, const std::string& appointmentId,
                       std::string_view language) {
  const Index ix(snap);
  const std::string& zone = snap.timezone;
  const std::string locale = rules::localeTag(language);
  auto it = std::find_if(snap.appointments.begin(), snap.appointments.end(),
                         [&](const auto& a) { return a.id == appointmentId; });
  // An appointment that is not in the snapshot gives an answer with only "found", so the other
  // fields must not be read before checking it.
  if (it == snap.appointments.end()) return Json{{"found", false}};
  const auto appointment = toRule(*it);
  const auto* service = ix.service(appointment.serviceId);
  const auto& seats = ix.seatsOf(appointment.id);
  // Viewing is not restricted here; this flag and the ones built from it decide which actions are
  // offered. Owners of an administrator role may act on any appointment, others only on their own.
  const bool mayAct = rs::isAdminRole(viewer.role) || viewer.userId == appointment.practitionerId;
  // "Open" means only not cancelled. Limits from other statuses come from the rule functions that
  // receive the appointment.
  const bool open = appointment.status != "cancelled";
  const bool group = service && service->kind == "group";
  // The currency stored with the appointment wins over the gym's current one, so an old price
  // keeps its currency after a change of setting.
  const std::string currency = it->currency.value_or(snap.currency);
  const auto price = rules::formatMoney(appointment.price, currency, locale);
  const bool mayCollect = rs::mayCollectServicePayment(viewer.role, viewer.userId, appointment.practitionerId,
                                                       snap.practitionersCanCollect);

  Json seatList = Json::array();
  // Cancelled seats are listed too, with their status, unlike in the agenda's names.
  for (const auto& s : seats) {
    Json actions = Json::array();
    if (mayAct && open)
      for (const auto& a : rs::attendeeActions(s, appointment)) actions.push_back(a);
    seatList.push_back({{"id", s.id},
                        {"patientName", ix.patientName(s.patientId)},
                        {"status", s.status},
                        {"payment", rs::attendeePaymentState(s, appointment, ix.packsOf(s.patientId), zone)},
                        {"actions", actions},
                        {"canPay", mayAct && open && mayCollect && rs::canRegisterSessionPayment(s, appointment)}});
  }
  // Computed for individual appointments as well, but adding an attendee also requires a group
  // service.
  const int free = rs::freeSeats(appointment, seats);
  return Json{{"found", true},
              {"id", appointment.id},
              {"title", service ? Json(str(service->name)) : Json(nullptr)},
              {"dayLabel", rules::formatDayLabel(rules::dateKeyInZone(appointment.startsAt, zone), locale)},
              {"timeRange", rules::formatTimeRange(appointment.startsAt, appointment.endsAt, zone)},
              {"practitionerName", ix.personName(appointment.practitionerId)},
              {"location", orNull(it->location)},
              {"priceText", price ? Json(*price) : Json(nullptr)},
              {"price", appointment.price},
              {"currency", currency},
              {"status", appointment.status},
              {"cancelled", !open},
              {"group", group},
              {"seats",
               group ? Json{{"taken", rs::countTakenSeats(seats)}, {"capacity", appointment.capacity}} : Json(nullptr)},
              {"freeSeats", free},
              {"mayAct", mayAct},
              {"open", open},
              {"canCancel", mayAct && open && rs::canCancelAppointment(appointment, seats)},
              {"canAddAttendee", mayAct && open && group && free > 0},
              {"canPickMember", rs::isAdminRole(viewer.role)},
              {"attendees", seatList}};
}

// Describes the empty payment form. The role and today's date in the gym's zone decide whether the
// amount and category are fixed and which dates may be picked.
Json paymentForm(const ServicesSnapshot& snap, const ServiceViewer& viewer, std::int64_t nowMs,
                 std::string_view language) {
  const std::string today = rules::dateKeyInZone(nowMs, snap.timezone);
  const auto rules = rs::servicePaymentFormRules(viewer.role, today);
  Json categories = Json::array();
  std::optional<std::string> fallback, preferred;
  for (const auto& c : snap.incomeCategories) {
    const std::string id = c.value("id", "");
    categories.push_back({{"id", id}, {"label", financeCategoryLabel(c, language)}});
    if (!fallback) fallback = id;
    // Both the default flag and the name must match, so a category that merely has the name
    // "services" is not preselected. Without a match the first category is used, and with no
    // categories the default is null.
    if (!preferred && c.value("isDefault", false) && c.value("name", "") == "services") preferred = id;
  }
  return Json{{"today", today},
              {"amountLocked", rules.amountLocked},
              {"categoryEditable", rules.categoryEditable},
              {"minDate", orNull(rules.minDate)},
              {"maxDate", orNull(rules.maxDate)},
              {"backdateDays", rs::kPractitionerPaymentBackdateDays},
              {"categories", categories},
              {"defaultCategoryId", orNull(preferred ? preferred : fallback)}};
}

// The handlers keep a plain reference to the store and do not share its ownership, so the caller
// must keep the store alive for as long as the commands can be called.
void exposeAgendaCommands(bridge::Router& router, boost::asio::any_io_executor executor,
                          std::shared_ptr<ServicesStore> store) {
  bridge::StoreCommands commands(router, std::move(executor), "servicesStore");
  ServicesStore& s = *store;
  // Each read answers from the loaded snapshot; none before the first load.
  auto loaded = [&s]() -> std::optional<std::pair<const ServicesSnapshot*, ServiceViewer>> {
    if (!s.data() || !s.viewer()) return std::nullopt;
    // The snapshot is passed as a pointer, not copied, so it is valid only while the store keeps
    // that data; each handler asks again and uses it at once. The viewer is a copy.
    return std::pair{&*s.data(), *s.viewer()};
  };
  commands.on("agendaView", [&s, loaded](const bridge::Args& a) {
    const auto state = loaded();
    if (!state) return Json(nullptr);
    AgendaQuery q{a.textOr("view", "day"), a.optionalText("anchor"), a.optionalText("practitionerId")};
    return agendaView(*state->first, state->second, q, s.context().clock.nowMs(), s.context().i18n.language());
  });
  commands.on("bookingOptions", [loaded](const bridge::Args& a) {
    const auto state = loaded();
    if (!state) return Json(nullptr);
    BookingQuery q{a.optionalText("serviceId"), a.optionalText("practitionerId"), a.textOr("date"),
                   a.optionalText("time")};
    return bookingOptions(*state->first, state->second, q);
  });
  commands.on("patientOptions", [loaded](const bridge::Args& a) {
    const auto state = loaded();
    // An empty list and not null, so the answer has the same type before and after loading. For
    // the same reason the detail command answers "found" false.
    if (!state) return Json::array();
    return patientOptions(*state->first, state->second, a.textOr("tab", "existing"), a.textOr("search"));
  });
  commands.on("appointmentDetail", [&s, loaded](const bridge::Args& a) {
    const auto state = loaded();
    if (!state) return Json{{"found", false}};
    return appointmentDetail(*state->first, state->second, a.text("appointmentId"), s.context().i18n.language());
  });
  // Needs no snapshot, so it also works before the first load. Null tells the page that the text
  // is not a valid amount.
  commands.on("parseAmount", [](const bridge::Args& a) {
    const auto amount = rs::parseServiceAmount(a.textOr("text"));
    return amount ? Json(*amount) : Json(nullptr);
  });
  commands.on("paymentForm", [&s, loaded](const bridge::Args&) {
    const auto state = loaded();
    if (!state) return Json(nullptr);
    return paymentForm(*state->first, state->second, s.context().clock.nowMs(), s.context().i18n.language());
  });
}

}  // namespace gym::stores::agenda
