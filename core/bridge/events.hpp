#pragma once
// Host events and state publication towards the page(s).
//
// A page listens with "plugin:event|listen" {event, target, handler}; each emit
// then calls that page's callback `handler` with {event, id, payload}. Events
// named "store://<storeName>" are state: the latest snapshot is kept and a new
// listener gets it at once; publishState() coalesces snapshots to at most one
// delivery per event-loop turn.
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "bridge/router.hpp"

namespace gym::bridge {

class EventHub {
 public:
  // Transport hook: call page `page`'s callback `callbackId` with one message,
  // given as JSON text. An event's payload is serialised once for all its
  // listeners (a state can hold thousands of rows).
  using Deliver = std::function<void(int page, long long callbackId, const std::string& message)>;
  // Runs a function later on the core loop (used to coalesce state snapshots).
  using Post = std::function<void(std::function<void()>)>;

  // `asciiOnly` writes every non-ASCII character of the text as an escape.
  void setDeliver(Deliver deliver, bool asciiOnly = false) {
    deliver_ = std::move(deliver);
    asciiOnly_ = asciiOnly;
  }
  void setPost(Post post) { post_ = std::move(post); }

  long long listen(int page, const std::string& event, long long handler);
  void unlisten(const std::string& event, long long eventId);
  void dropPage(int page);

  void emit(const std::string& event, const Json& payload);
  // Sends one message on a page channel ("__CHANNEL__:<id>").
  void sendToChannel(int page, long long channelId, const Json& message);

  // Latest-value state event, coalesced per loop turn.
  void publishState(const std::string& event, Json snapshot);
  // The same for a state its store has already written as JSON text (valid
  // UTF-8): kept and sent as it is, with no tree to build, copy or serialise.
  // In-core taps and currentState() read it parsed.
  void publishStateText(const std::string& event, std::string text);
  std::optional<Json> currentState(const std::string& event) const;

  std::size_t listenerCount(const std::string& event) const;

  // In-core listeners of an event (the core's own modules, e.g. browser
  // sign-in waiting for its deep link). Called on the core loop at each emit.
  using Tap = std::function<void(const Json& payload)>;
  long long tap(const std::string& event, Tap fn);
  void untap(long long id);

 private:
  struct Listener {
    int page;
    std::string event;
    long long handler;
  };
  std::string text(const Json& value, std::size_t sizeHint = 0) const;
  void deliverTo(long long eventId, const Listener& l, const std::string& payloadText);
  void emitText(const std::string& event, const std::string& payloadText);
  void stateChanged(const std::string& event);
  void flushStates();

  Deliver deliver_;
  bool asciiOnly_ = false;
  Post post_;
  long long nextId_ = 1;
  std::map<long long, Listener> listeners_;
  std::map<long long, std::pair<std::string, Tap>> taps_;
  std::map<std::string, Json> states_;
  std::map<std::string, std::string> textStates_;  // states published as text (never also in states_)
  std::map<std::string, std::size_t> textSizes_;   // an event's last payload text, for the next one's room
  std::set<std::string> dirty_;
  bool flushScheduled_ = false;
};

// JSON text with every non-ASCII character written as its escape (an invalid
// UTF-8 byte as U+FFFD), as the serialiser writes it when asked for ASCII.
std::string asciiEscaped(const std::string& text);

// Parses "__CHANNEL__:<id>"; nullopt when the value is not a channel.
std::optional<long long> parseChannel(const Json& value);

// Adds "plugin:event|listen" and "plugin:event|unlisten" to the router.
void addEventCommands(Router& router, EventHub& hub);

}  // namespace gym::bridge
