#include "fsio.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "util.h"

namespace tirn {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

TEST(HashFile, BlocksAndProgress) {
  TempDir d;
  struct Case {
    std::size_t size;
    std::vector<std::uint64_t> reads;
  } cases[] = {
      {0, {}},
      {1, {1}},
      {8388608, {8388608}},
      {8388609, {8388608, 1}},
      {20 * 1048576 + 1, {8388608, 8388608, 4194305}},
  };
  for (auto& c : cases) {
    auto file = d / ("f" + std::to_string(c.size));
    std::string bytes = test::pattern_bytes(c.size, static_cast<std::uint32_t>(c.size));
    test::write_file(file, bytes);
    std::vector<std::uint64_t> reads;
    auto r = hash_file(file, HashAlgorithm::md5, [&](std::uint64_t n) { reads.push_back(n); });
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->bytes, c.size);
    EXPECT_EQ(reads, c.reads) << c.size;
    MultiHasher h(HashAlgorithm::md5);
    h.update(bytes);
    EXPECT_EQ(r->digest, h.finish());
  }
  auto missing = hash_file(d / "none", HashAlgorithm::xxh64, nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");

  // A FIFO in a file's place is refused at once, never waited on for a writer.
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0644), 0);
  auto fifo = hash_file(d / "fifo", HashAlgorithm::xxh64, nullptr);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error(), "not a regular file");
}

TEST(ListDirSorted, ByteOrderAndErrors) {
  TempDir d;
  for (const char* n : {"a.txt", "B", "a", ".hidden"}) test::write_file(d / n, "");
  auto names = list_dir_sorted(d.path());
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{".hidden", "B", "a", "a.txt"}));

  auto not_dir = list_dir_sorted(d / "a");
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error(), "cannot read folder " + (d / "a").string() + ": Not a directory");
}

TEST(MakeDirs, ExistingAndBlocked) {
  TempDir d;
  EXPECT_TRUE(make_dirs(d / "x" / "y"));
  EXPECT_TRUE(make_dirs(d / "x" / "y"));
  test::write_file(d / "file", "");
  auto r = make_dirs(d / "file" / "sub");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cannot make folder " + (d / "file" / "sub").string() + ": Not a directory");
}

TEST(Paths, AbsoluteAndDisplay) {
  std::string home = home_dir().string();
  EXPECT_EQ(absolute_path("~"), fs::path(home));
  EXPECT_EQ(absolute_path("~/x/../y"), fs::path(home + "/y"));
  EXPECT_EQ(absolute_path("~anna/x"), fs::current_path() / "~anna/x");
  EXPECT_EQ(absolute_path("/../x"), fs::path("/x"));
  EXPECT_EQ(absolute_path("//a///b/"), fs::path("/a/b"));
  EXPECT_EQ(absolute_path(""), fs::path());
  auto cwd = fs::current_path();
  fs::current_path("/tmp");
  EXPECT_EQ(absolute_path("a/./b/"), fs::path("/tmp/a/b"));
  fs::current_path(cwd);

  EXPECT_EQ(display_path(fs::path("/card/A\xff.mov")), "/card/A\xEF\xBF\xBD.mov");
  EXPECT_EQ(display_path(fs::path("\\\\?\\UNC\\srv\\x")), "\\\\srv\\x");
}

TEST(Status, EntryInfoDeviceAndTimes) {
  TempDir d;
  test::write_file(d / "f", "abc");
  fs::create_symlink("f", d / "l");
  set_times(d / "f", 1700000000, 123456789);
  auto f = entry_info(d / "f");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, EntryKind::file);
  EXPECT_EQ(f->size, 3);
  EXPECT_EQ(f->mtime_secs, 1700000000);
  EXPECT_EQ(f->mtime_nanos, 123456789);
  EXPECT_EQ(entry_info(d / "l")->kind, EntryKind::link);
  EXPECT_EQ(entry_info(d.path())->kind, EntryKind::folder);
  EXPECT_FALSE(entry_info(d / "none"));
  EXPECT_TRUE(device_of(d / "l"));
  EXPECT_FALSE(device_of(d / "none"));
  set_times(d / "none", 1, 2);  // ignored
}

// The read-back must come from the drive: after hash_file the file has no
// pages left in the page cache.
TEST(HashFile, LeavesNothingInPageCache) {
  if (!test::can_mount()) GTEST_SKIP() << "needs root in a private mount namespace";
  auto m = test::TempMount::loop("ext4", 64);
  auto file = m.path() / "clip.mov";
  test::write_file(file, test::pattern_bytes(12 * 1048576));
  ::sync();
  test::read_file(file);  // into the cache
  auto before = test::run_command("fincore --bytes --noheadings --output RES " + test::shell_quote(file.string()));
  ASSERT_EQ(before.status, 0);
  EXPECT_NE(std::stoll(before.out), 0);
  auto r = test::run_probe({"hash", "xxh64", file.string()});
  ASSERT_EQ(r.status, 0) << r.raw;
  auto after = test::run_command("fincore --bytes --noheadings --output RES " + test::shell_quote(file.string()));
  EXPECT_EQ(std::stoll(after.out), 0);
}

}  // namespace
}  // namespace tirn
