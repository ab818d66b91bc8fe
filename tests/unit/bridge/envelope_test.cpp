// The page's invocation text as the transports read it, and the nesting bound
// every JSON text from outside the process goes through.
#include <gtest/gtest.h>

#include <string>

#include "bridge/envelope.hpp"
#include "util/json.hpp"

namespace gym::bridge {
namespace {

// Wraps the number 1 in depth pairs of brackets: nested(2) gives [[1]], and with the object
// arguments {"a":{"a":1}}.
std::string nested(std::size_t depth, const std::string& open = "[", const std::string& close = "]") {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += open;
  s += "1";
  for (std::size_t i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(JsonDepth, TheBoundCountsOnlyBracketsOutsideStrings) {
  struct Case {
    const char* what;
    std::string text;
    bool within;
  };
  // The siblings row reaches the bound twice, one outer bracket plus kMaxJsonDepth - 1 inside, and
  // passes because the depth falls back between the two. The row of leading closers would go wrong
  // if the count dropped below zero.
  const std::vector<Case> cases = {
      {"at the bound", nested(kMaxJsonDepth), true},
      {"one past the bound", nested(kMaxJsonDepth + 1), false},
      {"objects count too", nested(kMaxJsonDepth + 1, "{\"a\":", "}"), false},
      {"brackets inside a string", "[\"" + std::string(1000, '[') + "\"]", true},
      {"an escaped quote keeps the string open",
       R"(["\"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["])", true},
      {"closing brackets do not go below zero", std::string(1000, ']') + nested(kMaxJsonDepth), true},
      {"unclosed and deep", std::string(100000, '['), false},
      {"siblings do not add up", "[" + nested(kMaxJsonDepth - 1) + "," + nested(kMaxJsonDepth - 1) + "]", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jsonDepthExceededAt(c.text) == std::string_view::npos, c.within) << c.what;
    // Rows within the bound stop here, since the one that starts with closing brackets is not
    // valid JSON and only its depth can be judged.
    if (c.within) continue;
    // Both ways of parsing have to apply the bound: this one reports a discarded value, while
    // parseJson throws.
    EXPECT_TRUE(parseJsonOrDiscarded(c.text).is_discarded()) << c.what;
    try {
      parseJson(c.text);
      ADD_FAILURE() << c.what << ": parsed";
    } catch (const nlohmann::json::parse_error& e) {
      EXPECT_NE(std::string(e.what()).find("nested deeper than 64 levels"), std::string::npos) << e.what();
    }
  }
  // Text exactly at the bound still parses and prints back unchanged.
  EXPECT_EQ(parseJson(nested(kMaxJsonDepth)).dump(), nested(kMaxJsonDepth));
  // The ordered parser keeps b before a, where the library's default object type would sort the
  // keys.
  EXPECT_EQ(parseOrderedJson(R"({"b":1,"a":2})").dump(), R"({"b":1,"a":2})");
}

TEST(Envelope, ReadsTheInvocationAndRefusesWhatIsNotOne) {
  std::string error;
  auto e = parseEnvelope(
      R"({"cmd":"plugin:fs|write_text_file","args":{"x":1},"headers":{"path":"%2Ftmp%2Fa.csv","n":2},"body":"a;b"})",
      error);
  ASSERT_TRUE(e) << error;
  EXPECT_EQ(e->cmd, "plugin:fs|write_text_file");
  EXPECT_EQ(e->args, (Json{{"x", 1}}));
  // The header n has the number 2 as its value and is dropped without failing the whole request.
  EXPECT_EQ(e->headers, (std::map<std::string, std::string>{{"path", "%2Ftmp%2Fa.csv"}})) << "only text headers";
  EXPECT_EQ(e->body, "a;b");
  auto bare = parseEnvelope(R"({"cmd":"plugin:app|identifier"})", error);
  ASSERT_TRUE(bare);
  // Arguments that are left out read as an empty object, so a handler can look up keys without a
  // null check.
  EXPECT_EQ(bare->args, Json::object());

  struct Case {
    const char* what;
    std::string text;
    const char* error;
  };
  // Excess depth gets its own reason in the message; the other rows share the plain one. The last
  // row puts the nesting in a header, as the bound covers the whole text and not just args.
  for (const Case& c : std::vector<Case>{
           {"not JSON", "{not json", "malformed bridge request"},
           {"not an object", R"(["plugin:app|identifier"])", "malformed bridge request"},
           {"no command", R"({"args":{}})", "malformed bridge request"},
           {"a command that is not text", R"({"cmd":7})", "malformed bridge request"},
           {"arguments nested 100,000 deep", R"({"cmd":"plugin:app|identifier","args":)" + nested(100000) + "}",
            "malformed bridge request: JSON nested deeper than 64 levels"},
           {"a header nested deep", R"({"cmd":"x","headers":{"h":)" + nested(200, "{\"a\":", "}") + "}}",
            "malformed bridge request: JSON nested deeper than 64 levels"},
       }) {
    EXPECT_FALSE(parseEnvelope(c.text, error)) << c.what;
    EXPECT_EQ(error, c.error) << c.what;
  }
}

TEST(Envelope, QueryParameters) {
  struct Case {
    const char* target;
    const char* name;
    const char* value;
  };
  // The whole name has to match, so tokens=1 is passed over and token=2 is found. A missing
  // parameter and one without a value both give an empty string. Broken escapes such as %4 are
  // kept as written, whereas percentDecode in the platform code throws on them.
  for (const Case& c : std::vector<Case>{
           {"/bridge/ws?token=abc", "token", "abc"},
           {"/bridge/ws?x=1&token=a%2Fb", "token", "a/b"},
           {"/bridge/ws?tokens=1&token=2", "token", "2"},
           {"/bridge/ws?token", "token", ""},
           {"/bridge/ws", "token", ""},
           {"/bridge/ws?token=%4", "token", "%4"},
           {"/bridge/ws?token=%zz%", "token", "%zz%"},
           {"/bridge/ws?token=%41", "token", "A"},
       })
    EXPECT_EQ(queryParam(c.target, c.name), c.value) << c.target;
}

}  // namespace
}  // namespace gym::bridge
