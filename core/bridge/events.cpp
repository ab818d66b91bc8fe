/*
 * Delivers events to page callbacks and to in-core taps, and keeps the latest snapshot of each
 * state event. A publish stores the snapshot, marks the event dirty and schedules one flush; the
 * flush then sends it through emit or emitText, depending on whether it was kept as a tree or as
 * text. Both paths serialise or escape the payload once and let deliverTo wrap it for each
 * listener. Listeners and taps draw their ids from one counter, so an id belongs to one or the
 * other.
 */
#include "bridge/events.hpp"

#include <spdlog/spdlog.h>

namespace gym::bridge {

std::string asciiEscaped(const std::string& text) {
  // Outside strings JSON text is ASCII, so every other byte belongs to a
  // string's UTF-8 and becomes its \uXXXX escape (a pair above U+FFFF).
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  auto escape = [&out](unsigned code) {
    static const char* digits = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += digits[(code >> shift) & 0xF];
  };
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char b = bytes[i];
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    const int length = b >= 0xF0 && b < 0xF5 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 0;
    unsigned code = length == 4 ? b & 0x07u : length == 3 ? b & 0x0Fu : b & 0x1Fu;
    // The length check comes first, so a sequence cut off by the end of the text is never read
    // past its last byte.
    bool valid = length != 0 && i + length <= n;
    for (int k = 1; valid && k < length; ++k) {
      const unsigned char c = bytes[i + k];
      valid = (c & 0xC0) == 0x80;
      code = (code << 6) | (c & 0x3Fu);
    }
    // Refuses code points written in more bytes than they need, and encoded surrogates. E0 80 80
    // decodes to 0, which is below 0x800, so it is invalid.
    if (valid && ((length == 3 && (code < 0x800 || (code >= 0xD800 && code < 0xE000))) ||
                  (length == 4 && (code < 0x10000 || code > 0x10FFFF))))
      valid = false;
    if (!valid) {
      escape(0xFFFD);
      // Skip only the one bad byte, so that valid text right after it is still read. E0 80 80
      // therefore gives three U+FFFD escapes, one for each byte.
      ++i;
      continue;
    }
    if (code >= 0x10000) {
      // Splits the code into a surrogate pair. U+1F600 leaves 0xF600: the upper ten bits, 0x3D,
      // give d83d and the lower ten, 0x200, give de00.
      code -= 0x10000;
      escape(0xD800 + (code >> 10));
      escape(0xDC00 + (code & 0x3FF));
    } else {
      escape(code);
    }
    i += length;
  }
  return out;
}

// The current state is delivered before the id is returned, so the page's callback can run before
// the page knows its id. If a flush is still pending, the new listener gets the same snapshot
// again when it runs.
long long EventHub::listen(int page, const std::string& event, long long handler) {
  long long id = nextId_++;
  listeners_[id] = Listener{page, event, handler};
  auto st = states_.find(event);
  if (st != states_.end() && deliver_) deliverTo(id, listeners_[id], text(st->second));
  auto written = textStates_.find(event);
  if (written != textStates_.end() && deliver_)
    deliverTo(id, listeners_[id], asciiOnly_ ? asciiEscaped(written->second) : written->second);
  return id;
}

void EventHub::unlisten(const std::string& event, long long eventId) {
  auto it = listeners_.find(eventId);
  // Both the id and the event name must match; otherwise nothing is removed.
  if (it != listeners_.end() && it->second.event == event) listeners_.erase(it);
}

void EventHub::dropPage(int page) {
  std::erase_if(listeners_, [page](const auto& kv) { return kv.second.page == page; });
}

std::string EventHub::text(const Json& value, std::size_t sizeHint) const {
  // As Json::dump, into room reserved up front: a state of a few megabytes
  // would otherwise be copied at every doubling of the text.
  std::string out;
  out.reserve(sizeHint);
  // The replace handler writes invalid UTF-8 as U+FFFD, where the default one would throw and lose
  // the whole message.
  nlohmann::detail::serializer<Json> writer(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
                                            Json::error_handler_t::replace);
  writer.dump(value, false, asciiOnly_, 0);
  return out;
}

// {"event", "id", "payload"} around the payload's text.
void EventHub::deliverTo(long long eventId, const Listener& l, const std::string& payloadText) {
  if (!deliver_) return;
  // The event name goes through text() to be quoted and escaped, but the payload is inserted as it
  // is, so it must already be JSON text in the form the transport needs.
  std::string message = "{\"event\":" + text(Json(l.event)) + ",\"id\":" + std::to_string(eventId) + ",\"payload\":";
  message.reserve(message.size() + payloadText.size() + 1);
  message += payloadText;
  message += '}';
  deliver_(l.page, l.handler, message);
}

void EventHub::emit(const std::string& event, const Json& payload) {
  // Copy first: a delivery may (synchronously) unlisten.
  std::vector<std::pair<long long, Listener>> targets;
  for (const auto& [id, l] : listeners_)
    if (l.event == event) targets.emplace_back(id, l);
  if (!targets.empty() && deliver_) {
    std::size_t& lastSize = textSizes_[event];
    // Reserves the previous size plus an eighth: after a payload of 8000 bytes, the next one gets
    // room for 9000. The first emit has no hint.
    const std::string payloadText = text(payload, lastSize + lastSize / 8);
    lastSize = payloadText.size();
    for (const auto& [id, l] : targets) deliverTo(id, l, payloadText);
  }
  // Taps are copied for the same reason as the listeners: one may remove itself or add another
  // while it runs. They run after the page deliveries and get the payload as a tree.
  std::vector<Tap> taps;
  for (const auto& [id, t] : taps_)
    if (t.first == event) taps.push_back(t.second);
  for (const auto& fn : taps) fn(payload);
}

