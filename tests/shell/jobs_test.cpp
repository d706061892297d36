// The job threads on the real core and real mounts: the end of every job in
// its order (notification, busy cleared, keep-awake released), the exact
// notification texts, check and seal events, the preflight's answers, and a
// start sent right on the previous offload's "done".
#include "jobs.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>
#include <sstream>

#include "card_info.h"
#include "dispatch.h"
#include "fixtures.h"
#include "job_state.h"
#include "preflight.h"
#include "recording_app.h"
#include "fsio.h"
#include "ledger.h"
#include "offload.h"
#include "scan.h"
#include "sinks.h"
#include "util.h"
#include "verify.h"

namespace tirn {
namespace {

namespace fs = std::filesystem;
using desktop::busy;
using Json = nlohmann::json;
using test::TempDir;
using test::TempMount;

// One mebibyte, 1,048,576 bytes. It sizes both the tmpfs mounts and the clips, so fill's second
// clip is 1 MiB + 3 = 1,048,579 bytes.
constexpr std::size_t MiB = 1024 * 1024;

// Records, beside everything else, whether `busy` was set when the job
// notified and when it released its keep-awake request.
class JobApp : public test::RecordingApp {
 public:
  // The base class records the notification first. The note that follows reads `busy` at that
  // moment, so a test can see whether the job notified before or after it cleared `busy`.
  void notify(const std::string& title, const std::string& body) override {
    RecordingApp::notify(title, body);
    note(busy.load() ? "busy at notify" : "idle at notify");
  }
  // Wraps the recording guard so that its release can be timed against `busy` as well. The request
  // itself still goes to the base class, so awake() lists it.
  std::unique_ptr<shell::SleepGuard> keep_awake(const shell::SleepRequest& r) override {
    struct G : shell::SleepGuard {
      JobApp* app;
      std::unique_ptr<shell::SleepGuard> inner;
      // `busy` is read before inner.reset(). The note therefore shows the state when the release
      // began, and anything the recording guard logs on release comes before this note in the log.
      ~G() override {
        const bool was_busy = busy.load();
        inner.reset();
        app->note(was_busy ? "busy at release" : "idle at release");
      }
    };
    // The wrapper keeps a raw pointer back to the app. This relies on the app outliving every
    // guard it hands out, which holds because each test keeps its app in a shared_ptr for its
    // whole run.
    auto g = std::make_unique<G>();
    g->app = this;
    g->inner = RecordingApp::keep_awake(r);
    return g;
  }
  // Job events of one job, their types in order.
  std::vector<std::string> types(const std::string& job) const {
    // Only "dit-event" emissions whose payload names this job are kept, in emission order. A job
    // that emitted nothing gives an empty list.
    std::vector<std::string> out;
    for (const auto& e : events()) {
      if (e.name == "dit-event" && e.payload["job"] == job) out.push_back(e.payload["event"]["type"]);
    }
    return out;
  }
  Json last_event(const std::string& type) const {
    // Stays a null Json when no event of that type was emitted. Callers test is_object() or
    // is_string() before trusting fields.
    Json found;
    for (const auto& e : events()) {
      // Later matches overwrite earlier ones, so the result is the last event of that type from
      // any job.
      if (e.name == "dit-event" && e.payload["event"]["type"] == type) found = e.payload["event"];
    }
    return found;
  }
  // The log from the first line with `from` on.
  std::vector<std::string> tail(const std::string& from) const {
    auto l = log();
    // The search stops at the first exact match, so any later repeats of the same line stay inside
    // the returned tail.
    auto it = std::find(l.begin(), l.end(), from);
    return std::vector<std::string>(it, l.end());
  }
};

// Each test gets its own log folder and a fresh recording app. `busy` and `cancel_requested` are
// process-wide, so they are reset here and not per job.
class Jobs : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every ledger and attempt record goes under this test's temporary folder. PreflightAnswers
    // relies on this when it writes logs/ledger.jsonl itself.
    setenv("TIRN_DIT_LOGS", (logs_.path() / "logs").c_str(), 1);
    setenv("USER", "dit", 1);
    // A test that failed part-way may have left either flag set; both are cleared before the next
    // test.
    busy.store(false);
    cancel_requested.store(false);
  }
  void TearDown() override {
    // Waits at most 3000 × 10 ms = 30 s for a job thread that is still ending, so it cannot leak
    // `busy` into the next test.
    for (int i = 0; i < 3000 && busy.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    unsetenv("TIRN_DIT_LOGS");
  }
  // Two clips whose sizes depend on the seed. With seed 9 the first clip is 300 × 1024 + 9 =
  // 307,209 bytes, which is the "was 307209" the Seal test expects. The second clip always has 1
  // MiB + 3 bytes, with the seed + 1 pattern.
  static void fill(const fs::path& card, int seed) {
    test::write_file(card / "DCIM/100A/A001C001.MOV", test::pattern_bytes(300 * 1024 + seed, seed));
    test::write_file(card / "DCIM/100A/A001C002.MOV", test::pattern_bytes(1 * MiB + 3, seed + 1));
  }
  // Project and date are fixed, so roll folders land under Show/2026-12-13. The roll is passed
  // unchanged, spaces included.
  desktop::Opts opts(const fs::path& card, std::vector<std::string> dests, const std::string& roll) {
    desktop::Opts o;
    o.source = card.string();
    o.dests = std::move(dests);
    o.project = "Show";
    o.roll = roll;
    o.date = "2026-12-13";
    return o;
  }
  // Runs a job body the way the dispatch does: busy set, on its own thread.
  template <typename F>
  void run_job(F body) {
    // `busy` must be set before the thread starts, as the dispatch does. The check after join then
    // proves the job body cleared it on its own.
    busy.store(true);
    std::thread(body).join();
    EXPECT_FALSE(busy.load());
  }

  TempDir logs_;
  // Shared with the job so that its notifications, events and keep-awake requests all collect in
  // one place across every job of a test.
  std::shared_ptr<JobApp> app_ = std::make_shared<JobApp>();
};

TEST_F(Jobs, OffloadEndsInTheRightOrder) {
  if (!test::can_mount()) GTEST_SKIP() << "needs root in a private mount namespace";
  // Separate tmpfs mounts make the card and each destination distinct drives: 16 MiB for the card,
  // 96 MiB for each copy.
  auto card = TempMount::tmpfs(16 * MiB);
  auto a = TempMount::tmpfs(96 * MiB);
  auto b = TempMount::tmpfs(96 * MiB);
  fill(card.path(), 1);

  // Two copies: safe to format; the roll's spaces do not reach the title.
  run_job([&] { desktop::run_offload_job(app_, "v:1:1", opts(card.path(), {a.path(), b.path()}, "  A001 ")); });
  auto types = app_->types("v:1:1");
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.front(), "phase");
  EXPECT_EQ(types.back(), "done");
  // A job that passes must never also report a stop.
  EXPECT_EQ(std::count(types.begin(), types.end(), "stopped"), 0);
  const Json done = app_->last_event("done");
  EXPECT_EQ(done["result"], "PASS") << done.dump();
  ASSERT_EQ(app_->notes().size(), 1u);
  EXPECT_EQ(app_->notes()[0].first, "A001: safe to format");
  // The notification body repeats the done event's message word for word.
  EXPECT_EQ(app_->notes()[0].second, done["message"]);
  ASSERT_EQ(app_->awake().size(), 1u);
  const auto req = app_->awake()[0];
  EXPECT_EQ(req.reason, "Offloading a camera card");
  EXPECT_EQ(req.app_name, "Tirn DIT");
  EXPECT_EQ(req.app_id, desktop::kAppId);
  // An offload keeps the machine awake, blocking both idle and sleep, but lets the display turn
  // off.
  EXPECT_TRUE(req.idle);
  EXPECT_TRUE(req.sleep);
  EXPECT_FALSE(req.display);
  // At least one event was emitted into the log before the end.
  EXPECT_EQ(app_->tail("emit dit-event").front(), "emit dit-event");
  auto end = app_->tail("notify A001: safe to format");
  // The ending order is the notification while `busy` is still set, then the keep-awake release,
  // with `busy` already clear by the time the release finishes.
  EXPECT_EQ(end, (std::vector<std::string>{"notify A001: safe to format", "busy at notify", "release",
                                           "idle at release"}));

