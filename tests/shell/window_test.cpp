// The real window under Xvfb: the shell harness runs the real application
// (embedded page, policy, page interface, dispatch, close guard) with a test
// script beside the page, on a private display and a private session bus.
// Screenshots are left in the build folder's test-output.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include <unistd.h>

#include "app_context.h"
#include "fixtures.h"

namespace tirn {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Holds the exit status, the raw stdout, and every stdout line that parses as JSON.
struct HarnessRun {
  int status = -1;
  std::vector<Json> lines;
  std::string raw;
  // Returns the first object line containing key, or JSON null. Tests use is_null to mean the
  // script never printed that key.
  Json find(const std::string& key) const {
    for (const auto& l : lines) {
      if (l.is_object() && l.contains(key)) return l;
    }
    return nullptr;
  }
};

// Single-quotes a string for /bin/sh, where each embedded quote becomes '\''. For example, a'b
// becomes 'a'\''b'.
std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

class Window : public ::testing::Test {
 protected:
  void SetUp() override {
    out_ = fs::path(TIRN_TEST_OUT);
    fs::create_directories(out_);
  }
  // xvfb-run -a searches upwards from this display number; starting each
  // test program elsewhere keeps programs that run at once apart.
  static std::string xvfb() {
    // getpid() % 700 ranges over 0 to 699, so the search starts between 200 and 899; pid 1234
    // starts at 734. The screen is 1400x900 at 24-bit depth.
    return "xvfb-run -a -n " + std::to_string(200 + ::getpid() % 700) + " -s '-screen 0 1400x900x24' ";
  }
  std::string env() const {
    return "TIRN_DIT_LOGS=" + quote((logs_.path() / "logs").string()) + " TIRN_TEST_OUT=" + quote(out_.string()) +
           " NO_AT_BRIDGE=1 WEBKIT_DISABLE_COMPOSITING_MODE=1 ";  // no software GL under Xvfb: see page/app/lib.sh
  }
  // Runs the harness with common.js, the given script and end.js under a 300-second timeout, Xvfb
  // and a private session bus. stderr is dropped.
  HarnessRun harness(const std::string& script) {
    const std::string dir = std::string(TIRN_DESKTOP_TESTS) + "/scripts/";
    const std::string cmd = env() + "timeout 300 " + xvfb() + "dbus-run-session -- " +
                            quote(TIRN_HARNESS) + " " + quote(dir + "common.js") + " " + quote(dir + script) + " " + quote(dir + "end.js") +
                            " 2>/dev/null";
    auto r = test::run_command(cmd);
    HarnessRun run;
    run.status = r.status;
    run.raw = r.out;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
      // With exceptions off, parse returns a discarded value for non-JSON lines, and those lines
      // are skipped.
      Json j = Json::parse(line, nullptr, false);
      if (!j.is_discarded()) run.lines.push_back(j);
    }
    return run;
  }

  test::TempDir logs_;
  fs::path out_;
};

