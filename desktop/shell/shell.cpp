/*
 * Runs a GTK window with a WebKit view that shows the page from a custom scheme, and carries calls
 * in both directions between the page and the C++ commands. A single Runtime, reached through
 * g_rt, holds the config, the app handle, the widgets, the queued events and the drag state.
 * run_shell creates it before anything can call back, and it is never freed. The event queue is
 * guarded by mu because emit may run on worker threads; everything else is touched on the GTK
 * loop. Page messages arrive in on_message and become Calls, whose replies are sent back on the
 * loop through on_loop. Events flow the other way in batches, delivered only while a loaded page
 * is ready.
 */
#include "shell.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <mutex>

#include "services.h"

namespace tirn::shell {

// ---------------------------------------------------------------------------
// Calls

struct Call::State {
  // Copies of a Call share this one state, so any copy can answer it.
  std::string name;
  Json payload;
  Reply reply;
  std::atomic<bool> done{false};

  ~State() {
    // When the last copy goes away unanswered, the page still gets a rejection naming the command,
    // so its promise is never left waiting.
    if (!done.exchange(true) && reply) {
      reply(std::unexpected("the command " + name + " ended without an answer"));
    }
  }
  void answer(Answer a) {
    // The exchange lets the first answer win, even across threads; every later resolve or reject
    // is ignored.
    if (done.exchange(true)) return;
    if (reply) reply(std::move(a));
  }
};

Call::Call(std::string name, Json payload, Reply reply) : state_(std::make_shared<State>()) {
  state_->name = std::move(name);
  state_->payload = std::move(payload);
  state_->reply = std::move(reply);
}

const std::string& Call::name() const { return state_->name; }
const Json& Call::payload() const { return state_->payload; }
bool Call::answered() const { return state_->done.load(); }

void Call::resolve(const Json& value) const {
  // Compact dump. The replace handler turns invalid UTF-8 in strings into U+FFFD instead of
  // throwing.
  state_->answer(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}
void Call::resolve(const OrderedJson& value) const {
  state_->answer(value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace));
}
// The page receives the JSON text null.
void Call::resolve_null() const { state_->answer(std::string("null")); }
void Call::reject(std::string message) const { state_->answer(std::unexpected(std::move(message))); }

std::string argument_error(const std::string& command, const std::string& key,
                           const std::string& reader_message) {
  // For example, command preflight and key "ahead" with a map found give: invalid argument "ahead"
  // of command preflight: invalid type: map, expected a sequence.
  return "invalid argument \"" + key + "\" of command " + command + ": " + reader_message;
}

std::string json_kind(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    // Scalars show their value, so 5 reads as "integer `5`" and a string keeps its JSON quotes.
    // Arrays and objects give only their kind.
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer: return "integer `" + v.dump() + "`";
    case Json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case Json::value_t::string: return "string " + v.dump(-1, ' ', false, Json::error_handler_t::replace);
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_type(const Json& found, const std::string& expected) {
  return "invalid type: " + json_kind(found) + ", expected " + expected;
}

std::expected<std::string, std::string> text_arg(const Call& call, const std::string& key) {
  const Json& p = call.payload();
  // A payload that is not an object is treated the same as one without the key.
  if (!p.is_object() || !p.contains(key)) {
    return std::unexpected(argument_error(call.name(), key,
                                          "command " + call.name() + " missing required key " + key));
  }
  const Json& v = p.at(key);
  if (!v.is_string()) return std::unexpected(argument_error(call.name(), key, invalid_type(v, "a string")));
  return v.get<std::string>();
}

std::expected<Json, std::string> value_arg(const Call& call, const std::string& key) {
  const Json& p = call.payload();
  if (!p.is_object() || !p.contains(key)) {
    return std::unexpected(argument_error(call.name(), key,
                                          "command " + call.name() + " missing required key " + key));
  }
  // Any JSON type is accepted here, null included; checking the type is left to the caller.
  return p.at(key);
}

std::string decode_request_path(const std::string& raw_path) {
  std::string path = raw_path;
  // The query and fragment are cut before unescaping, so an escaped %3F stays part of the file
  // name. For example, "/a%20b.js?v=1" becomes "/a b.js".
  if (auto cut = path.find_first_of("?#"); cut != std::string::npos) path.resize(cut);
  // GLib returns null for escapes it refuses, such as an escaped NUL; the still-escaped path is
  // then kept.
  if (char* un = g_uri_unescape_string(path.c_str(), nullptr)) {
    path = un;
    g_free(un);
  }
  return path;
}

std::string page_url(const ShellConfig& config) { return config.scheme + "://app/index.html"; }

const std::vector<std::string>& page_interface_scripts() {
  // Built once on first use and shared by every later caller.
  static const std::vector<std::string> scripts = {std::string(gen::page_interface_js),
                                                   std::string(gen::window_interface_js)};
  return scripts;
}

// ---------------------------------------------------------------------------
// The running application

namespace {

struct Runtime;
Runtime* g_rt = nullptr;  // the one running shell (loop thread owns it)

// Runs `fn` on the loop thread.
void on_loop(std::function<void()> fn) {
  // With the default context, GLib runs fn at once when the caller already owns that context, and
  // otherwise queues it. The destroy callback frees the boxed function after it has run.
  auto* boxed = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

class GtkApp;

struct Runtime {
  ShellConfig config;
  std::shared_ptr<GtkApp> app;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // Makes on_loaded fire only for the first finished load, not after reloads.
  bool loaded_once = false;

  // Events waiting for the page, in emit order.
  std::mutex mu;
  // Each entry is an event name and its payload, which is already JSON text.
  std::deque<std::pair<std::string, std::string>> events;
  // False while a load is in progress, so events wait instead of going to a page that is being
  // replaced.
  bool page_ready = false;
  // Keeps at most one idle flush pending, however many events arrive before it runs.
  bool flush_scheduled = false;

  // Drag and drop state.
  bool drag_inside = false;
  bool drag_want_drop = false;
  bool drag_want_enter = false;
  // The pending 50 ms leave timer, or 0 when none is pending.
  guint drag_leave_source = 0;
  // The file paths of the drag in progress, filled once its URI list arrives.
  std::vector<std::string> drag_paths;

  Json responses = Json::array();  // for tests
};

void schedule_flush_locked(Runtime* rt);

class GtkApp : public App, public std::enable_shared_from_this<GtkApp> {
 public:
  explicit GtkApp(const ShellConfig& c) : services_(c.app_name, c.app_id) {}

  void emit(const std::string& event, const std::string& payload_json) override {
    Runtime* rt = g_rt;
    // Emitting before run_shell has set up the runtime is a silent no-op.
    if (rt == nullptr) return;
    std::lock_guard lock(rt->mu);
    rt->events.emplace_back(event, payload_json);
    schedule_flush_locked(rt);
  }
  void exit(int code) override {
    // Standard streams are flushed by hand because _exit ends the process without destructors or
    // atexit handlers.
    std::fflush(nullptr);
    ::_exit(code);
  }
  void notify(const std::string& title, const std::string& body) override {
    services_.notify(title, body);
  }
  void open_uri(const std::string& uri) override { services_.open_uri(uri); }
  void open_path(const std::string& path) override { services_.open_path(path); }
  void reveal(const std::string& path) override { services_.reveal(path); }
  void spawn_blocking(std::function<void()> work) override { pool_.submit(std::move(work)); }
  std::unique_ptr<SleepGuard> keep_awake(const SleepRequest& request) override {
    return services_.keep_awake(request);
  }

 private:
  Services services_;
  BlockingPool pool_;
};

// Delivers every queued event in one call of the page's deliver function;
// the batch is passed as an argument (data), never spliced into script.
gboolean flush_events(gpointer) {
  // Clearing the flag under the lock means any event emitted after the swap schedules a new flush.
  Runtime* rt = g_rt;
  std::deque<std::pair<std::string, std::string>> batch;
  {
    std::lock_guard lock(rt->mu);
    rt->flush_scheduled = false;
    // Events stay queued; the next finished load schedules the flush.
    if (!rt->page_ready) return G_SOURCE_REMOVE;
    batch.swap(rt->events);
  }
  if (batch.empty()) return G_SOURCE_REMOVE;
  // Payloads are spliced in verbatim as JSON, so events ("a", "{}") and ("b", "1") become
  // [["a",{}],["b",1]].
  std::string text = "[";
  bool first = true;
  for (auto& [name, payload] : batch) {
    if (!first) text += ',';
    first = false;
    text += '[';
    text += Json(name).dump(-1, ' ', false, Json::error_handler_t::replace);
    text += ',';
    text += payload;
    text += ']';
  }
  text += ']';
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  g_variant_dict_insert_value(&dict, "batch", g_variant_new_string(text.c_str()));
  // The text is passed in as the string argument "batch"; the page's deliver function is expected
  // to parse it.
  webkit_web_view_call_async_javascript_function(
      rt->view, "window.__tirnDeliver(batch);", -1, g_variant_dict_end(&dict), nullptr, nullptr,
      nullptr, nullptr, nullptr);
  return G_SOURCE_REMOVE;
}

// The caller must hold rt->mu, because the flag and page_ready are read and written here.
void schedule_flush_locked(Runtime* rt) {
  if (rt->flush_scheduled || !rt->page_ready) return;
  rt->flush_scheduled = true;
  g_idle_add_full(G_PRIORITY_DEFAULT, flush_events, nullptr, nullptr);
}

// ---------------------------------------------------------------------------
// Page files

void serve_request(WebKitURISchemeRequest* request, gpointer) {
  // Every request on the scheme comes here. When the config's serve fails, the page gets a 500
  // with the error text as plain text.
  Runtime* rt = g_rt;
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  auto asset = rt->config.serve(decode_request_path(raw_path ? raw_path : ""));
  if (!asset) {
    const std::string& msg = asset.error();
    GInputStream* stream = g_memory_input_stream_new_from_data(g_strdup(msg.c_str()),
                                                               static_cast<gssize>(msg.size()), g_free);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(msg.size()));
    webkit_uri_scheme_response_set_status(response, 500, "Internal Server Error");
    webkit_uri_scheme_response_set_content_type(response, "text/plain");
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    return;
  }
  // g_bytes_new copies the asset, so the stream does not depend on the asset's lifetime.
  auto* bytes = g_bytes_new(asset->bytes.data(), asset->bytes.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->bytes.size()));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", asset->content_type.c_str());
  // The CSP header is added only for assets that carry one.
  if (asset->csp) soup_message_headers_append(headers, "Content-Security-Policy", asset->csp->c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// ---------------------------------------------------------------------------
// Calls from the page

// A reply to the page: "1" and JSON text, or "0" and the rejection text.
void send_reply(WebKitScriptMessageReply* reply, JSCContext* ctx, const Answer& answer) {
  // For example, the answer "null" is sent as "1null" and the rejection "bad" as "0bad".
  std::string text = answer ? "1" + *answer : "0" + answer.error();
  JSCValue* value = jsc_value_new_string(ctx, text.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* ctx;
  // Holds references to the reply and its context for as long as any copy of the Reply may still
  // send.
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), ctx(JSC_CONTEXT(g_object_ref(c))) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(ctx);
  }
};

Reply make_reply(WebKitScriptMessageReply* reply, JSCContext* ctx) {
  // WebKit's objects are released on the loop, whichever thread lets go last.
  std::shared_ptr<PendingReply> pending(new PendingReply(reply, ctx),
                                        [](PendingReply* p) { on_loop([p] { delete p; }); });
  // Workers may call the reply from any thread; send_reply itself always runs on the loop.
  return [pending](Answer answer) {
    on_loop([pending, answer = std::move(answer)]() { send_reply(pending->reply, pending->ctx, answer); });
  };
}

std::string lossy(const char* s) {
  // A null string becomes empty, and invalid UTF-8 is repaired rather than rejected.
  if (s == nullptr) return "";
  gchar* valid = g_utf8_make_valid(s, -1);
  std::string out = valid;
  g_free(valid);
  return out;
}

// The folder chooser that is currently open, so that answer_dialog can find it.
GtkFileChooserNative* g_open_chooser = nullptr;

void pick_folder(const std::string& title, Reply reply) {
  Runtime* rt = g_rt;
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      title.c_str(), GTK_WINDOW(rt->window), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), FALSE);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  // The reply is boxed and owned by the response handler. That handler sends the chosen path as a
  // JSON string, or null when the dialog is cancelled or nothing was chosen.
  auto* boxed = new Reply(std::move(reply));
  g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                     std::unique_ptr<Reply> r(static_cast<Reply*>(data));
                     Json answer = nullptr;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
                       if (name) answer = lossy(name);
                       g_free(name);
                     }
                     (*r)(answer.dump(-1, ' ', false, Json::error_handler_t::replace));
                     // The record is cleared only if it still points at this dialog, so a newer
                     // chooser stays reachable.
                     if (g_open_chooser == GTK_FILE_CHOOSER_NATIVE(dialog)) g_open_chooser = nullptr;
                     g_object_unref(dialog);
                   }),
                   boxed);
  g_open_chooser = chooser;
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void drag_window() {
  Runtime* rt = g_rt;
  GdkDisplay* display = gtk_widget_get_display(rt->window);
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return;
  gint x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  // Starts a window-manager move with button 1 from the pointer's current position.
  gtk_window_begin_move_drag(GTK_WINDOW(rt->window), 1, x, y, GDK_CURRENT_TIME);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  Runtime* rt = g_rt;
  // The reply is built first, so every exit path below can answer. Returning TRUE tells WebKit the
  // message will be replied to.
  Reply answer = make_reply(reply, jsc_value_get_context(value));
  if (!jsc_value_is_string(value)) {
    answer(std::unexpected(std::string("malformed message")));
    return TRUE;
  }
  gchar* raw = jsc_value_to_string(value);
  Json msg = Json::parse(raw ? raw : "", nullptr, false);
  g_free(raw);
  if (!msg.is_object() || !msg.contains("k") || !msg["k"].is_string()) {
    answer(std::unexpected(std::string("malformed message")));
    return TRUE;
  }
  const std::string kind = msg["k"].get<std::string>();
  if (kind == "invoke") {
    // A missing or non-string "cmd" gives the empty name, which ends in "command  not found".
    std::string name = msg.value("cmd", Json("")).is_string() ? msg.value("cmd", std::string()) : std::string();
    // A missing "args" becomes an empty object, so argument readers report a missing key rather
    // than a wrong type.
    Json args = msg.contains("args") ? msg["args"] : Json::object();
    Call call(name, std::move(args), std::move(answer));
    bool handled = false;
    try {
      // A handler returns false for a command it does not know.
      handled = rt->config.on_command && rt->config.on_command(rt->app, call);
    } catch (const std::exception& e) {
      // A call the handler already answered keeps that answer, because later rejections are
      // ignored.
      call.reject(std::string("the command failed: ") + e.what());
      return TRUE;
    }
    if (!handled) call.reject("command " + name + " not found");
  } else if (kind == "pick_folder") {
    pick_folder(msg.value("title", std::string()), std::move(answer));
  } else if (kind == "drag_window") {
    drag_window();
    answer(std::string("null"));
  } else {
    answer(std::unexpected("unknown request " + kind));
  }
  return TRUE;
}

