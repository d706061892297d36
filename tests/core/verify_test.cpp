// Folder check and seal on real folders: seal then check, every kind of
// problem, the choice of source, when an in-place generation is written,
// classic MHL folders from the reference tool, and hostile records.
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixtures.h"
#include "fsio.h"
#include "verify.h"

namespace tirn {
namespace {

using test::TempDir;
using test::read_file;
using test::write_file;
namespace fs = std::filesystem;

struct Lines : Ui {
  std::mutex mu;
  std::vector<std::pair<Style, std::string>> lines;
  std::vector<Snapshot> snapshots;
  void log(Style s, const std::string& line) override {
    std::lock_guard lock(mu);
    lines.emplace_back(s, line);
  }
  void progress(const Snapshot& s) override {
    std::lock_guard lock(mu);
    snapshots.push_back(s);
  }
  void event(const JobEvent&) override {}
  bool confirm(const std::string&) override { return true; }
};

std::shared_ptr<Lines> lines() { return std::make_shared<Lines>(); }

std::vector<std::string> generations(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root / "ascmhl", ec))
    if (e.path().extension() == ".mhl") out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

using test::expect_history_valid;

void make_roll(const fs::path& root) {
  write_file(root / "A001C001.mov", test::pattern_bytes(3000, 1));
  write_file(root / "CLIP/A001C002.mov", test::pattern_bytes(2000, 2));
  write_file(root / "CLIP/sub/meta.xml", "<meta/>");
}

TEST(Check, SealThenCheckThenEveryProblem) {
  TempDir dir;
  const fs::path root = dir / "A001";
  make_roll(root);
  auto ui = lines();
  auto sealed = seal_folder(root.string(), HashAlgorithm::xxh64, ui);
  ASSERT_TRUE(sealed) << sealed.error();
  EXPECT_EQ(ui->lines.front().second, "Sealing A001: 3 files, 5.0 KB, xxHash64");
  EXPECT_EQ(ui->lines.back().second, "wrote ascmhl/" + sealed->generation);
  ASSERT_FALSE(ui->snapshots.empty());
  EXPECT_EQ(ui->snapshots.front().phase, "hash  ");
  std::string gen = read_file(root / "ascmhl" / sealed->generation);
  EXPECT_NE(gen.find("<comment>sealed by tirn-dit</comment>"), std::string::npos);
  EXPECT_NE(gen.find("<process>in-place</process>"), std::string::npos);

  ui = lines();
  auto check = verify_folder(root.string(), true, ui);
  ASSERT_TRUE(check) << check.error();
  EXPECT_FALSE(check->failed);
  EXPECT_EQ(check->files, 3u);
  EXPECT_EQ(check->bytes, 5007u);
  EXPECT_EQ(check->source, "its ASC MHL history (newest " + sealed->generation + ")");
  EXPECT_EQ(ui->lines.front().second,
            "Verifying A001: 3 files, 5.0 KB against its ASC MHL history (newest " + sealed->generation + ")");
  EXPECT_EQ(ui->lines.back(), std::make_pair(Style::good, std::string("PASS: every file matches.")));
  auto gens = generations(root);
  ASSERT_EQ(gens.size(), 2u);
  std::string inplace = read_file(root / "ascmhl" / gens[1]);
  EXPECT_NE(inplace.find("<comment>verified by tirn-dit</comment>"), std::string::npos);
  EXPECT_EQ(inplace.find("action=\"original\""), std::string::npos);
  EXPECT_NE(inplace.find("action=\"verified\""), std::string::npos);

  struct Case {
    const char* what;
    std::function<void()> spoil;
    std::string problem;
  } cases[] = {
      {"flipped byte",
       [&] {
         std::string b = read_file(root / "A001C001.mov");
         b[100] ^= 1;
         write_file(root / "A001C001.mov", b);
       },
       "hash changed: A001C001.mov"},
      {"truncated", [&] { fs::resize_file(root / "CLIP/A001C002.mov", 1500); },
       "size changed: CLIP/A001C002.mov (1500, was 2000)"},
      {"deleted", [&] { fs::remove(root / "CLIP/sub/meta.xml"); }, "missing: CLIP/sub/meta.xml"},
      {"added", [&] { write_file(root / "CLIP/notes.txt", "n"); }, "not in the record: CLIP/notes.txt"},
  };
  TempDir backup;
  fs::copy(root, backup / "A001", fs::copy_options::recursive);
  for (const auto& c : cases) {
    fs::remove_all(root);
    fs::copy(backup / "A001", root, fs::copy_options::recursive);
    c.spoil();
    ui = lines();
    auto r = verify_folder(root.string(), true, ui);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->failed) << c.what;
    EXPECT_EQ(r->problems, std::vector<std::string>{c.problem}) << c.what;
    EXPECT_EQ(ui->lines.at(ui->lines.size() - 2).second, "FAIL: 1 problem(s)");
    EXPECT_EQ(ui->lines.back().second, "  " + c.problem);
    std::string last = read_file(root / "ascmhl" / generations(root).back());
    EXPECT_NE(last.find("<comment>tirn-dit verify found 1 problem(s)</comment>"), std::string::npos);
    // A file found missing stays missing for every later check.
    auto twice = verify_folder(root.string(), true, lines());
    ASSERT_TRUE(twice);
    EXPECT_EQ(twice->problems, std::vector<std::string>{c.problem}) << c.what;
    expect_history_valid(root);
  }
}

TEST(Check, SmallFilesReadTogetherAreJudgedInListOrder) {
  // Small files are read a few at a time; the problems still come in the
  // order the history lists the files, and so does the generation.
  TempDir dir;
  const fs::path root = dir / "R";
  for (int i = 0; i < 20; ++i)
    write_file(root / fmt::format("f{:02}.bin", i), test::pattern_bytes(3000 + 100 * i, i));
  ASSERT_TRUE(seal_folder(root.string(), HashAlgorithm::xxh64, lines()));
  std::string b = read_file(root / "f03.bin");
  b[7] ^= 1;
  write_file(root / "f03.bin", b);
  fs::remove(root / "f08.bin");
  fs::resize_file(root / "f15.bin", 10);
  auto r = verify_folder(root.string(), true, lines());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->problems, (std::vector<std::string>{"hash changed: f03.bin", "missing: f08.bin",
                                                   "size changed: f15.bin (10, was 4500)"}));
  auto entries = read_hash_entries(read_file(root / "ascmhl" / generations(root).back()));
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 20u);
  for (int i = 0; i < 20; ++i) {
    const auto& e = entries->at(static_cast<std::size_t>(i));
    EXPECT_EQ(e.path, fmt::format("f{:02}.bin", i));
    EXPECT_EQ(e.digests.at(0).action, i == 3 || i == 8 || i == 15 ? "failed" : "verified") << e.path;
  }
  expect_history_valid(root);
}

// A byte of a sealed clip changes on the medium below the drive's file
// system while another program keeps the clip mapped, a large clip and a
// small one: the check reads the medium and finds both.
TEST(Check, ReadsTheMediumThoughAnotherProgramMapsTheFile) {
  if (!test::can_mount()) GTEST_SKIP() << "needs root in a private mount namespace";
  auto m = test::TempMount::loop("ext4", 32);
  const fs::path root = m.path() / "R";
  const std::map<std::string, std::string> files = {{"A001C001.mov", test::pattern_bytes(3 * 1048576, 1)},
                                                    {"CLIP/A001C002.mov", test::pattern_bytes(65536, 2)}};
  for (const auto& [rel, bytes] : files) write_file(root / rel, bytes);
  ASSERT_TRUE(seal_folder(root.string(), HashAlgorithm::xxh64, lines()));
  ASSERT_EQ(test::run_command("sync").status, 0);
  std::vector<std::unique_ptr<test::PageHold>> holds;
  for (const auto& [rel, bytes] : files) {
    holds.push_back(std::make_unique<test::PageHold>(root / rel, test::PageHold::mapped));
    test::flip_on_medium(m.image(), bytes, bytes.size() / 2);
  }
  auto r = verify_folder(root.string(), false, lines());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->problems, (std::vector<std::string>{"hash changed: A001C001.mov", "hash changed: CLIP/A001C002.mov"}));
}

