// Card information on a real card folder with a hand-written ledger.
#include "card_info.h"

#include <cstdlib>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixtures.h"
#include "fsio.h"
#include "offload.h"
#include "recorder.h"
#include "scan.h"

namespace tirn {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

class CardInfo : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TIRN_DIT_LOGS", logs.path().c_str(), 1);
    if (const char* h = std::getenv("HOME")) home_ = h;
    ::setenv("HOME", top.path().c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("TIRN_DIT_LOGS");
    ::setenv("HOME", home_.c_str(), 1);
  }

  // Both identities of a folder, as the core computes them from its scan.
  std::pair<std::string, std::string> identities(const fs::path& root) {
    auto scan = scan_folder(root, false);
    EXPECT_TRUE(scan.has_value());
    return {card_fingerprint(scan->files), card_legacy_fingerprint(*scan)};
  }

  TempDir top;
  TempDir logs;
  std::string home_;
};

TEST_F(CardInfo, CardWithLedgerEntries) {
  const fs::path card = top / "card";
  write_file(card / "A001R2AB" / "A001C001_240502_R1AB.mxf", std::string(100, 'a'));
  write_file(card / "A001R2AB" / "A001C002_240502_R1AB.mxf", std::string(2000, 'b'));
  // Outputs of an earlier offload count; system entries never do.
  write_file(card / "ascmhl" / "0001_card_2026-05-02_100000Z.mhl", std::string(50, 'c'));
  write_file(card / "A001_tirndit.json", std::string(10, 'd'));
  write_file(card / ".DS_Store", "x");
  fs::create_directories(card / "EMPTY");

  const auto [fp, legacy] = identities(card);
  ASSERT_NE(fp, legacy);
  // No line names the drives of its copies, and none is plugged in: they
  // may all lie on one drive, and count as one.
  write_file(logs / "ledger.jsonl",
             fmt::format(
                 R"({{"fingerprint":"{0}","project":"Show","roll":"A001","end_local":"2026-05-02 10:00:00","result":"PASS","verified":["/mnt/a/A001","/mnt/b/A001"],"dests":["/mnt/a/A001","/mnt/b/A001"]}})"
                 "\n"
                 R"({{"fingerprint":"ffffffffffffffff","project":"Other","roll":"B001","result":"PASS","verified":["/mnt/z/B001"]}})"
                 "\n[1]\nnot json\n"
                 R"({{"fingerprint":"0000000000000000","legacy_fingerprint":"{1}","project":"Show","roll":"A001","end_local":"2026-05-02 11:00:00","result":"FAIL","verified":["/mnt/b/A001","/mnt/c/A001"],"dests":["/mnt/b/A001","/mnt/c/A001","/mnt/x/A001"]}})"
                 "\r\n"
                 R"({{"fingerprint":"{1}","result":"PASS","roll":7,"dests":["/mnt/d/A001",5]}})"
                 "\n"
                 R"({{"fingerprint":"{0}","project":"Show","roll":"A001b","end_local":"x","result":"PASS","verified":[],"dests":["/mnt/e/A001"]}})"
                 "\n",
                 fp, legacy));

  const std::string want = fmt::format(
      R"x({{"bytes":2160,"camera":"ARRI or Sony (MXF)",)x"
      R"("copies":["/mnt/a/A001","/mnt/b/A001","/mnt/c/A001","/mnt/d/A001"],"drives":1,)"
      R"("empty":false,"files":4,"fingerprint":"{}","matched":"listing","offloads":[)"
      R"({{"end":"2026-05-02 10:00:00","matched":"listing","project":"Show","result":"PASS","roll":"A001","verified":["/mnt/a/A001","/mnt/b/A001"]}},)"
      R"({{"end":"2026-05-02 11:00:00","matched":"listing","project":"Show","result":"FAIL","roll":"A001","verified":["/mnt/b/A001","/mnt/c/A001"]}},)"
      R"({{"end":"","matched":"listing","project":"","result":"PASS","roll":"","verified":["/mnt/d/A001"]}},)"
      R"({{"end":"x","matched":"listing","project":"Show","result":"PASS","roll":"A001b","verified":[]}}],)"
      R"("roll":"A001","size":"2.2 KB"}})",
      fp);

  auto info = read_card_info(card.string());
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_EQ(info->dump(), want);

  // The same card named from the home folder.
  info = read_card_info("~/card");
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_EQ(info->dump(), want);
}

TEST_F(CardInfo, FolderWithoutFilesAndNoLedger) {
  const fs::path card = top / "blank";
  fs::create_directories(card / "DCIM" / "100CANON");
  const auto [fp, legacy] = identities(card);
  auto info = read_card_info(card.string());
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_EQ(info->dump(),
            fmt::format(R"({{"bytes":0,"camera":"Unknown","copies":[],"drives":0,"empty":true,"files":0,)"
                        R"("fingerprint":"{}","matched":null,"offloads":[],"roll":null,"size":"0 B"}})",
                        fp));
}