// ---------------------------------------------------------------------------
// Navigation, windows and the context menu

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
  Runtime* rt = g_rt;
  // Requests for new windows are always refused.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(req);
    const std::string prefix = rt->config.scheme + "://app/";
    if (uri == nullptr || std::string(uri).rfind(prefix, 0) != 0) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  // FALSE leaves every other decision, such as responses, to WebKit's default.
  return FALSE;
}

// Returning null means no new web view is ever created.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit, gpointer) {
  // Returning TRUE here suppresses the menu completely.
  if (!webkit_hit_test_result_context_is_editable(hit) && !webkit_hit_test_result_context_is_selection(hit)) {
    return TRUE;  // no menu outside text
  }
  // The menu's list is copied because removing items changes the list being walked.
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  for (GList* l = items; l; l = l->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
    switch (webkit_context_menu_item_get_stock_action(item)) {
      case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
      case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
      case WEBKIT_CONTEXT_MENU_ACTION_STOP:
      case WEBKIT_CONTEXT_MENU_ACTION_RELOAD:
      case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT:
        webkit_context_menu_remove(menu, item);
        break;
      default:
        break;
    }
  }
  g_list_free(items);
  return FALSE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  Runtime* rt = g_rt;
  if (event == WEBKIT_LOAD_STARTED) {
    std::lock_guard lock(rt->mu);
    // Events emitted from here until the load finishes are queued rather than delivered.
    rt->page_ready = false;
  } else if (event == WEBKIT_LOAD_FINISHED) {
    {
      std::lock_guard lock(rt->mu);
      rt->page_ready = true;
      schedule_flush_locked(rt);
    }
    if (!rt->loaded_once) {
      rt->loaded_once = true;
      // on_loaded runs outside the lock, so it may emit events without deadlocking.
      if (rt->config.on_loaded) rt->config.on_loaded(rt->app);
    }
  }
}

