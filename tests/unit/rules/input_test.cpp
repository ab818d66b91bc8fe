/*
 * Checks the rules for gym names and slugs, the runner that applies one action to many ids, the
 * selection toggle and the website link builder. The name, slug and link tests feed literal inputs
 * to plain functions and compare exact outputs. The main bulk test goes further: runOn drives the
 * coroutine to its end on a private io_context, and the results it returns are handed to
 * summarizeBulkResults, so the summary is checked against a real run. No state is shared between
 * tests.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "gym/build_settings.hpp"
#include "rules/input.hpp"

using namespace gym::rules;
namespace asio = boost::asio;

namespace {

// Length is judged after trimming: " A " holds three characters but only one counts, and two are
// enough.
TEST(GymInput, Name) {
  EXPECT_TRUE(isValidGymName("Ab"));
  EXPECT_TRUE(isValidGymName("  Ñu  "));
  EXPECT_FALSE(isValidGymName(" A "));
  EXPECT_FALSE(isValidGymName("   "));
}

// Lengths 3 and 60 pass while 2 and 61 fail. Malformed and Reserved are separate answers: www is
// well formed but is on the reserved list.
TEST(GymInput, Slug) {
  struct Case {
    const char* slug;
    GymSlugCheck want;
  };
  for (const Case& c : {
           Case{"iron-temple", GymSlugCheck::Ok},
           Case{"gym24", GymSlugCheck::Ok},
           Case{"a-b", GymSlugCheck::Ok},
           Case{"abc", GymSlugCheck::Ok},
           Case{"iron-", GymSlugCheck::Malformed},
           Case{"-iron", GymSlugCheck::Malformed},
           Case{"iron--temple", GymSlugCheck::Malformed},
           Case{"ab", GymSlugCheck::Malformed},
           Case{"Iron", GymSlugCheck::Malformed},
           Case{"iron temple", GymSlugCheck::Malformed},
           Case{"gimnasio-ñu", GymSlugCheck::Malformed},
           Case{"iron_temple", GymSlugCheck::Malformed},
           Case{"www", GymSlugCheck::Reserved},
           Case{"settings", GymSlugCheck::Reserved},
       })
    EXPECT_EQ(checkGymSlug(c.slug), c.want) << c.slug;
  EXPECT_TRUE(isValidGymSlug(std::string(60, 'a')));
  EXPECT_FALSE(isValidGymSlug(std::string(61, 'a')));
  for (auto reserved : kReservedGymSlugs) EXPECT_FALSE(isValidGymSlug(reserved)) << reserved;
  // The fixed count makes any addition or removal in the reserved list fail here until this number
  // is changed too.
  EXPECT_EQ(kReservedGymSlugs.size(), 15u);
}

// A run of spaces and hyphens collapses into one hyphen, while other punctuation vanishes without
// leaving one, so 24/7 becomes 247. A name with nothing that folds to a slug character gives an
// empty string, which callers must expect.
TEST(GymInput, SlugFromName) {
  struct Case {
    const char* name;
    const char* want;
  };
  for (const Case& c : {
           Case{"Iron Temple", "iron-temple"},
           Case{"  Gimnasio Peñarol  ", "gimnasio-penarol"},
           Case{"Palestra Città Alta", "palestra-citta-alta"},
           Case{"CrossFit   & Yoga -- Centro", "crossfit-yoga-centro"},
           Case{"Ünïcödé\tGym", "unicode-gym"},
           Case{"24/7 Fitness!", "247-fitness"},
           Case{"健身房", ""},
       })
    EXPECT_EQ(slugFromName(c.name), c.want) << c.name;
  // The cut comes at 50, below the 60 that isValidGymSlug still accepts.
  EXPECT_EQ(slugFromName(std::string(80, 'x')).size(), 50u);
}

template <class T>
T runOn(asio::awaitable<T> work) {
  asio::io_context io;
  std::optional<T> out;
  std::exception_ptr failure;
  // When the coroutine throws, asio passes a default-built value next to the exception, so out is
  // filled on both paths and failure must be checked before the value is used.
  asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, T value) {
    failure = e;
    out = std::move(value);
  });
  // Returns once no work is left, so the handler has run and its captured references were still
  // alive.
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

// Five ids with two repeats must give three calls, in order of first appearance. The flag is true
// for the first call alone, and the throw for b must not stop c.
TEST(Bulk, RunsEachIdOnceInOrderAndSurvivesFailures) {
  std::vector<std::pair<std::string, bool>> calls;
  BulkAction action = [&calls](const std::string& id, bool first) -> asio::awaitable<std::optional<std::string>> {
    calls.emplace_back(id, first);
    // Each action really suspends, so the run has to wait for it.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    if (id == "b") throw std::runtime_error("member b is gone");
    if (id == "c") co_return std::string("replaced an active routine");
    co_return std::nullopt;
  };
  const auto results = runOn(runBulkSequentially({"a", "b", "a", "c", "b"}, action));
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], (std::pair<std::string, bool>{"a", true}));
  EXPECT_EQ(calls[1], (std::pair<std::string, bool>{"b", false}));
  EXPECT_EQ(calls[2], (std::pair<std::string, bool>{"c", false}));
  ASSERT_EQ(results.size(), 3u);
  EXPECT_TRUE(results[0].ok);
  EXPECT_FALSE(results[0].warning);
  EXPECT_FALSE(results[1].ok);
  EXPECT_TRUE(results[1].error);
  EXPECT_EQ(results[1].errorMessage, "member b is gone");
  EXPECT_TRUE(results[2].ok);
  EXPECT_EQ(results[2].warning, "replaced an active routine");

  const auto summary = summarizeBulkResults(results, [](const std::string& id) { return "Member " + id; });
  EXPECT_EQ(summary.kind, "partial");
  EXPECT_EQ(summary.succeeded, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(summary.failed, (std::vector<std::string>{"b"}));
  EXPECT_EQ(summary.failedNames, "Member b");
  EXPECT_EQ(summary.warned, (std::vector<std::string>{"c"}));
  EXPECT_EQ(summary.warnedNames, "Member c");
  // One success is enough to close the dialog; the failed id goes to retryIds.
  EXPECT_TRUE(summary.closeDialog);
  EXPECT_EQ(summary.retryIds, (std::vector<std::string>{"b"}));
}

// An empty run and a run where everything failed both report "none" and keep the dialog open. The
// failures built here carry no exception, so the summary must work from ok alone.
TEST(Bulk, SummaryKinds) {
  auto result = [](std::string id, bool ok) { return BulkResult{std::move(id), ok, std::nullopt, nullptr, ""}; };
  auto name = [](const std::string& id) { return id; };
  const auto none = summarizeBulkResults({}, name);
  EXPECT_EQ(none.kind, "none");
  EXPECT_FALSE(none.closeDialog);
  EXPECT_EQ(summarizeBulkResults({result("x", true), result("y", true)}, name).kind, "all");
  const auto failed = summarizeBulkResults({result("x", false), result("y", false)}, name);
  EXPECT_EQ(failed.kind, "none");
  EXPECT_EQ(failed.failedNames, "x, y");
  EXPECT_FALSE(failed.closeDialog);
}

TEST(Bulk, ToggleSelectionKeepsDisplayOrder) {
  const std::vector<std::string> shown{"a", "b", "c", "d"};
  using V = std::vector<std::string>;
  // The id is added, but the result follows the order of shown, not the order of selection.
  EXPECT_EQ(toggleSelection(shown, {"c"}, "a"), (V{"a", "c"}));
  EXPECT_EQ(toggleSelection(shown, {"c", "a"}, "c"), (V{"a"}));
  EXPECT_EQ(toggleSelection(shown, {"d", "b"}, "zz"), (V{"b", "d"}));    // unknown id: no change
  EXPECT_EQ(toggleSelection(shown, {"gone", "b"}, "a"), (V{"a", "b"}));  // stale id dropped
}

// Spanish pages have no language prefix; unsupported or empty languages fall back to /en. Region
// suffixes and case are ignored, so IT-it gives /it.
TEST(Website, Links) {
  struct Case {
    const char* path;
    const char* language;
    const char* base;
    const char* want;
  };
  for (const Case& c : {
           Case{"privacy", "es", "https://site.test", "https://site.test/privacy"},
           Case{"privacy", "en", "https://site.test/", "https://site.test/en/privacy"},
           Case{"terms", "it", " https://site.test// ", "https://site.test/it/terms"},
           Case{"terms", "IT-it", "https://site.test", "https://site.test/it/terms"},
           Case{"terms", "es_AR", "https://site.test", "https://site.test/terms"},
           Case{"terms", "pt", "https://site.test", "https://site.test/en/terms"},
           Case{"terms", "", "https://site.test", "https://site.test/en/terms"},
       })
    EXPECT_EQ(websiteUrl(c.path, c.language, c.base), c.want) << c.language << " " << c.base;
  // The expected link is built from the configured base, trimmed of trailing slashes as the
  // function does, so the test holds for whatever base is configured.
  std::string base = gym::settings::kWebsiteBaseUrl;
  while (!base.empty() && base.back() == '/') base.pop_back();
  EXPECT_EQ(websiteUrl("privacy", "it"), base + "/it/privacy");
}

}  // namespace
