// The preflight and its name, path and space rules, on real tmpfs mounts in
// a private mount namespace.
#include "offload.h"

#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "fixtures.h"
#include "fsio.h"
#include "ledger.h"
#include "mhl.h"
#include "util.h"

namespace tirn {
namespace {

using nlohmann::json;
using test::TempDir;
using test::TempMount;
namespace fs = std::filesystem;

using Line = std::pair<Style, std::string>;

// Keeps the log lines; a preflight must send nothing else.
class Collect : public Ui {
 public:
  void log(Style s, const std::string& line) override {
    std::lock_guard lk(mu);
    lines.emplace_back(s, line);
  }
  void progress(const Snapshot&) override { ++other; }
  void event(const JobEvent&) override { ++other; }
  bool confirm(const std::string&) override {
    ++other;
    return false;
  }
  std::mutex mu;
  std::vector<Line> lines;
  int other = 0;
};

struct Outcome {
  std::expected<OffloadPlan, std::string> plan;
  std::vector<Line> lines;
};

Outcome preflight(const JobOptions& o) {
  auto sink = std::make_shared<Collect>();
  auto plan = plan_offload(o, sink);
  EXPECT_EQ(sink->other, 0) << "the preflight sent more than log lines";
  return {std::move(plan), sink->lines};
}

std::string texts(const std::vector<Line>& lines) {
  std::string out;
  for (auto& [s, t] : lines) out += std::string(style_name(s)) + ": " + t + "\n";
  return out;
}

void sparse_file(const fs::path& p, std::uintmax_t size) {
  test::write_file(p, "");
  fs::resize_file(p, size);
}

// Shows one mount under another file-system type in this process's mount
// table, as a drive of that kind would appear; everything else about the
// mount (space, device, flags) stays real.
class FakeFsType {
 public:
  FakeFsType(const fs::path& mount, const std::string& type, const fs::path& scratch) {
    std::istringstream in(test::read_file("/proc/self/mountinfo"));
    std::string out, line;
    while (std::getline(in, line)) {
      auto sep = line.find(" - ");
      if (sep != std::string::npos) {
        std::istringstream head(line.substr(0, sep));
        std::string field, point;
        for (int i = 0; i < 5 && head >> field; ++i) point = field;
        if (point == mount.string()) {
          auto type_end = line.find(' ', sep + 3);
          line = line.substr(0, sep + 3) + type + line.substr(type_end);
        }
      }
      out += line + "\n";
    }
    file_ = scratch / "mountinfo";
    test::write_file(file_, out);
    if (::mount(file_.c_str(), "/proc/self/mountinfo", nullptr, MS_BIND, nullptr) != 0)
      throw std::runtime_error("cannot bind a mount table over /proc/self/mountinfo");
  }
  ~FakeFsType() { ::umount2("/proc/self/mountinfo", MNT_DETACH); }

 private:
  fs::path file_;
};

json ledger_entry(const std::string& fp, const std::string& project, const std::string& roll) {
  return {{"fingerprint", fp}, {"legacy_fingerprint", "0000000000000000"}, {"project", project},
          {"roll", roll}, {"result", "PASS"}, {"end_local", "2024-05-01 10:00:00"},
          {"dests", {"/drive/" + project + "/2024-05-01/" + roll}}};
}

std::string card_id(const fs::path& card) {
  auto scan = scan_folder(card, false);
  return scan ? card_fingerprint(scan->files) : std::string();
}

// A path of exactly `len` bytes made of folders of 200 bytes and a file.
std::string path_of_length(std::size_t len) {
  std::string p;
  char c = 'a';
  while (len - p.size() > 201) {
    p += std::string(200, c++) + "/";
  }
  p += std::string(len - p.size(), 'z');
  return p;
}

class PreflightTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::can_mount()) GTEST_SKIP() << "needs a private mount namespace";
    card.emplace(TempMount::tmpfs(64 << 20));
    dest.emplace(TempMount::tmpfs(std::uint64_t{8} << 30));
    fat.emplace(TempMount::tmpfs(std::uint64_t{8} << 30));
    ro.emplace(TempMount::tmpfs(1 << 20));
    fs::create_directories(ro->path() / "drive");
    ro->remount_read_only();
    fake.emplace(fat->path(), "vfat", tmp.path());
    ::setenv("TIRN_DIT_LOGS", (tmp.path() / "logs").c_str(), 1);
  }
  void TearDown() override {
    fake.reset();
    ::unsetenv("TIRN_DIT_LOGS");
  }

  // A new card folder on the card mount and a new destination folder on
  // `on` (the ext-like tmpfs by default), with default options.
  JobOptions options(const std::string& name, const TempMount* on = nullptr) {
    fs::path c = card->path() / name;
    fs::create_directories(c);
    fs::path d = (on ? *on : *dest).path() / name;
    fs::create_directories(d);
    JobOptions o;
    o.source = c.string();
    o.dests = {d.string()};
    o.roll = "A001";
    o.project = "Show";
    o.date = "2024-05-01";
    o.min_copies = 1;
    return o;
  }
  static std::string roll_dir(const JobOptions& o, std::size_t i = 0) {
    return o.dests[i] + "/" + o.project + "/" + *o.date + "/" + o.roll;
  }
  static void use_ledger(const fs::path& logs, const std::vector<json>& entries) {
    ::setenv("TIRN_DIT_LOGS", logs.c_str(), 1);
    for (auto& e : entries) ASSERT_TRUE(append_ledger(e));
  }

  // The record an offload of the card of `o` makes of its attempt in the
  // first roll folder before its first byte, as the preflight would find it
  // there; `change` alters it first. Unless `in_records` is false, the
  // attempt's id goes into this computer's records too.
  static AttemptRecord record_attempt(const JobOptions& o, const std::function<void(AttemptRecord&)>& change = {},
                                      bool in_records = true) {
    auto scan = scan_folder(absolute_path(o.source), false);
    EXPECT_TRUE(scan);
    const fs::path dest_dir = absolute_path(o.dests[0]);
    AttemptRecord r;
    r.attempt = new_attempt_id();
    r.fingerprint = card_fingerprint(scan->files);
    r.legacy_fingerprint = card_legacy_fingerprint(*scan);
    r.project = o.project;
    r.date = *o.date;
    r.roll = o.roll;
    r.roll_dir = roll_dir(o);
    r.mount = volume_for_path(dest_dir)->mount;
    r.drive = lasting_drive_ids(drive_keys(dest_dir));
    r.host = host_name();
    r.machine_id = machine_id();
    if (change) change(r);
    fs::create_directories(roll_dir(o));
    EXPECT_TRUE(add_attempt_record(roll_dir(o), r));
    if (in_records) {
      EXPECT_TRUE(append_attempt(json{{"attempt", r.attempt}}));
    }
    return r;
  }

  TempDir tmp;
  std::optional<TempMount> card, dest, fat, ro;
  std::optional<FakeFsType> fake;
};

