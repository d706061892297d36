// The whole offload, end to end through core-probe, on real mounts: a tmpfs
// card and tmpfs or ext4 drives in this test's private mount namespace.
#include "offload.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "fixtures.h"
#include "recorder.h"
#include "fsio.h"
#include "card_match.h"
#include "ledger.h"
#include "volume.h"
#include "mhl.h"
#include "report.h"
#include "scan.h"
#include "util.h"
#include "verify.h"

namespace tirn {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::TempDir;
using test::TempMount;

constexpr std::size_t MiB = 1024 * 1024;
const char* kStopped =
    "STOPPED. The card is NOT offloaded. Do not format it. Run it again with --retry to start this "
    "roll over.";

class OffloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::can_mount()) GTEST_SKIP() << "needs root in a private mount namespace";
    card_.emplace(TempMount::tmpfs(96 * MiB));
    logs_.emplace();
  }

  // A card with nested folders, an empty folder, an empty file, system
  // entries, a link and a pipe; file times and folder times fixed.
  void fill_card() {
    const fs::path c = card_->path();
    test::write_file(c / "DCIM/100A/A001C001.MOV", test::pattern_bytes(1536 * 1024, 1));
    test::write_file(c / "DCIM/100A/A001C002.MOV", test::pattern_bytes(9 * MiB + 7, 2));
    test::write_file(c / "zero.bin", "");
    test::write_file(c / ".DS_Store", "x");
    test::write_file(c / "DCIM/._A001C001.MOV", "x");
    fs::create_directories(c / "EMPTY");
    fs::create_symlink("DCIM", c / "link");
    ASSERT_EQ(::mkfifo((c / "fifo").c_str(), 0644), 0);
    set_times(c / "EMPTY", 1600000000, 250000000);
  }

  // Files of the given sizes at the card's top level, 1.bin, 2.bin, ...
  void fill_card_with(std::initializer_list<std::size_t> sizes) {
    int n = 0;
    for (auto size : sizes) {
      ++n;
      test::write_file(card_->path() / (std::to_string(n) + ".bin"), test::pattern_bytes(size, n));
    }
  }

  fs::path write_opts(json opts) {
    opts.emplace("source", card_->path().string());
    opts.emplace("project", "P");
    opts.emplace("roll", "A001");
    opts.emplace("operator", "dit");
    opts.emplace("date", "2026-12-13");
    opts["yes"] = true;
    fs::path file = logs_->path() / "opts.json";
    test::write_file(file, opts.dump());
    return file;
  }

  std::vector<std::string> env(std::vector<std::string> more = {}) const {
    more.push_back("TIRN_DIT_LOGS=" + (logs_->path() / "logs").string());
    return more;
  }

  test::ProbeRun offload(json opts, std::vector<std::string> more_env = {}) {
    return test::run_probe({"offload", write_opts(std::move(opts)).string()}, env(std::move(more_env)));
  }

  // Starts an offload in the background; `act` runs once the probe has
  // printed a line holding `marker`, then the run is awaited.
  test::ProbeRun offload_with(json opts, std::vector<std::string> more_env, const std::string& marker,
                              const std::string& act) {
    fs::path out = logs_->path() / "out.jsonl";
    std::string cmd;
    for (auto& e : env(std::move(more_env))) cmd += "export " + test::shell_quote(e) + "; ";
    // The file is emptied before the probe starts, so that the wait below
    // never sees an earlier run's lines.
    cmd += ": > " + test::shell_quote(out.string()) + "; ";
    cmd += test::shell_quote(TIRN_PROBE) + " offload " + test::shell_quote(write_opts(std::move(opts)).string()) +
           " >> " + test::shell_quote(out.string()) + " & pid=$!; ";
    cmd += "for i in $(seq 600); do grep -q " + test::shell_quote(marker) + " " +
           test::shell_quote(out.string()) + " && break; sleep 0.05; done; ";
    cmd += act + "; wait $pid; echo $?";
    auto r = test::run_command(cmd);
    test::ProbeRun run;
    run.status = std::atoi(r.out.c_str());
    run.raw = test::read_file(out);
    std::istringstream in(run.raw);
    std::string line;
    while (std::getline(in, line))
      if (!line.empty()) run.lines.push_back(json::parse(line, nullptr, false));
    return run;
  }

  std::vector<std::string> ledger_lines() const {
    fs::path p = logs_->path() / "logs" / "ledger.jsonl";
    std::vector<std::string> out;
    if (!fs::exists(p)) return out;
    std::istringstream in(test::read_file(p));
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
  }

  static std::vector<std::string> event_names(const test::ProbeRun& run) {
    std::vector<std::string> out;
    for (auto& e : run.of("event")) {
      std::string t = e["type"];
      if (t == "phase") t += " " + e["phase"].get<std::string>();
      if (t != "dest_failed") out.push_back(t);
    }
    return out;
  }

  static bool logged(const test::ProbeRun& run, const std::string& part) {
    for (auto& l : run.of("log"))
      if (l["line"].get<std::string>().find(part) != std::string::npos) return true;
    return false;
  }

  static bool has_report_set(const fs::path& roll) {
    return fs::exists(roll / "A001_report.txt") && fs::exists(roll / "A001_files.csv") &&
           fs::exists(roll / "A001_tirndit.json") && fs::exists(roll / "ascmhl" / "ascmhl_chain.xml");
  }

  // Every card file in `roll` with the card's bytes, and the roll's history
  // taken by our check and by the reference tool (when it is there).
  void expect_copy_of_card(const fs::path& roll, const fs::path& card_dir = {}) const {
    const fs::path source = card_dir.empty() ? card_->path() : card_dir;
    auto card = scan_folder(source, false);
    ASSERT_TRUE(card) << card.error();
    for (const auto& f : card->files)
      EXPECT_EQ(test::read_file(roll / f.path), test::read_file(source / f.path)) << f.path;
    auto check = verify_folder(roll.string(), false, std::make_shared<test::Recorder>());
    ASSERT_TRUE(check) << check.error();
    EXPECT_FALSE(check->failed) << (check->problems.empty() ? std::string() : check->problems.front());
    auto ref = test::find_shared("tools/ascmhl-ref");
    if (ref.path) {
      auto r = test::run_command(test::shell_quote(ref.path->string()) + " verify " +
                                 test::shell_quote(roll.string()) + " 2>&1");
      EXPECT_EQ(r.status, 0) << roll << ": the reference tool says:\n" << r.out;
    }
  }

  static fs::path roll_on(const TempMount& m, const std::string& roll = "A001") {
    return m.path() / "P" / "2026-12-13" / roll;
  }

  // The record an offload of this card to the drive at `dest` (roll A001)
  // makes of its attempt before its first byte, with its id in this
  // computer's records: what it leaves there is its own.
  void record_attempt(const fs::path& dest) const {
    const fs::path roll = dest / "P/2026-12-13/A001";
    const AttemptRecord r =
        test::attempt_of(card_->path(), roll, volume_for_path(dest)->mount, lasting_drive_ids(drive_keys(dest)));
    test::put_attempt(r, roll, logs_->path() / "logs");
  }

  std::optional<TempMount> card_;
  std::optional<TempDir> logs_;
};

TEST_F(OffloadTest, TwoDrivesPassWithEverythingInPlace) {
  fill_card();
  auto d1 = TempMount::loop("ext4", 160);
  auto d2 = TempMount::tmpfs(96 * MiB);
  auto run = offload({{"dests", {d1.path().string(), d2.path().string()}}});
  ASSERT_EQ(run.status, 0) << run.raw;
  auto result = *run.result();
  EXPECT_EQ(result["message"], "PASS: A001 verified on 2 drives. Safe to hand the card back.");
  EXPECT_EQ(result["safe"], true);
  EXPECT_EQ(result["failed"], 0);
  EXPECT_EQ(event_names(run),
            (std::vector<std::string>{"phase scan", "scanned", "phase copy", "phase verify", "checked",
                                      "checked", "checked", "phase report", "done"}));

  auto done = run.of("event").back();
  EXPECT_EQ(done["hash"], "xxHash64");
  EXPECT_EQ(done["files"], 3);
  EXPECT_EQ(done["result"], "PASS");
  ASSERT_TRUE(done["report"].is_string());
  fs::path report = done["report"].get<std::string>();
  EXPECT_EQ(report.parent_path(), logs_->path() / "logs");
  EXPECT_TRUE(fs::exists(report));
  fs::path record = report;
  record.replace_extension(".json");
  EXPECT_TRUE(fs::exists(record));
  EXPECT_EQ(result["report_path"], report.string());

  for (const TempMount* d : {&d1, &d2}) {
    fs::path roll = roll_on(*d);
    EXPECT_TRUE(has_report_set(roll)) << roll;
    EXPECT_EQ(test::read_file(roll / "DCIM/100A/A001C002.MOV"), test::read_file(card_->path() / "DCIM/100A/A001C002.MOV"));
    EXPECT_TRUE(fs::exists(roll / "zero.bin"));
    EXPECT_FALSE(fs::exists(roll / ".DS_Store"));
    EXPECT_FALSE(fs::exists(roll / "link"));
    EXPECT_FALSE(fs::exists(roll / "fifo"));
    auto empty = entry_info(roll / "EMPTY");
    ASSERT_TRUE(empty) << roll;
    EXPECT_EQ(empty->kind, EntryKind::folder);
    EXPECT_EQ(empty->mtime_secs, 1600000000);
    EXPECT_EQ(empty->mtime_nanos, 250000000);
  }
  auto ledger = ledger_lines();
  ASSERT_EQ(ledger.size(), 1u);
  auto entry = json::parse(ledger[0]);
  EXPECT_EQ(entry["result"], "PASS");
  EXPECT_EQ(entry["hash"], "xxh64");
  EXPECT_EQ(entry["verified"].size(), 2u);

  // The same card again is known; with `again` and a new roll it passes.
  auto again = offload({{"dests", {d1.path().string(), d2.path().string()}}});
  ASSERT_EQ(again.status, 1);
  EXPECT_NE(again.error()->find("already offloaded"), std::string::npos) << *again.error();
  auto second = offload({{"dests", {d1.path().string(), d2.path().string()}}, {"again", true}, {"roll", "A002"}});
  ASSERT_EQ(second.status, 0) << second.raw;
  EXPECT_EQ((*second.result())["failed"], 0);
  EXPECT_EQ(ledger_lines().size(), 2u);
  // Four roll folders of the card on two drives: two drives, each ledger
  // line naming the drives' mount points.
  auto last = json::parse(ledger_lines().back());
  EXPECT_EQ(last["dest_mounts"], json({d1.path().string(), d2.path().string()}));
  // What names each drive for as long as it lasts: the ext4 drive's file
  // system UUID; nothing for a drive in memory.
  ASSERT_TRUE(last["dest_drives"].is_array()) << last.dump();
  ASSERT_EQ(last["dest_drives"].size(), 2u);
  EXPECT_EQ(last["dest_drives"][0], json(lasting_drive_ids(drive_keys(d1.path())))) << last.dump();
  EXPECT_NE(last["dest_drives"][0].dump().find("\"uuid "), std::string::npos) << last.dump();
  EXPECT_EQ(last["dest_drives"][1], json::array());
  std::vector<json> entries;
  for (const auto& line : ledger_lines()) entries.push_back(json::parse(line));
  EXPECT_EQ(card_drive_count(entries, last["fingerprint"].get<std::string>(),
                             last["legacy_fingerprint"].get<std::string>()),
            2u);
}

