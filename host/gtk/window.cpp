/*
 * Runs the GTK application around one WebKit view. The activate and open signals build the core
 * and the window on first use. Page files are answered by serveScheme, page commands go through
 * onMessage into core->invoke, and events come back through deliverToPage. These share a Host that
 * lives on runWindow's stack, so callbacks holding its address depend on that call still running.
 * Work on the view that starts on other threads is moved to the main thread with runOnMain.
 */
#include "gtk/window.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <optional>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "app/instance.hpp"
#include "bridge/envelope.hpp"
#include "gtk/platform_gtk.hpp"
#include "gtk/secret_store.hpp"
#include "host_embedded.hpp"
#include "util/json.hpp"

namespace gym::host {

namespace {

using Json = nlohmann::json;
constexpr const char* kScheme = "gym";
constexpr const char* kOrigin = "gym://localhost";
// The page number given to the core with each invocation; deliveries and dropPage must use the
// same one to reach this window's handlers.
constexpr int kWindowPage = 1;

// ctx and options are borrowed from runWindow's caller. instance is declared after core and so is
// destroyed before it, which matters because it was built on core->io().
struct Host {
  const Context* ctx = nullptr;
  const Options* options = nullptr;
  std::unique_ptr<app::Core> core;
  std::unique_ptr<InstanceServer> instance;
  GtkApplication* app = nullptr;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  // Tells a reload from the first load, when there are no old handlers to drop.
  bool loadedOnce = false;
  // Returned by runWindow when GApplication itself reports success.
  int exitStatus = 0;
  bool smokeStarted = false;
};

// The slash after the host is part of the test: without it, a longer host name beginning with
// "localhost" would pass too.
bool isAppUri(const char* uri) { return uri && g_str_has_prefix(uri, "gym://localhost/"); }

// Asset requests of the window, answered from the compiled table.
void serveScheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* host = static_cast<Host*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto asset = serveAsset(*host->ctx->assets, path ? path : "/");
  if (!asset) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The body moves to the heap because WebKit may read the stream after this function returns.
  // GBytes points into the string without copying and deletes it when the last reference goes. The
  // data pointer is taken after the move, since a short string keeps its characters inside the
  // object.
  auto* body = new std::string(std::move(asset->body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream,
                                                                     static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_content_type(response, asset->mime.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  // These drop this function's own references; the response keeps the stream, and the stream keeps
  // the bytes.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Only the application's own pages may load in the window.
gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  // Returning FALSE leaves the decision to WebKit's default handling, as happens here for response
  // decisions.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(req);
  // A request for a new window is refused even for the application's own address, because this
  // condition accepts plain navigation alone.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && (isAppUri(uri) || g_strcmp0(uri, "about:blank") == 0))
    return FALSE;
  spdlog::warn("[host] refused navigation away from the application");
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// One invocation from the page: {cmd, args[, headers][, body]} → reply {ok, result|error}.
gboolean onMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* host = static_cast<Host*>(data);
  gchar* text = jsc_value_to_string(value);
  std::string error;
  auto envelope = bridge::parseEnvelope(text ? text : "", error);
  g_free(text);

  // The answer may come after this handler has returned, so the context and the reply each get a
  // reference that lasts until it is sent.
  JSCContext* jsContext = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  webkit_script_message_reply_ref(reply);
  // Must be called exactly once per message: a call sends the reply and gives up both references.
  // Success gives {"ok":true,"result":...} and failure {"ok":false,"error":...}.
  auto answer = [jsContext, reply](bool ok, bridge::OrderedJson result) {
    bridge::OrderedJson body{{"ok", ok}};
    body[ok ? "result" : "error"] = std::move(result);
    // Invalid UTF-8 is replaced, because dump would otherwise throw and the page would get no
    // reply.
    std::string out = body.dump(-1, ' ', false, Json::error_handler_t::replace);
    // The core may answer from its own thread, while JavaScript values must be created and
    // released on the main one.
    runOnMain([jsContext, reply, out = std::move(out)] {
      JSCValue* v = jsc_value_new_string(jsContext, out.c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
      webkit_script_message_reply_unref(reply);
      g_object_unref(jsContext);
    });
  };
  // A malformed message still gets an answer, so the page's promise settles. Returning TRUE tells
  // WebKit that the reply is taken care of.
  if (!envelope) {
    answer(false, error);
    return TRUE;
  }
  bridge::Caller caller;
  caller.window = "main";
  // The caller's origin comes from the address the view is showing, not from the envelope, so the
  // message text has no influence on it. Without a view or an address the caller counts as not
  // local.
  const char* uri = host->view ? webkit_web_view_get_uri(host->view) : nullptr;
  caller.local = isAppUri(uri);
  caller.origin = caller.local ? kOrigin : (uri ? uri : "");
  caller.page = kWindowPage;
  caller.headers = std::move(envelope->headers);
  caller.body = std::move(envelope->body);
  host->core->invoke(std::move(envelope->cmd), std::move(envelope->args), std::move(caller),
                     bridge::Reply([answer](bool ok, bridge::OrderedJson v) { answer(ok, std::move(v)); }));
  return TRUE;
}

// The message is pasted into the script unchanged, so it must already be a JavaScript expression:
// callback 7 with {"a":1} becomes __deliver(7,{"a":1}). The leading check turns the call into a
// no-op on a page without the bridge.
void deliverToPage(Host* host, long long callback, const std::string& message) {
  std::string script = "window.__GYM_HOST__&&window.__GYM_HOST__.__deliver(" + std::to_string(callback) + "," +
                       message + ")";
  runOnMain([host, script = std::move(script)] {
    // The window may have been destroyed between queueing and running.
    if (!host->view) return;
    webkit_web_view_evaluate_javascript(host->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  });
}

// --smoke-test: one bridge round trip and a refused command, then a screenshot.
void runSmoke(Host* host) {
  // WebKit runs this as the body of an async function, which is why await and return work at the
  // top level. The link wait gives null after 60 seconds, and the wait for content ends after 200
  // rounds of 50 ms, about 10 seconds.
  static const char* body = R"JS(
    const h = window.__GYM_HOST__;
    let links = null;
    if (waitLink) {
      links = await new Promise((resolve) => {
        const cb = h.transformCallback((e) => resolve(e.payload), true);
        h.invoke('plugin:event|listen', { event: 'deep-link://new-url', target: { kind: 'Any' }, handler: cb });
        setTimeout(() => resolve(null), 60000);
      });
    }
    const id = await h.invoke('plugin:app|identifier');
    let refused = false;
    try { await h.invoke('plugin:dialog|confirm', { message: 'x' }); } catch (e) { refused = true; }
    const root = () => document.getElementById('root');
    for (let i = 0; i < 200 && !(root() && root().childElementCount > 0); i++)
      await new Promise((r) => setTimeout(r, 50));
    await new Promise((r) => setTimeout(r, 500));
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const rendered = !!(root() && root().childElementCount > 0);
    return JSON.stringify({ identifier: id, refused, title: document.title, rendered, links });
  )JS";
  // No arguments are passed to the function, so the setting goes in front of the body as a
  // constant.
  std::string script = std::string("const waitLink = ") + (host->options->smokeDeepLink ? "true" : "false") + ";\n" +
                       body;
  webkit_web_view_call_async_javascript_function(
      host->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* host = static_cast<Host*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result,
                                                                                &error);
        // A null value means the script threw or its promise was rejected; the run ends without a
        // screenshot.
        if (!value) {
          std::printf("smoke: script failed: %s\n", error ? error->message : "?");
          g_clear_error(&error);
          host->exitStatus = 1;
          g_application_quit(G_APPLICATION(host->app));
          return;
        }
        gchar* text = jsc_value_to_string(value);
        std::printf("smoke: %s\n", text);
        std::fflush(stdout);
        // Text that does not parse yields a value that is not an object, so the check below fails
        // without an exception.
        Json r = parseJsonOrDiscarded(text ? text : "");
        g_free(text);
        g_object_unref(value);
        // The identifier must match and the forbidden command must have been refused. The title
        // and rendered fields are printed but do not affect the result.
        bool ok = r.is_object() && r.value("identifier", "") == host->ctx->identifier && r.value("refused", false);
        if (host->options->smokeDeepLink)
          ok = ok && r.contains("links") && r["links"].is_array() && !r["links"].empty();
        host->exitStatus = ok ? 0 : 1;
        // The screenshot is taken after a failed check too, and the application quits from its
        // callback, not here. A failed screenshot turns a status of 0 into 1.
        webkit_web_view_get_snapshot(
            host->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
              auto* host = static_cast<Host*>(data);
              GError* error = nullptr;
              cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
              // If there is no surface, the write is skipped and error holds the reason; if the
              // write fails, error is null and the fixed text is printed.
              if (!surface ||
                  cairo_surface_write_to_png(surface, host->options->smokeTest->c_str()) != CAIRO_STATUS_SUCCESS) {
                std::printf("smoke: screenshot failed: %s\n", error ? error->message : "cannot write the file");
                host->exitStatus = 1;
              } else {
                std::printf("smoke: screenshot %s\n", host->options->smokeTest->c_str());
              }
              std::fflush(stdout);
              g_clear_error(&error);
              if (surface) cairo_surface_destroy(surface);
              g_application_quit(G_APPLICATION(host->app));
            },
            host);
      },
      host);
}

void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* host = static_cast<Host*>(data);
  // dropPage is posted so that it runs on the core's side, where the event handlers are kept.
  if (event == WEBKIT_LOAD_STARTED && host->loadedOnce) {
    // A reload: the old page's handlers are gone.
    host->core->post([core = host->core.get()] { core->events().dropPage(kWindowPage); });
  }
  if (event == WEBKIT_LOAD_FINISHED) {
    host->loadedOnce = true;
    // smokeStarted keeps a second finished load from starting the check again.
    if (host->options->smokeTest && !host->smokeStarted) {
      host->smokeStarted = true;
      runSmoke(host);
    }
  }
}

// The caller owns the returned image. It is null when the data cannot be decoded, and the window
// then goes without an icon.
GdkPixbuf* windowIcon() {
  GInputStream* in = g_memory_input_stream_new_from_data(embedded::kIcon32.data(), embedded::kIcon32.size(), nullptr);
  GdkPixbuf* icon = gdk_pixbuf_new_from_stream(in, nullptr, nullptr);
  g_object_unref(in);
  return icon;
}

// The order matters: the scheme, the scripts and the message handler are in place before the
// address is loaded at the end, since the first page already needs all three.
void createWindow(Host* host) {
  const WindowConfig& w = host->ctx->window;
  WebKitWebContext* web = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(web, kScheme, serveScheme, host, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  // Pages of a custom scheme are not a secure context by default, and web features that require
  // one would be missing.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Injected at document start, so the bridge exists before the page's own scripts run, and in the
  // top frame alone, so embedded frames do not receive it.
  for (const char* src : {embedded::kBridgeJs, embedded::kOpenerJs, embedded::kNotificationJs}) {
    WebKitUserScript* script = webkit_user_script_new(src, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  // Connected before the handler is registered, so no message can arrive unheard. The part after
  // "::" must equal the registered name.
  g_signal_connect(content, "script-message-with-reply-received::gym", G_CALLBACK(onMessage), host);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "gym", nullptr);

  host->view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content, nullptr));
  // The view holds its own references to both objects from here on.
  g_object_unref(web);
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(host->view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(host->view, "decide-policy", G_CALLBACK(decidePolicy), host);
  g_signal_connect(host->view, "load-changed", G_CALLBACK(onLoadChanged), host);

  GtkWidget* window = gtk_application_window_new(host->app);
  host->window = GTK_WINDOW(window);
  gtk_window_set_title(host->window, w.title.c_str());
  gtk_window_set_default_size(host->window, w.width, w.height);
  GdkGeometry hints{};
  hints.min_width = w.minWidth;
  hints.min_height = w.minHeight;
  gtk_window_set_geometry_hints(host->window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (GdkPixbuf* icon = windowIcon()) {
    gtk_window_set_icon(host->window, icon);
    g_object_unref(icon);
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(host->view));
  // Deliveries already queued test view, so clearing it makes them do nothing once the widget is
  // gone.
  g_signal_connect(window, "destroy",
                   G_CALLBACK(+[](GtkWidget*, gpointer data) { static_cast<Host*>(data)->view = nullptr; }), host);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(host->view, (std::string(kOrigin) + "/" + w.url).c_str());
}

}  // namespace

// Returns 101 when no display can be opened, otherwise GApplication's status if it is not zero,
// and host.exitStatus after that. coreOptions is a copy because ensureCore fills in its platform.
// The lock is passed on by reference and must stay valid during the run.
int runWindow(const Context& ctx, app::CoreOptions coreOptions, const Options& options, const InstanceLock& lock) {
  markMainThread();
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "fatal: an error occurred while running the application: cannot open the display\n");
    return 101;
  }
  Host host;
  host.ctx = &ctx;
  host.options = &options;