// Every refusal of the preflight, in the order the checks run, each on its
// own fixture. `silent` marks the checks that come before the banner.
TEST_F(PreflightTest, RefusalsInTheirOrder) {
  struct Case {
    std::string name;
    std::function<std::pair<JobOptions, std::string>()> make;
    bool silent;
  };
  TempDir home_folder;  // on the computer's own disk (/tmp)
  const std::string k121(121, 'r');

  std::vector<Case> cases = {
      {"source missing",
       [&] {
         auto o = options("c1");
         o.source = (card->path() / "c1/x/../missing").string();
         return std::pair{o, "source " + o.source + " not found. Is the card mounted?"};
       },
       true},
      {"source is a file",
       [&] {
         auto o = options("c2");
         test::write_file(card->path() / "c2/file.mov", "x");
         o.source += "/file.mov";
         return std::pair{o, "source " + o.source + " not found. Is the card mounted?"};
       },
       true},
      {"no destination",
       [&] {
         auto o = options("c3");
         o.dests.clear();
         o.roll = "";  // not tested before the destinations
         return std::pair{o, std::string("need at least one --dest drive")};
       },
       true},
      {"empty roll",
       [&] {
         auto o = options("c4");
         o.roll = "";
         return std::pair{o, std::string("--roll is empty")};
       },
       true},
      {"roll of 121 characters",
       [&] {
         auto o = options("c5");
         o.roll = k121;
         return std::pair{o, std::string("--roll is too long")};
       },
       true},
      {"bad project",
       [&] {
         auto o = options("c6");
         o.project = "a/b";
         return std::pair{
             o, std::string("bad --project name \"a/b\": no slashes, colons, leading dots or < > \" | ? *")};
       },
       true},
      // The roll and the project go into every copy's ASC MHL hash list.
      {"roll holding an escape",
       [&] {
         auto o = options("c6x");
         o.roll = "A\x1b" "001";
         return std::pair{o, std::string("bad --roll name \"A\\x1b001\": it holds U+001B, a character that "
                                         "XML cannot carry")};
       },
       true},
      {"project holding U+FFFE",
       [&] {
         auto o = options("c6y");
         o.project = "Show\uFFFE";
         return std::pair{o, std::string("bad --project name \"Show\\uFFFE\": it holds U+FFFE, a character "
                                         "that XML cannot carry")};
       },
       true},
      {"project and roll too long for the logs copies' names",
       [&] {
         auto o = options("c6b");
         o.project.clear();
         for (int i = 0; i < 106; ++i) o.project += "\u00e9";  // 212 bytes: with A001, 216
         return std::pair{o, std::string("--project and --roll are too long together (at most 215 "
                                         "bytes). Use a shorter project name.")};
       },
       true},
      {"bad date",
       [&] {
         auto o = options("c7");
         o.date = "2024:05:01";
         return std::pair{o, std::string("bad --date name \"2024:05:01\": no slashes, colons, leading "
                                         "dots or < > \" | ? *")};
       },
       true},
      {"destination missing",
       [&] {
         auto o = options("c8");
         o.dests[0] += "/not-there";
         return std::pair{o, "destination " + o.dests[0] + " does not exist. Is the drive mounted?"};
       },
       true},
      {"destination on the system disk",
       [&] {
         auto o = options("c9");
         o.dests = {home_folder.path().string()};
         return std::pair{o, o.dests[0] +
                                 " is on this computer's own disk, not an external drive. If a "
                                 "drive should be mounted there, it isn't."};
       },
       true},
      {"destination on the card",
       [&] {
         auto o = options("c10");
         fs::create_directories(card->path() / "c10/out");
         o.dests = {(card->path() / "c10/out").string()};
         o.allow_internal = o.allow_same_drive = true;
         return std::pair{o, "destination " + o.dests[0] + " is on the card itself."};
       },
       true},
      {"two destinations on one drive",
       [&] {
         auto o = options("c11");
         fs::create_directories(dest->path() / "c11/b");
         o.dests.push_back((dest->path() / "c11/b").string());
         return std::pair{o, "two destinations on the same drive (" + o.dests[1] +
                                 "). That is not a backup. Use separate drives."};
       },
       true},
      {"read-only drive",
       [&] {
         auto o = options("c12");
         o.dests = {(ro->path() / "drive").string()};
         return std::pair{o, ro->path().filename().string() + " is mounted read-only. Can't copy to it."};
       },
       true},
      {"empty card",
       [&] {
         auto o = options("c13");
         test::write_file(card->path() / "c13/.DS_Store", "x");
         return std::pair{o, std::string("the card has no files.")};
       },
       false},
      {"unreadable name",
       [&] {
         auto o = options("c14");
         test::write_file(card->path() / "c14/ok.mov", "x");
         test::write_file(card->path() / "c14/clip\xff.mov", "x");
         return std::pair{o, std::string("a file name on the card can't be read as text: clip\xEF\xBF\xBD.mov")};
       },
       false},
      {"unreadable name of an empty folder",
       [&] {
         auto o = options("c14b");
         test::write_file(card->path() / "c14b/ok.mov", "x");
         fs::create_directories(card->path() / "c14b/A\xfe/B");
         return std::pair{o, std::string("a folder name on the card can't be read as text: A\xEF\xBF\xBD")};
       },
       false},
      {"file name holding U+0001",
       [&] {
         auto o = options("c14x");
         test::write_file(card->path() / "c14x/ok.mov", "x");
         test::write_file(card->path() / "c14x/DCIM/A\x01.MOV", "x");
         return std::pair{o, std::string("a name on the card holds U+0001, a character that XML cannot carry, "
                                         "so no ASC MHL hash list could name it: DCIM/A\\x01.MOV")};
       },
       false},
      {"empty folder named with U+FFFF",
       [&] {
         auto o = options("c14y");
         test::write_file(card->path() / "c14y/ok.mov", "x");
         fs::create_directories(card->path() / "c14y/B\uFFFF");
         return std::pair{o, std::string("a name on the card holds U+FFFF, a character that XML cannot carry, "
                                         "so no ASC MHL hash list could name it: B\\uFFFF")};
       },
       false},
      {"file name too long with its partial ending",
       [&] {
         auto o = options("c15");
         std::string name = std::string(236, 'n') + ".mov";  // 240 bytes
         test::write_file(card->path() / "c15" / name, "x");
         return std::pair{o, "a name on the card is longer than drives allow (255 bytes): " + name};
       },
       false},
      {"path of 1024 bytes",
       [&] {
         auto o = options("c16");
         std::string p = path_of_length(1023 - roll_dir(o).size());  // with the slash: 1024
         test::write_file(card->path() / "c16" / p, "x");
         return std::pair{o, "this path would be too long on the drive (1024 bytes max): " + p +
                                 ". Use a shorter project name."};
       },
       false},
      {"name a FAT drive refuses",
       [&] {
         auto o = options("c17", &*fat);
         test::write_file(card->path() / "c17/A001/clip.mov", "x");
         test::write_file(card->path() / "c17/A001/what?.mov", "x");
         return std::pair{o, std::string("this name can't exist on an exFAT, FAT or NTFS drive: A001/what?.mov")};
       },
       false},
      {"folder name ending in a dot on FAT",
       [&] {
         auto o = options("c18", &*fat);
         test::write_file(card->path() / "c18/CLIP./a.mov", "x");
         return std::pair{o, std::string("this name can't exist on an exFAT, FAT or NTFS drive: CLIP./a.mov")};
       },
       false},
      {"NFC and NFD twins",
       [&] {
         auto o = options("c19");
         test::write_file(card->path() / "c19/caf\u00e9.mov", "1");
         test::write_file(card->path() / "c19/cafe\u0301.mov", "2");
         return std::pair{o, std::string("these names on the card would land on the same file on the drive:\n"
                                         "  cafe\u0301.mov  and  caf\u00e9.mov")};
       },
       false},
      {"case twins on FAT",
       [&] {
         auto o = options("c20", &*fat);
         test::write_file(card->path() / "c20/CLIP.MOV", "1");
         test::write_file(card->path() / "c20/clip.mov", "2");
         return std::pair{o, std::string("these names on the card would land on the same file on the drive:\n"
                                         "  CLIP.MOV  and  clip.mov")};
       },
       false},
      {"eleven collisions show ten",
       [&] {
         auto o = options("c21");
         std::vector<std::string> nfc, nfd;
         for (int i = 0; i <= 10; ++i) {
           nfc.push_back(fmt::format("caf\u00e9{}.mov", i));
           nfd.push_back(fmt::format("cafe\u0301{}.mov", i));
           test::write_file(card->path() / "c21" / nfc.back(), "1");
           test::write_file(card->path() / "c21" / nfd.back(), "2");
         }
         std::sort(nfc.begin(), nfc.end());
         std::sort(nfd.begin(), nfd.end());  // every NFD name sorts before every NFC one
         std::string want = "these names on the card would land on the same file on the drive:";
         for (int i = 0; i < 10; ++i) want += "\n  " + nfd[i] + "  and  " + nfc[i];
         return std::pair{o, want};
       },
       false},
      {"the roll's report name at the card's top level",
       [&] {
         auto o = options("c21b");
         test::write_file(card->path() / "c21b/A000/A001_report.txt", "x");  // below the top: fine
         test::write_file(card->path() / "c21b/A001_files.csv", "x");
         return std::pair{o, std::string("the card holds A001_files.csv at its top level, where this "
                                         "roll's report goes. Pick another roll name.")};
       },
       false},
      {"the roll's record name in other letter case on FAT",
       [&] {
         auto o = options("c21c", &*fat);
         test::write_file(card->path() / "c21c/a001_TIRNDIT.json", "x");
         return std::pair{o, std::string("the card holds a001_TIRNDIT.json at its top level, where "
                                         "this roll's report goes. Pick another roll name.")};
       },
       false},
      {"4 GiB file on FAT32",
       [&] {
         auto o = options("c22");
         fs::create_directories(fat->path() / "c22");
         o.dests.push_back((fat->path() / "c22").string());
         test::write_file(card->path() / "c22/a.mov", "x");
         sparse_file(card->path() / "c22/big.mov", 4294967296);
         sparse_file(card->path() / "c22/huge.mov", 5000000000);
         return std::pair{o, fat->path().filename().string() +
                                 " is FAT32, which can't hold files of 4 GB or more (big.mov is 4.3 "
                                 "GB). Use an exFAT, APFS or NTFS drive."};
       },
       false},
      {"card already offloaded",
       [&] {
         auto o = options("c23");
         test::write_file(card->path() / "c23/a.mov", "x");
         use_ledger(tmp.path() / "logs23", {ledger_entry(card_id(card->path() / "c23"), "Show", "A000")});
         return std::pair{
             o, std::string("a card with the same file names, sizes and times was already offloaded; no verified "
                            "copy of it could be read to compare bytes with. Plug in a drive that holds one to "
                            "tell, or re-run with --again to copy it again anyway.")};
       },
       false},
      {"roll used for a different card",
       [&] {
         auto o = options("c24");
         test::write_file(card->path() / "c24/a.mov", "x");
         use_ledger(tmp.path() / "logs24", {ledger_entry("ffffffffffffffff", "Show", "A001")});
         return std::pair{
             o, std::string("roll A001 was already used for a DIFFERENT card in Show. Pick the next roll name.")};
       },
       false},
      {"the record of a copy that verified, without a ledger line",
       [&] {
         auto o = options("c25");
         test::write_file(card->path() / "c25/a.mov", "x");
         test::write_file(roll_dir(o) + "/A001_tirndit.json", "{}");
         return std::pair{o, roll_dir(o) + " already exists and is not empty. Never overwriting. It looks like an "
                                           "unfinished attempt whose copy verified: re-run with --retry to finish "
                                           "it."};
       },
       false},
      {"report set of this card from another computer",
       [&] {
         auto o = options("c25b");
         o.retry = true;
         test::write_file(card->path() / "c25b/a.mov", "x");
         json record = {{"fingerprint", card_id(card->path() / "c25b")}, {"host", "another-computer"}};
         test::write_file(roll_dir(o) + "/A001_tirndit.json", record.dump());
         test::write_file(roll_dir(o) + "/A001_report.txt", "TIRN DIT OFFLOAD REPORT\nMachine:    another-computer\n");
         return std::pair{o, roll_dir(o) + " already exists and is not empty. Never overwriting. It holds a copy "
                                           "reported by another-computer, whose ledger may list it."};
       },
       false},
      {"record of this card that the ledger holds",
       [&] {
         auto o = options("c25c");
         o.retry = o.again = true;
         test::write_file(card->path() / "c25c/a.mov", "x");
         const std::string fp = card_id(card->path() / "c25c");
         test::write_file(roll_dir(o) + "/A001_tirndit.json", json({{"fingerprint", fp}, {"host", host_name()}}).dump());
         json entry = ledger_entry(fp, "Show", "A001");
         entry["date"] = "2024-05-01";
         use_ledger(tmp.path() / "logs25c", {entry});
         return std::pair{o, roll_dir(o) + " already exists and is not empty. Never overwriting."};
       },
       false},
      {"another card's file under a card file's name, even with retry",
       [&] {
         auto o = options("c25d");
         o.retry = true;
         test::write_file(card->path() / "c25d/a.mov", "x");
         test::write_file(roll_dir(o) + "/a.mov", "other");
         return std::pair{o, roll_dir(o) + " already exists and is not empty. Never overwriting. It holds a.mov, "
                                           "which is not the card's file of that name (5 bytes, the card's has 1)."};
       },
       false},
      {"unfinished attempt",
       [&] {
         auto o = options("c26");
         test::write_file(card->path() / "c26/a.mov", "x");
         test::write_file(roll_dir(o) + "/a.mov.tirndit-partial", "");
         record_attempt(o);
         return std::pair{o, roll_dir(o) +
                                 " already exists and is not empty. Never overwriting. It looks like "
                                 "an unfinished attempt: re-run with --retry to clear it and start over."};
       },
       false},
      {"a partial file no record of an attempt of ours names, even with retry",
       [&] {
         auto o = options("c27");
         o.retry = true;
         test::write_file(card->path() / "c27/a.mov", "x");
         test::write_file(roll_dir(o) + "/a.mov.tirndit-partial", "");
         return std::pair{o, roll_dir(o) + " already exists and is not empty. Never overwriting. It holds "
                                           "a.mov.tirndit-partial, which no record of an attempt of this computer "
                                           "at this card names."};
       },
       false},
  };

  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("TIRN_DIT_LOGS", (tmp.path() / fmt::format("logs-{}", n++)).c_str(), 1);
    auto [o, want] = c.make();
    // Nothing is written before a refusal.
    auto listing = [&] {
      std::vector<std::string> out;
      std::error_code ec;
      for (const auto& d : o.dests)
        for (auto it = fs::recursive_directory_iterator(d, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
          out.push_back(it->path().string());
      return out;
    };
    const auto before = listing();
    auto r = preflight(o);
    ASSERT_FALSE(r.plan) << texts(r.lines);
    EXPECT_EQ(r.plan.error(), want);
    EXPECT_EQ(listing(), before);
    if (c.silent) {
      EXPECT_TRUE(r.lines.empty()) << texts(r.lines);
    } else {
      ASSERT_GE(r.lines.size(), 2u);
      EXPECT_EQ(r.lines[0], Line(Style::dim, "\ntirn-dit 2.1.1"));
      EXPECT_TRUE(r.lines[1].second.starts_with("Reading " + card->path().filename().string() + " ("));
    }
  }
}

TEST_F(PreflightTest, PlanLinesAndWarnings) {
  auto o = options("ok");
  fs::create_directories(fat->path() / "ok");
  o.dests.push_back((fat->path() / "ok").string());
  o.min_copies = 3;
  const fs::path c = card->path() / "ok";
  for (int i = 1; i <= 5; ++i) test::write_file(c / fmt::format("A001/e{}.mov", i), "");
  test::write_file(c / "A001/clip.mov", std::string(1500, 'x'));
  test::write_file(c / ".Spotlight-V100/store", "x");
  test::write_file(c / "._clip.mov", "x");
  fs::create_symlink("A001/clip.mov", c / "link.mov");
  // Just inside the limits: a file name that fits with its partial ending,
  // and a file one byte under 4 GiB on the FAT32 drive.
  const std::string name239 = std::string(235, 'n') + ".mov";
  test::write_file(c / name239, "x");
  sparse_file(c / "big.mov", 4294967295);

  auto r = preflight(o);
  ASSERT_TRUE(r.plan) << r.plan.error();
  const OffloadPlan& plan = *r.plan;
  const std::int64_t bytes = 1500 + 1 + 4294967295;
  EXPECT_EQ(plan.bytes, bytes);
  EXPECT_EQ(plan.date, "2024-05-01");
  EXPECT_EQ(plan.source, c);
  EXPECT_EQ(plan.scan.files.size(), 8u);
  EXPECT_EQ(plan.empty_files.size(), 5u);
  EXPECT_TRUE(plan.retry_clears.empty());
  ASSERT_EQ(plan.dests.size(), 2u);
  EXPECT_EQ(plan.dests[1]->index, 1u);
  EXPECT_EQ(display_path(plan.dests[1]->roll_dir), roll_dir(o, 1));
  EXPECT_EQ(plan.dests[0]->device_id, *device_of(o.dests[0]));
  EXPECT_EQ(plan.dests[0]->volume.device_id, plan.dests[0]->device_id);
  EXPECT_EQ(plan.card_device_id, *device_of(c));
  EXPECT_EQ(plan.fingerprint, card_fingerprint(plan.scan.files));

  auto free_of = [](const Dest& d) { return human_size(static_cast<std::int64_t>(d.volume.free)); };
  std::vector<Line> want = {
      {Style::dim, "\ntirn-dit 2.1.1"},
      {Style::plain, "Reading " + plan.card.name + " (" + describe_volume(plan.card) + ") ..."},
      {Style::plain, "  8 files in 1 folders, " + human_size(bytes) + ", card id " + plan.fingerprint},
      {Style::dim, "  leaving out 2 system entries (.Spotlight-V100, .fseventsd, ._ files ...)"},
      {Style::warn, "  symlink not copied: link.mov"},
      {Style::warn, "  5 empty (0 byte) file(s) on the card, copied as they are: A001/e1.mov, "
                    "A001/e2.mov, A001/e3.mov ..."},
      {Style::plain, "  copy 1: " + roll_dir(o) + "  (" + describe_volume(plan.dests[0]->volume) + ", " +
                         free_of(*plan.dests[0]) + " free)"},
      {Style::plain, "  copy 2: " + roll_dir(o, 1) + "  (" + fat->path().filename().string() +
                         " · FAT32, " + free_of(*plan.dests[1]) + " free)"},
      {Style::warn, "Only 2 destination(s). A card is not safe to format until it has 3 verified copies."},
  };
  EXPECT_EQ(texts(r.lines), texts(want));
}

TEST_F(PreflightTest, PathLengthBoundaryAndSameDriveAllowed) {
  auto o = options("len");
  std::string p = path_of_length(1022 - roll_dir(o).size());  // with the slash: 1023
  test::write_file(card->path() / "len" / p, "x");
  fs::create_directories(dest->path() / "le2");  // a roll folder of the same length
  o.dests.push_back((dest->path() / "le2").string());
  o.allow_same_drive = true;
  auto r = preflight(o);
  ASSERT_TRUE(r.plan) << r.plan.error();
  EXPECT_EQ(r.plan->dests.size(), 2u);
}

// "The same drive" is the same physical drive: two subvolumes of one btrfs
// are refused like two folders of one file system, while a drive folder
// inside one subvolume (a device number of its own) beside another drive
// passes.
TEST_F(PreflightTest, TwoSubvolumesOfOneDriveAreTheSameDrive) {
  auto btrfs = TempMount::loop("btrfs", 160);
  auto s1 = TempMount::subvolume(btrfs, "s1");
  auto s2 = TempMount::subvolume(btrfs, "s2");
  test::make_subvolume(s1.path() / "inner");
  fake.reset();  // the new mounts must be in the table

  auto o = options("subvol", &s1);
  test::write_file(card->path() / "subvol/a.mov", "x");
  fs::create_directories(s2.path() / "subvol");
  o.dests.push_back((s2.path() / "subvol").string());
  auto r = preflight(o);
  ASSERT_FALSE(r.plan);
  EXPECT_EQ(r.plan.error(), "two destinations on the same drive (" + o.dests[1] +
                                "). That is not a backup. Use separate drives.");
  EXPECT_TRUE(r.lines.empty());
  o.allow_same_drive = true;
  r = preflight(o);
  EXPECT_TRUE(r.plan) << r.plan.error();

  o.allow_same_drive = false;
  fs::create_directories(s1.path() / "inner/drive");
  fs::create_directories(dest->path() / "subvol");
  o.dests = {(s1.path() / "inner/drive").string(), (dest->path() / "subvol").string()};
  r = preflight(o);
  ASSERT_TRUE(r.plan) << r.plan.error();
  EXPECT_NE(r.plan->dests[0]->device_id, *device_of(s1.path()));
}

// Formatting the card in the camera wipes its whole drive: a destination
// on another partition of the card's disk, or on another subvolume of the
// card's btrfs, is refused like one on the card itself, whatever the
// options allow. A destination on another disk still passes.
TEST_F(PreflightTest, DestinationOnTheCardsOwnDriveIsOnTheCard) {
  test::PartitionedDisk disk({40, 48}, "ext4");
  auto part1 = disk.mount(1);
  auto part2 = disk.mount(2);
  auto btrfs = TempMount::loop("btrfs", 160);
  auto s1 = TempMount::subvolume(btrfs, "s1");
  auto s2 = TempMount::subvolume(btrfs, "s2");
  fake.reset();  // the new mounts must be in the table
  struct Case {
    const char* name;
    const TempMount& card;
    const TempMount& dest;
  };
  const Case cases[] = {
      {"another partition of the card's disk", part1, part2},
      {"another subvolume of the card's btrfs", s1, s2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_file(c.card.path() / "DCIM/a.mov", "x");
    fs::create_directories(c.dest.path() / "drive");
    JobOptions o;
    o.source = c.card.path().string();
    o.dests = {(dest->path() / "own").string(), (c.dest.path() / "drive").string()};
    fs::create_directories(o.dests[0]);
    o.roll = "A001";
    o.project = "Show";
    o.date = "2024-05-01";
    o.min_copies = 1;
    o.allow_same_drive = true;
    o.allow_internal = true;
    auto r = preflight(o);
    ASSERT_FALSE(r.plan);
    EXPECT_EQ(r.plan.error(), "destination " + o.dests[1] + " is on the card itself.");
    EXPECT_TRUE(r.lines.empty());
    o.dests.pop_back();
    r = preflight(o);
    EXPECT_TRUE(r.plan) << r.plan.error();
  }
}

// A ledger line (the logs folder may sit on a shared drive) whose verified
// copy is the card itself is no copy: not its own folder, nor the card
// reached through ".." or a link, nor a folder on the card's file system or
// on another partition of the card's disk. Such a card is not called
// offloaded; a true copy on another drive still makes it so.
TEST_F(PreflightTest, ACopyThatIsTheCardItselfIsNoCopy) {
  test::PartitionedDisk disk({40, 48}, "ext4");
  auto part1 = disk.mount(1);
  auto part2 = disk.mount(2);
  fake.reset();  // the new mounts must be in the table
  const fs::path card_dir = part1.path() / "CARD";
  test::write_file(card_dir / "DCIM/C0001.MOV", test::pattern_bytes(300000, 1));
  test::write_file(card_dir / "DCIM/C0001.XML", "<clip/>");
  const std::string fp = card_id(card_dir);
  auto copy_of_card = [&](const fs::path& at) {
    fs::create_directories(at.parent_path());
    fs::copy(card_dir, at, fs::copy_options::recursive);
    return at.string();
  };
  fs::create_directories(dest->path() / "links");
  fs::create_directory_symlink(card_dir, dest->path() / "links/CARD");

  struct Case {
    const char* name;
    std::string copy;
    bool offloaded;
  };
  const Case cases[] = {
      {"the card's own folder", card_dir.string(), false},
      {"the card through ..", (card_dir / "DCIM/../../CARD").string(), false},
      {"a link to the card", (dest->path() / "links/CARD").string(), false},
      {"a folder beside the card", copy_of_card(part1.path() / "Show/2024-05-01/A001"), false},
      {"a folder on another partition of the card's disk", copy_of_card(part2.path() / "Show/2024-05-01/A001"),
       false},
      {"a copy on another drive", copy_of_card(dest->path() / "self/Show/2024-05-01/A001"), true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json entry = ledger_entry(fp, "Show", "A001");
    entry["dests"] = {c.copy};
    use_ledger(tmp.path() / ("self-logs" + std::to_string(++n)), {entry});
    auto o = options("self" + std::to_string(n));
    o.source = card_dir.string();
    o.roll = "A002";
    auto r = preflight(o);
    if (c.offloaded) {
      ASSERT_FALSE(r.plan);
      EXPECT_NE(r.plan.error().find("already offloaded"), std::string::npos) << r.plan.error();
    } else {
      EXPECT_TRUE(r.plan) << r.plan.error();
    }
  }
}

// Tools for the drives the next tests make: FUSE, exfat-fuse, ntfs-3g.
bool fuse_tools(std::string_view tools) {
  return ::access("/dev/fuse", R_OK | W_OK) == 0 &&
         test::run_command("for t in " + std::string(tools) + "; do command -v $t >/dev/null || exit 1; done")
                 .status == 0;
}

// An NTFS image on a tmpfs of its own, served by ntfs-3g with the options
// desktop mounters give it.
struct NtfsDrive {
  NtfsDrive() : holder(TempMount::image_holder(128)) {
    const fs::path image = holder.path() / "ntfs.img";
    auto made = test::run_command("truncate -s 128M " + test::shell_quote(image.string()) + " && mkntfs -q -Q -F " +
                                  test::shell_quote(image.string()) + " 2>&1");
    if (made.status != 0) throw std::runtime_error(made.out);
    drive.emplace(TempMount::of_image(image, "ntfs-3g", "windows_names"));
  }
  TempMount holder;
  std::optional<TempMount> drive;
};

// A drive image or an overlay is on the drive that holds it: with the
// image on the first destination's drive it is that drive, with the image
// on the card's drive it goes when the card is formatted. An image on a
// drive of its own passes.
TEST_F(PreflightTest, ImagesAndOverlaysAreOnTheDriveBelowThem) {
  // Each drive that a plan passes on holds the card and 64 MB of room.
  auto first = TempMount::loop("ext4", 192);
  auto on_first = TempMount::loop_at(first.path() / "second.img", "ext4", 16);
  auto on_card = TempMount::loop_at(card->path() / "backup.img", "ext4", 16);
  auto apart = TempMount::loop("ext4", 128);
  auto lower = TempMount::tmpfs(1 << 20);
  fs::create_directories(first.path() / "up");
  fs::create_directories(first.path() / "work");
  fs::create_directories("/mnt/tirn-overlay");
  const std::string layers = "lowerdir=" + lower.path().string() + ",upperdir=" + (first.path() / "up").string() +
                             ",workdir=" + (first.path() / "work").string();
  ASSERT_EQ(::mount("overlay", "/mnt/tirn-overlay", "overlay", 0, layers.c_str()), 0) << layers;
  // A btrfs over two devices lies on both: one image on a drive of its own,
  // the other on the first drive.
  auto holder = TempMount::image_holder(128);
  test::SpreadBtrfs spread({holder.path() / "one.img", first.path() / "two.img"}, 128);
  fake.reset();  // the new mounts must be in the table
  struct Case {
    const char* name;
    fs::path second;
    std::optional<std::string> want;  // none: the plan passes
  };
  const Case cases[] = {
      {"an image stored on the first drive", on_first.path(), "two destinations on the same drive ({}). That is "
                                                               "not a backup. Use separate drives."},
      {"a btrfs with a device whose image is on the first drive", spread.path(),
       "two destinations on the same drive ({}). That is not a backup. Use separate drives."},
      {"an overlay whose upper folder is on the first drive", "/mnt/tirn-overlay",
       "two destinations on the same drive ({}). That is not a backup. Use separate drives."},
      {"an image stored on the card's drive", on_card.path(), "destination {} is on the card itself."},
      {"an image on a drive of its own", apart.path(), std::nullopt},
  };
  auto o = options("images", &first);
  test::write_file(card->path() / "images/DCIM/a.mov", "x");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    o.dests.resize(1);
    o.dests.push_back(c.second.string());
    auto r = preflight(o);
    if (!c.want) {
      EXPECT_TRUE(r.plan) << r.plan.error();
      continue;
    }
    ASSERT_FALSE(r.plan);
    EXPECT_EQ(r.plan.error(), fmt::format(fmt::runtime(*c.want), o.dests[1]));
  }
  ::umount2("/mnt/tirn-overlay", MNT_DETACH);
}

// A drive image kept on the computer's own disk is that disk, whatever
// device the image's file system gets.
TEST_F(PreflightTest, AnImageKeptOnTheComputersOwnDiskIsThatDisk) {
  auto image = TempMount::loop_at(tmp.path() / "drive.img", "ext4", 128);  // sparse
  fake.reset();
  auto o = options("own", &image);
  test::write_file(card->path() / "own/a.mov", "x");
  auto r = preflight(o);
  ASSERT_FALSE(r.plan);
  // It says what is mounted there: a drive is, but it is no external one.
  auto vol = volume_for_path(o.dests[0]);
  ASSERT_TRUE(vol && vol->device);
  EXPECT_EQ(r.plan.error(), o.dests[0] + " is on " + vol->name + " (ext4 on " + *vol->device +
                                "), which is kept on this computer's own disk: not an external drive.");
  o.allow_internal = true;
  r = preflight(o);
  EXPECT_TRUE(r.plan) << r.plan.error();
}

// Two copies written into one folder are one copy, even where the options
// let two destinations share a drive: the folder reached again through a
// bind mount, or named again in other letter case on a drive that ignores
// case. Names that differ in case on a drive that keeps case are two
// folders.
TEST_F(PreflightTest, TwoDestinationsIntoOneFolderAreRefused) {
  fake.reset();
  fs::create_directories(dest->path() / "same/drive");
  fs::create_directories("/mnt/tirn-bind");
  ASSERT_EQ(::mount((dest->path() / "same").c_str(), "/mnt/tirn-bind", nullptr, MS_BIND, nullptr), 0);
  fs::create_directories(dest->path() / "same/drive/Show");  // the deepest existing folder is deeper
  fs::create_directories(dest->path() / "case/copyA");
  fs::create_directories(dest->path() / "case/COPYA");
  std::optional<TempMount> exfat;
  if (fuse_tools("mkfs.exfat mount.exfat-fuse")) {
    exfat.emplace(TempMount::loop("exfat-fuse", 160, "EXF"));
    fs::create_directories(exfat->path() / "copyA");
    fs::create_directories(exfat->path() / "copyB");
  }
  struct Case {
    const char* name;
    std::vector<fs::path> dests;
    bool refused;
  };
  std::vector<Case> cases = {
      {"a bind mount of the drive folder", {dest->path() / "same/drive", "/mnt/tirn-bind/drive"}, true},
      {"a bind mount of the drive's parent", {"/mnt/tirn-bind", dest->path() / "same"}, true},
      {"case twins on a drive that keeps case", {dest->path() / "case/copyA", dest->path() / "case/COPYA"}, false},
  };
  if (exfat) {
    cases.push_back({"case twins on exfat-fuse", {exfat->path() / "copyA", exfat->path() / "COPYA"}, true});
    cases.push_back({"two folders on exfat-fuse", {exfat->path() / "copyA", exfat->path() / "copyB"}, false});
  } else {
    std::cout << "[  SKIPPED ] the exfat-fuse cases: needs /dev/fuse, exfatprogs and exfat-fuse\n";
  }
  auto o = options("twice");
  test::write_file(card->path() / "twice/a.mov", "x");
  o.allow_same_drive = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    o.dests = {c.dests[0].string(), c.dests[1].string()};
    auto r = preflight(o);
    if (!c.refused) {
      EXPECT_TRUE(r.plan) << r.plan.error();
      continue;
    }
    ASSERT_FALSE(r.plan);
    EXPECT_EQ(r.plan.error(), "two destinations lead to the same folder (" + o.dests[1] +
                                  "). That is not a backup. Use separate drives.");
  }
  ::umount2("/mnt/tirn-bind", MNT_DETACH);
}

// The names Windows keeps for devices: is_device_name says of each what a
// real ntfs-3g drive mounted with windows_names does, and such a name on
// the card, or as the roll, is refused before copying for NTFS and for a
// FUSE block drive whose device cannot be read (it may be NTFS), naming
// the drive and the file. exfat-fuse takes them, and so does the preflight.
TEST_F(PreflightTest, NamesTheDriveRefusesAreRefused) {
  if (!fuse_tools("mkntfs ntfs-3g")) GTEST_SKIP() << "needs /dev/fuse and ntfs-3g";
  NtfsDrive ntfs;
  const fs::path n = ntfs.drive->path();
  for (const char* name : {"CON", "con", "Aux.WAV", "aux.tar.gz", "COM1.txt", "lpt9", "NUL", "prn.x", "COM0",
                           "LPT10", "CONX", "AUX .WAV", "CLOCK$", "CONIN$", "xAUX", "COM\u00b9"}) {
    const bool taken = ::mkdir((n / name).c_str(), 0755) == 0;
    EXPECT_EQ(is_device_name(name), !taken) << name << ": " << (taken ? "taken" : std::strerror(errno));
  }

  auto gone = TempMount::ntfs_through_gone_node(32);
  std::optional<TempMount> exfat;
  if (fuse_tools("mkfs.exfat mount.exfat-fuse")) exfat.emplace(TempMount::loop("exfat-fuse", 128, "EXF"));
  fake.reset();
  const std::string ntfs_name = n.filename().string(), gone_name = gone.path().filename().string();
  struct Case {
    const char* name;
    std::vector<std::string> card_files;
    const TempMount* drive;
    std::string roll;
    std::optional<std::string> want;
  };
  std::vector<Case> cases = {
      {"a file", {"DCIM/AUX.WAV", "DCIM/A.WAV"}, &*ntfs.drive, "A001",
       ntfs_name + " (NTFS) can't hold this name from the card, which Windows keeps for a device: DCIM/AUX.WAV"},
      {"a folder", {"con/a.mov"}, &*ntfs.drive, "A001",
       ntfs_name + " (NTFS) can't hold this name from the card, which Windows keeps for a device: con/a.mov"},
      {"the roll", {"a.mov"}, &*ntfs.drive, "COM1",
       ntfs_name + " (NTFS) can't hold the --roll name COM1: Windows keeps that name for a device."},
      {"a drive whose device cannot be read", {"COM1.txt"}, &gone, "A001",
       gone_name + " (fuseblk) can't hold this name from the card, which Windows keeps for a device: COM1.txt"},
      {"names NTFS takes", {"AUX .WAV", "CONX/COM0.mov", "LPT10"}, &*ntfs.drive, "A001", std::nullopt},
  };
  if (exfat) {
    for (const char* name : {"AUX.WAV", "CON", "COM1.txt"})
      EXPECT_EQ(::mkdir((exfat->path() / name).c_str(), 0755), 0) << name << ": " << std::strerror(errno);
    cases.push_back({"exfat-fuse", {"DCIM/AUX.WAV", "CON/a.mov", "COM1.txt"}, &*exfat, "LPT1", std::nullopt});
  } else {
    std::cout << "[  SKIPPED ] the exfat-fuse case: needs exfatprogs and exfat-fuse\n";
  }
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = fmt::format("names{}", i++);
    auto o = options(folder, c.drive);
    o.roll = c.roll;
    for (const auto& f : c.card_files) test::write_file(card->path() / folder / f, "x");
    auto r = preflight(o);
    if (!c.want) {
      EXPECT_TRUE(r.plan) << r.plan.error();
      continue;
    }
    ASSERT_FALSE(r.plan);
    EXPECT_EQ(r.plan.error(), *c.want);
  }
}

