#include "fsio.h"

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "util.h"

namespace tirn {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

std::string digest_of(HashAlgorithm a, std::string_view bytes) {
  MultiHasher h(a);
  h.update(bytes);
  return h.finish();
}

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Block by block, with the next block read while the last one is hashed: the
// digest, the byte count and the progress per block are those of one pass
// over the bytes, whatever the number of blocks.
TEST(HashFile, BlocksAndProgress) {
  TempDir d;
  const std::size_t mib = 1048576;
  struct Case {
    std::size_t size;
    std::vector<std::uint64_t> reads;
  } cases[] = {
      {0, {}},
      {1, {1}},
      {8 * mib, {8 * mib}},
      {8 * mib + 1, {8 * mib, 1}},
      {16 * mib, {8 * mib, 8 * mib}},
      {20 * mib + 1, {8 * mib, 8 * mib, 4194305}},
      {24 * mib + 5, {8 * mib, 8 * mib, 8 * mib, 5}},
  };
  for (auto& c : cases) {
    auto file = d / ("f" + std::to_string(c.size));
    std::string bytes = test::pattern_bytes(c.size, static_cast<std::uint32_t>(c.size));
    test::write_file(file, bytes);
    for (auto a : kAllAlgorithms) {
      std::vector<std::uint64_t> reads;
      auto r = hash_file(file, a, [&](std::uint64_t n) { reads.push_back(n); });
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->bytes, c.size);
      EXPECT_EQ(reads, c.reads) << c.size;
      EXPECT_EQ(r->digest, digest_of(a, bytes)) << c.size << " " << algorithm_key(a);
    }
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

// Files are hashed on the thread that reads them, whatever their size: no
// thread is started. Reading threads at once each hash their own files.
TEST(HashFile, HashedOnTheReadingThread) {
  TempDir d;
  std::string small = test::pattern_bytes(8 * 1048576, 1);
  std::string large = test::pattern_bytes(17 * 1048576, 2);
  test::write_file(d / "small", small);
  test::write_file(d / "large", large);

  const std::size_t before = thread_count();
  std::thread([&] {
    EXPECT_EQ(thread_count(), before + 1);
    EXPECT_EQ(hash_file(d / "small", HashAlgorithm::xxh64, nullptr)->digest,
              digest_of(HashAlgorithm::xxh64, small));
    EXPECT_EQ(thread_count(), before + 1);
    for (int i = 0; i < 2; ++i)
      EXPECT_EQ(hash_file(d / "large", HashAlgorithm::xxh3, nullptr)->digest,
                digest_of(HashAlgorithm::xxh3, large));
    EXPECT_EQ(thread_count(), before + 1);
  }).join();
  EXPECT_EQ(thread_count(), before);

  std::vector<std::thread> readers;
  std::vector<std::string> got(std::size(kAllAlgorithms));
  for (std::size_t i = 0; i < std::size(kAllAlgorithms); ++i)
    readers.emplace_back(
        [&, i] { got[i] = hash_file(d / "large", kAllAlgorithms[i], nullptr)->digest; });
  for (auto& t : readers) t.join();
  for (std::size_t i = 0; i < std::size(kAllAlgorithms); ++i)
    EXPECT_EQ(got[i], digest_of(kAllAlgorithms[i], large)) << algorithm_key(kAllAlgorithms[i]);
}

// A read error ends the hash with the system's text, after the progress of
// every block before it; the reading thread then hashes the next file as
// if nothing had happened.
TEST(HashFile, ReadErrorMidFile) {
  if (!test::FaultMount::available()) GTEST_SKIP() << "needs the fault layer (root, /dev/fuse, libfuse3)";
  TempDir src;
  const std::size_t mib = 1048576;
  std::string bytes = test::pattern_bytes(40 * mib, 3);
  test::write_file(src / "clip.mov", bytes);
  struct Case {
    std::uint64_t eio_from;
    std::vector<std::uint64_t> reads;
  } cases[] = {
      {100, {}},
      {8 * mib, {8 * mib}},
      {8 * mib + 1, {8 * mib}},
      {20 * mib + 123, {8 * mib, 8 * mib}},
      {40 * mib - 1, {8 * mib, 8 * mib, 8 * mib, 8 * mib}},
  };
  for (auto& c : cases) {
    test::FaultMount faulty(src.path(), {"--eio-read", "clip.mov:" + std::to_string(c.eio_from)});
    for (auto a : {HashAlgorithm::xxh64, HashAlgorithm::md5}) {
      std::vector<std::uint64_t> reads;
      auto r = hash_file(faulty.path() / "clip.mov", a, [&](std::uint64_t n) { reads.push_back(n); });
      ASSERT_FALSE(r) << c.eio_from;
      EXPECT_EQ(r.error(), "Input/output error");
      EXPECT_EQ(reads, c.reads) << c.eio_from;
      auto good = hash_file(src / "clip.mov", a, nullptr);
      ASSERT_TRUE(good);
      EXPECT_EQ(good->digest, digest_of(a, bytes));
    }
  }
  test::FaultMount clean(src.path());
  auto r = hash_file(clean.path() / "clip.mov", HashAlgorithm::xxh128, nullptr);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->digest, digest_of(HashAlgorithm::xxh128, bytes));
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