TEST_F(Window, BridgeCallsAndEvents) {
  HarnessRun r = harness("bridge.js");
  ASSERT_EQ(r.status, 0) << r.raw;
  EXPECT_TRUE(r.find("fatal").is_null()) << r.raw;
  // Answers keep their key order; rejections arrive as the bare text.
  EXPECT_EQ(r.find("ordered")["ordered"], "{\"b\":1,\"a\":{\"y\":1,\"x\":2}}");
  std::vector<Json> rejects, unknown, argerr;
  for (const auto& l : r.lines) {
    if (l.contains("reject")) rejects.push_back(l);
    if (l.contains("unknown")) unknown.push_back(l["unknown"]);
    if (l.contains("argerr")) argerr.push_back(l["argerr"]);
  }
  ASSERT_EQ(rejects.size(), 2u);
  // A rejection reaches the page as a plain string, quotes and "</script>" intact.
  EXPECT_EQ(rejects[0], (Json{{"reject", "plain \"text\" </script>"}, {"type", "string"}}));
  EXPECT_EQ(rejects[1]["reject"], "");
  // Command lookup is exact: a differently cased or altered name is not found, even where a close
  // name such as "running" exists.
  EXPECT_EQ(unknown, (std::vector<Json>{"command no_such_command not found", "command Quit not found",
                                        "command running  not found"}));
  ASSERT_EQ(argerr.size(), 2u);
  EXPECT_NE(argerr[0].get<std::string>().find("settings_save"), std::string::npos);
  EXPECT_NE(argerr[1].get<std::string>().find("invalid type: integer `5`, expected a string"), std::string::npos);
  // With no job started, running is false.
  EXPECT_EQ(r.find("running")["running"], false);
  // 10,000 events from four threads arrive complete and in each thread's order.
  EXPECT_EQ(r.find("events"), (Json{{"events", 10000}, {"out_of_order", 0}}));
  EXPECT_EQ(r.find("payload_intact"), (Json{{"injected", false}, {"payload_intact", true}}));
  EXPECT_EQ(r.find("after_unlisten")["after_unlisten"], 1);
  EXPECT_EQ(r.find("loop_free"), (Json{{"loop_free", true}, {"slow", 1500}}));
  EXPECT_EQ(r.find("scripted"), (Json{{"scripted", {{{"mount", "/mnt/x"}}}}, {"scripted_error", "busy drive"}}));
  const Json snap = r.find("snapshot")["snapshot"];
  ASSERT_TRUE(snap.is_string()) << r.raw;
  // A screenshot of more than 1000 bytes shows something was drawn; its path is printed for the
  // build log.
  EXPECT_GT(fs::file_size(snap.get<std::string>()), 1000u);
  std::printf("screenshot of the window: %s\n", snap.get<std::string>().c_str());
}

// Inline scripts, attribute handlers, eval, Function, and fetches to another origin or to the
// page's own origin must all be refused.
TEST_F(Window, PolicyIsEnforced) {
  HarnessRun r = harness("csp.js");
  ASSERT_EQ(r.status, 0) << r.raw;
  const Json c = r.find("inline");
  ASSERT_FALSE(c.is_null()) << r.raw;
  EXPECT_EQ(c["inline"], false);
  EXPECT_EQ(c["attr"], false);
  EXPECT_EQ(c["eval"], false);
  EXPECT_EQ(c["fn"], false);
  EXPECT_EQ(c["fetch"], false);       // another origin
  EXPECT_EQ(c["self_fetch"], false);  // connect-src names no 'self'
  // The expected policy is the configured one plus a script-src naming 'self' and each hash the
  // embedded index.html lists, in that order.
  std::string policy = config::content_security_policy() + "; script-src 'self'";
  for (const auto& h : config::AssetTable::embedded().policy_hashes("/index.html")) policy += " " + h;
  EXPECT_EQ(c["policy"], policy);
  // Violations must be reported in exactly this order and number.
  EXPECT_EQ(c["violations"], (Json{"connect-src", "connect-src", "script-src", "script-src", "script-src-attr",
                                   "script-src-elem"}));
  // Every page file loaded with its type; nothing was refused.
  std::map<std::string, std::string> types;
  const Json responses = r.find("responses")["responses"];
  ASSERT_TRUE(responses.is_array()) << r.raw;
  for (const auto& resp : responses) {
    // Every page file must have loaded with status 200; its MIME type is checked below.
    EXPECT_EQ(resp["status"], 200) << resp.dump();
    types[resp["uri"].get<std::string>()] = resp["mime"].get<std::string>();
  }
  EXPECT_EQ(types["tirn://app/index.html"], "text/html");
  EXPECT_EQ(types["tirn://app/app.css"], "text/css");
  EXPECT_EQ(types["tirn://app/app.js"], "text/javascript");
  EXPECT_EQ(types["tirn://app/icons.js"], "text/javascript");
  EXPECT_EQ(r.find("location")["interface_frozen"], true);
}

