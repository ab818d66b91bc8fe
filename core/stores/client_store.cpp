/*
 * Builds a gym's client roster from the local database, keeps it together with a search and status
 * filter, and publishes it to the page in two parts: the bulky rows as versioned text, and a small
 * state that points into them by position. A load joins memberships, profiles and dues plans,
 * works out each member's payment status and texts, and then replaces the old rows in one step.
 * Plans, payments and invite codes are written locally first and handed to the sync service,
 * whereas join requests are answered by the backend first and pulled back. Dues payments travel as
 * queued calls with an optimistic local copy, which the rollback function removes when a call is
 * given up. Writes that change the roster end by loading it again, so the order is check, write,
 * mark or queue, ask for a sync, reload.
 */
#include "stores/client_store.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <unordered_map>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <spdlog/spdlog.h>

#include "bridge/commands.hpp"
#include "bridge/events.hpp"
#include "bridge/router.hpp"
#include "db/ids.hpp"
#include "db/query.hpp"
#include "db/records.hpp"
#include "i18n/error_mapper.hpp"
#include "i18n/i18n.hpp"
#include "rules/dates.hpp"
#include "rules/money.hpp"
#include "rules/text.hpp"
#include "sync/service.hpp"
#include "sync/undo.hpp"
#include "util/json.hpp"