TEST(Check, AlteredGenerationReadsNoFile) {
  TempDir dir;
  const fs::path root = dir / "R";
  make_roll(root);
  auto first = seal_folder(root.string(), HashAlgorithm::xxh64, lines());
  ASSERT_TRUE(first);
  ASSERT_TRUE(verify_folder(root.string(), true, lines()));
  auto gens = generations(root);
  ASSERT_EQ(gens.size(), 2u);
  std::string text = read_file(root / "ascmhl" / gens[1]);
  text.replace(text.find("verified by"), 8, "VERIFIED");
  write_file(root / "ascmhl" / gens[1], text);

  auto ui = lines();
  auto r = verify_folder(root.string(), true, ui);
  ASSERT_TRUE(r);
  const std::string msg = "the ASC MHL manifest " + gens[1] +
                          " was changed after it was written (its c4 no longer matches the chain). Don't "
                          "trust this folder's history.";
  EXPECT_EQ(r->problems, std::vector<std::string>{msg});
  EXPECT_EQ(r->source, "");
  EXPECT_EQ(r->files, 0u);
  EXPECT_TRUE(r->failed);
  ASSERT_EQ(ui->lines.size(), 1u);
  EXPECT_EQ(ui->lines[0], std::make_pair(Style::bad, "FAIL: " + msg));
  EXPECT_TRUE(ui->snapshots.empty());
  EXPECT_EQ(generations(root).size(), 2u);
}

std::string record(const std::string& hash, const std::string& files) {
  return "{\"hash\":\"" + hash + "\",\"roll\":\"A001\",\"files\":[" + files + "]}";
}

std::string record_file(const std::string& path, std::size_t size, const std::string& key,
                        const std::string& digest) {
  return "{\"path\":\"" + path + "\",\"size\":" + std::to_string(size) + ",\"" + key + "\":\"" + digest + "\"}";
}

// A history that another ASC MHL v2 tool began: read, checked, and carried
// on with the next generation in the same chain.
TEST(Check, HistoryOfAnotherTool) {
  TempDir dir;
  const fs::path r = dir / "A002";
  write_file(r / "Clips/A002C001.mov", "abc");
  const std::string gen =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<hashlist version=\"2.0\" xmlns=\"urn:ASC:MHL:v2.0\">\n"
      "  <creatorinfo>\n"
      "    <creationdate>2024-05-01T10:00:00+02:00</creationdate>\n"
      "    <hostname>lab</hostname>\n"
      "    <tool version=\"1.1\">ascmhl</tool>\n"
      "  </creatorinfo>\n"
      "  <processinfo>\n"
      "    <process>transfer</process>\n"
      "  </processinfo>\n"
      "  <hashes>\n"
      "    <hash>\n"
      "      <path size=\"3\" lastmodificationdate=\"2024-05-01T09:00:00+02:00\">Clips/A002C001.mov</path>\n"
      "      <c4 action=\"original\" hashdate=\"2024-05-01T10:00:00+02:00\">" + c4_id("abc") + "</c4>\n"
      "      <xxh64 action=\"original\" hashdate=\"2024-05-01T10:00:00+02:00\">44bc2cf5ad770999</xxh64>\n"
      "    </hash>\n"
      "  </hashes>\n"
      "</hashlist>\n";
  const std::string name = "0001_A002_2024-05-01_080000Z.mhl";
  write_file(r / "ascmhl" / name, gen);
  write_file(r / "ascmhl/ascmhl_chain.xml",
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ascmhldirectory xmlns=\"urn:ASC:MHL:DIRECTORY:v2.0\">\n"
             "  <hashlist sequencenr=\"1\">\n    <path>" + name + "</path>\n    <c4>" + c4_id(gen) +
                 "</c4>\n  </hashlist>\n</ascmhldirectory>\n");
  expect_history_valid(r);

  auto c = verify_folder(r.string(), true, lines());
  ASSERT_TRUE(c) << c.error();
  EXPECT_FALSE(c->failed) << c->problems.front();
  EXPECT_EQ(c->source, "its ASC MHL history (newest " + name + ")");
  auto chain = parse_chain(r / "ascmhl/ascmhl_chain.xml");
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0].c4, c4_id(gen));
  EXPECT_TRUE(chain[1].path.starts_with("0002_A002_"));
  expect_history_valid(r);
}

std::string c4_of(std::string_view bytes) {
  MultiHasher h(HashAlgorithm::c4);
  h.update(bytes);
  return h.finish();
}

// A history of C4 ids only, as another tool writes it, that lists system
// entries the scan leaves out and a file inside a left-out folder.
TEST(Check, OtherToolsC4HistoryWithSystemEntries) {
  TempDir dir;
  const fs::path r = dir / "R";
  write_file(r / "A/a.mov", "clip");
  write_file(r / "desktop.ini", "view");
  write_file(r / ".Trash-1000/f", "trash");
  write_file(r / "Thumbs.db", "not listed");
  std::vector<HashEntry> files{{"A/a.mov", 4, 0, c4_of("clip"), "original"},
                               {"desktop.ini", 4, 0, c4_of("view"), "original"},
                               {".Trash-1000/f", 5, 0, c4_of("trash"), "original"}};
  ASSERT_TRUE(write_generation(r, HashAlgorithm::c4, files, {"A", ".Trash-1000"}, "transfer", "", ""));

  auto c = verify_folder(r.string(), true, lines());
  ASSERT_TRUE(c) << c.error();
  EXPECT_FALSE(c->failed) << c->problems.front();
  EXPECT_EQ(c->files, 3u);
  auto gens = generations(r);
  ASSERT_EQ(gens.size(), 2u);
  const std::string ours = read_file(r / "ascmhl" / gens[1]);
  EXPECT_NE(ours.find("\">.Trash-1000</path>"), std::string::npos);  // the folder of a listed file
  EXPECT_NE(ours.find("<pattern>!**/desktop.ini</pattern>"), std::string::npos);
  EXPECT_NE(ours.find("<pattern>!**/.Trash-1000</pattern>"), std::string::npos);
  EXPECT_EQ(ours.find("Thumbs.db</path>"), std::string::npos);
  // Its root hashes are those of the tree as it lies there.
  std::vector<HashEntry> on_disk = files;
  auto want = directory_hashes(HashAlgorithm::c4, on_disk, {"A", ".Trash-1000"});
  EXPECT_NE(ours.find(">" + want.root.structure + "</c4>\n      </structure>\n    </roothash>"), std::string::npos);
  expect_history_valid(r);

  write_file(r / ".Trash-1000/f", "trasH");
  c = verify_folder(r.string(), true, lines());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->problems, std::vector<std::string>{"hash changed: .Trash-1000/f"});
}

// Generation files without their chain: the check says what it found, and
// nothing writes into such a history.
TEST(Check, GenerationsWithoutAChain) {
  TempDir dir;
  const fs::path r = dir / "R";
  write_file(r / "a.bin", "abc");
  const fs::path orphan = r / "ascmhl/0001_R_2024-01-01_000000Z.mhl";
  write_file(orphan, "<hashlist/>");
  auto c = verify_folder(r.string(), true, lines());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), "the ascmhl folder in " + display_path(r) +
                           " holds generations but no chain file (ascmhl_chain.xml), so they cannot be "
                           "proved; there is no .mhl and no *_tirndit.json either. Nothing to verify against.");
  std::vector<std::string> rolls;
  find_rolls(dir.path(), "", 5, rolls);
  EXPECT_EQ(rolls, std::vector<std::string>{"R"});

  const std::string refused = "cannot add an ASC MHL generation: " + display_path(r / "ascmhl") +
                              " holds generations but no chain file; nothing was changed";
  auto sealed = seal_folder(r.string(), HashAlgorithm::xxh64, lines());
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error(), refused);

  write_file(r / "A001_tirndit.json", record("xxh64", record_file("a.bin", 3, "xxh64", "44bc2cf5ad770999")));
  c = verify_folder(r.string(), true, lines());
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->problems, std::vector<std::string>{"could not write the verify generation: " + refused});
  EXPECT_EQ(generations(r), std::vector<std::string>{orphan.filename().string()});
  EXPECT_FALSE(fs::exists(r / "ascmhl/ascmhl_chain.xml"));
}

