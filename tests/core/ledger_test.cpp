#include "card_match.h"
#include "ledger.h"
#include "volume.h"

#include <cstdlib>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "ui.h"
#include "util.h"

namespace tirn {
namespace {

using nlohmann::json;
using test::TempDir;
namespace fs = std::filesystem;

// Points the logs folder at a fresh folder for one test.
class LedgerTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("TIRN_DIT_LOGS", (tmp.path() / "logs").c_str(), 1); }
  void TearDown() override { ::unsetenv("TIRN_DIT_LOGS"); }
  fs::path ledger() const { return tmp.path() / "logs" / "ledger.jsonl"; }
  void write_ledger(std::string_view text) const { test::write_file(ledger(), text); }

  TempDir tmp;
};

json entry(std::string project, std::string roll, std::string fp = "1111111111111111") {
  return json{{"project", project}, {"roll", roll}, {"fingerprint", fp}, {"result", "PASS"},
              {"dests", {"/d/" + roll}}};
}

std::string lines_of(const std::vector<json>& entries) {
  std::string text;
  for (auto& e : entries) text += e.dump() + "\n";
  return text;
}

TEST(LogsDir, FollowsTheEnvironment) {
  TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  const fs::path fallback = home.path() / "tirn-dit-logs";

  ::unsetenv("TIRN_DIT_LOGS");
  EXPECT_EQ(logs_dir(), fallback);
  ::setenv("TIRN_DIT_LOGS", "", 1);
  EXPECT_EQ(logs_dir(), fallback);
  ::setenv("TIRN_DIT_LOGS", "/x/\xff", 1);
  EXPECT_EQ(logs_dir(), fallback);
  // Used unchanged: not trimmed, not made absolute.
  ::setenv("TIRN_DIT_LOGS", " logs", 1);
  EXPECT_EQ(logs_dir(), fs::path(" logs"));
  EXPECT_EQ(ledger_path(), fs::path(" logs/ledger.jsonl"));
  ::unsetenv("TIRN_DIT_LOGS");
}

TEST(ParseLedger, KeepsOnlyLinesThatAreObjects) {
  // An object, an empty line, an array, plain words, an object with words after it.
  auto got = parse_ledger_lines("{\"roll\":\"A001\"}\n\n[1,2]\nplain words\n{\"roll\":\"A002\"} more\n");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], json({{"roll", "A001"}}));

  // Carriage returns before line feeds read the same; white space around a
  // value is allowed.
  EXPECT_EQ(parse_ledger_lines("{\"a\":1}\r\n {\"b\":2} \r\n"),
            parse_ledger_lines("{\"a\":1}\n {\"b\":2} \n"));
  EXPECT_EQ(parse_ledger_lines("{\"a\":1}\r\n{\"b\":2}").size(), 2u);
}

TEST(ParseLedger, ADamagedLineCostsOnlyItself) {
  const std::string good = "{\"roll\":\"A001\"}\n{\"roll\":\"A003\"}\n";
  // An invalid byte inside one line.
  auto got = parse_ledger_lines("{\"roll\":\"A001\"}\n{\"roll\":\"A\xff\"}\n{\"roll\":\"A003\"}\n");
  EXPECT_EQ(got, parse_ledger_lines(good));
  // A last line cut inside a multi-byte character (é is C3 A9).
  got = parse_ledger_lines(good + "{\"roll\":\"caf\xc3");
  EXPECT_EQ(got, parse_ledger_lines(good));
}

TEST_F(LedgerTest, ReadsNothingWhenTheFileIsMissing) {
  EXPECT_TRUE(read_ledger().empty());
  EXPECT_EQ(next_roll_name("Show"), "A001");
}