namespace gym::stores {
namespace {

using namespace db::where;

constexpr const char* kTag = "[clientStore]";
constexpr const char* kEvent = "store://clientStore";
// The order here is the order of the filter options after "all". The list also decides which
// statuses setFilter() accepts and which counters countsOf() starts at zero, so a new status has
// to be added here and needs a "status.<name>" text.
constexpr std::array<std::string_view, 7> kStatuses = {"upToDate", "dueToday", "overdue", "paused",
                                                       "noPlan",   "pending",  "inactive"};

Json nullable(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// The tick count is used as milliseconds since the epoch throughout, among others in the day
// arithmetic of JsonText::instant(). Callers that need seconds divide by 1000 themselves, as
// saveDuesPlan() does for the undo window.
std::int64_t msOf(const db::Instant& t) { return t.time_since_epoch().count(); }

Json isoOrNull(const std::optional<db::Instant>& t) { return t ? Json(isoFromMs(msOf(*t))) : Json(nullptr); }

Json textOrNull(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// A number sent by the page, or the amount typed as text.
std::optional<double> amountArg(const Json& v) {
  // The range is not checked here. A boolean, null or object gives no value, and the callers
  // report that with the same "invalidAmount" error as a number out of range.
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return rules::parseAmount(v.get<std::string>());
  return std::nullopt;
}

std::string textArg(const Json& obj, const char* key) {
  // A missing key, a value of another type and a non-object input all read as the empty text, so
  // callers need a single check for them. The contains() test has to come before obj[key], because
  // indexing a const Json object with an absent key is undefined.
  if (!obj.is_object() || !obj.contains(key) || !obj[key].is_string()) return {};
  return obj[key].get<std::string>();
}

// The local date of an instant in the locale; the empty text without one.
std::string localDateLabel(const std::optional<db::Instant>& t, const rules::Clock& clock, const std::string& locale) {
  if (!t) return {};
  return rules::formatIsoDate(rules::localDateKey(msOf(*t), clock), locale);
}

// The plan terms of a local dues plan, with the defaults its record reads.
rules::DuesPlan duesPlanOf(const db::GymMemberBilling& b) {
  // The defaults are the ones duesPlanRecord() and writeBilling() use. If one place changed alone,
  // the roster would compute a status from other terms than those it shows. paidThrough gets no
  // default, since its absence means that no paid day is recorded.
  rules::DuesPlan p;
  p.id = b.id.value_or("");
  p.gymId = b.gymId.value_or("");
  p.profileId = b.profileId.value_or("");
  p.amount = b.amount.value_or(0.0);
  p.currency = b.currency.value_or(std::string(rules::kDefaultCurrency));
  p.period = b.period.value_or("monthly");
  p.cycleStart = b.cycleStart.value_or("");
  p.paidThrough = b.paidThrough;
  p.status = b.status.value_or("active");
  return p;
}

// The texts the rows of one roster load share (a day, an amount owed, a
// currency's field label), each made once for the load rather than per row.
class RosterTexts {
 public:
  RosterTexts(std::string language, const rules::Clock& clock)
      : language_(std::move(language)), locale_(rules::localeTag(language_)), clock_(clock) {}

  // Rows sharing a day share one formatted text: 200 members who joined on 12 different days cost
  // 12 formatting calls. The returned reference stays valid while later days are added, because
  // std::map does not move its entries.
  const std::string& day(const std::string& key) {
    auto it = days_.find(key);
    if (it == days_.end()) it = days_.emplace(key, rules::formatIsoDate(key, locale_)).first;
    return it->second;
  }
  std::string joined(const std::optional<db::Instant>& t) {
    return t ? day(rules::localDateKey(msOf(*t), clock_)) : std::string();
  }
  // The key is the exact amount with its currency, so 30 in two currencies gives two entries. A
  // formatting that yields no text is cached as well and is not tried again for the next row.
  const std::optional<std::string>& owed(double amount, const std::string& currency) {
    auto key = std::make_pair(amount, currency);
    auto it = owed_.find(key);
    if (it == owed_.end()) it = owed_.emplace(key, rules::formatMoney(amount, currency, locale_)).first;
    return it->second;
  }
  // As duesForm() makes it.
  DuesFormTexts duesForm(const rules::DuesPlan& plan, const rules::DuesState& state) {
    // The proposed period start is the next due day, or the plan's first cycle day when the state
    // names none: an empty nextDueDate with a cycleStart of "2024-03-01" gives "2024-03-01".
    // duesForm() below applies the same rule for the member detail, so both have to change
    // together.
    const std::string& periodStart = state.nextDueDate.empty() ? plan.cycleStart : state.nextDueDate;
    auto label = amountLabels_.find(plan.currency);
    if (label == amountLabels_.end()) {
      // The field's text is translated on first need, so a roster without plans never looks it up.
      // After that one label is built per currency, not per row.
      if (!amountField_) amountField_ = i18n::translate(i18n::Catalogue::embedded(), language_, "clients.dues.amount");
      label = amountLabels_.emplace(plan.currency, rules::labelWithCurrency(*amountField_, plan.currency)).first;
    }
    return DuesFormTexts{i18n::valueText(Json(plan.amount)), label->second, periodStart, day(periodStart)};
  }

 private:
  // language_ has to stay declared before locale_. Members are initialised in the order of
  // declaration, and locale_ is made from language_ after the constructor's argument has been
  // moved into it.
  std::string language_;
  std::string locale_;
  // Held by reference, so the clock has to outlive this object. loadClients() creates the object
  // for a single load and passes the store's own clock.
  const rules::Clock& clock_;
  std::map<std::string, std::string, std::less<>> days_;
  std::map<std::pair<double, std::string>, std::optional<std::string>> owed_;
  std::optional<std::string> amountField_;
  std::map<std::string, std::string, std::less<>> amountLabels_;
};

}  // namespace

Json membershipRecord(const db::GymMembership& m) {
  // writeMembership() writes the same fields by hand for the roster rows. A field added here has
  // to be added there too, or the member detail and the roster would give the page different
  // records for one membership.
  return Json{{"id", m.id.value_or("")},
              {"gymId", m.gymId.value_or("")},
              {"profileId", m.profileId.value_or("")},
              {"role", m.role.value_or("")},
              {"status", m.status.value_or("")},
              {"joinedAt", isoOrNull(m.joinedAt)},
              {"expiresAt", isoOrNull(m.expiresAt)},
              {"createdAt", isoOrNull(m.createdAt)},
              {"updatedAt", isoOrNull(m.updatedAt)}};
}

// A local profile as the page's profile record: a missing role reads "client",
// a missing language "en", a missing update time the creation time.
Json profileRecord(const db::Profile& p) {
  const Json created = isoOrNull(p.createdAt);
  return Json{{"id", p.id.value_or("")},
              {"email", p.email.value_or("")},
              {"fullName", textOrNull(p.fullName)},
              {"role", p.role.value_or("client")},
              {"avatarUrl", textOrNull(p.avatarUrl)},
              {"phone", textOrNull(p.phone)},
              {"language", p.language.value_or("en")},
              {"createdAt", created},
              {"updatedAt", p.updatedAt ? isoOrNull(p.updatedAt) : created}};
}

std::string newInviteCode() {
  unsigned char bytes[kInviteCodeLength];
  // RAND_bytes answers 1 on success. Anything else stops the code from being made, so no code is
  // ever built from an unfilled buffer.
  if (RAND_bytes(bytes, static_cast<int>(kInviteCodeLength)) != 1)
    throw AppError(ErrorKind::Unavailable, "secure random source unavailable");
  std::string code;
  // Each random byte picks one character, so the code is exactly kInviteCodeLength long. The
  // remainder keeps the index inside the alphabet whatever its size.
  for (unsigned char b : bytes) code += kInviteAlphabet[b % kInviteAlphabet.size()];
  return code;
}

// ---- roster rules ----

int rosterRank(std::string_view status) {
  // Lower ranks are shown first: open requests, then overdue members, then those due today. The
  // remaining statuses share rank 3 and are not sorted among themselves, so they keep the order in
  // which the load read them.
  if (status == "pending") return 0;
  if (status == "overdue") return 1;
  if (status == "dueToday") return 2;
  return 3;
}

namespace {
// What a search looks in: the member's name and e-mail, case-folded.
RosterSearchKey searchKeyOf(const db::Profile& profile) {
  // A missing name or e-mail leaves its part empty, and an empty part matches no search except the
  // blank one.
  RosterSearchKey key;
  if (profile.fullName) key.name = rules::toLower(*profile.fullName);
  if (profile.email) key.email = rules::toLower(*profile.email);
  return key;
}

// The query must already be folded the way searchKeyOf() folds the key, as nothing is folded here.
// The match is a plain substring in either part: "ann" finds the name "joanna" as well as an
// e-mail that contains it.
bool keyMatches(const RosterSearchKey& key, const std::string& foldedQuery) {
  return foldedQuery.empty() || key.name.find(foldedQuery) != std::string::npos ||
         key.email.find(foldedQuery) != std::string::npos;
}

// Whether each row matches the search.
std::vector<bool> searchMatches(const std::vector<RosterRow>& clients, std::string_view search) {
  // The query is trimmed and folded once for the whole roster and compared with the keys stored at
  // load time. The result has one flag per row at the same position, which lets snapshot() use it
  // for both the counts and the shown list. A search of blanks only matches all rows.
  const std::string q = rules::toLower(rules::trimView(search));
  std::vector<bool> matches(clients.size(), true);
  if (q.empty()) return matches;
  for (std::size_t i = 0; i < clients.size(); ++i) matches[i] = keyMatches(clients[i].searchKey, q);
  return matches;
}

// The positions of the shown rows in `clients`, in the order shown.
std::vector<std::size_t> shownIndexes(const std::vector<RosterRow>& clients, const RosterFilter& filter,
                                      const std::vector<bool>& matches) {
  // Each entry pairs a row's rank with its position in `clients`. The rows themselves are not
  // moved, because the page addresses them by these positions.
  std::vector<std::pair<int, std::size_t>> shown;
  shown.reserve(clients.size());
  for (std::size_t i = 0; i < clients.size(); ++i) {
    if (!matches[i]) continue;
    const std::string& status = clients[i].paymentStatus;
    if (filter.status != "all" && status != filter.status) continue;
    shown.emplace_back(rosterRank(status), i);
  }
  // The sort has to be stable so that members of equal rank stay in load order, latest joined
  // first. For the statuses upToDate, overdue, pending, overdue the pairs are (3,0), (1,1), (0,2),
  // (1,3), and the positions come out as 2, 1, 3, 0.
  std::stable_sort(shown.begin(), shown.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::size_t> indexes;
  indexes.reserve(shown.size());
  for (const auto& [rank, index] : shown) indexes.push_back(index);
  return indexes;
}

// The counts follow the search but not the chosen status, so each option tells how many rows it
// would show under the current search. Matching rows of overdue, overdue and paused give "all" 3,
// "overdue" 2, "paused" 1 and the other statuses 0. A status outside kStatuses adds to "all"
// alone.
Json countsOf(const std::vector<RosterRow>& clients, const std::vector<bool>& matches) {
  std::map<std::string, int, std::less<>> counts = {{"all", 0}};
  for (auto s : kStatuses) counts[std::string(s)] = 0;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    if (!matches[i]) continue;
    ++counts["all"];
    if (auto it = counts.find(clients[i].paymentStatus); it != counts.end()) ++it->second;
  }
  return Json(counts);
}

// "table" also covers the time before the first load and during one, so the page does not claim an
// empty gym too early. "noMatch" needs rows that exist and a filter that hides them. With no rows
// at all the answer is "empty", even when a filter is set.
std::string viewStateOf(bool loaded, bool loading, bool anyRows, bool anyShown, const RosterFilter& filter) {
  if (!loaded || loading || anyShown) return "table";
  const bool filtered = !rules::trimView(filter.search).empty() || filter.status != "all";
  if (anyRows && filtered) return "noMatch";
  return "empty";
}

// JSON text written straight from the rows. Strings come out as the JSON
// serialiser writes them (quote, backslash and control characters escaped,
// everything else as it is); a string that is not valid UTF-8 is handed to the
// serialiser itself, which replaces the invalid bytes with U+FFFD.
class JsonText {
 public:
  // The writer tracks no nesting and adds no commas. The functions that use it place their own
  // braces and separators, and one missing comma makes the whole text unreadable as JSON. The
  // target string is held by reference and has to outlive the writer.
  explicit JsonText(std::string& out) : out_(out) {}

  void raw(std::string_view text) { out_.append(text); }
  // `"name":` (names are plain ASCII).
  void key(std::string_view name) {
    out_ += '"';
    out_.append(name);
    out_ += "\":";
  }
  void string(std::string_view s) { appendJsonString(out_, s); }
  void optionalString(const std::optional<std::string>& s) { s ? string(*s) : null(); }
  void null() { out_ += "null"; }
  void boolean(bool value) { out_ += value ? "true" : "false"; }
  void integer(std::int64_t value) { appendJsonInteger(out_, value); }
  void number(double value) { appendJsonNumber(out_, value); }
  void number(const std::optional<double>& value) { value ? number(*value) : null(); }
  // As isoFromMs() writes it, "2024-03-05T09:30:00.000Z".
  void instant(const std::optional<db::Instant>& t) {
    if (!t) return null();
    constexpr std::int64_t kDayMs = 86'400'000;
    const std::int64_t ms = msOf(*t);
    // Times before 1970 are rounded down to the earlier day, since plain integer division would
    // round them towards zero. For ms = -1 this gives day -1, and the rest below becomes
    // 86,399,999, which is written as 23:59:59.999 of 1969-12-31.
    const std::int64_t days = ms >= 0 ? ms / kDayMs : -((-ms + kDayMs - 1) / kDayMs);
    const rules::CivilDate d = rules::civilFromDays(days);
    // The template below has room for four year digits. Years outside 0 to 9999 are left to
    // isoFromMs(), because put() would silently drop their leading digits or write characters that
    // are not digits.
    if (d.year < 0 || d.year > 9999) return string(isoFromMs(ms));
    const std::int64_t rest = ms - days * kDayMs;
    // The opening quote is part of the template and takes index 0, so the year starts at 1, the
    // month at 6, the day at 9, the hour at 12 and the milliseconds at 21. Changing the template
    // means changing the offsets in the put() calls.
    char text[] = "\"0000-00-00T00:00:00.000Z\"";
    auto put = [&text](std::size_t at, std::int64_t value, int width) {
      // Digits are filled in from the right and the unused places become zeros: the value 5 with
      // width 2 is written as "05".
      for (int k = width - 1; k >= 0; --k, value /= 10) text[at + k] = static_cast<char>('0' + value % 10);
    };
    put(1, d.year, 4);
    put(6, d.month, 2);
    put(9, d.day, 2);
    put(12, rest / 3'600'000, 2);
    put(15, rest / 60'000 % 60, 2);
    put(18, rest / 1000 % 60, 2);
    put(21, rest % 1000, 3);
    // The size leaves out the array's terminating zero byte, which would otherwise end up inside
    // the JSON text.
    out_.append(text, sizeof text - 1);
  }

 private:
  std::string& out_;
};

void writeMembership(JsonText& w, const db::GymMembership& m) {
  // The keys stand in alphabetical order, here and in the writers below, which is the order
  // nlohmann::json gives the keys of an object. That keeps the handwritten text in line with what
  // the record functions would serialise to.
  w.raw("{");
  w.key("createdAt"), w.instant(m.createdAt), w.raw(",");
  w.key("expiresAt"), w.instant(m.expiresAt), w.raw(",");
  w.key("gymId"), w.string(m.gymId.value_or("")), w.raw(",");
  w.key("id"), w.string(m.id.value_or("")), w.raw(",");
  w.key("joinedAt"), w.instant(m.joinedAt), w.raw(",");
  w.key("profileId"), w.string(m.profileId.value_or("")), w.raw(",");
  w.key("role"), w.string(m.role.value_or("")), w.raw(",");
  w.key("status"), w.string(m.status.value_or("")), w.raw(",");
  w.key("updatedAt"), w.instant(m.updatedAt), w.raw("}");
}

// As profileRecord() writes it.
void writeProfile(JsonText& w, const db::Profile& p) {
  w.raw("{");
  w.key("avatarUrl"), w.optionalString(p.avatarUrl), w.raw(",");
  w.key("createdAt"), w.instant(p.createdAt), w.raw(",");
  w.key("email"), w.string(p.email.value_or("")), w.raw(",");
  w.key("fullName"), w.optionalString(p.fullName), w.raw(",");
  w.key("id"), w.string(p.id.value_or("")), w.raw(",");
  w.key("language"), w.string(p.language.value_or("en")), w.raw(",");
  w.key("phone"), w.optionalString(p.phone), w.raw(",");
  w.key("role"), w.string(p.role.value_or("client")), w.raw(",");
  w.key("updatedAt"), w.instant(p.updatedAt ? p.updatedAt : p.createdAt), w.raw("}");
}

// As duesPlanRecord() writes it.
void writeBilling(JsonText& w, const db::GymMemberBilling& b) {
  w.raw("{");
  w.key("amount"), w.number(b.amount.value_or(0.0)), w.raw(",");
  w.key("createdAt"), w.instant(b.createdAt), w.raw(",");
  w.key("currency"), w.string(b.currency.value_or(std::string(rules::kDefaultCurrency))), w.raw(",");
  w.key("cycleStart"), w.string(b.cycleStart.value_or("")), w.raw(",");
  w.key("gymId"), w.string(b.gymId.value_or("")), w.raw(",");
  w.key("id"), w.string(b.id.value_or("")), w.raw(",");
  w.key("paidThrough"), w.optionalString(b.paidThrough), w.raw(",");
  w.key("period"), w.string(b.period.value_or("monthly")), w.raw(",");
  w.key("profileId"), w.string(b.profileId.value_or("")), w.raw(",");
  w.key("status"), w.string(b.status.value_or("active")), w.raw(",");
  w.key("updatedAt"), w.instant(b.updatedAt), w.raw("}");
}

void writeRow(JsonText& w, const RosterRow& row) {
  // An absent plan, dues form, joining time or owed amount is written as null and not left out, so
  // each row carries the same keys. The row's searchKey is not sent; matching happens in this
  // store.
  w.raw("{");
  w.key("action"), w.string(row.action), w.raw(",");
  w.key("billing");
  if (row.billing)
    writeBilling(w, *row.billing);
  else
    w.null();
  w.raw(",");
  w.key("displayName"), w.string(row.displayName), w.raw(",");
  w.key("duesForm");
  if (const auto& form = row.duesForm) {
    w.raw("{");
    w.key("amountFieldLabel"), w.string(form->amountFieldLabel), w.raw(",");
    w.key("amountInput"), w.string(form->amountInput), w.raw(",");
    w.key("periodStart"), w.string(form->periodStart), w.raw(",");
    w.key("periodStartLabel"), w.string(form->periodStartLabel), w.raw("}");
  } else {
    w.null();
  }
  w.raw(",");
  w.key("joinedAtMs");
  if (row.membership.joinedAt)
    w.integer(msOf(*row.membership.joinedAt));
  else
    w.null();
  w.raw(",");
  w.key("joinedLabel"), w.string(row.joinedLabel), w.raw(",");
  w.key("membership"), writeMembership(w, row.membership), w.raw(",");
  w.key("owedLabel"), w.optionalString(row.owedLabel), w.raw(",");
  w.key("paymentStatus"), w.string(row.paymentStatus), w.raw(",");
  w.key("profile"), writeProfile(w, row.profile), w.raw("}");
}
}  // namespace

bool matchesSearch(const RosterRow& row, std::string_view search) {
  // The key is built afresh from the profile, so this also works for a row whose searchKey has not
  // been filled. The roster's own search goes through searchMatches() and the stored keys.
  return keyMatches(searchKeyOf(row.profile), rules::toLower(rules::trimView(search)));
}

// The pointers lead into `clients` and are valid as long as that vector is unchanged. Those from
// ClientStore::visibleRows() must not be kept across a load or a reset, both of which replace the
// rows.
std::vector<const RosterRow*> visibleClients(const std::vector<RosterRow>& clients, const RosterFilter& filter) {
  std::vector<const RosterRow*> shown;
  for (std::size_t i : shownIndexes(clients, filter, searchMatches(clients, filter.search)))
    shown.push_back(&clients[i]);
  return shown;
}

Json statusCounts(const std::vector<RosterRow>& clients, std::string_view search) {
  return countsOf(clients, searchMatches(clients, search));
}

std::string rowAction(std::string_view paymentStatus, bool hasPlan) {
  // A due status without a plan falls through to no action, since there is nothing a payment could
  // be booked on: registerDuesPayment() would refuse it with "dues_plan_missing".
  if ((paymentStatus == "overdue" || paymentStatus == "dueToday") && hasPlan) return "registerPayment";
  if (paymentStatus == "pending") return "answerRequest";
  return "";
}

std::string rosterRowsText(std::uint64_t version, const std::vector<RosterRow>& rows) {
  std::string out;
  // An estimate of about 1 KB per row that saves repeated regrowth: 200 rows reserve 204,864
  // bytes. Longer rows still fit, because the string grows when needed.
  out.reserve(64 + rows.size() * 1024);
  JsonText w(out);
  w.raw("{");
  w.key("clients");
  w.raw("[");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i) w.raw(",");
    writeRow(w, rows[i]);
  }
  w.raw("],");
  // The version has to remain the last key. rowsChanged() compares two texts up to this point to
  // find out whether the rows themselves differ.
  w.key("version");
  w.integer(static_cast<std::int64_t>(version));
  w.raw("}");
  return out;
}

// The row goes through the same writer as the roster text and is parsed back, so a single row
// cannot drift from the form it has in the full list.
Json rosterRowJson(const RosterRow& row) {
  std::string out;
  JsonText w(out);
  writeRow(w, row);
  return Json::parse(out);
}

// The options come out in a fixed order, "all" first. A count that is missing, or a `counts` that
// is no object, reads as 0 and does not drop the option. The label is a text key such as
// "status.overdue", not a translated text.
Json statusOptions(const Json& counts) {
  Json options = Json::array();
  auto option = [&](std::string_view value, std::string labelKey) {
    const std::string key(value);
    const Json count = counts.is_object() && counts.contains(key) ? counts[key] : Json(0);
    options.push_back(Json{{"value", key}, {"labelKey", std::move(labelKey)}, {"count", count}});
  };
  option("all", "clients.filters.all");
  for (auto s : kStatuses) option(s, "status." + std::string(s));
  return options;
}

// A name that is missing, null or empty gives way to the e-mail. The overload below keeps the same
// rule for local rows; the roster uses that one and the member detail this one, so a difference
// would show one member under two names.
std::string displayName(const Json& profile) {
  if (profile.contains("fullName") && profile["fullName"].is_string() &&
      !profile["fullName"].get<std::string>().empty())
    return profile["fullName"].get<std::string>();
  return profile.value("email", "");
}

std::string displayName(const db::Profile& profile) {
  if (profile.fullName && !profile.fullName->empty()) return *profile.fullName;
  return profile.email.value_or("");
}

// ---- dues texts ----

Json duesForm(const rules::DuesPlan& plan, const rules::DuesState& state, const std::string& language) {
  // Gives the same four values as RosterTexts::duesForm(), but without its caches, as only one
  // member's form is made here.
  const std::string periodStart = state.nextDueDate.empty() ? plan.cycleStart : state.nextDueDate;
  const std::string amountField = i18n::translate(i18n::Catalogue::embedded(), language, "clients.dues.amount");
  return Json{{"amountInput", i18n::valueText(Json(plan.amount))},
              {"amountFieldLabel", rules::labelWithCurrency(amountField, plan.currency)},
              {"periodStart", periodStart},
              {"periodStartLabel", rules::formatIsoDate(periodStart, rules::localeTag(language))}};
}

std::string paidAmountLabel(double amount, const std::string& currency, const std::string& language) {
  // When the money format yields no text, the plain amount followed by the currency text is shown,
  // so a payment is never confirmed with an empty label.
  if (auto text = rules::formatMoney(amount, currency, rules::localeTag(language))) return *text;
  return i18n::valueText(Json(amount)) + " " + currency;
}

Json duesCard(const rules::DuesPlan& plan, const rules::DuesState& state, const std::string& today,
              const std::string& language) {
  const auto& catalogue = i18n::Catalogue::embedded();
  const std::string locale = rules::localeTag(language);
  auto tr = [&](const std::string& key, const Json& values = Json::object()) {
    return i18n::translate(catalogue, language, key, values);
  };
  // A stored currency that is not a valid code is replaced by the default for the texts of this
  // card only. The plan itself is not changed.
  const std::string currency = rules::isCurrencyCode(plan.currency) ? plan.currency
                                                                    : std::string(rules::kDefaultCurrency);
  auto money = [&](double amount) { return paidAmountLabel(amount, currency, language); };
  auto date = [&](const std::string& day) { return rules::formatIsoDate(day, locale); };

  // These values fit a plan without a special state. The branches below fill in what differs, so
  // daysToNextDue stays null for overdue, due today and paused plans, and `tone` stays empty for
  // paused and paid-up ones.
  Json card = {{"feeLine", tr("clients.dues.feeLine", {{"amount", money(plan.amount)},
                                                       {"period", tr("clients.dues.periodsShort." + plan.period)}})},
               {"stateLine", ""},
               {"tone", ""},
               {"paused", state.state == "paused"},
               {"canRegister", state.state != "paused"},
               {"daysToNextDue", nullptr}};
  if (state.state == "overdue") {
    // The overdue line gives the number of owed periods and their total from the computed state,
    // while the line for a plan due today gives a single fee, the plan's amount.
    card["stateLine"] = tr("clients.dues.overdueLine", {{"count", state.periodsOwed},
                                                        {"amount", money(state.amountOwed)},
                                                        {"date", date(state.nextDueDate)}});
    card["tone"] = "danger";
  } else if (state.state == "dueToday") {
    card["stateLine"] = tr("clients.dues.dueTodayLine", {{"amount", money(plan.amount)}});
    card["tone"] = "warning";
  } else if (state.state == "paused") {
    card["stateLine"] = tr("clients.dues.pausedLine");
  } else {
    // The count is read as the days from today to the next due day, with 0 or less worded as
    // renewing today. This branch takes any state not named above, so a new state would be
    // described as a renewal unless it gets a branch of its own.
    const long long days = rules::daysBetween(state.nextDueDate, today);
    card["daysToNextDue"] = days;
    card["stateLine"] = days <= 0
                            ? tr("clients.dues.renewsTodayLine", {{"date", date(state.nextDueDate)}})
                            : tr("clients.dues.renewsInLine", {{"count", days}, {"date", date(state.nextDueDate)}});
  }
  return card;
}

// ---- inputs ----

DuesPlanValues duesPlanValuesFromJson(const Json& values) {
  // The fields are checked one after the other and the first bad one is thrown, with a text key
  // for the message and the field's name so the page can mark it. A missing text arrives here as
  // an empty one and goes through the same check as a wrong one.
  DuesPlanValues v;
  auto amount = values.is_object() && values.contains("amount") ? amountArg(values["amount"]) : std::nullopt;
  if (!amount || !rules::isValidAmount(*amount)) throw InputError("clients.dues.invalidAmount", "amount");
  v.amount = *amount;
  v.currency = textArg(values, "currency");
  if (!rules::isCurrencyCode(v.currency)) throw InputError("clients.dues.invalidCurrency", "currency");
  v.period = textArg(values, "period");
  if (!rules::isDuesPeriod(v.period)) throw InputError("clients.dues.invalidPeriod", "period");
  v.cycleStart = textArg(values, "cycleStart");
  if (!rules::isDateKey(v.cycleStart)) throw InputError("clients.dues.cycleStartRequired", "cycleStart");
  return v;
}

PaymentInput paymentInputFromJson(const Json& payment) {
  PaymentInput p;
  p.categoryId = textArg(payment, "categoryId");
  // The category is checked before the amount and the date. A payment with neither category nor
  // valid amount is therefore reported for its category first, and for the amount once the
  // category is set.
  if (p.categoryId.empty()) throw InputError("clients.dues.categoryRequired", "categoryId");
  auto amount = payment.is_object() && payment.contains("amount") ? amountArg(payment["amount"]) : std::nullopt;
  if (!amount || !rules::isValidAmount(*amount)) throw InputError("clients.dues.invalidAmount", "amount");
  p.amount = *amount;
  p.transactionDate = textArg(payment, "transactionDate");
  if (!rules::isDateKey(p.transactionDate)) throw InputError("clients.dues.paidOnRequired", "transactionDate");
  return p;
}

Json duesPlanRecord(const db::GymMemberBilling& b) {
  return Json{{"id", b.id.value_or("")},
              {"gymId", b.gymId.value_or("")},
              {"profileId", b.profileId.value_or("")},
              {"amount", b.amount.value_or(0.0)},
              {"currency", b.currency.value_or(std::string(rules::kDefaultCurrency))},
              {"period", b.period.value_or("monthly")},
              {"cycleStart", b.cycleStart.value_or("")},
              {"paidThrough", textOrNull(b.paidThrough)},
              {"status", b.status.value_or("active")},
              {"createdAt", isoOrNull(b.createdAt)},
              {"updatedAt", isoOrNull(b.updatedAt)}};
}

// value() falls back to its default just for an absent key. Records made by duesPlanRecord() hold
// each of these keys, so the defaults matter for records that come from elsewhere.
rules::DuesPlan duesPlanFromRecord(const Json& j) {
  rules::DuesPlan p;
  p.id = j.value("id", "");
  p.gymId = j.value("gymId", "");
  p.profileId = j.value("profileId", "");
  p.amount = j.value("amount", 0.0);
  p.currency = j.value("currency", "USD");
  p.period = j.value("period", "monthly");
  p.cycleStart = j.value("cycleStart", "");
  // paidThrough is null in the record of a plan without a paid day. Reading it with value() and a
  // text default would throw on that null, hence the check of the type.
  if (j.contains("paidThrough") && j["paidThrough"].is_string()) p.paidThrough = j["paidThrough"].get<std::string>();
  p.status = j.value("status", "active");
  return p;
}

InviteLimits inviteCodeLimits(const Json& daysValid, const Json& maxUses, std::int64_t nowMs) {
  // Accepts a number or text that is a number from end to end. After trimming, " 7 " and "7.5"
  // pass, while "7 days" does not, because strtod stops before the end of the text.
  auto number = [](const Json& v) -> std::optional<double> {
    if (v.is_number()) return v.get<double>();
    if (!v.is_string()) return std::nullopt;
    const std::string t = rules::trim(v.get<std::string>());
    if (t.empty()) return std::nullopt;
    char* end = nullptr;
    const double d = std::strtod(t.c_str(), &end);
    if (end != t.c_str() + t.size()) return std::nullopt;
    return d;
  };
  const auto days = number(daysValid);
  // The check for a finite value is needed because strtod also reads "inf" and "nan", and a NaN
  // would pass both comparisons. The limit of 36500 days keeps the millisecond product below far
  // within 64 bits.
  if (!days || !std::isfinite(*days) || *days <= 0 || *days > 36500)
    throw InputError("clients.invite.invalidDays", "daysValid");
  InviteLimits limits;
  // Fractions of a day count: 0.5 adds 43,200,000 ms and 7 adds 604,800,000 ms to the given time.
  limits.expiresAtMs = nowMs + static_cast<std::int64_t>(*days * 86'400'000.0);
  // Null or blank text means no limit on the uses and leaves maxUses unset. Other input must be a
  // valid number, so a typing mistake is reported and does not turn into an unlimited code.
  const bool blank = maxUses.is_null() || (maxUses.is_string() && rules::trimView(maxUses.get<std::string>()).empty());
  if (!blank) {
    const auto max = number(maxUses);
    if (!max || !std::isfinite(*max) || *max <= 0 || *max > 2147483647.0)
      throw InputError("clients.invite.invalidMaxUses", "maxUses");
    limits.maxUses = static_cast<std::int64_t>(*max);
  }
  return limits;
}

// ---- rollback ----

void rollbackDuesRpc(const sync::QueuedRpc& call, std::exception_ptr error, const sync::RollbackOps& ops) {
  // Other queued calls pass through untouched. The two names are those enqueued by
  // registerDuesPayment() and queueFirstDuesPayment(), and renaming a call there without changing
  // it here would leave its optimistic rows in place after a failure.
  if (call.fn != "register_dues_payment" && call.fn != "create_dues_plan_with_first_payment") return;
  const Json& args = call.args;
  // The idempotency key doubles as the id of the local gym_finances row, see
  // insertDuesTransaction(), so it is enough to find the payment to discard.
  if (args.is_object() && args.contains("p_idempotency_key") && args["p_idempotency_key"].is_string()) {
    try {
      ops.hardDeleteRow("gym_finances", args["p_idempotency_key"].get<std::string>());
    } catch (const std::exception& e) {
      // A failed delete is logged and goes no further, so that the failure is still recorded
      // against the plan below.
      spdlog::error("[gym-mobile-sync] could not discard the optimistic payment row: {}", e.what());
    }
  }
  // Both dues calls carry the plan's id as p_billing_id. The id of the queue entry stands in when
  // the argument is missing or is not text.
  const std::string planId = args.is_object() && args.contains("p_billing_id") && args["p_billing_id"].is_string()
                                 ? args["p_billing_id"].get<std::string>()
                                 : call.id;
  ops.recordFailure("gym_member_billing", Json{{"id", planId}}, error);
}

// ---- store ----

ClientStore::ClientStore(StoreContext context, ClientBackend backend, Publish publish, PublishText publishRows)
    : context_(std::move(context)),
      db_(context_.database, [clock = &context_.clock] { return clock->nowMs(); }),
      sync_(context_.sync),
      backend_(std::move(backend)),
      publish_(std::move(publish)),
      publishRows_(std::move(publishRows)) {
  // The listener captures `this`, so the store has to stay at one address while it is registered.
  // Registering in the constructor's body means that the members are already built when the first
  // notice arrives.
  unfollowTables_ = sync_.onTablesChanged([this](const std::set<std::string>& tables) { refreshAfterSync(tables); });
}

ClientStore::~ClientStore() {
  // Without this the sync service would keep a listener that points to a destroyed store.
  if (unfollowTables_) unfollowTables_();
}

void ClientStore::refreshAfterSync(const std::set<std::string>& tables) {
  // These are the tables loadClients() reads; "gyms" is among them for the time zone and the
  // currency. If the load starts to read another table, it has to be listed here, or changes
  // pulled for it would not show until the next load.
  static const std::set<std::string> kShown = {"gym_memberships", "profiles", "gym_member_billing", "gyms"};
  if (loadedGym_.empty()) return;
  if (std::none_of(tables.begin(), tables.end(), [](const std::string& t) { return kShown.count(t) != 0; })) return;
  try {
    loadClients(loadedGym_);
  } catch (const std::exception& e) {
    // The error ends here, because the caller is the sync service's notice and not a page command.
    // loadClients() has already published the message for the page by then.
    spdlog::warn("{} reload after sync failed: {}", kTag, e.what());
  }
}

void ClientStore::relabel() {
  // The rows carry texts made in the language of their load: read them again.
  if (loadedGym_.empty()) return publish();
  try {
    loadClients(loadedGym_);
  } catch (const std::exception& e) {
    spdlog::warn("{} reload after a language change failed: {}", kTag, e.what());
  }
}

void ClientStore::reset() {
  // rowsVersion_ and rowsSent_ are kept on purpose of the comparison in rowsChanged(): emptied
  // rows go out under the next version number, not under one already used. That call stays last,
  // since it publishes the fields cleared before it, and the empty loadedGym_ stops later sync
  // notices from loading the old gym again.
  clients_.clear();
  loading_ = false;
  loaded_ = false;
  error_.reset();
  filter_ = RosterFilter{};
  today_.clear();
  defaultCurrency_ = rules::kDefaultCurrency;
  loadedGym_.clear();
  rowsChanged();
}

// The rows are the bulk of the roster: they go in their own state, and the
// shown list is their positions there ("visibleIndex", in the order shown).
Json ClientStore::snapshot() const {
  // The search runs once, and its result serves both the shown list and the counts, so the two
  // cannot disagree within one state.
  const std::vector<bool> matches = searchMatches(clients_, filter_.search);
  const std::vector<std::size_t> shown = shownIndexes(clients_, filter_, matches);
  Json counts = countsOf(clients_, matches);
  Json state = Json::object();
  state["viewState"] = viewStateOf(loaded_, loading_, !clients_.empty(), !shown.empty(), filter_);
  // Has to come before the next assignment, which moves `counts` away.
  state["statusOptions"] = statusOptions(counts);
  state["statusCounts"] = std::move(counts);
  state["visibleIndex"] = shown;
  // The positions in visibleIndex refer to the rows sent under this version. With an older or
  // newer rows text they would point to other members.
  state["rowsVersion"] = rowsVersion_;
  state["loading"] = loading_;
  state["loaded"] = loaded_;
  state["error"] = nullable(error_);
  state["filter"] = Json{{"search", filter_.search}, {"status", filter_.status}};
  // today_ is the gym's day as of the last load, and is empty before one. deviceToday is read from
  // the clock for each snapshot, so the two can differ when the gym lies in another time zone.
  state["today"] = today_;
  state["deviceToday"] = rules::localDateKey(context_.clock);
  state["defaultCurrency"] = defaultCurrency_;
  return state;
}

std::vector<const RosterRow*> ClientStore::visibleRows() const { return visibleClients(clients_, filter_); }

std::string ClientStore::language() const { return context_.i18n.language(); }

std::string ClientStore::rowsText() const {
  // Before the first rowsChanged() there is no sent text, so one is built from the current rows
  // and version. It is not stored, and the next rowsChanged() still counts as the first.
  return rowsSent_.empty() ? rosterRowsText(rowsVersion_, clients_) : rowsSent_;
}

void ClientStore::publish() const {
  if (publish_) publish_(snapshot());
}

void ClientStore::rowsChanged() {
  // The text is built with the next version number but takes effect only if the rows differ. With
  // version 4 out, a changed row sends a text marked 5 and the state then says 5. An identical
  // load throws the text away and stays at 4, which spares the page the bulk of the data.
  std::string text = rosterRowsText(rowsVersion_ + 1, clients_);
  // The version is written last: the rows are the same when all before it is.
  auto rowsPart = [](const std::string& t) { return std::string_view(t).substr(0, t.rfind("\"version\":")); };
  if (rowsSent_.empty() || rowsPart(text) != rowsPart(rowsSent_)) {
    ++rowsVersion_;
    rowsSent_ = std::move(text);
    // The rows go out before the state, so a state that names a new version follows the rows it
    // points into.
    if (publishRows_) publishRows_(rowsSent_);
  }
  publish();
}

void ClientStore::backgroundSync() { sync_.requestBackgroundSync(kTag); }

void ClientStore::setFilter(const Json& partial) {
  if (partial.is_object()) {
    if (partial.contains("search") && partial["search"].is_string()) filter_.search = partial["search"];
    if (partial.contains("status") && partial["status"].is_string()) {
      const std::string status = partial["status"];
      // A row is shown when its status equals the filter's, so a misspelt status would quietly
      // hide the roster. It is therefore refused.
      const bool known = status == "all" || std::find(kStatuses.begin(), kStatuses.end(), status) != kStatuses.end();
      if (!known) throw AppError(ErrorKind::TypeError, "unknown status filter: " + status);
      filter_.status = status;
    }
  }
  // A filter change publishes the state alone. The rows are the same, and the new selection is
  // carried by visibleIndex.
  publish();
}

std::string ClientStore::gymToday(const std::string& gymId) {
  // Also refreshes defaultCurrency_ from the same row, which the callers rely on for the state and
  // the member detail. If the read fails, the earlier currency stays and the device's day is used,
  // so a roster can still be worked out.
  try {
    db::FindOptions find;
    find.where = eq("id", gymId);
    find.columns = {"timezone", "currency"};
    const auto gym = db_.findFirst<db::Gym>(find);
    const std::string zone = gym ? gym->timezone.value_or("") : "";
    const std::string currency = gym ? gym->currency.value_or("") : "";
    defaultCurrency_ = rules::isCurrencyCode(currency) ? currency : std::string(rules::kDefaultCurrency);
    return rules::zonedDateKey(zone, context_.clock);
  } catch (const std::exception& e) {
    spdlog::warn("[clientStore] gym timezone unavailable, using the device day: {}", e.what());
    return rules::localDateKey(context_.clock);
  }
}

namespace {
// The roster's reads are lean: each row goes straight into its record.
std::optional<db::Instant> instantOf(const db::RowView& r, std::size_t field) {
  const auto ms = r.instantMs(field);
  if (!ms) return std::nullopt;
  return db::Instant(std::chrono::milliseconds(*ms));
}

std::optional<double> realOf(const db::RowView& r, std::size_t field) {
  // A null stays absent and does not become 0, which leaves the default to the functions that
  // build the record.
  return r.isNull(field) ? std::nullopt : std::optional<double>(r.real(field));
}

std::vector<db::GymMembership> readMemberships(db::LocalDb& db, db::FindOptions find) {
  // The callback reads fields by position, so the order of this list has to match the numbers
  // below, from 0 for "id" to 8 for "updatedAt". The same holds for readProfiles() and
  // readPlans().
  find.columns = {"id", "gymId", "profileId", "role", "status", "joinedAt", "expiresAt", "createdAt", "updatedAt"};
  std::vector<db::GymMembership> out;
  db.each(db::GymMembership::kSchemaKey, find, [&out](const db::RowView& r) {
    db::GymMembership& m = out.emplace_back();
    m.id = r.optionalText(0);
    m.gymId = r.optionalText(1);
    m.profileId = r.optionalText(2);
    m.role = r.optionalText(3);
    m.status = r.optionalText(4);
    m.joinedAt = instantOf(r, 5);
    m.expiresAt = instantOf(r, 6);
    m.createdAt = instantOf(r, 7);
    m.updatedAt = instantOf(r, 8);
  });
  return out;
}

std::unordered_map<std::string, db::Profile> readProfiles(db::LocalDb& db, std::vector<Json> ids) {
  db::FindOptions find;
  find.where = in("id", std::move(ids));
  find.columns = {"id", "email", "fullName", "role", "avatarUrl", "phone", "language", "createdAt", "updatedAt"};
  std::unordered_map<std::string, db::Profile> out;
  db.each(db::Profile::kSchemaKey, find, [&out](const db::RowView& r) {
    // A profile that is not in the local database simply has no entry in the map. loadClients()
    // takes that as the sign to leave the member out.
    db::Profile& p = out[std::string(r.text(0))];
    p.id = r.optionalText(0);
    p.email = r.optionalText(1);
    p.fullName = r.optionalText(2);
    p.role = r.optionalText(3);
    p.avatarUrl = r.optionalText(4);
    p.phone = r.optionalText(5);
    p.language = r.optionalText(6);
    p.createdAt = instantOf(r, 7);
    p.updatedAt = instantOf(r, 8);
  });
  return out;
}

// The gym's plans by member; the newest plan of a member wins.
std::unordered_map<std::string, db::GymMemberBilling> readPlans(db::LocalDb& db, const std::string& gymId) {
  db::FindOptions find;
  find.where = all({eq("gymId", gymId), isNull("deletedAt")});
  // The rows come oldest update first, and insert_or_assign() overwrites, so the last one read
  // stays: of two plans updated at 100 and 200, the second wins. activePlan() picks the same plan
  // with the opposite order and the first hit.
  find.orderBy = {{"updatedAt"}};
  find.columns = {"id",         "gymId",       "profileId", "amount",    "currency", "period",
                  "cycleStart", "paidThrough", "status",    "createdAt", "updatedAt"};
  std::unordered_map<std::string, db::GymMemberBilling> out;
  db.each(db::GymMemberBilling::kSchemaKey, find, [&out](const db::RowView& r) {
    db::GymMemberBilling b;
    b.id = r.optionalText(0);
    b.gymId = r.optionalText(1);
    b.profileId = r.optionalText(2);
    b.amount = realOf(r, 3);
    b.currency = r.optionalText(4);
    b.period = r.optionalText(5);
    b.cycleStart = r.optionalText(6);
    b.paidThrough = r.optionalText(7);
    b.status = r.optionalText(8);
    b.createdAt = instantOf(r, 9);
    b.updatedAt = instantOf(r, 10);
    out.insert_or_assign(b.profileId.value_or(""), std::move(b));
  });
  return out;
}
}  // namespace

void ClientStore::loadClients(const std::string& gymId) {
  // Set before anything can fail, so that a later sync notice or language change tries the same
  // gym again even if this load does not succeed.
  loadedGym_ = gymId;
  // The load runs within one turn of the core loop, so a state published now
  // ("loading") would never reach the page: only the outcome is published.
  loading_ = true;
  error_.reset();
  try {
    db::FindOptions find;
    find.where = all({eq("gymId", gymId), eq("role", "client"), isNull("deletedAt")});
    // Latest joined first. This is also the final order of members who share a rank, as
    // shownIndexes() keeps it.
    find.orderBy = {{"joinedAt", true}};
    std::vector<db::GymMembership> memberships = readMemberships(db_, find);
    if (memberships.empty()) {
      clients_.clear();
      // An empty roster still needs the gym's day and, as a side effect of this call, its default
      // currency, because both are part of the published state.
      today_ = gymToday(gymId);
      loading_ = false;
      loaded_ = true;
      rowsChanged();
      return;
    }
    std::vector<Json> ids;
    ids.reserve(memberships.size());
    for (const auto& m : memberships) ids.emplace_back(m.profileId.value_or(""));
    std::unordered_map<std::string, db::Profile> profiles = readProfiles(db_, std::move(ids));
    std::unordered_map<std::string, db::GymMemberBilling> plans = readPlans(db_, gymId);

    // One day is taken for the whole load, so rows worked out just before and just after midnight
    // are judged by the same date.
    const std::string today = gymToday(gymId);
    RosterTexts texts(language(), context_.clock);
    std::vector<RosterRow> rows;
    rows.reserve(memberships.size());
    std::vector<std::string> hidden;
    for (auto& m : memberships) {
      const std::string profileId = m.profileId.value_or("");
      auto profile = profiles.find(profileId);
      if (profile == profiles.end()) {
        // A membership without a local profile is left out and logged, and the rest of the roster
        // loads as usual. When a sync brings the profile, refreshAfterSync() loads the roster
        // again and the member appears.
        hidden.push_back(profileId);
        continue;
      }
      RosterRow& row = rows.emplace_back();
      // From here on `m` is moved from, so the code below reads the membership through the row.
      // The profile and the plan are copied, because another membership with the same profile id
      // may look them up again.
      row.membership = std::move(m);
      row.profile = profile->second;
      std::optional<rules::DuesPlan> duesPlan;
      if (auto plan = plans.find(profileId); plan != plans.end()) {
        row.billing = plan->second;
        duesPlan = duesPlanOf(plan->second);
      }
      std::optional<long long> expiresAt;
      if (row.membership.expiresAt) expiresAt = msOf(*row.membership.expiresAt);
      // The plan's state is worked out once, for the status and the texts:
      // without a plan the status is "noPlan" exactly where the plan's state
      // would decide it.
      std::optional<rules::DuesState> state;
      if (duesPlan) state = rules::computeDuesState(*duesPlan, today);
      // The plan is withheld by passing nullptr, so "noPlan" here means that the membership alone
      // decides nothing. The next line then puts the plan's own state in, for example "overdue".
      // Any other answer stands whatever the plan says.
      row.paymentStatus = rules::paymentStatusFor(row.membership.status.value_or(""), expiresAt, nullptr, today, now());
      if (state && row.paymentStatus == "noPlan") row.paymentStatus = state->state;
      row.displayName = displayName(row.profile);
      row.joinedLabel = texts.joined(row.membership.joinedAt);
      if (duesPlan) {
        row.duesForm = texts.duesForm(*duesPlan, *state);
        // The owed amount is shown when the final status is overdue, not merely when the plan's
        // state is. A member whose membership status takes precedence therefore gets no such
        // label.
        if (row.paymentStatus == "overdue" && state->amountOwed > 0)
          row.owedLabel = texts.owed(state->amountOwed, duesPlan->currency);
      }
      row.action = rowAction(row.paymentStatus, row.billing.has_value());
      row.searchKey = searchKeyOf(row.profile);
    }
    if (!hidden.empty()) {
      spdlog::warn("[clientStore] {} membership(s) of gym {} hidden — profile not available locally: {}", hidden.size(),
                   gymId, Json(hidden).dump());
    }
    // The rows are replaced only after the whole load has worked out. A failure before this point
    // leaves the previous roster in place.
    clients_ = std::move(rows);
    today_ = today;
    loading_ = false;
    loaded_ = true;
    rowsChanged();
  } catch (...) {
    // On failure the state alone is published, with a message for the user, since the rows have
    // not changed. The exception is passed on so that the command, or the write that asked for the
    // reload, fails as well.
    error_ = i18n::toUserMessage(context_.i18n, std::current_exception());
    loading_ = false;
    loaded_ = true;
    publish();
    throw;
  }
}

// The argument record is built outside the coroutine body: g++ 12 cannot keep
// an initializer list alive across a suspension point.
static Json membershipArgs(const std::string& membershipId) { return Json{{"p_membership_id", membershipId}}; }

// The ids are taken by value because a coroutine can outlive the strings of its caller while it is
// suspended.
boost::asio::awaitable<void> ClientStore::answer(const char* fn, std::string gymId, std::string membershipId) {
  if (!backend_.rpc) throw AppError(ErrorKind::NotAuthenticated, "not authenticated");
  std::string refusal;
  try {
    const Json args = membershipArgs(membershipId);
    co_await backend_.rpc(fn, args);
  } catch (const AppError& e) {
    // P0002 is PostgreSQL's code for "no data found" and 42501 the one for insufficient privilege.
    // These two become refusals with a reason of their own; other errors go on unchanged.
    if (e.code() == "P0002")
      refusal = "membership_not_pending";
    else if (e.code() == "42501")
      refusal = "membership_not_allowed";
    else
      throw;
  }
  if (!refusal.empty()) throw RefusalError(refusal);
  // Nothing is written locally by an answer, so the backend's change reaches this device through
  // the sync. Reloading without waiting for it would still show the request as pending.
  co_await sync_.syncAfterWrite();
  loadClients(gymId);
}

boost::asio::awaitable<void> ClientStore::approveClient(std::string gymId, std::string membershipId) {
  static constexpr const char* kFn = "approve_gym_member";
  co_await answer(kFn, std::move(gymId), std::move(membershipId));
}

boost::asio::awaitable<void> ClientStore::rejectClient(std::string gymId, std::string membershipId) {
  static constexpr const char* kFn = "reject_gym_member";
  co_await answer(kFn, std::move(gymId), std::move(membershipId));
}

boost::asio::awaitable<Json> ClientStore::generateInviteCode(std::string gymId, std::int64_t expiresAtMs,
                                                             std::optional<std::int64_t> maxUses) {
  if (!backend_.getUserId) throw AppError(ErrorKind::NotAuthenticated, "not authenticated");
  const std::optional<std::string> user = co_await backend_.getUserId();
  // The signed-in user is needed before anything is created, since the invite row records who made
  // it.
  if (!user || user->empty()) throw AppError(ErrorKind::NotAuthenticated, "not authenticated");
  const std::string id = db::newId();
  const std::string code = newInviteCode();
  const std::int64_t createdAt = now();
  db::GymInviteCode invite;
  invite.id = id;
  invite.gymId = gymId;
  invite.code = code;
  invite.createdBy = *user;
  invite.expiresAt = db::Instant(std::chrono::milliseconds(expiresAtMs));
  invite.maxUses = maxUses;
  invite.currentUses = 0;
  invite.createdAt = db::Instant(std::chrono::milliseconds(createdAt));
  invite.pendingSync = true;
  db_.insert(invite);
  // The row is inserted before it is marked, so that the mark never refers to a row that does not
  // exist yet.
  sync_.markPendingSync("gym_invite_codes", id);
  backgroundSync();
  Json record = Json::object();
  record["id"] = id;
  record["gymId"] = gymId;
  record["code"] = code;
  record["createdBy"] = *user;
  // The times in the answer are cut to whole seconds: 1,700,000,123,456 becomes 1,700,000,123,000.
  // The label below is made from the same cut value, so it agrees with expiresAt.
  record["expiresAt"] = isoFromMs(expiresAtMs / 1000 * 1000);
  record["maxUses"] = maxUses ? Json(*maxUses) : Json(nullptr);
  record["currentUses"] = 0;
  record["createdAt"] = isoFromMs(createdAt / 1000 * 1000);
  record["expiresAtLabel"] = localDateLabel(db::Instant(std::chrono::milliseconds(expiresAtMs / 1000 * 1000)),
                                            context_.clock, rules::localeTag(language()));
  co_return record;
}

std::optional<db::GymMemberBilling> ClientStore::activePlan(const std::string& gymId, const std::string& profileId) {
  // Finds the member's plan that is not removed, paused ones included. Should there be several,
  // the one updated last is taken, as in the roster.
  db::FindOptions find;
  find.where = all({eq("gymId", gymId), eq("profileId", profileId), isNull("deletedAt")});
  find.orderBy = {{"updatedAt", true}};
  return db_.findFirst<db::GymMemberBilling>(find);
}

// The local mirror of a dues payment the queued call records: an income under
// the call's idempotency key, not to be pushed (the backend writes its own).
void ClientStore::insertDuesTransaction(const std::string& id, const std::string& gymId, const std::string& categoryId,
                                        double amount, const std::string& currency, const std::string& profileId,
                                        const std::string& recordedBy, const std::string& transactionDate) {
  db::GymFinance row;
  // The id is the idempotency key of the queued call. rollbackDuesRpc() deletes the row by it when
  // the call fails, so no other id may be used here.
  row.id = id;
  row.gymId = gymId;
  row.categoryId = categoryId;
  row.amount = amount;
  row.currency = currency;
  row.clientId = profileId;
  row.recordedBy = recordedBy;
  row.transactionDate = transactionDate;
  row.source = "dues";
  row.createdAt = db::Instant(std::chrono::milliseconds(now()));
  row.pendingSync = false;
  db_.insert(row);
}

void ClientStore::setPaidThrough(const std::string& planId, const std::string& paidThrough) {
  // Unlike the other plan writes this one does not set pendingSync and does not mark the row. The
  // new paid day belongs to the queued payment call and is not an edit of its own to push.
  db_.update<db::GymMemberBilling>(db::Row{{"paidThrough", paidThrough}, {"updatedAt", now()}}, eq("id", planId));
}

// A plan set up with its first payment is the queued call's until the backend
// has it: the call carries the terms, and a change now would be undone by it.
void ClientStore::refuseWhileFirstPaymentSending(const std::string& planId) {
  if (sync_.mirrorsQueuedCall("gym_member_billing", planId)) throw RefusalError("dues_plan_payment_sending");
}

std::string ClientStore::saveDuesPlan(const std::string& gymId, const std::string& profileId,
                                      const DuesPlanValues& values, const std::optional<FirstPayment>& firstPayment) {
  // The same checks as in duesPlanValuesFromJson(), repeated for callers that do not come through
  // the page's input. They stand before any read or write, so bad terms leave no trace.
  if (!rules::isValidAmount(values.amount)) throw InputError("clients.dues.invalidAmount", "amount");
  if (!rules::isCurrencyCode(values.currency)) throw InputError("clients.dues.invalidCurrency", "currency");
  if (!rules::isDuesPeriod(values.period)) throw InputError("clients.dues.invalidPeriod", "period");
  if (!rules::isDateKey(values.cycleStart)) throw InputError("clients.dues.cycleStartRequired", "cycleStart");

  // There are three cases: a live plan is edited, a recently removed one is brought back, and
  // otherwise a new one is inserted. `existed` is true for the first case only and later decides
  // whether a first payment may be queued.
  std::optional<db::GymMemberBilling> row = activePlan(gymId, profileId);
  const bool existed = row.has_value();
  bool revived = false;
  if (!row) {
    db::FindOptions find;
    find.where = all({eq("gymId", gymId), eq("profileId", profileId), isNotNull("deletedAt")});
    find.orderBy = {{"deletedAt", true}};
    if (auto deleted = db_.findFirst<db::GymMemberBilling>(find)) {
      // removeDuesPlan() puts off its sync until the undo window is over, so a plan can be revived
      // in place while the window is open. After that the removal may be on its way, and saving is
      // refused. The window check gets the deletion time in seconds and the current time in
      // milliseconds.
      if (!deleted->deletedAt || !insideUndoWindow(msOf(*deleted->deletedAt) / 1000, now()))
        throw RefusalError("dues_plan_removal_syncing");
      row = std::move(deleted);
      revived = true;
    }
  }
  std::string planId;
  std::optional<std::string> previousPaidThrough;
  if (row) {
    planId = row->id.value_or("");
    refuseWhileFirstPaymentSending(planId);
    previousPaidThrough = row->paidThrough;
    // Both are "YYYY-MM-DD" keys, so comparing them as text compares the dates. Paid through
    // "2024-03-01" with a new start of "2024-04-01" is refused, while an equal date is allowed.
    if (previousPaidThrough && *previousPaidThrough < values.cycleStart)
      throw RefusalError("dues_cycle_start_after_paid_through");
    // Clearing deletedAt is what brings a removed plan back; for a live plan it changes nothing.
    // paidThrough is not touched, so periods already paid stay paid.
    db::Row set = {{"amount", values.amount}, {"currency", values.currency},
                   {"period", values.period}, {"cycleStart", values.cycleStart},
                   {"deletedAt", nullptr},    {"updatedAt", now()},
                   {"pendingSync", true}};
    // The status is reset only for a revived plan. Editing the terms of a paused plan leaves it
    // paused.
    if (revived) set["status"] = "active";
    db_.update<db::GymMemberBilling>(set, eq("id", planId));
  } else {
    planId = db::newId();
    db::GymMemberBilling plan;
    plan.id = planId;
    plan.gymId = gymId;
    plan.profileId = profileId;
    plan.amount = values.amount;
    plan.currency = values.currency;
    plan.period = values.period;
    plan.cycleStart = values.cycleStart;
    plan.status = "active";
    plan.createdAt = plan.updatedAt = db::Instant(std::chrono::milliseconds(now()));
    plan.pendingSync = true;
    db_.insert(plan);
  }
  sync_.markPendingSync("gym_member_billing", planId);

  std::string result = "none";
  // The plan is saved and marked before the payment is queued, so a payment that cannot be queued
  // does not lose the plan. For an edited plan a given first payment is ignored and the answer is
  // "none"; a revived plan counts as new here.
  if (!existed && firstPayment)
    result = queueFirstDuesPayment(gymId, profileId, planId, values, *firstPayment, previousPaidThrough);
  backgroundSync();
  loadClients(gymId);
  return result;
}

Json ClientStore::memberDetail(const std::string& gymId, const std::string& profileId) {
  // Reads the database directly and not the loaded rows, so the detail also works for a member
  // when the roster has not been loaded or belongs to another gym.
  db::FindOptions membershipFind;
  membershipFind.where = all(
      {eq("gymId", gymId), eq("profileId", profileId), eq("role", "client"), isNull("deletedAt")});
  membershipFind.orderBy = {{"joinedAt", true}};
  const auto membership = db_.findFirst<db::GymMembership>(membershipFind);
  db::FindOptions profileFind;
  profileFind.where = eq("id", profileId);
  const auto profileRow = db_.findFirst<db::Profile>(profileFind);
  // Membership and profile are both required, as in the roster, where a member without a local
  // profile is hidden.
  if (!membership || !profileRow) return Json{{"found", false}};
  const db::GymMembership& m = *membership;
  const Json profile = profileRecord(*profileRow);
  const std::string today = gymToday(gymId);
  const std::string language = this->language();
  const std::string locale = rules::localeTag(language);

  std::optional<rules::DuesPlan> plan;
  Json billing = nullptr;
  if (auto row = activePlan(gymId, profileId)) {
    billing = duesPlanRecord(*row);
    // The plan is read back from the record sent to the page, so the card and the form are
    // computed from exactly the terms and defaults the page gets.
    plan = duesPlanFromRecord(billing);
  }
  std::optional<long long> expiresAt;
  if (m.expiresAt) expiresAt = msOf(*m.expiresAt);
  // Here the plan is passed in and the status comes out in one step. loadClients() reaches its
  // status in two steps to use the computed dues state twice, and both ways have to lead to the
  // same result.
  const std::string status = rules::paymentStatusFor(m.status.value_or(""), expiresAt, plan ? &*plan : nullptr, today,
                                                     now());

  Json memberSince = nullptr;
  if (m.joinedAt) {
    const std::int64_t joinedMs = msOf(*m.joinedAt);
    memberSince = i18n::translate(i18n::Catalogue::embedded(), language, "clients.detail.memberSince",
                                  {{"date", localDateLabel(m.joinedAt, context_.clock, locale)},
                                   {"duration", rules::relativeAgo(joinedMs, locale, context_.clock)}});
  }
  db::FindOptions routineFind;
  // Takes the newest active routine assigned to the member. Templates and removed routines are
  // left out, and just the name is read.
  routineFind.where = all({eq("gymId", gymId), eq("clientId", profileId), eq("isActive", true), eq("isTemplate", false),
                           isNull("deletedAt")});
  routineFind.orderBy = {{"createdAt", true}};
  routineFind.columns = {"name"};
  const auto routine = db_.findFirst<db::Routine>(routineFind);

  Json client = {{"profile", profile},      {"membership", membershipRecord(m)},   {"billing", billing},
                 {"paymentStatus", status}, {"displayName", displayName(profile)}, {"duesForm", nullptr}};
  Json dues = nullptr;
  if (plan) {
    const rules::DuesState state = rules::computeDuesState(*plan, today);
    dues = duesCard(*plan, state, today, language);
    client["duesForm"] = duesForm(*plan, state, language);
  }
  return Json{{"found", true},
              {"client", std::move(client)},
              {"memberSince", memberSince},
              {"dues", std::move(dues)},
              {"activeRoutine", routine ? Json(routine->name.value_or("")) : Json(nullptr)},
              {"today", today},
              {"defaultCurrency", defaultCurrency_}};
}

std::string ClientStore::queueFirstDuesPayment(const std::string& gymId, const std::string& profileId,
                                               const std::string& planId, const DuesPlanValues& values,
                                               const FirstPayment& firstPayment,
                                               const std::optional<std::string>& previousPaidThrough) {
  // One new key serves as the call's idempotency key and as the id of the local payment row, which
  // ties the two together for a rollback.
  const std::string key = db::newId();
  try {
    sync_.enqueueRpc("create_dues_plan_with_first_payment", Json{{"p_billing_id", planId},
                                                                 {"p_gym_id", gymId},
                                                                 {"p_profile_id", profileId},
                                                                 {"p_amount", values.amount},
                                                                 {"p_currency", values.currency},
                                                                 {"p_period", values.period},
                                                                 {"p_cycle_start", values.cycleStart},
                                                                 {"p_category_id", firstPayment.categoryId},
                                                                 {"p_idempotency_key", key}});
  } catch (const std::exception& e) {
    spdlog::warn("[clientStore] first dues payment could not be queued (plan is saved): {}", e.what());
    // The plan has already been saved at this point, so the failure is returned as a result and
    // not thrown. The page can then tell that the plan is there but the payment is not.
    return "failed";
  }
  try {
    insertDuesTransaction(key, gymId, firstPayment.categoryId, values.amount, values.currency, profileId,
                          firstPayment.recordedBy, values.cycleStart);
    // A revived plan counts on from the day it was already paid through, so earlier payments are
    // not lost. A new plan has no such day and starts from its cycle start.
    const std::string paidThrough = rules::nextDueAfter(values.cycleStart, values.period,
                                                        previousPaidThrough.value_or(values.cycleStart));
    setPaidThrough(planId, paidThrough);
  } catch (const std::exception& e) {
    // The call is already in the queue and will go out whether or not the local copy exists.
    // Reporting a failure here would invite the user to enter the same payment a second time.
    spdlog::warn("[clientStore] optimistic first-payment mirror failed (payment is queued): {}", e.what());
  }
  return "queued";
}

void ClientStore::setDuesPaused(const std::string& gymId, const std::string& profileId, bool paused) {
  auto plan = activePlan(gymId, profileId);
  // Pausing without a plan is refused, whereas removing without one is quietly accepted below,
  // because there the wanted outcome already holds.
  if (!plan) throw RefusalError("dues_plan_missing");
  const std::string id = plan->id.value_or("");
  refuseWhileFirstPaymentSending(id);
  db_.update<db::GymMemberBilling>(
      db::Row{{"status", paused ? "paused" : "active"}, {"updatedAt", now()}, {"pendingSync", true}}, eq("id", id));
  sync_.markPendingSync("gym_member_billing", id);
  backgroundSync();
  loadClients(gymId);
}

void ClientStore::removeDuesPlan(const std::string& gymId, const std::string& profileId) {
  auto plan = activePlan(gymId, profileId);
  if (!plan) return;
  const std::string id = plan->id.value_or("");
  refuseWhileFirstPaymentSending(id);
  // The plan is only marked as removed. The row keeps its terms and its paid day, which lets
  // saveDuesPlan() revive it within the undo window.
  db_.update<db::GymMemberBilling>(db::Row{{"deletedAt", now()}, {"pendingSync", true}}, eq("id", id));
  sync_.markPendingSync("gym_member_billing", id);
  // The sync is scheduled for the end of the undo window and not requested at once as in the other
  // writes, so the removal can still be taken back before it is sent.
  sync_.scheduleAfterUndoWindow(kTag);
  loadClients(gymId);
}

Json ClientStore::registerDuesPayment(const std::string& gymId, const std::string& recordedBy,
                                      const std::string& profileId, const PaymentInput& payment) {
  // Refused here as well as in the dialog: a payment without a date would be
  // shown as taken and then given up by the backend cycles later.
  if (!rules::isDateKey(payment.transactionDate)) throw InputError("clients.dues.paidOnRequired", "transactionDate");
  if (payment.categoryId.empty()) throw InputError("clients.dues.categoryRequired", "categoryId");
  if (!rules::isValidAmount(payment.amount)) throw InputError("clients.dues.invalidAmount", "amount");
  auto row = activePlan(gymId, profileId);
  if (!row) throw RefusalError("dues_plan_missing");
  const Json plan = duesPlanRecord(*row);
  if (plan["status"] == "paused") throw RefusalError("dues_plan_paused");
  // The stored currency goes into the payment row and its label, so a plan with an invalid code is
  // refused before anything is queued.
  if (!rules::isCurrencyCode(plan["currency"].get<std::string>()))
    throw InputError("clients.dues.invalidCurrency", "currency");

  const std::string key = db::newId();
  // Stands outside the try block on purpose of the order: if queueing fails, the error reaches the
  // page and no payment row has been written. Once the call is queued, trouble with the local copy
  // is only logged.
  sync_.enqueueRpc("register_dues_payment", Json{{"p_billing_id", plan["id"]},
                                                 {"p_amount", payment.amount},
                                                 {"p_category_id", payment.categoryId},
                                                 {"p_paid_on", payment.transactionDate},
                                                 {"p_idempotency_key", key}});
  try {
    insertDuesTransaction(key, gymId, payment.categoryId, payment.amount, plan["currency"].get<std::string>(),
                          profileId, recordedBy, payment.transactionDate);
    // The new paid day is worked out from the plan alone. The amount entered plays no part in it,
    // so a payment that differs from the plan's fee moves the day just the same.
    setPaidThrough(plan["id"].get<std::string>(), rules::advancePaidThrough(duesPlanFromRecord(plan)));
  } catch (const std::exception& e) {
    spdlog::warn("[clientStore] optimistic payment mirror failed (payment is queued): {}", e.what());
  }
  backgroundSync();
  loadClients(gymId);
  return Json{{"amountLabel", paidAmountLabel(payment.amount, plan["currency"].get<std::string>(), language())},
              {"transactionDate", payment.transactionDate}};
}

// ---- commands ----

void exposeClientStore(bridge::Router& router, boost::asio::any_io_executor executor,
                       std::shared_ptr<ClientStore> store, std::function<std::optional<std::string>()> currentUserId,
                       const rules::Clock& clock) {
  bridge::StoreCommands commands(router, std::move(executor), "clientStore");
  // Asked at the time of each command, not once at registration, so a later sign-in or sign-out is
  // taken into account.
  auto user = [currentUserId]() {
    auto id = currentUserId ? currentUserId() : std::nullopt;
    if (!id || id->empty()) throw AppError(ErrorKind::NotAuthenticated, "not authenticated");
    return *id;
  };
  // The plain commands use this bare reference. The asynchronous ones hold the shared pointer,
  // which keeps the store alive for as long as they stay registered.
  ClientStore& s = *store;
  commands.on("setFilter", [&s](const bridge::Args& a) {
    s.setFilter(a.json());
    return Json(nullptr);
  });
  commands.on("loadClients", [&s](const bridge::Args& a) {
    s.loadClients(a.text("gymId"));
    return Json(nullptr);
  });
  commands.on("saveDuesPlan", [&s, user](const bridge::Args& a) {
    const DuesPlanValues values = duesPlanValuesFromJson(a.object("values"));
    std::optional<FirstPayment> first;
    // A first payment counts only if it is an object with a category. Otherwise the plan is saved
    // without one, and the signed-in user is not asked for.
    if (const bridge::Args payment(a.value("firstPayment")); payment.json().is_object()) {
      if (const std::string category = payment.textOr("categoryId"); !category.empty())
        first = FirstPayment{category, user()};
    }
    return Json{{"firstPayment", s.saveDuesPlan(a.text("gymId"), a.text("profileId"), values, first)}};
  });
  commands.on("memberDetail",
              [&s](const bridge::Args& a) { return s.memberDetail(a.text("gymId"), a.text("profileId")); });
  commands.on("setDuesPaused", [&s](const bridge::Args& a) {
    // A command without the `paused` flag reads as false and so resumes the plan.
    s.setDuesPaused(a.text("gymId"), a.text("profileId"), a.flagOr("paused", false));
    return Json(nullptr);
  });
  commands.on("removeDuesPlan", [&s](const bridge::Args& a) {
    s.removeDuesPlan(a.text("gymId"), a.text("profileId"));
    return Json(nullptr);
  });
  commands.on("registerDuesPayment", [&s, user](const bridge::Args& a) {
    const PaymentInput payment = paymentInputFromJson(a.object("payment"));
    // The person recorded for the payment is the signed-in user, not a value sent by the page.
    return s.registerDuesPayment(a.text("gymId"), user(), a.text("profileId"), payment);
  });
  commands.on("reset", [&s](const bridge::Args&) {
    s.reset();
    return Json(nullptr);
  });
  commands.onAsync("approveClient", [store](bridge::Args a) -> boost::asio::awaitable<Json> {
    co_await store->approveClient(a.text("gymId"), a.text("membershipId"));
    co_return Json(nullptr);
  });
  commands.onAsync("rejectClient", [store](bridge::Args a) -> boost::asio::awaitable<Json> {
    co_await store->rejectClient(a.text("gymId"), a.text("membershipId"));
    co_return Json(nullptr);
  });
  // The clock is captured by reference and has to outlive the registered command.
  commands.onAsync("generateInviteCode", [store, &clock](bridge::Args a) -> boost::asio::awaitable<Json> {
    const std::string gymId = a.text("gymId");
    // The limits are checked before the store is called, so a bad number of days or uses is
    // reported before any sign-in check and creates no code.
    const InviteLimits limits = inviteCodeLimits(a.value("daysValid"), a.value("maxUses"), clock.nowMs());
    co_return co_await store->generateInviteCode(gymId, limits.expiresAtMs, limits.maxUses);
  });
}

}  // namespace gym::stores