// Records each finished resource's URI, status, MIME type and CSP header into responses, which
// page_responses hands out.
void record_response(WebKitWebResource* resource) {
  WebKitURIResponse* response = webkit_web_resource_get_response(resource);
  if (response == nullptr) return;
  Json r = Json::object();
  r["uri"] = lossy(webkit_uri_response_get_uri(response));
  r["status"] = webkit_uri_response_get_status_code(response);
  r["mime"] = lossy(webkit_uri_response_get_mime_type(response));
  r["csp"] = nullptr;
  if (SoupMessageHeaders* h = webkit_uri_response_get_http_headers(response)) {
    if (const char* csp = soup_message_headers_get_one(h, "Content-Security-Policy")) r["csp"] = csp;
  }
  g_rt->responses.push_back(std::move(r));
}

void on_resource_load_started(WebKitWebView*, WebKitWebResource* resource, WebKitURIRequest*, gpointer) {
  // Each resource gets its own handler and is recorded only when it finishes, once its response
  // exists.
  g_signal_connect(resource, "finished", G_CALLBACK(+[](WebKitWebResource* res, gpointer) { record_response(res); }),
                   nullptr);
}

gboolean on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
  // The page's process died: load the page again so the window stays usable
  // (a few times; a page that keeps dying is left as it is).
  static int reloads = 0;
  const char* how = reason == WEBKIT_WEB_PROCESS_CRASHED                   ? "crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "went over its memory limit"
                                                                         : "was ended";
  g_printerr("tirn-dit: the page's process %s%s\n", how, reloads < 5 ? "; loading the page again" : "");
  // The counter is static and never reset, so it allows five reloads over the whole run, not five
  // in a row.
  if (++reloads <= 5) webkit_web_view_load_uri(view, page_url(g_rt->config).c_str());
  return FALSE;
}

