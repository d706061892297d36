// Nothing the card or a drive does can hang an offload. Drives and cards
// that stop answering come from our FUSE fault layer, a FIFO swapped in for
// a card file from the card itself. Every offload here ends with an honest
// verdict within the stall limit and a few seconds, and a stop ends it
// within a few seconds whatever call a drive is stuck in.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "clip.h"
#include "fixtures.h"
#include "mhl.h"
#include "offload.h"

namespace tirn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::BackgroundProbe;
using test::FaultMount;
using test::TempDir;
using test::TempMount;

constexpr std::size_t MiB = 1024 * 1024;
// Far beyond what any offload here takes when it works, and below the stall
// limits of the runs that must not wait for them: it tells a job that ended
// from one that waited, and keeps a broken build from hanging the run.
constexpr auto kGuard = 60s;
const char* kStopped =
    "STOPPED. The card is NOT offloaded. Do not format it. Run it again with --retry to start this "
    "roll over.";

TEST(FaultFs, FaultsAsAsked) {
  if (!FaultMount::available()) GTEST_SKIP() << "needs root in a private mount namespace, /dev/fuse and libfuse3";
  auto back = TempMount::tmpfs(96 * MiB);
  const std::string bytes = test::pattern_bytes(64 * 1024);
  test::write_file(back.path() / "a.bin", bytes);
  test::write_file(back.path() / "D/b.bin", bytes);
  test::write_file(back.path() / "once.bin", bytes);
  FaultMount m(back.path(), {"--eio-read", "a.bin:1000", "--flip", "D/b.bin:5", "--eio-write", "w.bin:10",
                             "--flip-first-open", "once.bin:70", "--flip-write", "stored.bin:3"});

  std::string flipped = bytes;
  flipped[5] = static_cast<char>(~flipped[5]);
  EXPECT_EQ(test::read_file(m.path() / "D/b.bin"), flipped);
  EXPECT_EQ(test::read_file(back.path() / "D/b.bin"), bytes) << "the drive itself is intact";
  // A reader that misreads a file through its first opening, then reads
  // right; a drive that stores a byte wrong once, and gives back what it
  // stored.
  std::string once = bytes;
  once[70] = static_cast<char>(~once[70]);
  EXPECT_EQ(test::read_file(m.path() / "once.bin"), once);
  EXPECT_EQ(test::read_file(m.path() / "once.bin"), bytes);
  std::string stored = bytes;
  stored[3] = static_cast<char>(~stored[3]);
  test::write_file(m.path() / "stored.bin", bytes);
  EXPECT_EQ(test::read_file(back.path() / "stored.bin"), stored);
  test::write_file(m.path() / "stored.bin", bytes);
  EXPECT_EQ(test::read_file(m.path() / "stored.bin"), bytes);

  // A read stops short at the bad place; the next one fails there.
  char buf[4096];
  int fd = ::open((m.path() / "a.bin").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::read(fd, buf, sizeof buf), 1000);
  EXPECT_EQ(::read(fd, buf, sizeof buf), -1);
  EXPECT_EQ(errno, EIO);
  ::close(fd);
  fd = ::open((m.path() / "w.bin").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::write(fd, buf, 100), 10);
  EXPECT_EQ(::write(fd, buf, 100), -1);
  EXPECT_EQ(errno, EIO);
  ::close(fd);

  // A hung call stays hung until the layer is torn down, which fails it.
  m.hang_now();
  std::atomic<bool> done{false};
  int rc = 0;
  // The path is taken before the call: the tear-down clears the mount's.
  const fs::path hung_file = m.path() / "a.bin";
  std::thread caller([&] {
    struct stat st {};
    rc = ::stat(hung_file.c_str(), &st);
    done = true;
  });
  EXPECT_TRUE(m.wait_hung(10s));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(done.load());
  m.tear_down();
  caller.join();
  EXPECT_NE(rc, 0);
}

class StallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!FaultMount::available())
      GTEST_SKIP() << "needs root in a private mount namespace, /dev/fuse and libfuse3";
    logs_.emplace();
  }

  // Files 1.bin, 2.bin, ... of the given sizes in `folder`.
  static void fill(const fs::path& folder, std::initializer_list<std::size_t> sizes) {
    int n = 0;
    for (auto size : sizes) {
      ++n;
      test::write_file(folder / (std::to_string(n) + ".bin"), test::pattern_bytes(size, n));
    }
  }

  // Starts an offload of `card` to `dests` (roll A001) in the background,
  // or with `command` "preflight" its preflight alone.
  std::unique_ptr<BackgroundProbe> start(const fs::path& card, const std::vector<fs::path>& dests,
                                         std::vector<std::string> env, int min_copies = 2,
                                         const json& more = json::object(), const char* command = "offload") {
    json opts = {{"source", card.string()}, {"project", "P"},         {"roll", "A001"},
                 {"operator", "dit"},       {"date", "2026-12-13"},   {"yes", true},
                 {"min_copies", min_copies}};
    opts.update(more);
    for (const auto& d : dests) opts["dests"].push_back(d.string());
    fs::path file = logs_->path() / "opts.json";
    test::write_file(file, opts.dump());
    if (std::none_of(env.begin(), env.end(), [](const std::string& e) { return e.starts_with("TIRN_DIT_LOGS="); }))
      env.push_back("TIRN_DIT_LOGS=" + (logs_->path() / "logs").string());
    return std::make_unique<BackgroundProbe>(std::vector<std::string>{command, file.string()}, env);
  }

  // Waits for the verdict, then lets every hung call go (so that the probe
  // can end) and returns what the probe printed.
  static test::ProbeRun verdict(BackgroundProbe& probe, std::initializer_list<FaultMount*> faults) {
    bool ended = probe.wait_for_end(kGuard);
    for (auto* f : faults) f->tear_down();
    auto run = probe.finish(10s);
    EXPECT_TRUE(ended) << "no verdict within " << kGuard.count() << "s:\n" << run.raw;
    return run;
  }

  static std::vector<std::string> failures(const test::ProbeRun& run) {
    std::vector<std::string> out;
    for (auto& e : run.of("event"))
      if (e["type"] == "dest_failed") out.push_back(e["why"]);
    return out;
  }

  static bool logged(const test::ProbeRun& run, const std::string& part) {
    for (auto& l : run.of("log"))
      if (l["line"].get<std::string>().find(part) != std::string::npos) return true;
    return false;
  }

  static fs::path roll_on(const fs::path& drive) { return drive / "P" / "2026-12-13" / "A001"; }
  static std::string name_of(const fs::path& mount) { return mount.filename().string(); }

  std::optional<TempDir> logs_;
};

TEST_F(StallTest, DriveThatHangsMidCopyFailsAlone) {
  auto card = TempMount::tmpfs(160 * MiB);
  fill(card.path(), {MiB, 12 * MiB, MiB});
  auto good = TempMount::tmpfs(160 * MiB);
  auto back = TempMount::tmpfs(160 * MiB);
  FaultMount bad(back.path(), {"--hang-after-write", std::to_string(3 * MiB)});
  const std::string bad_name = name_of(bad.path());

  auto probe = start(card.path(), {good.path(), bad.path()}, {"TIRN_DIT_STALL_SECS=2"});
  auto run = verdict(*probe, {&bad});
  ASSERT_TRUE(run.result()) << run.raw;
  EXPECT_EQ((*run.result())["message"], "FAIL: A001 did NOT fully verify. DO NOT FORMAT THIS CARD. 1 copy "
                                        "did verify (" + name_of(good.path()) + ").");
  EXPECT_EQ(failures(run), std::vector<std::string>{"drive " + bad_name +
                                                    " stopped responding for 2s while writing 2.bin. "
                                                    "Disconnected or failing?"});
  EXPECT_TRUE(fs::exists(roll_on(good.path()) / "A001_report.txt"));
  EXPECT_TRUE(fs::exists(roll_on(good.path()) / "3.bin"));
  EXPECT_FALSE(fs::exists(roll_on(back.path()) / "2.bin"));
  EXPECT_FALSE(fs::exists(roll_on(back.path()) / "A001_report.txt"));
}