// Offloaded twice to one drive the card is on one drive, whatever the roll
// folders; a copy on another drive makes two.
TEST_F(CardInfo, DrivesCountEachPhysicalDriveOnce) {
  if (!test::can_mount()) GTEST_SKIP() << "needs a private mount namespace";
  auto backup = test::TempMount::tmpfs(1 << 20);
  auto other = test::TempMount::tmpfs(1 << 20);
  const fs::path card = top / "card";
  write_file(card / "DCIM" / "C0001.MP4", "clip");
  const auto [fp, legacy] = identities(card);
  auto offload = [&, fp = fp](const test::TempMount& drive, const char* roll) {
    const fs::path dir = drive.path() / "Show" / "2026-05-02" / roll;
    fs::create_directories(dir);
    return nlohmann::json{{"fingerprint", fp}, {"result", "PASS"}, {"project", "Show"}, {"roll", roll},
                          {"dests", {dir.string()}}, {"dest_mounts", {drive.path().string()}},
                          {"verified", {dir.string()}}}
               .dump() +
           "\n";
  };
  std::string ledger = offload(backup, "D001") + offload(backup, "D002");
  for (const auto& [next, want] : std::vector<std::pair<std::string, int>>{{"", 1}, {offload(other, "D003"), 2}}) {
    ledger += next;
    write_file(logs / "ledger.jsonl", ledger);
    auto info = read_card_info(card.string());
    ASSERT_TRUE(info.has_value()) << info.error();
    EXPECT_EQ((*info)["drives"], want) << info->dump();
    EXPECT_EQ((*info)["copies"].size(), static_cast<std::size_t>(want) + 1);
  }
}

// Two cards alike in names, sizes and times: the ledger's offload of the
// first is the second card's only while no copy of it can be read; with its
// copy on a mounted drive the second card has no offloads and no copies,
// so its tile can never call it safe to format.
TEST_F(CardInfo, CardsAlikeInListingAreToldApartByACopy) {
  if (!test::can_mount()) GTEST_SKIP() << "needs a private mount namespace";
  auto drive = test::TempMount::tmpfs(8 << 20);
  auto make_card = [&](const char* name, char fill) {
    const fs::path card = top / name;
    write_file(card / "DCIM" / "C0001.MP4", std::string(3 << 20, fill));
    write_file(card / "DCIM" / "C0002.MP4", std::string(1000, fill));
    for (const char* f : {"C0001.MP4", "C0002.MP4"}) set_times(card / "DCIM" / f, 1700000000, 0);
    return card;
  };
  const fs::path first = make_card("first", 'a');
  const fs::path second = make_card("second", 'b');
  const auto [fp, legacy] = identities(first);
  ASSERT_EQ(identities(second).first, fp);
  const fs::path copy = drive.path() / "Show" / "2026-05-02" / "A001";
  fs::create_directories(copy.parent_path());
  fs::copy(first, copy, fs::copy_options::recursive);
  write_file(logs / "ledger.jsonl",
             nlohmann::json{{"fingerprint", fp}, {"result", "PASS"}, {"project", "Show"}, {"roll", "A001"},
                            {"dests", {copy.string()}}, {"dest_mounts", {drive.path().string()}},
                            {"verified", {copy.string()}}}
                     .dump() +
                 "\n");

  struct Case {
    const char* name;
    fs::path card;
    bool copy_readable;
    nlohmann::json matched;  // of the card and of its one offload; null: no offload
  };
  const Case cases[] = {
      {"the first card, its copy mounted", first, true, "bytes"},
      {"another card alike, the first card's copy mounted", second, true, nullptr},
      {"another card alike, no copy readable", second, false, "listing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path away = drive.path() / "away";
    if (!c.copy_readable) fs::rename(copy, away);
    auto info = read_card_info(c.card.string());
    if (!c.copy_readable) fs::rename(away, copy);
    ASSERT_TRUE(info.has_value()) << info.error();
    EXPECT_EQ((*info)["matched"], c.matched) << info->dump();
    if (c.matched.is_null()) {
      EXPECT_EQ((*info)["offloads"], nlohmann::json::array()) << info->dump();
      EXPECT_EQ((*info)["copies"], nlohmann::json::array());
      EXPECT_EQ((*info)["drives"], 0);
    } else {
      ASSERT_EQ((*info)["offloads"].size(), 1u) << info->dump();
      EXPECT_EQ((*info)["offloads"][0]["matched"], c.matched);
      EXPECT_EQ((*info)["copies"], nlohmann::json::array({copy.string()}));
      EXPECT_EQ((*info)["drives"], 1);
    }
  }
}

// Two drives that are block-for-block clones carry one file system UUID.
// While both are plugged in they are two drives, to the offload's verdict
// and to the card's count alike; once they are unplugged, only names are
// left that cannot tell them apart, and the count keeps what the offload
// proved when it read both back.
TEST_F(CardInfo, ClonedDrivesCountAsTheVerdictCountedThem) {
  if (!test::can_mount()) GTEST_SKIP() << "needs a private mount namespace";
  auto card = test::TempMount::tmpfs(1 << 20);
  write_file(card.path() / "DCIM" / "C0001.MP4", test::pattern_bytes(5000));
  auto drive = test::TempMount::loop("ext4", 96, "SHUTTLE");
  drive.unmount();
  auto holder = test::TempMount::image_holder(96);
  fs::copy_file(drive.image(), holder.path() / "clone.img");
  auto clone = test::TempMount::of_image(holder.path() / "clone.img", "ext4");
  auto original = test::TempMount::of_device(drive.device(), "ext4");

  JobOptions o;
  o.source = card.path().string();
  o.dests = {original.path().string(), clone.path().string()};
  o.project = "Show";
  o.roll = "A001";
  o.date = "2026-05-02";
  o.yes = true;
  auto done = run_offload(o, std::make_shared<test::Recorder>());
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->message, "PASS: A001 verified on 2 drives. Safe to hand the card back.");

  auto info = read_card_info(card.path().string());
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ((*info)["drives"], 2) << "plugged in";
  original.unmount();
  clone.unmount();
  info = read_card_info(card.path().string());
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ((*info)["drives"], 2) << "unplugged";
}