// ---------------------------------------------------------------------------
// Drag and drop with real file paths

void emit_drag(const char* type, const std::vector<std::string>& paths, gint x, gint y) {
  // The payload has the form {"type","paths","position":{"x","y"}}; leave and over events send no
  // paths.
  Json payload = Json::object();
  payload["type"] = type;
  payload["paths"] = paths;
  payload["position"] = Json{{"x", x}, {"y", y}};
  g_rt->app->emit("tirn:drag-drop", payload.dump(-1, ' ', false, Json::error_handler_t::replace));
}

GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }

gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* ctx, gint x, gint y, guint time, gpointer) {
  Runtime* rt = g_rt;
  // Motion means the pointer is still inside, so a pending leave from a drop's leave-before-drop
  // is cancelled.
  if (rt->drag_leave_source) {
    g_source_remove(rt->drag_leave_source);
    rt->drag_leave_source = 0;
  }
  // On the first motion the URI list is requested; "enter" is emitted from on_drag_data once the
  // paths arrive.
  if (!rt->drag_inside) {
    rt->drag_inside = true;
    rt->drag_paths.clear();
    rt->drag_want_enter = true;
    gtk_drag_get_data(widget, ctx, uri_list_atom(), time);
  } else if (!rt->drag_want_enter) {
    emit_drag("over", {}, x, y);
  }
  // Every drag is accepted as a copy, whatever it carries.
  gdk_drag_status(ctx, GDK_ACTION_COPY, time);
  return TRUE;
}