// A card that carries ASC MHL histories (its own, and a roll folder from
// another drive) whose lists hold names the scan leaves out: every listed
// file is copied and verified, so that a check of the copy holds.
TEST_F(OffloadTest, CardHistoriesListSystemEntries) {
  const fs::path c = card_->path();
  test::write_file(c / "CLIPS/A.MOV", test::pattern_bytes(5000, 1));
  test::write_file(c / "CLIPS/._A.MOV", "fork");
  test::write_file(c / "desktop.ini", "view");
  test::write_file(c / "OLD/x.mov", "old clip");
  test::write_file(c / "OLD/.DS_Store", "finder");
  auto entry = [&](const fs::path& root, const std::string& path) {
    MultiHasher h(HashAlgorithm::xxh64);
    h.update(test::read_file(root / path));
    return HashEntry{path, fs::file_size(root / path), 0, h.finish(), "original"};
  };
  ASSERT_TRUE(write_generation(c / "OLD", HashAlgorithm::xxh64, {entry(c / "OLD", "x.mov"), entry(c / "OLD", ".DS_Store")},
                               {}, "transfer", "", ""));
  ASSERT_TRUE(write_generation(c, HashAlgorithm::xxh64,
                               {entry(c, "CLIPS/A.MOV"), entry(c, "CLIPS/._A.MOV"), entry(c, "desktop.ini")},
                               {"CLIPS"}, "transfer", "", ""));
  test::write_file(c / "Thumbs.db", "listed by no history");

  auto d1 = TempMount::tmpfs(96 * MiB);
  auto run = offload({{"dests", {d1.path().string()}}, {"min_copies", 1}});
  ASSERT_EQ(run.status, 0) << run.raw;
  EXPECT_EQ((*run.result())["safe"], true) << run.raw;
  EXPECT_TRUE(logged(run, "copying 3 system entries that the card's ASC MHL history lists"));
  const fs::path roll = roll_on(d1);
  for (const char* copied : {"CLIPS/._A.MOV", "desktop.ini", "OLD/.DS_Store"})
    EXPECT_EQ(test::read_file(roll / copied), test::read_file(c / copied)) << copied;
  EXPECT_FALSE(fs::exists(roll / "Thumbs.db"));
  // The copy's own history went on from the card's.
  EXPECT_EQ(parse_chain(roll / "ascmhl/ascmhl_chain.xml").size(), 2u);

  auto check = verify_folder(roll.string(), false, std::make_shared<test::Recorder>());
  ASSERT_TRUE(check) << check.error();
  EXPECT_FALSE(check->failed) << check->problems.front();
  EXPECT_EQ(check->source, "2 ASC MHL histories");
}

// A card whose history references an inner history that is gone: its
// files are copied, but the card no longer holds to its own history.
TEST_F(OffloadTest, ACardWhoseReferencedInnerHistoryIsGoneIsNotWhole) {
  const fs::path c = card_->path();
  test::write_file(c / "CLIPS/A.MOV", test::pattern_bytes(5000, 1));
  test::write_file(c / "OLD/x.mov", "old clip");
  auto sink = std::make_shared<test::Recorder>();
  ASSERT_TRUE(seal_folder((c / "OLD").string(), HashAlgorithm::xxh64, sink));
  ASSERT_TRUE(seal_folder(c.string(), HashAlgorithm::xxh64, sink));
  const auto inner = parse_chain(c / "OLD/ascmhl/ascmhl_chain.xml");
  ASSERT_FALSE(inner.empty());
  fs::remove_all(c / "OLD/ascmhl");

  auto d1 = TempMount::tmpfs(96 * MiB);
  auto run = offload({{"dests", {d1.path().string()}}, {"min_copies", 1}});
  ASSERT_TRUE(run.result()) << run.raw;
  EXPECT_EQ((*run.result())["safe"], false) << run.raw;
  EXPECT_TRUE(logged(run, "card: Missing ASC MHL history at OLD (the referenced generation " + inner.back().path +
                              " is gone)"))
      << run.raw;
  EXPECT_EQ(test::read_file(roll_on(d1) / "OLD/x.mov"), "old clip");
}

// A card with its own history and what a cut write of ours left in it: the
// lock, held by nobody now, a half generation and a half chain, with a clip
// and a folder someone put into the history folder. The card's history
// folder goes whole with every copy and takes each copy's generation; what
// in it is no part of the history is named before the copy, and a check of
// the copy leaves it where it is. The report's left-out list names only the
// media the card's history excludes.
TEST_F(OffloadTest, ACardsHistoryFolderGoesWholeWithEveryCopy) {
  const fs::path c = card_->path();
  test::write_file(c / "CLIPS/A.MOV", test::pattern_bytes(5000, 1));
  test::write_file(c / "notes.txt", "left out by the card's history");
  MultiHasher h(HashAlgorithm::xxh64);
  h.update(test::read_file(c / "CLIPS/A.MOV"));
  ASSERT_TRUE(write_generation(c, HashAlgorithm::xxh64, {HashEntry{"CLIPS/A.MOV", 5000, 0, h.finish(), "original"}},
                               {"CLIPS"}, "transfer", "", "", {"notes.txt"}));
  const std::vector<std::string> ours = {"ascmhl/.tirndit-lock", "ascmhl/0002_x_2026-12-13_101010Z.mhl.1a2b.tirndit-tmp",
                                         "ascmhl/ascmhl_chain.xml.3c4d.tirndit-tmp"};
  const std::vector<std::string> put_there = {"ascmhl/C0004.MP4.tirndit-tmp", "ascmhl/KEEP.tirndit-tmp/C0005.MP4"};
  for (const auto& rel : ours)
    if (!fs::exists(c / rel)) test::write_file(c / rel, "half");
  for (const auto& rel : put_there) test::write_file(c / rel, test::pattern_bytes(3000, 7));

  auto d1 = TempMount::tmpfs(96 * MiB);
  auto run = offload({{"dests", {d1.path().string()}}, {"min_copies", 1}});
  ASSERT_EQ(run.status, 0) << run.raw;
  EXPECT_EQ((*run.result())["safe"], true) << run.raw;
  EXPECT_TRUE(logged(run, "4 file(s) in the card's ASC MHL history folders are no part of the history: copied as "
                          "they are, but no ASC MHL history lists them: ascmhl/0002_x_2026-12-13_101010Z.mhl.1a2b."
                          "tirndit-tmp, ascmhl/C0004.MP4.tirndit-tmp, ascmhl/KEEP.tirndit-tmp/C0005.MP4 ..."))
      << run.raw;
  const fs::path roll = roll_on(d1);
  auto check = verify_folder(roll.string(), false, std::make_shared<test::Recorder>());
  ASSERT_TRUE(check) << check.error();
  EXPECT_FALSE(check->failed) << check->problems.front();
  for (const auto& rel : put_there) EXPECT_EQ(test::read_file(roll / rel), test::read_file(c / rel)) << rel;
  // The card's lock file too: locked by the copy's writers, never written
  // to or taken away.
  for (const auto& rel : ours) EXPECT_EQ(test::read_file(roll / rel), "half") << rel;
  const std::string report = test::read_file(roll / "A001_report.txt");
  const auto left = report.find("Left out of the ASC MHL history");
  ASSERT_NE(left, std::string::npos) << report;
  const auto list = report.substr(report.find('\n', left) + 1);
  EXPECT_EQ(list.substr(0, list.find("\n\n")), "  notes.txt\n") << report;
  EXPECT_EQ(parse_chain(roll / "ascmhl/ascmhl_chain.xml").size(), 2u);
}

