/*
 * Converts between instants, calendar days and wall times, and turns them into localized text,
 * with ICU supplying zone rules and wording. Civil dates become day numbers counted from
 * 1970-01-01, so date arithmetic is plain integer arithmetic. Adding a zone's offset to an instant
 * gives a wall value, which is then split into day and time as if it were UTC. Zone names go
 * through a per-thread cache, after which callers throw or fall back. The formatters for date keys
 * are also cached per thread and run in UTC.
 */
#include "rules/dates.hpp"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/reldatefmt.h>
#include <unicode/smpdtfmt.h>
#include <unicode/strenum.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

namespace gym::rules {
namespace {

constexpr std::int64_t kMinuteMs = 60'000;
constexpr std::int64_t kDayMs = 86'400'000;

// Rounds towards minus infinity where "/" rounds towards zero. One millisecond before the epoch,
// floorDiv(-1, kDayMs) gives day -1 (1969-12-31), while plain division would give day 0.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::string toUtf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

// Empty text is refused, so a caller that passes this check has at least one digit for toInt.
bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Expects text already checked by allDigits and short enough for an int; parse errors are not
// reported, and text without leading digits gives 0.
int toInt(std::string_view s) {
  int v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// The width counts digits only and the sign comes on top: pad(-5, 4) gives "-0005". Longer numbers
// are not cut, so a year above 9999 yields a key that parseDateKey refuses.
std::string pad(int value, int width) {
  std::string s = std::to_string(value < 0 ? -value : value);
  if (static_cast<int>(s.size()) < width) s.insert(0, static_cast<std::size_t>(width) - s.size(), '0');
  return value < 0 ? "-" + s : s;
}

// Zones the platform accepts, created once per name and thread. A refused
// name is remembered as null.
const icu::TimeZone* zoneFor(std::string_view name) {
  // The cache owns the zones, so a returned pointer belongs to this thread and lasts only until a
  // later lookup of a new name clears the map. Use it at once and do not store it.
  thread_local std::map<std::string, std::unique_ptr<icu::TimeZone>, std::less<>> cache;
  if (auto it = cache.find(name); it != cache.end()) return it->second.get();
  std::unique_ptr<icu::TimeZone> zone;
  // Empty or overlong names skip ICU and are cached as null like other refused names.
  if (!name.empty() && name.size() <= 64) {
    icu::UnicodeString id = icu::UnicodeString::fromUTF8(
        icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
    icu::UnicodeString canonical;
    UBool isSystem = false;
    UErrorCode status = U_ZERO_ERROR;
    icu::TimeZone::getCanonicalID(id, canonical, isSystem, status);
    // createTimeZone answers an unknown name with a substitute zone instead of null, so the name
    // must be proven a system zone first. Custom offsets such as "GMT+3" are not system zones and
    // are refused here.
    if (U_SUCCESS(status) && isSystem && canonical != icu::UnicodeString(u"Etc/Unknown"))
      zone.reset(icu::TimeZone::createTimeZone(id));
  }
  // The pointer is read before the move empties `zone`, and the map is cleared before the new
  // entry goes in, so the zone being returned survives the clearing.
  const icu::TimeZone* result = zone.get();
  if (cache.size() > 512) cache.clear();
  cache.emplace(std::string(name), std::move(zone));
  return result;
}

const icu::TimeZone& zoneOrThrow(std::string_view name) {
  const icu::TimeZone* zone = zoneFor(name);
  if (!zone) throw RangeError("Invalid time zone specified: " + std::string(name));
  return *zone;
}

// For the device's own zone, where a name ICU does not know must not stop the screen: dates are
// then computed in UTC.
const icu::TimeZone& zoneOrUtc(std::string_view name) {
  if (const icu::TimeZone* zone = zoneFor(name)) return *zone;
  return *zoneFor("UTC");
}

// The zone's wall clock at the instant, as milliseconds of a UTC calendar.
std::int64_t wallMs(std::int64_t instantMs, const icu::TimeZone& zone) {
  // The offset is asked for a UTC instant (the `false` argument), so there is no ambiguity around
  // clock changes. If ICU fails, the instant comes back unshifted and therefore reads as UTC.
  int32_t raw = 0, dst = 0;
  UErrorCode status = U_ZERO_ERROR;
  zone.getOffset(static_cast<UDate>(instantMs), false, raw, dst, status);
  if (U_FAILURE(status)) return instantMs;
  return instantMs + raw + dst;
}

// Takes a value from wallMs, not an instant. 2024-03-05 01:00 UTC in Buenos Aires (three hours
// behind) is wall time 22:00 on the 4th, so the key is "2024-03-04".
std::string dateKeyOfWall(std::int64_t wall) { return formatDateKey(civilFromDays(floorDiv(wall, kDayMs))); }

CivilDate keyOrThrow(std::string_view key) {
  auto date = parseDateKey(key);
  if (!date) throw RangeError("Invalid date key: " + std::string(key));
  return *date;
}

// A malformed tag falls back to Spanish as used in Spain, the same default the date formatting
// functions declare.
icu::Locale icuLocale(std::string_view tag) {
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale locale = icu::Locale::forLanguageTag(icu::StringPiece(tag.data(), static_cast<int32_t>(tag.size())),
                                                   status);
  if (U_FAILURE(status) || locale.isBogus()) return icu::Locale("es", "ES");
  return locale;
}

}  // namespace

// ---- civil calendar --------------------------------------------------------

std::int64_t daysFromCivil(const CivilDate& d) {
  // Years are counted from March, so the leap day is the last day of its year and needs no special
  // case. 1970-01-01 becomes year 1969, month index 10: era 4, yoe 369, doy 306, doe 135080, and 4
  // * 146097 + 135080 - 719468 = 0.
  std::int64_t y = d.year - (d.month <= 2 ? 1 : 0);
  const std::int64_t era = floorDiv(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = (d.month + 9) % 12;
  const std::int64_t doy = (153 * mp + 2) / 5 + d.day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

CivilDate civilFromDays(std::int64_t z) {
  // Reverses daysFromCivil with the same March-based year, so the two must change together. Day 0
  // gives era 4, doe 135080, yoe 369, doy 306 and mp 10, which is January 1; January and February
  // then add one to the year, giving 1970.
  z += 719468;
  const std::int64_t era = floorDiv(z, 146097);
  const std::int64_t doe = z - era * 146097;
  // Removes the leap days accumulated so far before dividing by 365; without this, the last days
  // of long cycles would land in the following year.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  const int year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
  return {year, month, day};
}

// The length and dash checks come first, so the fixed substr positions below are in range.
std::optional<CivilDate> parseDateKey(std::string_view key) {
  if (key.size() != 10 || key[4] != '-' || key[7] != '-') return std::nullopt;
  const auto y = key.substr(0, 4), m = key.substr(5, 2), d = key.substr(8, 2);
  if (!allDigits(y) || !allDigits(m) || !allDigits(d)) return std::nullopt;
  CivilDate date{toInt(y), toInt(m), toInt(d)};
  if (date.month < 1 || date.month > 12 || date.day < 1) return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (date.year % 4 == 0 && date.year % 100 != 0) || date.year % 400 == 0;
  // Only February in a leap year gets the extra day: "2024-02-29" passes, "2023-02-29" exceeds 28
  // and is refused.
  const int max = kDays[date.month - 1] + (date.month == 2 && leap ? 1 : 0);
  if (date.day > max) return std::nullopt;
  return date;
}

bool isDateKey(std::string_view key) { return parseDateKey(key).has_value(); }

std::string formatDateKey(const CivilDate& date) {
  return pad(date.year, 4) + "-" + pad(date.month, 2) + "-" + pad(date.day, 2);
}

// Seconds must be valid when present but do not count: "07:30:59" gives 450. "24:00" is refused.
std::optional<int> parseTimeOfDay(std::string_view time) {
  if (time.size() != 5 && time.size() != 8) return std::nullopt;
  if (time[2] != ':' || (time.size() == 8 && time[5] != ':')) return std::nullopt;
  const auto h = time.substr(0, 2), m = time.substr(3, 2);
  if (!allDigits(h) || !allDigits(m)) return std::nullopt;
  if (time.size() == 8 && !allDigits(time.substr(6, 2))) return std::nullopt;
  const int hours = toInt(h), minutes = toInt(m);
  if (hours > 23 || minutes > 59 || (time.size() == 8 && toInt(time.substr(6, 2)) > 59)) return std::nullopt;
  return hours * 60 + minutes;
}

// ---- clocks ----------------------------------------------------------------

namespace {
class SystemClock final : public Clock {
 public:
  std::int64_t nowMs() const override {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  }
  std::string localZone() const override {
    // Detected once per process, so a change of the device's zone while the program runs is not
    // seen until a restart.
    static const std::string zone = [] {
      std::unique_ptr<icu::TimeZone> host(icu::TimeZone::detectHostTimeZone());
      icu::UnicodeString id;
      if (host) host->getID(id);
      std::string name = toUtf8(id);
      return name.empty() ? std::string("UTC") : name;
    }();
    return zone;
  }
};
}  // namespace

const Clock& systemClock() {
  static const SystemClock clock;
  return clock;
}

// ---- today -----------------------------------------------------------------

std::string localDateKey(std::int64_t instantMs, const Clock& clock) {
  return dateKeyOfWall(wallMs(instantMs, zoneOrUtc(clock.localZone())));
}

std::string localDateKey(const Clock& clock) { return localDateKey(clock.nowMs(), clock); }
std::string todayKeyLocal(const Clock& clock) { return localDateKey(clock.nowMs(), clock); }

std::string zonedDateKey(std::string_view zone, std::int64_t instantMs, const Clock& clock) {
  const icu::TimeZone* tz = zone.empty() ? nullptr : zoneFor(zone);
  if (!tz) return localDateKey(instantMs, clock);
  std::string key = dateKeyOfWall(wallMs(instantMs, *tz));
  // A year outside 0000 to 9999 gives a key that fails the strict format; the device-local key is
  // then returned without a further check.
  return isDateKey(key) ? key : localDateKey(instantMs, clock);
}

std::string zonedDateKey(std::string_view zone, const Clock& clock) { return zonedDateKey(zone, clock.nowMs(), clock); }

std::string dateKeyInZone(std::int64_t instantMs, std::string_view zone) {
  return dateKeyOfWall(wallMs(instantMs, zoneOrThrow(zone)));
}

int minutesOfDayInZone(std::int64_t instantMs, std::string_view zone) {
  const std::int64_t wall = wallMs(instantMs, zoneOrThrow(zone));
  // Subtracting the floored day leaves 0 to 86,399,999 ms even before 1970, so the result stays
  // within 0 to 1439.
  return static_cast<int>(floorDiv(wall - floorDiv(wall, kDayMs) * kDayMs, kMinuteMs));
}

std::int64_t instantFromZonedTime(std::string_view dateKey, std::string_view time, std::string_view zone) {
  const CivilDate date = keyOrThrow(dateKey);
  const auto minutes = parseTimeOfDay(time);
  if (!minutes) throw RangeError("Invalid time of day: " + std::string(time));
  const icu::TimeZone& tz = zoneOrThrow(zone);
  // The wall time is first treated as if it were UTC, which is off by the zone's offset; the two
  // passes below correct that.
  const std::int64_t guess = daysFromCivil(date) * kDayMs + static_cast<std::int64_t>(*minutes) * kMinuteMs;
  auto offset = [&tz](std::int64_t x) {
    // Both sides are floored to the minute, so an offset with odd seconds, as in old local mean
    // times, counts in whole minutes.
    return floorDiv(wallMs(x, tz), kMinuteMs) * kMinuteMs - floorDiv(x, kMinuteMs) * kMinuteMs;
  };
  const std::int64_t first = guess - offset(guess);
  // The second pass uses the offset in force at the first estimate, which matters near a clock
  // change. Madrid's skipped 02:30 on 2024-03-31 gives offsets of 120 and then 60 minutes, so
  // 01:30 UTC, shown as 03:30. New York's skipped 02:30 on 2024-03-10 gives -300 and then -240, so
  // 06:30 UTC, shown as 01:30. instantFromLocalWall follows a different rule.
  return guess - offset(first);
}

// ---- calendar arithmetic ---------------------------------------------------

std::string addDaysIso(std::string_view dateKey, std::int64_t days) {
  // Works on day numbers, so clock changes cannot shift the result and month ends roll over:
  // "2024-02-28" plus 2 is "2024-03-01".
  return formatDateKey(civilFromDays(daysFromCivil(keyOrThrow(dateKey)) + days));
}

// The added 7 keeps the remainder positive for days before 1970: day -1 gives (-1 + 7 + 4) % 7 =
// 3, a Wednesday.
int weekdayOfKey(std::string_view dateKey) {
  // 1970-01-01 was a Thursday (4).
  return static_cast<int>(((daysFromCivil(keyOrThrow(dateKey)) % 7) + 7 + 4) % 7);
}

std::string weekStartIso(std::string_view dateKey) {
  const int weekday = weekdayOfKey(dateKey);
  // Weeks start on Monday, so Sunday (0) belongs to the week begun six days earlier: "2024-03-10"
  // gives "2024-03-04". A Monday gives itself.
  return addDaysIso(dateKey, weekday == 0 ? -6 : -(weekday - 1));
}

std::vector<std::string> weekDaysIso(std::string_view dateKey) {
  // The seven days start at the given key, whatever its weekday; pass the result of weekStartIso
  // to get Monday to Sunday.
  const std::int64_t start = daysFromCivil(keyOrThrow(dateKey));
  std::vector<std::string> days;
  days.reserve(7);
  for (int i = 0; i < 7; ++i) days.push_back(formatDateKey(civilFromDays(start + i)));
  return days;
}

// Looser than parseTimeOfDay: it checks no ranges and accepts one-digit parts, so "7:05" gives 425
// and "25:99" gives 1599. Anything after a second colon is ignored.
std::optional<int> minutesOfTime(std::string_view time) {
  const auto colon = time.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view h = time.substr(0, colon), m = time.substr(colon + 1);
  if (auto next = m.find(':'); next != std::string_view::npos) m = m.substr(0, next);
  // Four digits at most keep both toInt and the multiplication well within an int.
  if (!allDigits(h) || !allDigits(m) || h.size() > 4 || m.size() > 4) return std::nullopt;
  return toInt(h) * 60 + toInt(m);
}

// ---- zones -----------------------------------------------------------------

bool isValidTimeZone(std::string_view zone) { return !zone.empty() && zoneFor(zone) != nullptr; }

// The fallback is returned as given, without a check of its own.
std::string validTimeZoneOr(std::string_view zone, std::string_view fallback) {
  return std::string(isValidTimeZone(zone) ? zone : fallback);
}

namespace {
// Gives an empty string for a name ICU does not know, so callers must rule out empty before
// treating two equal results as the same zone.
std::string canonicalZone(std::string_view name) {
  icu::UnicodeString canonical;
  UBool isSystem = false;
  UErrorCode status = U_ZERO_ERROR;
  icu::TimeZone::getCanonicalID(icu::UnicodeString::fromUTF8(
                                    icu::StringPiece(name.data(), static_cast<int32_t>(name.size()))),
                                canonical, isSystem, status);
  return U_SUCCESS(status) && isSystem ? toUtf8(canonical) : std::string();
}

// Link lines ("L <target> <alias>") of the host's compiled zone database.
std::map<std::string, std::string> tzdataLinks() {
  std::map<std::string, std::string> links;
  const char* dir = std::getenv("TZDIR");
  // If the file cannot be opened, the loop reads nothing and the map stays empty, which leaves
  // ICU's own names in place.
  std::ifstream in(std::string(dir && *dir ? dir : "/usr/share/zoneinfo") + "/tzdata.zi");
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() < 2 || line[0] != 'L' || line[1] != ' ') continue;
    std::istringstream fields(line.substr(2));
    std::string target, alias;
    // Keyed by alias, so an old name looks up its current one.
    if (fields >> target >> alias) links[alias] = target;
  }
  return links;
}

std::vector<std::string> platformZones() {
  static const std::vector<std::string> zones = [] {
    std::vector<std::string> list;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::StringEnumeration> ids(
        icu::TimeZone::createTimeZoneIDEnumeration(UCAL_ZONE_TYPE_CANONICAL_LOCATION, nullptr, nullptr, status));
    if (U_SUCCESS(status) && ids) {
      while (const icu::UnicodeString* id = ids->snext(status)) {
        if (U_FAILURE(status)) break;
        list.push_back(toUtf8(*id));
      }
    }
    // "UTC" is added only to a filled list; an empty one tells timeZoneOptions to use its short
    // built-in list.
    if (!list.empty()) list.push_back("UTC");
    // The platform's canonical names include some older spellings that the
    // time-zone database now keeps only as links (Asia/Calcutta for
    // Asia/Kolkata); offer the current names where the host's database says so.
    // Only a link between two names of the same zone renames an entry.
    const auto links = tzdataLinks();
    for (auto& id : list) {
      if (id == "UTC") continue;
      auto it = links.find(id);
      // The zoneFor check skips current names that the host's database has but ICU does not, since
      // the rest of the code would refuse them.
      if (it != links.end() && zoneFor(it->second) && canonicalZone(it->second) == canonicalZone(id)) id = it->second;
    }
    // Renaming can disturb the order and produce a name already listed; unique removes only
    // neighbouring duplicates, so the sort must come first.
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    return list;
  }();
  return zones;
}

}  // namespace

std::vector<std::string> timeZoneOptions(std::string_view currentZone) {
  // A copy, because the entries are edited below while the shared list must stay as built.
  std::vector<std::string> list = platformZones();
  if (list.empty()) list = {"America/Argentina/Buenos_Aires", "Europe/Rome", "Europe/Madrid", "UTC"};
  if (std::find(list.begin(), list.end(), currentZone) != list.end()) return list;
  // The platform may list a zone under another of its names (an older alias);
  // then the current name takes that entry's place instead of doubling it.
  if (const std::string canonical = canonicalZone(currentZone); !canonical.empty()) {
    for (auto& entry : list) {
      if (canonicalZone(entry) == canonical) {
        entry = std::string(currentZone);
        return list;
      }
    }
  }
  // A zone that matches no entry, even an unknown one, is still offered first, so the returned
  // list contains the current choice on every path.
  list.insert(list.begin(), std::string(currentZone));
  return list;
}

// ---- locale-aware formatting -----------------------------------------------

std::string localeTag(std::string_view language) {
  if (language == "en") return "en-US";
  if (language == "it") return "it-IT";
  return "es-ES";
}

namespace {
// The locale's UTC formatter for the skeleton, or null. Building one costs far
// more than using one: they are kept per locale and skeleton on each thread (a
// formatter is not safe for two threads at once).
icu::DateFormat* utcFormat(std::string_view locale, const char16_t* skeleton) {
  // The map owns the formatters, and the returned pointer is valid only until a later call on this
  // thread clears the map. A failed creation is not remembered and is tried again on the next
  // call.
  thread_local std::map<std::string, std::unique_ptr<icu::DateFormat>, std::less<>> formats;
  std::string cacheKey = std::string(locale) + "|";
  // toUTF8String appends, so the key becomes the locale, "|" and the skeleton.
  icu::UnicodeString(skeleton).toUTF8String(cacheKey);
  auto it = formats.find(cacheKey);
  if (it == formats.end()) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::DateFormat> format(
        icu::DateFormat::createInstanceForSkeleton(skeleton, icuLocale(locale), status));
    if (U_FAILURE(status) || !format) return nullptr;
    // The formatter takes ownership of the zone. UTC is needed because keys are formatted from UTC
    // midnight; in a zone behind UTC the day before would be shown.
    format->adoptTimeZone(icu::TimeZone::createTimeZone(u"UTC"));
    if (formats.size() >= 256) formats.clear();
    it = formats.emplace(cacheKey, std::move(format)).first;
  }
  return it->second.get();
}

// The skeleton only names the wanted fields; the locale decides their order and punctuation. A key
// that cannot be parsed, or a missing formatter, gives the key's own text back.
std::string formatDateKeyWith(std::string_view dateKey, std::string_view locale, const char16_t* skeleton) {
  const auto date = parseDateKey(dateKey);
  if (!date) return std::string(dateKey);
  icu::DateFormat* format = utcFormat(locale, skeleton);
  if (!format) return std::string(dateKey);
  icu::UnicodeString out;
  format->format(static_cast<UDate>(daysFromCivil(*date) * kDayMs), out);
  return toUtf8(out);
}
}  // namespace

std::string formatIsoDate(std::string_view dateKey, std::string_view locale) {
  return formatDateKeyWith(dateKey, locale, u"yMd");
}

std::string formatDayMonth(std::string_view dateKey, std::string_view locale) {
  return formatDateKeyWith(dateKey, locale, u"dMMM");
}

std::string formatWeekdayDayMonth(std::string_view dateKey, std::string_view locale) {
  return formatDateKeyWith(dateKey, locale, u"EEEdMMM");
}

std::string formatMediumDate(std::string_view dateKey, std::string_view locale) {
  return formatDateKeyWith(dateKey, locale, u"yMMMd");
}

std::string formatMonthYearUtc(std::int64_t instantMs, std::string_view locale) {
  const icu::Locale loc = icuLocale(locale);
  icu::DateFormat* format = utcFormat(locale, u"yMMMM");
  // Without a formatter the result is the "YYYY-MM" part of the date key.
  if (!format) return formatDateKey(civilFromDays(floorDiv(instantMs, kDayMs))).substr(0, 7);
  icu::UnicodeString out;
  format->format(static_cast<UDate>(instantMs), out);
  if (out.length() > 0) {
    // Some locales write month names in lower case. The first code point is taken whole, even if
    // it fills two UTF-16 units, and upper-cased by the locale's rules.
    const UChar32 first = out.char32At(0);
    icu::UnicodeString head(first);
    head.toUpper(loc);
    out.replace(0, U16_LENGTH(first), head);
  }
  return toUtf8(out);
}

std::string relativeAgo(std::int64_t instantMs, std::string_view locale, const Clock& clock) {
  // Counts full 24-hour periods, not calendar days, and a future instant counts as 0. Larger units
  // round down: 29 days are 4 weeks, 364 days are 12 months and 365 days are 1 year.
  const std::int64_t days = std::max<std::int64_t>(0, floorDiv(clock.nowMs() - instantMs, kDayMs));
  std::int64_t count = days;
  URelativeDateTimeUnit unit = UDAT_REL_UNIT_DAY;
  if (days >= 365) {
    count = days / 365, unit = UDAT_REL_UNIT_YEAR;
  } else if (days >= 30) {
    count = days / 30, unit = UDAT_REL_UNIT_MONTH;
  } else if (days >= 7) {
    count = days / 7, unit = UDAT_REL_UNIT_WEEK;
  }
  UErrorCode status = U_ZERO_ERROR;
  icu::RelativeDateTimeFormatter format(icuLocale(locale), nullptr, UDAT_STYLE_LONG, UDISPCTX_CAPITALIZATION_NONE,
                                        status);
  if (U_FAILURE(status)) return std::to_string(count);
  icu::UnicodeString out;
  // Negative zero keeps the past form ("0 days ago").
  format.formatNumeric(-static_cast<double>(count), unit, out, status);
  if (U_FAILURE(status)) return std::to_string(count);
  return toUtf8(out);
}

std::optional<std::string> relativeAgo(std::string_view isoDateTime, std::string_view locale, const Clock& clock) {
  // Date-only text counts from UTC midnight, while a date-time without an offset is read on the
  // device's clock.
  const auto instant = parseIsoInstant(isoDateTime, clock);
  if (!instant) return std::nullopt;
  return relativeAgo(*instant, locale, clock);
}

std::optional<std::string> formatWeekdayTime(std::int64_t instantMs, std::string_view locale, const Clock& clock) {
  UErrorCode status = U_ZERO_ERROR;
  // Built on each call, because the formatters cached by utcFormat are fixed to UTC. The "j" in
  // the skeleton picks the 12- or 24-hour clock the locale prefers.
  std::unique_ptr<icu::DateFormat> format(
      icu::DateFormat::createInstanceForSkeleton(u"EEEjmm", icuLocale(locale), status));
  if (U_FAILURE(status) || !format) return std::nullopt;
  // setTimeZone copies the zone; adoptTimeZone would take ownership of an object the zone cache
  // still owns.
  format->setTimeZone(zoneOrUtc(clock.localZone()));
  icu::UnicodeString out;
  format->format(static_cast<UDate>(instantMs), out);
  if (out.isEmpty()) return std::nullopt;
  return toUtf8(out);
}

bool isLocalToday(std::int64_t instantMs, const Clock& clock) {
  const icu::TimeZone& tz = zoneOrUtc(clock.localZone());
  // Compares day numbers with >=, so an instant on a later local day also gives true.
  return floorDiv(wallMs(instantMs, tz), kDayMs) >= floorDiv(wallMs(clock.nowMs(), tz), kDayMs);
}

std::string formatReceivedAgo(std::int64_t thenMs, std::int64_t nowMs, std::string_view language, const Clock& clock) {
  UErrorCode status = U_ZERO_ERROR;
  // Languages other than these three read in English here, whereas localeTag alone would give
  // Spanish.
  std::string tag = language == "en" || language == "es" || language == "it" ? localeTag(language) : "en-US";
  icu::RelativeDateTimeFormatter format(icuLocale(tag), nullptr, UDAT_STYLE_LONG, UDISPCTX_CAPITALIZATION_NONE, status);
  if (U_FAILURE(status)) return "\u2014";
  auto say = [&](double offset, URelativeDateTimeUnit unit) {
    icu::UnicodeString out;
    UErrorCode s = U_ZERO_ERROR;
    // format, unlike the formatNumeric used by relativeAgo, prefers words such as "yesterday"
    // where the language has them.
    format.format(offset, unit, out, s);
    return U_FAILURE(s) ? std::string("\u2014") : toUtf8(out);
  };
  // A message dated after `nowMs` counts as 0 minutes and reads as "now".
  const std::int64_t minutes = std::max<std::int64_t>(0, (nowMs - thenMs) / kMinuteMs);
  if (minutes < 1) return say(0, UDAT_REL_UNIT_SECOND);
  if (minutes < 60) return say(-static_cast<double>(minutes), UDAT_REL_UNIT_MINUTE);
  const icu::TimeZone& tz = zoneOrUtc(clock.localZone());
  // Compares local calendar days, not elapsed time: received at 23:30 and read at 00:45 is 75
  // minutes but one day, so "yesterday".
  const std::int64_t days = floorDiv(wallMs(nowMs, tz), kDayMs) - floorDiv(wallMs(thenMs, tz), kDayMs);
  if (days <= 0) return say(-static_cast<double>(minutes / 60), UDAT_REL_UNIT_HOUR);
  if (days < 14) return say(-static_cast<double>(days), UDAT_REL_UNIT_DAY);
  // Rounds down: 59 days are 8 weeks and 60 days are 2 months. There is no year unit, so 400 days
  // are 13 months.
  if (days < 60) return say(-static_cast<double>(days / 7), UDAT_REL_UNIT_WEEK);
  return say(-static_cast<double>(days / 30), UDAT_REL_UNIT_MONTH);
}

std::int64_t instantFromLocalWall(std::int64_t wall, const Clock& clock) {
  const icu::TimeZone& tz = zoneOrUtc(clock.localZone());
  auto offsetAt = [&tz](std::int64_t instant) { return wallMs(instant, tz) - instant; };
  // The offsets in force a day either side cover any transition near `wall`.
  const std::int64_t before = offsetAt(wall - kDayMs), after = offsetAt(wall + kDayMs);
  std::optional<std::int64_t> best;
  for (std::int64_t offset : {before, after, offsetAt(wall)}) {
    const std::int64_t candidate = wall - offset;
    // A candidate counts only if the zone really shows `wall` at that instant; the smallest is the
    // first occurrence. Madrid's repeated 02:30 on 2024-10-27 fits both 00:30 and 01:30 UTC, and
    // 00:30 is kept.
    if (wallMs(candidate, tz) == wall && (!best || candidate < *best)) best = candidate;
  }
  if (best) return *best;
  // Skipped by a forward change: read it with the offset from before the gap.
  return wall - before;
}

std::optional<std::int64_t> parseIsoInstant(std::string_view text, const Clock& clock) {
  if (text.size() < 10) return std::nullopt;
  const auto date = parseDateKey(text.substr(0, 10));
  if (!date) return std::nullopt;
  const std::int64_t dayMs = daysFromCivil(*date) * kDayMs;
  if (text.size() == 10) return dayMs;
  if (text[10] != 'T' && text[10] != 't' && text[10] != ' ') return std::nullopt;
  std::string_view rest = text.substr(11);
  if (rest.size() < 5 || rest[2] != ':' || !allDigits(rest.substr(0, 2)) || !allDigits(rest.substr(3, 2)))
    return std::nullopt;
  const int hours = toInt(rest.substr(0, 2)), minutes = toInt(rest.substr(3, 2));
  int seconds = 0;
  std::int64_t millis = 0;
  rest.remove_prefix(5);
  if (!rest.empty() && rest[0] == ':') {
    if (rest.size() < 3 || !allDigits(rest.substr(1, 2))) return std::nullopt;
    seconds = toInt(rest.substr(1, 2));
    rest.remove_prefix(3);
    if (!rest.empty() && (rest[0] == '.' || rest[0] == ',')) {
      std::size_t n = 1;
      while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
      if (n == 1) return std::nullopt;
      // Keeps three digits and pads shorter fractions: ".5" is 500 ms and ".1239" is 123 ms, cut
      // rather than rounded.
      std::string frac(rest.substr(1, std::min<std::size_t>(n - 1, 3)));
      while (frac.size() < 3) frac += '0';
      millis = toInt(frac);
      rest.remove_prefix(n);
    }
  }
  if (hours > 23 || minutes > 59 || seconds > 59) return std::nullopt;
  const std::int64_t wall = dayMs + ((hours * 60LL + minutes) * 60 + seconds) * 1000 + millis;
  if (rest.empty()) {
    // No offset: the device's wall clock.
    return instantFromLocalWall(wall, clock);
  }
  if (rest == "Z" || rest == "z") return wall;
  if (rest[0] != '+' && rest[0] != '-') return std::nullopt;
  const int sign = rest[0] == '+' ? 1 : -1;
  rest.remove_prefix(1);
  std::string digits;
  for (char c : rest)
    if (c != ':') digits += c;
  // Colons are already dropped, so "+02", "+0200" and "+02:00" read alike.
  if ((digits.size() != 2 && digits.size() != 4) || !allDigits(digits)) return std::nullopt;
  const int offsetMinutes = toInt(std::string_view(digits).substr(0, 2)) * 60 +
                            (digits.size() == 4 ? toInt(std::string_view(digits).substr(2, 2)) : 0);
  // A zone ahead of UTC reaches a wall time earlier, so its offset is subtracted: 10:00+02:00 is
  // 08:00 UTC.
  return wall - sign * offsetMinutes * kMinuteMs;
}

}  // namespace gym::rules
