// The pages: the web engine's context, the application's own URL scheme, each
// window's web view with its bridge, command calls in and answers and events
// out, scripts run for the host, and pictures of a page.
#include <fmt/format.h>

#include <span>

#include "ov-core/log.h"
#include "ov-core/runtime/thread.h"
#include "ov-webview/assets.h"
#include "ov-webview/gtk/state.h"

namespace ov::webview {

// The bridge script, compiled in from page_bridge.js.
extern const std::span<const uint8_t> page_bridge_js;

namespace {

constexpr std::string_view kTarget = "ov_webview::gtk::pages";
// A page whose engine process died is loaded again, but not in a loop.
constexpr gint64 kReloadSpacingUs = 10'000'000;

using Completion = core::runtime::Completion<Result<Image>>;

// Why the engine's sandbox cannot be made here, found by making one as it
// would (bubblewrap with its own process and user namespaces); none when it can.
std::optional<std::string> sandbox_refused() {
  gchar* program = g_find_program_in_path("bwrap");
  if (!program) return std::string("bwrap is not installed");
  const gchar* argv[] = {program,  "--ro-bind", "/",          "/",  "--dev", "/dev", "--proc", "/proc", "--unshare-pid",
                         "--unshare-user-try", "--die-with-parent", "--", "true", nullptr};
  gint status = 0;
  GError* error = nullptr;
  const bool ran = g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr,
                                GSpawnFlags(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL), nullptr, nullptr,
                                nullptr, nullptr, &status, &error);
  g_free(program);
  if (!ran) {
    std::string why = error ? error->message : "bwrap did not run";
    if (error) g_error_free(error);
    return why;
  }
  if (!g_spawn_check_wait_status(status, nullptr)) return std::string("bwrap cannot make a sandbox on this machine");
  return std::nullopt;
}

// --- the application's own scheme ---------------------------------------------------

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* s = static_cast<GtkBackend::State*>(data);
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  BackendHost* host = s->current_host();
  AssetResponse answer = host ? host->on_asset_request(uri) : AssetResponse{.status = 404, .mime = "text/plain"};