// A card folder named "ascmhl" that holds no history (someone's notes
// there) could be listed by no copy's history, and below the card's top,
// even empty, would be a broken history in each copy: the card is refused,
// and the refusal names the folder to rename on the card and says how to
// go on. Done as it says, every file of the card is copied, verified and
// listed in each copy's history, and our check and the reference tool take
// the copy. At the card's top and further down, to an ext4 drive.
TEST_F(OffloadTest, ACardFolderNamedAsAHistoryIsRefusedWithTheWayForward) {
  if (!TempMount::can_make("ext4")) GTEST_SKIP() << "needs mkfs.ext4";
  TempMount drive = TempMount::loop("ext4", 160);
  const fs::path c = card_->path();
  int k = 0;
  struct Case {
    std::string folder;
    bool notes;  // it holds notes; without, it is empty
  };
  for (const Case& at : {Case{"ascmhl", true}, Case{"DCIM/ascmhl", true}, Case{"DCIM/ascmhl", false}}) {
    const std::string& folder = at.folder;
    SCOPED_TRACE(folder + (at.notes ? " with notes" : ", empty"));
    for (const auto& e : fs::directory_iterator(c)) fs::remove_all(e.path());
    test::write_file(c / "DCIM/100A/C001.MOV", test::pattern_bytes(200 * 1024, 1 + k));
    if (at.notes) test::write_file(c / folder / "notes.txt", "take 3 was the good one\n");
    else fs::create_directories(c / folder);
    const std::string roll = fmt::format("A00{}", ++k);
    fs::create_directories(drive.path() / roll);
    const json opts = {{"dests", {(drive.path() / roll).string()}}, {"min_copies", 1}, {"roll", roll}};
    auto refused = offload(opts);
    ASSERT_TRUE(refused.error()) << refused.raw;
    for (const std::string& said :
         {at.notes ? fmt::format("the card holds {}/notes.txt, in or named as a folder \"ascmhl\" that holds no "
                                 "ASC MHL history",
                                 folder)
                   : fmt::format("the card holds the folder {}, named \"ascmhl\" though it holds no ASC MHL history",
                                 folder),
          std::string("Nothing was copied; do not format this card."),
          fmt::format("To offload it, rename {} on the card (for example to \"{}-notes\"", folder, folder)})
      EXPECT_NE(refused.error()->find(said), std::string::npos) << *refused.error();
    EXPECT_FALSE(fs::exists(drive.path() / roll / "P")) << "something was written";

    // As the refusal says.
    fs::rename(c / folder, c / (folder + "-notes"));
    auto run = offload(opts);
    ASSERT_TRUE(run.result()) << run.raw;
    EXPECT_EQ((*run.result())["safe"], true) << run.raw;
    const fs::path copy = drive.path() / roll / "P/2026-12-13" / roll;
    expect_copy_of_card(copy);
    auto history = read_history(copy);
    ASSERT_TRUE(history && *history);
    if (at.notes) {
      std::set<std::string> listed;
      for (const auto& f : (*history)->files) listed.insert(std::string(f.path));
      EXPECT_TRUE(listed.contains(folder + "-notes/notes.txt")) << "the notes are not in the copy's history";
    } else {
      EXPECT_TRUE(fs::is_directory(copy / (folder + "-notes")));
    }
  }
}

// Card files named as the system names its leftovers and unfinished files
// are the card's all the same: every copy keeps them with the card's bytes,
// its history lists them (a byte changed on a copy fails our check and the
// reference tool's), and a later check of the copy leaves them where they
// are. On tmpfs, ext4 and exFAT drives.
TEST_F(OffloadTest, CardFilesNamedAsOursAreCopiedListedAndKept) {
  const fs::path c = card_->path();
  const std::vector<std::string> named = {"ascmhl.notes.tirndit-tmp", "ascmhl.RESCUE.tirndit-tmp/C0003.MP4",
                                          "DCIM/C0001.MP4.tirndit-tmp", "DCIM/C0002.MP4",
                                          "DCIM/C0002.MP4.tirndit-partial"};
  for (std::size_t i = 0; i < named.size(); ++i)
    test::write_file(c / named[i], test::pattern_bytes(3000 + i, static_cast<std::uint32_t>(10 + i)));
  std::vector<std::pair<std::string, std::function<TempMount()>>> drives = {
      {"tmpfs", [] { return TempMount::tmpfs(96 * MiB); }},
      {"ext4", [] { return TempMount::loop("ext4", 160); }},
  };
  if (TempMount::can_make("exfat-fuse")) drives.emplace_back("exFAT", [] { return TempMount::loop("exfat-fuse", 160); });
  else std::cout << "[  SKIPPED ] the exFAT drive: needs /dev/fuse, exfatprogs and exfat-fuse\n";
  const auto ref = test::find_shared("tools/ascmhl-ref");
  for (const auto& [kind, make] : drives) {
    SCOPED_TRACE(kind);
    TempMount d = make();
    auto run = offload({{"dests", {d.path().string()}}, {"min_copies", 1}, {"again", true}});
    ASSERT_EQ(run.status, 0) << run.raw;
    EXPECT_EQ((*run.result())["safe"], true) << run.raw;
    const fs::path roll = roll_on(d);
    expect_copy_of_card(roll);
    auto history = read_history(roll);
    ASSERT_TRUE(history && *history);
    std::set<std::string> listed;
    for (const auto& f : (*history)->files) listed.emplace(f.path);
    for (const auto& rel : named) {
      EXPECT_TRUE(listed.contains(rel)) << rel << " is not in the copy's history";
      EXPECT_EQ(test::read_file(roll / rel), test::read_file(c / rel)) << rel << " after a check of the copy";
    }
    EXPECT_FALSE(fs::exists(roll / "ascmhl/C0003.MP4"));
    auto sink = std::make_shared<test::Recorder>();
    auto checked = verify_folder(roll.string(), true, sink);
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_FALSE(checked->failed) << checked->problems.front();

    // A changed byte is found by a seal and a check of the copy, and by the
    // reference tool.
    std::string bytes = test::read_file(roll / "DCIM/C0001.MP4.tirndit-tmp");
    bytes[100] ^= 1;
    test::write_file(roll / "DCIM/C0001.MP4.tirndit-tmp", bytes);
    auto sealed = seal_folder(roll.string(), HashAlgorithm::xxh64, sink);
    ASSERT_TRUE(sealed) << sealed.error();
    EXPECT_EQ(sealed->problems, std::vector<std::string>{"hash changed: DCIM/C0001.MP4.tirndit-tmp"});
    auto check = verify_folder(roll.string(), false, sink);
    ASSERT_TRUE(check) << check.error();
    EXPECT_EQ(check->problems, std::vector<std::string>{"hash changed: DCIM/C0001.MP4.tirndit-tmp"});
    if (ref.path) {
      auto r = test::run_command(test::shell_quote(ref.path->string()) + " verify " +
                                 test::shell_quote(roll.string()) + " 2>&1");
      EXPECT_NE(r.status, 0) << "the reference tool passed a changed file:\n" << r.out;
    }
  }
}

TEST_F(OffloadTest, StopDuringCopyThenRetry) {
  fill_card_with({2 * MiB, 24 * MiB, MiB});
  auto d1 = TempMount::tmpfs(96 * MiB);
  json opts = {{"dests", {d1.path().string()}}, {"min_copies", 1}};
  auto run = offload_with(opts, {"TIRN_DIT_TEST_MBPS=8"}, "\"item\":2", "kill -INT $pid");
  EXPECT_EQ(run.status, 1) << run.raw;
  EXPECT_EQ(run.error(), kStopped);
  for (auto& name : event_names(run)) EXPECT_NE(name, "done");
  EXPECT_TRUE(ledger_lines().empty());
  EXPECT_TRUE(fs::exists(roll_on(d1) / "2.bin.tirndit-partial"));
  EXPECT_FALSE(fs::exists(roll_on(d1) / "2.bin"));

  auto blocked = offload(opts);
  ASSERT_EQ(blocked.status, 1);
  EXPECT_NE(blocked.error()->find("unfinished attempt"), std::string::npos) << *blocked.error();

  opts["retry"] = true;
  auto retried = offload(opts);
  ASSERT_EQ(retried.status, 0) << retried.raw;
  EXPECT_TRUE(logged(retried, "  clearing the unfinished attempt at " + roll_on(d1).string()));
  EXPECT_EQ((*retried.result())["message"], "PASS: A001 verified on 1 drives. Safe to hand the card back.");
  EXPECT_FALSE(fs::exists(roll_on(d1) / "2.bin.tirndit-partial"));
}

TEST_F(OffloadTest, KilledMidCopyThenRetryKeepsLedger) {
  fill_card_with({MiB});
  auto d1 = TempMount::tmpfs(96 * MiB);
  json first = {{"dests", {d1.path().string()}}, {"min_copies", 1}, {"roll", "A000"}};
  ASSERT_EQ(offload(first).status, 0);
  ASSERT_EQ(ledger_lines().size(), 1u);

  fill_card_with({MiB, 24 * MiB, MiB});  // another card now
  json opts = {{"dests", {d1.path().string()}}, {"min_copies", 1}};
  auto run = offload_with(opts, {"TIRN_DIT_TEST_MBPS=8"}, "\"item\":2", "kill -9 $pid");
  EXPECT_NE(run.status, 0);
  // Nothing incomplete under a final name.
  EXPECT_FALSE(fs::exists(roll_on(d1) / "2.bin"));
  opts["retry"] = true;
  auto retried = offload(opts);
  ASSERT_EQ(retried.status, 0) << retried.raw;
  EXPECT_EQ((*retried.result())["failed"], 0);
  auto ledger = ledger_lines();
  ASSERT_EQ(ledger.size(), 2u);
  EXPECT_EQ(json::parse(ledger[0])["roll"], "A000");
}

TEST_F(OffloadTest, FrozenDriveFailsAndOnlyTheOtherGetsReports) {
  fill_card_with({MiB, 2 * MiB});
  auto d1 = TempMount::tmpfs(96 * MiB);
  auto d2 = TempMount::tmpfs(96 * MiB);
  std::string frozen = d2.path().filename().string();
  auto run = offload({{"dests", {d1.path().string(), d2.path().string()}}},
                     {"TIRN_DIT_TEST_FREEZE=" + frozen, "TIRN_DIT_STALL_SECS=1"});
  ASSERT_EQ(run.status, 0) << run.raw;
  std::string message = (*run.result())["message"];
  EXPECT_EQ(message, "FAIL: A001 did NOT fully verify. DO NOT FORMAT THIS CARD. 1 copy did verify (" +
                         d1.path().filename().string() + ").");
  EXPECT_TRUE(has_report_set(roll_on(d1)));
  EXPECT_FALSE(fs::exists(roll_on(d2) / "A001_report.txt"));
  EXPECT_EQ(json::parse(ledger_lines().at(0))["result"], "FAIL");
}