  // Verified but short of the minimum: "verified".
  auto c2 = TempMount::tmpfs(16 * MiB);
  fill(c2.path(), 7);
  auto o = opts(c2.path(), {a.path()}, "A002");
  // A single destination against a minimum of two copies. The job verifies the copy but must not
  // say "safe to format".
  o.min_copies = 2;
  run_job([&] { desktop::run_offload_job(app_, "v:2:2", o); });
  // Notes pile up on the shared app across jobs, so this job's note is the second one.
  ASSERT_EQ(app_->notes().size(), 2u);
  EXPECT_EQ(app_->notes()[1].first, "A002: verified");
}

TEST_F(Jobs, RefusedOffloadSendsStopped) {
  auto card = TempDir();
  fill(card.path(), 3);
  // A destination folder that does not exist. This test needs no mounts, because the job stops
  // before copying.
  const std::string missing = (logs_.path() / "no drive").string();
  run_job([&] { desktop::run_offload_job(app_, "f:x:9", opts(card.path(), {missing}, "B001")); });
  EXPECT_EQ(app_->types("f:x:9").back(), "stopped");
  const Json stopped = app_->last_event("stopped");
  ASSERT_TRUE(stopped["message"].is_string());
  // The stopped event holds only its type and its message.
  EXPECT_EQ(stopped.size(), 2u);
  ASSERT_EQ(app_->notes().size(), 1u);
  EXPECT_EQ(app_->notes()[0].first, "B001: stopped");
  // Even a refused job notifies, and the ending order is the same as for a pass.
  EXPECT_EQ(app_->notes()[0].second, stopped["message"]);
  EXPECT_EQ(app_->tail("notify B001: stopped"),
            (std::vector<std::string>{"notify B001: stopped", "busy at notify", "release", "idle at release"}));
}

