#pragma once
// Fixed input rules (gym name and URL slug, invite codes, class types), the
// bulk-action bookkeeping of the routine assignment, and links to the web site.
#include <array>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace gym::rules {

inline constexpr std::size_t kInviteCodeLength = 6;
inline constexpr std::array<std::string_view, 3> kClassTypes = {"group", "personal", "open"};
inline constexpr std::array<std::string_view, 15> kReservedGymSlugs = {"admin",     "api",     "app",      "auth",
                                                                       "dashboard", "help",    "home",     "login",
                                                                       "logout",    "public",  "register", "settings",
                                                                       "signup",    "support", "www"};

// At least 2 characters once trimmed.
bool isValidGymName(std::string_view name);

enum class GymSlugCheck { Ok, Malformed, Reserved };
// Form and length first (lower-case ASCII letters and digits in groups joined
// by single dashes, 3 to 60 characters), then the reserved list.
GymSlugCheck checkGymSlug(std::string_view slug);
bool isValidGymSlug(std::string_view slug);
bool isReservedGymSlug(std::string_view slug);

// The slug suggested for a gym name: lower case, accents dropped, only a-z,
// 0-9, spaces and dashes kept, spaces to single dashes, at most 50 characters.
std::string slugFromName(std::string_view name);

// ---- bulk actions ----------------------------------------------------------

struct BulkResult {
  std::string targetId;
  bool ok = false;
  std::optional<std::string> warning;  // only when the action reported one
  std::exception_ptr error;            // the failure, when !ok
  std::string errorMessage;            // its what() text, for logs and summaries
};

struct BulkSummary {
  std::string kind;  // "all" | "none" | "partial"
  std::vector<std::string> succeeded;
  std::vector<std::string> failed;
  std::string failedNames;
  std::vector<std::string> warned;
  std::string warnedNames;
  bool closeDialog = false;
  std::vector<std::string> retryIds;
};

// The action gets an id and whether it is the first; it completes with an
// optional warning or fails by throwing.
using BulkAction = std::function<boost::asio::awaitable<std::optional<std::string>>(const std::string& id, bool first)>;

// Runs the action once per distinct id, in order, one after the other; a
// failure never stops the run.
boost::asio::awaitable<std::vector<BulkResult>> runBulkSequentially(std::vector<std::string> ids, BulkAction action);

BulkSummary summarizeBulkResults(const std::vector<BulkResult>& results,
                                 const std::function<std::string(const std::string&)>& nameOf);

// Toggles `id` in the selection when the display list holds it; the answer is
// in display order and keeps only ids the display list holds.
std::vector<std::string> toggleSelection(const std::vector<std::string>& displayIds,
                                         const std::vector<std::string>& selected, std::string_view id);

// ---- web-site links --------------------------------------------------------

// base (or the build setting when empty), the language prefix ("" for Spanish,
// "/it" for Italian, "/en" otherwise), "/" and the path.
std::string websiteUrl(std::string_view path, std::string_view language, std::string_view base = {});

}  // namespace gym::rules