TEST(Check, SourceChoice) {
  TempDir dir;
  const std::string body = "abc";
  const std::string xxh = "44bc2cf5ad770999", md5 = "900150983cd24fb0d6963f7d28e17f72";

  // A history wins over a record beside it.
  {
    const fs::path r = dir / "both";
    write_file(r / "a.bin", body);
    ASSERT_TRUE(seal_folder(r.string(), HashAlgorithm::xxh64, lines()));
    write_file(r / "A001_tirndit.json", record("xxh64", record_file("zzz.bin", 3, "xxh64", xxh)));
    auto c = verify_folder(r.string(), false, lines());
    ASSERT_TRUE(c) << c.error();
    EXPECT_TRUE(c->source.starts_with("its ASC MHL history (newest 0001_both_")) << c->source;
    EXPECT_FALSE(c->failed);
  }
  // A history whose chain names no generation yet is no history, as every
  // ASC MHL tool takes it: the record beside it is what the folder is held
  // against.
  {
    const fs::path r = dir / "hollow";
    write_file(r / "a.bin", body);
    write_file(r / "ascmhl/ascmhl_chain.xml", "<ascmhldirectory/>");
    write_file(r / "A001_tirndit.json", record("xxh64", record_file("a.bin", 3, "xxh64", xxh)));
    auto c = verify_folder(r.string(), false, lines());
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->source, "A001_tirndit.json");
    EXPECT_FALSE(c->failed);
  }
  // The greatest record name wins; its algorithm applies, falling back to xxh64 keys.
  {
    const fs::path r = dir / "records";
    write_file(r / "a.bin", body);
    write_file(r / "A001_tirndit.json", record("xxh64", record_file("gone.bin", 3, "xxh64", xxh)));
    write_file(r / "B001_tirndit.json", record("md5", record_file("a.bin", 3, "md5", md5)));
    auto c = verify_folder(r.string(), false, lines());
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->source, "B001_tirndit.json");
    EXPECT_FALSE(c->failed) << c->problems.front();

    write_file(r / "B001_tirndit.json", record("md5", record_file("a.bin", 3, "xxh64", xxh)));
    c = verify_folder(r.string(), false, lines());
    ASSERT_TRUE(c);
    EXPECT_EQ(c->problems, std::vector<std::string>{"hash changed: a.bin"});

    write_file(r / "B001_tirndit.json", "{\"files\": 3}");
    c = verify_folder(r.string(), false, lines());
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), "cannot read B001_tirndit.json");
    write_file(r / "B001_tirndit.json", record("md5", ""));
    c = verify_folder(r.string(), false, lines());
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), "the record in " + display_path(r) + " lists no files");
  }
  // Classic lists: the greatest name in any letter case.
  {
    const fs::path r = dir / "classic";
    write_file(r / "a.bin", body);
    write_file(r / "a.MHL", "<hashlist><hash><file>x</file><md5>00</md5></hash></hashlist>");
    write_file(r / "b.mhl", "<hashlist><hash><file>a.bin</file><size>3</size><md5>" + md5 + "</md5></hash></hashlist>");
    auto c = verify_folder(r.string(), false, lines());
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->source, "b.mhl (classic MHL)");
    EXPECT_FALSE(c->failed);
    write_file(r / "b.mhl", "<hashlist><hash><file>a.bin</file></hash></hashlist>");
    c = verify_folder(r.string(), false, lines());
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), "cannot read b.mhl as an MHL");
  }
  // Nothing to check against, or not a folder at all.
  {
    const fs::path r = dir / "bare";
    write_file(r / "a.bin", body);
    auto c = verify_folder(r.string(), false, lines());
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), "no ascmhl folder, no .mhl and no *_tirndit.json in " + display_path(r) +
                             ". Nothing to verify against.");
    // An ascmhl folder that holds nothing is there all the same.
    fs::create_directories(r / "ascmhl");
    c = verify_folder(r.string(), false, lines());
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), "the ascmhl folder in " + display_path(r) +
                             " holds no ASC MHL generation, and there is no .mhl and no *_tirndit.json either. "
                             "Nothing to verify against.");
    EXPECT_EQ(verify_folder("no/such/folder", false, lines()).error(), "no/such/folder is not a folder");
    EXPECT_EQ(verify_folder((r / "a.bin").string(), false, lines()).error(),
              (r / "a.bin").string() + " is not a folder");
    EXPECT_EQ(seal_folder("no/such/folder", HashAlgorithm::xxh64, lines()).error(),
              "no/such/folder is not a folder");
  }
}

TEST(Check, WhenTheInPlaceGenerationIsWritten) {
  TempDir dir;
  const std::string xxh = "44bc2cf5ad770999", md5 = "900150983cd24fb0d6963f7d28e17f72";
  auto check = [](const fs::path& r, bool write) {
    auto c = verify_folder(r.string(), write, lines());
    EXPECT_TRUE(c) << (c ? "" : c.error());
    return c ? *c : FolderCheck{};
  };

  const fs::path own = dir / "own";
  write_file(own / "a.bin", "abc");
  ASSERT_TRUE(seal_folder(own.string(), HashAlgorithm::xxh64, lines()));
  check(own, false);
  EXPECT_EQ(generations(own).size(), 1u);  // not requested

  const fs::path sub = dir / "sub";
  write_file(sub / "CLIPS/a.bin", "abc");
  ASSERT_TRUE(seal_folder((sub / "CLIPS").string(), HashAlgorithm::xxh64, lines()));
  auto c = check(sub, true);
  EXPECT_FALSE(c.failed) << c.problems.front();
  EXPECT_TRUE(c.source.starts_with("its ASC MHL history (newest CLIPS/ascmhl/0001_CLIPS_")) << c.source;
  EXPECT_FALSE(fs::exists(sub / "ascmhl"));
  EXPECT_EQ(generations(sub / "CLIPS").size(), 1u);  // history in a sub-folder

  const fs::path two = dir / "two";
  write_file(two / "a.bin", "abc");
  write_file(two / "B/b.bin", "abc");
  ASSERT_TRUE(seal_folder((two / "B").string(), HashAlgorithm::xxh64, lines()));
  ASSERT_TRUE(seal_folder(two.string(), HashAlgorithm::xxh64, lines()));
  c = check(two, true);
  EXPECT_EQ(c.source, "2 ASC MHL histories");
  EXPECT_FALSE(c.failed) << c.problems.front();
  EXPECT_EQ(generations(two).size(), 1u);  // several histories

  const fs::path rec = dir / "rec";
  write_file(rec / "a.bin", "abc");
  write_file(rec / "A001_tirndit.json", record("xxh64", record_file("a.bin", 3, "xxh64", xxh)));
  check(rec, true);
  EXPECT_FALSE(fs::exists(rec / "ascmhl"));  // no "ascmhl" entry yet
  fs::create_directory(rec / "ascmhl");
  c = check(rec, true);
  EXPECT_FALSE(c.failed);
  EXPECT_EQ(generations(rec).size(), 1u);  // the generation starts the chain
  EXPECT_EQ(parse_chain(rec / "ascmhl/ascmhl_chain.xml").size(), 1u);
  // Every file it read is new to this history, the record too.
  auto first = read_hash_entries(read_file(rec / "ascmhl" / generations(rec).front()));
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ((*first)[0].path, "A001_tirndit.json");
  EXPECT_EQ((*first)[1].path, "a.bin");
  for (const auto& e : *first) EXPECT_EQ(e.digests.at(0).action, "original") << e.path;
  expect_history_valid(rec);

  const fs::path mixed = dir / "mixed";
  write_file(mixed / "a.bin", "abc");
  write_file(mixed / "b.bin", "abc");
  fs::create_directory(mixed / "ascmhl");
  write_file(mixed / "list.mhl", "<hashlist><hash><file>a.bin</file><md5>" + md5 +
                                     "</md5></hash><hash><file>b.bin</file><xxhash64be>" + xxh +
                                     "</xxhash64be></hash></hashlist>");
  c = check(mixed, true);
  EXPECT_FALSE(c.failed) << c.problems.front();
  EXPECT_TRUE(generations(mixed).empty());  // two algorithms
}

