/*
 * Formats instants and calendar days as text, using ICU for the parts that depend on a locale.
 * Wall-clock times come from the minute of the day in a zone, while date keys are turned into a
 * day count and formatted at UTC midnight, so no zone can shift them to a neighbouring day. Day
 * and weekday labels share a per-thread cache of formatters.
 */
#include "rules/service_formats.hpp"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <map>
#include <memory>

#include "rules/dates.hpp"

namespace gym::rules {
namespace {

constexpr std::int64_t kDayMs = 86'400'000;

std::string twoDigits(int v) { return v < 10 ? "0" + std::to_string(v) : std::to_string(v); }

}  // namespace

std::string formatTimeInZone(std::int64_t instantMs, std::string_view zone) {
  const int minutes = minutesOfDayInZone(instantMs, zone);
  return twoDigits(minutes / 60) + ":" + twoDigits(minutes % 60);
}

// Each end is converted on its own and no date is shown, so a range over midnight reads like
// "23:30 – 00:15".
std::string formatTimeRange(std::int64_t startMs, std::int64_t endMs, std::string_view zone) {
  return formatTimeInZone(startMs, zone) + " \u2013 " + formatTimeInZone(endMs, zone);
}

namespace {

// One formatter per skeleton, locale and thread: the screens label many days per view.
icu::DateFormat* utcFormat(const char16_t* skeleton, std::string_view locale) {
  // ICU formatters must not be shared between threads without locking, hence thread_local. The map
  // owns them and entries are not removed, so the returned pointer stays valid for the life of the
  // thread; callers must not delete it.
  thread_local std::map<std::pair<std::u16string, std::string>, std::unique_ptr<icu::DateFormat>> formats;
  const auto key = std::make_pair(std::u16string(skeleton), std::string(locale));
  auto it = formats.find(key);
  if (it == formats.end()) {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale loc = icu::Locale::forLanguageTag(key.second, status);
    // A tag ICU cannot read falls back to Spanish (Spain). The entry is still stored under the
    // requested tag.
    if (U_FAILURE(status) || loc.isBogus()) loc = icu::Locale("es", "ES");
    // ICU calls do nothing when handed a failed status, so it must be cleared after a bad tag.
    status = U_ZERO_ERROR;
    std::unique_ptr<icu::DateFormat> format(
        icu::DateFormat::createInstanceForSkeleton(icu::UnicodeString(skeleton), loc, status));
    // A failure is not cached, so the next call tries again.
    if (U_FAILURE(status) || !format) return nullptr;
    format->adoptTimeZone(icu::TimeZone::createTimeZone(u"UTC"));
    it = formats.emplace(key, std::move(format)).first;
  }
  return it->second.get();
}

std::string formatUtcDay(const char16_t* skeleton, std::int64_t days, std::string_view locale) {
  auto* format = utcFormat(skeleton, locale);
  if (!format) return {};
  icu::UnicodeString out;
  // The day count becomes midnight UTC in milliseconds: day 3 is 259,200,000. This fits the
  // formatter's UTC zone.
  format->format(static_cast<UDate>(days * kDayMs), out);
  std::string text;
  out.toUTF8String(text);
  return text;
}

}  // namespace

std::string formatDayLabel(std::string_view dateKey, std::string_view locale) {
  const auto date = parseDateKey(dateKey);
  if (!date) return std::string(dateKey);
  auto text = formatUtcDay(u"EEEMMMd", daysFromCivil(*date), locale);
  return text.empty() ? std::string(dateKey) : text;
}

// The double modulo folds any number into 0..6, so 8 reads as 1 and -1 as 6.
std::string formatWeekdayName(int weekday, std::string_view locale) {
  // 4 January 1970 was a Sunday: day 3 of the epoch.
  return formatUtcDay(u"EEEE", 3 + ((weekday % 7) + 7) % 7, locale);
}

std::string formatShortTime(std::int64_t instantMs, std::string_view zone, std::string_view locale) {
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale loc = icu::Locale::forLanguageTag(std::string(locale), status);
  if (U_FAILURE(status) || loc.isBogus()) loc = icu::Locale("es", "ES");
  status = U_ZERO_ERROR;
  // In an ICU skeleton "j" stands for the locale's preferred hour cycle, which decides between
  // 12-hour and 24-hour text.
  std::unique_ptr<icu::DateFormat> format(icu::DateFormat::createInstanceForSkeleton(u"jmm", loc, status));
  if (U_FAILURE(status) || !format) return formatTimeInZone(instantMs, "UTC");
  std::unique_ptr<icu::TimeZone> tz(
      icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(icu::StringPiece(zone.data(), zone.size()))));
  // ICU answers an unrecognized id with its "unknown" zone rather than null, so that is what is
  // tested for.
  if (*tz == icu::TimeZone::getUnknown()) tz.reset(icu::TimeZone::createTimeZone(u"UTC"));
  // The formatter takes ownership of the zone, so the unique_ptr must let go of it to avoid a
  // double delete.
  format->adoptTimeZone(tz.release());
  icu::UnicodeString out;
  format->format(static_cast<UDate>(instantMs), out);
  std::string text;
  out.toUTF8String(text);
  return text;
}

// Date and time are read in the same zone, so they agree near midnight. The time part uses the
// 24-hour clock in each locale.
std::string formatDayTimeInZone(std::int64_t instantMs, std::string_view zone, std::string_view locale) {
  return formatDayLabel(dateKeyInZone(instantMs, zone), locale) + " " + formatTimeInZone(instantMs, zone);
}

}  // namespace gym::rules