TEST_F(OffloadTest, AlteredCopyOrCardFails) {
  // The second file is too large to join the first one's batch, so the
  // first has its final name before the second one starts.
  fill_card_with({MiB, kCopyBatchBytes});
  auto d1 = TempMount::tmpfs(160 * MiB);
  auto d2 = TempMount::tmpfs(160 * MiB);
  json opts = {{"dests", {d1.path().string(), d2.path().string()}}};
  // While the second file copies slowly, the first file's copy on drive 2
  // changes under its final name.
  std::string copy = (roll_on(d2) / "1.bin").string();
  auto run = offload_with(opts, {"TIRN_DIT_TEST_MBPS=64"}, "\"item\":2",
                          "printf X | dd of=" + test::shell_quote(copy) + " bs=1 seek=10 conv=notrunc 2>/dev/null");
  ASSERT_EQ(run.status, 0) << run.raw;
  auto result = *run.result();
  EXPECT_EQ(result["failed"], 1);
  EXPECT_EQ(result["verified"].size(), 1u);
  EXPECT_TRUE(has_report_set(roll_on(d1)));
  EXPECT_FALSE(fs::exists(roll_on(d2) / "A001_report.txt"));

  // The card's own first file changes after it was copied: nothing counts.
  fill_card_with({MiB, 16 * MiB});
  opts["roll"] = "A002";
  opts["again"] = true;
  std::string card_file = (card_->path() / "1.bin").string();
  auto card_run = offload_with(opts, {"TIRN_DIT_TEST_MBPS=16"}, "\"item\":2",
                               "printf Y | dd of=" + test::shell_quote(card_file) + " bs=1 seek=10 conv=notrunc 2>/dev/null");
  ASSERT_EQ(card_run.status, 0) << card_run.raw;
  auto card_result = *card_run.result();
  EXPECT_EQ(card_result["message"], "FAIL: A002 did NOT fully verify. DO NOT FORMAT THIS CARD.");
  EXPECT_TRUE(card_result["verified"].empty());
  EXPECT_FALSE(fs::exists(roll_on(d1, "A002") / "A002_report.txt"));
  EXPECT_FALSE(fs::exists(roll_on(d2, "A002") / "A002_report.txt"));
  EXPECT_TRUE(json::parse(ledger_lines().back())["verified"].empty());
}

TEST_F(OffloadTest, CardGoneBetweenFiles) {
  fill_card_with({MiB, 16 * MiB, MiB});
  auto d1 = TempMount::tmpfs(96 * MiB);
  // While the second file copies, another file system with the same files
  // takes the card's place: the file in flight still ends cleanly, and the
  // check before the next file sees that the card folder is no longer on
  // the card.
  auto stand_in = TempMount::tmpfs(96 * MiB);
  ASSERT_EQ(test::run_command("cp -a " + test::shell_quote(card_->path().string() + "/.") + " " +
                              test::shell_quote(stand_in.path().string())).status, 0);
  auto run = offload_with({{"dests", {d1.path().string()}}}, {"TIRN_DIT_TEST_MBPS=16"}, "\"item\":2",
                          "mount --bind " + test::shell_quote(stand_in.path().string()) + " " +
                              test::shell_quote(card_->path().string()));
  EXPECT_EQ(run.status, 1) << run.raw;
  EXPECT_EQ(run.error(), "the card disconnected during the copy. The card is NOT offloaded. Do not format it.");
  EXPECT_TRUE(ledger_lines().empty());
  test::run_command("umount " + test::shell_quote(card_->path().string()));
}

TEST_F(OffloadTest, ReadOnlyLogsFolderKeepsTheResult) {
  fill_card_with({MiB});
  auto d1 = TempMount::tmpfs(96 * MiB);
  auto logs = TempMount::tmpfs(MiB);
  logs.remount_read_only();
  auto run = test::run_probe({"offload", write_opts({{"dests", {d1.path().string()}}, {"min_copies", 1}}).string()},
                             {"TIRN_DIT_LOGS=" + (logs.path() / "logs").string()});
  ASSERT_EQ(run.status, 0) << run.raw;
  auto result = *run.result();
  EXPECT_EQ(result["failed"], 0);
  EXPECT_TRUE(result["report_path"].is_null());
  EXPECT_TRUE(run.of("event").back()["report"].is_null());
  EXPECT_TRUE(logged(run, "could not write the ledger: "));
}

// A folder where the ledger file belongs: the preflight reads it as an
// empty ledger, the offload runs, and the failed append is a problem line
// that leaves the result as it was.
TEST_F(OffloadTest, LedgerThatIsAFolderKeepsTheResult) {
  fill_card_with({MiB});
  auto d1 = TempMount::tmpfs(96 * MiB);
  const fs::path ledger = logs_->path() / "logs" / "ledger.jsonl";
  fs::create_directories(ledger);
  auto run = offload({{"dests", {d1.path().string()}}, {"min_copies", 1}});
  ASSERT_EQ(run.status, 0) << run.raw;
  ASSERT_TRUE(run.result()) << run.raw;
  auto result = *run.result();
  EXPECT_EQ(result["message"], "PASS: A001 verified on 1 drives. Safe to hand the card back.");
  EXPECT_EQ(result["failed"], 0);
  EXPECT_TRUE(result["report_path"].is_null());
  EXPECT_TRUE(logged(run, "could not write the ledger: cannot write the ledger " + display_path(ledger) +
                              ": Is a directory"))
      << run.raw;
  EXPECT_TRUE(has_report_set(roll_on(d1)));
}

// Who ran the offload only describes it: an operator name pasted from a
// spreadsheet cell with a vertical tab, or holding a control character,
// never costs the copies; the hash lists carry it without them.
TEST_F(OffloadTest, OperatorNameXmlCannotCarryCostsNothing) {
  fill_card_with({4096});
  auto d1 = TempMount::tmpfs(96 * MiB);
  auto d2 = TempMount::tmpfs(96 * MiB);
  auto run = offload({{"dests", {d1.path().string(), d2.path().string()}}, {"operator", "Ana\vBo\x01"}});
  ASSERT_EQ(run.status, 0) << run.raw;
  EXPECT_EQ((*run.result())["message"], "PASS: A001 verified on 2 drives. Safe to hand the card back.");
  for (const TempMount* d : {&d1, &d2}) {
    const fs::path roll = roll_on(*d);
    ASSERT_TRUE(has_report_set(roll)) << roll;
    std::vector<fs::path> generations;
    for (const auto& e : fs::directory_iterator(roll / "ascmhl"))
      if (e.path().extension() == ".mhl") generations.push_back(e.path());
    ASSERT_EQ(generations.size(), 1u);
    EXPECT_NE(test::read_file(generations[0]).find("<author role=\"DIT\">Ana Bo</author>"), std::string::npos);
    test::expect_history_valid(roll);
  }
}

TEST_F(OffloadTest, OneDriveBelowTheMinimumIsNotSafe) {
  fill_card_with({MiB});
  auto d1 = TempMount::tmpfs(96 * MiB);
  auto run = offload({{"dests", {d1.path().string()}}, {"min_copies", 2}});
  ASSERT_EQ(run.status, 0) << run.raw;
  auto result = *run.result();
  EXPECT_EQ(result["message"], "PASS: A001 verified on 1 drive. Only 1 copy: do NOT format the card yet.");
  EXPECT_EQ(result["safe"], false);
  EXPECT_EQ(result["failed"], 0);
  EXPECT_EQ(run.of("event").back()["safe"], false);
}

// Two copies that the options let onto one drive are one drive: the
// verdict, the text report and the ledger count the drive, not the copies.
TEST_F(OffloadTest, TwoCopiesOnOneDriveAreOneDrive) {
  fill_card_with({MiB});
  auto d1 = TempMount::tmpfs(96 * MiB);
  fs::create_directories(d1.path() / "a");
  fs::create_directories(d1.path() / "b");
  auto run = offload({{"dests", {(d1.path() / "a").string(), (d1.path() / "b").string()}},
                      {"allow_same_drive", true},
                      {"min_copies", 2}});
  ASSERT_EQ(run.status, 0) << run.raw;
  auto result = *run.result();
  EXPECT_EQ(result["message"], "PASS: A001 verified on 1 drive. Only 1 copy: do NOT format the card yet.");
  EXPECT_EQ(result["safe"], false);
  EXPECT_EQ(result["verified"].size(), 2u);
  const std::string report = test::read_file(result["report_path"].get<std::string>());
  EXPECT_NE(report.find("RESULT:     PASS  (only 2 verified copies on 1 drive, do not format the card yet)"),
            std::string::npos)
      << report;
  auto entry = json::parse(ledger_lines().back());
  EXPECT_EQ(entry["verified_drives"], 1);
}

// A stop during the clip check ends only the clip check: the copies keep
// their verdict and get their reports, and the last warning names the clips
// that were not opened.
TEST_F(OffloadTest, StopDuringTheClipCheckKeepsTheVerdict) {
  fill_card();
  auto d1 = TempMount::tmpfs(96 * MiB);
  TempDir bin;
  const std::string hung = test::shell_quote((bin / "hung").string());
  test::write_file(bin / "ffprobe", "#!/bin/sh\n"
                                    "case \"$7\" in *A001C002.MOV) touch " + hung + "; sleep 300 ;; esac\n"
                                    "echo '{\"format\":{\"duration\":\"1.0\"}}'\n");
  fs::permissions(bin / "ffprobe", fs::perms::owner_all);
  auto run = offload_with({{"dests", {d1.path().string()}}, {"min_copies", 1}, {"check_clips", true}},
                          {"PATH=" + bin.path().string() + ":/usr/bin:/bin"}, "\"phase\":\"clips\"",
                          "for i in $(seq 600); do [ -e " + hung + " ] && break; sleep 0.05; done; kill -INT $pid");
  ASSERT_EQ(run.status, 0) << run.raw;
  EXPECT_EQ((*run.result())["message"], "PASS: A001 verified on 1 drives. Safe to hand the card back.");
  EXPECT_EQ(event_names(run), (std::vector<std::string>{"phase scan", "scanned", "phase copy", "phase verify",
                                                        "checked", "checked", "phase clips", "phase report",
                                                        "done"}));
  bool clip_progress = false;
  for (auto& p : run.of("progress")) clip_progress |= p["phase"] == "clips " && p["items"] == 2;
  EXPECT_TRUE(clip_progress) << run.raw;
  auto warnings = run.of("event").back()["warnings"];
  ASSERT_FALSE(warnings.empty());
  const std::string last = warnings.back();
  EXPECT_EQ(last.rfind("clip check stopped: ", 0), 0u) << last;
  EXPECT_NE(last.find("A001C002.MOV"), std::string::npos) << last;
  EXPECT_TRUE(has_report_set(roll_on(d1)));
}