// Whether the history began with this check (from a record) or long before
// (a seal), a file found missing or changed is held against the digest it
// was checked against: reported by every check until it is back, then it
// passes.
TEST(Check, TheDigestCheckedAgainstStaysTheReference) {
  TempDir dir;
  const std::string abc = "44bc2cf5ad770999";
  struct Start {
    const char* what;
    std::function<void(const fs::path&)> make;
    const char* first_source;
  } starts[] = {
      {"a record starts the chain",
       [&](const fs::path& r) {
         fs::create_directory(r / "ascmhl");
         write_file(r / "A001_tirndit.json", record("xxh64", record_file("a.bin", 3, "xxh64", abc) + "," +
                                                                 record_file("b.bin", 3, "xxh64", abc)));
       },
       "A001_tirndit.json"},
      {"a sealed history",
       [&](const fs::path& r) { ASSERT_TRUE(seal_folder(r.string(), HashAlgorithm::xxh64, lines())); },
       "its ASC MHL history"},
  };
  for (const auto& start : starts) {
    const fs::path r = dir / start.what;
    write_file(r / "a.bin", "abc");
    write_file(r / "b.bin", "abc");
    start.make(r);
    fs::remove(r / "a.bin");
    write_file(r / "b.bin", "abd");
    const std::vector<std::string> found{"missing: a.bin", "hash changed: b.bin"};
    for (int i = 0; i < 2; ++i) {
      auto c = verify_folder(r.string(), true, lines());
      ASSERT_TRUE(c) << c.error();
      EXPECT_EQ(c->problems, found) << start.what << ", check " << i;
      EXPECT_TRUE(c->source.starts_with(i == 0 ? start.first_source : "its ASC MHL history")) << c->source;
    }
    write_file(r / "a.bin", "abc");
    write_file(r / "b.bin", "abc");
    auto c = verify_folder(r.string(), true, lines());
    ASSERT_TRUE(c) << c.error();
    EXPECT_FALSE(c->failed) << start.what << ": " << c->problems.front();
    expect_history_valid(r);
  }
}

TEST(Check, HostileRecordIsConfined) {
  TempDir dir;
  const fs::path r = dir / "R";
  write_file(r / "a.bin", "abc");
  ASSERT_EQ(::mkfifo((r / "pipe").c_str(), 0600), 0);
  write_file(dir / "x", "abc");
  const std::string d = "44bc2cf5ad770999";
  write_file(r / "A001_tirndit.json",
             record("xxh64", record_file("a.bin", 3, "xxh64", d) + "," + record_file("/etc/passwd", 3, "xxh64", d) +
                                 "," + record_file("../x", 3, "xxh64", d) + "," +
                                 record_file("pipe", 3, "xxh64", d)));
  auto c = verify_folder(r.string(), true, lines());
  ASSERT_TRUE(c) << c.error();
  std::vector<std::string> want{"outside the folder: /etc/passwd", "outside the folder: ../x",
                                "read error: pipe: not a regular file"};
  EXPECT_EQ(c->problems, want);
}

TEST(Check, ProblemLinesAreCappedInTheLog) {
  TempDir dir;
  const fs::path r = dir / "R";
  fs::create_directories(r);
  std::string files;
  for (int i = 0; i < 150; ++i) {
    if (i) files += ",";
    files += record_file("f" + std::to_string(i), 1, "xxh64", "00");
  }
  write_file(r / "A001_tirndit.json", record("xxh64", files));
  auto ui = lines();
  auto c = verify_folder(r.string(), false, ui);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->problems.size(), 150u);
  // "Verifying", "FAIL", 100 problems, the rest counted.
  ASSERT_EQ(ui->lines.size(), 103u);
  EXPECT_EQ(ui->lines[1].second, "FAIL: 150 problem(s)");
  EXPECT_EQ(ui->lines[101].second, "  missing: f99");
  EXPECT_EQ(ui->lines[102].second, "  ... and 50 more");
}

