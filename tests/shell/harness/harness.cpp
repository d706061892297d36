// The shell test harness: the real application (context, embedded assets,
// policy, page interface, dispatch, close guard) with a test script injected
// after the page interface, and test commands beside the twenty:
//
//   shell-harness SCRIPT.js...   (the scripts are joined in order)
//
//   test_report {line}            prints line as one JSON line on stdout
//   test_finish {code}            ends the process with code
//   test_emit {count, threads}    each thread emits "test-ev" {t, i} count times
//   test_emit_payload {payload, name}  emits that event ("test-payload" by
//                                 default) with that payload
//   test_script_answer {command, value | error}  from then on answers that
//                                 command with the value or rejects it with
//                                 the error text; neither removes the script
//   test_ordered                  answers {"b":1,"a":{"y":1,"x":2}} in that order
//   test_reject {text}            rejects with text
//   test_close                    asks the window to close (as the title bar does)
//   test_busy {v}                 sets the job flag
//   test_snapshot {name}          saves $TIRN_TEST_OUT/name.png, answers its path or null
//   test_responses                every response the page received
//   test_dialog {choose}          answers the open folder chooser (a path, or null to cancel)
//   test_resize {w, h}            asks for that window size, answers the size it got
//   test_drag {paths, back_out}   drags those files onto the page with the pointer
//                                 (back_out: and off it again before letting go)
//   test_sleep {ms}               answers after ms on the blocking pool
//   test_click {x, y}             clicks the real pointer (XTest) at that point
//                                 of the window
//   test_key {key, shift}         presses and lets go of that key (an X key
//                                 name such as "Tab" or "Return") on the real
//                                 keyboard (XTest), with Shift held when asked
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include "app_context.h"
#include "dispatch.h"
#include "shell/shell.h"

using namespace tirn;
using shell::Call;
using Json = nlohmann::json;

namespace {

void print_line(const Json& j) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::string text = j.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Drags files from a window of their own onto the page with the real
// pointer (XTest): press on the source, move in steps, release on the page.
struct Drag {
  std::vector<std::string> uris;
  Call call;
  GtkWidget* source = nullptr;
  int step = 0;
  bool back_out = false;  // leave the page again before the release
};

gboolean drag_step(gpointer p) {
  auto* d = static_cast<Drag*>(p);
  Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  const int s = d->step++;
  if (s < 8) return G_SOURCE_CONTINUE;  // let the source window map
  if (s == 8) {
    XTestFakeMotionEvent(dpy, -1, 1300, 80, 0);
    XTestFakeButtonEvent(dpy, 1, True, 0);
  } else if (s < 30) {
    double t = (s - 8) / 21.0;
    if (d->back_out) t = t < 0.5 ? 2 * t : 2 * (1 - t);
    XTestFakeMotionEvent(dpy, -1, static_cast<int>(1300 + (400 - 1300) * t), static_cast<int>(80 + (300 - 80) * t),
                         0);
  } else if (s == 32) {
    XTestFakeButtonEvent(dpy, 1, False, 0);
  } else if (s == 45) {
    gtk_widget_destroy(d->source);
    d->call.resolve_null();
    delete d;
    return G_SOURCE_REMOVE;
  }
  XFlush(dpy);
  return G_SOURCE_CONTINUE;
}

void drag_files(const std::vector<std::string>& paths, bool back_out, const Call& call) {
  auto* d = new Drag{{}, call};
  d->back_out = back_out;
  for (const auto& path : paths) {
    GFile* f = g_file_new_for_path(path.c_str());
    gchar* uri = g_file_get_uri(f);
    d->uris.push_back(uri);
    g_free(uri);
    g_object_unref(f);
  }
  d->source = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(d->source), 120, 120);
  gtk_window_move(GTK_WINDOW(d->source), 1240, 20);
  GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(d->source, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
  g_signal_connect(d->source, "drag-data-get",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer p) {
                     auto* dr = static_cast<Drag*>(p);
                     std::vector<gchar*> list;
                     for (auto& u : dr->uris) list.push_back(u.data());
                     list.push_back(nullptr);
                     gtk_selection_data_set_uris(data, list.data());
                   }),
                   d);
  gtk_widget_show_all(d->source);
  g_timeout_add(60, drag_step, d);
}