TEST_F(Jobs, StopRequestEndsTheOffloadWithStopped) {
  if (!test::can_mount()) GTEST_SKIP() << "needs root in a private mount namespace";
  auto card = TempMount::tmpfs(16 * MiB);
  auto a = TempMount::tmpfs(96 * MiB);
  fill(card.path(), 5);
  // The flag is set before the job starts, so the stop takes effect at the job's first check of
  // it.
  cancel_requested.store(true);  // as `cancel` leaves it; the job itself does not clear it
  run_job([&] { desktop::run_offload_job(app_, "v:s:1", opts(card.path(), {a.path()}, "S001")); });
  // Cleared by hand, because neither the job nor TearDown resets it.
  cancel_requested.store(false);
  const Json stopped = app_->last_event("stopped");
  // On failure, prints how many events the job did send.
  ASSERT_TRUE(stopped.is_object()) << app_->types("v:s:1").size();
  EXPECT_EQ(stopped["message"], "STOPPED. The card is NOT offloaded. Do not format it. Run it again with --retry "
                                "to start this roll over.");
  ASSERT_EQ(app_->notes().size(), 1u);
  EXPECT_EQ(app_->notes()[0].first, "S001: stopped");
  EXPECT_EQ(app_->notes()[0].second, stopped["message"]);
  EXPECT_EQ(app_->types("v:s:1").back(), "stopped");
}

// Also covers check_title and check_message through the final event, plus the cancelled and
// single-roll forms of a check.
TEST_F(Jobs, CheckFindsRollsAndSummarises) {
  TempDir tree;
  // Rolls at depth 2 and at depth 6 (too deep to be found); one fails.
  const fs::path good = tree / "day1/A001";
  const fs::path bad = tree / "day1/A002";
  const fs::path deep = tree / "a/b/c/d/e/A009";
  for (const auto& f : {good, bad, deep}) {
    fill(f, 5);
    // Each roll gets its own xxh64 seal before the test changes anything. The CollectSink only
    // gathers the seal's output.
    auto sealed = seal_folder(f.string(), HashAlgorithm::xxh64, std::make_shared<desktop::CollectSink>());
    ASSERT_TRUE(sealed) << sealed.error();
  }
  // Rewrites a sealed clip down to 7 bytes, so only the roll at `bad` fails its check.
  test::write_file(bad / "DCIM/100A/A001C001.MOV", "changed");

  run_job([&] { desktop::run_check_job(app_, "check-1", tree.path().string()); });
  auto types = app_->types("check-1");
  EXPECT_EQ(std::count(types.begin(), types.end(), "check_roll"), 2);
  EXPECT_EQ(types.back(), "check_done");
  // The last roll checked says which of how many it is.
  EXPECT_EQ(app_->last_event("check_roll")["item"], 2);
  EXPECT_EQ(app_->last_event("check_roll")["items"], 2);
  const Json done = app_->last_event("check_done");
  ASSERT_EQ(done["results"].size(), 2u) << done.dump();
  // Results come in the order the rolls were checked, so `good` comes first.
  EXPECT_EQ(done["results"][0]["roll"], display_path(good));
  EXPECT_EQ(done["results"][0]["ok"], true);
  EXPECT_EQ(done["results"][0]["problems"], Json::array());
  // Both clips written by fill are counted.
  EXPECT_EQ(done["results"][0]["files"], 2);
  EXPECT_TRUE(done["results"][0]["source"].is_string());
  EXPECT_EQ(done["results"][1]["ok"], false);
  EXPECT_EQ(done["message"], "1 of 2 failed. Don't trust that copy.");
  ASSERT_EQ(app_->notes().size(), 1u);
  EXPECT_EQ(app_->notes()[0], std::make_pair(std::string("Check failed"), done["message"].get<std::string>()));
  ASSERT_EQ(app_->awake().size(), 1u);
  EXPECT_EQ(app_->awake()[0].reason, "Checking copies");
  EXPECT_TRUE(app_->awake()[0].idle);
  // A check blocks idle but not sleep, unlike an offload.
  EXPECT_FALSE(app_->awake()[0].sleep);
  // Unlike an offload, the check's final event is emitted after the notification and before the
  // keep-awake release.
  EXPECT_EQ(app_->tail("notify Check failed"),
            (std::vector<std::string>{"notify Check failed", "busy at notify", "emit dit-event", "release",
                                      "idle at release"}));

  // A folder that is itself a roll: one check_roll, the word "copy".
  auto one = std::make_shared<JobApp>();
  busy.store(true);
  desktop::run_check_job(one, "check-2", good.string());
  EXPECT_EQ(one->types("check-2"), (std::vector<std::string>{"check_roll", "check_done"}));
  EXPECT_EQ(one->last_event("check_roll")["roll"], display_path(good));
  // With one result the message uses the singular: "1 copy checks out".
  EXPECT_EQ(one->last_event("check_done")["message"], "All 1 copy checks out.");
  EXPECT_EQ(one->notes()[0].first, "Check passed");

  // A stop request before the first roll: no results, the passing words.
  auto stopped = std::make_shared<JobApp>();
  // Already set before the search begins, so no roll gets checked.
  cancel_requested.store(true);
  busy.store(true);
  desktop::run_check_job(stopped, "check-3", tree.path().string());
  EXPECT_EQ(stopped->types("check-3"), (std::vector<std::string>{"check_done"}));
  EXPECT_EQ(stopped->last_event("check_done")["results"], Json::array());
  // Zero results count as a pass, with the plural noun.
  EXPECT_EQ(stopped->last_event("check_done")["message"], "All 0 copies check out.");
  EXPECT_EQ(stopped->notes()[0].first, "Check passed");
  cancel_requested.store(false);
}