// Small copies sit in the page cache until their batch is flushed. A drive
// whose own writes fail or stop then (an ext4 image served by the fault
// layer, past what the drive took before: the roll folder and its record of
// attempts, flushed before the first byte) fails at that flush, naming a
// file of the batch, and keeps none of the batch under a final name; the
// other drive verifies.
TEST_F(StallTest, DriveThatFailsOrHangsAtTheFlushFailsAlone) {
  constexpr std::uint64_t kTakes = 64 * 1024;
  for (bool hangs : {false, true}) {
    SCOPED_TRACE(hangs ? "writes hang" : "writes fail");
    logs_.emplace();  // a ledger of its own: the card is offloaded afresh
    auto card = TempMount::tmpfs(16 * MiB);
    fill(card.path(), {64 * 1024, 64 * 1024, 64 * 1024});
    auto good = TempMount::tmpfs(96 * MiB);
    auto back = TempMount::tmpfs(160 * MiB);
    const fs::path image = back.path() / "drive.img";
    auto made = test::run_command("truncate -s 128M " + test::shell_quote(image.string()) +
                                  " && mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 " +
                                  test::shell_quote(image.string()) + " 2>&1");
    ASSERT_EQ(made.status, 0) << made.out;
    // The batch's three files alone are more than the drive may still take.
    FaultMount layer(back.path(), {hangs ? "--hang-after-write" : "--fail-after-write", std::to_string(kTakes)});
    // No journal commit of its own during the test: only the flushes write.
    auto bad = TempMount::of_image(layer.path() / "drive.img", "ext4", "commit=600");
    const std::string bad_name = name_of(bad.path());

    auto probe = start(card.path(), {good.path(), bad.path()}, {"TIRN_DIT_STALL_SECS=2"});
    ASSERT_TRUE(probe->wait_for_end(kGuard)) << probe->output().raw;
    if (!hangs) {
      // The image's own file system may fail to answer about a name once
      // its writes fail ("Bad message"): a name it cannot show is not there.
      for (const char* f : {"1.bin", "2.bin", "3.bin"}) {
        std::error_code ec;
        EXPECT_FALSE(fs::exists(roll_on(bad.path()) / f, ec)) << f;
        EXPECT_FALSE(fs::exists(roll_on(bad.path()) / (std::string(f) + ".tirndit-partial"), ec)) << f;
      }
    }
    auto run = verdict(*probe, {&layer});
    ASSERT_TRUE(run.result()) << run.raw;
    EXPECT_EQ((*run.result())["message"], "FAIL: A001 did NOT fully verify. DO NOT FORMAT THIS CARD. 1 copy "
                                          "did verify (" + name_of(good.path()) + ").");
    // Which file of the batch the drive's error or silence is met with is
    // the drive's to say. A failed write of its journal turns the image's
    // file system read-only: when such a write comes before a copy is made
    // (which comes first is timing), the drive fails at that copy's making
    // rather than at its flush, the same fault either way.
    std::vector<std::vector<std::string>> said;
    for (const std::string file : {"1.bin", "2.bin", "3.bin"}) {
      if (hangs) {
        said.push_back({"drive " + bad_name + " stopped responding while saving " + file + ". Disconnected or failing?"});
      } else {
        said.push_back({"could not flush " + file + " to the drive: Input/output error"});
        said.push_back({"cannot create " + file + ": Read-only file system"});
      }
    }
    EXPECT_NE(std::find(said.begin(), said.end(), failures(run)), said.end()) << run.raw;
    EXPECT_TRUE(fs::exists(roll_on(good.path()) / "3.bin"));
  }
}

// The drive of an earlier offload's copy that stops answering holds up no
// preflight of the card: after the stall limit that copy counts as one that
// could not be read, and the next copy tells the card by its bytes.
TEST_F(StallTest, AnEarlierCopyThatHangsIsNotWaitedForToTellTheCard) {
  auto card = TempMount::tmpfs(96 * MiB);
  fill(card.path(), {MiB, 4096});
  auto good = TempMount::tmpfs(96 * MiB);
  auto back = TempMount::tmpfs(96 * MiB);
  FaultMount layer(back.path());
  {
    auto first = start(card.path(), {layer.path(), good.path()}, {});
    ASSERT_TRUE(first->wait_for_end(kGuard));
    auto run = first->finish(10s);
    ASSERT_TRUE(run.result()) << run.raw;
    ASSERT_EQ((*run.result())["safe"], true) << run.raw;
  }
  layer.hang_now();
  auto again = start(card.path(), {good.path()}, {"TIRN_DIT_STALL_SECS=1"}, 1, {{"roll", "A002"}});
  auto run = verdict(*again, {&layer});
  EXPECT_NE(run.raw.find("this card was already offloaded: its file names, sizes and times match the ledger's, and "
                         "its bytes match the verified copy in " + roll_on(good.path()).string() +
                         " (all 2 files whole)"),
            std::string::npos)
      << run.raw;
}