TEST(Check, ClassicFixtureFolders) {
  TIRN_NEED_SHARED(fixtures, "fixtures/classic-mhl");
  struct Case {
    const char* folder;
    std::vector<std::string> problems;
    const char* error;
  } cases[] = {
      {"mhl_verify_xxhash64", {}, nullptr},
      {"mhl_verify_xxhash64be", {}, nullptr},
      {"mhl_verify_md5", {}, nullptr},
      {"mhl_verify_sha1", {}, nullptr},
      {"mhl_verify_generic", {}, nullptr},
      {"mhl_verify_multiple", {}, nullptr},
      {"mhl_verify_machinereadable", {"not in the record: file4.txt", "not in the record: file5.txt"}, nullptr},
      {"mhl_verify_xxhash", {}, "cannot read xxhash.mhl as an MHL"},
      {"mhl_verify_null", {}, "cannot read null.mhl as an MHL"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    fs::copy(fixtures / c.folder, dir / c.folder, fs::copy_options::recursive);
    auto r = verify_folder((dir / c.folder).string(), true, lines());
    if (c.error) {
      ASSERT_FALSE(r) << c.folder;
      EXPECT_EQ(r.error(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << c.folder << ": " << r.error();
    EXPECT_EQ(r->problems, c.problems) << c.folder;
    EXPECT_TRUE(r->source.ends_with(" (classic MHL)"));
  }
}

TEST(Seal, IgnoresHistoriesAtAnyDepthAndUnfinishedFiles) {
  TempDir dir;
  const fs::path drive = dir / "DRIVE";
  const fs::path roll = drive / "proj/A001";
  make_roll(roll);
  write_file(roll / "A001_report.txt", "report");
  write_file(drive / "copy.mov.tirndit-partial", "half");
  ASSERT_TRUE(seal_folder(roll.string(), HashAlgorithm::md5, lines()));

  auto ui = lines();
  auto name = seal_folder(drive.string(), HashAlgorithm::xxh64, ui);
  ASSERT_TRUE(name) << name.error();
  EXPECT_EQ(ui->lines.front().second, "Sealing DRIVE: 4 files, 5.0 KB, xxHash64");
  std::string gen = read_file(drive / "ascmhl" / name->generation);
  // No file of the roll's history is listed; its new generation is only
  // referenced.
  EXPECT_EQ(gen.find("\">proj/A001/ascmhl"), std::string::npos);
  EXPECT_NE(gen.find("<path>proj/A001/ascmhl/" + generations(roll).back() + "</path>"), std::string::npos);
  EXPECT_EQ(gen.find("tirndit-partial</path>"), std::string::npos);
  // The roll's files go into the roll's own history; the drive's lists the
  // roll folder.
  EXPECT_EQ(gen.find(">proj/A001/A001_report.txt</path>"), std::string::npos);
  EXPECT_NE(gen.find(">proj/A001</path>"), std::string::npos);
  ASSERT_EQ(generations(roll).size(), 2u);
  std::string inner = read_file(roll / "ascmhl" / generations(roll).back());
  EXPECT_NE(inner.find(">A001_report.txt</path>"), std::string::npos);
  EXPECT_NE(inner.find("action=\"verified\""), std::string::npos);
  expect_history_valid(drive);
  expect_history_valid(roll);

  // Checking the roll adds to its history; the drive's next check still holds.
  auto rc = verify_folder(roll.string(), true, lines());
  ASSERT_TRUE(rc);
  EXPECT_FALSE(rc->failed);
  EXPECT_EQ(generations(roll).size(), 3u);
  // Both histories list the roll's files, in two algorithms: each file is
  // read once, counted once and held against both.
  auto ui2 = lines();
  auto dc = verify_folder(drive.string(), true, ui2);
  ASSERT_TRUE(dc);
  EXPECT_FALSE(dc->failed) << dc->problems.front();
  EXPECT_EQ(dc->source, "2 ASC MHL histories");
  EXPECT_EQ(dc->files, 4u);
  EXPECT_EQ(dc->bytes, 5013u);
  EXPECT_EQ(ui2->snapshots.back().done, 5013);
  std::string b = read_file(roll / "A001C001.mov");
  b[7] ^= 1;
  write_file(roll / "A001C001.mov", b);
  dc = verify_folder(drive.string(), true, lines());
  ASSERT_TRUE(dc);
  EXPECT_EQ(dc->problems, std::vector<std::string>{"hash changed: proj/A001/A001C001.mov"});
}

// A seal and the check after it leave out the same entries, and the ignore
// list of both generations names each one.
TEST(Seal, CheckLeavesOutWhatTheSealLeftOut) {
  TempDir dir;
  const fs::path r = dir / "R";
  make_roll(r);
  write_file(r / "desktop.ini", "d");
  write_file(r / "CLIP/Thumbs.db", "t");
  write_file(r / ".Trash-1000/files/x", "x");
  write_file(r / "$RECYCLE.BIN/y", "y");
  write_file(r / "b.mov.tirndit-partial", "half");
  write_file(r / "CLIP/r.json.tirndit-tmp", "half");
  fs::create_symlink("A001C001.mov", r / "link.mov");
  ASSERT_EQ(::mkfifo((r / "CLIP/pipe").c_str(), 0600), 0);
  auto sealed = seal_folder(r.string(), HashAlgorithm::xxh64, lines());
  ASSERT_TRUE(sealed) << sealed.error();
  auto c = verify_folder(r.string(), true, lines());
  ASSERT_TRUE(c) << c.error();
  EXPECT_FALSE(c->failed) << c->problems.front();
  for (const auto& gen : generations(r)) {
    std::string text = read_file(r / "ascmhl" / gen);
    for (const char* p : {"<pattern>**/link.mov</pattern>", "<pattern>**/CLIP/pipe</pattern>",
                          "<pattern>desktop.ini</pattern>", "<pattern>*.tirndit-partial</pattern>"})
      EXPECT_NE(text.find(p), std::string::npos) << gen << ": " << p;
    EXPECT_EQ(text.find("<pattern>**/b.mov"), std::string::npos) << gen;  // a pattern already catches it
  }
}

// The actions of a generation by path.
std::map<std::string, std::string> actions_of(const fs::path& root, const std::string& gen) {
  std::map<std::string, std::string> out;
  auto entries = read_hash_entries(read_file(root / "ascmhl" / gen));
  EXPECT_TRUE(entries);
  if (entries)
    for (const auto& e : *entries) out[e.path] = e.digests.at(0).action;
  return out;
}

std::vector<std::string> lines_from(const Lines& ui, std::size_t first) {
  std::vector<std::string> out;
  for (std::size_t i = first; i < ui.lines.size(); ++i) out.push_back(ui.lines[i].second);
  return out;
}

// A seal over a history holds each file it lists against it: what changed is
// "failed" and named, what is gone is named, only what is new is "original";
// a path is never "original" twice, however often the folder is sealed.
TEST(Seal, OverAHistoryTheFolderNoLongerMatches) {
  TempDir dir;
  const fs::path r = dir / "R";
  write_file(r / "a.mov", "aaaa");
  write_file(r / "b.mov", "bbbb");
  write_file(r / "c.mov", "ccc");
  write_file(r / "sub/d.mov", "dddd");
  write_file(r / "sub/e.mov", "eeee");
  ASSERT_TRUE(seal_folder(r.string(), HashAlgorithm::xxh64, lines()));
  ASSERT_TRUE(seal_folder((r / "sub").string(), HashAlgorithm::md5, lines()));  // a history further down
  write_file(r / "a.mov", "AAAA");  // same size, other bytes
  fs::remove(r / "b.mov");
  write_file(r / "c.mov", "ccccc");
  write_file(r / "sub/e.mov", "EEEE");  // differs from both histories
  write_file(r / "n.mov", "new");

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto ui = lines();
    auto sealed = seal_folder(r.string(), HashAlgorithm::xxh64, ui);
    ASSERT_TRUE(sealed) << sealed.error();
    EXPECT_EQ(sealed->unmatched, 4u);
    EXPECT_EQ(lines_from(*ui, ui->lines.size() - 6),
              (std::vector<std::string>{"wrote ascmhl/" + sealed->generation,
                                        "4 files no longer match the folder's ASC MHL history:",
                                        "  hash changed: a.mov", "  size changed: c.mov (5, was 3)",
                                        "  hash changed: sub/e.mov", "  missing: b.mov"}));
    EXPECT_EQ(ui->lines.back().first, Style::warn);
    // The files under the history further down go into that history.
    const std::map<std::string, std::string> want{
        {"a.mov", "failed"}, {"c.mov", "failed"}, {"n.mov", round == 0 ? "original" : "verified"}};
    EXPECT_EQ(actions_of(r, sealed->generation), want);
    const std::map<std::string, std::string> below{{"d.mov", "verified"}, {"e.mov", "failed"}};
    EXPECT_EQ(actions_of(r / "sub", generations(r / "sub").back()), below);
  }
  expect_history_valid(r);

  // The folder's check names the same files (the history below names e.mov too).
  auto c = verify_folder(r.string(), false, lines());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->problems, (std::vector<std::string>{"hash changed: a.mov", "missing: b.mov",
                                                   "size changed: c.mov (5, was 3)", "hash changed: sub/e.mov"}));

  // Put back as they were, every file matches again.
  write_file(r / "a.mov", "aaaa");
  write_file(r / "b.mov", "bbbb");
  write_file(r / "c.mov", "ccc");
  write_file(r / "sub/e.mov", "eeee");
  auto ui = lines();
  auto sealed = seal_folder(r.string(), HashAlgorithm::xxh64, ui);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->unmatched, 0u);
  EXPECT_EQ(ui->lines.back().second, "wrote ascmhl/" + sealed->generation);
  for (const auto& [path, action] : actions_of(r, sealed->generation)) EXPECT_EQ(action, "verified") << path;
  for (const auto& [path, action] : actions_of(r / "sub", generations(r / "sub").back()))
    EXPECT_EQ(action, "verified") << path;
}

// A file first seen by the folder's own history while it no longer matched
// a history further down is listed there only as failed: that entry proves
// nothing, so the history below judges the file, for the check as for the
// next seal, and the file put back matches again.
TEST(Seal, FileFailedWhenFirstSeenUnderAHistoryFurtherDown) {
  TempDir dir;
  const fs::path r = dir / "R";
  write_file(r / "sub/a.mov", "aaaa");
  write_file(r / "b.mov", "bb");
  ASSERT_TRUE(seal_folder((r / "sub").string(), HashAlgorithm::md5, lines()));
  write_file(r / "sub/a.mov", "changed");
  auto first = seal_folder(r.string(), HashAlgorithm::xxh64, lines());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->unmatched, 1u);
  EXPECT_EQ(actions_of(r / "sub", generations(r / "sub").back()).at("a.mov"), "failed");

  auto changed = verify_folder(r.string(), false, lines());
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->problems, (std::vector<std::string>{"size changed: sub/a.mov (7, was 4)"}));

  write_file(r / "sub/a.mov", "aaaa");
  auto back = verify_folder(r.string(), false, lines());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->problems, std::vector<std::string>{});
  auto again = seal_folder(r.string(), HashAlgorithm::xxh64, lines());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->unmatched, 0u);
  expect_history_valid(r);
}