// A check of a drive that stops answering ends after the stall limit with a
// failed result that names the drive, or at once on a stop, and the job
// ends either way: whether the drive hangs while its roll folders are
// looked for, or in the middle of a roll's check.
TEST_F(Jobs, CheckOfADriveThatStoppedAnsweringEnds) {
  // Four runs: the drive hangs either while rolls are searched for or inside a roll's check, and
  // the job is ended either by the stall limit or by a stop.
  if (!test::FaultMount::available()) GTEST_SKIP() << "needs root in a private mount namespace, /dev/fuse and libfuse3";
  for (bool in_roll : {false, true}) {
    for (bool stop : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, {}", in_roll ? "in a roll" : "searching", stop ? "stopped" : "stall limit"));
      auto back = TempMount::tmpfs(8 * MiB);
      // A roll at day1/A001 on an 8 MiB backing mount, sealed before the fault mount goes over it.
      fill(back.path() / "day1/A001", 3);
      ASSERT_TRUE(seal_folder((back.path() / "day1/A001").string(), HashAlgorithm::xxh64,
                              std::make_shared<desktop::CollectSink>()));
      std::vector<std::string> faults;
      // Only the in-roll runs give the fault mount a hang-read entry naming the second clip and
      // 65536. The other runs hang the whole drive below.
      if (in_roll) faults = {"--hang-read", "day1/A001/DCIM/100A/A001C002.MOV:65536"};
      test::FaultMount drive(back.path(), faults);
      // A 1 s limit lets the stall end the check. With 300 s only the stop can end it within the
      // 60 s wait that follows.
      setenv("TIRN_DIT_STALL_SECS", stop ? "300" : "1", 1);
      if (!in_roll) drive.hang_now();
      auto app = std::make_shared<JobApp>();
      // The job runs detached and reports through a promise, so a check that hangs costs the test
      // at most the timed wait, not a join that never returns.
      auto done = std::make_shared<std::promise<void>>();
      auto ended = done->get_future();
      busy.store(true);
      // The app, the root string and the promise are captured by value, so the detached thread
      // does not depend on this loop iteration's locals.
      std::thread([app, root = drive.path().string(), done] {
        desktop::run_check_job(app, "check-1", root);
        done->set_value();
      }).detach();
      // The job waits on the drive; then it is stopped.
      if (stop && drive.wait_hung(std::chrono::seconds(60))) cancel_requested.store(true);
      // The job must end within 60 s in all four runs.
      const bool in_time = ended.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
      // These paths are computed before tear_down so that they name the fault mount the check
      // actually saw.
      const std::string shown = display_path(drive.path());
      const std::string roll = display_path(drive.path() / "day1/A001");
      const std::string name = drive.path().filename().string();
      drive.tear_down();
      // The globals are restored before any assertion can stop the iteration.
      cancel_requested.store(false);
      unsetenv("TIRN_DIT_STALL_SECS");
      EXPECT_TRUE(in_time) << "the check waited for the drive that stopped answering";
      if (!in_time) continue;
      // Only a hang inside a roll gets as far as a check_roll event.
      EXPECT_EQ(app->types("check-1"), in_roll ? (std::vector<std::string>{"check_roll", "check_done"})
                                                : (std::vector<std::string>{"check_done"}));
      const Json done_event = app->last_event("check_done");
      // A stop during the search leaves no roll to report.
      if (stop && !in_roll) {
        EXPECT_EQ(done_event["results"], Json::array()) << done_event.dump();
        continue;
      }
      ASSERT_EQ(done_event["results"].size(), 1u) << done_event.dump();
      // A hang during the search is blamed on the drive root; a hang during a roll's check is
      // blamed on the roll.
      EXPECT_EQ(done_event["results"][0]["roll"], in_roll ? roll : shown);
      // Three texts: a stall while searching, a stop during a roll, and a stall during a roll,
      // which names both the drive and the roll.
      const std::string why =
          !in_roll ? "the drive stopped responding for 1s while its roll folders were looked for. "
                     "Disconnected or failing?"
          : stop   ? fmt::format("stopped before the check of {} ended; nothing was written", roll)
                   : fmt::format("drive {} stopped responding for 1s during the check of {}. Disconnected or failing?",
                                 name, roll);
      EXPECT_EQ(done_event["results"][0]["problems"], Json::array({why}));
      EXPECT_EQ(done_event["message"], "1 of 1 failed. Don't trust that copy.");
    }
  }
}

