// The shell test harness: the real application (context, embedded assets,
// policy, page interface, dispatch, close guard) with a test script injected
// after the page interface, and test commands beside the twenty:
//
//   shell-harness SCRIPT.js...   (the scripts are joined in order)
//
//   test_report {line}            prints line as one JSON line on stdout
//   test_finish {code}            ends the process with code
//   test_emit {count, threads}    each thread emits "test-ev" {t, i} count times
//   test_emit_payload {payload}   emits "test-payload" with that payload
//   test_ordered                  answers {"b":1,"a":{"y":1,"x":2}} in that order
//   test_reject {text}            rejects with text
//   test_close                    asks the window to close (as the title bar does)
//   test_busy {v}                 sets the job flag
//   test_snapshot {name}          saves $TIRN_TEST_OUT/name.png, answers its path or null
//   test_responses                every response the page received
//   test_dialog {choose}          answers the open folder chooser (a path, or null to cancel)
//   test_resize {w, h}            asks for that window size, answers the size it got
//   test_sleep {ms}               answers after ms on the blocking pool
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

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

bool test_command(const shell::AppHandle& app, const Call& call) {
  const std::string& n = call.name();
  const Json& p = call.payload();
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
    app->emit("test-payload", p.value("payload", Json()).dump(-1, ' ', false, Json::error_handler_t::replace));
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