// A file written to the card while another copies is on no drive: the card
// is not safe, the problem names the file, and the copies, which hold the
// card as it was scanned, are not failed.
TEST_F(OffloadTest, FileWrittenToTheCardDuringTheCopyIsNotSafe) {
  fill_card_with({2 * MiB, 16 * MiB, MiB});
  auto d1 = TempMount::tmpfs(96 * MiB);
  auto d2 = TempMount::tmpfs(96 * MiB);
  std::string late = (card_->path() / "DCIM/late.mov").string();
  auto run = offload_with({{"dests", {d1.path().string(), d2.path().string()}}}, {"TIRN_DIT_TEST_MBPS=16"},
                          "\"item\":2", "mkdir -p $(dirname " + test::shell_quote(late) + ") && printf late > " +
                              test::shell_quote(late));
  ASSERT_EQ(run.status, 0) << run.raw;
  auto result = *run.result();
  EXPECT_EQ(result["message"], "FAIL: A001 did NOT fully verify. DO NOT FORMAT THIS CARD.");
  EXPECT_EQ(result["safe"], false);
  EXPECT_TRUE(logged(run, "card: new on the card since the scan: DCIM/late.mov"));
  EXPECT_TRUE(logged(run, "card: folder new on the card since the scan: DCIM"));
  for (auto& e : run.of("event")) {
    EXPECT_NE(e["type"], "dest_failed") << e;
    if (e["type"] == "checked") {
      EXPECT_EQ(e["ok"], e["label"] != "card") << e;
    }
  }
  EXPECT_FALSE(fs::exists(roll_on(d1) / "DCIM/late.mov"));
}

// Each subvolume of a btrfs drive has a device number of its own; a drive
// folder inside one is still watched as the drive it is on.
TEST_F(OffloadTest, DriveFolderInsideASubvolumePasses) {
  fill_card_with({MiB, 2 * MiB});
  auto btrfs = TempMount::loop("btrfs", 160);
  auto s1 = TempMount::subvolume(btrfs, "s1");
  test::make_subvolume(s1.path() / "inner");
  auto d2 = TempMount::tmpfs(96 * MiB);
  auto run = offload({{"dests", {(s1.path() / "inner").string(), d2.path().string()}}});
  ASSERT_EQ(run.status, 0) << run.raw;
  EXPECT_EQ((*run.result())["message"], "PASS: A001 verified on 2 drives. Safe to hand the card back.");
}