// The count and its noun agree in every closing text of a check.
TEST(CheckMessage, CountAndNounAgree) {
  struct Case {
    std::size_t results, failed;
    const char* title;
    const char* message;
  } cases[] = {
      {0, 0, "Check passed", "All 0 copies check out."},
      {1, 0, "Check passed", "All 1 copy checks out."},
      {2, 0, "Check passed", "All 2 copies check out."},
      {1, 1, "Check failed", "1 of 1 failed. Don't trust that copy."},
      {3, 2, "Check failed", "2 of 3 failed. Don't trust those copies."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(desktop::check_title(c.failed), c.title) << c.results << " " << c.failed;
    EXPECT_EQ(desktop::check_message(c.results, c.failed), c.message);
  }
}

TEST_F(Jobs, CheckWithoutRolls) {
  TempDir empty;
  // A loose file that is not a record of any kind, so the folder has nothing to check.
  test::write_file(empty / "notes.txt", "nothing to see");
  run_job([&] { desktop::run_check_job(app_, "check-9", empty.path().string()); });
  EXPECT_EQ(app_->types("check-9"), (std::vector<std::string>{"check_done"}));
  const Json done = app_->last_event("check_done");
  // The exact dump pins both the text and the key set. Keys appear alphabetically because
  // nlohmann::json keeps objects sorted.
  EXPECT_EQ(done.dump(),
            "{\"message\":\"No offloads in here: no ASC MHL, no .mhl and no tirn-dit record. Use Seal to make "
            "one.\",\"results\":[],\"type\":\"check_done\"}");
  EXPECT_TRUE(app_->notes().empty());
  // A check that finds nothing emits only its final event and writes no log lines.
  EXPECT_EQ(app_->events().size(), 1u);  // no log lines either
  // Even with nothing found, the job ends by releasing its keep-awake request after `busy` is
  // cleared.
  EXPECT_EQ(app_->tail("emit dit-event"),
            (std::vector<std::string>{"emit dit-event", "release", "idle at release"}));
  // An empty ascmhl folder is there, and said to hold nothing.
  std::filesystem::create_directories(empty / "ascmhl");
  run_job([&] { desktop::run_check_job(app_, "check-10", empty.path().string()); });
  EXPECT_EQ(app_->last_event("check_done")["message"],
            "No offloads in here: its ascmhl folder holds no ASC MHL generation, and there is no .mhl and no "
            "tirn-dit record. Use Seal to make one.");
}

TEST_F(Jobs, CheckResultOfAFolderThatCannotBeChecked) {
  TempDir tree;
  // A record that names nothing usable: the roll's check returns a message.
  test::write_file(tree / "R1/R1_tirndit.json", "not json");
  run_job([&] { desktop::run_check_job(app_, "check-4", tree.path().string()); });
  const Json done = app_->last_event("check_done");
  ASSERT_EQ(done["results"].size(), 1u) << done.dump();
  const Json r = done["results"][0];
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["files"], 0);
  EXPECT_EQ(r["bytes"], 0);
  EXPECT_EQ(r["problems"].size(), 1u);
  // A roll that could not be read reports no source field.
  EXPECT_FALSE(r.contains("source"));
  EXPECT_EQ(done["message"], "1 of 1 failed. Don't trust that copy.");
}

TEST_F(Jobs, Seal) {
  TempDir folder;
  fill(folder.path(), 9);
  run_job([&] { desktop::run_seal_job(app_, "seal-1", folder.path().string()); });
  const Json done = app_->last_event("seal_done");
  EXPECT_EQ(done["ok"], true) << done.dump();
  const std::string msg = done["message"];
  // Calling rfind from position 0 only matches at the start, so this checks the message's prefix.
  ASSERT_EQ(msg.rfind("Sealed. Wrote ascmhl/", 0), 0u) << msg;
  // The prefix "Sealed. Wrote ascmhl/" is 21 characters long. The length size − 22 also drops the
  // single closing character, leaving just the file name.
  const std::string name = msg.substr(21, msg.size() - 22);
  EXPECT_TRUE(fs::exists(folder / "ascmhl" / name)) << name;
  // Sealing neither notifies nor asks to keep the machine awake.
  EXPECT_TRUE(app_->notes().empty());
  EXPECT_TRUE(app_->awake().empty());

  // A folder that does not exist still ends with a seal_done event, with ok set to false.
  run_job([&] { desktop::run_seal_job(app_, "seal-2", (folder / "missing").string()); });
  EXPECT_EQ(app_->last_event("seal_done")["ok"], false);

  // Sealed again after a clip changed: the answer says that it no longer
  // matches the history.
  test::write_file(folder / "DCIM/100A/A001C001.MOV", "changed");
  run_job([&] { desktop::run_seal_job(app_, "seal-3", folder.path().string()); });
  const Json again = app_->last_event("seal_done");
  EXPECT_EQ(again["ok"], true) << again.dump();
  const std::string said = again["message"];
  EXPECT_TRUE(said.ends_with(".mhl. 1 file no longer matches the folder's ASC MHL history.")) << said;
  // It names the file and what differs, so the window can list it.
  EXPECT_EQ(again["problems"], Json::array({"size changed: DCIM/100A/A001C001.MOV (7, was 307209)"})) << again.dump();
  EXPECT_EQ(again["unmatched"], 1);
  // A seal that found nothing changed names nothing.
  EXPECT_EQ(done["problems"], Json::array());
  EXPECT_EQ(done["unmatched"], 0);
}