// A retry whose ledger line names this card as this roll, with its only
// copy on a drive that stopped answering: whether that copy still stands is
// asked within the stall limit, or until the stop. A copy that gives no
// answer cannot be told from the roll folder the retry would clear, which
// is then never overwritten.
TEST_F(StallTest, RetryWhoseRecordedCopyHangsEnds) {
  for (bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stopped" : "stall limit");
    auto card = TempMount::tmpfs(16 * MiB);
    fill(card.path(), {64 * 1024, 4096});
    auto good = TempMount::tmpfs(96 * MiB);
    auto back = TempMount::tmpfs(96 * MiB);
    FaultMount layer(back.path());
    logs_.emplace();
    {
      auto first = start(card.path(), {layer.path()}, {}, 1);
      ASSERT_TRUE(first->wait_for_end(kGuard));
      auto run = first->finish(10s);
      ASSERT_TRUE(run.result()) << run.raw;
    }
    // An unfinished attempt at the roll on another drive.
    test::write_file(roll_on(good.path()) / "1.bin.tirndit-partial", "x");
    layer.hang_now();
    auto retry = start(card.path(), {good.path()}, {"TIRN_DIT_STALL_SECS=" + std::string(stop ? "300" : "2")}, 1,
                       {{"again", true}, {"retry", true}});
    if (stop) {
      ASSERT_TRUE(layer.wait_hung(kGuard)) << retry->output().raw;
      retry->signal(SIGINT);
    }
    auto run = verdict(*retry, {&layer});
    EXPECT_EQ(run.error(), stop ? std::string(kStopped)
                                : roll_on(good.path()).string() +
                                      " already exists and is not empty. Never overwriting.")
        << run.raw;
    EXPECT_TRUE(fs::exists(roll_on(good.path()) / "1.bin.tirndit-partial"));
  }
}

TEST_F(StallTest, DriveThatHangsWritingTheReportFails) {
  auto card = TempMount::tmpfs(96 * MiB);
  fill(card.path(), {MiB});
  auto good = TempMount::tmpfs(96 * MiB);
  auto back = TempMount::tmpfs(96 * MiB);
  FaultMount bad(back.path(), {"--hang-open", "P/2026-12-13/A001/A001_report.txt.tirndit-tmp"});
  const std::string bad_name = name_of(bad.path());
  const std::string bad_roll = roll_on(bad.path()).string();

  auto probe = start(card.path(), {good.path(), bad.path()}, {"TIRN_DIT_STALL_SECS=2"});
  auto run = verdict(*probe, {&bad});
  ASSERT_TRUE(run.result()) << run.raw;
  EXPECT_EQ((*run.result())["failed"], 1);
  EXPECT_EQ(failures(run), std::vector<std::string>{"report not written"});
  EXPECT_TRUE(logged(run, "copy 2 (" + bad_name + "): could not write the report: drive " + bad_name +
                              " stopped responding for 2s while writing " + bad_roll +
                              ". Disconnected or failing?"))
      << run.raw;
  EXPECT_TRUE(fs::exists(roll_on(good.path()) / "A001_report.txt"));
}

