/*
 * Checks how a page's command reaches its handler and how state changes reach the page's
 * listeners. The Router takes an identifier, arguments and a Caller, and answers through a Reply,
 * whether the handler returns, throws or is a coroutine. The EventHub keeps the latest state of
 * each event, hands it to listeners as ready JSON text, and can put off delivery through a post
 * function. Tests supply the deliver and post functions themselves, so they decide when a turn
 * ends.
 */
#include <gtest/gtest.h>

#include "bridge/events.hpp"
#include "bridge/router.hpp"

using namespace gym::bridge;

namespace {
// called tells a reply that never came from a rejection, as ok is false in both cases.
struct Outcome {
  bool called = false;
  bool ok = false;
  Json value;
};
// The reply keeps a reference to the outcome, so the outcome has to outlive the call and, for
// coroutine handlers, the io.run() after it.
Reply capture(Outcome& o) {
  return Reply([&o](bool ok, Json v) {
    o.called = true;
    o.ok = ok;
    o.value = std::move(v);
  });
}
Caller mainLocal() {
  Caller c;
  c.window = "main";
  c.local = true;
  return c;
}
}  // namespace

TEST(Router, GrantedCommandRunsAndOthersAreRefusedAlike) {
  Router r;
  // expose() makes a command callable from the page, while add() on the next line registers a
  // handler without a grant. The second one is therefore refused although it exists.
  r.expose("plugin:app|identifier", [](const Json&, const Caller&, Reply reply) { reply.resolve("id"); });
  r.add("plugin:dialog|confirm", [](const Json&, const Caller&, Reply reply) { reply.resolve(true); });

  Outcome granted, ungranted, missing;
  r.invoke("plugin:app|identifier", Json::object(), mainLocal(), capture(granted));
  r.invoke("plugin:dialog|confirm", Json::object(), mainLocal(), capture(ungranted));
  r.invoke("plugin:nope|nothing", Json::object(), mainLocal(), capture(missing));

  EXPECT_TRUE(granted.ok);
  EXPECT_EQ(granted.value, "id");
  ASSERT_TRUE(ungranted.called);
  EXPECT_FALSE(ungranted.ok);
  ASSERT_TRUE(missing.called);
  EXPECT_FALSE(missing.ok);
  // Refused and missing differ only by the identifier they name.
  EXPECT_EQ(ungranted.value.get<std::string>().find(Router::kRefused), 0u);
  // Position 0 means that the message starts with the refusal text.
  EXPECT_EQ(missing.value.get<std::string>().find(Router::kRefused), 0u);
}

TEST(Router, RemoteOriginOrOtherWindowIsRefused) {
  Router r;
  r.expose("plugin:app|identifier", [](const Json&, const Caller&, Reply reply) { reply.resolve("id"); });
  // Each caller differs from the accepted one in a single field, so the test fails if either check
  // is dropped.
  Caller remote = mainLocal();
  remote.local = false;
  Caller other = mainLocal();
  other.window = "other";
  for (const auto& c : {remote, other}) {
    Outcome o;
    r.invoke("plugin:app|identifier", Json::object(), c, capture(o));
    EXPECT_FALSE(o.ok);
  }
}

TEST(Router, HandlerExceptionRejectsWithEncodedError) {
  Router r;
  // The handler throws without touching its Reply. The router has to turn that into a rejection,
  // or the page would wait for an answer forever.
  r.expose("plugin:x|boom", [](const Json&, const Caller&, Reply) { throw std::runtime_error("bad"); });
  Outcome o;
  r.invoke("plugin:x|boom", Json::object(), mainLocal(), capture(o));
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.value["message"], "bad");
  EXPECT_EQ(o.value["name"], "Error");
}

TEST(EventHub, EveryListenerGetsTheSameTextOfAPayload) {
  struct Case {
    bool asciiOnly;
    const char* name;
    const char* payloadText;
  };
  for (const Case& c :
       {Case{false, "Ñandú", "{\"name\":\"Ñandú\"}"}, Case{true, "Ñandú", "{\"name\":\"\\u00d1and\\u00fa\"}"},
        Case{false, "bad \xff byte", "{\"name\":\"bad \xEF\xBF\xBD byte\"}"}}) {
    // No post function is set on this hub, so publishState delivers before it returns.
    EventHub hub;
    std::vector<std::pair<long long, std::string>> sent;
    hub.setDeliver([&](int, long long callback, const std::string& text) { sent.emplace_back(callback, text); },
                   c.asciiOnly);
    const long long first = hub.listen(1, "store://x", 7);
    const long long second = hub.listen(2, "store://x", 9);
    hub.publishState("store://x", Json{{"name", c.name}});
    ASSERT_EQ(sent.size(), 2u) << c.payloadText;
    // The payload text is the same for both listeners, but each message carries the id that
    // listen() returned to that listener. The callback number 7 travels beside the text, not in
    // it.
    EXPECT_EQ(sent[0], std::make_pair(7LL, "{\"event\":\"store://x\",\"id\":" + std::to_string(first) +
                                               ",\"payload\":" + c.payloadText + "}"));
    EXPECT_EQ(sent[1].second,
              "{\"event\":\"store://x\",\"id\":" + std::to_string(second) + ",\"payload\":" + c.payloadText + "}");
  }
}