// Ledger lines whose verified copies are the card itself, reached through
// ".." or through a link from another drive, give the card no copy and no
// drive: it is not called offloaded, let alone safe to format.
TEST_F(CardInfo, CopiesThatAreTheCardItselfCountForNothing) {
  if (!test::can_mount()) GTEST_SKIP() << "needs a private mount namespace";
  auto card_drive = test::TempMount::tmpfs(4 << 20);
  auto other = test::TempMount::tmpfs(1 << 20);
  const fs::path card = card_drive.path() / "CARD";
  write_file(card / "DCIM" / "C0001.MP4", test::pattern_bytes(5000));
  const auto [fp, legacy] = identities(card);
  fs::create_directory_symlink(card, other.path() / "A001");
  auto line = [&, fp = fp](const fs::path& copy, const fs::path& mount) {
    return nlohmann::json{{"fingerprint", fp}, {"result", "PASS"}, {"project", "Show"}, {"roll", "A001"},
                          {"dests", {copy.string()}}, {"dest_mounts", {mount.string()}}}
               .dump() +
           "\n";
  };
  write_file(logs / "ledger.jsonl",
             line(card / "DCIM" / "..", card_drive.path()) + line(other.path() / "A001", other.path()));
  auto info = read_card_info(card.string());
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_EQ((*info)["copies"], nlohmann::json::array()) << info->dump();
  EXPECT_EQ((*info)["drives"], 0);
  EXPECT_EQ((*info)["matched"], nullptr);
  EXPECT_EQ((*info)["offloads"].size(), 2u);
}

// A copy whose drive stopped answering holds up the card's details no
// longer than the stall limit: it counts as unreadable, the card is told by
// its copy on the drive that answers, and both drives count: the one that
// stopped answering by what named it when the copy was made.
TEST_F(CardInfo, ACopyOnADriveThatStoppedAnsweringHoldsNothingUp) {
  if (!test::FaultMount::available()) GTEST_SKIP() << "needs root in a private mount namespace, /dev/fuse and libfuse3";
  auto good = test::TempMount::tmpfs(4 << 20);
  auto back = test::TempMount::tmpfs(4 << 20);
  test::FaultMount hung(back.path());
  const fs::path card = top / "card";
  write_file(card / "DCIM" / "C0001.MP4", test::pattern_bytes(5000));
  const auto [fp, legacy] = identities(card);
  const std::string roll = "Show/2026-05-02/A001";
  for (const auto* drive : {&good, &back}) {
    fs::create_directories((drive->path() / roll).parent_path());
    fs::copy(card, drive->path() / roll, fs::copy_options::recursive);
  }
  const fs::path hung_copy = hung.path() / roll;
  write_file(logs / "ledger.jsonl",
             nlohmann::json{{"fingerprint", fp}, {"result", "PASS"}, {"project", "Show"}, {"roll", "A001"},
                            {"dests", {hung_copy.string(), (good.path() / roll).string()}},
                            {"dest_mounts", {hung.path().string(), good.path().string()}},
                            {"dest_drives", {{"uuid 0e1b7a52-hung"}, nlohmann::json::array()}}}
                     .dump() +
                 "\n");
  ::setenv("TIRN_DIT_STALL_SECS", "1", 1);
  hung.hang_now();
  auto info = test::returns_within(std::chrono::seconds(60), [card] { return read_card_info(card.string()); });
  hung.tear_down();
  ::unsetenv("TIRN_DIT_STALL_SECS");
  ASSERT_TRUE(info.has_value()) << "the card's details waited for the drive that stopped answering";
  ASSERT_TRUE(info->has_value()) << info->error();
  EXPECT_EQ((**info)["matched"], "bytes") << (*info)->dump();
  EXPECT_EQ((**info)["drives"], 2);
}