TEST_F(Jobs, PreflightAnswers) {
  if (!test::can_mount()) GTEST_SKIP() << "needs root in a private mount namespace";
  auto card = TempMount::tmpfs(16 * MiB);
  auto a = TempMount::tmpfs(96 * MiB);
  fill(card.path(), 2);
  auto o = opts(card.path(), {a.path()}, "C001");
  // Without a date, the preflight picks today's date itself.
  o.date.reset();
  const std::string before = today();  // the answer's day lies between these
  const Json ok = desktop::run_preflight(o);
  const std::string after = today();
  ASSERT_EQ(ok["ok"], true) << ok.dump();
  // Either value is accepted because midnight may pass between the two calls.
  EXPECT_TRUE(ok["date"] == before || ok["date"] == after) << ok["date"];
  EXPECT_EQ(ok["files"], 2);
  // (300 × 1024 + 2) + (1 MiB + 3) = 307,202 + 1,048,579 = 1,355,781 bytes.
  EXPECT_EQ(ok["bytes"], 300 * 1024 + 2 + 1 * MiB + 3);
  EXPECT_EQ(ok["retry_clears"], Json::array());
  std::string keys;
  for (auto it = ok.begin(); it != ok.end(); ++it) keys += it.key() + " ";
  // The answer must hold exactly these keys; they are iterated in sorted order.
  EXPECT_EQ(keys, "bytes card_drives date files lines ok retry_clears ");
  const std::string text = ok.dump();
  EXPECT_LT(text.find("\"bytes\""), text.find("\"date\""));
  EXPECT_EQ(ok["card_drives"], 1);

  // Copied before to drive a: copied again to a it is still on one drive,
  // to another drive it is on two.
  auto b = TempMount::tmpfs(96 * MiB);
  auto scan = scan_folder(card.path(), false);
  ASSERT_TRUE(scan.has_value());
  // A dated roll folder from an earlier offload of this card, on drive a.
  const fs::path earlier = a.path() / "Show" / "2026-12-12" / "C000";
  fs::create_directories(earlier);
  // A passed ledger line for this card's fingerprint. It names `earlier` as the verified copy and
  // `a` as its mount.
  test::write_file(logs_.path() / "logs" / "ledger.jsonl",
                   Json{{"fingerprint", card_fingerprint(scan->files)}, {"result", "PASS"},
                        {"dests", {earlier.string()}}, {"dest_mounts", {a.path().string()}},
                        {"verified", {earlier.string()}}}
                           .dump() +
                       "\n");
  // A copy to a again keeps the card on one drive. A copy to b, or to both a and b, puts it on
  // two.
  for (const auto& [dests, want] : std::vector<std::pair<std::vector<std::string>, int>>{
           {{a.path().string()}, 1}, {{b.path().string()}, 2}, {{a.path().string(), b.path().string()}, 2}}) {
    auto again = opts(card.path(), dests, "C001");
    again.again = true;
    const Json answer = desktop::run_preflight(again);
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    EXPECT_EQ(answer["card_drives"], want) << answer.dump();
  }
  // Removed so that the ledger line does not affect the attempt cases below.
  fs::remove(logs_.path() / "logs" / "ledger.jsonl");

  // An unfinished attempt of this computer, cleared with retry.
  const fs::path roll = a.path() / "Show" / "2026-12-13" / "C002";
  // A leftover partial file together with an attempt record marks this roll as an unfinished
  // attempt.
  test::write_file(roll / "DCIM/100A/A001C001.MOV.tirndit-partial", "x");
  AttemptRecord attempt;
  attempt.attempt = new_attempt_id();
  attempt.fingerprint = card_fingerprint(scan->files);
  attempt.legacy_fingerprint = card_legacy_fingerprint(*scan);
  attempt.roll = "C002";
  attempt.roll_dir = roll.string();
  ASSERT_TRUE(add_attempt_record(roll, attempt));
  ASSERT_TRUE(append_attempt(Json{{"attempt", attempt.attempt}}));
  auto r = opts(card.path(), {a.path()}, "C002");
  // Without retry, the preflight refuses to reuse the folder of the unfinished attempt.
  const Json refused = desktop::run_preflight(r);
  ASSERT_EQ(refused["ok"], false) << refused.dump();
  EXPECT_NE(refused["error"].get<std::string>().find("unfinished attempt"), std::string::npos) << refused.dump();
  // In a refusal, "error" is the first key, and there are exactly three: error, lines and ok.
  EXPECT_EQ(refused.dump().find("{\"error\":"), 0u);
  EXPECT_TRUE(refused["lines"].is_array());
  EXPECT_EQ(refused.size(), 3u);
  r.retry = true;
  const Json cleared = desktop::run_preflight(r);
  ASSERT_EQ(cleared["ok"], true) << cleared.dump();
  // With retry the same request passes and lists the folder that the retry will clear. The date is
  // the one given in opts.
  EXPECT_EQ(cleared["retry_clears"], Json::array({display_path(roll)}));
  EXPECT_EQ(cleared["date"], "2026-12-13");
}

