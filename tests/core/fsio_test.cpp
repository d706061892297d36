#include "fsio.h"

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <thread>
#include <utility>
#include <vector>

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

// Every reader of a file from its drive (whole, listed as a copy or as a
// card file, opened ahead, in spans) returns what the medium holds after a byte changed there below the
// file system, though another program keeps the file's pages in memory:
// the drop cannot take such pages, so the file is read around the cache.
// On a file system that reads nothing around its cache (ext4 with its data
// journalled) the read is refused with the reason; on tmpfs memory is the
// drive, and the file is read as it is.
TEST(OpenFromDrive, ReadsTheMediumThoughMemoryHoldsTheFile) {
  if (!test::can_mount()) GTEST_SKIP() << "needs root in a private mount namespace";
  constexpr std::size_t MiB = 1048576;
  const std::size_t at = 2 * MiB + 7;
  for (const std::size_t size : {3 * MiB, 12 * MiB}) {
    const std::string data = test::pattern_bytes(size, static_cast<std::uint32_t>(size));
    std::string changed = data;
    changed[at] = static_cast<char>(~changed[at]);
    auto digest = [](const std::string& bytes) {
      MultiHasher h(HashAlgorithm::xxh64);
      h.update(bytes);
      return h.finish();
    };
    struct Case {
      const char* name;
      test::PageHold::Kind hold;
      const char* drive;  // "ext4", "ext4 data=journal" or "tmpfs"
    };
    for (const Case c : {Case{"mapped", test::PageHold::mapped, "ext4"},
                         Case{"held in a pipe", test::PageHold::piped, "ext4"},
                         Case{"mapped, data journalled", test::PageHold::mapped, "ext4 data=journal"},
                         Case{"mapped, on tmpfs", test::PageHold::mapped, "tmpfs"}}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(size) + " bytes");
      const std::string drive = c.drive;
      std::optional<test::TempMount> holder, m;
      if (drive == "tmpfs") {
        m.emplace(test::TempMount::tmpfs(32 * MiB));
      } else {
        holder.emplace(test::TempMount::image_holder(64));
        const fs::path image = holder->path() / "drive.img";
        ASSERT_EQ(test::run_command("truncate -s 48M " + test::shell_quote(image.string()) + " && mkfs.ext4 -q " +
                                    test::shell_quote(image.string()))
                      .status,
                  0);
        m.emplace(test::TempMount::of_image(image, "ext4", drive == "ext4" ? "" : "data=journal"));
      }
      const fs::path file = m->path() / "clip.mov";
      test::write_file(file, data);
      ASSERT_EQ(test::run_command("sync").status, 0);
      test::PageHold hold(file, c.hold, at);
      if (drive == "tmpfs") {
        test::write_file(file, changed);  // the drive itself
      } else {
        test::flip_on_medium(holder->path() / "drive.img", data, at);
      }

      std::vector<std::pair<std::string, std::expected<std::string, std::string>>> reads;
      auto whole = hash_file(file, HashAlgorithm::xxh64, {});
      reads.emplace_back("hash_file", whole ? std::expected<std::string, std::string>(whole->digest)
                                            : std::unexpected(whole.error()));
      auto listed = hash_listed_file(file, size, HashAlgorithm::xxh64, {});
      reads.emplace_back("hash_listed_file", listed ? std::expected<std::string, std::string>(listed->digest)
                                                    : std::unexpected(listed.error()));
      auto unwritten = hash_listed_file(file, size, HashAlgorithm::xxh64, {}, false);
      reads.emplace_back("hash_listed_file, not written here",
                         unwritten ? std::expected<std::string, std::string>(unwritten->digest)
                                   : std::unexpected(unwritten.error()));
      auto ahead = open_read_ahead(file, size);
      if (ahead) {
        auto d = hash_opened(std::move(*ahead), HashAlgorithm::xxh64, {});
        reads.emplace_back("hash_opened", d ? std::expected<std::string, std::string>(d->digest)
                                            : std::unexpected(d.error()));
      } else {
        reads.emplace_back("open_read_ahead", std::unexpected(ahead.error()));
      }
      auto span = open_from_drive(file);
      if (span) {
        std::string bytes(100, '\0');
        auto n = read_at(*span, at - 50, reinterpret_cast<unsigned char*>(bytes.data()), bytes.size());
        ::close(span->fd);
        ASSERT_TRUE(n);
        ASSERT_EQ(*n, bytes.size());
        EXPECT_EQ(bytes, changed.substr(at - 50, 100)) << "read_at";
      } else {
        reads.emplace_back("open_from_drive", std::unexpected(span.error()));
      }
      for (const auto& [reader, read] : reads) {
        if (drive == "ext4 data=journal") {
          ASSERT_FALSE(read) << reader << " read from memory";
          EXPECT_TRUE(read.error().starts_with("its bytes would come from memory, not the drive: ")) << read.error();
          EXPECT_NE(read.error().find("its file system takes no direct reads"), std::string::npos) << read.error();
        } else {
          ASSERT_TRUE(read) << reader << ": " << read.error();
          EXPECT_EQ(*read, digest(changed)) << reader;
        }
      }
    }
  }
}

}  // namespace
}  // namespace tirn
