/*
 * Exposes the desktop services to the page as named bridge commands. Each handler checks its JSON
 * arguments, calls one member of the Platform and resolves the reply; bad arguments throw before
 * the service is touched. Saving a file takes two commands that share the set of saved paths: the
 * dialog records the path the user chose, and the write command accepts only a path in that set.
 */
#include "platform/plugins.hpp"

#include <boost/asio/post.hpp>
#include <spdlog/spdlog.h>

#include "gym/build_settings.hpp"
#include "util/error.hpp"

namespace gym::platform {

using bridge::Caller;
using bridge::Json;
using bridge::Reply;

namespace {

// Missing, null and wrongly typed values are all reported as missing; an empty string is accepted.
std::string requireString(const Json& args, const char* key) {
  if (!args.is_object() || !args.contains(key) || !args[key].is_string())
    throw std::invalid_argument(std::string("missing argument: ") + key);
  return args[key].get<std::string>();
}

// Lenient, because all options are optional: with nothing usable it returns an empty request, and
// filters that are not objects are skipped.
SaveRequest parseSaveRequest(const Json& args) {
  SaveRequest req;
  if (!args.is_object()) return req;
  const Json options = args.value("options", Json::object());
  if (!options.is_object()) return req;
  // `options` is const, and indexing a const JSON object with an absent key is undefined, so
  // `contains` has to come first.
  if (options.contains("defaultPath") && options["defaultPath"].is_string())
    req.defaultPath = options["defaultPath"].get<std::string>();
  if (options.contains("filters") && options["filters"].is_array()) {
    for (const auto& f : options["filters"]) {
      if (!f.is_object()) continue;
      SaveFilter filter;
      filter.name = f.value("name", std::string());
      if (f.contains("extensions") && f["extensions"].is_array())
        for (const auto& e : f["extensions"])
          if (e.is_string()) filter.extensions.push_back(e.get<std::string>());
      req.filters.push_back(std::move(filter));
    }
  }
  return req;
}

}  // namespace

// Handlers keep the raw Platform pointer and read its members when a command runs. The Platform
// must therefore outlive them, and its members must be filled by then; the other parts of `ctx`
// that they need are copied.
void registerDesktopPlugins(bridge::Router& router, const PluginContext& ctx) {
  Platform* p = ctx.platform;
  auto executor = ctx.executor;

  // Plug-ins in their registration order: deep links (event only, no command),
  // opener, notifications, dialogs, file system, shell, updater (commands added
  // by the updater module), process, SQL (commands added by the database module).
  router.add("plugin:opener|open_url", [p](const Json& args, const Caller&, Reply reply) {
    p->opener->open(requireString(args, "url"));
    reply.resolve(nullptr);
  });

  router.add("plugin:notification|is_permission_granted", [p](const Json&, const Caller&, Reply reply) {
    auto granted = p->notifier->permissionGranted();
    // Undecided is sent as null, so the page can tell it from a refusal.
    reply.resolve(granted ? Json(*granted) : Json(nullptr));
  });
  router.add("plugin:notification|request_permission",
             [p](const Json&, const Caller&, Reply reply) { reply.resolve(p->notifier->requestPermission()); });
  router.add("plugin:notification|permission_state", [p](const Json&, const Caller&, Reply reply) {
    auto granted = p->notifier->permissionGranted();
    // Gives the same three-way answer as text: no value is "prompt", true is "granted" and false
    // is "denied".
    reply.resolve(!granted ? "prompt" : (*granted ? "granted" : "denied"));
  });
  router.add("plugin:notification|notify", [p](const Json& args, const Caller&, Reply reply) {
    Json options = args.is_object() ? args.value("options", Json::object()) : Json::object();
    if (!options.is_object() || !options.contains("title") || !options["title"].is_string())
      throw std::invalid_argument("a notification needs a title");
    // A missing body, or one that is not a string, becomes empty text; only the title is required.
    std::string body = options.contains("body") && options["body"].is_string() ? options["body"].get<std::string>()
                                                                               : "";
    p->notifier->notify(options["title"].get<std::string>(), body);
    reply.resolve(nullptr);
  });

  // The reply stays open until the panel finishes, so the callback holds its own copy of it.
  router.add("plugin:dialog|save", [p, executor, saved = ctx.savedPaths](const Json& args, const Caller&, Reply reply) {
    p->saveDialog->save(parseSaveRequest(args),
                        [executor, saved, reply](std::optional<std::string> path, std::exception_ptr error) {
                          // The panel may call back on any thread; posting moves the work on the
                          // saved paths and the reply to the executor.
                          boost::asio::post(executor, [saved, reply, path = std::move(path), error] {
                            if (error) return reply.fail(error);
                            // Recorded before the reply, so the page can write as soon as it
                            // learns the path. A cancelled panel adds nothing and resolves to
                            // null.
                            if (path) saved->add(*path);
                            reply.resolve(path ? Json(*path) : Json(nullptr));
                          });
                        });
  });

  // The text travels as the request body and the path as a percent-encoded header:
  // "/tmp/a%20b.csv" is decoded to "/tmp/a b.csv" and must then be found in the saved paths.
  router.add("plugin:fs|write_text_file", [p, saved = ctx.savedPaths](const Json&, const Caller& caller, Reply reply) {
    auto it = caller.headers.find("path");
    if (it == caller.headers.end()) throw std::invalid_argument("missing path");
    std::string path = percentDecode(it->second);
    // The grant already checked this; the write itself must never go elsewhere.
    if (!saved->contains(path)) throw std::invalid_argument(std::string(bridge::Router::kRefused));
    p->fileWriter->writeText(path, caller.body);
    reply.resolve(nullptr);
  });

  // Uses the same opener as the open_url command; only the argument name differs.
  router.add("plugin:shell|open", [p](const Json& args, const Caller&, Reply reply) {
    p->opener->open(requireString(args, "path"));
    reply.resolve(nullptr);
  });

  router.add("plugin:process|restart", [p](const Json&, const Caller&, Reply reply) {
    // With `ExecProcessControl` a successful restart does not come back, so the reply below is
    // reached only with an implementation that returns.
    p->process->restart();
    reply.resolve(nullptr);
  });

  // Shell core: app, window, resources.
  router.add("plugin:app|identifier",
             [](const Json&, const Caller&, Reply reply) { reply.resolve(settings::kIdentifier); });
  router.add("plugin:app|name", [](const Json&, const Caller&, Reply reply) { reply.resolve(settings::kProductName); });
  router.add("plugin:app|version", [](const Json&, const Caller&, Reply reply) { reply.resolve(settings::kVersion); });

  // An absent value and null both leave `theme` empty, which means following the system. Theme and
  // window label are both checked before anything is applied.
  router.add("plugin:window|set_theme", [p](const Json& args, const Caller& caller, Reply reply) {
    Json value = args.is_object() ? args.value("value", Json()) : Json();
    std::optional<std::string> theme;
    if (value.is_string()) {
      theme = value.get<std::string>();
      if (*theme != "light" && *theme != "dark") throw std::invalid_argument("unknown theme: " + *theme);
    } else if (!value.is_null()) {
      throw std::invalid_argument("theme must be \"light\", \"dark\" or null");
    }
    std::string label = args.is_object() ? args.value("label", std::string("main")) : "main";
    // A window can change only its own theme. An absent label means "main", so a call from another
    // window has to name itself.
    if (label != caller.window) throw std::invalid_argument("unknown window: " + label);
    p->theme->setTheme(theme);
    reply.resolve(nullptr);
  });

  // The id must be a JSON integer: 3 passes, while 3.0 and "3" are reported as missing.
  router.add("plugin:resources|close", [res = ctx.resources](const Json& args, const Caller&, Reply reply) {
    if (!args.is_object() || !args.contains("rid") || !args["rid"].is_number_integer())
      throw std::invalid_argument("missing rid");
    if (!res->close(args["rid"].get<long long>())) throw std::invalid_argument("unknown resource");
    reply.resolve(nullptr);
  });
}

}  // namespace gym::platform