// One exFAT or NTFS drive, served by exfat-fuse or ntfs-3g, offloaded to
// under one mount point and then, plugged in again, under another, holds
// the card once: for root, who may read the drive's serial off its device,
// and for a user who may not, with udev's database and without it, plugged
// in and unplugged. Where nothing names the drive (a user, no udev), its
// copies may all lie on one drive and count as one.
TEST_F(CardInfo, AFuseDriveUnderTwoMountPointsIsOneDrive) {
  if (!test::TempMount::can_make("exfat-fuse") || !test::TempMount::can_make("ntfs-3g"))
    GTEST_SKIP() << "needs root in a private mount namespace, exfat-fuse and ntfs-3g";
  if (test::run_command("command -v setpriv").status != 0) GTEST_SKIP() << "needs setpriv";
  for (const char* fstype : {"exfat-fuse", "ntfs-3g"}) {
    for (const bool udev : {false, true}) {
      for (const bool root : {true, false}) {
        SCOPED_TRACE(fmt::format("{}, {}, {}", fstype, udev ? "udev" : "no udev", root ? "root" : "nobody"));
        auto work = test::TempMount::tmpfs(8 << 20);  // the card, the logs and the options, open to all
        const fs::path card = work.path() / "CARD";
        write_file(card / "DCIM" / "C0001.MP4", test::pattern_bytes(5000));
        const fs::path logs_here = work.path() / "logs";
        const std::vector<std::string> env{"TIRN_DIT_LOGS=" + logs_here.string()};
        auto probe = [&](const std::vector<std::string>& args) {
          return root ? test::run_probe(args, env) : test::run_probe_as_nobody(args, env);
        };
        auto offload = [&](const fs::path& dest, const char* roll) {
          const fs::path options = work.path() / (std::string(roll) + ".json");
          write_file(options, nlohmann::json{{"source", card.string()}, {"dests", {dest.string()}}, {"project", "Show"},
                                             {"roll", roll}, {"date", "2026-05-02"}, {"min_copies", 1},
                                             {"yes", true}, {"again", true}}
                                  .dump());
          auto run = probe({"offload", options.string()});
          ASSERT_TRUE(run.result()) << run.raw;
          EXPECT_EQ((*run.result())["safe"], true) << run.raw;
        };
        // The card's details as its user reads them: root's window, or the
        // same count as an ordinary user.
        auto drives = [&]() -> nlohmann::json {
          if (!root) {
            auto run = probe({"card_drives", card.string()});
            return run.result() ? *run.result() : nlohmann::json(run.raw);
          }
          ::setenv("TIRN_DIT_LOGS", logs_here.c_str(), 1);
          auto info = read_card_info(card.string());
          ::setenv("TIRN_DIT_LOGS", logs.path().c_str(), 1);
          return info ? (*info)["drives"] : nlohmann::json(info.error());
        };

        auto shuttle = test::TempMount::loop(fstype, 96, "SHUTTLE");
        std::optional<test::NoUdev> no_udev;
        std::optional<test::UdevDatabase> udev_data;
        if (udev) udev_data.emplace(std::vector<std::string>{shuttle.device()});
        else no_udev.emplace();
        offload(shuttle.path(), "A001");
        shuttle.unmount();
        auto shuttle1 = test::TempMount::of_device(shuttle.device(), fstype);
        offload(shuttle1.path(), "A002");
        EXPECT_EQ(drives(), 1) << "plugged in";
        shuttle1.unmount();
        EXPECT_EQ(drives(), 1) << "unplugged";
      }
    }
  }
}

TEST_F(CardInfo, ScanErrorIsTheRejection) {
  const fs::path missing = top / "gone";
  auto info = read_card_info(missing.string());
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error(), "cannot read folder " + missing.string() + ": No such file or directory");

  // A file is no folder to list either.
  write_file(top / "file.mov", "x");
  info = read_card_info((top / "file.mov").string());
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error(), "cannot read folder " + (top / "file.mov").string() + ": Not a directory");
}

}  // namespace
}  // namespace tirn
