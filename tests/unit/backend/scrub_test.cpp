#include <gtest/gtest.h>

#include "backend/reporting/scrub.hpp"

namespace gym::backend::reporting {
namespace {

struct ScrubCase {
  const char* input;
  const char* expected;
};

TEST(ScrubSecrets, RedactsTokensKeysCredentialsAndAddresses) {
  const ScrubCase cases[] = {
      // JSON Web Token: three parts of at least five characters (the first after "eyJ").
      {"token eyJhbGciOi.eyJzdWIiOiIx.c2lnbmF0dXJl end", "token [redacted] end"},
      {"token eyJhbGc.eyJzdWIiOiIx.c2lnbmF0dXJl end", "token eyJhbGc.eyJzdWIiOiIx.c2lnbmF0dXJl end"},
      {"token eyJhbGciOi.eyJz.c2lnbmF0dXJl end", "token eyJhbGciOi.eyJz.c2lnbmF0dXJl end"},
      // Must start at a word boundary.
      {"xeyJhbGciOi.eyJzdWIiOiIx.c2lnbmF0dXJl", "xeyJhbGciOi.eyJzdWIiOiIx.c2lnbmF0dXJl"},
      // API keys of the publishable and the secret kind, at least eight characters after the prefix.
      {"key=sb_publishable_abcDEF12 ok", "key=[redacted] ok"},
      {"sb_secret_0123456789-_x", "[redacted]"},
      {"sb_secret_short", "sb_secret_short"},
      // Authorisation credentials, scheme in any case, six or more characters.
      {"Authorization: bearer abc.def", "Authorization: [redacted]"},
      {"Authorization: BASIC dXNlcjpwYXNz", "Authorization: [redacted]"},
      {"Authorization: bearer abcde", "Authorization: bearer abcde"},
      // E-mail addresses need a dot-separated domain.
      {"mail ana.maria+gym@club-1.example.com now", "mail [redacted] now"},
      {"user@localhost stays", "user@localhost stays"},
      // Several kinds in one text.
      {"a@b.co Bearer eyJabcdef.ghijklm.nopqrst", "[redacted] Bearer [redacted]"},
  };
  for (const auto& c : cases) EXPECT_EQ(scrubSecrets(c.input), c.expected) << c.input;
}

TEST(ScrubDeep, StopsAtDepthSixAndScrubsTexts) {
  // extra.l1.l2.l3.l4.l5.l6 : the object at depth 6 is replaced.
  Json seven = {{"l1", {{"l2", {{"l3", {{"l4", {{"l5", {{"l6", {{"l7", "x"}}}}}}}}}}}}}};
  Json out = scrubDeep(seven);
  EXPECT_EQ(out["l1"]["l2"]["l3"]["l4"]["l5"]["l6"], "[redacted]");

  Json mixed = {{"mail", "x@y.io"}, {"n", 3}, {"b", true}, {"z", nullptr}, {"list", {"ok", "p@q.org"}}};
  Json m = scrubDeep(mixed);
  EXPECT_EQ(m["mail"], "[redacted]");
  EXPECT_EQ(m["n"], 3);
  EXPECT_EQ(m["b"], true);
  EXPECT_TRUE(m["z"].is_null());
  EXPECT_EQ(m["list"], Json({"ok", "[redacted]"}));

  // A list at depth 6 is replaced too; a text at depth 6 is kept (scrubbed).
  Json arr = Json::array(
      {Json::array({Json::array({Json::array({Json::array({Json::array({"t", Json::array()})})})})})});
  Json a = scrubDeep(arr);
  EXPECT_EQ(a[0][0][0][0][0][0], "t");
  EXPECT_EQ(a[0][0][0][0][0][1], "[redacted]");
}

TEST(ScrubBreadcrumb, HttpCrumbKeepsPathOnlyAndLosesBodies) {
  Json crumb = {{"category", "fetch"},
                {"message", "POST by a@b.io"},
                {"data",
                 {{"url", "https://x.example/rest/v1/t?select=*&token=eyJabcdef.ghijklm.nopqrst#frag"},
                  {"method", "POST"},
                  {"status_code", 201},
                  {"body", "{}"},
                  {"request_body", "x"},
                  {"response_body", "y"},
                  {"requestBody", "z"},
                  {"responseBody", "w"}}}};
  Json out = scrubBreadcrumb(crumb);
  EXPECT_EQ(out["message"], "POST by [redacted]");
  EXPECT_EQ(out["data"], Json({{"url", "https://x.example/rest/v1/t"}, {"method", "POST"}, {"status_code", 201}}));

  // type "http" counts as well; other crumbs keep their data (scrubbed).
  Json typed = {{"type", "http"}, {"data", {{"url", "/a#b"}, {"body", "x"}}}};
  EXPECT_EQ(scrubBreadcrumb(typed)["data"], Json({{"url", "/a"}}));
  Json ui = {{"category", "ui.click"}, {"data", {{"url", "/a?q=1"}, {"body", "b@c.de"}}}};
  EXPECT_EQ(scrubBreadcrumb(ui)["data"], Json({{"url", "/a?q=1"}, {"body", "[redacted]"}}));
}

TEST(ScrubEvent, ReducesUserAndRequestAndScrubsEverythingElse) {
  Json event = {
      {"message", "failed for a@b.io"},
      {"user", {{"id", "u-1"}, {"email", "a@b.io"}, {"username", "Ana"}, {"ip_address", "1.2.3.4"}}},
      {"request",
       {{"url", "https://h.example/p?token=secret#x"},
        {"method", "GET"},
        {"headers", {{"Authorization", "Bearer abcdefgh"}}},
        {"cookies", "c=1"},
        {"query_string", "a=1"},
        {"data", "{}"}}},
      {"exception",
       {{"values",
         {{{"type", "Error"},
           {"value", "bad token eyJabcdef.ghijklm.nopqrst"},
           {"stacktrace", {{"frames", Json::array()}}}}}}}},
      {"extra", {{"who", "x@y.io"}}},
      {"contexts", {{"react", {{"componentStack", "at A (mail c@d.io)"}}}}},
      {"breadcrumbs", {{{"category", "xhr"}, {"data", {{"url", "/q?x=1"}, {"body", "s"}}}}}},
      {"level", "error"},
  };
  Json out = scrubEvent(event);
  EXPECT_EQ(out["message"], "failed for [redacted]");
  EXPECT_EQ(out["user"], Json({{"id", "u-1"}}));
  EXPECT_EQ(out["request"], Json({{"url", "https://h.example/p"}, {"method", "GET"}}));
  EXPECT_EQ(out["exception"]["values"][0]["value"], "bad token [redacted]");
  EXPECT_EQ(out["exception"]["values"][0]["type"], "Error");
  EXPECT_TRUE(out["exception"]["values"][0].contains("stacktrace"));
  EXPECT_EQ(out["extra"]["who"], "[redacted]");
  EXPECT_EQ(out["contexts"]["react"]["componentStack"], "at A (mail [redacted])");
  EXPECT_EQ(out["breadcrumbs"][0]["data"], Json({{"url", "/q"}}));
  EXPECT_EQ(out["level"], "error");

  // A user without an id becomes an empty user.
  EXPECT_EQ(scrubEvent(Json{{"user", {{"email", "a@b.io"}}}})["user"], Json::object());
}

}  // namespace
}  // namespace gym::backend::reporting