// Where the application's window stands on the screen.
void window_origin(int& x, int& y) {
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l; l = l->next) {
    auto* w = GTK_WINDOW(l->data);
    if (!gtk_widget_get_visible(GTK_WIDGET(w)) || gtk_window_get_window_type(w) != GTK_WINDOW_TOPLEVEL) continue;
    if (GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w))) {
      gdk_window_get_origin(gw, &x, &y);
      break;
    }
  }
  g_list_free(tops);
}

// Gives the application's window the input focus, as a window manager would
// for a person who types into it: the display has no window manager.
void focus_window() {
  Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l; l = l->next) {
    auto* w = GTK_WINDOW(l->data);
    if (!gtk_widget_get_visible(GTK_WIDGET(w))) continue;
    if (GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w))) {
      gtk_window_present(w);
      XSetInputFocus(dpy, GDK_WINDOW_XID(gw), RevertToParent, CurrentTime);
      break;
    }
  }
  g_list_free(tops);
  XSync(dpy, False);
}

// Presses a key on the real keyboard (XTest) in the application's window,
// as a person at the keyboard would: the web view sees it as typed.
struct Key {
  Call call;
  KeyCode code = 0;
  bool shift = false;
  int step = 0;
};

gboolean key_step(gpointer p) {
  auto* k = static_cast<Key*>(p);
  Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  const KeyCode shift = XKeysymToKeycode(dpy, XK_Shift_L);
  switch (k->step++) {
    case 0:
      if (k->shift) XTestFakeKeyEvent(dpy, shift, True, 0);
      XTestFakeKeyEvent(dpy, k->code, True, 0);
      break;
    case 1:
      XTestFakeKeyEvent(dpy, k->code, False, 0);
      if (k->shift) XTestFakeKeyEvent(dpy, shift, False, 0);
      break;
    default:
      k->call.resolve(Json(true));
      delete k;
      return G_SOURCE_REMOVE;
  }
  XFlush(dpy);
  return G_SOURCE_CONTINUE;
}

void press_key(const std::string& name, bool shift, const Call& call) {
  Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  const KeySym sym = XStringToKeysym(name.c_str());
  const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(dpy, sym);
  if (code == 0) {
    call.reject("no key named " + name);
    return;
  }
  focus_window();
  g_timeout_add(40, key_step, new Key{call, code, shift});
}

// Scripted answers that stand in for the real commands.
std::mutex scripted_mu;
std::map<std::string, shell::Answer> scripted;