TEST_F(Window, FolderChooserSizeAndNavigation) {
  HarnessRun r = harness("window.js");
  ASSERT_EQ(r.status, 0) << r.raw;
  EXPECT_EQ(r.find("dialog_open")["dialog_open"], true) << r.raw;
  EXPECT_TRUE(r.find("cancelled")["cancelled"].is_null());
  EXPECT_EQ(r.find("chosen")["chosen"], "/tmp");
  // The window sizes reported for the small and large settings.
  EXPECT_EQ(r.find("small")["small"], Json({900, 600}));
  EXPECT_EQ(r.find("large")["large"], Json({1300, 860}));
  EXPECT_EQ(r.find("popup")["popup"], true);
  EXPECT_EQ(r.find("location")["location"], "tirn://app/index.html");
}

TEST_F(Window, DragAndDropCarriesRealPaths) {
  HarnessRun r = harness("drop.js");
  ASSERT_EQ(r.status, 0) << r.raw;
  // A drag that leaves gives enter, over and leave, while a drop gives enter, over and drop. Paths
  // with a space or non-ASCII letters arrive as real paths, both on enter and on drop.
  EXPECT_EQ(r.find("away")["away"], Json({"enter", "over", "leave"})) << r.raw;
  EXPECT_EQ(r.find("types")["types"], Json({"enter", "over", "drop"})) << r.raw;
  const Json paths = {"/tmp/tirn drop test/A001", "/tmp/caf\u00e9"};
  EXPECT_EQ(r.find("drop_paths")["drop_paths"], paths);
  EXPECT_EQ(r.find("drop_paths")["enter_paths"], paths);
  EXPECT_EQ(r.find("still_here")["still_here"], "tirn://app/index.html");  // the drop did not navigate
}

TEST_F(Window, CloseWithoutAJobExitsZero) {
  HarnessRun r = harness("close_idle.js");
  EXPECT_EQ(r.status, 0) << r.raw;
  // With no job running, a close request is not held and the program exits 0.
  EXPECT_EQ(r.find("close_requested"), (Json{{"close_requested", true}, {"held", false}}));
  EXPECT_TRUE(r.find("still_open").is_null()) << r.raw;
}

// Each of two close requests during a job is held, asks the page once with a null payload, and
// leaves the job running. Quit then exits 0 before "after_quit" is printed.
TEST_F(Window, CloseDuringAJobIsHeldThenQuitExitsZero) {
  HarnessRun r = harness("close_busy.js");
  EXPECT_EQ(r.status, 0) << r.raw;
  int held = 0, payloads = 0;
  for (const auto& l : r.lines) {
    if (l.contains("close_requested")) {
      EXPECT_EQ(l["held"], true);
      ++held;
    }
    if (l.contains("confirm_payload")) {
      EXPECT_TRUE(l["confirm_payload"].is_null());
      ++payloads;
    }
  }
  EXPECT_EQ(held, 2);
  EXPECT_EQ(payloads, 2);  // once per request
  EXPECT_EQ(r.find("asked")["asked"], 2);
  EXPECT_EQ(r.find("running")["running"], true);
  EXPECT_TRUE(r.find("after_quit").is_null()) << r.raw;
}

TEST_F(Window, NoDisplayFailsToStart) {
  // env -u removes both display variables. The program must exit 101 with output starting "Tirn
  // DIT failed to start: ".
  const std::string cmd = "env -u DISPLAY -u WAYLAND_DISPLAY " + quote(TIRN_APP) + " 2>&1";
  auto r = test::run_command(cmd);
  EXPECT_EQ(r.status, 101);
  EXPECT_EQ(r.out.rfind("Tirn DIT failed to start: ", 0), 0u) << r.out;
}

TEST_F(Window, RealProgramOpensItsWindow) {
  // The program itself, with no test script: it starts, shows the window and
  // keeps running until stopped.
  const std::string cmd = env() + "timeout -s TERM 8 " + xvfb() + quote(TIRN_APP) +
                          " >/dev/null 2>&1";
  // No dbus-run-session here, so the program uses whatever session bus the environment gives it.
  // timeout sends TERM after 8 seconds.
  auto r = test::run_command(cmd);
  EXPECT_EQ(r.status, 124);  // still running when timeout ended it
}

}  // namespace
}  // namespace tirn
