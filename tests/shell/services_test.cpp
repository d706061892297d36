// The shell's desktop services on private D-Bus buses: notifications to a
// stand-in notification daemon and keep-awake requests to a stand-in logind
// (python3-dbusmock), driven by real jobs on the real core.
#include "shell/services.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "dispatch.h"
#include "fixtures.h"
#include "jobs.h"
#include "recording_app.h"
#include "sinks.h"
#include "verify.h"

namespace tirn {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test::TempDir;

// A private bus with one dbusmock template on it.
struct MockBus {
  // The first line printed by dbus-daemon is the address, and the second is the pid.
  std::string address;
  int daemon_pid = 0;
  int mock_pid = 0;
  fs::path log;

  // Starts a private dbus-daemon, runs python3 dbusmock with the template on it, and logs each
  // call to logfile. It then polls NameHasOwner until the template's bus name is taken.
  MockBus(const std::string& tmpl, bool system, const fs::path& logfile) : log(logfile) {
    // With --fork, the command returns once the daemon runs. The two --print options send address
    // then pid to stdout.
    auto r = test::run_command("dbus-daemon --session --fork --print-address=1 --print-pid=1 2>/dev/null");
    std::istringstream in(r.out);
    std::getline(in, address);
    in >> daemon_pid;
    // dbusmock finds its bus through this variable. In the system case, the private daemon is
    // named as the system bus.
    const std::string var = system ? "DBUS_SYSTEM_BUS_ADDRESS" : "DBUS_SESSION_BUS_ADDRESS";
    // The trailing & runs the mock in the background, and echo $! prints its pid for atoi.
    auto m = test::run_command(var + "=" + test::shell_quote(address) + " /usr/bin/python3 -m dbusmock " +
                               (system ? "--system " : "") + "--template " + tmpl + " -l " +
                               test::shell_quote(log.string()) + " >/dev/null 2>&1 & echo $!");
    mock_pid = std::atoi(m.out.c_str());
    const std::string name = tmpl == "logind" ? "org.freedesktop.login1" : "org.freedesktop.Notifications";
    // It makes up to 200 tries 50 ms apart, about 10 seconds. If the name never appears, the
    // constructor still returns, and later waits fail instead.
    for (int i = 0; i < 200; ++i) {
      auto q = test::run_command("dbus-send --bus=" + test::shell_quote(address) +
                                 " --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                                 "org.freedesktop.DBus.NameHasOwner string:" + name + " 2>/dev/null");
      if (q.out.find("boolean true") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~MockBus() {
    // The mock is stopped before the daemon it is connected to.
    if (mock_pid > 0) ::kill(mock_pid, SIGTERM);
    if (daemon_pid > 0) ::kill(daemon_pid, SIGTERM);
  }
  std::string calls() const { return test::read_file(log); }
  // Waits until the call log holds `text`.
  bool wait_for(const std::string& text) const {
    for (int i = 0; i < 400; ++i) {
      if (fs::exists(log) && calls().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }
};

// An application handle whose notifications and keep-awake requests go to
// the shell's real services.
class BusApp : public test::RecordingApp {
 public:
  shell::Services services{"Tirn DIT", desktop::kAppId};
  void notify(const std::string& title, const std::string& body) override {
    RecordingApp::notify(title, body);
    services.notify(title, body);
  }
  std::unique_ptr<shell::SleepGuard> keep_awake(const shell::SleepRequest& r) override {
    // note keeps the log line without creating a RecordingApp::Guard.
    note("keep_awake " + r.reason);
    return services.keep_awake(r);
  }
};

// One pair of buses serves the whole suite, and their call logs grow across tests. Tests therefore
// search for their own text, or compare before and after as SealAsksNothing does.
class Services : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    notifications_ = new MockBus("notification_daemon", false, dir_->path() / "notify.log");
    logind_ = new MockBus("logind", true, dir_->path() / "logind.log");
    // Set after both buses are up, so services created later in the tests connect to them.
    setenv("DBUS_SESSION_BUS_ADDRESS", notifications_->address.c_str(), 1);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", logind_->address.c_str(), 1);
    setenv("TIRN_DIT_LOGS", (dir_->path() / "logs").c_str(), 1);
  }
  static void TearDownTestSuite() {
    // The buses' processes are stopped before the temp folder holding their logs is removed.
    delete notifications_;
    delete logind_;
    delete dir_;
  }
  static inline TempDir* dir_ = nullptr;
  static inline MockBus* notifications_ = nullptr;
  static inline MockBus* logind_ = nullptr;
};

// The only destination is a missing folder, so the offload stops. Even so, busy must be cleared,
// sleep and idle must be held off with the offload reason, and "A001: stopped" must be sent with
// the roll trimmed.
TEST_F(Services, OffloadStoppedNotifiesAndHoldsOffSleep) {
  TempDir card;
  test::write_file(card / "A.MOV", "data");
  desktop::Opts o;
  o.source = card.path().string();
  o.dests = {(card / "no such drive").string()};
  o.project = "Show";
  o.roll = " A001 ";
  auto app = std::make_shared<BusApp>();
  // busy is set before each run, and the run returns with it cleared.
  desktop::busy.store(true);
  desktop::run_offload_job(app, "v:1", o);
  EXPECT_FALSE(desktop::busy.load());
  ASSERT_TRUE(logind_->wait_for("Inhibit")) << logind_->calls();
  EXPECT_NE(logind_->calls().find("Inhibit \"sleep:idle\" \"Tirn DIT\" \"Offloading a camera card\" \"block\""),
            std::string::npos)
      << logind_->calls();
  ASSERT_TRUE(notifications_->wait_for("A001: stopped")) << notifications_->calls();
  const std::string calls = notifications_->calls();
  // The Notify arguments are app name, replaces-id 0, empty icon, then the summary.
  EXPECT_NE(calls.find("Notify \"Tirn DIT\" 0 \"\" \"A001: stopped\""), std::string::npos) << calls;
}

// Needs real mounts: one small tmpfs card and two larger tmpfs destinations.
TEST_F(Services, OffloadVerdictsNotify) {
  if (!test::can_mount()) GTEST_SKIP() << "needs root in a private mount namespace";
  constexpr std::size_t MiB = 1024 * 1024;
  auto card = test::TempMount::tmpfs(16 * MiB);
  auto a = test::TempMount::tmpfs(96 * MiB);
  auto b = test::TempMount::tmpfs(96 * MiB);
  // One clip of one MiB plus one byte.
  test::write_file(card.path() / "A.MOV", test::pattern_bytes(MiB + 1, 3));
  desktop::Opts o;
  o.source = card.path().string();
  o.dests = {a.path().string(), b.path().string()};
  o.project = "Show";
  // A fixed date keeps the destination folder names independent of today.
  o.date = "2026-12-13";

  o.roll = "A001";
  auto pass = std::make_shared<BusApp>();
  desktop::busy.store(true);
  desktop::run_offload_job(pass, "v:1", o);
  ASSERT_EQ(pass->notes().size(), 1u);
  EXPECT_EQ(pass->notes()[0].first, "A001: safe to format");
  // The body sent over the bus must equal the body the app recorded.
  ASSERT_TRUE(notifications_->wait_for("\"A001: safe to format\"")) << notifications_->calls();
  EXPECT_NE(notifications_->calls().find("\"A001: safe to format\" \"" + pass->notes()[0].second + "\""),
            std::string::npos)
      << notifications_->calls();

  // A destination that stops answering fails the offload: "do not format".
  test::write_file(card.path() / "B.MOV", test::pattern_bytes(MiB + 2, 4));
  // Both variables are set only around this run and removed right after, so they never reach later
  // tests.
  setenv("TIRN_DIT_TEST_FREEZE", b.path().filename().c_str(), 1);
  setenv("TIRN_DIT_STALL_SECS", "1", 1);
  o.roll = "A002";
  o.again = true;
  auto fail = std::make_shared<BusApp>();
  desktop::busy.store(true);
  desktop::run_offload_job(fail, "v:2", o);
  unsetenv("TIRN_DIT_TEST_FREEZE");
  unsetenv("TIRN_DIT_STALL_SECS");
  ASSERT_EQ(fail->notes().size(), 1u);
  EXPECT_EQ(fail->notes()[0].first, "A002: do not format");
  // rfind with position 0 acts as a starts-with test.
  EXPECT_EQ(fail->notes()[0].second.rfind("FAIL: A002 did NOT fully verify.", 0), 0u) << fail->notes()[0].second;
  ASSERT_TRUE(notifications_->wait_for("\"A002: do not format\"")) << notifications_->calls();
}

// Two rolls are sealed, and then A002's clip is rewritten, so the check finds one of two failing.
TEST_F(Services, CheckNotifiesWithEscapedBodyAndHoldsOffIdle) {
  TempDir tree;
  for (const char* roll : {"A001", "A002"}) {
    test::write_file(tree / roll / "C.MOV", std::string("clip ") + roll);
    ASSERT_TRUE(seal_folder((tree / roll).string(), HashAlgorithm::xxh64, std::make_shared<desktop::CollectSink>()));
  }
  test::write_file(tree / "A002" / "C.MOV", "changed");
  auto app = std::make_shared<BusApp>();
  desktop::busy.store(true);
  desktop::run_check_job(app, "check-1", tree.path().string());
  // The check holds off idle only, unlike the offload's "sleep:idle".
  ASSERT_TRUE(logind_->wait_for("\"Checking copies\"")) << logind_->calls();
  EXPECT_NE(logind_->calls().find("Inhibit \"idle\" \"Tirn DIT\" \"Checking copies\" \"block\""), std::string::npos)
      << logind_->calls();
  // The server reads markup: the body is escaped so it shows as it is.
  ASSERT_TRUE(notifications_->wait_for("Check failed")) << notifications_->calls();
  // The apostrophe in the body arrives escaped as &apos;.
  EXPECT_NE(notifications_->calls().find("\"Check failed\" \"1 of 2 failed. Don&apos;t trust that copy.\""),
            std::string::npos)
      << notifications_->calls();
}

// A seal must neither inhibit nor notify, so both call logs must be unchanged after it.
TEST_F(Services, SealAsksNothing) {
  TempDir folder;
  test::write_file(folder / "x.bin", "x");
  const auto logind_before = logind_->calls();
  const auto notes_before = notifications_->calls();
  auto app = std::make_shared<BusApp>();
  desktop::busy.store(true);
  desktop::run_seal_job(app, "seal-1", folder.path().string());
  // The pause gives any late bus call time to reach the logs before the comparison.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(logind_->calls(), logind_before);
  EXPECT_EQ(notifications_->calls(), notes_before);
  EXPECT_EQ(app->events().back().payload["event"]["ok"], true);
}

// Twenty notifications are sent back to back. The last must arrive with its markup escaped and
// after the first, so the sends keep their order.
TEST_F(Services, NotificationsArriveInOrderEscaped) {
  shell::Services s("Tirn DIT", desktop::kAppId);
  for (int i = 0; i < 20; ++i) s.notify("n" + std::to_string(i), "<b>&</b>");
  ASSERT_TRUE(notifications_->wait_for("\"n19\""));
  const std::string calls = notifications_->calls();
  EXPECT_NE(calls.find("\"n19\" \"&lt;b&gt;&amp;&lt;/b&gt;\""), std::string::npos) << calls;
  // The quotes in the search keep "n1" from matching inside "n19".
  EXPECT_LT(calls.find("\"n0\""), calls.find("\"n19\""));
}

}  // namespace
}  // namespace tirn