// A card whose own ASC MHL history cannot be continued would have every
// copy fail at the very end, when its generation is added: it is refused
// before anything is written, naming the history and why. A history that
// can be continued, or an empty history folder, passes.
TEST_F(PreflightTest, CardHistoryThatCannotBeContinuedIsRefused) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& card)> make;
    std::function<std::string(const fs::path& card)> why;  // empty: the card passes
  };
  const std::string generation = "ascmhl/0001_A001_2024-05-01_100000Z.mhl";
  const Case cases[] = {
      {"generations without a chain",
       [&](const fs::path& c) { test::write_file(c / generation, "<hashlist/>"); },
       [](const fs::path& c) { return display_path(c / "ascmhl") + " holds generations but no chain file"; }},
      {"a chain that is not text",
       [&](const fs::path& c) {
         test::write_file(c / generation, "<hashlist/>");
         test::write_file(c / "ascmhl/ascmhl_chain.xml", "\xff\xfe<ascmhldirectory>");
       },
       [](const fs::path& c) {
         return "the chain " + display_path(c / "ascmhl/ascmhl_chain.xml") + " is not UTF-8 text";
       }},
      {"a chain that is a folder",
       [&](const fs::path& c) { fs::create_directories(c / "ascmhl/ascmhl_chain.xml"); },
       [](const fs::path& c) {
         return "the chain " + display_path(c / "ascmhl/ascmhl_chain.xml") + " cannot be read (";
       }},
      {"a file named ascmhl", [](const fs::path& c) { test::write_file(c / "ascmhl", "x"); },
       [](const fs::path& c) { return display_path(c / "ascmhl") + " is not a folder"; }},
      {"an empty history folder", [](const fs::path& c) { fs::create_directories(c / "ascmhl"); }, nullptr},
      {"a history that continues",
       [](const fs::path& c) {
         std::vector<HashEntry> files{{"DCIM/a.mov", 1, 0, "0000000000000000", "original"}};
         ASSERT_TRUE(write_generation(c, HashAlgorithm::xxh64, files, {"DCIM"}, "transfer", "", ""));
       },
       nullptr},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = options("hist" + std::to_string(++n));
    const fs::path card_folder = o.source;
    test::write_file(card_folder / "DCIM/a.mov", "x");
    c.make(card_folder);
    auto r = preflight(o);
    if (!c.why) {
      EXPECT_TRUE(r.plan) << r.plan.error();
      continue;
    }
    ASSERT_FALSE(r.plan);
    const std::string start = "the card's ASC MHL history cannot be continued: " + c.why(card_folder);
    EXPECT_EQ(r.plan.error().substr(0, start.size()), start) << r.plan.error();
    EXPECT_TRUE(r.plan.error().ends_with(
        ". No copy of this card could be given its report; nothing was copied."))
        << r.plan.error();
    EXPECT_FALSE(fs::exists(roll_dir(o))) << "nothing is written";
  }
}