void EventHub::emitText(const std::string& event, const std::string& payloadText) {
  std::vector<std::pair<long long, Listener>> targets;
  for (const auto& [id, l] : listeners_)
    if (l.event == event) targets.emplace_back(id, l);
  if (!targets.empty() && deliver_) {
    const std::string escaped = asciiOnly_ ? asciiEscaped(payloadText) : std::string();
    for (const auto& [id, l] : targets) deliverTo(id, l, asciiOnly_ ? escaped : payloadText);
  }
  std::vector<Tap> taps;
  for (const auto& [id, t] : taps_)
    if (t.first == event) taps.push_back(t.second);
  // Parse only when a tap needs the tree; pages are served from the text alone. Text that does not
  // parse reaches the taps as a discarded value, not as an exception.
  if (taps.empty()) return;
  const Json payload = Json::parse(payloadText, nullptr, false);
  for (const auto& fn : taps) fn(payload);
}

long long EventHub::tap(const std::string& event, Tap fn) {
  long long id = nextId_++;
  taps_[id] = {event, std::move(fn)};
  return id;
}

void EventHub::untap(long long id) { taps_.erase(id); }

void EventHub::sendToChannel(int page, long long channelId, const Json& message) {
  if (deliver_) deliver_(page, channelId, text(message));
}

void EventHub::publishState(const std::string& event, Json snapshot) {
  // An event's state lives in one map at a time. If the old text stayed, flushStates() would
  // prefer it and send it instead of the new snapshot.
  textStates_.erase(event);
  states_[event] = std::move(snapshot);
  stateChanged(event);
}

void EventHub::publishStateText(const std::string& event, std::string text) {
  states_.erase(event);
  textStates_[event] = std::move(text);
  stateChanged(event);
}

void EventHub::stateChanged(const std::string& event) {
  dirty_.insert(event);
  // Without a post hook each publish is delivered at once, inside the publishing call.
  if (!post_) {
    flushStates();
    return;
  }
  // A flush is already queued and will read the maps when it runs, so three publishes before it
  // give one delivery, with the third snapshot.
  if (flushScheduled_) return;
  flushScheduled_ = true;
  post_([this] { flushStates(); });
}

void EventHub::flushStates() {
  // Cleared before delivering, so that a publish made during a delivery queues a new flush instead
  // of being forgotten.
  flushScheduled_ = false;
  // Taken out of the member first: a publish during the loop inserts into dirty_, not into the set
  // being walked.
  auto dirty = std::move(dirty_);
  dirty_.clear();
  for (const auto& event : dirty) {
    auto written = textStates_.find(event);
    if (written != textStates_.end())
      emitText(event, written->second);
    else
      emit(event, states_[event]);
  }
}

std::optional<Json> EventHub::currentState(const std::string& event) const {
  auto it = states_.find(event);
  if (it != states_.end()) return it->second;
  auto written = textStates_.find(event);
  if (written == textStates_.end()) return std::nullopt;
  return Json::parse(written->second, nullptr, false);
}

std::size_t EventHub::listenerCount(const std::string& event) const {
  std::size_t n = 0;
  for (const auto& [id, l] : listeners_) n += l.event == event;
  return n;
}

std::optional<long long> parseChannel(const Json& value) {
  static const std::string prefix = "__CHANNEL__:";
  if (value.is_number_integer()) return value.get<long long>();
  if (!value.is_string()) return std::nullopt;
  const auto& s = value.get_ref<const std::string&>();
  if (s.rfind(prefix, 0) != 0) return std::nullopt;
  try {
    std::size_t used = 0;
    long long id = std::stoll(s.substr(prefix.size()), &used);
    // The whole rest must be the number: "__CHANNEL__:12" gives 12, but "__CHANNEL__:12x" uses 2
    // of 3 characters and is refused. Missing digits and overflow make stoll throw, which also
    // ends as nullopt.
    if (used != s.size() - prefix.size()) return std::nullopt;
    return id;
  } catch (...) {
    return std::nullopt;
  }
}

// These use add(), which grants nothing; the grant table lists both commands. An exception thrown
// here becomes a rejection in Router::invoke. The lambdas hold `hub` by reference, so it must
// outlive the router's handlers.
void addEventCommands(Router& router, EventHub& hub) {
  router.add("plugin:event|listen", [&hub](const Json& args, const Caller& caller, Reply reply) {
    if (!args.contains("event") || !args["event"].is_string()) throw std::invalid_argument("missing event name");
    auto handler = parseChannel(args.value("handler", Json()));
    if (!handler) throw std::invalid_argument("missing handler");
    reply.resolve(hub.listen(caller.page, args["event"].get<std::string>(), *handler));
  });
  router.add("plugin:event|unlisten", [&hub](const Json& args, const Caller&, Reply reply) {
    // Ids start at 1, so the default 0 matches no listener and a call without an id changes
    // nothing.
    hub.unlisten(args.value("event", std::string()), args.value("eventId", 0LL));
    reply.resolve(nullptr);
  });
}

}  // namespace gym::bridge
