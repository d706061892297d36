// The application shell: a thin layer over GTK 3, WebKit2GTK 4.1, libsoup 3
// and GIO that shows one window with a web view, serves the page from an
// asset source under the application's own URI scheme, carries calls from
// the page to native commands and events from native code to the page.
//
// The page interface (injected before the page's own scripts) is one frozen
// global object, `window.__TIRN__`:
//
//   invoke(command, args)  -> Promise: resolves with the command's JSON
//                             answer, rejects with the bare error text.
//   listen(event, handler) -> Promise<unlisten()>: handler(payload) for
//                             every event of that name, in emit order.
//   pickFolder(title)      -> Promise<string|null>: the system's folder
//                             chooser for one folder ({title} works too);
//                             null when cancelled.
//   onDragDrop(handler)    -> Promise<unlisten()>: handler({type, paths,
//                                  position}) with type "enter", "over",
//                                  "drop" or "leave"; paths are real paths.
//
// A press of the primary button on an element with the attribute
// `data-drag-region` starts moving the window.
//
// Nothing else of the native side is reachable from the page: there is no
// opener, notification, menu or window command in the page interface.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tirn::shell {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// ---------------------------------------------------------------------------
// Calls from the page

// The answer of one call: JSON text, or the rejection text.
using Answer = std::expected<std::string, std::string>;
using Reply = std::function<void(Answer)>;

// One page-to-native call. Copies share one state; the call is answered at
// most once (later answers are dropped) and from any thread. A call whose
// last copy goes away unanswered is rejected with a text naming the command.
class Call {
 public:
  Call(std::string name, Json payload, Reply reply);

  const std::string& name() const;
  const Json& payload() const;

  void resolve(const Json& value) const;         // keys in sorted order
  void resolve(const OrderedJson& value) const;  // keys in insertion order
  void resolve_null() const;
  void reject(std::string message) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The argument error of a command: names the key and the command and ends
// with the JSON reader's message.
std::string argument_error(const std::string& command, const std::string& key,
                           const std::string& reader_message);
// The JSON reader's words for a value's kind ("integer `5`", "sequence") and
// its invalid-type message: "invalid type: {found}, expected {expected}".
std::string json_kind(const Json& value);
std::string invalid_type(const Json& found, const std::string& expected);
// A text argument: the value under `key` must be a JSON string.
std::expected<std::string, std::string> text_arg(const Call& call, const std::string& key);
// Any JSON value under `key`, null included.
std::expected<Json, std::string> value_arg(const Call& call, const std::string& key);

// ---------------------------------------------------------------------------
// What native code may ask of the running application

// A keep-awake request to the system's sleep and idle inhibitor.
struct SleepRequest {
  std::string reason;
  std::string app_name;  // "Tirn DIT"
  std::string app_id;    // reverse-domain identifier
  bool display = false;
  bool idle = false;
  bool sleep = false;
};

// Held while it lives; released when destroyed.
class SleepGuard {
 public:
  virtual ~SleepGuard() = default;
};

class App {
 public:
  virtual ~App() = default;
  // Emits a page event to every window: `payload` is JSON text. Safe from any
  // thread; events reach the page in the order of the calls. Never throws.
  virtual void emit(const std::string& event, const std::string& payload_json) = 0;
  // Flushes the standard streams and ends the process with `code` at once.
  virtual void exit(int code) = 0;
  // A desktop notification; never blocks, failures are dropped.
  virtual void notify(const std::string& title, const std::string& body) = 0;
  // Opens an address with the system's default program; failures dropped.
  virtual void open_uri(const std::string& uri) = 0;
  // Opens a file or folder with the system's default program; failures dropped.
  virtual void open_path(const std::string& path) = 0;
  // Shows an item in its folder in the file manager; failures dropped.
  virtual void reveal(const std::string& path) = 0;
  // Runs `work` on the pool for blocking work.
  virtual void spawn_blocking(std::function<void()> work) = 0;
  // Asks the inhibitor; nothing when it refuses or is missing.
  virtual std::unique_ptr<SleepGuard> keep_awake(const SleepRequest& request) = 0;
};

using AppHandle = std::shared_ptr<App>;

// ---------------------------------------------------------------------------
// Window events

struct WindowEvent {
  enum class Kind { close_requested, destroyed };
  Kind kind = Kind::close_requested;
  bool close_prevented = false;
  void prevent_close() { close_prevented = true; }
};

// ---------------------------------------------------------------------------
// Configuration of one run

struct WindowConfig {
  std::string label = "main";
  std::string title;
  int width = 800, height = 600;
  int min_width = 0, min_height = 0;
  std::uint8_t background[4] = {0, 0, 0, 255};  // RGBA
  bool dark_theme = false;
  bool resizable = true;
  bool decorated = true;
  std::vector<std::uint8_t> icon_rgba;  // icon_size x icon_size, 4 bytes a pixel
  int icon_size = 0;
};

// A page file as served.
struct Asset {
  std::string bytes;
  std::string content_type;
  std::optional<std::string> csp;  // the "Content-Security-Policy" header
};

struct ShellConfig {
  std::string app_id;     // reverse-domain identifier
  std::string app_name;   // shown as the notification's application
  std::string scheme = "tirn";  // the page is served from SCHEME://app/
  WindowConfig window;
  // Answers a request path (decoded, without query and fragment); an error
  // text becomes a failed load.
  std::function<std::expected<Asset, std::string>(const std::string& path)> serve;
  // Scripts run in the page before its own, in order (the page interface).
  std::vector<std::string> init_scripts;
  // Every page call; return false to leave it unhandled (the shell then
  // rejects it with a message naming the command).
  std::function<bool(const AppHandle&, const Call&)> on_command;
  std::function<void(const AppHandle&, WindowEvent&)> on_window_event;
  // Called once on the loop after the page has loaded (tests hook here).
  std::function<void(const AppHandle&)> on_loaded;
  // The page's console messages go to standard output (tests).
  bool console_to_stdout = false;
};

// Initialises GTK and WebKit, creates the window and runs the event loop.
// Returns only with the reason the shell could not be built.
std::string run_shell(ShellConfig config);

// The page interface scripts of the shell, in injection order.
const std::vector<std::string>& page_interface_scripts();

// The application handle of the running shell (tests: nullptr before start).
AppHandle running_app();

// The path of a page request as served: query and fragment cut, percent
// escapes decoded.
std::string decode_request_path(const std::string& raw_path);

// The URL the page is loaded from.
std::string page_url(const ShellConfig& config);

// Test hooks on the running window (loop thread only).
void request_window_close();
// Runs script in the page (no result); for tests.
void run_page_script(const std::string& script);
// Saves a picture of the page as PNG, then calls `done` on the loop (tests).
void snapshot_page(const std::string& png_path, std::function<void(bool)> done);
// Answers the open folder chooser with a folder, or cancels it; false when
// none is open (tests).
bool answer_dialog(const std::optional<std::string>& folder);
// Asks for a window size; `done` gets the size the window has afterwards.
void resize_window(int width, int height, std::function<void(int, int)> done);
// The GtkWindow of the running shell, or null (tests).
void* main_window_widget();
// Every response the page received so far: uri, status, mime and the
// "Content-Security-Policy" header or null (tests).
Json page_responses();

}  // namespace tirn::shell