  // The body moves into the stream that the engine reads; nothing is copied.
  auto* body = new Bytes(std::move(answer.body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(), [](gpointer p) { delete static_cast<Bytes*>(p); },
                                             body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, answer.mime.empty() ? "application/octet-stream"
                                                                              : answer.mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer.headers) {
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) continue;
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// --- messages from a page -----------------------------------------------------------

void on_page_message(GtkWindowState& w, const std::string& text) {
  auto& s = *w.backend;
  // Only the application's own pages talk to the core.
  const char* uri = webkit_web_view_get_uri(w.view);
  if (!uri || !is_own_page(uri, s.self->page_origins())) {
    core::log::warn(kTarget, "Ignored a bridge message of window {} from a page that is not the application's",
                    w.label);
    return;
  }
  BackendHost* host = s.current_host();
  if (!host) return;
  auto message = core::json::parse(text);
  if (!message || !message->is_object()) {
    host->on_message(w.label, text);
    return;
  }
  const auto* token = core::json::string_member(*message, "page");
  const std::string page = token ? *token : std::string();
  if (const auto* violation = core::json::member(*message, "violation"); violation && violation->is_object()) {
    const auto* directive = core::json::string_member(*violation, "directive");
    const auto* blocked = core::json::string_member(*violation, "blocked");
    const std::string report = fmt::format("{} {}", directive ? *directive : "", blocked ? *blocked : "");
    core::log::warn(kTarget, "The content-security policy of window {} refused {}", w.label, report);
    if (s.options.record) {
      std::lock_guard lock(s.mutex);
      s.violations[w.label].push_back(report);
    }
    return;
  }
  const auto* id = core::json::member(*message, "id");
  Json call_id;
  if (id && id->is_number_unsigned()) {
    // The core answers by its own number, unique across page loads; the page's
    // own number and token travel back with the answer.
    std::lock_guard lock(s.mutex);
    const uint64_t call = s.next_call_id++;
    s.page_calls[call] = PageCall{w.label, page, id->get<uint64_t>(), w.page_load};
    (*message)["id"] = call;
    call_id = call;
  }
  message->erase("page");
  if (s.options.record) {
    const auto* cmd = core::json::string_member(*message, "cmd");
    s.record("message", Json{{"label", w.label}, {"cmd", cmd ? *cmd : ""}, {"id", call_id}});
  }
  host->on_message(w.label, core::json::compact(*message));
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* w = static_cast<GtkWindowState*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  std::string copy(text);
  g_free(text);
  on_page_message(*w, copy);
}

// --- the web view's signals ---------------------------------------------------------

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<GtkWindowState*>(data);
  // From here on the window shows another document: the calls of the one
  // before are never answered into it.
  if (event == WEBKIT_LOAD_COMMITTED) ++w->page_load;
  if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
  const PageLoad load = event == WEBKIT_LOAD_STARTED ? PageLoad::Started : PageLoad::Finished;
  const char* uri = webkit_web_view_get_uri(view);
  w->backend->record("page_load", Json{{"label", w->label}, {"event", load == PageLoad::Started ? "started" : "finished"}});
  if (auto* host = w->backend->current_host()) host->on_page_load(w->label, load, uri ? uri : "");
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* w = static_cast<GtkWindowState*>(data);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  BackendHost* host = w->backend->current_host();
  const bool allowed = host && uri && host->allow_navigation(w->label, uri);
  // A page never opens windows of its own; the filter has seen the link.
  if (!allowed || type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
  } else {
    webkit_policy_decision_use(decision);
  }
  return TRUE;
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  // Microphone, notifications and the like are the core's business, not a page's.
  webkit_permission_request_deny(request);
  return TRUE;
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
  return TRUE;  // the engine's own menu (reload, inspect) is not the application's
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* w = static_cast<GtkWindowState*>(data);
  const gint64 now = g_get_monotonic_time();
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "ended";
  if (w->last_reload != 0 && now - w->last_reload < kReloadSpacingUs) {
    core::log::error(kTarget, "The page of window {} {} again", w->label, why);
    return;
  }
  w->last_reload = now;
  core::log::error(kTarget, "The page of window {} {}; loading it again", w->label, why);
  webkit_web_view_reload(view);
}

// --- pictures -----------------------------------------------------------------------

// Cairo's ARGB32 (premultiplied, native order) as straight RGBA bytes.
Image image_from_surface(cairo_surface_t* surface) {
  Image image;
  cairo_surface_flush(surface);
  const int width = cairo_image_surface_get_width(surface);
  const int height = cairo_image_surface_get_height(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  const uint8_t* data = cairo_image_surface_get_data(surface);
  if (!data || width <= 0 || height <= 0) return image;
  image.width = static_cast<uint32_t>(width);
  image.height = static_cast<uint32_t>(height);
  image.rgba.resize(size_t{image.width} * image.height * 4);
  for (int y = 0; y < height; ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(data + size_t(y) * size_t(stride));
    uint8_t* out = image.rgba.data() + size_t(y) * image.width * 4;
    for (int x = 0; x < width; ++x) {
      const uint32_t px = row[x];
      const uint8_t a = px >> 24;
      auto straight = [a](uint32_t c) -> uint8_t { return a == 0 ? 0 : static_cast<uint8_t>((c * 255 + a / 2) / a); };
      out[x * 4 + 0] = straight((px >> 16) & 0xff);
      out[x * 4 + 1] = straight((px >> 8) & 0xff);
      out[x * 4 + 2] = straight(px & 0xff);
      out[x * 4 + 3] = a;
    }
  }
  return image;
}

void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::shared_ptr<Completion>> done(static_cast<std::shared_ptr<Completion>*>(data));
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!surface) {
    (*done)->set(std::unexpected(std::string(error ? error->message : "no picture")));
    if (error) g_error_free(error);
    return;
  }
  (*done)->set(image_from_surface(surface));
  cairo_surface_destroy(surface);
}

using EvaluateDone = std::function<void(Result<Json>)>;

void on_evaluated(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<EvaluateDone> done(static_cast<EvaluateDone*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!value) {
    (*done)(std::unexpected(std::string(error ? error->message : "the script failed")));
    if (error) g_error_free(error);
    return;
  }
  // The page serialised the result itself (see evaluate()), keeping its key order.
  Json answer;
  if (jsc_value_is_string(value)) {
    gchar* text = jsc_value_to_string(value);
    auto parsed = core::json::parse(text);
    g_free(text);
    if (parsed) answer = std::move(*parsed);
  }
  g_object_unref(value);
  (*done)(std::move(answer));
}

}  // namespace