// A folder named "ascmhl" is an ASC MHL history's, which no generation
// lists: a card file in one that holds no history, or named so, is refused
// by name; the card's own history folder goes whole with the copy, what in
// it is no part of the history named. To a drive that ignores letter case
// (exFAT), "ASCMHL" is the copy's history folder itself.
TEST_F(PreflightTest, CardFilesInFoldersNamedAsHistoriesAreCopiedWithTheirHistoryOrRefused) {
  std::optional<TempMount> exfat;
  if (TempMount::can_make("exfat-fuse")) exfat.emplace(TempMount::loop("exfat-fuse", 64, "EXF"));
  else std::cout << "[  SKIPPED ] the exFAT cases: needs /dev/fuse, exfatprogs and exfat-fuse\n";
  fake.reset();
  // The refusal names the file, and the folder to rename on the card.
  auto way_forward = [](const std::string& folder) {
    return fmt::format(
        "Nothing was copied; do not format this card. To offload it, rename {} on the card (for example to "
        "\"{}-notes\"; a card locked against writing must be unlocked for it) and start the offload again: every "
        "file is then copied, verified and listed in each copy's history.",
        folder, folder);
  };
  auto no_history = [&](const std::string& path, const std::string& folder) {
    return fmt::format(
        "the card holds {}, in or named as a folder \"ascmhl\" that holds no ASC MHL history: ASC MHL tools take "
        "such a folder for their own, so no copy's history could list it. {}",
        path, way_forward(folder));
  };
  auto broken = [&](const std::string& folder) {
    return fmt::format(
        "the card holds the folder {}, named \"ascmhl\" though it holds no ASC MHL history: ASC MHL tools take "
        "such a folder for a history, and each copy's for a broken one. {}",
        folder, way_forward(folder));
  };
  auto merges = [&](const std::string& path) {
    return fmt::format("{} (ExFAT) does not tell letter case apart, and to it {} on the card is the ASC MHL history "
                       "folder \"ascmhl\": it would merge with the history of each copy. Copy this card to drives "
                       "that tell case apart.",
                       exfat ? exfat->path().filename().string() : std::string(), path);
  };
  struct Case {
    const char* name;
    std::vector<std::string> card_files;
    bool card_history = false;
    const TempMount* drive = nullptr;  // the case-sensitive tmpfs when none
    std::optional<std::string> want;   // the refusal; none: the plan stands
    std::optional<std::string> warned = std::nullopt;
    std::vector<std::string> card_folders = {};  // empty folders
  };
  std::vector<Case> cases = {
      {"an ascmhl that holds no history", {"ascmhl/C0004.MP4.tirndit-tmp"}, false, nullptr,
       no_history("ascmhl/C0004.MP4.tirndit-tmp", "ascmhl")},
      {"a folder in it", {"ascmhl/KEEP.tirndit-tmp/C0005.MP4"}, false, nullptr,
       no_history("ascmhl/KEEP.tirndit-tmp/C0005.MP4", "ascmhl")},
      {"an ascmhl further down", {"DCIM/ascmhl/C0006.MP4.tirndit-tmp"}, false, nullptr,
       no_history("DCIM/ascmhl/C0006.MP4.tirndit-tmp", "DCIM/ascmhl")},
      {"a lock file of data", {"DCIM/ascmhl/.tirndit-lock"}, false, nullptr,
       no_history("DCIM/ascmhl/.tirndit-lock", "DCIM/ascmhl")},
      {"a file named ascmhl further down", {"DCIM/ascmhl"}, false, nullptr, no_history("DCIM/ascmhl", "DCIM/ascmhl")},
      {"an empty ascmhl further down", {}, false, nullptr, broken("DCIM/ascmhl"), std::nullopt, {"DCIM/ascmhl"}},
      {"an empty ascmhl at the top, which the copy's history takes", {}, false, nullptr, std::nullopt, std::nullopt,
       {"ascmhl/empty"}},
      {"the card's own history", {"ascmhl/C0004.MP4.tirndit-tmp", "ascmhl/KEEP.tirndit-tmp/C0005.MP4"}, true,
       nullptr, std::nullopt,
       "  2 file(s) in the card's ASC MHL history folders are no part of the history: copied as they are, but no "
       "ASC MHL history lists them: ascmhl/C0004.MP4.tirndit-tmp, ascmhl/KEEP.tirndit-tmp/C0005.MP4"},
      {"other letters on a drive that tells them apart", {"ASCMHL/notes.txt", "DCIM/AscMhl"}, false, nullptr,
       std::nullopt},
  };
  if (exfat) {
    cases.push_back({"a folder in other letters on exFAT", {"ASCMHL/notes.txt"}, false, &*exfat,
                     merges("ASCMHL/notes.txt")});
    cases.push_back({"a file in other letters on exFAT", {"DCIM/a.mov", "ASCMHL"}, false, &*exfat, merges("ASCMHL")});
    cases.push_back({"further down on exFAT", {"DCIM/AscMhl/x.txt"}, true, &*exfat, merges("DCIM/AscMhl/x.txt")});
    cases.push_back({"the card's own history on exFAT", {"DCIM/a.mov"}, true, &*exfat, std::nullopt});
  }
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = fmt::format("hf{}", i++);
    auto o = options(folder, c.drive);
    const fs::path card_folder = o.source;
    test::write_file(card_folder / "CLIPS/a.mov", "x");
    if (c.card_history) {
      std::vector<HashEntry> files{{"CLIPS/a.mov", 1, 0, "0000000000000000", "original"}};
      ASSERT_TRUE(write_generation(card_folder, HashAlgorithm::xxh64, files, {"CLIPS"}, "transfer", "", ""));
    }
    for (const auto& f : c.card_files) test::write_file(card_folder / f, "data");
    for (const auto& f : c.card_folders) fs::create_directories(card_folder / f);
    auto r = preflight(o);
    if (c.want) {
      ASSERT_FALSE(r.plan) << texts(r.lines);
      EXPECT_EQ(r.plan.error(), *c.want);
      continue;
    }
    ASSERT_TRUE(r.plan) << r.plan.error();
    if (c.warned) {
      EXPECT_NE(std::find(r.lines.begin(), r.lines.end(), Line(Style::warn, *c.warned)), r.lines.end())
          << texts(r.lines);
    }
  }
}