// Each generation references those written with it into the histories
// right below its folder, by path and C4 as their chains record them. An
// inner history that is gone, or was begun anew, is named by the check and
// by the seal; the seal takes its files in as new ones, and references the
// histories that are there.
TEST(Seal, OuterGenerationReferencesTheInnerOnes) {
  auto references_in = [](const fs::path& generation) {
    std::vector<std::string> out;  // "path c4"
    auto nodes = parse_mhl_xml(read_file(generation));
    EXPECT_TRUE(nodes) << generation;
    if (!nodes) return out;
    bool inside = false;
    for (const auto& n : *nodes) {
      if (n.name == "hashlistreference") inside = n.start;
      else if (inside && !n.start && n.name == "path") out.push_back(n.text);
      else if (inside && !n.start && n.name == "c4") out.back() += " " + n.text;
    }
    return out;
  };
  auto newest = [](const fs::path& folder) { return parse_chain(folder / "ascmhl/ascmhl_chain.xml").back(); };
  auto reference = [&](const std::string& below, const fs::path& folder) {
    const ChainEntry e = newest(folder);
    return below + "/ascmhl/" + e.path + " " + e.c4;
  };

  TempDir dir;
  const fs::path r = dir / "R";
  write_file(r / "t.mov", "t");
  write_file(r / "A/a.mov", "aa");
  write_file(r / "A/B/b.mov", "bbb");
  ASSERT_TRUE(seal_folder((r / "A/B").string(), HashAlgorithm::xxh64, lines()));
  ASSERT_TRUE(seal_folder((r / "A").string(), HashAlgorithm::xxh64, lines()));
  auto outer = seal_folder(r.string(), HashAlgorithm::xxh64, lines());
  ASSERT_TRUE(outer);
  EXPECT_EQ(outer->unmatched, 0u);
  EXPECT_EQ(references_in(r / "ascmhl" / outer->generation), std::vector{reference("A", r / "A")});
  EXPECT_EQ(references_in(r / "A/ascmhl" / newest(r / "A").path), std::vector{reference("B", r / "A/B")});
  EXPECT_EQ(references_in(r / "A/B/ascmhl" / newest(r / "A/B").path), std::vector<std::string>{});
  for (const auto& f : {r, r / "A", r / "A/B"}) expect_history_valid(f);
  auto clean = verify_folder(r.string(), false, lines());
  ASSERT_TRUE(clean);
  EXPECT_EQ(clean->problems, std::vector<std::string>{});

  const std::string gone = "Missing ASC MHL history at A (the referenced generation " + newest(r / "A").path +
                           " is gone)";
  struct Case {
    std::string name;
    bool begun_anew;  // a new history in A after the old one was deleted
    std::vector<std::string> referenced;  // by the seal after, below the root
  };
  for (const Case& c : {Case{"deleted", false, {"A/B"}}, Case{"begun anew", true, {"A"}}}) {
    SCOPED_TRACE(c.name);
    const fs::path k = dir / c.name;
    fs::copy(r, k, fs::copy_options::recursive);
    fs::remove_all(k / "A/ascmhl");
    if (c.begun_anew) {
      ASSERT_TRUE(seal_folder((k / "A").string(), HashAlgorithm::xxh64, lines()));
    }
    auto checked = verify_folder(k.string(), false, lines());
    ASSERT_TRUE(checked);
    ASSERT_FALSE(checked->problems.empty());
    EXPECT_EQ(checked->problems.front(), gone);
    if (!c.begun_anew) {
      EXPECT_NE(std::find(checked->problems.begin(), checked->problems.end(), "not in the record: A/a.mov"),
                checked->problems.end());
    }

    auto log = lines();
    auto sealed = seal_folder(k.string(), HashAlgorithm::xxh64, log);
    ASSERT_TRUE(sealed);
    // A gone history is named as one; no file of it is counted as no longer matching.
    EXPECT_EQ(sealed->unmatched, 0u);
    EXPECT_EQ(sealed->gone, std::vector{gone});
    EXPECT_EQ(sealed->problems, std::vector{gone});
    EXPECT_NE(std::find(log->lines.begin(), log->lines.end(),
                        std::pair{Style::warn, std::string("1 ASC MHL history further down is gone:")}),
              log->lines.end());
    EXPECT_NE(std::find(log->lines.begin(), log->lines.end(), std::pair{Style::warn, "  " + gone}),
              log->lines.end());
    std::vector<std::string> want;
    for (const auto& below : c.referenced) want.push_back(reference(below, k / below));
    EXPECT_EQ(references_in(k / "ascmhl" / sealed->generation), want);
    if (!c.begun_anew) {
      EXPECT_EQ(actions_of(k, sealed->generation).at("A/a.mov"), "original");
    }
    expect_history_valid(k);

    // What is there now is referenced: the next seal and check are clean.
    auto again = seal_folder(k.string(), HashAlgorithm::xxh64, lines());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->unmatched, 0u);
    auto after = verify_folder(k.string(), false, lines());
    ASSERT_TRUE(after);
    EXPECT_EQ(after->problems, std::vector<std::string>{});
  }
}

// A history that cannot be proved is not sealed over: the seal says why and
// writes nothing.
TEST(Seal, HistoryThatCannotBeProved) {
  TempDir dir;
  const fs::path r = dir / "R";
  write_file(r / "a.mov", "aaaa");
  auto first = seal_folder(r.string(), HashAlgorithm::xxh64, lines());
  ASSERT_TRUE(first);
  std::string text = read_file(r / "ascmhl" / first->generation);
  text.replace(text.find("sealed by"), 6, "SEALED");
  write_file(r / "ascmhl" / first->generation, text);
  auto sealed = seal_folder(r.string(), HashAlgorithm::xxh64, lines());
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error(), "the ASC MHL manifest " + first->generation +
                                " was changed after it was written (its c4 no longer matches the chain). "
                                "Don't trust this folder's history.");
  EXPECT_EQ(generations(r).size(), 1u);
}

TEST(Seal, NameThatIsNotUtf8) {
  TempDir dir;
  const fs::path r = dir / "R";
  write_file(r / "good.txt", "g");
  write_file(r / "bad\xffname.txt", "b");
  auto sealed = seal_folder(r.string(), HashAlgorithm::xxh64, lines());
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error(), "cannot seal " + display_path(r) +
                                ": the name of bad\xEF\xBF\xBDname.txt is not valid UTF-8 text, so no ASC MHL "
                                "list can carry it. Rename it, then seal again.");
  EXPECT_FALSE(fs::exists(r / "ascmhl"));
}

// The user and host names only describe a seal: what XML cannot carry of
// them is left out, and the seal is written.
TEST(Seal, UserAndHostNamesXmlCannotCarry) {
  const char* user = std::getenv("USER");
  const std::string user_was = user ? user : "";
  ::setenv("USER", "dit\x01\vone", 1);
  // A host name of its own, in a namespace of its own, where we may.
  const std::string host_was = host_name();
  const bool own_host =
      ::geteuid() == 0 && ::unshare(CLONE_NEWUTS) == 0 && ::sethostname("cart\x1b" "7", 6) == 0;
  TempDir dir;
  const fs::path r = dir / "R";
  write_file(r / "a.txt", "a");
  auto sealed = seal_folder(r.string(), HashAlgorithm::xxh64, lines());
  if (user) ::setenv("USER", user_was.c_str(), 1);
  else ::unsetenv("USER");
  if (own_host) (void)::sethostname(host_was.data(), host_was.size());
  ASSERT_TRUE(sealed) << sealed.error();
  std::string generation;
  for (const auto& e : fs::directory_iterator(r / "ascmhl"))
    if (e.path().extension() == ".mhl") generation = read_file(e.path());
  EXPECT_NE(generation.find("<author role=\"DIT\">dit one</author>"), std::string::npos) << generation;
  if (own_host) {
    EXPECT_NE(generation.find("<hostname>cart7</hostname>"), std::string::npos) << generation;
  }
  expect_history_valid(r);
}

