/*
 * Tests the folder scan and the two card keys built from it. Each scan test builds a card under a
 * TempDir, sets sizes and modification times where they matter, calls scan_folder and compares the
 * sorted lists it returns: files, folders, skipped entries, warnings, others, unreadable names and
 * kept paths. The identity tests compare card_fingerprint and card_legacy_fingerprint with digests
 * that outside programs compute over hand-built lines. They then check which changes to a card
 * move the keys and which leave them alone.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "scan.h"

namespace tirn {
namespace {

using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

// Sets both access and modification time to the same instant. AT_SYMLINK_NOFOLLOW sets a link's
// own time rather than its target's, and a failure is reported with the path.
void set_mtime(const fs::path& p, std::int64_t secs, std::int64_t nanos) {
  timespec ts[2] = {{secs, nanos}, {secs, nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

std::vector<std::string> file_paths(const ScanResult& r) { return entry_paths(r.files); }

// A card with files, nested folders, system entries at several depths, a
// link, a pipe and a name that is not valid UTF-8.
TEST(ScanFolder, WalkOrderSkipsAndWarnings) {
  TempDir card;
  write_file(card / "a.mov", "aaa");
  write_file(card / "b/x.mov", "x");
  write_file(card / "c.mov", "cc");
  write_file(card / "A001/CLIP/A001C001.MXF", "clip-one");
  write_file(card / "A001/CLIP/.DS_Store", "");
  write_file(card / "A001/CLIP/._A001C001.MXF", "");
  write_file(card / "my.DS_Store", "m");
  write_file(card / ".ds_store", "d");
  write_file(card / ".Spotlight-V100/Store-V2/db", "idx");
  write_file(card / "$RECYCLE.BIN/x", "");
  write_file(card / "System Volume Information/x", "");
  fs::create_directories(card / "empty");
  // The link points at a real folder, so the scan must warn about it instead of walking into it;
  // A001 therefore appears only once.
  fs::create_symlink(card / "A001", card / "b/link-to-folder");
  // A pipe is a special file: it shows up in warnings and others, never in files.
  ASSERT_EQ(::mkfifo((card / "b/pipe").c_str(), 0644), 0);
  // The byte 0xFF is not valid UTF-8, so the scan lists the name with U+FFFD (EF BF BD) in its
  // place and also records it under unreadable.
  write_file(card / "bad\xff.mov", "12345");
  set_mtime(card / "bad\xff.mov", 1600000000, 123456789);
  // Gives folder b a known time so that its entry in folder_mtimes can be checked down to the
  // nanosecond.
  set_mtime(card / "b", 1500000000, 5);

  auto r = scan_folder(card.path(), false);
  ASSERT_TRUE(r) << r.error();

  // Paths sort by bytes, so ".ds_store" comes before "A001/..." and uppercase before lowercase.
  // Only exact system names are skipped: ".ds_store" and "my.DS_Store" stay as files.
  EXPECT_EQ(file_paths(*r),
            (std::vector<std::string>{".ds_store", "A001/CLIP/A001C001.MXF", "a.mov", "b/x.mov",
                                      "bad\xEF\xBF\xBD.mov", "c.mov", "my.DS_Store"}));
  EXPECT_EQ(r->folders, (std::vector<std::string>{"A001", "A001/CLIP", "b", "empty"}));
  // A skipped system folder is listed once under its own path and its contents not at all. Skipped
  // files inside walked folders are listed one by one.
  EXPECT_EQ(r->skipped,
            (std::vector<std::string>{"$RECYCLE.BIN", ".Spotlight-V100", "A001/CLIP/.DS_Store",
                                      "A001/CLIP/._A001C001.MXF", "System Volume Information"}));
  EXPECT_EQ(r->warnings, (std::vector<std::string>{"symlink not copied: b/link-to-folder",
                                                   "not a regular file, not copied: b/pipe"}));

  // The file with the unreadable name is the real file: its size and time.
  const FileEntry& bad = r->files[4];
  EXPECT_EQ(bad.size, 5);
  EXPECT_EQ(bad.mtime_secs, 1600000000);
  EXPECT_EQ(bad.mtime_nanos, 123456789);

  // There is one time per listed folder, including the empty one; the link and the skipped folders
  // get none.
  ASSERT_EQ(r->folder_mtimes.size(), 4u);
  EXPECT_EQ(r->folder_mtimes.at("b"), (FolderTime{1500000000, 5}));
  EXPECT_EQ(r->others, (std::vector<std::string>{"b/link-to-folder", "b/pipe"}));
  EXPECT_EQ(r->unreadable, std::vector<std::string>{"bad\xEF\xBF\xBD.mov"});
  EXPECT_TRUE(r->kept.empty());
}

// Files that a history lists are taken where the scan would leave them
// out, with the folders that lead to them; nothing else below a left-out
// folder is.
TEST(ScanFolder, KeptPathsUnderSystemEntries) {
  TempDir card;
  write_file(card / "desktop.ini", "d");
  write_file(card / "Thumbs.db", "t");
  write_file(card / ".Trash-1000/files/a.mov", "a");
  write_file(card / ".Trash-1000/files/b.mov", "b");
  write_file(card / ".Trash-1000/info/a.trashinfo", "i");
  write_file(card / "CLIP/._A.MOV", "r");
  fs::create_symlink("desktop.ini", card / "CLIP/._B.MOV");
  // gone/.DS_Store names nothing on the card and adds nothing. CLIP/._B.MOV is in the list but is
  // a link, so it ends up skipped, not kept, and raises no warning.
  const std::set<std::string> keep{"desktop.ini", ".Trash-1000/files/a.mov", "CLIP/._A.MOV", "CLIP/._B.MOV",
                                   "gone/.DS_Store"};
  auto r = scan_folder(card.path(), false, &keep);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(file_paths(*r), (std::vector<std::string>{".Trash-1000/files/a.mov", "CLIP/._A.MOV", "desktop.ini"}));
  // Only folders on the way to a kept file are listed. .Trash-1000/info leads to none and is
  // skipped as a whole, while b.mov, a sibling of a kept file, is skipped by itself.
  EXPECT_EQ(r->folders, (std::vector<std::string>{".Trash-1000", ".Trash-1000/files", "CLIP"}));
  EXPECT_EQ(r->kept, (std::vector<std::string>{".Trash-1000/files/a.mov", "CLIP/._A.MOV", "desktop.ini"}));
  EXPECT_EQ(r->skipped, (std::vector<std::string>{".Trash-1000/files/b.mov", ".Trash-1000/info", "CLIP/._B.MOV",
                                                  "Thumbs.db"}));
  EXPECT_TRUE(r->warnings.empty());
}

TEST(ScanFolder, SystemEntriesOnlyAndSocket) {
  TempDir card;
  fs::create_directories(card / ".Spotlight-V100");
  fs::create_directories(card / ".fseventsd");
  write_file(card / "._A001C001.MXF", "");
  auto r = scan_folder(card.path(), false);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->files.empty());
  EXPECT_TRUE(r->folders.empty());
  // Skipped entries sort by bytes: 'S' comes before '_', and both come before lowercase 'f'.
  EXPECT_EQ(r->skipped,
            (std::vector<std::string>{".Spotlight-V100", "._A001C001.MXF", ".fseventsd"}));

  // A socket is reported like any other special file.
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sp = (card / "sock").string();
  // The address was zero-filled, so a path shorter than sun_path stays ended by a zero byte.
  ASSERT_LT(sp.size(), sizeof addr.sun_path);
  std::copy(sp.begin(), sp.end(), addr.sun_path);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The scan runs while the socket is still bound, so its file exists on the card during the walk.
  r = scan_folder(card.path(), false);
  ::close(s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->warnings, (std::vector<std::string>{"not a regular file, not copied: sock"}));
}

// The root itself is followed through a link, unlike links inside the card, and gives no warning.
TEST(ScanFolder, RootThroughSymlinkIsListed) {
  TempDir dir;
  write_file(dir / "card/DCIM/100/IMG.JPG", "jpg");
  fs::create_symlink(dir / "card", dir / "link");
  auto r = scan_folder(dir / "link", false);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(file_paths(*r), (std::vector<std::string>{"DCIM/100/IMG.JPG"}));
  EXPECT_TRUE(r->warnings.empty());
}

TEST(ScanFolder, OwnOutputsLeftOutAtTopOnlyWhenAsked) {
  TempDir roll;
  for (const char* n : {"A001_report.txt", "A001_files.csv", "A001_tirndit.json",
                        "A001_report.html", "old.mhl", "ascmhl/0001_A001.mhl", "clip.mov",
                        "sub/A001_report.txt", "sub/ascmhl/x", "ascmhl2"})
    write_file(roll / n, "x");

  // With the flag set, the tool's own outputs and the ascmhl folder are left out at the top level
  // only, and they are not recorded as skipped. The same names under sub, and the name ascmhl2,
  // remain.
  auto skipped = scan_folder(roll.path(), true);
  ASSERT_TRUE(skipped) << skipped.error();
  EXPECT_EQ(file_paths(*skipped),
            (std::vector<std::string>{"ascmhl2", "clip.mov", "sub/A001_report.txt", "sub/ascmhl/x"}));
  EXPECT_EQ(skipped->folders, (std::vector<std::string>{"sub", "sub/ascmhl"}));
  EXPECT_TRUE(skipped->skipped.empty());

  auto all = scan_folder(roll.path(), false);
  ASSERT_TRUE(all) << all.error();
  // Without the flag, all ten files are listed and ascmhl is walked like any other folder.
  EXPECT_EQ(all->files.size(), 10u);
  EXPECT_EQ(all->folders, (std::vector<std::string>{"ascmhl", "sub", "sub/ascmhl"}));
}

TEST(IsOwnOutput, Names) {
  struct Case {
    const char* name;
    bool own;
  } cases[] = {
      {"ascmhl", true},        {"A_tirndit.json", true}, {"_report.txt", true},
      {"x_report.html", true}, {"x_files.csv", true},    {"x.mhl", true},
      {"ASCMHL", false},       {"ascmhl2", false},       {"x.MHL", false},
      {"mhl", false},          {"report.txt", false},    {"x_files.csv.bak", false},
  };
  // Matching is case-sensitive. A folder matches only if it is named exactly ascmhl; other names
  // must end with one of the suffixes. An empty prefix counts (_report.txt), but a bare mhl
  // without its dot does not.
  for (const auto& c : cases) EXPECT_EQ(is_own_output(c.name), c.own) << c.name;
}

TEST(ScanFolder, Errors) {
  TempDir dir;
  auto missing = scan_folder(dir / "nope", false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "cannot read folder " + (dir / "nope").string() + ": No such file or directory");

  write_file(dir / "file", "x");
  auto not_dir = scan_folder(dir / "file", false);
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error(), "cannot read folder " + (dir / "file").string() + ": Not a directory");

  // An entry whose status cannot be read ends the scan, naming its relative
  // path: here its full path is longer than the system accepts.
  fs::path deep = dir.path();
  std::string rel;
  const std::string part(200, 'd');
  // Parts of 200 bytes are added while the path stays under 4090 bytes, so the folders can still
  // be created. Adding the 255-byte leaf name then pushes the full path past the system limit.
  while (deep.string().size() + part.size() + 1 < 4090) {
    deep /= part;
    rel += (rel.empty() ? "" : "/") + part;
  }
  fs::create_directories(deep);
  const std::string leaf(255, 'f');
  // The leaf is created relative to an open handle on the deep folder, which avoids passing the
  // over-long full path.
  int dfd = ::open(deep.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dfd, 0);
  int fd = ::openat(dfd, leaf.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ::close(fd);
  ::close(dfd);
  auto unreadable = scan_folder(dir.path(), false);
  ASSERT_FALSE(unreadable);
  // The relative path in the message is the rel string built above, with the leaf appended.
  EXPECT_EQ(unreadable.error(),
            "cannot read " + rel + "/" + leaf + ": File name too long. Card or reader problem.");
  // Remove the deep leaf by its short relative name, so the fixture can clean up.
  dfd = ::open(deep.c_str(), O_RDONLY | O_DIRECTORY);
  ::unlinkat(dfd, leaf.c_str(), 0);
  ::close(dfd);
}

// --- card identity -------------------------------------------------------

// Hashes `bytes` with an outside program ("xxhsum -H2" or "sha256sum") and
// returns the first 16 hexadecimal digits of its answer.
std::string outside_digest16(const std::string& tool, const std::string& bytes) {
  TempDir dir;
  write_file(dir / "input", bytes);
  auto r = test::run_command(tool + " " + test::shell_quote((dir / "input").string()));
  EXPECT_EQ(r.status, 0) << tool;
  // Both programs print the digest at the start of their output, before the file name.
  return r.out.substr(0, 16);
}

// Builds one key line: path, size and whole seconds, separated by zero bytes and ended by a
// newline. fingerprint_line gives the same text without the newline, as a check below shows.
std::string nul_line(std::string_view path, std::string_view size, std::string_view secs) {
  std::string s(path);
  s.push_back('\0');
  s += size;
  s.push_back('\0');
  s += secs;
  s.push_back('\n');
  return s;
}

TEST(CardIdentity, EmptyCard) {
  // An empty card still yields a fixed key for each scheme.
  EXPECT_EQ(card_fingerprint({}), "99aa06d3014798d8");
  EXPECT_EQ(card_legacy_fingerprint(ScanResult{}), "e3b0c44298fc1c14");
}

TEST(CardIdentity, MatchesOutsideComputation) {
  TempDir card;
  write_file(card / "z.mov", "zz");
  write_file(card / "A/b.mov", "bbb");
  write_file(card / "A/B/c.mov", "");
  write_file(card / "A/a", "aaaaaaaaaa");
  write_file(card / "A-x", "1");
  set_mtime(card / "z.mov", 1700000000, 999999999);
  set_mtime(card / "A/b.mov", 1700000001, 0);
  // A time before 1970 gives a negative seconds field, written with its minus sign.
  set_mtime(card / "A/B/c.mov", -5, 0);
  set_mtime(card / "A/a", 42, 7);
  set_mtime(card / "A-x", 1, 0);

  // The probe runs as a separate process and its JSON answer is read back, so the keys are checked
  // exactly as they are printed.
  auto run = test::run_probe({"scan", card.path().string()});
  ASSERT_EQ(run.status, 0) << run.raw;
  auto result = *run.result();

  // Fingerprint: lines sorted by bytes ("A-x" < "A/..." since '-' < '/').
  std::string sorted = nul_line("A-x", "1", "1") + nul_line("A/B/c.mov", "0", "-5") +
                       nul_line("A/a", "10", "42") + nul_line("A/b.mov", "3", "1700000001") +
                       nul_line("z.mov", "2", "1700000000");
  EXPECT_EQ(result["fingerprint"], outside_digest16("xxhsum -H2", sorted));

  // Legacy: the files of a folder first, then its sub-folders in order.
  std::string walked = nul_line("A-x", "1", "1") + nul_line("z.mov", "2", "1700000000") +
                       nul_line("A/a", "10", "42") + nul_line("A/b.mov", "3", "1700000001") +
                       nul_line("A/B/c.mov", "0", "-5");
  EXPECT_EQ(result["legacy_fingerprint"], outside_digest16("sha256sum", walked));

  // The probe's listing carries the nanoseconds.
  auto files = result["files"];
  ASSERT_EQ(files.size(), 5u);
  // z.mov is last in byte order, and its nanoseconds appear in the listing even though the keys
  // leave them out.
  EXPECT_EQ(files[4]["path"], "z.mov");
  EXPECT_EQ(files[4]["mtime_nanos"], 999999999);
}

TEST(CardIdentity, WhatChangesTheKeys) {
  // Each call scans the card again and returns the pair (fingerprint, legacy fingerprint).
  auto keys = [](const fs::path& root) {
    auto r = scan_folder(root, false);
    EXPECT_TRUE(r) << r.error();
    return std::pair{card_fingerprint(r->files), card_legacy_fingerprint(*r)};
  };
  TempDir card;
  write_file(card / "DCIM/100/A.MOV", "a");
  write_file(card / "DCIM/100/B.MOV", "bb");
  set_mtime(card / "DCIM/100/A.MOV", 1700000000, 100);
  set_mtime(card / "DCIM/100/B.MOV", 1700000000, 200);
  const auto base = keys(card.path());

  // Nanoseconds, empty folders, skipped entries and warnings do not count.
  set_mtime(card / "DCIM/100/A.MOV", 1700000000, 999);
  fs::create_directories(card / "EMPTY/deeper");
  write_file(card / ".DS_Store", "x");
  write_file(card / "DCIM/._A.MOV", "x");
  fs::create_symlink("DCIM", card / "link");
  EXPECT_EQ(keys(card.path()), base);

  // A rename changes both keys.
  fs::rename(card / "DCIM/100/B.MOV", card / "DCIM/100/C.MOV");
  auto renamed = keys(card.path());
  EXPECT_NE(renamed.first, base.first);
  EXPECT_NE(renamed.second, base.second);
  fs::rename(card / "DCIM/100/C.MOV", card / "DCIM/100/B.MOV");
  // Restoring the name restores both keys, so the keys depend only on the card's current state.
  EXPECT_EQ(keys(card.path()), base);

  // The same files in another folder structure change both keys.
  fs::rename(card / "DCIM/100", card / "DCIM/101");
  auto moved = keys(card.path());
  EXPECT_NE(moved.first, base.first);
  EXPECT_NE(moved.second, base.second);

  // So does a change of whole seconds.
  fs::rename(card / "DCIM/101", card / "DCIM/100");
  set_mtime(card / "DCIM/100/A.MOV", 1700000001, 0);
  auto retimed = keys(card.path());
  EXPECT_NE(retimed.first, base.first);
  EXPECT_NE(retimed.second, base.second);
}

TEST(CardIdentity, FingerprintIgnoresOrderLegacyUsesFolders) {
  // Each entry is path, size, seconds, nanoseconds; the fingerprint_line check below confirms that
  // size comes before seconds.
  std::vector<FileEntry> files = {{"b/x", 1, 2, 0}, {"a", 3, 4, 5}, {"b", 6, 7, 8}};
  std::vector<FileEntry> reversed(files.rbegin(), files.rend());
  EXPECT_EQ(card_fingerprint(files), card_fingerprint(reversed));
  // Two entries of one path (which no single walk gives) keep it too.
  std::vector<FileEntry> twins = {{"a", 10, 4, 0}, {"a", 3, 4, 5}, {"a", 3, 40, 5}};
  std::vector<FileEntry> twins_reversed(twins.rbegin(), twins.rend());
  EXPECT_EQ(card_fingerprint(twins), card_fingerprint(twins_reversed));
  // Seven bytes: three for the path, two separators, and one digit each for size and seconds, with
  // no newline.
  EXPECT_EQ(fingerprint_line(files[0]), std::string("b/x\0" "1\0" "2", 7));

  // A file whose folder is not listed is not part of the legacy key.
  ScanResult with_folder, without_folder, top_only;
  with_folder.files = without_folder.files = files;
  with_folder.folders = {"b"};
  top_only.files = {files[1], files[2]};
  // The legacy key reaches a file only through a folder listed in folders. Without b, the file b/x
  // drops out, which leaves the same key as the two top-level files alone.
  EXPECT_NE(card_legacy_fingerprint(with_folder), card_legacy_fingerprint(without_folder));
  EXPECT_EQ(card_legacy_fingerprint(without_folder), card_legacy_fingerprint(top_only));
}

}  // namespace
}  // namespace tirn