TEST_F(PreflightTest, AgainSkipsBothLedgerTests) {
  auto o = options("again");
  test::write_file(card->path() / "again/a.mov", "x");
  const std::string fp = card_id(card->path() / "again");
  use_ledger(tmp.path() / "logs", {ledger_entry(fp, "Show", "A000"), ledger_entry("ffffffffffffffff", "Show", "A001"),
                                   ledger_entry(fp, "Other", "B001")});
  auto r = preflight(o);
  ASSERT_FALSE(r.plan);
  // The earlier offloads are listed before the refusal, in ledger order.
  ASSERT_GE(r.lines.size(), 6u);
  std::vector<Line> tail(r.lines.end() - 3, r.lines.end());
  EXPECT_EQ(texts(tail), texts({{Style::warn, "A card with the same file names, sizes and times was already "
                                               "offloaded and verified:"},
                                {Style::plain, "  Show/A000 at 2024-05-01 10:00:00 -> /drive/Show/2024-05-01/A000"},
                                {Style::plain, "  Other/B001 at 2024-05-01 10:00:00 -> /drive/Other/2024-05-01/B001"}}));
  o.again = true;
  r = preflight(o);
  EXPECT_TRUE(r.plan) << r.plan.error();
}

// Cards alike in names, sizes and times are told apart by their bytes held
// against a verified copy of the earlier offload: the card whose bytes match
// is refused as offloaded, with what was compared; another card passes
// (under a roll of its own), naming the file that differs, wherever in
// whichever file its one byte differs; without a readable copy the refusal
// says only what it compared.
TEST_F(PreflightTest, CardsAlikeInListingAreToldApartByTheirBytes) {
  // Two clips with a few MiB, smaller clips, sound and a side file: a card
  // the comparison's budget reads whole.
  const std::vector<std::pair<std::string, std::size_t>> files = {
      {"CLIP/C0001.MOV", 4u << 20}, {"CLIP/C0002.MOV", 3u << 20}, {"CLIP/C0003.WAV", 200000},
      {"CLIP/C0004.WAV", 100000},   {"CLIP/INFO.XML", 10},        {"CLIP/C0005.MOV", 400000},
      {"CLIP/C0006.MOV", 300000}};
  // Each card is the first card with one byte changed (none for the first).
  auto make_card = [&](const std::string& name, std::optional<std::pair<std::size_t, std::size_t>> change) {
    const fs::path root = card->path() / name;
    for (std::size_t i = 0; i < files.size(); ++i) {
      std::string bytes(files[i].second, '\0');
      for (std::size_t j = 0; j < bytes.size(); ++j) bytes[j] = static_cast<char>((j * 7 + i) % 251);
      if (change && change->first == i) bytes[change->second] ^= 0x5a;
      test::write_file(root / files[i].first, bytes);
      set_times(root / files[i].first, 1700000000 + static_cast<std::int64_t>(i), 0);
    }
    return root;
  };
  const fs::path first = make_card("alike-first", std::nullopt);
  // Where the cards differ, and the file that holds it.
  const std::map<std::string, std::pair<fs::path, std::string>> cards = {
      {"first", {first, ""}},
      {"middle of a clip", {make_card("alike-middle", std::pair{std::size_t{0}, std::size_t{2} << 20}), "CLIP/C0001.MOV"}},
      {"last byte of a clip",
       {make_card("alike-end", std::pair{std::size_t{1}, (std::size_t{3} << 20) - 1}), "CLIP/C0002.MOV"}},
      {"a small file", {make_card("alike-small", std::pair{std::size_t{3}, std::size_t{50000}}), "CLIP/C0004.WAV"}},
      {"the side file", {make_card("alike-xml", std::pair{std::size_t{4}, std::size_t{9}}), "CLIP/INFO.XML"}},
      {"the fifth-largest clip",
       {make_card("alike-fifth", std::pair{std::size_t{2}, std::size_t{100000}}), "CLIP/C0003.WAV"}},
      // Between the largest clip's first 768 KiB and the window about its middle.
      {"the largest clip at 1 MiB",
       {make_card("alike-between", std::pair{std::size_t{0}, std::size_t{1} << 20}), "CLIP/C0001.MOV"}}};
  const std::string fp = card_id(first);
  for (const auto& [name, card] : cards) ASSERT_EQ(card_id(card.first), fp) << name << ": alike in what the identity reads";

  // The verified copy of the first card, and one of another card alike.
  const fs::path copy = dest->path() / "copies/Show/2024-05-01/A001";
  const fs::path other_copy = dest->path() / "copies/Show/2024-05-01/A009";
  fs::create_directories(copy.parent_path());
  fs::copy(first, copy, fs::copy_options::recursive);
  fs::copy(cards.at("middle of a clip").first, other_copy, fs::copy_options::recursive);
  const std::string offloaded =
      "this card was already offloaded: its file names, sizes and times match the ledger's, and its bytes match "
      "the verified copy in " + copy.string() + " (all 7 files whole). Re-run with --again to copy it again anyway.";
  const std::string unread =
      "a card with the same file names, sizes and times was already offloaded; no verified copy of it could be "
      "read to compare bytes with. Plug in a drive that holds one to tell, or re-run with --again to copy it again "
      "anyway.";
  const std::string other_roll = "roll A001 was already used for a DIFFERENT card in Show. Pick the next roll name.";

  struct Case {
    std::string card;
    std::vector<std::string> copies;  // the verified copies of the earlier offload, roll A001
    std::string roll;
    std::string error;  // empty: a plan
    std::string heading;
  };
  const std::string gone = (dest->path() / "unplugged/Show/2024-05-01/A001").string();
  const std::vector<Case> cases = {
      {"first", {copy.string()}, "A002", offloaded, "This card was already offloaded and verified:"},
      {"first", {other_copy.string(), copy.string()}, "A002", offloaded, "This card was already offloaded and verified:"},
      {"middle of a clip", {copy.string()}, "A002", "", ""},
      {"last byte of a clip", {copy.string()}, "A002", "", ""},
      {"a small file", {copy.string()}, "A002", "", ""},
      {"the side file", {copy.string()}, "A002", "", ""},
      {"the fifth-largest clip", {copy.string()}, "A002", "", ""},
      {"the largest clip at 1 MiB", {copy.string()}, "A002", "", ""},
      {"last byte of a clip", {copy.string()}, "A001", other_roll, ""},
      {"middle of a clip", {gone}, "A002", unread,
       "A card with the same file names, sizes and times was already offloaded and verified:"},
      {"middle of a clip", {gone, copy.string()}, "A002", "", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.card + " against " + fmt::to_string(fmt::join(c.copies, ", ")) + ", roll " + c.roll);
    json entry = ledger_entry(fp, "Show", "A001");
    entry["dests"] = c.copies;
    entry["verified"] = c.copies;
    use_ledger(tmp.path() / ("alike-logs" + std::to_string(++n)), {entry});
    auto o = options("alike" + std::to_string(n));
    o.source = cards.at(c.card).first.string();
    o.roll = c.roll;
    auto r = preflight(o);
    if (c.error.empty()) {
      EXPECT_TRUE(r.plan) << r.plan.error();
      const std::string told = "  a card with the same file names, sizes and times went to " + copy.string() +
                               "; its " + cards.at(c.card).second + " holds other bytes there, so this is another card";
      EXPECT_NE(texts(r.lines).find("dim: " + told + "\n"), std::string::npos) << texts(r.lines);
      continue;
    }
    ASSERT_FALSE(r.plan);
    EXPECT_EQ(r.plan.error(), c.error);
    if (!c.heading.empty()) {
      EXPECT_NE(texts(r.lines).find("warn: " + c.heading + "\n"), std::string::npos) << texts(r.lines);
    }
    EXPECT_EQ(texts(r.lines).find("exact"), std::string::npos) << texts(r.lines);
  }
}