// Verified copies whose ledger line is missing (the logs drive was full, or
// the drives are later used with another logs folder) are an offload that
// did not finish: without retry the roll is refused with the way forward,
// and a retry proves the copies against the card, replaces their report
// sets and histories, and ends with the verdict and the ledger line.
TEST_F(OffloadTest, VerifiedCopiesWithoutALedgerLineAreFinishedByARetry) {
  fill_card_with({MiB, 2 * MiB});
  auto full = TempMount::tmpfs(1 * MiB);
  auto other_logs = TempDir();
  struct Case {
    const char* name;
    std::function<void()> lose_ledger;  // before the first run
    std::function<void()> after;        // before the retry
  };
  const fs::path logs = logs_->path() / "logs";
  const Case cases[] = {
      {"logs drive full",
       [&] {
         fs::create_directories(full.path() / "logs");
         fs::create_directory_symlink(full.path() / "logs", logs);
         test::run_command("cat /dev/zero > " + test::shell_quote((full.path() / "fill").string()) + " 2>/dev/null");
       },
       [&] {
         fs::remove(full.path() / "fill");
       }},
      {"another logs folder", [] {},
       [&] {
         fs::remove_all(logs);
         fs::create_directory_symlink(other_logs.path(), logs);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d1 = TempMount::tmpfs(96 * MiB);
    auto d2 = TempMount::loop("ext4", 100);
    std::error_code ec;
    fs::remove_all(logs, ec);
    c.lose_ledger();
    json opts = {{"dests", {d1.path().string(), d2.path().string()}}};
    auto first = offload(opts);
    ASSERT_EQ(first.status, 0) << first.raw;
    for (const auto* d : {&d1, &d2}) ASSERT_TRUE(has_report_set(roll_on(*d)));
    c.after();
    EXPECT_TRUE(ledger_lines().empty());

    auto refused = offload(opts);
    ASSERT_EQ(refused.status, 1) << refused.raw;
    EXPECT_EQ(*refused.error(), roll_on(d1).string() + " already exists and is not empty. Never overwriting. It "
                                "looks like an unfinished attempt whose copy verified: re-run with --retry to "
                                "finish it.");
    opts["retry"] = true;
    auto retried = offload(opts);
    ASSERT_EQ(retried.status, 0) << retried.raw;
    EXPECT_EQ((*retried.result())["message"], "PASS: A001 verified on 2 drives. Safe to hand the card back.");
    ASSERT_EQ(ledger_lines().size(), 1u);
    EXPECT_EQ(json::parse(ledger_lines()[0])["verified"], json({roll_on(d1).string(), roll_on(d2).string()}));
    for (const auto* d : {&d1, &d2}) {
      EXPECT_TRUE(has_report_set(roll_on(*d)));
      expect_copy_of_card(roll_on(*d));
    }
    // Finished now: the ledger names it.
    auto again = offload(opts);
    ASSERT_EQ(again.status, 1) << again.raw;
    EXPECT_EQ(*again.error(), "this card was already offloaded: its file names, sizes and times match the "
                              "ledger's, and its bytes match the verified copy in " + roll_on(d1).string() +
                              " (all 2 files whole). Re-run with --again to copy it again anyway.");
  }
}

// Camera numbering starts again on every card: a roll folder that holds
// another card's clips under this card's names is never cleared. A file of
// another size is named by the preflight; one of the same size is read back
// by the retry and refused before anything is removed.
TEST_F(OffloadTest, AnotherCardsFilesUnderTheSameNamesOutlastARetry) {
  fill_card_with({MiB, 64 * 1024});
  struct Case {
    const char* name;
    std::string other;  // the other card's 2.bin
    std::string want;   // the refusal after the roll folder's name
  };
  const Case cases[] = {
      {"other size", test::pattern_bytes(70 * 1024, 9),
       " already exists and is not empty. Never overwriting. It holds 2.bin, which is not the card's file of that "
       "name (71680 bytes, the card's has 65536)."},
      {"same size, other bytes", test::pattern_bytes(64 * 1024, 9),
       " already exists and is not empty. Never overwriting. It holds 2.bin, whose bytes are not those of the "
       "card's file of that name."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d1 = TempMount::tmpfs(96 * MiB);
    const fs::path roll = roll_on(d1);
    // What an attempt of this computer at this card left beside the other
    // card's clip.
    test::write_file(roll / "1.bin", test::pattern_bytes(MiB, 1));
    test::write_file(roll / "2.bin", c.other);
    test::write_file(roll / "1.bin.tirndit-partial", "half");
    test::write_file(roll / "A001_report.txt", "a report in the making");
    record_attempt(d1.path());
    const std::string before = test::run_command("cd " + test::shell_quote(roll.string()) +
                                                 " && find . -type f -exec md5sum {} + | sort").out;
    for (bool retry : {false, true}) {
      auto run = offload({{"dests", {d1.path().string()}}, {"min_copies", 1}, {"retry", retry}});
      ASSERT_EQ(run.status, 1) << run.raw;
      if (retry || c.want.find("71680") != std::string::npos) {
        EXPECT_EQ(*run.error(), roll.string() + c.want);
      } else {
        EXPECT_NE(run.error()->find("re-run with --retry"), std::string::npos) << *run.error();
      }
      EXPECT_EQ(test::run_command("cd " + test::shell_quote(roll.string()) +
                                  " && find . -type f -exec md5sum {} + | sort").out,
                before)
          << "nothing is removed";
    }
    EXPECT_TRUE(ledger_lines().empty());
  }
}

// A retry after the job's own failed copy finishes the roll. The failed
// attempt's ledger line names each roll folder it wrote and whether the
// copy there verified: a file there whose bytes are not the card's, in a
// copy that did not verify, is that attempt's and is copied again; a copy
// that verified is kept once proven. The preflight's advice leads there.
// A drive that stored one byte wrong fails alone (the other copy verified,
// so the card counts as offloaded once and its roll holds a report set); a
// card reader that misread one byte fails the card (no copy verified).
TEST_F(OffloadTest, ARetryAfterTheJobsOwnFailedCopyFinishes) {
  if (!test::FaultMount::available()) GTEST_SKIP() << "needs the fault layer (root, /dev/fuse, libfuse3)";
  fill_card_with({2 * MiB, 64 * 1024, 3000});
  struct Case {
    const char* name;
    std::vector<std::string> card_faults, drive_faults;
    // Each refusal on the way, as the options that follow it add its advice.
    std::vector<std::pair<std::string, std::string>> advice;
  };
  const Case cases[] = {
      {"a drive stores a byte wrong",
       {},
       {"--flip-write", "P/2026-12-13/A001/2.bin.tirndit-partial:1000"},
       {{"Re-run with --again", "again"}, {"unfinished attempt whose copy verified: re-run with --retry", "retry"}}},
      {"the card reader misreads a byte", {"--flip-first-open", "1.bin:1000"}, {},
       {{"unfinished attempt: re-run with --retry to clear it and start over.", "retry"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(logs_->path() / "logs");
    test::FaultMount card(card_->path(), c.card_faults);
    auto d1 = TempMount::tmpfs(96 * MiB);
    auto d2_back = TempMount::tmpfs(96 * MiB);
    test::FaultMount d2(d2_back.path(), c.drive_faults);
    json opts = {{"source", card.path().string()}, {"dests", {d1.path().string(), d2.path().string()}}};
    auto failed = offload(opts);
    ASSERT_EQ(failed.status, 0) << failed.raw;
    ASSERT_EQ((*failed.result())["failed"], 1) << failed.raw;

    for (const auto& [said, option] : c.advice) {
      auto refused = offload(opts);
      ASSERT_EQ(refused.status, 1) << refused.raw;
      EXPECT_NE(refused.error()->find(said), std::string::npos) << *refused.error();
      opts[option] = true;
    }
    auto retried = offload(opts);
    ASSERT_EQ(retried.status, 0) << retried.raw;
    EXPECT_EQ((*retried.result())["message"], "PASS: A001 verified on 2 drives. Safe to hand the card back.")
        << retried.raw;
    EXPECT_EQ(json::parse(ledger_lines().back())["verified"],
              json({roll_on(d1).string(), (d2.path() / "P/2026-12-13/A001").string()}));
    expect_copy_of_card(roll_on(d1));
    expect_copy_of_card(d2_back.path() / "P/2026-12-13/A001");
  }
}

// Each file below `roll` with a digest of its bytes, the folder's record of
// attempts left out.
std::map<std::string, std::string> files_of(const fs::path& roll) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(roll); it != fs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file() && it->path().filename() != "A001_attempts.tirndit-tmp")
      out[fs::relative(it->path(), roll).string()] = c4_id(test::read_file(it->path()));
  return out;
}

// A record matches a roll folder only on the drive it recorded. An offload
// whose card reader misread a byte leaves its failed copy, and its record,
// on drive A, and the ledger names A's roll folder by its path. Another
// drive (another file system, another UUID) mounted later at A's place,
// holding a hand copy of another card under the same names and sizes, is a
// stranger's, with A's record of attempts copied beside it or without: the
// retry refuses it, naming the file, and nothing there changes. With A back
// at its place, the same retry finishes.
TEST_F(OffloadTest, ARecordMatchesARollFolderOnlyOnTheDriveItRecorded) {
  if (!test::FaultMount::available()) GTEST_SKIP() << "needs the fault layer (root, /dev/fuse, libfuse3)";
  fill_card_with({MiB, 64 * 1024, 3000});
  for (const std::string type : {"ext4", "exfat-fuse"}) {
    if (!TempMount::can_make(type)) {
      std::cerr << "skipped: " << type << " (its tools are missing)\n";
      continue;
    }
    for (bool with_record : {false, true}) {
      SCOPED_TRACE(type + (with_record ? ", A's record copied beside the hand copy" : ", a hand copy alone"));
      fs::remove_all(logs_->path() / "logs");
      test::FaultMount card(card_->path(), {"--flip-first-open", "1.bin:1000"});
      auto a = TempMount::loop(type, 100, "SHUTTLE");
      auto b = TempMount::loop(type, 100, "SHUTTLE");
      // exFAT drives are named by udev's database, where udev runs.
      std::optional<test::UdevDatabase> udev;
      if (type == "exfat-fuse") udev.emplace(std::vector<std::string>{a.device(), b.device()});
      json opts = {{"source", card.path().string()}, {"dests", {a.path().string()}}, {"min_copies", 1}};
      auto failed = offload(opts);
      ASSERT_EQ(failed.status, 0) << failed.raw;
      ASSERT_EQ((*failed.result())["failed"], 1) << failed.raw;

      // Another card's clips, copied by hand under the same names and sizes.
      const fs::path hand = roll_on(b);
      test::write_file(hand / "1.bin", test::pattern_bytes(MiB, 11));
      test::write_file(hand / "2.bin", test::pattern_bytes(64 * 1024, 12));
      test::write_file(hand / "3.bin", test::pattern_bytes(3000, 13));
      if (with_record) fs::copy_file(roll_on(a) / "A001_attempts.tirndit-tmp", hand / "A001_attempts.tirndit-tmp");
      const auto before = files_of(hand);
      const std::string place = a.path().string();
      a.unmount();
      ASSERT_EQ(test::run_command("mount --bind " + test::shell_quote(b.path().string()) + " " +
                                  test::shell_quote(place)).status,
                0);
      opts["retry"] = true;
      opts["again"] = true;
      auto refused = offload(opts);
      ASSERT_EQ(refused.status, 1) << refused.raw;
      EXPECT_EQ(*refused.error(), (fs::path(place) / "P/2026-12-13/A001").string() +
                                      " already exists and is not empty. Never overwriting. It holds 1.bin, whose "
                                      "bytes are not those of the card's file of that name.");
      EXPECT_EQ(files_of(hand), before) << "the stranger's copy changed";

      // A back at its place.
      ASSERT_EQ(test::run_command("umount " + test::shell_quote(place)).status, 0);
      ASSERT_EQ(test::run_command("mount -t " + type + " " + test::shell_quote(a.device()) + " " +
                                  test::shell_quote(place)).status,
                0);
      auto retried = offload(opts);
      ASSERT_EQ(retried.status, 0) << retried.raw;
      EXPECT_EQ((*retried.result())["message"], "PASS: A001 verified on 1 drives. Safe to hand the card back.")
          << retried.raw;
      expect_copy_of_card(fs::path(place) / "P/2026-12-13/A001", card_->path());
      EXPECT_FALSE(fs::exists(fs::path(place) / "P/2026-12-13/A001/A001_attempts.tirndit-tmp"));
      test::run_command("umount " + test::shell_quote(place));
    }
  }
}

// A retry takes away only what the records of its own attempts name. An
// offload to D1 and D2 fails on D1 (a byte stored wrong) while D2
// verifies; then the reference tool's create adds a generation to D2's
// roll and a note is left in its history folder. The window's "try again"
// (--again --retry) finishes D1, and D2 beside what it holds: its history
// (our generation, the reference tool's, the note) and its report set stay
// as they were, and our check and the reference tool take the copy. A copy
// whose attempt this computer's records do not list (another logs folder:
// a reset, another user, a computer cloned from this one, which shares its
// machine id) loses nothing either: D1's failed copy is refused, named,
// and D2 is finished beside its report set and history.
TEST_F(OffloadTest, ARetryRemovesNothingAnotherToolOrComputerWrote) {
  if (!test::FaultMount::available()) GTEST_SKIP() << "needs the fault layer (root, /dev/fuse, libfuse3)";
  fill_card_with({2 * MiB, 64 * 1024, 3000});
  auto ref = test::find_shared("tools/ascmhl-ref");
  if (!ref.path) std::cerr << "skipped: the reference tool's generation (" << ref.why << ")\n";
  for (bool other_records : {false, true}) {
    SCOPED_TRACE(other_records ? "another computer's records" : "this computer's records");
    fs::remove_all(logs_->path() / "logs");
    auto d1_back = TempMount::tmpfs(96 * MiB);
    test::FaultMount d1(d1_back.path(), {"--flip-write", "P/2026-12-13/A001/2.bin.tirndit-partial:1000"});
    auto d2 = TempMount::loop("ext4", 100);
    json opts = {{"dests", {d1.path().string(), d2.path().string()}}};
    auto failed = offload(opts);
    ASSERT_EQ(failed.status, 0) << failed.raw;
    ASSERT_EQ((*failed.result())["failed"], 1) << failed.raw;
    const fs::path roll1 = d1.path() / "P/2026-12-13/A001", roll2 = roll_on(d2);
    ASSERT_TRUE(has_report_set(roll2));
    if (ref.path) {
      auto created = test::run_command(test::shell_quote(ref.path->string()) + " create -h xxh64 " +
                                       test::shell_quote(roll2.string()) + " 2>&1");
      ASSERT_EQ(created.status, 0) << created.out;
      ASSERT_EQ(parse_chain(roll2 / "ascmhl/ascmhl_chain.xml").size(), 2u);
      // The record of attempts is none of the reference tool's business.
      const std::string theirs = test::read_file(roll2 / "ascmhl" / parse_chain(roll2 / "ascmhl/ascmhl_chain.xml")[1].path);
      EXPECT_EQ(theirs.find("A001_attempts"), std::string::npos) << theirs;
    }
    test::write_file(roll2 / "ascmhl/notes.txt", "D2 went to the lab on Tuesday\n");
    const auto before2 = files_of(roll2);
    const auto before1 = files_of(d1_back.path() / "P/2026-12-13/A001");
    std::error_code ec;
    const std::string record2 =
        fs::exists(roll2 / "A001_attempts.tirndit-tmp", ec) ? test::read_file(roll2 / "A001_attempts.tirndit-tmp") : "";
    if (other_records) {
      fs::remove_all(logs_->path() / "logs");
      opts["retry"] = true;
      opts["again"] = true;
      auto refused = offload(opts);
      ASSERT_EQ(refused.status, 1) << refused.raw;
      EXPECT_EQ(*refused.error(), roll1.string() + " already exists and is not empty. Never overwriting. It holds "
                                                   "2.bin, whose bytes are not those of the card's file of that name.");
      EXPECT_EQ(files_of(d1_back.path() / "P/2026-12-13/A001"), before1);
      EXPECT_EQ(files_of(roll2), before2);
      // D2 on its own: the card's second copy, finished beside what it holds.
      opts["dests"] = json::array({d2.path().string()});
      opts["min_copies"] = 1;
    } else {
      opts["retry"] = true;
      opts["again"] = true;
    }
    auto retried = offload(opts);
    ASSERT_EQ(retried.status, 0) << retried.raw;
    EXPECT_TRUE((*retried.result())["safe"].get<bool>()) << retried.raw;
    EXPECT_EQ(files_of(roll2), before2) << "something D2 held was removed or rewritten";
    expect_copy_of_card(roll2);
    if (other_records) {
      // The other computer's record of its attempt stays with its copy.
      ASSERT_TRUE(fs::exists(roll2 / "A001_attempts.tirndit-tmp", ec));
      EXPECT_EQ(test::read_file(roll2 / "A001_attempts.tirndit-tmp"), record2);
    } else {
      expect_copy_of_card(roll1);
      EXPECT_EQ(json::parse(ledger_lines().back())["verified"], json({roll1.string(), roll2.string()}));
      for (const auto& roll : {roll1, roll2}) EXPECT_FALSE(fs::exists(roll / "A001_attempts.tirndit-tmp")) << roll;
    }
  }
}

// The bytes a block device has read and written since it was set up.
std::pair<std::uint64_t, std::uint64_t> device_io(const TempMount& m) {
  std::istringstream in(test::read_file(fs::path("/sys/block") / fs::path(m.device()).filename() / "stat"));
  std::uint64_t f[7] = {};
  for (auto& v : f) in >> v;
  return {f[2] * 512, f[6] * 512};  // sectors read, sectors written
}

// A retry over a roll that was copied and verified whole but got no ledger
// line (the logs folder could not be written) keeps every copy the card's
// bytes prove: it needs no room for another copy, reads the card once,
// copies and reads back nothing again, writes only the records, and the
// records carry the proof's digests.
TEST_F(OffloadTest, ARetryOverAVerifiedRollReadsTheCardOnceAndCopiesNothing) {
  auto card = TempMount::loop("ext4", 64);
  test::write_file(card.path() / "CLIPS/C001.MOV", test::pattern_bytes(16 * MiB, 1));
  test::write_file(card.path() / "CLIPS/C002.MOV", test::pattern_bytes(8 * MiB + 5, 2));
  const double card_bytes = 24.0 * MiB + 5;
  // Neither drive has room for a second copy beside the first.
  auto d1 = TempMount::tmpfs(96 * MiB);
  auto d2 = TempMount::loop("exfat-fuse", 96);
  json opts = {{"source", card.path().string()}, {"dests", {d1.path().string(), d2.path().string()}}};
  TempDir broken;
  fs::create_directories(broken.path() / "ledger.jsonl");  // no line can be written there
  auto cut = test::run_probe({"offload", write_opts(opts).string()}, {"TIRN_DIT_LOGS=" + broken.path().string()});
  ASSERT_EQ(cut.status, 0) << cut.raw;
  for (const auto* d : {&d1, &d2}) ASSERT_TRUE(has_report_set(roll_on(*d)));
  auto inode = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  const auto kept = inode(roll_on(d1) / "CLIPS/C001.MOV");

  opts["retry"] = true;
  const auto card_io = device_io(card);
  const auto d2_io = device_io(d2);
  auto retried = offload(opts);
  ASSERT_EQ(retried.status, 0) << retried.raw;
  EXPECT_TRUE((*retried.result())["safe"].get<bool>()) << retried.raw;
  const double card_read = static_cast<double>(device_io(card).first - card_io.first);
  const double d2_written = static_cast<double>(device_io(d2).second - d2_io.second);
  EXPECT_LE(card_read, 1.1 * card_bytes) << "the card was read " << card_read / card_bytes << " times";
  EXPECT_LE(d2_written, 0.1 * card_bytes) << "the drive was written " << d2_written / card_bytes << " times over";
  EXPECT_EQ(inode(roll_on(d1) / "CLIPS/C001.MOV"), kept) << "the proven copy was written again";
  for (const auto* d : {&d1, &d2}) expect_copy_of_card(roll_on(*d), card.path());
}

// What computers leave on drives by themselves (.DS_Store, ._ files,
// .Spotlight-V100, Thumbs.db, ...) neither blocks a retry nor goes with
// it, and the copy's history leaves it out, so the reference tool takes it.
TEST_F(OffloadTest, SystemFilesNeitherBlockNorGoWithARetry) {
  fill_card_with({MiB, 64 * 1024});
  fs::create_directories(card_->path() / "DCIM");
  test::write_file(card_->path() / "DCIM/3.bin", test::pattern_bytes(4096, 3));
  auto d1 = TempMount::tmpfs(96 * MiB);
  const fs::path roll = roll_on(d1);
  test::write_file(roll / "1.bin", test::pattern_bytes(MiB, 1));
  test::write_file(roll / "2.bin.tirndit-partial", "half");
  const std::vector<std::string> system = {".DS_Store", "._1.bin", "DCIM/._3.bin", ".Spotlight-V100/Store-V2/x",
                                           ".Trashes/501/y", ".fseventsd/z", "Thumbs.db", "DCIM/desktop.ini"};
  for (const auto& rel : system) test::write_file(roll / rel, "left by a computer: " + rel);
  record_attempt(d1.path());

  auto blocked = offload({{"dests", {d1.path().string()}}, {"min_copies", 1}});
  ASSERT_EQ(blocked.status, 1) << blocked.raw;
  EXPECT_EQ(*blocked.error(), roll.string() + " already exists and is not empty. Never overwriting. It looks like an "
                              "unfinished attempt: re-run with --retry to clear it and start over.");
  auto run = offload({{"dests", {d1.path().string()}}, {"min_copies", 1}, {"retry", true}});
  ASSERT_EQ(run.status, 0) << run.raw;
  EXPECT_EQ((*run.result())["message"], "PASS: A001 verified on 1 drives. Safe to hand the card back.");
  for (const auto& rel : system) EXPECT_EQ(test::read_file(roll / rel), "left by a computer: " + rel) << rel;
  EXPECT_FALSE(fs::exists(roll / "2.bin.tirndit-partial"));
  expect_copy_of_card(roll);
}

// An offload of a card to one more drive, cut before its own ledger line
// (here the ledger could not be written), is taken up again by a retry: the
// ledger's line of the first drive, whose copy stands where it says, does
// not make the new drive's roll folder finished.
TEST_F(OffloadTest, OneMoreDriveCutBeforeItsLedgerLineIsTakenUpAgain) {
  fill_card_with({MiB, 64 * 1024});
  auto d1 = TempMount::tmpfs(96 * MiB);
  auto d2 = TempMount::tmpfs(96 * MiB);
  ASSERT_EQ(offload({{"dests", {d1.path().string()}}, {"min_copies", 1}}).status, 0);
  ASSERT_EQ(ledger_lines().size(), 1u);

  TempDir broken;
  fs::create_directories(broken.path() / "ledger.jsonl");  // no line can be written there
  json more = {{"dests", {d2.path().string()}}, {"min_copies", 1}, {"again", true}};
  auto cut = test::run_probe({"offload", write_opts(more).string()}, {"TIRN_DIT_LOGS=" + broken.path().string()});
  ASSERT_EQ(cut.status, 0) << cut.raw;
  ASSERT_TRUE(has_report_set(roll_on(d2)));
  ASSERT_EQ(ledger_lines().size(), 1u);

  auto refused = offload(more);
  ASSERT_EQ(refused.status, 1) << refused.raw;
  EXPECT_NE(refused.error()->find("re-run with --retry to finish it"), std::string::npos) << *refused.error();
  more["retry"] = true;
  auto retried = offload(more);
  ASSERT_EQ(retried.status, 0) << retried.raw;
  EXPECT_TRUE((*retried.result())["safe"].get<bool>()) << retried.raw;
  ASSERT_EQ(ledger_lines().size(), 2u);
  EXPECT_EQ(json::parse(ledger_lines()[1])["verified"], json({roll_on(d2).string()}));
  expect_copy_of_card(roll_on(d2));
  expect_copy_of_card(roll_on(d1));
}

// A project folder on one destination that is a link to a folder on the
// other puts both copies on one drive: refused before anything is written.
TEST_F(OffloadTest, ALinkThatLeadsBothCopiesOntoOneDriveIsRefused) {
  fill_card_with({MiB});
  auto d1 = TempMount::tmpfs(96 * MiB);
  auto d2 = TempMount::loop("ext4", 100);
  fs::create_directories(d2.path() / "from-d1");
  fs::create_directory_symlink(d2.path() / "from-d1", d1.path() / "P");
  auto run = offload({{"dests", {d1.path().string(), d2.path().string()}}});
  ASSERT_EQ(run.status, 1) << run.raw;
  EXPECT_EQ(*run.error(), "two destinations on the same drive (" + d2.path().string() +
                              "). That is not a backup. Use separate drives.");
  EXPECT_TRUE(fs::is_empty(d2.path() / "from-d1"));
  EXPECT_FALSE(fs::exists(d2.path() / "P"));
}

// Two offloads of one roll that end in the same second keep both logs
// copies: the later one takes the next free name.
TEST_F(OffloadTest, LogsCopiesOfOneRollInOneSecondKeepApart) {
  fill_card_with({MiB});
  auto d1 = TempMount::tmpfs(96 * MiB);
  const fs::path logs = logs_->path() / "logs";
  const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  for (std::int64_t t = now - 2; t < now + 120; ++t)
    test::write_file(logs / ("P_A001_" + format_file_stamp(local_time(t)) + ".txt"), "earlier");
  auto run = offload({{"dests", {d1.path().string()}}, {"min_copies", 1}});
  ASSERT_EQ(run.status, 0) << run.raw;
  fs::path report = (*run.result())["report_path"].get<std::string>();
  EXPECT_TRUE(report.filename().string().ends_with("_2.txt")) << report;
  EXPECT_TRUE(fs::exists(fs::path(report).replace_extension(".json")));
  std::string earlier = report.string();
  earlier.erase(earlier.size() - 6) += ".txt";
  EXPECT_EQ(test::read_file(earlier), "earlier");
}

// Warnings of one kind beyond `kWarningsEach` are one line with their
// count in the events, the record and the ledger's logs copy; the text
// report, in the roll folder and in the logs folder, lists every entry, and
// the report handed to the log in pieces joins into the report file.
TEST_F(OffloadTest, ManyEmptyFilesAndLinksAreOneWarningEachThatTheReportLists) {
  struct Case {
    std::size_t empty, links;
    std::vector<std::string> warnings;  // empty: one line per entry
  };
  const std::size_t many = 1500;  // a report longer than one piece of the log
  const std::vector<Case> cases = {
      {kWarningsEach, kWarningsEach, {}},
      {many, kWarningsEach + 1,
       {fmt::format("{} links and other entries that are not regular files are not copied; the text report "
                    "lists them",
                    kWarningsEach + 1),
        fmt::format("{} empty (0 byte) files on the card, copied as they are; the text report lists them", many)}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} empty files, {} links", c.empty, c.links));
    const std::string roll = fmt::format("A00{}", ++n);
    const fs::path card = card_->path();
    for (const auto& entry : fs::directory_iterator(card)) fs::remove_all(entry.path());
    std::vector<std::string> empty, links;
    for (std::size_t i = 0; i < c.empty; ++i) {
      empty.push_back(fmt::format("EMPTY/{:03}/E{:05}.DNG", i / 100, i));
      test::write_file(card / empty.back(), "");
    }
    for (std::size_t i = 0; i < c.links; ++i) {
      links.push_back(fmt::format("L{:03}", i));
      fs::create_symlink("EMPTY", card / links.back());
    }
    test::write_file(card / "CLIP.MOV", test::pattern_bytes(4096, 1));
    auto d1 = TempMount::tmpfs(512 * MiB);  // the space check reserves a block or so a file
    auto opts = json{{"dests", {d1.path().string()}}, {"min_copies", 1}, {"roll", roll}, {"again", true}};
    auto run = offload(opts);
    ASSERT_EQ(run.status, 0) << run.raw.substr(0, 2000);

    std::vector<std::string> want = c.warnings;
    if (want.empty()) {
      for (const auto& l : links) want.push_back("symlink not copied: " + l);
      for (const auto& e : empty) want.push_back("empty (0 byte) file on the card: " + e);
    }
    json scanned, done;
    for (auto& e : run.of("event")) {
      if (e["type"] == "scanned") scanned = e;
      if (e["type"] == "done") done = e;
    }
    EXPECT_EQ(scanned["warnings"], json(want));
    EXPECT_EQ(done["warnings"], json(want));
    const fs::path roll_dir = roll_on(d1, roll);
    fs::path logs_report = done["report"].get<std::string>();
    for (const fs::path& record : {roll_dir / (roll + "_tirndit.json"), fs::path(logs_report).replace_extension(".json")})
      EXPECT_EQ(json::parse(test::read_file(record))["warnings"], json(want)) << record;

    const std::string report = test::read_file(roll_dir / (roll + "_report.txt"));
    EXPECT_EQ(test::read_file(logs_report), report);
    for (const auto& l : links) EXPECT_NE(report.find("  symlink not copied: " + l + "\n"), std::string::npos) << l;
    for (const auto& e : empty) EXPECT_NE(report.find("  " + e + "\n"), std::string::npos) << e;
    const bool listed = !c.warnings.empty();
    EXPECT_EQ(report.find(fmt::format("\nNot copied ({}):\n", c.links)) != std::string::npos, listed);
    EXPECT_EQ(report.find(fmt::format("\nEmpty (0 byte) files on the card, copied as they are ({}):\n", c.empty)) !=
                  std::string::npos,
              listed);

    std::vector<std::string> logged;
    for (auto& l : run.of("log")) logged.push_back(l["line"].get<std::string>());
    auto first = std::find_if(logged.begin(), logged.end(),
                              [](const std::string& l) { return l.starts_with("TIRN DIT OFFLOAD REPORT"); });
    auto rule = std::find_if(first, logged.end(), [](const std::string& l) { return l.starts_with("####"); });
    ASSERT_NE(first, logged.end());
    EXPECT_EQ(fmt::format("{}", fmt::join(first, rule, "\n")), report);
    if (listed) {
      EXPECT_GT(rule - first, 1) << "one piece";
    }
  }
}

// A copy on a FUSE program over a block device whose device this process
// cannot open (here the node it was mounted from is gone; for a user
// outside the disk group it is the same): the device's cache cannot be
// emptied, so the copy's read-back may have come from memory. The copy
// still verifies, and its log line, its line in the report and the
// closing message say what the read-back was; the other copy's do not.
TEST_F(OffloadTest, CopyWhoseDriveCacheCannotBeEmptiedSaysItsReadBackMayBeMemory) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0 ||
      test::run_command("command -v ntfs-3g && command -v mkntfs").status != 0)
    GTEST_SKIP() << "needs /dev/fuse and ntfs-3g";
  fill_card_with({MiB, 10});
  auto ntfs = TempMount::ntfs_through_gone_node(96);
  auto other = TempMount::tmpfs(96 * MiB);
  auto run = offload({{"dests", {ntfs.path().string(), other.path().string()}}});
  ASSERT_EQ(run.status, 0) << run.raw;
  const std::string name = ntfs.path().filename().string();
  auto result = *run.result();
  EXPECT_EQ(result["failed"], 0);
  EXPECT_EQ(result["message"], "PASS: A001 verified on 2 drives. Safe to hand the card back. The read-back of " +
                                   name + " may have come from memory, not the drive.");
  const std::string why = "cannot empty the cache of " + ntfs.path().string() + ".node: No such file or directory";
  EXPECT_TRUE(logged(run, "copy 1 (" + name + "): the read-back may have come from memory, not the drive: " + why))
      << run.raw;
  EXPECT_FALSE(logged(run, "copy 2 (" + other.path().filename().string() + "): the read-back may"));

  const std::string report = test::read_file(roll_on(other) / "A001_report.txt");
  EXPECT_NE(report.find("copy are re-read and compared, from disk except where marked below."), std::string::npos)
      << report;
  const std::string note = "\n            its read-back may have come from memory, not the drive (" + why + ")\n";
  const auto ntfs_line = report.find("  VERIFIED  " + roll_on(ntfs).string() + "   [");
  const auto other_line = report.find("  VERIFIED  " + roll_on(other).string() + "   [");
  ASSERT_NE(ntfs_line, std::string::npos) << report;
  ASSERT_NE(other_line, std::string::npos) << report;
  EXPECT_EQ(report.find(note), report.find('\n', ntfs_line)) << report;
  EXPECT_NE(report.find(note), report.find('\n', other_line)) << report;
  EXPECT_EQ(report, test::read_file(roll_on(ntfs) / "A001_report.txt"));
}

// One byte of a clip changes on a drive's medium, below its file system (a
// failing bridge or sector does it), after the copy wrote the clip there or
// read it from the card: the verify reads the medium, not what memory still
// holds of the clip, also where another program keeps the clip's pages in
// memory: mapped (a thumbnailer or indexer looking at a new clip) or held
// in a pipe, unmapped. The drives are ext4 images behind loop devices
// that read and write through the page cache of the image's own file.
TEST_F(OffloadTest, AByteChangedOnTheMediumIsFoundThoughMemoryHoldsTheClip) {
  struct Case {
    const char* name;
    bool on_card;  // else on the copy
    std::optional<test::PageHold::Kind> hold;
  };
  const Case cases[] = {
      {"a copy", false, std::nullopt},
      {"a copy another program maps", false, test::PageHold::mapped},
      {"a copy whose page a pipe holds", false, test::PageHold::piped},
      {"the card, whose clip another program maps", true, test::PageHold::mapped},
      {"the card, whose page a pipe holds", true, test::PageHold::piped},
  };
  const std::size_t at = MiB + 100;  // the byte that changes, in the first clip
  const std::string first = test::pattern_bytes(4 * MiB, 1);
  const std::string second = test::pattern_bytes(16 * MiB, 2);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string roll = fmt::format("A00{}", ++n);
    auto ext4 = TempMount::loop("ext4", 128, "EXT");
    auto other = TempMount::tmpfs(128 * MiB);
    auto third = TempMount::tmpfs(128 * MiB);
    const fs::path card = (c.on_card ? ext4.path() : third.path()) / "card";
    test::write_file(card / "1.bin", first);
    test::write_file(card / "2.bin", second);
    ASSERT_EQ(test::run_command("sync").status, 0);
    const fs::path drive = c.on_card ? third.path() : ext4.path();
    json opts = {{"source", card.string()}, {"roll", roll}, {"dests", {drive.string(), other.path().string()}}};
    std::optional<test::PageHold> hold;
    if (c.on_card && c.hold) hold.emplace(card / "1.bin", *c.hold, at);

    test::BackgroundProbe probe({"offload", write_opts(opts).string()}, env({"TIRN_DIT_TEST_MBPS=8"}));
    ASSERT_TRUE(probe.wait_for("\"item\":2", std::chrono::seconds(120))) << probe.output().raw;
    // The first clip is copied; the job waits while the second one copies
    // and the medium changes.
    probe.signal(SIGSTOP);
    const bool copying = probe.output().raw.find("\"phase\":\"verify\"") == std::string::npos;
    if (!c.on_card) {
      // The copy on the medium: flushed, under its partial name or its own.
      ASSERT_EQ(test::run_command("sync -f " + test::shell_quote(ext4.path().string())).status, 0);
      fs::path copied = roll_on(ext4, roll) / "1.bin";
      std::error_code ec;
      if (!fs::exists(copied, ec)) copied += ".tirndit-partial";
      if (c.hold) hold.emplace(copied, *c.hold, at);
    }
    test::flip_on_medium(ext4.image(), first, at);
    probe.signal(SIGCONT);
    ASSERT_TRUE(copying) << "the verify began before the medium changed:\n" << probe.output().raw;
    auto run = probe.finish(std::chrono::seconds(300));
    ASSERT_EQ(run.status, 0) << run.raw;
    auto result = *run.result();
    if (c.on_card) {
      EXPECT_EQ(result["message"], "FAIL: " + roll + " did NOT fully verify. DO NOT FORMAT THIS CARD.") << run.raw;
      EXPECT_TRUE(result["verified"].empty()) << run.raw;
      EXPECT_TRUE(logged(run, "card: 1.bin: hash ")) << run.raw;
    } else {
      EXPECT_EQ(result["failed"], 1) << run.raw;
      EXPECT_EQ(result["verified"].size(), 1u) << run.raw;
      bool named = false;
      for (auto& l : run.of("log")) {
        const std::string line = l["line"];
        named = named || (line.find("copy 1 (") != std::string::npos && line.find("): 1.bin: hash ") != std::string::npos);
      }
      EXPECT_TRUE(named) << run.raw;
    }
  }
}

TEST(StopMessage, OnlyTheExactReasonStops) {
  EXPECT_EQ(stop_message("stopped"), kStopped);
  EXPECT_EQ(stop_message("Stopped"), "Stopped. The card is NOT offloaded. Do not format it.");
  EXPECT_EQ(stop_message("stopped."), "stopped.. The card is NOT offloaded. Do not format it.");
}

}  // namespace
}  // namespace tirn