// --- the engine's context -------------------------------------------------------------

void GtkBackend::State::set_up_context() {
  WebKitWebsiteDataManager* data = nullptr;
  if (options.storage_dir) {
    const auto base = options.storage_dir->string();
    const auto cache = (*options.storage_dir / "cache").string();
    data = WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory",
                                                    base.c_str(), "base-cache-directory", cache.c_str(), nullptr));
  } else {
    data = webkit_website_data_manager_new_ephemeral();
  }
  context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // Making a trial sandbox takes a few hundred milliseconds on a busy machine;
  // it runs beside the application's own start-up and is awaited only when the
  // first page is about to start its engine process.
  if (options.sandbox) {
    sandbox_undecided = true;
    auto probe = core::runtime::try_spawn_thread("ov-sandbox-check", [this] { sandbox_refusal = sandbox_refused(); });
    if (probe) {
      sandbox_probe = std::move(*probe);
    } else {
      sandbox_refusal = sandbox_refused();
    }
  }
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  const std::string scheme(kAssetScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  const std::string source(page_bridge_js.begin(), page_bridge_js.end());
  const std::string own_pages = fmt::format("{}://{}/*", kAssetScheme, kAssetHost);
  const gchar* allow[] = {own_pages.c_str(), nullptr};
  bridge_script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
}

void GtkBackend::State::decide_sandbox() {
  if (!sandbox_undecided) return;
  sandbox_undecided = false;
  if (sandbox_probe.joinable()) sandbox_probe.join();
  // Before the first engine process starts: the engine takes the setting only then.
  if (!sandbox_refusal) {
    webkit_web_context_set_sandbox_enabled(context, TRUE);
  } else {
    core::log::warn(kTarget, "The pages run without the engine's sandbox: {}", *sandbox_refusal);
  }
}