// A user who may not open the drives' devices tells two cards alike in
// listing apart by their bytes as root does: cards and copy on disk images
// of their own, the preflight run by "nobody". The card whose side file
// differs is not the offloaded one; the offloaded card is.
TEST_F(PreflightTest, CardsAlikeInListingAreToldApartByAUserWhoCannotOpenTheDrives) {
  if (test::run_command("command -v setpriv").status != 0) GTEST_SKIP() << "needs setpriv";
  auto card_a = TempMount::loop("ext4", 24);
  auto card_b = TempMount::loop("ext4", 24);
  auto copies = TempMount::loop("ext4", 24);
  auto open_to_all = TempMount::tmpfs(std::uint64_t{256} << 20);
  fake.reset();  // the new mounts must be in the table
  ::chmod("/mnt", 0755);
  // Four clips and the side file of one of them.
  for (const auto* card : {&card_a, &card_b}) {
    fs::remove_all(card->path() / "lost+found");
    for (std::uint32_t i = 1; i <= 4; ++i) {
      const fs::path clip = card->path() / fmt::format("CLIP/C000{}.MOV", i);
      test::write_file(clip, test::pattern_bytes((1 << 20) + i * 1000, i));
      set_times(clip, 1700000000, 0);
    }
    test::write_file(card->path() / "CLIP/C0001.XML", card == &card_a ? "<take n=\"1\"/>" : "<take n=\"2\"/>");
    set_times(card->path() / "CLIP/C0001.XML", 1700000000, 0);
  }
  const std::string fp = card_id(card_a.path());
  ASSERT_EQ(card_id(card_b.path()), fp);
  const fs::path copy = copies.path() / "Show/2024-05-01/A001";
  fs::create_directories(copy.parent_path());
  fs::copy(card_a.path(), copy, fs::copy_options::recursive);
  json entry = ledger_entry(fp, "Show", "A001");
  entry["dests"] = {copy.string()};
  const fs::path logs = open_to_all.path() / "logs";
  use_ledger(logs, {entry});
  // The probe, from where the user can run it.
  const fs::path probe = open_to_all.path() / "core-probe";
  fs::copy_file(TIRN_PROBE, probe);
  fs::create_directories(open_to_all.path() / "drive");

  struct Case {
    const char* what;
    const TempMount& card;
    std::string error;  // empty: a plan
  };
  const Case cases[] = {
      {"the offloaded card", card_a,
       "this card was already offloaded: its file names, sizes and times match the ledger's, and its bytes match the "
       "verified copy in " + copy.string() + " (all 5 files whole). Re-run with --again to copy it again anyway."},
      {"another card alike", card_b, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path opts = open_to_all.path() / "opts.json";
    test::write_file(opts, json{{"source", c.card.path().string()},
                                {"dests", {(open_to_all.path() / "drive").string()}},
                                {"roll", "A002"},
                                {"project", "Show"},
                                {"date", "2024-05-01"},
                                {"min_copies", 1}}
                               .dump());
    auto r = test::run_command("TIRN_DIT_LOGS=" + test::shell_quote(logs.string()) +
                               " setpriv --reuid=nobody --regid=nogroup --clear-groups " +
                               test::shell_quote(probe.string()) + " preflight " + test::shell_quote(opts.string()));
    auto last = r.out.substr(0, r.out.find_last_not_of('\n') + 1);
    const json outcome = json::parse(last.substr(last.find_last_of('\n') + 1), nullptr, false);
    if (c.error.empty()) {
      EXPECT_TRUE(outcome.contains("result")) << r.out;
      EXPECT_NE(r.out.find("its CLIP/C0001.XML holds other bytes there, so this is another card"), std::string::npos)
          << r.out;
    } else {
      EXPECT_EQ(outcome.value("error", ""), c.error) << r.out;
    }
  }
}

// A roll folder that needs clearing is listed and its files count as free
// space; the free-space rule passes a drive with exactly the bytes needed.
TEST_F(PreflightTest, SpaceBoundaryAndRetryCredit) {
  std::int64_t b = 1000000;
  while (space_needed(b, 1) % 4096 != 0) ++b;
  const std::int64_t needed = space_needed(b, 1);
  auto exact = TempMount::tmpfs(static_cast<std::uint64_t>(needed));
  fake.reset();  // the new mount must be in the table

  auto o = options("space", &exact);
  sparse_file(card->path() / "space/clip.mov", static_cast<std::uintmax_t>(b));
  auto r = preflight(o);
  ASSERT_TRUE(r.plan) << r.plan.error();
  ASSERT_EQ(r.plan->dests[0]->volume.free, static_cast<std::uint64_t>(needed));

  sparse_file(card->path() / "space/clip.mov", static_cast<std::uintmax_t>(b + 1));
  r = preflight(o);
  ASSERT_FALSE(r.plan);
  EXPECT_EQ(r.plan.error(), exact.path().filename().string() + " has " + human_size(needed) +
                                " free and needs " + human_size(space_needed(b + 1, 1)) +
                                ". Switch to the next drive.");

  // An unfinished attempt of 8192 bytes takes two pages of the drive, and
  // its record of attempts, written anew by the retry, one more.
  sparse_file(card->path() / "space/clip.mov", static_cast<std::uintmax_t>(b));
  test::write_file(roll_dir(o) + "/clip.mov.tirndit-partial", std::string(8192, 'p'));
  record_attempt(o);
  r = preflight(o);
  ASSERT_FALSE(r.plan);
  EXPECT_NE(r.plan.error().find("unfinished attempt"), std::string::npos);
  o.retry = true;
  r = preflight(o);
  ASSERT_TRUE(r.plan) << r.plan.error();
  EXPECT_EQ(r.plan->retry_clears, std::vector<fs::path>{fs::path(roll_dir(o))});
  EXPECT_EQ(r.plan->dests[0]->volume.free, static_cast<std::uint64_t>(needed - 8192 - 4096));
  EXPECT_TRUE(fs::exists(roll_dir(o) + "/clip.mov.tirndit-partial"));  // nothing removed
}

// What a roll folder holds decides what a retry may take up. What an
// attempt of this computer at this card made, as the folder's record of
// attempts names it, is taken up: the card's files under their names
// with their sizes (kept, to be proven), partial files, its folders, and
// the roll's report set and history, whole or in the making (its copy
// verified; the retry finishes it). What computers leave by themselves
// counts for nothing. Anything else, a card file's name over other bytes
// among it, is never overwritten, with retry or without; the first such
// entry is named.
TEST_F(PreflightTest, RollFolderContentsDecideWhatRetryMayClear) {
  struct Case {
    const char* name;
    std::vector<std::string> extra;  // beside an attempt's own files
    std::string foreign;             // the sentence that names the entry; empty: taken up
    bool verified = false;           // the copy had verified
  };
  const std::vector<Case> cases = {
      {"an attempt's own files", {}, ""},
      {"the record of this card, not in the ledger", {"A001_tirndit.json"}, "", true},
      {"the text report alone", {"A001_report.txt"}, "", true},
      {"the record in the making", {"A001_tirndit.json.tirndit-tmp"}, "", true},
      {"the roll's history", {"ascmhl/"}, "", true},
      {"the roll's history in the making", {"ascmhl.tirndit-tmp/x.mhl", "ascmhl.lock.tirndit-tmp"}, "", true},
      {"files computers leave", {".DS_Store", "A000/._clip.mov", ".Spotlight-V100/x", "Thumbs.db"}, ""},
      {"the record of another roll", {"A000b_tirndit.json"},
       "It holds A000b_tirndit.json, which no offload of this card wrote."},
      {"the operator's notes", {"notes.txt"}, "It holds notes.txt, which no offload of this card wrote."},
      {"a copy made by hand", {"by hand/A000/clip.mov"}, "It holds by hand, which no offload of this card wrote."},
      {"a file in a card folder that the card lacks", {"A000/extra.mov"},
       "It holds A000/extra.mov, which no offload of this card wrote."},
      {"a partial file of another card", {"other.mov.tirndit-partial"},
       "It holds other.mov.tirndit-partial, which no offload of this card wrote."},
      {"a link under a card file's name", {"A000/clip.mov->"},
       "It holds A000/clip.mov, which no offload of this card wrote."},
      {"a folder under a card file's name", {"A000/clip.mov/"},
       "It holds A000/clip.mov, which no offload of this card wrote."},
      {"another card's file under a card file's name", {"A000/clip.mov=xyz"},
       "It holds A000/clip.mov, which is not the card's file of that name (3 bytes, the card's has 1)."},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = fmt::format("roll{}", n++);
    auto o = options(name);
    const fs::path card_dir = card->path() / name;
    test::write_file(card_dir / "A000_tirndit.json", "{}");  // a roll from a shuttle drive
    test::write_file(card_dir / "A000/clip.mov", "x");
    test::write_file(card_dir / "A000/take2.mov", "yy");
    const fs::path roll = roll_dir(o);
    test::write_file(roll / "A000_tirndit.json", "{}");
    test::write_file(roll / "A000/take2.mov.tirndit-partial", "y");
    bool clip_written = false;
    for (const auto& e : c.extra) {
      if (e.ends_with("->")) {
        fs::create_symlink("take2.mov", roll / e.substr(0, e.size() - 2));
      } else if (e.ends_with("/")) {
        fs::create_directories(roll / e);
      } else if (auto eq = e.find('='); eq != std::string::npos) {
        test::write_file(roll / e.substr(0, eq), e.substr(eq + 1));
      } else {
        test::write_file(roll / e, "x");
      }
      clip_written = clip_written || e.starts_with("A000/clip.mov");
    }
    if (!clip_written) test::write_file(roll / "A000/clip.mov", "x");
    record_attempt(o);
    const std::string refused = roll.string() + " already exists and is not empty. Never overwriting.";

    for (bool retry : {false, true}) {
      o.retry = retry;
      auto r = preflight(o);
      if (!c.foreign.empty()) {
        ASSERT_FALSE(r.plan);
        EXPECT_EQ(r.plan.error(), refused + " " + c.foreign);
      } else if (!retry) {
        ASSERT_FALSE(r.plan);
        EXPECT_EQ(r.plan.error(), refused + (c.verified ? " It looks like an unfinished attempt whose copy "
                                                          "verified: re-run with --retry to finish it."
                                                        : " It looks like an unfinished attempt: re-run with "
                                                          "--retry to clear it and start over."));
      } else {
        ASSERT_TRUE(r.plan) << r.plan.error();
        EXPECT_EQ(r.plan->retry_clears, std::vector<fs::path>{roll});
        EXPECT_EQ(r.plan->retry_kept, (std::vector<std::vector<std::string>>{{"A000/clip.mov",
                                                                              "A000_tirndit.json"}}));
      }
    }
    EXPECT_TRUE(fs::exists(roll / "A000/take2.mov.tirndit-partial"));  // the preflight removes nothing
  }
}

// A roll folder the ledger knows as finished is never taken up: a line that
// names it among its verified copies, or a line of this card as this roll
// whose copies stand nowhere it says (the drive mounted under another
// name), where the folder's report names that line's finishing time. A
// folder that holds only what computers leave is as good as empty.
TEST_F(PreflightTest, RollFoldersTheLedgerKnowsAreFinished) {
  auto o = options("fin");
  o.again = true;  // past the ledger's card rule, to the roll folder's
  o.retry = true;
  test::write_file(card->path() / "fin/clip.mov", "x");
  const fs::path roll = roll_dir(o);
  const std::string refused = roll.string() + " already exists and is not empty. Never overwriting.";

  test::write_file(roll / ".DS_Store", "x");
  auto r = preflight(o);
  ASSERT_TRUE(r.plan) << r.plan.error();
  EXPECT_TRUE(r.plan->retry_clears.empty());

  test::write_file(roll / "clip.mov", "x");
  test::write_file(roll / "A001_report.txt", "TIRN DIT OFFLOAD REPORT\nMachine:    " + host_name() +
                                                 "\nFinished:   2024-05-01 10:00:00\n");
  r = preflight(o);
  ASSERT_TRUE(r.plan) << r.plan.error();
  const std::string fingerprint = r.plan->fingerprint;
  auto line = [&](std::vector<std::string> verified, const char* end) {
    return json{{"fingerprint", fingerprint}, {"project", o.project}, {"roll", o.roll}, {"result", "PASS"},
                {"verified", verified}, {"end_local", end}};
  };
  struct Case {
    const char* name;
    json entry;
    bool finished;
  };
  const Case cases[] = {
      {"a line names the folder", line({roll.string()}, "2024-05-02 09:00:00"), true},
      {"this card as this roll, its copy nowhere, at the report's time", line({"/gone/P/A001"}, "2024-05-01 10:00:00"),
       true},
      {"this card as this roll, its copy nowhere, at another time", line({"/gone/P/A001"}, "2024-05-03 10:00:00"),
       false},
      {"this card as this roll, its copy on another drive", line({dest->path().string()}, "2024-05-01 10:00:00"),
       false},
  };
  int k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    use_ledger(tmp.path() / fmt::format("logs-fin{}", k++), {c.entry});
    r = preflight(o);
    if (c.finished) {
      ASSERT_FALSE(r.plan);
      EXPECT_EQ(r.plan.error(), refused);
    } else {
      ASSERT_TRUE(r.plan) << r.plan.error();
    }
  }
  use_ledger(tmp.path() / "logs-fin-none", {});
  test::write_file(roll / "A001_report.txt", "TIRN DIT OFFLOAD REPORT\nMachine:    another-cart\nFinished:   x\n");
  r = preflight(o);
  ASSERT_FALSE(r.plan);
  EXPECT_EQ(r.plan.error(), refused + " It holds a copy reported by another-cart, whose ledger may list it.");
}