TEST(Seal, EmptyFolderAndUnreadableFile) {
  TempDir dir;
  const fs::path empty = dir / "E";
  fs::create_directories(empty);
  auto ui = lines();
  auto name = seal_folder(empty.string(), HashAlgorithm::xxh64, ui);
  ASSERT_TRUE(name) << name.error();
  EXPECT_EQ(ui->lines.front().second, "Sealing E: 0 files, 0 B, xxHash64");
  expect_history_valid(empty);

  const fs::path r = dir / "R";
  write_file(r / "a.bin", "abc");
  write_file(r / "b.bin", "abc");
  write_file(r / "c.bin", "abc");
  // Read together, the first in order that cannot be read ends the seal.
  fs::permissions(r / "a.bin", fs::perms::none);
  fs::permissions(r / "c.bin", fs::perms::none);
  std::expected<Sealed, std::string> sealed;
  if (::geteuid() != 0) {
    sealed = seal_folder(r.string(), HashAlgorithm::xxh64, lines());
  } else {
    // Root reads every file: seal as an unprivileged user instead.
    fs::permissions(dir.path(), fs::perms::all);
    fs::permissions(r, fs::perms::all);
    auto run = test::run_command("setpriv --reuid=65534 --regid=65534 --clear-groups " +
                                 test::shell_quote(TIRN_PROBE) + " seal " + test::shell_quote(r.string()));
    auto last = nlohmann::json::parse(run.out.substr(run.out.rfind('{')), nullptr, false);
    ASSERT_TRUE(last.contains("error")) << run.out;
    sealed = std::unexpected(last["error"].get<std::string>());
  }
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error(), "cannot read a.bin: Permission denied");
  EXPECT_FALSE(fs::exists(r / "ascmhl"));
}