void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer) {
  Runtime* rt = g_rt;
  // GTK sends a leave before every drop: wait a moment before calling it one.
  if (rt->drag_leave_source) g_source_remove(rt->drag_leave_source);
  // The leave is emitted only if no motion or drop cancelled this timer within 50 ms.
  rt->drag_leave_source = g_timeout_add(50, +[](gpointer) -> gboolean {
    Runtime* r = g_rt;
    r->drag_leave_source = 0;
    if (r->drag_inside) {
      r->drag_inside = false;
      r->drag_want_enter = false;
      emit_drag("leave", {}, 0, 0);
    }
    return G_SOURCE_REMOVE;
  }, nullptr);
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* ctx, gint x, gint y, guint time, gpointer) {
  Runtime* rt = g_rt;
  if (rt->drag_leave_source) {
    g_source_remove(rt->drag_leave_source);
    rt->drag_leave_source = 0;
  }
  // When the paths arrived with the enter, the drop is emitted at once; otherwise the data is
  // requested and on_drag_data emits the drop.
  if (!rt->drag_want_enter && !rt->drag_paths.empty()) {
    rt->drag_inside = false;
    emit_drag("drop", rt->drag_paths, x, y);
    gtk_drag_finish(ctx, TRUE, FALSE, time);
  } else {
    rt->drag_want_drop = true;
    gtk_drag_get_data(widget, ctx, uri_list_atom(), time);
  }
  return TRUE;
}