// Whose attempt a roll folder holds is its record of attempts' to say, and
// the ledger's lines, which name a folder by its path alone, have no say.
// An attempt of this computer at this card, made for this folder and never
// verified there, left a failed copy: a kept file whose bytes are not the
// card's is copied again, and its partial files go. A record that is not
// this computer's (its machine id, or its attempt missing from this
// computer's records, as on a computer cloned from this one or after the
// logs folder was reset), one made for another folder, or none at all,
// takes up nothing: a kept file of other bytes ends the job, and a partial
// file refuses the folder, named with the cause. A record of another card
// refuses it as another card's roll.
TEST_F(PreflightTest, TheRecordsSayWhoseAttemptARollFolderHolds) {
  const std::string other_card = "ffffffffffffffff";
  struct Case {
    const char* name;
    bool recorded = true;                          // a record is there
    std::function<void(AttemptRecord&)> change;    // of the record
    bool in_records = true;                        // its id in this computer's records
    bool verified = false;                         // its report set is there, naming it
    bool unverified;                               // what the plan says
    std::string not_ours;                          // why a partial file refuses; empty: it goes
  };
  const std::string mine = "which no record of an attempt of this computer at this card names";
  const Case cases[] = {
      {"no record", false, {}, true, false, false, mine},
      {"this computer's attempt", true, {}, true, false, true, ""},
      {"this computer's attempt, its copy verified", true, {}, true, true, false, ""},
      {"an attempt this computer's records do not list", true, {}, false, false, false,
       "from an attempt recorded by " + host_name() + " that this computer's records do not list"},
      {"an attempt of another computer", true, [](AttemptRecord& r) { r.machine_id = std::string(32, '0'); }, true,
       false, false, "from an attempt recorded by " + host_name() + " that this computer's records do not list"},
      {"an attempt made for another folder", true, [](AttemptRecord& r) { r.roll_dir = "/elsewhere/A001"; }, true,
       false, false, "from an attempt recorded for /elsewhere/A001, not for this folder on this drive"},
      {"an attempt at another card", true,
       [&](AttemptRecord& r) {
         r.fingerprint = other_card;
         r.legacy_fingerprint = other_card;
       },
       true, false, false, "another card"},
  };
  // Each ledger line names every folder this card was copied to, and failed.
  int k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool partial : {false, true}) {
      SCOPED_TRACE(partial ? "with a partial file" : "a kept file alone");
      auto o = options(fmt::format("unv{}", k++));
      o.retry = true;
      o.again = true;  // past the ledger's card rule, to the roll folder's
      test::write_file(fs::path(o.source) / "clip.mov", "x");
      test::write_file(fs::path(o.source) / "take2.mov", "xx");
      const fs::path roll = roll_dir(o);
      test::write_file(roll / "clip.mov", "y");
      if (partial) test::write_file(roll / "take2.mov.tirndit-partial", "x");
      std::optional<AttemptRecord> record;
      if (c.recorded) record = record_attempt(o, c.change, c.in_records);
      if (c.verified) test::write_file(roll / "A001_tirndit.json", json{{"attempt", record->attempt}}.dump());
      const std::string fingerprint = card_id(o.source);
      use_ledger(tmp.path() / "logs", {json{{"fingerprint", fingerprint}, {"project", o.project}, {"roll", o.roll},
                                            {"result", "FAIL"}, {"dests", {roll.string()}}, {"verified", json::array()},
                                            {"end_local", "2024-05-01 10:00:00"}}});
      auto r = preflight(o);
      const std::string refused = roll.string() + " already exists and is not empty. Never overwriting.";
      if (c.not_ours == "another card") {
        ASSERT_FALSE(r.plan);
        EXPECT_EQ(r.plan.error(), refused + " It is another card's roll: its record of attempts names the card " +
                                      other_card + ", and this card is " + fingerprint + ".");
      } else if (partial && !c.not_ours.empty()) {
        ASSERT_FALSE(r.plan);
        EXPECT_EQ(r.plan.error(), refused + " It holds take2.mov.tirndit-partial, " + c.not_ours + ".");
      } else {
        ASSERT_TRUE(r.plan) << r.plan.error();
        EXPECT_EQ(r.plan->retry_unverified, std::vector<bool>{c.unverified});
        ASSERT_EQ(r.plan->retry_records.size(), 1u);
        EXPECT_EQ(r.plan->retry_records[0].pieces, c.not_ours.empty());
      }
    }
  }
}

// A roll folder's report set says which card and which computer it is
// from (its record, else its text report). Another card's roll is never
// offered to a retry. A copy reported by another computer, whose ledger may
// list it, is never taken up, whatever that computer is called: the
// record's machine id tells computers apart, and a record without one (an
// older one) is judged by its host name.
TEST_F(PreflightTest, ReportSetsTellTheirCardAndComputer) {
  if (!machine_id()) GTEST_SKIP() << "this system has no machine id";
  auto o = options("rep");
  test::write_file(card->path() / "rep/clip.mov", "x");
  const fs::path roll = roll_dir(o);
  test::write_file(roll / "clip.mov", "x");
  o.retry = true;
  auto r = preflight(o);
  ASSERT_TRUE(r.plan) << r.plan.error();
  const std::string card_id = r.plan->fingerprint;
  o.retry = false;
  const std::string other_card = "ffffffffffffffff";
  const std::string other_machine(32, '0');
  auto record = [&](const std::string& card, const std::string& host, std::optional<std::string> machine) {
    json j = {{"fingerprint", card}, {"host", host}, {"roll", "A001"}, {"result", "PASS"}};
    if (machine) j["machine_id"] = *machine;
    return j;
  };
  const std::string refused = roll.string() + " already exists and is not empty. Never overwriting.";
  const std::string ours = " It looks like an unfinished attempt whose copy verified: re-run with --retry to finish it.";
  struct Case {
    const char* name;
    std::optional<json> record;
    std::string report;  // the text report's head; empty: none
    std::string want;    // after the refusal
  };
  const Case cases[] = {
      {"this card from this computer", record(card_id, host_name(), machine_id()), "", ours},
      {"this card from this computer, renamed since", record(card_id, "old-name", machine_id()),
       "TIRN DIT OFFLOAD REPORT\nMachine:    old-name\n", ours},
      {"another computer of the same name", record(card_id, host_name(), other_machine), "",
       " It holds a copy reported by another computer also named " + host_name() + ", whose ledger may list it."},
      {"an older record of another computer", record(card_id, "another-cart", std::nullopt), "",
       " It holds a copy reported by another-cart, whose ledger may list it."},
      {"another card's roll", record(other_card, host_name(), machine_id()), "",
       " It is another card's roll: its report names the card " + other_card + ", and this card is " + card_id + "."},
      {"another card's text report, its record not yet written", std::nullopt,
       "TIRN DIT OFFLOAD REPORT\nMachine:    " + host_name() + "\nCard id:    " + other_card + "\n",
       " It is another card's roll: its report names the card " + other_card + ", and this card is " + card_id + "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : {"A001_tirndit.json", "A001_report.txt"}) fs::remove(roll / name);
    if (c.record) test::write_file(roll / "A001_tirndit.json", c.record->dump(2));
    if (!c.report.empty()) test::write_file(roll / "A001_report.txt", c.report);
    auto refusal = preflight(o);
    ASSERT_FALSE(refusal.plan);
    EXPECT_EQ(refusal.plan.error(), refused + c.want);
  }
}

// The clearing removes what an attempt made and a new copy replaces, as its
// records allow, and nothing else: the card's files under their names stay (the retry proved
// them), one named like a piece of ours too, and a folder that holds
// anything more is left as it is, with the cause named.
TEST_F(PreflightTest, ClearingLeavesWhatNoAttemptMade) {
  ScanResult scan;
  scan.files = {FileEntry{"A000/clip.mov", 1, 0, 0}, FileEntry{"top.mov", 1, 0, 0},
                FileEntry{"ascmhl.notes.tirndit-tmp", 1, 0, 0}};
  scan.folders = {"A000", "EMPTY"};
  const AttemptNames names = attempt_names(scan, "A001");
  const fs::path roll = dest->path() / "clear" / "A001";
  auto attempt = [&] {
    test::write_file(roll / "A000/clip.mov", "x");
    test::write_file(roll / "ascmhl.notes.tirndit-tmp", "n");
    test::write_file(roll / "top.mov.tirndit-partial", "x");
    test::write_file(roll / "A001_report.txt", "verified");
    test::write_file(roll / "ascmhl/0001_A001_2024-05-01_100000Z.mhl", "x");
    test::write_file(roll / "A000/.DS_Store", "mac");
    fs::create_directories(roll / "EMPTY");
  };

  // What the folder's records let go: partial files and temporaries, the
  // report set and the generation the attempt wrote, as it wrote it.
  RetryRecords records;
  records.pieces = true;
  records.generations["0001_A001_2024-05-01_100000Z.mhl"] = c4_id("x");
  attempt();
  auto cleared = clear_attempt(roll, names, records);
  ASSERT_TRUE(cleared) << cleared.error();
  EXPECT_EQ(test::read_file(roll / "A000/clip.mov"), "x");
  EXPECT_EQ(test::read_file(roll / "ascmhl.notes.tirndit-tmp"), "n");
  EXPECT_EQ(test::read_file(roll / "A000/.DS_Store"), "mac");
  for (const char* gone : {"top.mov.tirndit-partial", "A001_report.txt", "ascmhl"})
    EXPECT_FALSE(fs::exists(roll / gone)) << gone;

  attempt();
  test::write_file(roll / "EMPTY/notes.txt", "mine");
  auto kept = clear_attempt(roll, names, records);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error(), "it holds EMPTY/notes.txt, which no offload of this card wrote");
  EXPECT_EQ(test::read_file(roll / "EMPTY/notes.txt"), "mine");
  EXPECT_TRUE(fs::exists(roll / "top.mov.tirndit-partial"));  // judged whole before anything went
  EXPECT_TRUE(fs::exists(roll / "A001_report.txt"));

  // A generation no record of ours names (another tool's) keeps the history
  // whole, and stops the clearing before anything goes; a folder finished
  // beside its report set and history loses its partial files alone.
  fs::remove_all(roll);
  attempt();
  const std::string theirs = "ascmhl/0002_A001_2024-05-02_100000Z.mhl";
  test::write_file(roll / theirs, "the reference tool's");
  auto stopped = clear_attempt(roll, names, records);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(),
            "its ASC MHL history now holds " + theirs + ", which no record of an attempt of ours names");
  EXPECT_TRUE(fs::exists(roll / "top.mov.tirndit-partial"));
  RetryRecords beside = records;
  beside.keep = true;
  auto finished = clear_attempt(roll, names, beside);
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_FALSE(fs::exists(roll / "top.mov.tirndit-partial"));
  for (const std::string& kept : {std::string("A001_report.txt"), std::string("ascmhl/0001_A001_2024-05-01_100000Z.mhl"), theirs})
    EXPECT_TRUE(fs::exists(roll / kept)) << kept;
}

// Each copy is judged where it will really be written: a project, date or
// roll folder that is a link leads the copy to its target's drive, so links
// that lead two copies onto one drive, into one folder, or onto the card
// are refused before anything is written, and one that leads to a third
// drive puts the copy there, judged as that drive.
TEST_F(PreflightTest, LinksOnTheWayToTheRollFolderAreJudgedWhereTheyLead) {
  auto other = TempMount::loop("btrfs", 160);
  auto third = TempMount::tmpfs(std::uint64_t{1} << 30);
  fake.reset();  // the new mounts must be in the table
  struct Case {
    const char* name;
    std::string link;    // made in the first destination, below its folder
    fs::path target;     // where it leads
    bool allow_same_drive;
    std::string want;    // the refusal; empty: the plan passes
  };
  int n = 0;
  auto fresh = [&](const TempMount& m) {
    fs::path p = m.path() / fmt::format("lnk{}", n);
    fs::create_directories(p);
    return p;
  };
  std::vector<std::function<Case(JobOptions&)>> cases = {
      [&](JobOptions& o) {
        return Case{"project folder to a folder on the other destination", "Show", fresh(other) / "elsewhere",
                    false, "two destinations on the same drive (" + o.dests[1] +
                               "). That is not a backup. Use separate drives."};
      },
      [&](JobOptions& o) {
        return Case{"project folder to the other destination's project folder", "Show",
                    fs::path(o.dests[1]) / "Show", true,
                    "two destinations lead to the same folder (" + o.dests[1] +
                        "). That is not a backup. Use separate drives."};
      },
      [&](JobOptions& o) {
        return Case{"roll folder to the other destination's roll folder", "Show/2024-05-01/A001",
                    fs::path(o.dests[1]) / "Show/2024-05-01/A001", false,
                    "two destinations on the same drive (" + o.dests[1] +
                        "). That is not a backup. Use separate drives."};
      },
      [&](JobOptions& o) {
        return Case{"date folder onto the card", "Show/2024-05-01", fs::path(o.source) / "out", true,
                    "destination " + o.dests[0] + " is on the card itself."};
      },
      [&](JobOptions&) { return Case{"project folder to a third drive", "Show", fresh(third) / "Show", false, ""}; },
  };
  for (auto& make : cases) {
    auto o = options(fmt::format("lnk{}", ++n));
    o.dests.push_back(fresh(other).string());
    test::write_file(fs::path(o.source) / "a.mov", "x");
    Case c = make(o);
    SCOPED_TRACE(c.name);
    o.allow_same_drive = c.allow_same_drive;
    fs::create_directories(c.target);
    const fs::path link = fs::path(o.dests[0]) / c.link;
    fs::create_directories(link.parent_path());
    fs::create_directory_symlink(c.target, link);

    auto r = preflight(o);
    if (!c.want.empty()) {
      ASSERT_FALSE(r.plan);
      EXPECT_EQ(r.plan.error(), c.want);
      EXPECT_TRUE(r.lines.empty());
      continue;
    }
    ASSERT_TRUE(r.plan) << r.plan.error();
    const Dest& d = *r.plan->dests[0];
    EXPECT_EQ(d.roll_dir, c.target / "2024-05-01/A001");
    EXPECT_EQ(d.volume.name, third.path().filename().string());
    EXPECT_EQ(d.device_id, *device_of(third.path()));
  }
}