  // One identifier per configuration directory: the default directory uses
  // the bundle identifier; another one (tests, side-by-side instances) runs
  // without claiming it.
  GApplicationFlags flags = G_APPLICATION_HANDLES_OPEN;
  if (options.configDir) flags = GApplicationFlags(flags | G_APPLICATION_NON_UNIQUE);
  host.app = gtk_application_new(ctx.identifier.c_str(), flags);

  std::vector<std::string> argv = restartArguments(options);
  const auto executable = platform::currentExecutable();
  const auto configDir = coreOptions.configDir;

  g_signal_connect(host.app, "startup", G_CALLBACK(+[](GApplication*, gpointer data) {
                     auto* host = static_cast<Host*>(data);
                     // The window starts dark until the page sets its own theme.
                     if (host->ctx->window.darkAtStart)
                       g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
                   }),
                   &host);

  // Platform services need GTK initialised: build them on first activation.
  auto ensureCore = [&]() {
    // Both activate and open call this, in either order and repeatedly, so later calls must do
    // nothing.
    if (host.core) return;
    GtkPlatformHooks hooks;
    // Looked up at the time of use, because the window is created after the platform.
    hooks.window = [&host] { return host.window; };
    hooks.app = G_APPLICATION(host.app);
    hooks.executable = executable;
    hooks.argv = argv;
    // Removes the socket so that the next instance can create its own at that path. The error code
    // form keeps a missing file from throwing during a restart.
    hooks.beforeRestart = [configDir] {
      std::error_code ec;
      std::filesystem::remove(instanceSocketPath(configDir), ec);
    };
    // The platform must be complete before Core is constructed from coreOptions, and setDeliver
    // comes before start() so that early events have somewhere to go.
    coreOptions.platform = makeGtkPlatform(std::move(hooks));
    coreOptions.platform->secrets = makeSecretStore(configDir);
    host.core = std::make_unique<app::Core>(coreOptions);
    host.core->events().setDeliver(
        [&host](int page, long long callback, const std::string& message) {
          if (page == kWindowPage) deliverToPage(&host, callback, message);
        },
        /*asciiOnly=*/true);
    try {
      host.instance = std::make_unique<InstanceServer>(host.core->io(), lock, [&host](std::vector<std::string> urls) {
        // Another launch brings the window forward even when it hands over no links. This goes
        // through runOnMain because the callback belongs to the core's io and may run off the main
        // thread.
        runOnMain([&host] {
          if (host.window) gtk_window_present(host.window);
        });
        if (!urls.empty()) host.core->openUrls(std::move(urls));
      });
    } catch (const std::exception& e) {
      // Not fatal: the application runs on without hearing from later launches.
      spdlog::warn("[deep-link] cannot listen for other launches: {}", e.what());
    }
    // Registered before start(), so the listener is closed whenever the core stops.
    host.core->onStop([&host] {
      if (host.instance) host.instance->close();
    });
    host.core->start();
  };
  // A warm-up state shared with the C callbacks below.
  struct Callbacks {
    // A C callback receives a single pointer, so the host and the set-up function travel together.
    // cb stays valid because g_application_run returns before this frame ends.
    Host* host;
    std::function<void()> ensure;
  } cb{&host, ensureCore};