void on_drag_data(GtkWidget* widget, GdkDragContext* ctx, gint x, gint y, GtkSelectionData* data, guint,
                  guint time, gpointer) {
  Runtime* rt = g_rt;
  // Stops the view's own handling of the data, so the page never receives the drop as page
  // content.
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  std::vector<std::string> paths;
  if (gchar** uris = gtk_selection_data_get_uris(data)) {
    for (gchar** u = uris; *u; ++u) {
      // URIs that do not name a local file give no file name and are skipped.
      if (gchar* file = g_filename_from_uri(*u, nullptr, nullptr)) {
        paths.push_back(lossy(file));
        g_free(file);
      }
    }
    g_strfreev(uris);
  }
  rt->drag_paths = paths;
  // A drop waiting for data takes precedence; a drop and an enter both pending give a single
  // "drop".
  if (rt->drag_want_drop) {
    rt->drag_want_drop = false;
    rt->drag_want_enter = false;
    rt->drag_inside = false;
    emit_drag("drop", paths, x, y);
    gtk_drag_finish(ctx, TRUE, FALSE, time);
  } else if (rt->drag_want_enter) {
    rt->drag_want_enter = false;
    emit_drag("enter", paths, x, y);
  }
}

// ---------------------------------------------------------------------------
// The window

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer) {
  // The handler can set close_prevented; returning TRUE keeps the window open.
  Runtime* rt = g_rt;
  WindowEvent ev;
  ev.kind = WindowEvent::Kind::close_requested;
  if (rt->config.on_window_event) rt->config.on_window_event(rt->app, ev);
  return ev.close_prevented ? TRUE : FALSE;
}

void on_destroy(GtkWidget*, gpointer) {
  Runtime* rt = g_rt;
  WindowEvent ev;
  ev.kind = WindowEvent::Kind::destroyed;
  if (rt->config.on_window_event) rt->config.on_window_event(rt->app, ev);
  // exit ends the process here, after handlers have seen the destroyed event.
  rt->app->exit(0);
}

}  // namespace

// Null before run_shell has set up the runtime.
AppHandle running_app() { return g_rt ? g_rt->app : nullptr; }

void request_window_close() {
  // This goes through delete-event, so on_delete can still keep the window open.
  if (g_rt && g_rt->window) gtk_window_close(GTK_WINDOW(g_rt->window));
}