// A roll whose clip folders each carry their own history, checked by a
// user who cannot look into one of its folders: the history there is never
// found and its files are never read, so the roll fails with a line naming
// the folder.
TEST(Check, FoldersTheUserCannotListFailTheRoll) {
  if (!test::can_mount()) GTEST_SKIP() << "needs root in a private mount namespace (run through run-isolated)";
  auto mount = test::TempMount::tmpfs(128u << 20);
  // The check runs as "nobody", from a copy of the probe it can reach.
  const fs::path probe = mount.path() / "core-probe";
  fs::copy_file(TIRN_PROBE, probe);
  const fs::path roll = mount.path() / "A001";
  auto check_as_nobody = [&] {
    auto r = test::run_command("setpriv --reuid=nobody --regid=nogroup --clear-groups " +
                               test::shell_quote(probe.string()) + " check " + test::shell_quote(roll.string()));
    auto last = r.out.substr(0, r.out.find_last_not_of('\n') + 1);
    last = last.substr(last.find_last_of('\n') + 1);
    return nlohmann::json::parse(last, nullptr, false);
  };

  struct Case {
    const char* what;
    const char* folder;  // made unreadable to the user, "" for none
    mode_t mode;
    const char* line;
  };
  const Case cases[] = {
      {"every folder readable", "", 0, ""},
      {"a clip folder it cannot read", "B", 0, "cannot list B: Permission denied"},
      {"a clip folder it can read but not enter", "B", 0444, "cannot list B: Permission denied"},
      {"a clip's history folder", "B/ascmhl", 0, "cannot list B/ascmhl: Permission denied"},
      {"a folder inside a clip", "C/sub", 0, "cannot list C/sub: Permission denied"},
      {"a hidden folder the search passes over", ".cache", 0, "cannot list .cache: Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(roll);
    for (const char* clip : {"A", "B", "C"}) {
      write_file(roll / clip / "clip.mov", test::pattern_bytes(3000, static_cast<std::uint32_t>(clip[0])));
      if (std::string_view(clip) == "C") write_file(roll / "C/sub/take.xml", "<take/>");
      ASSERT_TRUE(seal_folder((roll / clip).string(), HashAlgorithm::xxh64, lines()));
    }
    fs::create_directories(roll / ".cache");
    if (*c.folder) {
      ASSERT_EQ(::chmod((roll / c.folder).c_str(), c.mode), 0);
    }

    auto result = check_as_nobody();
    if (*c.folder) {
      ASSERT_EQ(::chmod((roll / c.folder).c_str(), 0755), 0);
    }
    ASSERT_TRUE(result.contains("result")) << result.dump();
    const auto& check = result["result"];
    if (!*c.line) {
      EXPECT_EQ(check["failed"], false) << check.dump();
      continue;
    }
    EXPECT_EQ(check["failed"], true) << check.dump();
    const auto problems = check["problems"].get<std::vector<std::string>>();
    EXPECT_EQ(std::count(problems.begin(), problems.end(), c.line), 1) << check.dump();
  }
}

TEST(Probe, CheckSealRolls) {
  TempDir dir;
  const fs::path roll = dir / "proj/day/A001";
  make_roll(roll);
  auto seal = test::run_probe({"seal", roll.string()});
  ASSERT_EQ(seal.status, 0) << seal.raw;
  ASSERT_TRUE(seal.result());
  EXPECT_TRUE((*seal.result())["generation"].get<std::string>().starts_with("0001_A001_"));
  EXPECT_EQ((*seal.result())["unmatched"], 0);

  auto rolls = test::run_probe({"rolls", dir.path().string()});
  ASSERT_EQ(rolls.status, 0) << rolls.raw;
  EXPECT_EQ(*rolls.result(), nlohmann::json::array({"proj/day/A001"}));

  auto check = test::run_probe({"check", roll.string()});
  ASSERT_EQ(check.status, 0) << check.raw;
  auto result = *check.result();
  EXPECT_EQ(result["failed"], false);
  EXPECT_EQ(result["files"], 3);
  EXPECT_EQ(result["bytes"], 5007);
  EXPECT_FALSE(check.of("progress").empty());
  EXPECT_EQ(generations(roll).size(), 2u);  // the in-place generation

  auto bad = test::run_probe({"check", (dir / "nothing").string()});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(*bad.error(), (dir / "nothing").string() + " is not a folder");
}

// A chain whose every entry holds a character reference to no XML
// character is named as such by the check, as the seal names it.
TEST(Check, ChainWithEntriesThatCannotBeRead) {
  for (const std::string ref : {"&#0;", "&#xD800;", "&#x110000;"}) {
    SCOPED_TRACE(ref);
    TempDir dir;
    const fs::path r = dir / "R";
    make_roll(r);
    ASSERT_TRUE(seal_folder(r.string(), HashAlgorithm::xxh64, lines()));
    const fs::path chain = r / "ascmhl/ascmhl_chain.xml";
    std::string text = read_file(chain);
    text.replace(text.find(".mhl</path>"), 4, ref + ".mhl");
    write_file(chain, text);
    auto c = verify_folder(r.string(), true, lines());
    ASSERT_TRUE(c);
    EXPECT_EQ(c->problems, std::vector<std::string>{"the ASC MHL chain " + display_path(chain) +
                                                    " holds entries that cannot be read"});
  }
}

// The start of a command line that runs a program with at most `mib` MiB
// of memory. A sanitizer's shadow memory takes terabytes of address space:
// there the bound is the runtime's own, as large an allocation and as much
// resident memory.
std::string memory_bound(std::uint64_t mib) {
#if defined(__SANITIZE_ADDRESS__)
  return fmt::format("env ASAN_OPTIONS=\"${{ASAN_OPTIONS:-}} max_allocation_size_mb={0} hard_rss_limit_mb={0}\" ",
                     mib);
#elif defined(__SANITIZE_THREAD__)
  return fmt::format("env TSAN_OPTIONS=\"${{TSAN_OPTIONS:-}} max_allocation_size_mb={0} hard_rss_limit_mb={0}\" ",
                     mib);
#else
  return fmt::format("prlimit --as={} ", mib << 20);
#endif
}

// A record, a classic list or a chain far larger than any real one (here
// sparse, 6 GiB) is refused naming the file, without being read whole: the
// check runs as a process of its own with 2 GiB of address space.
TEST(Check, ListLargerThanAnyRealOneIsNotRead) {
  for (const std::string name : {"A001_tirndit.json", "A001.mhl", "ascmhl/ascmhl_chain.xml"}) {
    SCOPED_TRACE(name);
    TempDir dir;
    const fs::path r = dir / "R";
    make_roll(r);
    write_file(r / name, "");
    fs::resize_file(r / name, 6ULL << 30);
    const std::string bound = memory_bound(2048);
    auto run = test::run_command(bound + test::shell_quote(TIRN_PROBE) + " check " + test::shell_quote(r.string()) +
                                 " 2>&1");
    EXPECT_NE(run.status, -1) << "the check did not end by itself: " << run.out;
    EXPECT_EQ(run.out.find("bad_alloc"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(fs::path(name).filename().string()), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("so it is not read"), std::string::npos) << run.out;
  }
}

// A record is read as it streams past: one of more than 1 GiB (white space
// between its values, most of it) is checked by a process of its own with
// 1 GiB of memory, and its entries hold the folder to them. A value longer
// than any real one, or values nested deeper than any real record nests
// them, are refused without being held.
TEST(Check, RecordIsReadAsAStream) {
  if (!test::can_mount()) GTEST_SKIP() << "needs a private mount namespace";
  auto drive = test::TempMount::tmpfs(1200ULL << 20);
  const fs::path r = drive.path() / "R";
  write_file(r / "a.bin", "abc");
  write_file(r / "b.bin", "abc");
  const std::string entry = record_file("a.bin", 3, "xxh64", "44bc2cf5ad770999");
  {
    std::ofstream out(r / "A001_tirndit.json", std::ios::binary);
    out << "{\"files\":[" << entry << ",";
    const std::string spaces(1 << 20, ' ');
    for (int i = 0; i < 1100; ++i) out << spaces;
    out << record_file("b.bin", 3, "xxh64", "0000000000000000") << "],\"hash\":\"xxh64\"}";
    ASSERT_TRUE(out.good());
  }
  ASSERT_GT(fs::file_size(r / "A001_tirndit.json"), 1ULL << 30);
  auto run = test::run_command(memory_bound(1024) + test::shell_quote(TIRN_PROBE) + " check " +
                               test::shell_quote(r.string()) + " 2>&1");
  const auto last = run.out.rfind("{\"result\":");
  ASSERT_NE(last, std::string::npos) << run.out.substr(run.out.size() - std::min<std::size_t>(run.out.size(), 2000));
  const auto result = nlohmann::json::parse(run.out.substr(last))["result"];
  EXPECT_EQ(result["source"], "A001_tirndit.json");
  EXPECT_EQ(result["files"], 2);
  EXPECT_EQ(result["problems"], nlohmann::json::array({"hash changed: b.bin"}));

  struct {
    std::string text;
    std::string refusal;
  } refused[] = {
      {"{\"files\":[" + entry + "],\"notes\":\"" + std::string((1 << 20) + 1, 'x') + "\"}",
       "longer than any real one, so it is not read"},
      {"{\"files\":[" + entry + "],\"notes\":" + std::string(100, '[') + std::string(100, ']') + "}",
       "deeper than any real one, so it is not read"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.refusal);
    write_file(r / "A001_tirndit.json", c.text);
    auto check = verify_folder(r.string(), false, lines());
    ASSERT_FALSE(check);
    EXPECT_TRUE(check.error().starts_with("cannot read A001_tirndit.json: it ")) << check.error();
    EXPECT_TRUE(check.error().ends_with(c.refusal)) << check.error();
  }
}

// A file named like a generation of ours that no chain names is judged by
// its first bytes: a huge one is not read whole before a check or a seal
// goes on. It stands under a final name, so it is not a cut write's leftover
// and stays as it is. The fault layer holds any read of it past its first
// 8 MiB, for good.
TEST(Check, UnnamedGenerationIsJudgedByItsFirstBytes) {
  if (!test::FaultMount::available()) GTEST_SKIP() << "needs the fault layer (root, /dev/fuse, libfuse3)";
  for (const std::string command : {"check", "seal"}) {
    SCOPED_TRACE(command);
    auto back = test::TempMount::tmpfs(64ULL << 20);
    const fs::path r = back.path() / "R";
    make_roll(r);
    ASSERT_TRUE(seal_folder(r.string(), HashAlgorithm::xxh64, lines()));
    const std::string unnamed = "0002_R_2024-01-01_000000Z.mhl";
    write_file(r / "ascmhl" / unnamed, read_file(r / "ascmhl" / generations(r).front()));
    fs::resize_file(r / "ascmhl" / unnamed, 100ULL << 30);
    test::FaultMount layer(back.path(), {"--hang-read", "R/ascmhl/" + unnamed + ":" + std::to_string(8 << 20)});
    test::BackgroundProbe probe({command, (layer.path() / "R").string()});
    auto run = probe.finish(std::chrono::seconds(120));
    ASSERT_TRUE(run.result()) << "the " << command << " did not end by itself: " << run.raw;
    ASSERT_TRUE(fs::exists(r / "ascmhl" / unnamed));
    EXPECT_EQ(fs::file_size(r / "ascmhl" / unnamed), 100ULL << 30);
  }
}

// A check of a drive's top, a check of a roll and a seal of a roll on a drive
// that stops answering (every call on it hangs, in the fault layer, from
// the first call or from a read in the middle of a file) each end while the
// drive still hangs: at the stall limit, naming the drive, or at a stop.
// Neither writes a generation.
TEST(Check, CheckAndSealOnADriveThatStopsAnsweringEnd) {
  if (!test::FaultMount::available()) GTEST_SKIP() << "needs the fault layer (root, /dev/fuse, libfuse3)";
  struct Case {
    const char* command;
    bool top;  // the drive's top, hung from its first call; else the roll, hung in a read
  } cases[] = {{"check", true}, {"check", false}, {"seal", false}};
  for (const auto& c : cases) {
    for (bool stop : {false, true}) {
      SCOPED_TRACE(fmt::format("{} of the {}, {}", c.command, c.top ? "top" : "roll",
                               stop ? "stopped" : "stall limit"));
      auto back = test::TempMount::tmpfs(64ULL << 20);
      const std::string rel = "P/2026-12-13/A001";
      make_roll(back.path() / rel);
      write_file(back.path() / rel / "A001C003.mov", test::pattern_bytes(3 << 20, 3));
      ASSERT_TRUE(seal_folder((back.path() / rel).string(), HashAlgorithm::xxh64, lines()));
      const auto before = generations(back.path() / rel);
      std::vector<std::string> faults;
      if (!c.top) faults = {"--hang-read", rel + "/A001C003.mov:" + std::to_string(1 << 20)};
      test::FaultMount layer(back.path(), faults);
      if (c.top) layer.hang_now();
      const fs::path target = c.top ? layer.path() : layer.path() / rel;
      const std::string drive = layer.path().filename().string();
      test::BackgroundProbe probe({c.command, target.string()},
                                  {std::string("TIRN_DIT_STALL_SECS=") + (stop ? "300" : "1")});
      if (stop) {
        ASSERT_TRUE(layer.wait_hung(std::chrono::seconds(60))) << probe.output().raw;
        probe.signal(SIGINT);
      }
      // It ends while the drive still hangs; only then is the drive let go.
      const bool ended = probe.wait_for_end(std::chrono::seconds(60));
      layer.tear_down();
      auto run = probe.finish(std::chrono::seconds(10));
      EXPECT_TRUE(ended) << "the " << c.command << " waited for the drive: " << run.raw;
      if (!ended) continue;
      const std::string what = std::string(c.command) + " of " + display_path(target);
      EXPECT_EQ(run.error(),
                stop ? fmt::format("stopped before the {} ended; nothing was written", what)
                     : fmt::format("drive {} stopped responding for 1s during the {}. Disconnected or failing?",
                                   drive, what))
          << run.raw;
      EXPECT_EQ(generations(back.path() / rel), before);
    }
  }
}

}  // namespace
}  // namespace tirn