TEST(EventHub, StateIsReplayedToNewListenersAndCoalesced) {
  EventHub hub;
  std::vector<std::function<void()>> posted;
  // Collects the posted work instead of running it, so that the test can publish twice within one
  // turn.
  hub.setPost([&](std::function<void()> fn) { posted.push_back(std::move(fn)); });
  std::vector<Json> seen;
  hub.setDeliver([&](int, long long, const std::string& text) { seen.push_back(Json::parse(text)); });

  hub.listen(1, "store://x", 7);
  hub.publishState("store://x", Json{{"n", 1}});
  hub.publishState("store://x", Json{{"n", 2}});
  // Two publishes queue one delivery. It reads the state when it runs, so n is 2 and the value 1
  // is never sent.
  ASSERT_EQ(posted.size(), 1u);
  posted[0]();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["payload"]["n"], 2);

  hub.listen(2, "store://x", 9);  // late listener gets the snapshot at once
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1]["payload"]["n"], 2);
}

TEST(EventHub, AStateWrittenAsTextIsSentAsTheSerialiserWouldWriteIt) {
  // The ASCII form equals the serialiser's own, whatever the characters.
  for (const char* name : {"plain", "Ñandú", "emoji \xF0\x9F\x8F\x8B end", "bad \xff byte", "cut \xE2\x82",
                           "surrogate \xED\xA0\x80", "quote \" \\ tab\t"}) {
    // The bad bytes are already replaced in this UTF-8 form, so asciiEscaped only has valid
    // characters to escape. Its result must equal what the serialiser writes when asked for ASCII
    // directly.
    const Json value{{"name", name}};
    const std::string utf8 = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    EXPECT_EQ(asciiEscaped(utf8), value.dump(-1, ' ', true, Json::error_handler_t::replace)) << name;
  }

  EventHub hub;
  std::vector<std::function<void()>> posted;
  hub.setPost([&](std::function<void()> fn) { posted.push_back(std::move(fn)); });
  std::vector<std::string> sent;
  hub.setDeliver([&](int, long long, const std::string& text) { sent.push_back(text); }, /*asciiOnly=*/true);
  std::vector<Json> tapped;
  // A tap gets a parsed value even when the state was published as text, and it runs once for the
  // coalesced delivery.
  hub.tap("store://rows", [&](const Json& payload) { tapped.push_back(payload); });
  const long long id = hub.listen(1, "store://rows", 7);

  // A tree and then text in one turn: the text wins, sent once.
  hub.publishState("store://rows", Json{{"n", 1}});
  hub.publishStateText("store://rows", R"({"n":2,"name":"Ñu"})");
  ASSERT_EQ(posted.size(), 1u);
  posted[0]();
  const std::string expected = "{\"n\":2,\"name\":\"\\u00d1u\"}";
  EXPECT_EQ(sent, std::vector<std::string>{R"({"event":"store://rows","id":)" + std::to_string(id) + R"(,"payload":)" +
                                           expected + "}"});
  ASSERT_EQ(tapped.size(), 1u);
  EXPECT_EQ(tapped[0]["name"], "Ñu");
  // The stored text is parsed back on request, so callers see the same kind of value whichever way
  // the state was published.
  EXPECT_EQ(hub.currentState("store://rows"), (Json{{"n", 2}, {"name", "Ñu"}}));

  // A late listener gets the text; a tree published later replaces it.
  hub.listen(2, "store://rows", 9);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[1].find(expected), std::string::npos);
  hub.publishState("store://rows", Json{{"n", 3}});
  // The first delivery has run, so this later publish queued a second one instead of joining it.
  posted.at(1)();
  EXPECT_EQ(hub.currentState("store://rows"), (Json{{"n", 3}}));
  EXPECT_EQ(Json::parse(sent.back())["payload"], (Json{{"n", 3}}));
}

TEST(EventHub, ChannelIdsParseOnlyFromTheirForm) {
  // The prefix has to be followed by a whole number: 42 is accepted, 4x is not, and neither is a
  // number without the prefix.
  EXPECT_EQ(parseChannel(Json("__CHANNEL__:42")), 42);
  EXPECT_FALSE(parseChannel(Json("__CHANNEL__:4x")).has_value());
  EXPECT_FALSE(parseChannel(Json("42")).has_value());
}

#include <boost/asio/io_context.hpp>

#include "bridge/async.hpp"

TEST(Router, CoroutineHandlersResolveAndReject) {
  boost::asio::io_context io;
  Router r;
  // coHandler starts the coroutine on the given executor, resolves the reply with the value it
  // returns and rejects it if it throws.
  r.expose("plugin:x|double", coHandler(io.get_executor(), [](Json args, Caller) -> boost::asio::awaitable<Json> {
             co_return args.at("n").get<int>() * 2;
           }));
  Outcome good, bad;
  r.invoke("plugin:x|double", Json{{"n", 21}}, mainLocal(), capture(good));
  // Without n, args.at() throws inside the coroutine, and that exception has to come back as a
  // rejection instead of escaping from io.run().
  r.invoke("plugin:x|double", Json::object(), mainLocal(), capture(bad));
  io.run();
  EXPECT_TRUE(good.ok);
  EXPECT_EQ(good.value, 42);
  EXPECT_TRUE(bad.called);
  EXPECT_FALSE(bad.ok);
}