void run_page_script(const std::string& script) {
  if (!g_rt || !g_rt->view) return;
  // The result of the script is not collected.
  webkit_web_view_evaluate_javascript(g_rt->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

void snapshot_page(const std::string& png_path, std::function<void(bool)> done) {
  struct Job {
    std::string path;
    std::function<void(bool)> done;
  };
  // The job is owned by the completion callback, which frees it. done gets false when either the
  // snapshot or the PNG write fails.
  auto* job = new Job{png_path, std::move(done)};
  webkit_web_view_get_snapshot(
      g_rt->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      +[](GObject* source, GAsyncResult* res, gpointer data) {
        std::unique_ptr<Job> j(static_cast<Job*>(data));
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, nullptr);
        bool ok = false;
        if (surface) {
          ok = cairo_surface_write_to_png(surface, j->path.c_str()) == CAIRO_STATUS_SUCCESS;
          cairo_surface_destroy(surface);
        }
        j->done(ok);
      },
      job);
}

bool answer_dialog(const std::optional<std::string>& folder) {
  GtkFileChooserNative* chooser = g_open_chooser;
  // Returns false when no folder chooser is open.
  if (chooser == nullptr) return false;
  if (folder) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), folder->c_str());
  // The native chooser shows a dialog of its own; answer it as a person would.
  GList* tops = gtk_window_list_toplevels();
  bool answered = false;
  for (GList* l = tops; l; l = l->next) {
    // Only the first visible file chooser dialog among the toplevels is answered.
    if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) {
      GtkWidget* dialog = GTK_WIDGET(l->data);
      if (folder) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), folder->c_str());
      // Answer once the chooser shows the folder, as a person would: it
      // loads a folder in the background, and an answer before that names
      // no folder at all (slow on a loaded machine, so no fixed wait).
      struct Pending {
        GtkWidget* dialog;
        std::optional<std::string> folder;
        int ticks = 0;
      };
      // The dialog is referenced so it stays alive until the timer answers it.
      auto* pending = new Pending{GTK_WIDGET(g_object_ref(dialog)), folder};
      g_timeout_add(50, +[](gpointer data) -> gboolean {
        auto* p = static_cast<Pending*>(data);
        // Without a folder the dialog is cancelled on the first 50 ms tick. With one, it waits
        // until the dialog shows that exact folder and has a selected file name.
        bool ready = !p->folder;
        if (!ready) {
          gchar* shown = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(p->dialog));
          gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(p->dialog));
          ready = shown != nullptr && *p->folder == shown && name != nullptr;
          g_free(shown);
          g_free(name);
        }
        // Never held for ever: after a minute the answer goes as it is.
        if (!ready && ++p->ticks < 1200) return G_SOURCE_CONTINUE;
        gtk_dialog_response(GTK_DIALOG(p->dialog), p->folder ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
        g_object_unref(p->dialog);
        delete p;
        return G_SOURCE_REMOVE;
      }, pending);
      answered = true;
      break;
    }
  }
  g_list_free(tops);
  return answered;
}

// gtk_window_resize is only a request. After 500 ms, done gets the size the window actually has,
// which may differ from the one requested.
void resize_window(int width, int height, std::function<void(int, int)> done) {
  gtk_window_resize(GTK_WINDOW(g_rt->window), width, height);
  auto* boxed = new std::function<void(int, int)>(std::move(done));
  g_timeout_add(500, +[](gpointer data) -> gboolean {
    std::unique_ptr<std::function<void(int, int)>> d(static_cast<std::function<void(int, int)>*>(data));
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(g_rt->window), &w, &h);
    (*d)(w, h);
    return G_SOURCE_REMOVE;
  }, boxed);
}

void* main_window_widget() { return g_rt ? g_rt->window : nullptr; }

// Returns a copy, so callers never hold the loop's array.
Json page_responses() { return g_rt ? g_rt->responses : Json::array(); }