// A drive the job gave up on while it wrote the report set is written no
// more when it answers again after the verdict: the writer, let go on
// (the probe stays until it ends), leaves no report, JSON record, history
// or temporary there.
TEST_F(StallTest, DriveGivenUpOnIsWrittenNoMoreWhenItAnswersAgain) {
  auto card = TempMount::tmpfs(96 * MiB);
  fill(card.path(), {MiB, 4096});
  auto good = TempMount::tmpfs(96 * MiB);
  auto back = TempMount::tmpfs(96 * MiB);
  FaultMount bad(back.path(), {"--hang-open", "P/2026-12-13/A001/A001_report.txt.tirndit-tmp"});

  auto probe = start(card.path(), {good.path(), bad.path()},
                     {"TIRN_DIT_STALL_SECS=2", "TIRN_DIT_TEST_WAIT_WRITERS=1"});
  ASSERT_TRUE(probe->wait_for("the verdict is in", kGuard)) << probe->output().raw;
  bad.release();  // the drive answers again
  ASSERT_TRUE(probe->wait_for_end(kGuard)) << probe->output().raw;
  auto run = verdict(*probe, {&bad});
  ASSERT_TRUE(run.result()) << run.raw;
  EXPECT_EQ((*run.result())["failed"], 1);
  EXPECT_EQ(failures(run), std::vector<std::string>{"report not written"});
  EXPECT_TRUE(fs::exists(roll_on(good.path()) / "A001_report.txt"));
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(roll_on(back.path())))
    left.push_back(fs::relative(e.path(), roll_on(back.path())).string());
  std::sort(left.begin(), left.end());
  // The attempt's record of itself stays: a retry takes up its copy by it.
  EXPECT_EQ(left, (std::vector<std::string>{"1.bin", "2.bin", "A001_attempts.tirndit-tmp"}));
}

// Small files are read back several at a time per drive: the lines of a
// copy still come in file order, a file whose open hangs in one of the
// readers still fails its drive at the stall limit, and the other copy
// and the card are judged as ever.
TEST_F(StallTest, SmallFilesReadTogetherAreJudgedInOrder) {
  auto card = TempMount::tmpfs(32 * MiB);
  fill(card.path(), {4096, 5000, 6000, 7000, 8000, 9000, 10000, 11000, 12000, 13000, 14000, 15000});
  auto a_back = TempMount::tmpfs(96 * MiB);
  auto b_back = TempMount::tmpfs(96 * MiB);
  const std::string roll = "P/2026-12-13/A001/";
  // All twelve are read in one batch: a read error in it (7) and a file
  // corrupted after it (8) are each judged on their own.
  FaultMount a(a_back.path(), {"--flip", roll + "3.bin:10", "--flip", roll + "11.bin:0", "--eio-read",
                               roll + "7.bin:0", "--flip", roll + "8.bin:0"});
  FaultMount b(b_back.path(), {"--hang-open", roll + "5.bin"});
  const std::string a_label = "copy 1 (" + name_of(a.path()) + "): ";
  const std::string b_label = "copy 2 (" + name_of(b.path()) + "): ";

  auto probe = start(card.path(), {a.path(), b.path()}, {"TIRN_DIT_STALL_SECS=2"});
  auto run = verdict(*probe, {&a, &b});
  ASSERT_TRUE(run.result()) << run.raw;
  EXPECT_EQ((*run.result())["failed"], 1);
  const std::string stalled = b_label + "stopped responding for 2s while being checked. Disconnected or failing?";
  auto failed = failures(run);
  ASSERT_EQ(failed.size(), 2u) << run.raw;
  EXPECT_EQ(failed[0], stalled);
  EXPECT_TRUE(failed[1].starts_with(a_label + "11.bin: hash ")) << failed[1];

  // The problems as the record in the logs folder keeps them, in file
  // order: 1, 10, 11, 12, 2, 3, ... 9.
  std::vector<fs::path> records;
  for (const auto& e : fs::directory_iterator(logs_->path() / "logs"))
    if (e.path().extension() == ".json") records.push_back(e.path());
  ASSERT_EQ(records.size(), 1u);
  auto problems = json::parse(test::read_file(records[0]))["problems"].get<std::vector<std::string>>();
  ASSERT_EQ(problems.size(), 5u) << json(problems).dump(1);
  EXPECT_TRUE(problems[0].starts_with(a_label + "11.bin: hash ")) << problems[0];
  EXPECT_TRUE(problems[1].starts_with(a_label + "3.bin: hash ")) << problems[1];
  EXPECT_EQ(problems[2], a_label + "7.bin: read error Input/output error");
  EXPECT_TRUE(problems[3].starts_with(a_label + "8.bin: hash ")) << problems[3];
  EXPECT_EQ(problems[4], stalled);
}

