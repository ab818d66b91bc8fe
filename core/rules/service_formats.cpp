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

std::string formatTimeRange(std::int64_t startMs, std::int64_t endMs, std::string_view zone) {
  return formatTimeInZone(startMs, zone) + " \u2013 " + formatTimeInZone(endMs, zone);
}

std::string formatDayLabel(std::string_view dateKey, std::string_view locale) {
  const auto date = parseDateKey(dateKey);
  if (!date) return std::string(dateKey);
  // One formatter per locale and thread: the agenda labels many days per view.
  thread_local std::map<std::string, std::unique_ptr<icu::DateFormat>, std::less<>> formats;
  auto it = formats.find(locale);
  if (it == formats.end()) {
    UErrorCode status = U_ZERO_ERROR;
    const std::string tag(locale);
    icu::Locale loc = icu::Locale::forLanguageTag(tag, status);
    if (U_FAILURE(status) || loc.isBogus()) loc = icu::Locale("es", "ES");
    status = U_ZERO_ERROR;
    std::unique_ptr<icu::DateFormat> format(icu::DateFormat::createInstanceForSkeleton(u"EEEMMMd", loc, status));
    if (U_FAILURE(status) || !format) return std::string(dateKey);
    format->adoptTimeZone(icu::TimeZone::createTimeZone(u"UTC"));
    it = formats.emplace(tag, std::move(format)).first;
  }
  icu::UnicodeString out;
  it->second->format(static_cast<UDate>(daysFromCivil(*date) * kDayMs), out);
  std::string text;
  out.toUTF8String(text);
  return text;
}

}  // namespace gym::rules