  g_signal_connect(host.app, "activate", G_CALLBACK(+[](GApplication*, gpointer data) {
                     auto* c = static_cast<Callbacks*>(data);
                     c->ensure();
                     // A repeated activation finds the window and just presents it.
                     if (!c->host->window) createWindow(c->host);
                     gtk_window_present(c->host->window);
                   }),
                   &cb);
  g_signal_connect(host.app, "open",
                   G_CALLBACK(+[](GApplication* app, GFile** files, gint n, const gchar*, gpointer data) {
                     auto* c = static_cast<Callbacks*>(data);
                     // GApplication emits open instead of activate when it is given links, so the
                     // same set-up has to happen here before openUrls can use the core.
                     c->ensure();
                     if (!c->host->window) createWindow(c->host);
                     gtk_window_present(c->host->window);
                     std::vector<std::string> urls;
                     for (gint i = 0; i < n; ++i) {
                       gchar* uri = g_file_get_uri(files[i]);
                       if (uri) urls.emplace_back(uri);
                       g_free(uri);
                     }
                     c->host->core->openUrls(std::move(urls));
                   }),
                   &cb);

  // GApplication sees only the links (our own options are already parsed).
  std::vector<std::string> gargs = {"gym-desktop"};
  // Without links GApplication sees the program name alone and emits activate; with links it emits
  // open.
  for (const auto& u : options.urls) gargs.push_back(u);
  std::vector<char*> gargv;
  // These pointers lead into the strings of gargs, which must not change from here until the run
  // ends.
  for (auto& a : gargs) gargv.push_back(a.data());
  // The terminator is not counted: with two links gargs has 3 entries and gargv 4.
  gargv.push_back(nullptr);

  // SIGTERM and SIGINT end the application as closing the window does.
  auto quit = +[](gpointer app) -> gboolean {
    g_application_quit(G_APPLICATION(app));
    // Keeps the source installed, so a second signal is handled the same way and the ids are still
    // valid for g_source_remove.
    return G_SOURCE_CONTINUE;
  };
  // GLib delivers the signal from the main loop, not inside a signal handler, so calling
  // g_application_quit is allowed.
  const guint termSource = g_unix_signal_add(SIGTERM, quit, host.app);
  const guint intSource = g_unix_signal_add(SIGINT, quit, host.app);
  int status = g_application_run(G_APPLICATION(host.app), static_cast<int>(gargs.size()), gargv.data());
  g_source_remove(termSource);
  g_source_remove(intSource);
  // The core is null if neither activate nor open ran in this process. It stops while instance
  // still exists, because its stop callback closes it; the instance is destroyed after that.
  if (host.core) host.core->stop();
  host.instance.reset();
  if (host.view) host.view = nullptr;
  g_object_unref(host.app);
  if (status != 0) return status;
  return host.exitStatus;
}

}  // namespace gym::host