// The words name the file whose open holds the card up, the next one or
// one opened ahead of its read.
TEST_F(StallTest, CardThatHangsOnOpenEndsTheJob) {
  for (const std::string hung : {"2.bin", "3.bin"}) {
    SCOPED_TRACE(hung);
    auto back = TempMount::tmpfs(96 * MiB);
    fill(back.path(), {MiB, MiB, MiB, MiB});
    FaultMount card(back.path(), {"--hang-open", hung});
    auto drive = TempMount::tmpfs(96 * MiB);

    auto probe = start(card.path(), {drive.path()}, {"TIRN_DIT_STALL_SECS=1"}, 1);
    auto run = verdict(*probe, {&card});
    EXPECT_EQ(run.error(), "the card stopped answering while reading " + hung +
                               ". Check the reader and cable. The card is NOT offloaded. Do not format it.");
    EXPECT_TRUE(fs::exists(roll_on(drive.path()) / "1.bin"));
  }
}

// The preflight alone, as the probe runs it, ends at a stop whatever call it
// waits on: the drive of an earlier offload's copy that stopped answering,
// or a card that stopped answering while it is scanned.
TEST_F(StallTest, StopEndsThePreflightWhateverHangs) {
  for (bool card_hangs : {false, true}) {
    SCOPED_TRACE(card_hangs ? "card while scanning" : "earlier copy");
    auto card_back = TempMount::tmpfs(16 * MiB);
    fill(card_back.path(), {64 * 1024, 4096});
    FaultMount card(card_back.path());
    auto good = TempMount::tmpfs(96 * MiB);
    auto back = TempMount::tmpfs(96 * MiB);
    FaultMount layer(back.path());
    logs_.emplace();
    if (card_hangs) {
      card.hang_now();
    } else {
      auto first = start(card.path(), {layer.path()}, {}, 1);
      ASSERT_TRUE(first->wait_for_end(kGuard));
      auto run = first->finish(10s);
      ASSERT_TRUE(run.result()) << run.raw;
      layer.hang_now();
    }
    auto preflight = start(card.path(), {good.path()}, {"TIRN_DIT_STALL_SECS=300"}, 1, {{"roll", "A002"}},
                           "preflight");
    ASSERT_TRUE((card_hangs ? card : layer).wait_hung(kGuard)) << preflight->output().raw;
    preflight->signal(SIGINT);
    auto run = verdict(*preflight, {&card, &layer});
    EXPECT_EQ(run.error(), kStopped) << run.raw;
  }
}

// A logs folder on a drive that stops answering while the ledger line is
// written never holds the verdict: it comes at the stall limit, or at a
// stop, with the ledger's problem line, and the copies keep their report
// sets.
TEST_F(StallTest, HungLogsDriveNeverHoldsTheVerdict) {
  for (bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stopped" : "stall limit");
    auto card = TempMount::tmpfs(16 * MiB);
    fill(card.path(), {64 * 1024});
    auto drive = TempMount::tmpfs(96 * MiB);
    auto logs_back = TempMount::tmpfs(16 * MiB);
    FaultMount logs(logs_back.path(), {"--hang-open", "ledger.jsonl"});
    auto probe = start(card.path(), {drive.path()},
                       {"TIRN_DIT_STALL_SECS=" + std::string(stop ? "300" : "2"),
                        "TIRN_DIT_LOGS=" + logs.path().string()},
                       1);
    if (stop) {
      ASSERT_TRUE(logs.wait_hung(kGuard)) << probe->output().raw;
      probe->signal(SIGINT);
    }
    auto run = verdict(*probe, {&logs});
    ASSERT_TRUE(run.result()) << run.raw;
    EXPECT_EQ((*run.result())["message"], "PASS: A001 verified on 1 drives. Safe to hand the card back.");
    EXPECT_TRUE((*run.result())["report_path"].is_null()) << run.raw;
    EXPECT_TRUE(logged(run, "could not write the ledger: ")) << run.raw;
    EXPECT_TRUE(fs::exists(roll_on(drive.path()) / "A001_report.txt"));
  }
}