void GtkBackend::State::attach_page(GtkWindowState& w) {
  decide_sandbox();
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Connected before registering, so that no message can come first.
  g_signal_connect(content, "script-message-received::ovBridge", G_CALLBACK(on_script_message), &w);
  webkit_user_content_manager_register_script_message_handler(content, kBridgeHandler);
  webkit_user_content_manager_add_script(content, bridge_script);

  // Every page shares one engine process: the pages are all the application's
  // own, and each process of their own would cost its start-up time and tens of
  // MB for the whole run. The bridge stays each window's own (its own content
  // manager), so the core still knows which window calls.
  WebKitWebView* related = nullptr;
  for (const auto& [label, other] : windows) {
    if (other->view) {
      related = other->view;
      break;
    }
  }
  w.view = WEBKIT_WEB_VIEW(related ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                                  "user-content-manager", content, nullptr)
                                   : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                                  "user-content-manager", content, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(w.view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  if (options.software_rendering) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  g_signal_connect(w.view, "load-changed", G_CALLBACK(on_load_changed), &w);
  g_signal_connect(w.view, "decide-policy", G_CALLBACK(on_decide_policy), &w);
  g_signal_connect(w.view, "permission-request", G_CALLBACK(on_permission_request), &w);
  g_signal_connect(w.view, "context-menu", G_CALLBACK(on_context_menu), &w);
  g_signal_connect(w.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &w);
}

void GtkBackend::State::evaluate_script(const std::string& label, const std::string& script) {
  auto* w = find(label);
  if (!w || !w->view) return;
  // Answers, events and the host's scripts are for the application's pages only.
  const char* uri = webkit_web_view_get_uri(w->view);
  if (!uri || !is_own_page(uri, self->page_origins())) return;
  webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

// --- answers and events -----------------------------------------------------------------

void GtkBackend::answer(const std::string& label, uint64_t call_id, const CommandAnswer& answer) {
  auto& s = *state_;
  s.record("answer", Json{{"label", label}, {"id", call_id}, {"ok", answer.has_value()}});
  std::shared_ptr<core::runtime::Completion<CommandAnswer>> driver;
  PageCall call;
  {
    std::lock_guard lock(s.mutex);
    if (auto it = s.driver_calls.find(call_id); it != s.driver_calls.end()) {
      driver = std::move(it->second);
      s.driver_calls.erase(it);
    } else if (auto found = s.page_calls.find(call_id); found != s.page_calls.end()) {
      call = std::move(found->second);
      s.page_calls.erase(found);
    } else {
      return;
    }
  }
  if (driver) {
    driver->set(answer);
    return;
  }
  if (call.label != label) return;
  const std::string page = core::json::compact(Json(call.page));
  std::string script;
  if (!answer) {
    script = fmt::format("window.__ovHost&&window.__ovHost.answer({},{},false,{})", page, call.page_id,
                         core::json::compact(Json(answer.error())));
  } else if (const auto* value = std::get_if<Json>(&*answer)) {
    script = fmt::format("window.__ovHost&&window.__ovHost.answer({},{},true,{})", page, call.page_id,
                         core::json::compact(*value));
  } else {
    const auto& bytes = std::get<Bytes>(*answer);
    gchar* base64 = g_base64_encode(bytes.data(), bytes.size());
    script = fmt::format("window.__ovHost&&window.__ovHost.answerBytes({},{},\"{}\")", page, call.page_id, base64);
    g_free(base64);
  }
  s.post([&s, label, page_load = call.page_load, script = std::move(script)] {
    // Only the page load that asked gets the answer.
    auto* w = s.find(label);
    if (!w || w->page_load != page_load) return;
    s.evaluate_script(label, script);
  });
}

Result<> GtkBackend::emit(const std::string& label, const std::string& event, const std::string& payload) {
  auto& s = *state_;
  // The payload becomes part of a script: it must be JSON and nothing else.
  if (!Json::accept(payload)) return std::unexpected(std::string("the payload is not JSON"));
  std::string script = fmt::format("window.__ovHost&&window.__ovHost.emit({},{})",
                                   core::json::compact(Json(event)), payload);
  if (!s.post([&s, label, script = std::move(script)] { s.evaluate_script(label, script); })) {
    return std::unexpected(std::string("the event loop is not running"));
  }
  if (s.options.record) {
    auto value = core::json::parse(payload);
    std::lock_guard lock(s.mutex);
    s.calls.push_back({"emit", Json{{"label", label}, {"event", event}}});
    s.events[label].push_back({event, value ? std::move(*value) : Json()});
  }
  return {};
}

Result<> GtkBackend::eval_script(const std::string& label, const std::string& script) {
  auto& s = *state_;
  return s.with_window(label, [&s, script](GtkWindowState& w) -> Result<> {
    s.evaluate_script(w.label, script);
    return {};
  });
}

std::shared_ptr<core::runtime::Completion<CommandAnswer>> GtkBackend::invoke(const std::string& label,
                                                                             const std::string& name, Json args) {
  auto& s = *state_;
  auto done = std::make_shared<core::runtime::Completion<CommandAnswer>>();
  uint64_t id;
  {
    std::lock_guard lock(s.mutex);
    id = s.next_call_id++;
    s.driver_calls[id] = done;
  }
  Json message = Json::object();
  message["id"] = id;
  message["cmd"] = name;
  message["args"] = std::move(args);
  auto fail = [&s, id, done](std::string why) {
    {
      std::lock_guard lock(s.mutex);
      s.driver_calls.erase(id);
    }
    done->set(std::unexpected(std::move(why)));
  };
  const bool posted = s.post([&s, label, fail, text = core::json::compact(message)] {
    BackendHost* host = s.current_host();
    if (!s.find(label) || !host) {
      fail(fmt::format("no window \"{}\"", label));
      return;
    }
    host->on_message(label, text);
  });
  if (!posted) fail("the event loop is not running");
  return done;
}

// --- scripts and pictures for the host --------------------------------------------------

void GtkBackend::evaluate(const std::string& label, const std::string& body, std::function<void(Result<Json>)> done) {
  auto& s = *state_;
  auto shared = std::make_shared<EvaluateDone>(std::move(done));
  const std::string wrapped = fmt::format(
      "const result = await (async () => {{\n{}\n}})();\nreturn result === undefined ? null : JSON.stringify(result);",
      body);
  const bool posted = s.post([&s, label, body = wrapped, shared] {
    auto* w = s.find(label);
    if (!w) {
      (*shared)(std::unexpected(fmt::format("no window \"{}\"", label)));
      return;
    }
    webkit_web_view_call_async_javascript_function(w->view, body.c_str(), static_cast<gssize>(body.size()), nullptr,
                                                   nullptr, nullptr, nullptr, on_evaluated,
                                                   new EvaluateDone(*shared));
  });
  if (!posted) (*shared)(std::unexpected(std::string("the event loop is not running")));
}

Result<Json> GtkBackend::evaluate_and_wait(const std::string& label, const std::string& body, int limit_ms) {
  if (on_loop_thread()) return std::unexpected(std::string("cannot wait for a script on the loop thread"));
  auto done = std::make_shared<core::runtime::Completion<Result<Json>>>();
  evaluate(label, body, [done](Result<Json> result) { done->set(std::move(result)); });
  auto result = done->wait_for(*core::runtime::SystemClock::instance(), std::chrono::milliseconds(limit_ms));
  if (!result) return std::unexpected(std::string("the script did not finish in time"));
  return std::move(*result);
}

namespace {

// How long a page may keep moving before its picture is refused.
constexpr int kRestLimitMs = 10'000;

// Waits until no animation or transition of a finite length runs in the page
// (endless ones, a spinner, never end and are drawn as they are) and nothing
// scrolls (a smooth scroll is no animation), then two frames and asks again,
// since an ending one may start the next. Answers true at rest, else what
// still moves. A frame that does not come (a window the compositor skips) is
// not waited for past 100 ms. `deadline` is set by a line put before it.
constexpr std::string_view kAtRest = R"js(
const moving = () => document.getAnimations().filter((a) =>
  a.playState === "running" && Number.isFinite(a.effect?.getComputedTiming().endTime ?? Infinity));
const scrolled = () => JSON.stringify([scrollX, scrollY, ...Array.from(document.querySelectorAll("*"))
  .filter((el) => el.scrollTop || el.scrollLeft).map((el) => [el.scrollTop, el.scrollLeft])]);
const frames = () => new Promise((done) => {
  const late = setTimeout(done, 100);
  requestAnimationFrame(() => requestAnimationFrame(() => { clearTimeout(late); done(); }));
});
const where = (el) => el ? el.tagName.toLowerCase() + (el.id ? "#" + el.id : "") +
  (el.classList?.length ? "." + Array.from(el.classList).join(".") : "") : "?";
for (;;) {
  const left = moving();
  const time = deadline - performance.now();
  if (left.length > 0) {
    if (time <= 0) {
      return left.slice(0, 5).map((a) =>
        `${a.animationName ?? a.transitionProperty ?? a.id ?? "animation"} on ${where(a.effect?.target)}`).join(", ");
    }
    await Promise.race([Promise.all(left.map((a) => a.finished.catch(() => undefined))), new Promise((r) => setTimeout(r, time))]);
    continue;
  }
  const before = scrolled();
  await frames();
  if (moving().length === 0 && scrolled() === before) return true;
  if (time <= 0) return "a scroll";
}
)js";

}  // namespace

// A picture shows the page at rest: one taken mid-animation shows a card
// without its text or a page half faded in.
Result<Image> GtkBackend::snapshot(const std::string& label) {
  auto& s = *state_;
  if (on_loop_thread()) return std::unexpected(std::string("cannot wait for a picture on the loop thread"));
  const std::string settle = fmt::format("const deadline = performance.now() + {};", kRestLimitMs) + std::string(kAtRest);
  auto rest = evaluate_and_wait(label, settle, kRestLimitMs + 5'000);
  if (!rest) return std::unexpected(fmt::format("the page could not be asked whether it is at rest: {}", rest.error()));
  if (*rest != Json(true)) {
    return std::unexpected(fmt::format("the page was still moving after {} ms: {}", kRestLimitMs,
                                       rest->is_string() ? rest->get<std::string>() : rest->dump()));
  }
  auto done = std::make_shared<Completion>();
  const bool posted = s.post([&s, label, done] {
    auto* w = s.find(label);
    if (!w) {
      done->set(std::unexpected(fmt::format("no window \"{}\"", label)));
      return;
    }
    webkit_web_view_get_snapshot(w->view, WEBKIT_SNAPSHOT_REGION_VISIBLE,
                                 WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND, nullptr, on_snapshot,
                                 new std::shared_ptr<Completion>(done));
  });
  if (!posted) return std::unexpected(std::string("the event loop is not running"));
  // Drawing a page without the GPU takes seconds on a busy machine.
  constexpr auto kPictureWait = std::chrono::seconds(60);
  auto result = done->wait_for(*core::runtime::SystemClock::instance(), kPictureWait);
  if (!result) return std::unexpected(std::string("no picture in time"));
  return std::move(*result);
}

}  // namespace ov::webview
