// The command dispatch on the loop: settings file layout and reading,
// open_url's prefix rule, ui_test, the argument errors and the job guard,
// the close guard and quit. No window: a recording application handle.
#include "dispatch.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "fixtures.h"
#include "job_state.h"
#include "recording_app.h"
#include "ui.h"
#include "util.h"

namespace tirn {
namespace {

using desktop::busy;
using Json = nlohmann::json;
using test::make_call;
using test::RecordingApp;
using test::TempDir;
using test::wait_answer;

// Each test points TIRN_DIT_LOGS at a fresh temporary folder, so settings, ledger and logs land
// there. SetUp resets busy and cancel_requested because they are process-wide flags an earlier
// test may have left set.
class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TIRN_DIT_LOGS", (dir_.path() / "logs").c_str(), 1);
    busy.store(false);
    cancel_requested.store(false);
  }
  void TearDown() override {
    // Waits up to 5 seconds (500 × 10 ms) for a background job started by the test to clear busy.
    // Without this, the next test could begin while a job still runs, or lose its environment
    // under it.
    for (int i = 0; i < 500 && busy.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    unsetenv("TIRN_DIT_LOGS");
    unsetenv("TIRN_DIT_UI_TEST");
  }
  // The command must be claimed by handle_command; the answer's value is JSON text.
  shell::Answer call(const std::string& name, Json payload = Json::object()) {
    auto [c, r] = make_call(name, std::move(payload));
    EXPECT_TRUE(desktop::handle_command(app_, c)) << name;
    return wait_answer(r);
  }
  std::filesystem::path settings_file() const { return dir_.path() / "logs" / "app-settings.json"; }

  TempDir dir_;
  // app_ shares the recorder, so the tests can read what dispatch opened, emitted and exited with.
  std::shared_ptr<RecordingApp> rec_ = std::make_shared<RecordingApp>();
  shell::AppHandle app_ = rec_;
};

TEST_F(Dispatch, SettingsFileLayout) {
  // An empty object is saved as "{}". Others are written with two-space indents and keys sorted at
  // every depth: a before b, c before d.
  EXPECT_EQ(call("settings_save", {{"v", Json::object()}}).value(), "null");
  EXPECT_EQ(test::read_file(settings_file()), "{}");

  Json v = Json::parse(R"({"b": 1, "a": {"d": [], "c": "x"}})");
  ASSERT_TRUE(call("settings_save", {{"v", v}}));
  EXPECT_EQ(test::read_file(settings_file()),
            "{\n  \"a\": {\n    \"c\": \"x\",\n    \"d\": []\n  },\n  \"b\": 1\n}");

  // Non-ASCII text is written as is, while a quote and a newline are escaped. Loading answers
  // compact JSON that parses back equal.
  Json w = Json::parse(R"({"drives": ["/mnt/a", "/mnt/b"], "minCopies": 2, "x": {}, "u": "é\"\n"})");
  ASSERT_TRUE(call("settings_save", {{"v", w}}));
  EXPECT_EQ(test::read_file(settings_file()),
            "{\n  \"drives\": [\n    \"/mnt/a\",\n    \"/mnt/b\"\n  ],\n  \"minCopies\": 2,\n"
            "  \"u\": \"é\\\"\\n\",\n  \"x\": {}\n}");
  EXPECT_EQ(Json::parse(call("settings_load").value()), w);
}

TEST_F(Dispatch, SettingsLoadVariants) {
  // With no settings file, loading answers "{}" and creates no folder.
  EXPECT_EQ(call("settings_load").value(), "{}");  // no file, no folder made
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "logs"));
  // Any valid JSON value comes back compact, even when it is not an object. Trailing text,
  // truncated JSON, an empty file or bytes that are not UTF-8 all answer "{}".
  const std::pair<const char*, const char*> cases[] = {
      {"[1, 2]", "[1,2]"},           {"\"text\"", "\"text\""},   {"null", "null"},
      {" \n {\"a\": 1} \n", "{\"a\":1}"}, {"{\"a\": 1} x", "{}"},     {"{\"a\":", "{}"},
      {"", "{}"},                    {"\xff\xfe", "{}"},          {"42", "42"},
  };
  for (const auto& [text, answer] : cases) {
    test::write_file(settings_file(), text);
    EXPECT_EQ(call("settings_load").value(), answer) << text;
  }
}