// With a stall limit far beyond the guard, only the stop can end these jobs
// in time, whatever call the drive or the card is stuck in.
TEST_F(StallTest, StopEndsTheJobWhateverHangs) {
  enum Where { card_while_scanning, drive_while_copying, drive_while_verifying, card_on_open };
  for (Where where : {card_while_scanning, drive_while_copying, drive_while_verifying, card_on_open}) {
    SCOPED_TRACE(where);
    auto card_back = TempMount::tmpfs(96 * MiB);
    fill(card_back.path(), {MiB, 5 * MiB});
    auto drive_back = TempMount::tmpfs(96 * MiB);
    std::vector<std::string> card_faults, drive_faults;
    if (where == drive_while_copying) drive_faults = {"--hang-after-write", std::to_string(2 * MiB)};
    if (where == drive_while_verifying) drive_faults = {"--bps", "4000000"};
    if (where == card_on_open) card_faults = {"--hang-open", "2.bin"};
    FaultMount card(card_back.path(), card_faults);
    FaultMount drive(drive_back.path(), drive_faults);
    if (where == card_while_scanning) card.hang_now();

    auto probe = start(card.path(), {drive.path()}, {"TIRN_DIT_STALL_SECS=300"}, 1);
    if (where == drive_while_verifying) {
      ASSERT_TRUE(probe->wait_for("\"phase\":\"verify\"", kGuard)) << probe->output().raw;
      drive.hang_now();
    }
    const bool card_hangs = where == card_on_open || where == card_while_scanning;
    // "hung" comes once a call of the job is blocked in the layer.
    ASSERT_TRUE((card_hangs ? card : drive).wait_hung(kGuard)) << probe->output().raw;
    probe->signal(SIGINT);
    auto run = verdict(*probe, {&card, &drive});
    EXPECT_EQ(run.error(), kStopped) << run.raw;
  }
}

// The clip check after the verify: a probe stuck on a card that stopped
// answering is killed at its time limit and not waited for any longer.
TEST_F(StallTest, ClipCheckOnACardThatStoppedAnsweringEnds) {
  if (!find_ffprobe(ffprobe_search_folders())) GTEST_SKIP() << "needs ffprobe";
  auto back = TempMount::tmpfs(16 * MiB);
  test::write_file(back.path() / "A001C001.MOV", test::pattern_bytes(64 * 1024));
  FaultMount card(back.path());
  card.hang_now();
  std::atomic<bool> done{false};
  std::thread check([&, root = card.path()] {
    std::vector<FileEntry> files{{"A001C001.MOV", 64 * 1024, 0, 0}};
    ClipCheckRun run;
    run.limit = 1000ms;
    auto result = clip_check(root, files, run);
    EXPECT_EQ(result.notes, std::vector<std::string>{"clip would not open: A001C001.MOV"});
    done = true;
  });
  auto until = std::chrono::steady_clock::now() + kGuard;
  while (!done && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(done.load()) << "the clip check waited for a probe stuck on the card";
  card.tear_down();
  check.join();
}

// Once the copies are verified, a Stop ends the clip check and nothing
// else: a drive slow to take its report set still gets it within the stall
// limit, and the verdict stands. The clip check waits on an ffprobe that
// never answers, so the Stop comes while it runs.
TEST_F(StallTest, StopDuringTheClipCheckEndsOnlyTheClipCheck) {
  auto card = TempMount::tmpfs(16 * MiB);
  test::write_file(card.path() / "A001C001.MOV", test::pattern_bytes(4096));
  auto good = TempMount::tmpfs(96 * MiB);
  auto back = TempMount::tmpfs(96 * MiB);
  FaultMount slow(back.path(), {"--bps", "16000"});
  TempDir bin;
  test::write_file(bin / "ffprobe", "#!/bin/sh\nexec sleep 600\n");
  fs::permissions(bin / "ffprobe", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  auto probe = start(card.path(), {good.path(), slow.path()},
                     {"PATH=" + bin.path().string() + ":" + (path ? path : "/usr/bin:/bin")}, 2,
                     {{"check_clips", true}});
  ASSERT_TRUE(probe->wait_for("\"phase\":\"clips\"", kGuard)) << probe->output().raw;
  probe->signal(SIGINT);
  auto run = verdict(*probe, {&slow});
  ASSERT_TRUE(run.result()) << run.raw;
  EXPECT_EQ((*run.result())["message"], "PASS: A001 verified on 2 drives. Safe to hand the card back.") << run.raw;
  EXPECT_EQ(failures(run), std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(roll_on(back.path()) / "A001_report.txt"));
  EXPECT_TRUE(logged(run, "clip check stopped: 1 of 1 clip not opened: A001C001.MOV")) << run.raw;
}

// A FIFO that takes a card file's place after the scan is refused, never
// waited on: before its copy it ends the job, after its copy the verify
// finds the card changed. The stall limit stays at its default, far beyond
// the guard.
TEST_F(StallTest, FifoSwappedInForACardFileIsRefused) {
  struct {
    const char* swapped;
    bool ends_job;
  } cases[] = {{"3.bin", true}, {"1.bin", false}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.swapped);
    auto card = TempMount::tmpfs(160 * MiB);
    fill(card.path(), {MiB, 16 * MiB, MiB});
    auto drive = TempMount::tmpfs(160 * MiB);
    auto probe = start(card.path(), {drive.path()}, {"TIRN_DIT_TEST_MBPS=16"}, 1);
    ASSERT_TRUE(probe->wait_for("\"item\":2", kGuard)) << probe->output().raw;
    fs::path file = card.path() / c.swapped;
    fs::remove(file);
    ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0);
    auto run = verdict(*probe, {});
    if (c.ends_job) {
      EXPECT_EQ(run.error(), "cannot open 3.bin on the card: not a regular file. The card is NOT "
                             "offloaded. Do not format it.");
    } else {
      ASSERT_TRUE(run.result()) << run.raw;
      EXPECT_EQ((*run.result())["message"], "FAIL: A001 did NOT fully verify. DO NOT FORMAT THIS CARD.");
      EXPECT_TRUE(logged(run, "card: 1.bin: read error not a regular file")) << run.raw;
    }
  }
}