// The cards that go before this one hold their rolls as their ledger lines
// will: a DIFFERENT card's roll of this project is refused, as the start
// would refuse it once that card has passed.
TEST_F(Jobs, PreflightRefusesARollThatACardAheadTakes) {
  if (!test::can_mount()) GTEST_SKIP() << "needs root in a private mount namespace";
  auto card = TempMount::tmpfs(16 * MiB);
  auto a = TempMount::tmpfs(96 * MiB);
  fill(card.path(), 2);
  // This card's own fingerprint, to show that a card ahead with the same fingerprint does not
  // block its own roll.
  const std::string mine = read_card_info(card.path().string()).value()["fingerprint"];
  const std::string other = "00000000000000ff";
  struct Case {
    Json ahead;
    bool again;
    bool refused;
  } cases[] = {
      {Json::array({{{"fingerprint", other}, {"project", "Show"}, {"roll", "A006"}}}), false, true},
      {Json::array({{{"fingerprint", other}, {"project", " Show"}, {"roll", "A006 "}},
                    {{"fingerprint", other}, {"project", "Show"}, {"roll", "A007"}}}),
       false, true},
      {Json::array({{{"fingerprint", other}, {"project", "Show"}, {"roll", "A006"}}}), true, false},
      {Json::array({{{"fingerprint", mine}, {"project", "Show"}, {"roll", "A006"}}}), false, false},
      {Json::array({{{"fingerprint", other}, {"project", "Other"}, {"roll", "A006"}}}), false, false},
      {Json::array({{{"fingerprint", other}, {"project", "Show"}, {"roll", "A007"}}}), false, false},
      {Json::array(), false, false},
      {nullptr, false, false},
  };
  for (const auto& c : cases) {
    Json o = {{"source", card.path().string()}, {"dests", {a.path().string()}}, {"project", "Show"},
              {"roll", "A006"}, {"date", "2026-12-13"}, {"again", c.again}};
    // Sends the command the way the page does, through handle_command, with the queue in "ahead".
    auto [call, r] = test::make_call("preflight", {{"opts", o}, {"ahead", c.ahead}});
    EXPECT_TRUE(desktop::handle_command(app_, call));
    auto answer = test::wait_answer(r);
    ASSERT_TRUE(answer) << answer.error();
    const Json j = Json::parse(*answer);
    EXPECT_EQ(j["ok"], !c.refused) << c.ahead.dump() << " " << j.dump();
    if (c.refused) {
      EXPECT_EQ(j["error"], "roll A006 goes to a DIFFERENT card ahead in the queue for Show. Pick the next roll name.");
    }
  }

  // The card ahead is being copied into its roll folder: still its roll, not
  // an unfinished attempt to clear.
  test::write_file(a.path() / "Show" / "2026-12-13" / "A006" / "A006C001.MOV.tirndit-partial", "x");
  Json o = {{"source", card.path().string()}, {"dests", {a.path().string()}}, {"project", "Show"},
            {"roll", "A006"}, {"date", "2026-12-13"}};
  const Json running = desktop::run_preflight(desktop::opts_from_map(o).value(),
                                              {{{"fingerprint", other}, {"project", "Show"}, {"roll", "A006"},
                                                {"verified", {"x"}}}});
  EXPECT_EQ(running["error"], "roll A006 goes to a DIFFERENT card ahead in the queue for Show. Pick the next roll name.");

  // What the page sends is read strictly, and nothing runs on a bad list.
  const std::pair<Json, std::string> bad[] = {
      {Json::object(), "invalid type: map, expected a sequence"},
      {Json::array({"A006"}), "invalid type: string \"A006\", expected struct Ahead"},
      {Json::array({{{"fingerprint", other}, {"project", "Show"}}}), "missing field `roll`"},
      {Json::array({{{"fingerprint", 1}, {"project", "Show"}, {"roll", "A006"}}}), "invalid type: integer `1`, expected a string"},
  };
  for (const auto& [ahead, words] : bad) {
    Json o = {{"source", card.path().string()}, {"dests", {a.path().string()}}, {"project", "Show"}, {"roll", "A006"}};
    auto [call, r] = test::make_call("preflight", {{"opts", o}, {"ahead", ahead}});
    EXPECT_TRUE(desktop::handle_command(app_, call));
    auto answer = test::wait_answer(r);
    // A malformed queue gets an error answer, not an ok: false answer.
    ASSERT_FALSE(answer) << *answer;
    EXPECT_NE(answer.error().find("\"ahead\""), std::string::npos) << answer.error();
    EXPECT_NE(answer.error().find(words), std::string::npos) << answer.error();
  }
}

TEST_F(Jobs, PreflightFailedWorkForm) {
  // Wraps the reason after "the preflight failed: ". In the dump, error comes before ok because of
  // the sorted keys.
  EXPECT_EQ(desktop::preflight_failed("lock broken").dump(),
            "{\"error\":\"the preflight failed: lock broken\",\"ok\":false}");
}

