// What the catalogue and availability screens show, computed from the
// snapshot: the services in their order with their summary line and the
// names of their practitioners, the staff who may deliver services, the
// week's day names and the time-off spans, in the current language and the
// gym's zone; and the price a pack of sessions suggests.
#include <algorithm>
#include <cctype>
#include <cmath>

#include "i18n/i18n.hpp"
#include "rules/dates.hpp"
#include "rules/money.hpp"
#include "rules/service_formats.hpp"
#include "rules/text.hpp"
#include "stores/services_store.hpp"

namespace gym::stores {

namespace {

using Json = nlohmann::json;

// Monday first, as the week reads on the screens.
constexpr int kWeek[] = {1, 2, 3, 4, 5, 6, 0};

std::int64_t ms(const std::optional<db::Instant>& t) { return t ? t->time_since_epoch().count() : 0; }

}  // namespace

Json ServicesStore::catalogueView() const {
  if (!snapshot_) return Json{{"ready", false}};
  const auto& i18n = context_.i18n;
  const auto& snap = *snapshot_;
  const auto locale = rules::localeTag(i18n.language());

  // Active services before retired ones, each group by name as the reader compares them.
  std::vector<const db::GymService*> ordered;
  for (const auto& s : snap.services) ordered.push_back(&s);
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto* a, const auto* b) {
    const bool ra = a->active == false, rb = b->active == false;
    if (ra != rb) return rb;
    const auto na = a->name.value_or(""), nb = b->name.value_or("");
    const auto fa = rules::foldForSearch(na), fb = rules::foldForSearch(nb);
    return fa != fb ? fa < fb : na < nb;
  });
  Json services = Json::array();
  for (const auto* s : ordered) {
    const auto currency = s->currency.value_or(snap.currency);
    const auto price = rules::formatMoney(s->price.value_or(0), currency, locale).value_or(currency);
    auto summary = i18n.t("services.catalog.summary", {{"minutes", s->durationMin.value_or(0)}, {"price", price}});
    if (s->kind == "group")
      summary += " · " + i18n.t("services.catalog.capacityShort", {{"count", s->capacity.value_or(1)}});
    Json names = Json::array();
    for (const auto& p : practitionersForService(snap, s->id.value_or(""))) names.push_back(p.name);
    services.push_back({{"id", s->id.value_or("")}, {"summary", summary}, {"practitioners", names}});
  }

  Json practitioners = Json::array();
  for (const auto& p : servicePractitioners(snap))
    practitioners.push_back({{"id", p.id}, {"name", p.name}, {"role", p.role}, {"pending", p.pending}});

  Json weekdays = Json::array();
  for (const int d : kWeek) weekdays.push_back({{"weekday", d}, {"name", rules::formatWeekdayName(d, locale)}});

  // Each span from its start to its end on the gym's clock, with its reason.
  Json timeOff = Json::object();
  for (const auto& o : snap.timeOff) {
    auto label = rules::formatDayTimeInZone(ms(o.startsAt), snap.timezone, locale) + " \u2192 " +
                 rules::formatDayTimeInZone(ms(o.endsAt), snap.timezone, locale);
    if (o.reason && !o.reason->empty()) label += " · " + *o.reason;
    timeOff[o.id.value_or("")] = label;
  }
  return Json{{"ready", true},
              {"services", services},
              {"practitioners", practitioners},
              {"weekdays", weekdays},
              {"timeOff", timeOff}};
}

std::string ServicesStore::packPriceHint(const std::string& serviceId, const std::string& sessions) const {
  if (!snapshot_) return {};
  const auto& services = snapshot_->services;
  const auto service = std::find_if(services.begin(), services.end(), [&](const auto& s) { return s.id == serviceId; });
  // A whole count of sessions, read as the sale's check reads it.
  const auto count = rules::trim(sessions);
  if (service == services.end() || count.empty() || count.size() > 9 ||
      !std::all_of(count.begin(), count.end(), [](unsigned char ch) { return std::isdigit(ch) != 0; }))
    return {};
  const double n = std::stod(count);
  if (n <= 0) return {};
  // In cents, so that 3 sessions at 0.10 suggest 0.3 and not 0.30000000000000004.
  const double total = std::round(service->price.value_or(0) * n * 100) / 100;
  return i18n::valueText(total);
}

}  // namespace gym::stores