TEST_F(LedgerTest, AppendWritesOneCompactSortedLine) {
  LedgerEntry e;
  e.bytes = 1234;
  e.camera = "RED (R3D)";
  e.date = "2024-05-01";
  e.dest_mounts = {"/mnt/a", "/mnt/b"};
  e.dests = {"/mnt/a/Show/2024-05-01/A001", "/mnt/b/Show/2024-05-01/A001"};
  e.end_local = "2024-05-01 14:22:33";
  e.files = 3;
  e.fingerprint = "0123456789abcdef";
  e.hash = "xxh64";
  e.legacy_fingerprint = "fedcba9876543210";
  e.project = "Show";
  e.result = "PASS";
  e.roll = "A001";
  e.tool = ledger_tool_name();
  e.verified = e.dests;
  ASSERT_TRUE(append_ledger(e.to_json()));  // creates the logs folder

  std::string text = test::read_file(ledger());
  EXPECT_EQ(text,
            "{\"bytes\":1234,\"camera\":\"RED (R3D)\",\"date\":\"2024-05-01\","
            "\"dest_mounts\":[\"/mnt/a\",\"/mnt/b\"],\"dests\":[\"/mnt/a/"
            "Show/2024-05-01/A001\",\"/mnt/b/Show/2024-05-01/A001\"],\"end_local\":\"2024-05-01 "
            "14:22:33\",\"files\":3,\"fingerprint\":\"0123456789abcdef\",\"hash\":\"xxh64\","
            "\"legacy_fingerprint\":\"fedcba9876543210\",\"project\":\"Show\",\"result\":\"PASS\","
            "\"roll\":\"A001\",\"tool\":\"tirn-dit 2.1.1\",\"verified\":[\"/mnt/a/Show/2024-05-01/"
            "A001\",\"/mnt/b/Show/2024-05-01/A001\"]}\n");

  e.card_uuid = "1234-ABCD";
  e.roll = "A002";
  ASSERT_TRUE(append_ledger(e.to_json()));
  auto entries = read_ledger();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_FALSE(entries[0].contains("card_uuid"));
  EXPECT_EQ(entries[1]["card_uuid"], "1234-ABCD");
  EXPECT_EQ(next_roll_name("Show"), "A003");
}

TEST_F(LedgerTest, AppendAfterATornLineStartsANewLine) {
  // The last append was cut inside a multi-byte character.
  write_ledger(lines_of({entry("Show", "A001")}) + "{\"project\":\"Show\",\"roll\":\"caf\xc3");
  ASSERT_EQ(read_ledger().size(), 1u);

  ASSERT_TRUE(append_ledger(entry("Show", "A002")));
  std::string text = test::read_file(ledger());
  EXPECT_TRUE(text.ends_with("\xc3\n" + dump_json(entry("Show", "A002")) + "\n"));
  auto entries = read_ledger();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entry_roll(entries[0]), "A001");
  EXPECT_EQ(entry_roll(entries[1]), "A002");
  EXPECT_EQ(next_roll_name("Show"), "A003");
}

