// What the patients screen shows, computed from the scoped snapshot and the
// loaded notes and consents: texts in the current language, formats in the
// gym's zone, and which actions the viewer is offered.
#include <algorithm>
#include <cstdio>
#include <limits>

#include "rules/dates.hpp"
#include "rules/money.hpp"
#include "rules/services.hpp"
#include "rules/text.hpp"
#include "stores/finance_store.hpp"
#include "stores/services_store.hpp"

namespace gym::stores {

namespace {

using Json = nlohmann::json;
namespace rs = rules::services;

constexpr std::size_t kPatientSessionsLimit = 12;

// An unset time becomes 0, so code that must tell unset from set has to test the optional first,
// as patientDetail() does for revokedAt.
std::int64_t ms(const std::optional<db::Instant>& t) { return t ? t->time_since_epoch().count() : 0; }
std::string str(const std::optional<std::string>& s) { return s.value_or(""); }
Json textOrNull(const std::optional<std::string>& s) { return s && !s->empty() ? Json(*s) : Json(nullptr); }

// The result points into the snapshot and is valid only while that snapshot is unchanged.
const Json* profileOf(const ServicesSnapshot& s, const std::optional<std::string>& id) {
  if (!id) return nullptr;
  for (const auto& p : s.profiles)
    if (p.value("id", "") == *id) return &p;
  return nullptr;
}
// Accepts the null that profileOf() returns for no profile. A missing or non-text field gives
// empty text, which lets callers move on to their next choice.
std::string profileText(const Json* p, const char* key) {
  return p && p->contains(key) && (*p)[key].is_string() ? (*p)[key].get<std::string>() : std::string();
}

// Expects minutes that are not negative. 545 gives "09:05", and 1440 wraps round to "00:00".
std::string hhmm(int minutes) {
  char out[8];
  std::snprintf(out, sizeof out, "%02d:%02d", minutes / 60 % 24, minutes % 60);
  return out;
}

// The date and time of an instant on the gym's clock, in the locale.
std::string dateTimeInZone(std::int64_t instant, const std::string& zone, const std::string& locale) {
  return rules::formatIsoDate(rules::dateKeyInZone(instant, zone), locale) + " " +
         hhmm(rules::minutesOfDayInZone(instant, zone));
}

}  // namespace

Json ServicesStore::patientsView(const std::string& query) const {
  if (!snapshot_ || !viewer_) return Json{{"ready", false}};
  const auto& i18n = context_.i18n;
  const auto& snap = *snapshot_;
  Json rows = Json::array();
  for (const auto& e : searchPatients(snap, context_.clock.nowMs(), query)) {
    const auto* profile = profileOf(snap, e.patient->profileId);
    // The first text found wins: the patient's own phone, then the phone and the e-mail of the
    // linked profile, then a dash.
    std::string contact = str(e.patient->phone);
    if (contact.empty()) contact = profileText(profile, "phone");
    if (contact.empty()) contact = profileText(profile, "email");
    if (contact.empty()) contact = "—";
    Json packs = Json::array();
    // Keeps three cases apart for sorting: null for a patient without packs, 0 when there are
    // packs but none is active, otherwise the sum over the active ones. Active packs with 3 and 5
    // left and an inactive one with 2 give 8.
    std::optional<std::int64_t> activeLeft;
    for (const auto& p : e.packs) {
      std::string text = i18n.t("services.packs.balance", {{"remaining", p.remaining}, {"total", p.total}});
      if (p.status != "active") text += " · " + i18n.t("services.packs.status." + p.status);
      if (p.unpaid) text += " · " + i18n.t("services.payment.unpaid");
      packs.push_back({{"id", p.id}, {"text", text}, {"tone", p.status == "active" ? "success" : "neutral"}});
      if (p.status == "active") activeLeft = activeLeft.value_or(0) + p.remaining;
    }
    if (!e.packs.empty() && !activeLeft) activeLeft = 0;
    rows.push_back({{"id", str(e.patient->id)},
                    {"name", e.name},
                    {"kind", e.kind},
                    {"kindLabel", i18n.t("services.patients.kind." + e.kind)},
                    {"contact", contact},
                    {"packs", packs},
                    {"packsSort", activeLeft ? Json(*activeLeft) : Json(nullptr)}});
  }
  // hasPatients looks at the snapshot and not at the rows, so a search without matches can be told
  // from a gym that has no patients.
  return Json{{"ready", true}, {"hasPatients", !snap.patients.empty()}, {"rows", rows}};
}

// Answers "found" false both when nothing is loaded yet and when the id is not among the entries.
// The entries come from the same search as the list, run without a query, so both views agree on
// name, kind and pack balances.
Json ServicesStore::patientDetail(const std::string& patientId) const {
  if (!snapshot_ || !viewer_) return Json{{"found", false}};
  const auto& i18n = context_.i18n;
  const auto& snap = *snapshot_;
  const auto& viewer = *viewer_;
  const auto now = context_.clock.nowMs();
  const auto locale = rules::localeTag(i18n.language());
  const bool admin = rs::isAdminRole(viewer.role);
  const auto entries = searchPatients(snap, now);
  const auto entry = std::find_if(entries.begin(), entries.end(),
                                  [&](const auto& e) { return e.patient->id == patientId; });
  if (entry == entries.end()) return Json{{"found", false}};
  const auto& patient = *entry->patient;
  const auto* profile = profileOf(snap, patient.profileId);

  std::vector<std::string> contact;
  // Phone and e-mail fall back separately, so the line can join the patient's own phone with the
  // profile's e-mail. A field that is empty in both places is left out.
  for (const auto& [own, key] : {std::pair{patient.phone, "phone"}, {patient.email, "email"}}) {
    auto text = str(own);
    if (text.empty()) text = profileText(profile, key);
    if (!text.empty()) contact.push_back(text);
  }
  std::string contactLine;
  for (const auto& c : contact) contactLine += (contactLine.empty() ? "" : " · ") + c;

  // Packs, oldest first, with their sale and payment.
  Json packs = Json::array();
  for (const auto& e : entry->packs) {
    // The entry supplies the balance, status and payment state; price, currency and expiry come
    // from the snapshot's row with the same id, which must exist because it is used without a
    // test.
    const auto it = std::find_if(snap.packs.begin(), snap.packs.end(), [&](const auto& p) { return p.id == e.id; });
    const auto& pack = *it;
    // Stays null for a pack that names no service, and the title then uses the "anyService" text.
    const db::GymService* service = nullptr;
    for (const auto& s : snap.services)
      if (pack.serviceId && s.id == pack.serviceId) service = &s;
    const auto currency = pack.currency.value_or(snap.currency);
    std::string priceLine = rules::formatMoney(pack.price.value_or(0), currency, locale).value_or("");
    if (pack.expiresOn)
      priceLine += " · " +
                   i18n.t("services.packs.expiresShort", {{"date", rules::formatIsoDate(*pack.expiresOn, locale)}});
    packs.push_back(
        {{"id", e.id},
         {"title", (service ? str(service->name) : i18n.t("services.packs.anyService")) + " · " +
                       i18n.t("services.packs.balance", {{"remaining", e.remaining}, {"total", e.total}})},
         {"priceLine", priceLine},
         {"status", e.status},
         {"statusText", i18n.t("services.packs.status." + e.status)},
         {"statusTone", e.status == "active" ? "success" : "neutral"},
         {"paid", !e.unpaid},
         {"paidText", i18n.t(e.unpaid ? "services.payment.unpaid" : "services.payment.paid")},
         {"paidTone", e.unpaid ? "warning" : "success"},
         {"canRegisterPayment", admin && e.unpaid},
         {"price", pack.price.value_or(0)},
         {"currency", currency},
         {"subject", i18n.t("services.packs.collectSubject", {{"sessions", e.total}, {"name", entry->name}})}});
  }

  // The latest sessions by start, newest first.
  Json sessions = Json::array();
  // The range spans all representable times, so neither past nor future appointments are cut off.
  // The backward walk below gives newest first only because it relies on the items being in
  // ascending order of start.
  const auto items = agendaItems(snap, {std::numeric_limits<std::int64_t>::min(),
                                        std::numeric_limits<std::int64_t>::max(), std::nullopt});
  // The limit counts sessions added, not items visited: a patient with a seat in 3 of 500 items
  // gets those 3 after the whole list has been walked.
  for (auto it = items.rbegin(); it != items.rend() && sessions.size() < kPatientSessionsLimit; ++it) {
    const auto seat = std::find_if(it->attendees.begin(), it->attendees.end(),
                                   [&](const auto& a) { return a.seat->patientId == patientId; });
    if (seat == it->attendees.end()) continue;
    const auto start = ms(it->appointment->startsAt), end = ms(it->appointment->endsAt);
    // A seat without a status is shown as booked.
    const auto seatStatus = seat->seat->status.value_or("booked");
    sessions.push_back({{"appointmentId", str(it->appointment->id)},
                        {"title", (it->service ? str(it->service->name) : std::string("—")) + " · " +
                                      rules::formatDayMonth(rules::dateKeyInZone(start, snap.timezone), locale)},
                        {"timeLine", hhmm(rules::minutesOfDayInZone(start, snap.timezone)) + "–" +
                                         hhmm(rules::minutesOfDayInZone(end, snap.timezone)) + " · " +
                                         i18n.t("services.attendance.status." + seatStatus)},
                        {"payment", seat->payment},
                        {"paymentText", i18n.t(seat->payment == "cancelled" ? "services.attendance.status.cancelled"
                                                                            : "services.payment." + seat->payment)}});
  }

  // Consent and notes, from what was loaded for this patient.
  std::vector<rs::Appointment> appointments;
  // The care rule receives all appointments and seats of the snapshot, not just the sessions
  // collected above, so the limit of 12 has no effect on what the viewer may see.
  for (const auto& a : snap.appointments) appointments.push_back({str(a.id), str(a.serviceId), str(a.practitionerId)});
  std::vector<rs::Seat> seats;
  for (const auto& s : snap.attendees) seats.push_back({str(s.id), str(s.appointmentId), str(s.patientId)});
  const bool caredBy = rs::isPatientCaredBy(viewer.userId, patientId, patient.createdBy, appointments, seats);
  // The second argument is true only for a practitioner who also cares for this patient; caring
  // under another role does not count here.
  const bool mayManage = rs::canSeeConsent(admin, rs::isPractitionerRole(viewer.role) && caredBy);
  std::vector<rs::Consent> consents;
  const db::GymServicePatientConsent* activeRow = nullptr;
  // Without an entry for this patient the list stays empty and no consent is treated as active.
  if (auto c = consents_.find(patientId); c != consents_.end()) {
    for (const auto& r : c->second) {
      rs::Consent rule{str(r.id), str(r.patientId), ms(r.recordedAt)};
      // Copied only when present, because ms() would turn an unset time into 0 and make the
      // consent look revoked.
      if (r.revokedAt) rule.revokedAt = ms(r.revokedAt);
      consents.push_back(rule);
    }
    // The rule works on reduced copies, so its answer is matched back by id to the full row, which
    // has the recorder and the form reference. activeRow points into consents_ and is used only
    // within this call.
    if (auto active = rs::activeConsent(consents, patientId))
      for (const auto& r : c->second)
        if (r.id == active->id) activeRow = &r;
  }
  // None for a missing id as well as for a name that is not loaded; callers then choose a wording
  // without a name.
  auto nameOf = [&](const std::optional<std::string>& id) -> std::optional<std::string> {
    if (!id) return std::nullopt;
    if (auto it = profileNames_.find(*id); it != profileNames_.end()) return it->second;
    return std::nullopt;
  };
  // An active consent makes the section visible even to a viewer who may not manage it. The two
  // text lines are added only when "active" is true, so readers of the result must check that
  // first.
  Json consent = {{"visible", mayManage || activeRow}, {"mayManage", mayManage}, {"active", activeRow != nullptr}};
  if (activeRow) {
    const auto date = dateTimeInZone(ms(activeRow->recordedAt), snap.timezone, locale);
    std::string line = nameOf(activeRow->recordedBy)
                           ? i18n.t("services.consent.recordedBy",
                                    {{"name", *nameOf(activeRow->recordedBy)}, {"date", date}})
                           : i18n.t("services.consent.recordedOn", {{"date", date}});
    if (activeRow->pendingSync.value_or(false)) line += " · " + i18n.t("services.consent.pending");
    consent["recordedLine"] = line;
    consent["referenceLine"] = activeRow->formReference ? Json(i18n.t("services.consent.reference",
                                                                      {{"reference", *activeRow->formReference}}))
                                                        : Json(nullptr);
  }

  const auto loadedNotes = notes_.find(patientId);
  // Notes that were not loaded and a loaded but empty list both count as 0.
  const std::size_t noteCount = loadedNotes == notes_.end() ? 0 : loadedNotes->second.size();
  Json noteItems = Json::array();
  if (loadedNotes != notes_.end())
    for (const auto& n : loadedNotes->second) {
      // The viewer's own notes carry no author. Any other note names its author, or says that the
      // author is unknown when the name is not loaded.
      const bool own = n.authorId == viewer.userId;
      std::string meta = dateTimeInZone(ms(n.createdAt), snap.timezone, locale);
      if (n.pendingSync.value_or(false)) meta += " · " + i18n.t("services.notes.pending");
      if (!own)
        meta += " · " + (nameOf(n.authorId) ? i18n.t("services.notes.sharedBy", {{"name", *nameOf(n.authorId)}})
                                            : i18n.t("services.notes.sharedByUnknown"));
      noteItems.push_back({{"id", str(n.id)}, {"meta", meta}, {"body", str(n.body)}, {"own", own}});
    }
  // "visible" takes the number of loaded notes into account, while "loadable" puts the same
  // question with 0 notes: whether role and care alone are enough before anything is loaded. The
  // hint depends on the active consent, not on the notes.
  Json notes = {{"visible", rs::canSeePatientNotes(viewer.role, caredBy, noteCount)},
                {"loadable", rs::canSeePatientNotes(viewer.role, caredBy, 0)},
                {"mayWrite", rs::canWritePatientNote(viewer.role, caredBy)},
                {"hint", i18n.t(activeRow ? "services.notes.sharedHint" : "services.notes.privateHint")},
                {"items", noteItems}};

  // The income categories a payment may go to, labelled in the language.
  Json categories = Json::array();
  for (const auto& cat : snap.incomeCategories)
    categories.push_back({{"id", cat.value("id", "")},
                          {"name", cat.value("name", "")},
                          {"isDefault", cat.value("isDefault", false)},
                          {"label", financeCategoryLabel(cat, i18n.language())}});

  // A patient linked to a profile cannot be edited here, not even by an admin. One without a
  // profile can be edited by an admin or by the viewer who created the record.
  const bool external = !patient.profileId;
  // "contact" may contain values taken from the profile, whereas "stored" has the record's own
  // fields alone, with empty text for unset ones. An edit should start from "stored", or profile
  // values would be written into the record.
  return Json{{"found", true},
              {"id", patientId},
              {"name", entry->name},
              {"kind", entry->kind},
              {"kindLabel", i18n.t("services.patients.kind." + entry->kind)},
              {"contact", contactLine.empty() ? "—" : contactLine},
              {"receptionNotes", textOrNull(patient.notes)},
              {"canEdit", external && (admin || patient.createdBy == viewer.userId)},
              {"stored",
               {{"fullName", str(patient.fullName)},
                {"phone", str(patient.phone)},
                {"email", str(patient.email)},
                {"notes", str(patient.notes)}}},
              {"canSellPack", admin},
              {"categories", categories},
              {"packs", packs},
              {"sessions", sessions},
              {"consent", consent},
              {"notes", notes}};
}

}  // namespace gym::stores
