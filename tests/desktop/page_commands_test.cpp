// The five commands of this folder reach the page through the dispatch: the
// real bodies, not the dispatch's fallbacks, answer each call.
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dispatch.h"
#include "eject.h"
#include "fixtures.h"
#include "fsio.h"

namespace tirn {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// An application that runs pool work at once and records what it opens.
class RecordingApp : public shell::App {
 public:
  void emit(const std::string&, const std::string&) override {}
  void exit(int) override {}
  void notify(const std::string&, const std::string&) override {}
  void open_uri(const std::string&) override {}
  // Paths are kept in call order, so the day_report check can compare the whole list against one
  // expected path.
  void open_path(const std::string& path) override { opened.push_back(path); }
  void reveal(const std::string&) override {}
  // Running the work on the calling thread means an answer a command gives from pool work is
  // already in place when invoke checks it.
  void spawn_blocking(std::function<void()> work) override { work(); }
  std::unique_ptr<shell::SleepGuard> keep_awake(const shell::SleepRequest&) override {
    return nullptr;
  }
  std::vector<std::string> opened;
};

class PageCommands : public ::testing::Test {
 protected:
  // Points the ledger and day reports at a fresh temporary folder for each test, overwriting any
  // value already set; TearDown removes it again.
  void SetUp() override { ::setenv("TIRN_DIT_LOGS", logs.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("TIRN_DIT_LOGS"); }

  // Runs one command through the dispatch and returns its answer; a missing answer becomes the
  // error "no answer", so the caller's ASSERT reports it rather than throwing.
  shell::Answer invoke(const std::string& name, nlohmann::json payload = nlohmann::json::object()) {
    std::optional<shell::Answer> answer;
    {
      shell::Call call(name, std::move(payload), [&](shell::Answer a) { answer = std::move(a); });
      EXPECT_TRUE(desktop::handle_command(app, call)) << name;
    }
    EXPECT_TRUE(answer.has_value()) << name;
    return answer.value_or(std::unexpected(std::string("no answer")));
  }

  TempDir logs;
  std::shared_ptr<RecordingApp> recorder = std::make_shared<RecordingApp>();
  // The handle shares the recorder, so the test reads opened through recorder while the commands
  // see only the App.
  shell::AppHandle app = recorder;
};

TEST_F(PageCommands, HistoryDayReportCardInfoAndEjectAnswer) {
  write_file(logs / "ledger.jsonl",
             "{\"end_local\":\"2026-05-02 10:00:00\",\"result\":\"PASS\",\"roll\":\"A001\"}\n"
             "{\"end_local\":\"2026-05-02 11:00:00\",\"result\":\"FAIL\",\"roll\":\"A002\"}\n");
  // The answer lists entries newest first: the 11:00 line comes before the 10:00 one, the reverse
  // of file order.
  auto history = invoke("history");
  ASSERT_TRUE(history.has_value()) << history.error();
  EXPECT_EQ(*history,
            "[{\"end_local\":\"2026-05-02 11:00:00\",\"result\":\"FAIL\",\"roll\":\"A002\"},"
            "{\"end_local\":\"2026-05-02 10:00:00\",\"result\":\"PASS\",\"roll\":\"A001\"}]");

  auto report = invoke("day_report", {{"day", "2026-05-02"}});
  ASSERT_TRUE(report.has_value()) << report.error();
  const std::string html = display_path(logs / "day-reports" / "tirn-dit_2026-05-02.html");
  EXPECT_EQ(*report, nlohmann::json(html).dump());
  EXPECT_EQ(recorder->opened, std::vector<std::string>{html});
  // A day with no ledger entries answers an error rather than an empty report.
  auto none = invoke("day_report", {{"day", "2026-05-03"}});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "no offloads on 2026-05-03");

  TempDir card;
  write_file(card / "clip.mov", "1234");
  auto info = invoke("card_info", {{"mount", card.path().string()}});
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_EQ(nlohmann::json::parse(*info).at("size"), "4 B");

  auto eject = invoke("eject", {{"mount", "-a"}});
  ASSERT_FALSE(eject.has_value());
  EXPECT_EQ(eject.error(), kEjectAdvice);
}

TEST_F(PageCommands, VolumesKeepTheirKeyOrder) {
  if (!test::can_mount()) GTEST_SKIP() << "needs root in a private mount namespace";
  auto mount = test::TempMount::tmpfs(1 << 20);
  auto volumes = invoke("volumes");
  ASSERT_TRUE(volumes.has_value()) << volumes.error();
  // Finding "mount" directly followed by "name" checks the key order of the row, not just that the
  // mount is listed.
  EXPECT_NE(volumes->find("{\"mount\":\"" + mount.path().string() + "\",\"name\":\""),
            std::string::npos)
      << *volumes;
}

}  // namespace
}  // namespace tirn