TEST_F(Jobs, PreflightCommandRunsBesideAJob) {
  TempDir card;
  fill(card.path(), 4);
  // With `busy` set to mimic a running job, all four preflights must still get an answer.
  busy.store(true);  // a job runs
  std::vector<std::shared_ptr<test::CallResult>> results;
  for (int i = 0; i < 4; ++i) {
    auto [call, r] = test::make_call(
        "preflight", {{"opts", {{"source", card.path().string()}, {"dests", Json::array()}, {"project", "P"}, {"roll", "R"}}}});
    EXPECT_TRUE(desktop::handle_command(app_, call));
    results.push_back(r);
  }
  for (auto& r : results) {
    auto a = test::wait_answer(r);
    ASSERT_TRUE(a) << a.error();
    const Json j = Json::parse(*a);
    EXPECT_TRUE(j.contains("ok"));
    // A successful answer carries lines; a refusal may carry ok: false without them.
    EXPECT_TRUE(j.contains("lines") || j["ok"] == false);
  }
  // Preflights leave `busy` alone.
  EXPECT_TRUE(busy.load());
  busy.store(false);
  // Options given as an array, not an object, are rejected before anything runs.
  auto [bad, r] = test::make_call("preflight", {{"opts", Json::array()}});
  EXPECT_TRUE(desktop::handle_command(app_, bad));
  auto answer = test::wait_answer(r);
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().find("invalid length 0"), std::string::npos);
}

// The page starts the next queued card the moment "done" arrives; the
// ending job may still hold `busy` then.
class QueueApp : public JobApp {
 public:
  // A one-shot callback that runs on the job's own thread from inside emit.
  std::function<void()> on_done;
  void emit(const std::string& event, const std::string& payload) override {
    JobApp::emit(event, payload);
    // A plain substring match on the payload text finds the done event.
    if (event == "dit-event" && payload.find("\"type\":\"done\"") != std::string::npos && on_done) {
      // Taken out and cleared before the call, so the second job's done event does not run the
      // callback again.
      auto f = std::move(on_done);
      on_done = nullptr;
      f();
    }
  }
  void notify(const std::string& title, const std::string& body) override {
    // Holds the first job inside its ending after done has been emitted, so the next start arrives
    // while `busy` is still set.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a slow notification server
    JobApp::notify(title, body);
  }
};

TEST_F(Jobs, NextCardStartsRightOnDone) {
  if (!test::can_mount()) GTEST_SKIP() << "needs root in a private mount namespace";
  auto card1 = TempMount::tmpfs(16 * MiB);
  auto card2 = TempMount::tmpfs(16 * MiB);
  auto a = TempMount::tmpfs(96 * MiB);
  auto b = TempMount::tmpfs(96 * MiB);
  fill(card1.path(), 11);
  fill(card2.path(), 21);
  auto app = std::make_shared<QueueApp>();
  auto opts_json = [&](const fs::path& card, const char* roll) {
    return Json{{"source", card.string()}, {"dests", {a.path().string(), b.path().string()}},
                {"project", "Show"}, {"roll", roll}, {"date", "2026-12-13"}};
  };
  std::shared_ptr<test::CallResult> second;
  // Atomic because the job thread writes it and the test thread reads it.
  std::atomic<bool> busy_when_sent{false};
  app->on_done = [&] {
    busy_when_sent = busy.load();
    auto [call, r] = test::make_call("start", {{"job", "v:2:2"}, {"opts", opts_json(card2.path(), "A002")}});
    second = r;
    EXPECT_TRUE(desktop::handle_command(app, call));
  };
  auto [first, r1] = test::make_call("start", {{"job", "v:1:1"}, {"opts", opts_json(card1.path(), "A001")}});
  ASSERT_TRUE(desktop::handle_command(app, first));
  // An accepted start answers with JSON null.
  EXPECT_EQ(test::wait_answer(r1).value(), "null");
  // Waits up to 120 s for the second job, sent from inside the first job's done, to pass.
  ASSERT_TRUE(app->wait_event([](const auto& e) { return e.name == "dit-event" && e.payload["job"] == "v:2:2" && e.payload["event"]["type"] == "done"; },
                              std::chrono::seconds(120)));
  ASSERT_TRUE(second);
  // The start was sent while the first job still held `busy`, yet it was accepted.
  EXPECT_TRUE(busy_when_sent.load());
  EXPECT_EQ(test::wait_answer(second).value(), "null");
  EXPECT_EQ(app->last_event("done")["result"], "PASS");
  // A start while a job runs and has not ended is still refused at once.
  for (int i = 0; i < 3000 && busy.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  busy.store(true);
  // Imitates a job that is running and has not begun to end.
  desktop::job_ending.store(false);
  auto [third, r3] = test::make_call("start", {{"job", "v:3:3"}, {"opts", opts_json(card1.path(), "A003")}});
  EXPECT_TRUE(desktop::handle_command(app, third));
  // This start must be refused within 1 s, with this exact text.
  EXPECT_EQ(test::wait_answer(r3, std::chrono::seconds(1)).error(), "another offload is running");
  busy.store(false);
}

}  // namespace
}  // namespace tirn
