/*
 * Validates and derives text the user enters, runs an action over a list of ids, and builds
 * web-site links. Slug checks work on plain ASCII bytes, while names go through ICU because they
 * can hold any script. A bulk run turns each outcome, exceptions included, into a result record;
 * the summary then reads those records to say what succeeded, what to name in messages and what to
 * retry.
 */
#include "rules/input.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <unordered_set>

#include "gym/build_settings.hpp"
#include "rules/text.hpp"

namespace gym::rules {

// Counts code points, not bytes, so a single accented letter of two UTF-8 bytes is still too
// short.
bool isValidGymName(std::string_view name) {
  const std::string_view trimmed = trimView(name);
  return icu::UnicodeString::fromUTF8(icu::StringPiece(trimmed.data(), static_cast<int32_t>(trimmed.size())))
             .countChar32() >= 2;
}

bool isReservedGymSlug(std::string_view slug) {
  return std::find(kReservedGymSlugs.begin(), kReservedGymSlugs.end(), slug) != kReservedGymSlugs.end();
}

// The form is checked before the reserved list, so a name there is reported as Reserved only
// because it is well formed. Byte length equals character length for anything accepted, since
// non-ASCII bytes are refused.
GymSlugCheck checkGymSlug(std::string_view slug) {
  if (slug.size() < 3 || slug.size() > 60) return GymSlugCheck::Malformed;
  bool previousDash = true;  // a leading dash counts as doubled
  for (char c : slug) {
    const bool dash = c == '-';
    if (dash) {
      if (previousDash) return GymSlugCheck::Malformed;
    } else if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) {
      return GymSlugCheck::Malformed;
    }
    previousDash = dash;
  }
  if (previousDash) return GymSlugCheck::Malformed;  // trailing dash
  return isReservedGymSlug(slug) ? GymSlugCheck::Reserved : GymSlugCheck::Ok;
}

bool isValidGymSlug(std::string_view slug) { return checkGymSlug(slug) == GymSlugCheck::Ok; }

// " Café  Olé! " becomes "cafe-ole": decomposition splits each "é" into "e" and a mark, the filter
// drops the marks and "!", and the two inner spaces collapse into one dash. A name with no usable
// characters gives an empty slug.
std::string slugFromName(std::string_view name) {
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  // The root locale makes the result independent of the user's language; Turkish rules would lower
  // "I" to a dotless letter, which the filter would drop.
  text.toLower(icu::Locale::getRoot());
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  if (U_SUCCESS(status)) {
    icu::UnicodeString decomposed = nfd->normalize(text, status);
    // If normalization fails, the composed text stays, and accented letters are then dropped whole
    // instead of losing only their accent.
    if (U_SUCCESS(status)) text = decomposed;
  }
  // Keep a-z, 0-9, white space and "-"; everything else (marks included) goes.
  std::string kept;
  for (int32_t i = 0; i < text.length();) {
    const UChar32 c = text.char32At(i);
    i += U16_LENGTH(c);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') {
      kept += static_cast<char>(c);
    } else if (u_isUWhiteSpace(c) || c == 0xFEFF) {
      kept += ' ';
    }
  }
  const std::string_view trimmed = trimView(kept);
  std::string slug;
  for (char c : trimmed) {
    const char out = c == ' ' ? '-' : c;
    if (out == '-' && !slug.empty() && slug.back() == '-') continue;
    slug += out;
  }
  // Only ASCII is left at this point, so the cut cannot split a character.
  if (slug.size() > 50) slug.resize(50);
  return slug;
}

// The ids and the action are taken by value so that the coroutine frame owns them across each
// suspension; references could dangle once the caller moves on.
boost::asio::awaitable<std::vector<BulkResult>> runBulkSequentially(std::vector<std::string> ids, BulkAction action) {
  // Repeated ids keep the position of their first occurrence. The insert copies the id before the
  // move empties it, and the list stays unchanged during the run, so the reference given to the
  // action remains valid.
  std::vector<std::string> unique;
  std::unordered_set<std::string> seen;
  for (auto& id : ids)
    if (seen.insert(id).second) unique.push_back(std::move(id));

  std::vector<BulkResult> results;
  results.reserve(unique.size());
  for (std::size_t i = 0; i < unique.size(); ++i) {
    BulkResult result;
    result.targetId = unique[i];
    std::exception_ptr failure;
    try {
      // The flag marks the first id attempted, whether or not it succeeds.
      result.warning = co_await action(unique[i], i == 0);
      result.ok = true;
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      result.ok = false;
      result.warning.reset();
      result.error = failure;
      // Rethrowing is how the text is read from the stored exception. Anything not derived from
      // std::exception has no what(), so it gets a fixed message.
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        result.errorMessage = e.what();
      } catch (...) {
        result.errorMessage = "unknown error";
      }
    }
    results.push_back(std::move(result));
  }
  co_return results;
}

BulkSummary summarizeBulkResults(const std::vector<BulkResult>& results,
                                 const std::function<std::string(const std::string&)>& nameOf) {
  BulkSummary summary;
  for (const auto& r : results) {
    if (r.ok) {
      summary.succeeded.push_back(r.targetId);
      if (r.warning) summary.warned.push_back(r.targetId);
    } else {
      summary.failed.push_back(r.targetId);
    }
  }
  auto names = [&nameOf](const std::vector<std::string>& ids) {
    std::string joined;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (i > 0) joined += ", ";
      // Without a naming function the raw ids stand in for names.
      joined += nameOf ? nameOf(ids[i]) : ids[i];
    }
    return joined;
  };
  summary.failedNames = names(summary.failed);
  summary.warnedNames = names(summary.warned);
  // An empty result list also counts as "none", which leaves the dialog open.
  if (summary.succeeded.empty())
    summary.kind = "none";
  else
    summary.kind = summary.failed.empty() ? "all" : "partial";
  summary.closeDialog = !summary.succeeded.empty();
  summary.retryIds = summary.failed;
  return summary;
}

std::vector<std::string> toggleSelection(const std::vector<std::string>& displayIds,
                                         const std::vector<std::string>& selected, std::string_view id) {
  // With a, b, c on display and c, x selected, toggling a gives a, c: x is no longer shown and
  // drops out, and the order comes from the display list.
  std::unordered_set<std::string> chosen(selected.begin(), selected.end());
  if (std::find(displayIds.begin(), displayIds.end(), id) != displayIds.end()) {
    const std::string key(id);
    if (!chosen.erase(key)) chosen.insert(key);
  }
  std::vector<std::string> out;
  for (const auto& shown : displayIds)
    if (chosen.count(shown)) out.push_back(shown);
  return out;
}

std::string websiteUrl(std::string_view path, std::string_view language, std::string_view base) {
  std::string root(trimView(base));
  if (root.empty()) root = trim(gym::settings::kWebsiteBaseUrl);
  while (!root.empty() && root.back() == '/') root.pop_back();

  std::string lang = toLower(trimView(language));
  // Only the primary language matters: "it_IT.UTF-8" is cut to "it" and gets "/it". An empty
  // language falls through to "/en".
  if (const auto cut = lang.find_first_of("-_."); cut != std::string::npos) lang.resize(cut);
  const char* prefix = lang == "es" ? "" : lang == "it" ? "/it" : "/en";
  return root + prefix + "/" + std::string(path);
}

}  // namespace gym::rules