TEST_F(Dispatch, SettingsSaveFailure) {
  // A file sitting where the logs folder should be makes the save fail with an error starting
  // "cannot make folder ".
  test::write_file(dir_.path() / "logs", "a file where the folder should be");
  auto r = call("settings_save", {{"v", Json::object()}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("cannot make folder ", 0), 0u) << r.error();
}

TEST_F(Dispatch, OpenUrlOpensOnlyTheMakersSite) {
  const std::string site = desktop::site_prefix();
  const std::string host = desktop::kSiteHost;
  // Only URLs beginning with the exact site prefix are opened: https, lowercase scheme, and the
  // final "/". Anything else is still answered null but opens nothing. For example, the host
  // followed by ".evil.example" fails because the prefix needs "/" right after the host.
  const std::pair<std::string, bool> cases[] = {
      {site, true},
      {site + "tools/dit", true},
      {site.substr(0, site.size() - 1), false},  // without the final "/"
      {"HTTPS://" + host + "/tools/dit", false},
      {"http://" + host + "/tools/dit", false},
      {"https://" + host + ".evil.example/", false},
      {"https://evil.example/" + host + "/", false},
      {"file:///etc/passwd", false},
      {"", false},
  };
  for (const auto& [url, opens] : cases) {
    const auto before = rec_->opened().size();
    EXPECT_EQ(call("open_url", {{"url", url}}).value(), "null");
    EXPECT_EQ(rec_->opened().size() - before, opens ? 1u : 0u) << url;
  }
  EXPECT_EQ(rec_->opened().front(), "uri " + site);
}

TEST_F(Dispatch, OpenerCommands) {
  // Missing and relative paths are still passed to the opener without any check; the recorder logs
  // "path …" and "reveal …".
  EXPECT_EQ(call("open_path", {{"path", "/no/such file"}}).value(), "null");
  EXPECT_EQ(call("reveal", {{"path", "relative/x"}}).value(), "null");
  EXPECT_EQ(rec_->opened(), (std::vector<std::string>{"path /no/such file", "reveal relative/x"}));
}

TEST_F(Dispatch, UiTestScript) {
  // ui_test answers an empty JSON string when the variable is unset, empty, or names a missing
  // file. It does the same when the file is not valid UTF-8. Otherwise it answers the file's text
  // unchanged, as a JSON string.
  EXPECT_EQ(call("ui_test").value(), "\"\"");
  setenv("TIRN_DIT_UI_TEST", "", 1);
  EXPECT_EQ(call("ui_test").value(), "\"\"");
  setenv("TIRN_DIT_UI_TEST", (dir_.path() / "missing.txt").c_str(), 1);
  EXPECT_EQ(call("ui_test").value(), "\"\"");
  test::write_file(dir_.path() / "bad.txt", "wait 1\n\xff");
  setenv("TIRN_DIT_UI_TEST", (dir_.path() / "bad.txt").c_str(), 1);
  EXPECT_EQ(call("ui_test").value(), "\"\"");
  test::write_file(dir_.path() / "steps.txt", "wait 100\nclick #show\n  # note \"q\"\n");
  setenv("TIRN_DIT_UI_TEST", (dir_.path() / "steps.txt").c_str(), 1);
  EXPECT_EQ(Json::parse(call("ui_test").value()), "wait 100\nclick #show\n  # note \"q\"\n");
}

TEST_F(Dispatch, DefaultsAndSimpleCommands) {
  setenv("USER", "dit-operator", 1);
  // The day is read before and after the call, so a midnight crossing during the call still
  // passes.
  const std::string before = today();  // the answer's day lies between these
  Json d = Json::parse(call("defaults").value());
  const std::string after = today();
  // The answer has exactly five keys, and "logs" comes first in its text.
  EXPECT_EQ(call("defaults").value().find("{\"logs\":"), 0u);
  EXPECT_EQ(d["operator"], "dit-operator");
  EXPECT_EQ(d["os"], "linux");
  EXPECT_EQ(d["version"], "2.1.1");
  EXPECT_TRUE(d["today"] == before || d["today"] == after) << d["today"];
  EXPECT_EQ(d["logs"], (dir_.path() / "logs").string());
  EXPECT_EQ(d.size(), 5u);
  EXPECT_EQ(call("running").value(), "false");
  // A project with no ledger entries starts at A001.
  EXPECT_EQ(call("suggest_roll", {{"project", "Nothing yet"}}).value(), "\"A001\"");
}

// The rolls of cards that wait or run are never offered to another card.
TEST_F(Dispatch, SuggestRollPassesOverTakenRolls) {
  // The ledger's last passing roll for Show is A005, so the next roll is A006. A missing or empty
  // taken list changes nothing. Taken rolls are trimmed before matching and skipped, so " A006 "
  // and A007 lead to A008; B001 has no effect.
  test::write_file(dir_.path() / "logs" / "ledger.jsonl",
                   "{\"project\":\"Show\",\"result\":\"PASS\",\"roll\":\"A005\"}\n");
  const std::pair<Json, const char*> cases[] = {
      {nullptr, "\"A006\""},
      {Json::array(), "\"A006\""},
      {Json::array({"A006"}), "\"A007\""},
      {Json::array({" A006 ", "A007", "B001"}), "\"A008\""},
  };
  for (const auto& [taken, want] : cases) {
    EXPECT_EQ(call("suggest_roll", {{"project", "Show"}, {"taken", taken}}).value(), want) << taken.dump();
  }
  EXPECT_EQ(call("suggest_roll", {{"project", "Show"}}).value(), "\"A006\"");
}

TEST_F(Dispatch, UnknownNamesAreNotHandled) {
  // Names are matched exactly, so case, spaces and "-" versus "_" all count. An unknown name is
  // left unanswered and handle_command returns false.
  for (const char* name : {"Quit", "QUIT", "running ", " running", "", "settings-load", "test"}) {
    auto [c, r] = make_call(name);
    EXPECT_FALSE(desktop::handle_command(app_, c)) << name;
    EXPECT_FALSE(c.answered());
  }
}

TEST_F(Dispatch, ArgumentErrorsTouchNothing) {
  // The stop flag is set first, to show that a rejected command leaves it alone: no job starts, so
  // nothing clears it.
  cancel_requested.store(true);
  struct Case {
    const char* command;
    Json payload;
    const char* key;
    const char* words;
  };
  // Each error text names the command, the key in double quotes and the reason.
  const Case cases[] = {
      {"start", Json::object(), "job", "missing"},
      {"start", {{"job", 1}, {"opts", Json::object()}}, "job", "invalid type: integer `1`, expected a string"},
      {"start", {{"job", "j"}}, "opts", "missing"},
      {"start", {{"job", "j"}, {"opts", nullptr}}, "opts", "expected struct Opts"},
      {"start", {{"job", "j"}, {"opts", {{"source", "/x"}}}}, "opts", "missing field `dests`"},
      {"check", {{"job", "j"}}, "path", "missing"},
      {"seal", {{"job", "j"}, {"path", false}}, "path", "invalid type: boolean `false`, expected a string"},
      {"card_info", Json::object(), "mount", "missing"},
      {"eject", {{"mount", nullptr}}, "mount", "invalid type: null, expected a string"},
      {"open_url", {{"url", Json::array()}}, "url", "invalid type: sequence, expected a string"},
      {"settings_save", Json::object(), "v", "missing"},
      {"day_report", {{"day", 20240101}}, "day", "invalid type: integer"},
      {"suggest_roll", {{"project", Json::object()}}, "project", "invalid type: map"},
      {"suggest_roll", {{"project", "P"}, {"taken", "A001"}}, "taken", "invalid type: string \"A001\", expected a sequence"},
      {"suggest_roll", {{"project", "P"}, {"taken", {1}}}, "taken", "invalid type: integer `1`, expected a string"},
      {"preflight", {{"opts", "x"}}, "opts", "invalid type: string \"x\", expected struct Opts"},
  };
  for (const auto& c : cases) {
    auto r = call(c.command, c.payload);
    ASSERT_FALSE(r) << c.command;
    EXPECT_NE(r.error().find(std::string("\"") + c.key + "\""), std::string::npos) << r.error();
    EXPECT_NE(r.error().find(c.command), std::string::npos) << r.error();
    EXPECT_NE(r.error().find(c.words), std::string::npos) << r.error();
    EXPECT_FALSE(busy.load());
    EXPECT_TRUE(cancel_requested.load());
  }
  EXPECT_TRUE(rec_->opened().empty());
  EXPECT_TRUE(rec_->events().empty());
}

TEST_F(Dispatch, OneJobAtATime) {
  // With busy set, start, check and seal are refused with the messages shown, running answers
  // true, and no event is emitted.
  busy.store(true);
  const Json opts = {{"source", "/x"}, {"dests", Json::array()}, {"project", "P"}, {"roll", "A001"}};
  EXPECT_EQ(call("start", {{"job", "a"}, {"opts", opts}}).error(), "another offload is running");
  EXPECT_EQ(call("check", {{"job", "b"}, {"path", "/x"}}).error(), "something else is running");
  EXPECT_EQ(call("seal", {{"job", "c"}, {"path", "/x"}}).error(), "something else is running");
  EXPECT_EQ(call("running").value(), "true");
  EXPECT_TRUE(busy.load());
  busy.store(false);
  EXPECT_TRUE(rec_->events().empty());
}

// A seal and a check end at a stop; one asked for before they began (of an
// offload stopped earlier) is cleared, not taken for theirs.
TEST_F(Dispatch, SealAndCheckClearTheStopRequest) {
  // A cancel with nothing running still sets the flag.
  EXPECT_EQ(call("cancel").value(), "null");
  EXPECT_TRUE(cancel_requested.load());
  const std::string missing = (dir_.path() / "nothing here").string();
  // The seal answers null at once and runs in the background. Starting it clears the earlier stop
  // request, and on a missing folder it ends with a seal_done event whose ok is false.
  EXPECT_EQ(call("seal", {{"job", "seal-1"}, {"path", missing}}).value(), "null");
  EXPECT_FALSE(cancel_requested.load());
  ASSERT_TRUE(rec_->wait_event([](const auto& e) { return e.name == "dit-event" && e.payload["event"]["type"] == "seal_done"; }));
  // Waits until the seal has released busy; the cancel after it sets the flag again, so the check
  // below has a request to clear.
  for (int i = 0; i < 500 && busy.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(busy.load());
  EXPECT_EQ(call("cancel").value(), "null");
  auto done = rec_->events().back().payload;
  EXPECT_EQ(done["job"], "seal-1");
  EXPECT_EQ(done["event"]["ok"], false);
  EXPECT_TRUE(rec_->notes().empty());
  EXPECT_TRUE(rec_->awake().empty());

  EXPECT_EQ(call("check", {{"job", "check-2"}, {"path", missing}}).value(), "null");
  EXPECT_FALSE(cancel_requested.load());
  ASSERT_TRUE(rec_->wait_event([](const auto& e) { return e.name == "dit-event" && e.payload["event"]["type"] == "check_done"; }));
}

TEST_F(Dispatch, CloseGuard) {
  // An idle close request is not held. While busy, each request is held and emits one
  // "dit-confirm-quit" event with null text, so two requests give two events. A destroyed window
  // is never held and emits nothing.
  shell::WindowEvent close;
  desktop::guard_window_close(app_, close);
  EXPECT_FALSE(close.close_prevented);
  busy.store(true);
  for (int i = 0; i < 2; ++i) {
    shell::WindowEvent again;
    desktop::guard_window_close(app_, again);
    EXPECT_TRUE(again.close_prevented);
  }
  shell::WindowEvent gone;
  gone.kind = shell::WindowEvent::Kind::destroyed;
  desktop::guard_window_close(app_, gone);
  EXPECT_FALSE(gone.close_prevented);
  busy.store(false);
  auto events = rec_->events();
  ASSERT_EQ(events.size(), 2u);
  for (const auto& e : events) {
    EXPECT_EQ(e.name, "dit-confirm-quit");
    EXPECT_EQ(e.text, "null");
  }
}

TEST_F(Dispatch, QuitStopsAndExitsWithZero) {
  busy.store(true);
  // Quitting while busy still answers null, exits with code 0 and sets the stop flag for the
  // running job.
  EXPECT_EQ(call("quit").value(), "null");
  EXPECT_EQ(rec_->exit_code(), 0);
  EXPECT_TRUE(cancel_requested.load());
  busy.store(false);
}

}  // namespace
}  // namespace tirn