TEST_F(LedgerTest, AppendFailuresNameThePathAndCause) {
  // The logs folder cannot be made: a file stands in its way.
  test::write_file(tmp.path() / "logs", "not a folder");
  auto r = append_ledger(entry("Show", "A001"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("cannot make folder " + (tmp.path() / "logs").string() + ": "))
      << r.error();

  // The ledger cannot be opened for appending.
  fs::remove(tmp.path() / "logs");
  fs::create_directories(ledger());
  r = append_ledger(entry("Show", "A001"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cannot write the ledger " + ledger().string() + ": Is a directory");
}

TEST_F(LedgerTest, AppendOnAFullDriveReportsTheWriteError) {
  if (!test::can_mount()) GTEST_SKIP() << "needs a private mount namespace";
  auto full = test::TempMount::tmpfs(64 * 1024);
  ::setenv("TIRN_DIT_LOGS", full.path().c_str(), 1);
  {
    std::ofstream fill(full.path() / "fill", std::ios::binary);
    std::string block(4096, 'x');
    for (int i = 0; i < 64 && fill; ++i) fill.write(block.data(), block.size());
  }
  auto r = append_ledger(entry("Show", "A001"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cannot write the ledger: No space left on device");
}

// This computer's record of its attempts: a line in "attempts.jsonl" for
// each offload begun, apart from the ledger, whose readers show every line
// as an offload, and the "attempt" of each ledger line. An id is 32 random
// hex digits; a line cut short costs only itself.
TEST_F(LedgerTest, ThisComputersAttemptsAreInItsRecords) {
  const std::string first = new_attempt_id(), second = new_attempt_id(), finished = new_attempt_id();
  EXPECT_EQ(first.size(), 32u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(first, second);
  EXPECT_TRUE(recorded_attempts({}).empty());
  ASSERT_TRUE(append_attempt(json{{"attempt", first}, {"roll", "A001"}}));  // creates the logs folder
  test::write_file(attempts_path(), test::read_file(attempts_path()) + "{\"attempt\":\"cut");
  ASSERT_TRUE(append_attempt(json{{"attempt", second}, {"roll", "A002"}}));
  EXPECT_EQ(attempts_path(), tmp.path() / "logs" / "attempts.jsonl");
  LedgerEntry e;
  e.attempt = finished;
  e.roll = "A003";
  ASSERT_TRUE(append_ledger(e.to_json()));
  EXPECT_EQ(read_ledger().size(), 1u);  // the attempts are no offloads
  EXPECT_EQ(read_ledger()[0]["attempt"], finished);
  EXPECT_EQ(recorded_attempts(read_ledger()), (std::set<std::string>{first, second, finished}));
  // Another logs folder (another user, a reset, a cloned computer) holds
  // none of them.
  ::setenv("TIRN_DIT_LOGS", (tmp.path() / "other-logs").c_str(), 1);
  EXPECT_TRUE(recorded_attempts(read_ledger()).empty());
}

TEST(EntryReaders, TreatWrongTypesAsEmpty) {
  json e = {{"project", 5}, {"roll", "A001"}, {"result", nullptr}, {"dests", {"a", 1, "b", nullptr}},
            {"verified", "x"}};
  EXPECT_EQ(entry_project(e), "");
  EXPECT_EQ(entry_roll(e), "A001");
  EXPECT_EQ(entry_result(e), "");
  EXPECT_EQ(entry_end_local(e), "");
  EXPECT_EQ(entry_strings(e, "dests"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(entry_strings(e, "verified").empty());
  EXPECT_EQ(entry_roll(json::array({"A001"})), "");
}

TEST(VerifiedCopies, FollowVerifiedThenPassedDests) {
  const json dests = {"/a", "/b"};
  struct Case {
    json entry;
    std::vector<std::string> want;
  } cases[] = {
      {{{"result", "PASS"}, {"dests", dests}}, {"/a", "/b"}},
      {{{"result", "PASS"}, {"dests", dests}, {"verified", json::array()}}, {}},
      {{{"result", "FAIL"}, {"dests", dests}}, {}},
      {{{"result", "FAIL"}, {"dests", dests}, {"verified", {"/a", 3}}}, {"/a"}},
      {{{"result", "pass"}, {"dests", dests}}, {}},
      {{{"result", "PASS"}, {"dests", dests}, {"verified", "/a"}}, {"/a", "/b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(verified_copies(c.entry), c.want) << c.entry.dump();
}

TEST(SameCard, MatchesEitherIdentity) {
  const std::string fp = "aaaaaaaaaaaaaaaa", legacy = "bbbbbbbbbbbbbbbb";
  struct Case {
    json entry;
    bool want;
  } cases[] = {
      {{{"fingerprint", fp}}, true},
      {{{"fingerprint", legacy}}, true},  // an entry written with the older identity
      {{{"fingerprint", "cccccccccccccccc"}, {"legacy_fingerprint", legacy}}, true},
      {{{"fingerprint", "cccccccccccccccc"}, {"legacy_fingerprint", fp}}, false},
      {json::object(), false},
      {{{"fingerprint", 7}, {"legacy_fingerprint", nullptr}}, false},
      {json::array({fp}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_card(c.entry, fp, legacy), c.want) << c.entry.dump();
  // Without a legacy identity only the fingerprint counts.
  EXPECT_FALSE(same_card({{"fingerprint", "x"}, {"legacy_fingerprint", ""}}, fp, ""));
}

TEST(OffloadsOfCard, KeepsThisCardsVerifiedOffloadsInOrder) {
  const std::string fp = "aaaaaaaaaaaaaaaa";
  std::vector<json> entries = {
      entry("Show", "A001", fp),
      entry("Show", "A002", "dddddddddddddddd"),
      {{"fingerprint", fp}, {"result", "FAIL"}, {"dests", {"/x"}}},
      {{"legacy_fingerprint", "bbbbbbbbbbbbbbbb"}, {"verified", {"/y"}}},
  };
  auto got = offloads_of_card(entries, fp, "bbbbbbbbbbbbbbbb");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], &entries[0]);
  EXPECT_EQ(got[1], &entries[3]);
}

// A card's verified copies count once per physical drive, judged with the
// drive keys the preflight uses; a copy whose drive is not there now counts
// by what named its drive when it was made. One whose drive nothing lasting
// named may lie on any drive: such copies are one drive when no other copy
// counts, else none.
TEST(CardDrives, CountEachPhysicalDriveOnce) {
  if (!test::can_mount()) GTEST_SKIP() << "needs a private mount namespace";
  test::PartitionedDisk disk({40, 48}, "ext4");
  auto part1 = disk.mount(1);
  auto part2 = disk.mount(2);
  auto backup = test::TempMount::tmpfs(1 << 20);
  auto other = test::TempMount::tmpfs(1 << 20);
  auto gone1 = test::TempMount::tmpfs(1 << 20);
  auto gone2 = test::TempMount::tmpfs(1 << 20);
  auto copy = [](const test::TempMount& m, const char* roll, bool made = true) {
    fs::path dir = m.path() / "Show" / "2026-05-02" / roll;
    if (made) fs::create_directories(dir);
    else fs::create_directories(dir.parent_path());
    return CardCopy{dir.string(), m.path().string(), "", {}};
  };
  const CardCopy b1 = copy(backup, "D001"), b2 = copy(backup, "D002"), b_deleted = copy(backup, "D003", false);
  const CardCopy o1 = copy(other, "D001"), p1 = copy(part1, "D001"), p2 = copy(part2, "D001");
  const CardCopy u1a = copy(gone1, "D001"), u1b = copy(gone1, "D002"), u2 = copy(gone2, "D001");
  gone1.unmount();  // unplugged since
  gone2.unmount();
  auto with_id = [](CardCopy c, const char* id) {
    c.drive_ids = {id};
    return c;
  };
  const CardCopy g1a = with_id(u1a, "uuid gone-1"), g1b = with_id(u1b, "uuid gone-1"), g2 = with_id(u2, "uuid gone-2");
  const CardCopy b_old{copy(backup, "D004").roll_dir, "", "", {}};  // an entry without mount points
  const CardCopy n1{"/mnt/nowhere/Show/2026-05-02/D001", "", "/mnt/nowhere", {}};
  const CardCopy n2{"/mnt/nowhere/Show/2026-05-02/D002", "", "/mnt/nowhere", {}};

  const std::vector<std::pair<std::vector<CardCopy>, std::size_t>> cases = {
      {{}, 0},
      {{b1, b2}, 1},
      {{b1, o1}, 2},
      {{p1, p2}, 1},  // two partitions of one disk
      {{g1a, g1b}, 1},
      {{g1a, g2}, 2},
      {{b1, b_deleted}, 1},
      {{b1, b_old}, 1},
      // Entries without mount points: a copy on a mounted drive and one
      // deleted since from the same destination folder.
      {{b_old, CardCopy{(backup.path() / "Show" / "2026-05-02" / "D009").string(), "", backup.path().string(), {}}}, 1},
      {{n1, n2}, 1},
      {{b1, b2, o1, p1, p2, g1a, g1b, g2, b_deleted, b_old}, 5},
      // Unplugged, and never named by anything that lasts.
      {{u1a, u1b}, 1},
      {{u1a, u2}, 1},
      {{u1a, n1}, 1},
      {{b1, u1a}, 1},
      {{g1a, u2}, 1},
      {{b1, o1, u1a, u2, n1}, 2},
  };
  for (const auto& [copies, want] : cases) {
    std::string names;
    for (const auto& c : copies) names += c.roll_dir + " ";
    EXPECT_EQ(count_drives(copies), want) << names;
  }

  // Read from the ledger: two offloads of one card, the second to a drive
  // of the first, and one of another card.
  const std::string fp = "1111111111111111";
  const std::vector<json> entries = {
      {{"fingerprint", fp}, {"result", "PASS"}, {"dests", {b1.roll_dir, o1.roll_dir}},
       {"dest_mounts", {b1.mount, o1.mount}}, {"verified", {b1.roll_dir, o1.roll_dir}}},
      {{"fingerprint", "2222222222222222"}, {"result", "PASS"}, {"dests", {p1.roll_dir}},
       {"dest_mounts", {p1.mount}}},
      {{"fingerprint", fp}, {"result", "PASS"}, {"dests", {b2.roll_dir}}, {"dest_mounts", {b2.mount}},
       {"verified", {b2.roll_dir}}},
      // A failed offload whose copy on the second partition did not verify.
      {{"fingerprint", fp}, {"result", "FAIL"}, {"dests", {b2.roll_dir, p2.roll_dir}},
       {"dest_mounts", {b2.mount, p2.mount}}, {"verified", {b2.roll_dir}}},
  };
  EXPECT_EQ(card_copies(entries, fp, ""), (std::vector<CardCopy>{b1, o1, b2}));
  EXPECT_EQ(card_drive_count(entries, fp, ""), 2u);
  EXPECT_EQ(card_copies(entries, fp, "", &entries[0]).size(), 2u);
  // Mount points that do not match the destinations are not used; the
  // destination folder is then read off the roll folder.
  const json odd = {{"result", "PASS"}, {"project", "p"}, {"date", "d"}, {"roll", "r"},
                    {"dests", {"/a/p/d/r", "/b/x/r"}}, {"dest_mounts", {"/a"}}};
  EXPECT_EQ(entry_copies(odd), (std::vector<CardCopy>{{"/a/p/d/r", "", "/a", {}}, {"/b/x/r", "", "", {}}}));
  // What named each drive goes with its copy; what is not a list of texts
  // names nothing.
  const json named = {{"result", "PASS"},
                      {"dests", {"/a/p/d/r", "/b/p/d/r", "/c/p/d/r"}},
                      {"dest_mounts", {"/a", "/b", "/c"}},
                      {"dest_drives", {{"uuid 1", 7, "table 2"}, "uuid 3", json::array()}}};
  EXPECT_EQ(entry_copies(named), (std::vector<CardCopy>{{"/a/p/d/r", "/a", "", {"uuid 1", "table 2"}},
                                                        {"/b/p/d/r", "/b", "", {}},
                                                        {"/c/p/d/r", "/c", "", {}}}));
}

// A copy on a drive image counts as a copy on the drive that holds the
// image: formatting or losing that drive loses both.
TEST(CardDrives, ACopyOnAnImageIsOnTheDriveHoldingTheImage) {
  if (!test::can_mount()) GTEST_SKIP() << "needs a private mount namespace";
  auto drive = test::TempMount::loop("ext4", 64);
  auto image = test::TempMount::loop_at(drive.path() / "backup.img", "ext4", 16);
  auto other = test::TempMount::tmpfs(1 << 20);
  auto copy = [](const test::TempMount& m) {
    fs::path dir = m.path() / "Show" / "2026-05-02" / "D001";
    fs::create_directories(dir);
    return CardCopy{dir.string(), m.path().string(), "", {}};
  };
  const CardCopy on_drive = copy(drive), on_image = copy(image), on_other = copy(other);
  EXPECT_EQ(count_drives(std::vector<CardCopy>{on_drive, on_image}), 1u);
  EXPECT_EQ(count_drives(std::vector<CardCopy>{on_image, on_other}), 2u);
  EXPECT_EQ(count_drives(std::vector<CardCopy>{on_drive, on_image, on_other}), 2u);
}

// A copy whose drive is unplugged since is told by what named the drive
// when the copy was made, not by the name of its mount point: one drive
// mounted under two names, or two partitions of one disk, is one drive; two
// disks are two. A partition table is named by udev's database, as on a
// desktop where udev runs.
TEST(CardDrives, AnUnpluggedDriveIsToldByWhatNamedItNotByItsMountPoint) {
  if (!test::can_mount()) GTEST_SKIP() << "needs a private mount namespace";
  test::PartitionedDisk disk({40, 48}, "ext4");
  test::PartitionedDisk another({40}, "ext4");
  test::UdevDatabase udev({disk.device(), another.device()});
  auto copy_on = [](test::TempMount m) {
    const fs::path dir = m.path() / "Show" / "2026-05-02" / "D001";
    fs::create_directories(dir);
    CardCopy c{dir.string(), m.path().string(), "", lasting_drive_ids(drive_keys(dir))};
    m.unmount();  // unplugged since
    return c;
  };
  const CardCopy first = copy_on(disk.mount(1)), again = copy_on(disk.mount(1));
  const CardCopy other_part = copy_on(disk.mount(2)), other_disk = copy_on(another.mount(1));
  ASSERT_NE(first.mount, again.mount);
  ASSERT_FALSE(first.drive_ids.empty());
  const std::vector<std::pair<std::vector<CardCopy>, std::size_t>> cases = {
      {{first, again}, 1},
      {{first, other_part}, 1},
      {{first, other_disk}, 2},
      {{first, again, other_part, other_disk}, 2},
  };
  for (const auto& [copies, want] : cases) {
    std::string names;
    for (const auto& c : copies) names += c.roll_dir + " ";
    EXPECT_EQ(count_drives(copies), want) << names;
  }
}

// One drive, offloaded to under one mount point and then, plugged in
// again, under another, holds the card once: for root and for a user who
// may not open the drive's device, while it is plugged in and once it is
// unplugged.
TEST(CardDrives, OneDriveUnderTwoMountPointsIsOneDriveForEveryUser) {
  if (!test::can_mount()) GTEST_SKIP() << "needs root in a private mount namespace";
  for (const bool root : {true, false}) {
    SCOPED_TRACE(root ? "root" : "nobody");
    auto probe = [root](const std::vector<std::string>& args, const fs::path& logs) {
      const std::vector<std::string> env{"TIRN_DIT_LOGS=" + logs.string()};
      return root ? test::run_probe(args, env) : test::run_probe_as_nobody(args, env);
    };
    auto work = test::TempMount::tmpfs(8 << 20);  // the card, the logs and the options, open to all
    const fs::path card = work.path() / "CARD";
    test::write_file(card / "DCIM/A001C001.mov", test::pattern_bytes(5000));
    const fs::path logs = work.path() / "logs";
    auto offload = [&](const fs::path& dest, const char* roll) {
      const fs::path options = work.path() / (std::string(roll) + ".json");
      test::write_file(options, json{{"source", card.string()}, {"dests", {dest.string()}}, {"project", "Show"},
                                     {"roll", roll}, {"date", "2026-05-02"}, {"min_copies", 1}, {"yes", true},
                                     {"again", true}}
                                    .dump());
      auto run = probe({"offload", options.string()}, logs);
      ASSERT_TRUE(run.result()) << run.raw;
      EXPECT_EQ((*run.result())["safe"], true) << run.raw;
    };
    auto drives = [&] {
      auto run = probe({"card_drives", card.string()}, logs);
      return run.result() ? *run.result() : json(run.raw);
    };

    auto shuttle = test::TempMount::loop("ext4", 96, "SHUTTLE");
    ::chmod(shuttle.path().c_str(), 0777);
    offload(shuttle.path(), "A001");
    shuttle.unmount();
    auto shuttle1 = test::TempMount::of_device(shuttle.device(), "ext4");
    offload(shuttle1.path(), "A002");
    EXPECT_EQ(drives(), 1) << "plugged in";
    shuttle1.unmount();
    EXPECT_EQ(drives(), 1) << "unplugged";
  }
}

TEST(RollsOfProject, MatchExactly) {
  std::vector<json> entries = {entry("Show", "A001"), entry("show", "B001"), entry(" Show", "C001"),
                               {{"project", "Show"}}, {{"roll", "D001"}}, entry("Show", "A002")};
  EXPECT_EQ(rolls_of_project(entries, "Show"), (std::vector<std::string>{"A001", "", "A002"}));
  EXPECT_EQ(rolls_of_project(entries, ""), (std::vector<std::string>{"D001"}));
}

TEST(RollAfter, FollowsTheDigitRun) {
  const std::string nines(25, '9');
  struct Case {
    std::string last, want;
  } cases[] = {
      {"A001", "A002"},
      {"B009", "B010"},
      {"A999", "A1000"},
      {"Roll_12", "Roll_13"},
      {"007", "008"},
      {"A0", "A1"},
      {"_9", "_10"},
      {"A-001", "A001"},
      {"A1B2", "A001"},
      {"A001 ", "A001"},
      {"A001\n", "A001"},
      {"", "A001"},
      {"A" + nines, "A" + std::string(24, '0') + "1"},
      {"A" + std::string(24, '0') + "1", "A" + std::string(24, '0') + "2"},
      {"A18446744073709551614", "A18446744073709551615"},
      {"A18446744073709551615", "A" + std::string(20, '0')},  // wraps to 0, padded
      {"A\u0663", "A01"},  // an Arabic-Indic digit: 1, padded to its two bytes
      {"\u00c5001", "A001"},                               // a letter beyond ASCII
  };
  for (const auto& c : cases) EXPECT_EQ(roll_after(c.last), c.want) << c.last;
}

TEST_F(LedgerTest, NextRollTakesTheLastRollOfTheProject) {
  write_ledger(lines_of({entry("Show", "A001"), entry("Show", "A007"), entry("Other", "Z050"),
                         entry("Show", "A003"), entry("show", "A100")}));
  EXPECT_EQ(next_roll_name("Show"), "A004");
  EXPECT_EQ(next_roll_name("Other"), "Z051");
  EXPECT_EQ(next_roll_name(" Show"), "A001");
  EXPECT_EQ(next_roll_name("New"), "A001");
}

TEST(NextRollName, SkipsNamesTheProjectUsedAlready) {
  struct Case {
    std::vector<std::string> rolls;  // in ledger order
    std::string want;
  } cases[] = {
      {{"A005", "A001", "A002", "A003", "A004"}, "A006"},  // A005 named by hand earlier
      {{"A006", "A005", "A004"}, "A007"},
      {{"A001", "Roll-X"}, "A002"},  // no digits at the end: from A001 on
      {{"A002", "A001"}, "A003"},
      {{"A010", "A009"}, "A011"},
  };
  for (const auto& c : cases) {
    std::vector<json> entries;
    for (const auto& r : c.rolls) entries.push_back(entry("Show", r));
    entries.push_back(entry("Other", c.want));  // another project's names do not count
    EXPECT_EQ(next_roll_name(entries, "Show"), c.want) << c.rolls.back();
  }
}

TEST(NextRollName, PassesOverRollsThatWaitingCardsHold) {
  struct Case {
    std::vector<std::string> rolls;  // in ledger order
    std::set<std::string> taken;     // rolls of cards queued or running
    std::string want;
  } cases[] = {
      {{"A005"}, {"A006"}, "A007"},  // a queued card's clips carry the next reel
      {{"A005"}, {"A006", "A007", "A009"}, "A008"},
      {{"A005"}, {"A009", "B006"}, "A006"},
      {{}, {"A001"}, "A002"},  // nothing in the ledger yet
      {{"A002", "A001"}, {"A003"}, "A004"},
  };
  for (const auto& c : cases) {
    std::vector<json> entries;
    for (const auto& r : c.rolls) entries.push_back(entry("Show", r));
    EXPECT_EQ(next_roll_name(entries, "Show", c.taken), c.want) << ::testing::PrintToString(c.taken);
  }
}

TEST_F(LedgerTest, ProbeListsEntriesAndTheNextRoll) {
  write_ledger(lines_of({entry("Show", "B009")}) + "torn {\"roll\n" + lines_of({entry("Show", "B010")}));
  auto run = test::run_probe({"ledger", "Show"}, {"TIRN_DIT_LOGS=" + (tmp.path() / "logs").string()});
  ASSERT_EQ(run.status, 0) << run.raw;
  auto result = run.result();
  ASSERT_TRUE(result);
  ASSERT_EQ((*result)["entries"].size(), 2u);
  EXPECT_EQ((*result)["entries"][1], entry("Show", "B010"));
  EXPECT_EQ((*result)["next_roll"], "B011");
  EXPECT_EQ((*result)["ledger"], ledger().string());
}

}  // namespace
}  // namespace tirn