// A card whose own history is in another algorithm than the offload's is
// read once more after the verify, to hold it against that history. A Stop
// during that read ends the job as a Stop, and a card pulled during it is a
// card read error: neither records a clip that matched as failed.
TEST_F(StallTest, CardReadAgainForItsHistoryStopsOrFailsAsACardError) {
  for (bool pulled : {false, true}) {
    SCOPED_TRACE(pulled ? "pulled" : "stopped");
    auto back = TempMount::tmpfs(16 * MiB);
    const std::string clip = test::pattern_bytes(256 * 1024, 1);
    test::write_file(back.path() / "1.bin", clip);
    MultiHasher md5(HashAlgorithm::md5);
    md5.update(clip);
    ASSERT_TRUE(write_generation(back.path(), HashAlgorithm::md5,
                                 {HashEntry{"1.bin", clip.size(), 0, md5.finish(), "original"}}, {}, "transfer",
                                 "", ""));
    // Opened by the copy, by the verify, then by the read for the history.
    FaultMount card(back.path(), {"--hang-open-nth", "1.bin:3"});
    auto drive = TempMount::tmpfs(96 * MiB);
    auto probe = start(card.path(), {drive.path()}, {"TIRN_DIT_STALL_SECS=300"}, 1, {{"hash", "xxh64"}});
    ASSERT_TRUE(card.wait_hung(kGuard)) << probe->output().raw;
    EXPECT_TRUE(probe->output().raw.find("card: reading 1 file again in MD5") != std::string::npos)
        << probe->output().raw;
    if (pulled)
      card.tear_down();
    else
      probe->signal(SIGINT);
    auto run = verdict(*probe, {&card});
    if (pulled) {
      ASSERT_TRUE(run.result()) << run.raw;
      EXPECT_EQ((*run.result())["safe"], false) << run.raw;
      EXPECT_TRUE(logged(run, "card: 1.bin: read error")) << run.raw;
    } else {
      EXPECT_EQ(run.error(), kStopped) << run.raw;
    }
    EXPECT_FALSE(logged(run, "by the card's ASC MHL history")) << run.raw;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(drive.path(), ec))
      if (e.path().extension() == ".mhl") {
        EXPECT_EQ(test::read_file(e.path()).find("action=\"failed\""), std::string::npos) << e.path();
      }
  }
}

}  // namespace
}  // namespace tirn