bool test_command(const shell::AppHandle& app, const Call& call) {
  const std::string& n = call.name();
  const Json& p = call.payload();
  {
    std::lock_guard lock(scripted_mu);
    if (auto it = scripted.find(n); it != scripted.end()) {
      if (it->second) call.resolve(Json::parse(*it->second));
      else call.reject(it->second.error());
      return true;
    }
  }
  if (n == "test_report") {
    print_line(p.value("line", Json()));
    call.resolve_null();
  } else if (n == "test_finish") {
    call.resolve_null();
    app->exit(p.value("code", 0));
  } else if (n == "test_emit") {
    const int count = p.value("count", 0), threads = p.value("threads", 1);
    for (int t = 0; t < threads; ++t) {
      std::thread([app, t, count] {
        for (int i = 0; i < count; ++i) app->emit("test-ev", Json{{"t", t}, {"i", i}}.dump());
      }).detach();
    }
    call.resolve_null();
  } else if (n == "test_emit_payload") {
    app->emit(p.value("name", std::string("test-payload")),
              p.value("payload", Json()).dump(-1, ' ', false, Json::error_handler_t::replace));
    call.resolve_null();
  } else if (n == "test_script_answer") {
    std::lock_guard lock(scripted_mu);
    const std::string command = p.value("command", std::string());
    if (p.contains("error")) scripted[command] = std::unexpected(p.value("error", std::string()));
    else if (p.contains("value")) scripted[command] = p["value"].dump();
    else scripted.erase(command);
    call.resolve_null();
  } else if (n == "test_ordered") {
    nlohmann::ordered_json o;
    o["b"] = 1;
    o["a"]["y"] = 1;
    o["a"]["x"] = 2;
    call.resolve(o);
  } else if (n == "test_reject") {
    call.reject(p.value("text", std::string()));
  } else if (n == "test_close") {
    call.resolve_null();
    shell::request_window_close();
  } else if (n == "test_busy") {
    desktop::busy.store(p.value("v", false));
    call.resolve_null();
  } else if (n == "test_snapshot") {
    const char* dir = std::getenv("TIRN_TEST_OUT");
    const std::string path = std::string(dir ? dir : ".") + "/" + p.value("name", std::string("window")) + ".png";
    shell::snapshot_page(path, [call, path](bool ok) { call.resolve(ok ? Json(path) : Json()); });
  } else if (n == "test_responses") {
    call.resolve(shell::page_responses());
  } else if (n == "test_dialog") {
    // Answers the open folder chooser: a path chooses it, null cancels.
    const Json choice = p.value("choose", Json());
    call.resolve(Json(shell::answer_dialog(choice.is_string() ? std::optional<std::string>(choice.get<std::string>())
                                                              : std::nullopt)));
  } else if (n == "test_resize") {
    shell::resize_window(p.value("w", 0), p.value("h", 0), [call](int w, int h) { call.resolve(Json{w, h}); });
  } else if (n == "test_drag") {
    drag_files(p.value("paths", std::vector<std::string>()), p.value("back_out", false), call);
  } else if (n == "test_click") {
    Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    int x = 0, y = 0;
    window_origin(x, y);
    x += p.value("x", 0);
    y += p.value("y", 0);
    XTestFakeMotionEvent(dpy, -1, x, y, 0);
    XTestFakeButtonEvent(dpy, 1, True, 0);
    XTestFakeButtonEvent(dpy, 1, False, 30);
    XFlush(dpy);
    g_timeout_add(120, +[](gpointer c) {
      auto* held = static_cast<Call*>(c);
      held->resolve(Json(true));
      delete held;
      return G_SOURCE_REMOVE;
    }, new Call(call));
  } else if (n == "test_key") {
    press_key(p.value("key", std::string()), p.value("shift", false), call);
  } else if (n == "test_sleep") {
    const int ms = p.value("ms", 0);
    app->spawn_blocking([call, ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      call.resolve(Json(ms));
    });
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: shell-harness SCRIPT.js...\n");
    return 2;
  }
  std::ostringstream ss;
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", argv[i]);
      return 2;
    }
    ss << in.rdbuf() << "\n";
  }

  shell::ShellConfig c = config::shell_config(config::build_app_context(config::AssetTable::embedded()));
  c.init_scripts.push_back(ss.str());
  c.console_to_stdout = false;
  auto real = c.on_command;
  c.on_command = [real](const shell::AppHandle& app, const Call& call) {
    if (test_command(app, call)) return true;
    return real(app, call);
  };
  auto guard = c.on_window_event;
  c.on_window_event = [guard](const shell::AppHandle& app, shell::WindowEvent& e) {
    guard(app, e);
    if (e.kind == shell::WindowEvent::Kind::close_requested) {
      print_line(Json{{"close_requested", true}, {"held", e.close_prevented}});
    }
  };
  const std::string why = shell::run_shell(std::move(c));
  std::fprintf(stderr, "Tirn DIT failed to start: %s\n", why.c_str());
  return 101;
}