// A roll folder is made where it was judged: a link that appears on its way
// after the preflight fails that copy rather than lead it elsewhere.
TEST_F(PreflightTest, ARollFolderReachedThroughANewLinkIsNotMade) {
  const fs::path base = dest->path() / "late";
  fs::create_directories(base / "elsewhere");
  const ResolvedRoll where = resolve_roll_folder(base / "Show/2024-05-01/A001");
  EXPECT_EQ(where.existing, base);
  EXPECT_EQ(where.roll_dir, base / "Show/2024-05-01/A001");
  fs::create_directory_symlink(base / "elsewhere", base / "Show");
  auto made = make_roll_folder(where.roll_dir);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "cannot make folder " + where.roll_dir.string() + ": a link on its way now leads to " +
                              (base / "elsewhere/2024-05-01/A001").string());
  fs::remove(base / "Show");
  EXPECT_TRUE(make_roll_folder(where.roll_dir)) << "a folder reached through no link is made";
}

TEST_F(PreflightTest, ProbeAnswersThePlanOrTheRefusal) {
  auto o = options("probe");
  test::write_file(card->path() / "probe/A001/clip.mov", "12345");
  test::write_file(roll_dir(o) + "/A001/clip.mov.tirndit-partial", "x");
  record_attempt(o);
  json opts = {{"source", o.source}, {"dests", o.dests}, {"roll", o.roll}, {"project", o.project},
               {"date", *o.date}, {"retry", true}, {"min_copies", 1}};
  test::write_file(tmp.path() / "opts.json", opts.dump());
  const std::string logs = "TIRN_DIT_LOGS=" + (tmp.path() / "logs").string();
  auto run = test::run_probe({"preflight", (tmp.path() / "opts.json").string()}, {logs});
  ASSERT_EQ(run.status, 0) << run.raw;
  auto result = run.result();
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["bytes"], 5);
  EXPECT_EQ((*result)["files"], 1);
  EXPECT_EQ((*result)["date"], "2024-05-01");
  EXPECT_EQ((*result)["retry_clears"], json::array({roll_dir(o)}));
  EXPECT_EQ((*result)["dests"], json::array({roll_dir(o)}));
  EXPECT_EQ(run.of("log").size(), 4u);

  opts["dests"] = json::array();
  test::write_file(tmp.path() / "opts.json", opts.dump());
  run = test::run_probe({"preflight", (tmp.path() / "opts.json").string()}, {logs});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.error(), "need at least one --dest drive");
  EXPECT_TRUE(run.of("log").empty());
}

// ---------------------------------------------------------------------------
// The rules on their own

TEST(CheckName, Table) {
  const std::string bad_tail = "\": no slashes, colons, leading dots or < > \" | ? *";
  auto bad = [&](std::string label, std::string v) { return "bad --" + label + " name \"" + v + bad_tail; };
  std::string e2 = "\u00e9", e3 = "\u20ac";  // two and three bytes
  auto rep = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    std::string value, label;
    std::optional<std::string> want;
  } cases[] = {
      {"A001", "roll", std::nullopt},
      {" A001", "roll", std::nullopt},
      {"A\t001", "roll", std::nullopt},
      {"", "roll", "--roll is empty"},
      {"", "project", "--project is empty"},
      {".A001", "roll", bad("roll", ".A001")},
      {"a/b", "project", bad("project", "a/b")},
      {"a:b", "roll", bad("roll", "a:b")},
      {"a\\b", "roll", bad("roll", "a\\b")},
      {std::string("a\0b", 3), "roll", bad("roll", std::string("a\0b", 3))},
      {"a|b", "roll", bad("roll", "a|b")},
      {"a<b", "roll", bad("roll", "a<b")},
      {"a\"b", "roll", bad("roll", "a\"b")},
      {"a?", "roll", bad("roll", "a?")},
      {"A001 ", "roll", bad("roll", "A001 ")},
      {"A001.", "date", bad("date", "A001.")},
      // XML carries a tab, DEL and the C1 controls, not the other C0
      // controls nor U+FFFE and U+FFFF.
      {"A\x7f\u0085", "roll", std::nullopt},
      {"A\x01", "roll", "bad --roll name \"A\\x01\": it holds U+0001, a character that XML cannot carry"},
      {"A\vB", "project", "bad --project name \"A\\x0bB\": it holds U+000B, a character that XML cannot carry"},
      {"A\uFFFF", "roll", "bad --roll name \"A\\uFFFF\": it holds U+FFFF, a character that XML cannot carry"},
      // Every report, log and ledger line names the roll and the project.
      {"A001\nPASS", "roll", "bad --roll name \"A001\\x0aPASS\": it holds a line break"},
      {"Show\r", "project", "bad --project name \"Show\\x0d\": it holds a line break"},
      {".A\x01", "roll", bad("roll", ".A\x01")},
      {std::string(120, 'r'), "roll", std::nullopt},
      {std::string(121, 'r'), "roll", "--roll is too long"},
      {std::string(200, 'r') + "/", "roll", bad("roll", std::string(200, 'r') + "/")},
      // 120 characters of two bytes fit a folder name; 121 do not.
      {rep(e2, 120), "project", std::nullopt},
      {rep(e2, 121), "project", "--project is too long"},
      // 120 characters, but 360 bytes: no drive can hold the folder.
      {rep(e3, 120), "project", "--project is too long"},
      {rep(e3, 85), "date", std::nullopt},
      {rep(e3, 86), "date", "--date is too long"},
      // A roll name must leave room for "0001_{roll}_<stamp>Z.mhl.tirndit-tmp".
      {std::string(116, 'r') + rep(e2, 4), "roll", std::nullopt},
      {rep(e2, 107) + "r", "roll", std::nullopt},  // 215 bytes
      {rep(e2, 108), "roll", "--roll is too long"},  // 216 bytes
  };
  for (const auto& c : cases) EXPECT_EQ(check_name(c.value, c.label), c.want) << c.value;
}

TEST(PathRules, LongNamesAndFatNames) {
  EXPECT_FALSE(has_overlong_component(std::string(255, 'a')));
  EXPECT_TRUE(has_overlong_component(std::string(256, 'a')));
  EXPECT_TRUE(has_overlong_component("x/" + std::string(256, 'a') + "/y"));
  EXPECT_FALSE(has_overlong_component(std::string(255, 'a') + "/" + std::string(255, 'b')));

  struct Case {
    std::vector<std::string> paths;
    std::optional<std::string> want;
  } cases[] = {
      {{"A001/clip.mov", "a b/c.mov"}, std::nullopt},
      {{"ok.mov", "what?.mov", "a:b"}, "what?.mov"},
      {{"a:b"}, "a:b"},
      {{"tab\there"}, "tab\there"},
      {{"CLIP./x.mov"}, "CLIP./x.mov"},
      {{"CLIP /x.mov"}, "CLIP /x.mov"},
      {{"a*"}, "a*"},
      {{"a|b"}, "a|b"},
      {{"a\\b"}, "a\\b"},
      {{"a<b>"}, "a<b>"},
      {{"q\"q"}, "q\"q"},
      {{"caf\u00e9.mov", "\u00e9t\u00e9/x"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(first_fat_illegal_path(c.paths), c.want);
}

TEST(FindCollisions, NormalisationAndCase) {
  // NFC/NFD twins collide on every drive; case twins only when folding.
  std::vector<std::string> paths = {"cafe\u0301.mov", "caf\u00e9.mov", "A.MOV", "a.mov", "a.mov"};
  EXPECT_EQ(find_collisions(paths, false),
            (std::vector<std::string>{"cafe\u0301.mov  and  caf\u00e9.mov"}));
  EXPECT_EQ(find_collisions(paths, true),
            (std::vector<std::string>{"cafe\u0301.mov  and  caf\u00e9.mov", "A.MOV  and  a.mov",
                                      "A.MOV  and  a.mov"}));
  // The first path stays in the table: three twins give two lines.
  EXPECT_EQ(find_collisions({"X", "x", "X\u0307"}, true).size(), 1u);
  EXPECT_EQ(find_collisions({"AB", "ab", "Ab"}, true),
            (std::vector<std::string>{"AB  and  ab", "AB  and  Ab"}));
  // Full lower-casing, final sigma included.
  EXPECT_EQ(find_collisions({"\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2"}, true).size(), 1u);
  EXPECT_EQ(find_collisions({"STRASSE", "strasse"}, true).size(), 1u);
  // Lines follow the later paths' order, whichever form comes first.
  EXPECT_EQ(find_collisions({"zz/B", "a", "zz/b", "y", "A", "Y"}, true),
            (std::vector<std::string>{"zz/B  and  zz/b", "a  and  A", "y  and  Y"}));
}

TEST(SpaceAndLedgerRules, Table) {
  EXPECT_EQ(space_needed(1000000000, 100), 1080553600);
  EXPECT_EQ(space_needed(0, 0), 64000000);
  EXPECT_EQ(space_needed(199, 0), 64000000 + 199 + 1);
  EXPECT_EQ(space_needed(std::numeric_limits<std::int64_t>::max(), 5),
            std::numeric_limits<std::int64_t>::max());

  const std::string fp = "aaaaaaaaaaaaaaaa", legacy = "bbbbbbbbbbbbbbbb";
  auto other = ledger_entry("cccccccccccccccc", "Show", "A001");
  auto mine = ledger_entry(fp, "Show", "A001");
  auto unverified = other;
  unverified["result"] = "FAIL";
  EXPECT_TRUE(roll_used_by_other_card({mine, other}, "A001", "Show", fp, legacy));
  EXPECT_FALSE(roll_used_by_other_card({mine, unverified}, "A001", "Show", fp, legacy));
  EXPECT_FALSE(roll_used_by_other_card({other}, "A001", "show", fp, legacy));
  EXPECT_FALSE(roll_used_by_other_card({other}, "a001", "Show", fp, legacy));
  json bare = {{"fingerprint", "c"}, {"verified", {"/x"}}};  // no roll, no project
  EXPECT_TRUE(roll_used_by_other_card({bare}, "", "", fp, legacy));

  EXPECT_TRUE(same_path("/a/b", "/a//b"));
  EXPECT_FALSE(same_path("/a/b", "/a/c"));
}

TEST(EntryRules, UnreadableAndEmptyFiles) {
  std::vector<FileEntry> files = {{"a.mov", 5, 0, 0}, {"e.mov", 0, 0, 0}, {"b\xEF\xBF\xBD.mov", 0, 0, 0}};
  EXPECT_EQ(first_unreadable_name(files), "b\xEF\xBF\xBD.mov");
  EXPECT_EQ(empty_files(files), (std::vector<std::string>{"e.mov", "b\xEF\xBF\xBD.mov"}));
  EXPECT_EQ(first_unreadable_name({files[0]}), std::nullopt);
}

TEST(FolderSize, CountsFilesOnly) {
  TempDir t;
  test::write_file(t / "a/x", std::string(100, 'x'));
  test::write_file(t / "b", std::string(23, 'x'));
  test::write_file(t / ".DS_Store", std::string(1000, 'x'));
  fs::create_symlink("b", t / "link");
  EXPECT_EQ(folder_size(t.path()), 123u);
  EXPECT_EQ(folder_size(t / "missing"), 0u);
}

}  // namespace
}  // namespace tirn