std::string run_shell(ShellConfig config) {
  int argc = 0;
  char** argv = nullptr;
  GError* error = nullptr;
  // No command-line arguments are passed on to GTK. On failure the returned text says why, with a
  // fixed message when GTK gives none.
  if (!gtk_init_with_args(&argc, &argv, nullptr, nullptr, nullptr, &error)) {
    std::string why = error ? error->message : "cannot open the display";
    if (error) g_error_free(error);
    return why.empty() ? "cannot open the display" : why;
  }

  // The Runtime is never deleted: callbacks may reach it through g_rt up until exit.
  auto* rt = new Runtime();
  rt->config = std::move(config);
  rt->app = std::make_shared<GtkApp>(rt->config);
  // g_rt is set before any widget or signal exists, because every callback reads it.
  g_rt = rt;
  const WindowConfig& wc = rt->config.window;

  if (wc.dark_theme) {
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  }
  g_set_prgname(rt->config.app_id.c_str());
  g_set_application_name(rt->config.app_name.c_str());

  // The web context: our scheme, secure, with CORS; nothing cached to disk.
  // The page keeps nothing of its own: no cookies, storage or cache on disk.
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // serve_request answers every request on the scheme.
  webkit_web_context_register_uri_scheme(context, rt->config.scheme.c_str(), serve_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Marking the scheme secure gives the page a secure context; CORS lets the page fetch from its
  // own scheme.
  webkit_security_manager_register_uri_scheme_as_secure(security, rt->config.scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, rt->config.scheme.c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  for (const auto& script : rt->config.init_scripts) {
    // Each init script runs in the top frame at document start, before the page's own scripts.
    WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, us);
    webkit_user_script_unref(us);
  }
  // The page posts to the handler "tirn", and the reply arrives through on_message.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "tirn", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::tirn", G_CALLBACK(on_message), nullptr);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, rt->config.console_to_stdout);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);

  rt->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings,
                                          "user-content-manager", content, nullptr));
  // Channels given as 0 to 255 are scaled to 0 to 1, so 255 becomes 1.0.
  GdkRGBA bg{wc.background[0] / 255.0, wc.background[1] / 255.0, wc.background[2] / 255.0,
             wc.background[3] / 255.0};
  webkit_web_view_set_background_color(rt->view, &bg);
  g_signal_connect(rt->view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(rt->view, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect(rt->view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  g_signal_connect(rt->view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(rt->view, "resource-load-started", G_CALLBACK(on_resource_load_started), nullptr);
  g_signal_connect(rt->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
  g_signal_connect(rt->view, "drag-motion", G_CALLBACK(on_drag_motion), nullptr);
  g_signal_connect(rt->view, "drag-leave", G_CALLBACK(on_drag_leave), nullptr);
  g_signal_connect(rt->view, "drag-drop", G_CALLBACK(on_drag_drop), nullptr);
  g_signal_connect(rt->view, "drag-data-received", G_CALLBACK(on_drag_data), nullptr);

  rt->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(rt->window);
  gtk_widget_set_name(rt->window, wc.label.c_str());
  gtk_window_set_title(win, wc.title.c_str());
  gtk_window_set_default_size(win, wc.width, wc.height);
  GdkGeometry geometry{};
  geometry.min_width = wc.min_width;
  geometry.min_height = wc.min_height;
  gtk_window_set_geometry_hints(win, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(win, wc.resizable);
  gtk_window_set_decorated(win, wc.decorated);
  gtk_window_set_position(win, GTK_WIN_POS_NONE);
  // The icon is used only when the buffer holds exactly size×size×4 bytes; a 32 px icon needs
  // 4096. The pixbuf borrows that buffer, which lives in the Runtime's config.
  if (wc.icon_size > 0 && wc.icon_rgba.size() == static_cast<std::size_t>(wc.icon_size * wc.icon_size * 4)) {
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(wc.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, wc.icon_size,
                                               wc.icon_size, wc.icon_size * 4, nullptr, nullptr);
    gtk_window_set_icon(win, icon);
    g_object_unref(icon);
  }
  // The window gets the same color as the view, so both match while the page loads.
  gchar* css_text = g_strdup_printf("window { background-color: rgba(%d,%d,%d,%f); }", wc.background[0],
                                    wc.background[1], wc.background[2], wc.background[3] / 255.0);
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, css_text, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(rt->window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  g_free(css_text);

  gtk_container_add(GTK_CONTAINER(rt->window), GTK_WIDGET(rt->view));
  g_signal_connect(rt->window, "delete-event", G_CALLBACK(on_delete), nullptr);
  g_signal_connect(rt->window, "destroy", G_CALLBACK(on_destroy), nullptr);

  // Loading starts before the window is shown.
  webkit_web_view_load_uri(rt->view, page_url(rt->config).c_str());
  gtk_widget_show_all(rt->window);
  gtk_widget_grab_focus(GTK_WIDGET(rt->view));
  gtk_main();
  // Reached when gtk_main returns; exit ends the process, so the return below does not run.
  rt->app->exit(0);
  return {};
}

}  // namespace tirn::shell
