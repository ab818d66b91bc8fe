// Fuzz target: what the stand-in reads from a request before it reaches the
// database. The text is read as a query string (decoded, split, and parsed as
// a table read: select, filters, order, range) against a small fixed schema,
// and as a JSON body. Nothing may crash, whatever the text.
#include <cstdint>
#include <string>
#include <string_view>

#include "app.hpp"
#include "http_types.hpp"
#include "util/json.hpp"

namespace {

standin::Schema makeSchema() {
  standin::Schema s;
  standin::Table members{"members", {{"id", "uuid"}, {"gym_id", "uuid"}, {"name", "text"}, {"data", "jsonb"}}, {"id"}};
  standin::Table visits{"visits", {{"id", "uuid"}, {"member_id", "uuid"}, {"day", "date"}}, {"id"}};
  s.tables.emplace("members", members);
  s.tables.emplace("visits", visits);
  s.foreignKeys.push_back({"visits_member_id_fkey", "visits", "members", {"member_id"}, {"id"}});
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const standin::Schema schema = makeSchema();
  const std::string text(reinterpret_cast<const char*>(data), size);

  standin::Request req;
  req.method = "GET";
  req.query = text;
  req.params = standin::parseQuery(text);
  req.headers["Range"] = text.substr(0, 32);
  (void)standin::checkTableRead(schema, req, "members");
  (void)standin::urlDecode(text, true);
  (void)standin::splitTopLevel(text, ',');

  auto body = gym::parseJsonOrDiscarded(text);
  if (!body.is_discarded()) (void)standin::Response::json(200, body);
  return 0;
}
