#include "copy.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "recorder.h"
#include "fsio.h"
#include "util.h"
#include "volume.h"

namespace tirn {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::TempMount;

constexpr std::size_t MiB = 1024 * 1024;
constexpr std::size_t kBlock = 8 * MiB;

using test::Recorder;

Volume fake_volume(const std::string& mount, const std::string& name) {
  Volume v;
  v.mount = mount;
  v.name = name;
  v.device_id = device_of(mount).value_or(kUnknownDevice);
  return v;
}

// A destination whose roll folder lies on `mount`, described as the
// preflight does.
DestRef dest_on(const fs::path& mount, std::uint64_t index, const std::string& roll = "P/D/A001") {
  auto vol = volume_for_path(mount);
  EXPECT_TRUE(vol.has_value()) << mount;
  fs::path roll_dir = mount / roll;
  return make_dest(roll_dir, vol.value_or(fake_volume(mount, mount.filename())), index,
                   device_of(mount).value_or(kUnknownDevice));
}

std::string digest_of(std::string_view bytes, HashAlgorithm a = HashAlgorithm::xxh64) {
  MultiHasher h(a);
  h.update(bytes);
  return h.finish();
}

bool has_partial(const fs::path& folder) {
  std::error_code ec;
  if (!fs::exists(folder, ec)) return false;
  for (auto& e : fs::recursive_directory_iterator(folder))
    if (e.path().string().ends_with(".tirndit-partial")) return true;
  return false;
}

struct Job {
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  ProgressRef progress = std::make_shared<Progress>(rec);
};

TEST(Dest, FailOnceAndLabel) {
  TempDir d;
  Recorder rec;
  auto dest = make_dest(d / "roll", fake_volume(d.path(), "T7"), 1, 42);
  EXPECT_EQ(dest_label(*dest), "copy 2 (T7)");
  EXPECT_EQ(dest->volume.device_id, 42u) << "the volume carries the folder's device";
  EXPECT_TRUE(dest_ok(*dest));
  EXPECT_FALSE(dest_failure(*dest));

  EXPECT_TRUE(fail_dest(*dest, "first", rec));
  EXPECT_FALSE(fail_dest(*dest, "second", rec));
  EXPECT_FALSE(dest_ok(*dest));
  EXPECT_EQ(dest_failure(*dest), "first");
  EXPECT_EQ(rec.lines_of(Style::bad), std::vector<std::string>{"copy 2 (T7) FAILED: first"});
  auto f = rec.events_of<ev::DestFailed>();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].index, 1u);
  EXPECT_EQ(f[0].name, "T7");
  EXPECT_EQ(f[0].why, "first");

  // A failed destination's drive is not looked at again.
  EXPECT_FALSE(check_drive(*dest, rec));
  EXPECT_EQ(rec.lines.size(), 1u);
}

TEST(Dest, ManyThreadsFailOnce) {
  TempDir d;
  auto rec = std::make_shared<Recorder>();
  auto dest = make_dest(d / "roll", fake_volume(d.path(), "T7"), 0, 1);
  std::vector<std::thread> threads;
  std::atomic<int> stored{0};
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&, i] {
      if (fail_dest(*dest, "why " + std::to_string(i), *rec)) ++stored;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(stored.load(), 1);
  EXPECT_EQ(rec->lines_of(Style::bad).size(), 1u);
  EXPECT_EQ(rec->events_of<ev::DestFailed>().size(), 1u);
  EXPECT_EQ(rec->lines_of(Style::bad)[0], "copy 1 (T7) FAILED: " + *dest_failure(*dest));
}

TEST(CheckDrive, PulledReplacedAndSubvolume) {
  if (!test::can_mount()) GTEST_SKIP() << "needs a private mount namespace";
  Recorder rec;

  // Alive, and a destination folder whose own device differs from its mount
  // point's (as inside a btrfs subvolume) stays alive.
  auto drive = TempMount::tmpfs(4 * MiB);
  auto ok = dest_on(drive.path(), 0);
  EXPECT_TRUE(check_drive(*ok, rec));
  auto vol = volume_for_path(drive.path());
  ASSERT_TRUE(vol);
  auto subvol = make_dest(drive.path() / "r", *vol, 0, vol->device_id + 1000);
  EXPECT_TRUE(check_drive(*subvol, rec));
  EXPECT_TRUE(check_drive(*subvol, rec));

  // Unknown device at preflight.
  auto unknown = make_dest(drive.path() / "r", *vol, 0, kUnknownDevice);
  EXPECT_FALSE(check_drive(*unknown, rec));
  EXPECT_EQ(dest_failure(*unknown),
            "drive " + vol->name + " is no longer the same drive. Disconnected?");

  // Another drive mounted on the same point.
  auto replaced = dest_on(drive.path(), 0);
  ASSERT_EQ(::mount("tmpfs", drive.path().c_str(), "tmpfs", 0, "size=1m"), 0);
  EXPECT_FALSE(check_drive(*replaced, rec));
  EXPECT_EQ(dest_failure(*replaced),
            "drive " + vol->name + " is no longer the same drive. Disconnected?");
  ::umount2(drive.path().c_str(), MNT_DETACH);

  // Lazily unmounted: the point is a plain folder again.
  auto lazy = dest_on(drive.path(), 0);
  drive.unmount();
  EXPECT_FALSE(check_drive(*lazy, rec));
  EXPECT_EQ(dest_failure(*lazy), "drive " + vol->name + " is no longer the same drive. Disconnected?");

  // Mount point gone.
  auto drive2 = TempMount::tmpfs(4 * MiB);
  auto gone = dest_on(drive2.path(), 0);
  drive2.unmount();
  fs::remove(drive2.path());
  EXPECT_FALSE(check_drive(*gone, rec));
  EXPECT_EQ(dest_failure(*gone),
            "drive " + gone->volume.name + " is gone (No such file or directory). Disconnected?");
}

TEST(CopyFile, BoundarySizesToTwoDrives) {
  if (!test::can_mount()) GTEST_SKIP() << "needs a private mount namespace";
  auto card = TempMount::tmpfs(64 * MiB);
  auto a = TempMount::tmpfs(64 * MiB);
  auto b = TempMount::loop("ext4", 64, "B");
  DestList dests{dest_on(a.path(), 0), dest_on(b.path(), 1)};
  Job job;
  job.progress->start_phase("copy  ", 0);

  const std::size_t sizes[] = {0, 1, kBlock, kBlock + 1};
  for (std::size_t size : sizes) {
    std::string rel = "CLIP/F" + std::to_string(size) + ".MXF";
    std::string bytes = test::pattern_bytes(size, static_cast<std::uint32_t>(size + 7));
    test::write_file(card.path() / rel, bytes);
    set_times(card.path() / rel, 1700000000, 123456789);
    for (auto algo : {HashAlgorithm::xxh64, HashAlgorithm::md5}) {
      auto r = copy_file(card.path(), rel, size, dests, algo, job.progress, job.rec);
      ASSERT_TRUE(r) << size << ": " << r.error();
      EXPECT_EQ(*r, digest_of(bytes, algo)) << size;
      for (auto& d : dests) {
        fs::path copy = d->roll_dir / rel;
        EXPECT_EQ(test::read_file(copy), bytes) << copy;
        auto info = entry_info(copy);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->mtime_secs, 1700000000);
        EXPECT_EQ(info->mtime_nanos, 123456789);
        EXPECT_FALSE(has_partial(d->roll_dir)) << d->roll_dir;
      }
    }
  }
  EXPECT_TRUE(job.rec->lines.empty());
  EXPECT_TRUE(dest_ok(*dests[0]) && dest_ok(*dests[1]));
  auto snap = job.progress->snapshot(false);
  EXPECT_EQ(snap.done, static_cast<std::int64_t>(2 * (2 * kBlock + 2)));
}

// Pages of a file held in the page cache now.
std::uint64_t cached_bytes(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY);
  if (fd < 0) return 0;
  struct stat st {};
  std::uint64_t held = 0;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    void* map = ::mmap(nullptr, st.st_size, PROT_READ, MAP_SHARED, fd, 0);
    if (map != MAP_FAILED) {
      long page = ::sysconf(_SC_PAGESIZE);
      std::vector<unsigned char> vec((st.st_size + page - 1) / page);
      if (::mincore(map, st.st_size, vec.data()) == 0)
        for (auto v : vec) held += (v & 1) ? page : 0;
      ::munmap(map, st.st_size);
    }
  }
  ::close(fd);
  return held;
}

TEST(CopyFile, WritersKeepLittleOfTheFileInTheCache) {
  if (!test::can_mount()) GTEST_SKIP() << "needs a private mount namespace";
  auto card = TempMount::tmpfs(96 * MiB);
  auto drive = TempMount::loop("ext4", 128, "D");
  std::string bytes = test::pattern_bytes(80 * MiB);
  test::write_file(card.path() / "BIG.MXF", bytes);
  DestList dests{dest_on(drive.path(), 0)};
  fs::create_directories(dests[0]->roll_dir);
  fs::path partial = dests[0]->roll_dir / "BIG.MXF.tirndit-partial";

  std::atomic<bool> done{false};
  std::uint64_t most = 0, samples = 0;
  std::thread watch([&] {
    while (!done) {
      most = std::max(most, cached_bytes(partial));
      ++samples;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  Job job;
  auto r = copy_file(card.path(), "BIG.MXF", bytes.size(), dests, HashAlgorithm::xxh64, job.progress,
                     job.rec);
  done = true;
  watch.join();
  ASSERT_TRUE(r) << r.error();
  EXPECT_GT(samples, 0u);
  // The writer waits for each block's predecessor to reach the drive and
  // drops it: at most the block being written and the one before it.
  EXPECT_LE(most, 2 * kBlock + 64 * 1024) << "of " << bytes.size();
  EXPECT_EQ(cached_bytes(dests[0]->roll_dir / "BIG.MXF"), 0u) << "dropped after the flush";
}

TEST(CopyFile, FullDriveFailsOnlyThatDrive) {
  if (!test::can_mount()) GTEST_SKIP() << "needs a private mount namespace";
  auto card = TempMount::tmpfs(64 * MiB);
  auto small = TempMount::tmpfs(4 * MiB);
  auto big = TempMount::tmpfs(64 * MiB);
  DestList dests{dest_on(small.path(), 0), dest_on(big.path(), 1)};
  std::string bytes = test::pattern_bytes(20 * MiB);
  test::write_file(card.path() / "A.MOV", bytes);
  Job job;

  auto r = copy_file(card.path(), "A.MOV", bytes.size(), dests, HashAlgorithm::xxh64, job.progress,
                     job.rec);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, digest_of(bytes));
  EXPECT_EQ(dest_failure(*dests[0]), "write failed on A.MOV: No space left on device");
  EXPECT_EQ(job.rec->lines_of(Style::bad),
            std::vector<std::string>{"copy 1 (" + dests[0]->volume.name +
                                     ") FAILED: write failed on A.MOV: No space left on device"});
  EXPECT_FALSE(fs::exists(dests[0]->roll_dir / "A.MOV"));
  EXPECT_FALSE(has_partial(dests[0]->roll_dir));
  EXPECT_EQ(test::read_file(dests[1]->roll_dir / "A.MOV"), bytes);

  // The next file skips the failed drive; losing the last one ends the file.
  auto r2 = copy_file(card.path(), "A.MOV", bytes.size(), {dests[0]}, HashAlgorithm::xxh64,
                      job.progress, job.rec);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error(), "every destination failed");
  EXPECT_EQ(job.rec->events_of<ev::DestFailed>().size(), 1u);
}

TEST(CopyFile, ReadOnlyDriveAndBlockedFinalName) {
  if (!test::can_mount()) GTEST_SKIP() << "needs a private mount namespace";
  auto card = TempMount::tmpfs(16 * MiB);
  auto ro = TempMount::tmpfs(16 * MiB);
  auto ok = TempMount::tmpfs(16 * MiB);
  test::write_file(card.path() / "A001.MXF", "clip");
  DestList dests{dest_on(ro.path(), 0), dest_on(ok.path(), 1)};
  fs::create_directories(dests[0]->roll_dir);
  ro.remount_read_only();
  // A folder in the way of the final name.
  test::write_file(dests[1]->roll_dir / "A001.MXF" / "x", "");
  Job job;

  auto r = copy_file(card.path(), "A001.MXF", 4, dests, HashAlgorithm::xxh64, job.progress, job.rec);
  // A failed rename comes after the last block: the file's digest is still
  // returned and the driver finds no destination alive before the next file.
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(job.rec->events_of<ev::DestFailed>().size(), 2u);
  EXPECT_EQ(dest_failure(*dests[0]), "cannot create A001.MXF: Read-only file system");
  EXPECT_EQ(dest_failure(*dests[1]), "cannot finish A001.MXF: Is a directory");
  EXPECT_FALSE(has_partial(dests[1]->roll_dir));
}

TEST(CopyFile, FolderCannotBeMade) {
  if (!test::can_mount()) GTEST_SKIP() << "needs a private mount namespace";
  auto card = TempMount::tmpfs(16 * MiB);
  auto drive = TempMount::tmpfs(16 * MiB);
  test::write_file(card.path() / "CLIP" / "A.MXF", "x");
  DestList dests{dest_on(drive.path(), 0)};
  test::write_file(dests[0]->roll_dir / "CLIP", "a file in the way");
  Job job;
  auto r = copy_file(card.path(), "CLIP/A.MXF", 1, dests, HashAlgorithm::xxh64, job.progress, job.rec);
  ASSERT_FALSE(r);
  EXPECT_EQ(dest_failure(*dests[0]),
            "cannot make folder " + (dests[0]->roll_dir / "CLIP").string() + ": Not a directory");
}

TEST(CopyFile, CardProblemsEndTheFile) {
  if (!test::can_mount()) GTEST_SKIP() << "needs a private mount namespace";
  auto card = TempMount::tmpfs(32 * MiB);
  auto drive = TempMount::tmpfs(32 * MiB);
  DestList dests{dest_on(drive.path(), 0)};
  Job job;
  std::string bytes = test::pattern_bytes(kBlock + 5);
  test::write_file(card.path() / "G.MOV", bytes);

  // Scanned smaller than it is now: the camera was still writing.
  auto grown = copy_file(card.path(), "G.MOV", 100, dests, HashAlgorithm::xxh64, job.progress, job.rec);
  ASSERT_FALSE(grown);
  EXPECT_EQ(grown.error(),
            "G.MOV changed on the card while copying (8388613 bytes read, 100 expected). Is the "
            "camera still writing to it?");
  EXPECT_TRUE(fs::exists(dests[0]->roll_dir / "G.MOV.tirndit-partial")) << "partial files stay";
  EXPECT_TRUE(dest_ok(*dests[0]));

  auto missing = copy_file(card.path(), "NONE.MOV", 1, dests, HashAlgorithm::xxh64, job.progress, job.rec);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "cannot read NONE.MOV: No such file or directory");

  ::chmod((card.path() / "G.MOV").c_str(), 0);
  // Root reads anything; only a non-root run sees the open fail.
  if (::geteuid() != 0) {
    auto closed = copy_file(card.path(), "G.MOV", bytes.size(), dests, HashAlgorithm::xxh64,
                            job.progress, job.rec);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error(), "cannot open G.MOV on the card: Permission denied");
  }

  cancel_requested = true;
  auto stopped = copy_file(card.path(), "G.MOV", bytes.size(), dests, HashAlgorithm::xxh64,
                           job.progress, job.rec);
  cancel_requested = false;
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "stopped");
  EXPECT_TRUE(job.rec->lines.empty());
}

// Copies of a batch are written under their partial names; only the flush
// of the whole batch gives them their final names, and a batch let go
// without it (as by a crash) leaves partial names only.
TEST(CopyBatch, NamesComeOnlyWithTheFlush) {
  if (!test::can_mount()) GTEST_SKIP() << "needs a private mount namespace";
  auto card = TempMount::tmpfs(16 * MiB);
  auto a = TempMount::tmpfs(16 * MiB);
  auto b = TempMount::loop("ext4", 64, "B");
  DestList dests{dest_on(a.path(), 0), dest_on(b.path(), 1)};
  const std::vector<std::pair<std::string, std::size_t>> files{
      {"DCIM/100/IMG_1.JPG", 4096}, {"DCIM/100/IMG_2.JPG", 40000}, {"DCIM/101/IMG_3.JPG", 65536}};
  for (std::size_t k = 0; k < files.size(); ++k) {
    test::write_file(card.path() / files[k].first, test::pattern_bytes(files[k].second, k + 1));
    set_times(card.path() / files[k].first, 1700000000 + k, 5000);
  }
  Job job;
  auto named = [&](const Dest& d, const std::string& rel) { return fs::exists(d.roll_dir / rel); };
  auto partial = [&](const Dest& d, const std::string& rel) {
    return fs::exists(partial_path(d.roll_dir / rel));
  };
  {
    CopyBatch batch(dests, job.rec);
    for (auto& [rel, size] : files) {
      auto r = batch.copy(card.path(), rel, size, HashAlgorithm::xxh64, job.progress);
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, digest_of(test::read_file(card.path() / rel)));
    }
    for (auto& d : dests)
      for (auto& [rel, size] : files) {
        EXPECT_TRUE(partial(*d, rel)) << rel;
        EXPECT_FALSE(named(*d, rel)) << rel << " named before its flush";
      }
    EXPECT_FALSE(batch.fits(64 * MiB)) << "a large clip starts a batch of its own";
    ASSERT_TRUE(batch.finish());
    EXPECT_TRUE(batch.empty());
  }
  for (auto& d : dests) {
    for (std::size_t k = 0; k < files.size(); ++k) {
      fs::path copy = d->roll_dir / files[k].first;
      EXPECT_EQ(test::read_file(copy), test::read_file(card.path() / files[k].first));
      auto info = entry_info(copy);
      ASSERT_TRUE(info) << copy;
      EXPECT_EQ(info->mtime_secs, static_cast<std::int64_t>(1700000000 + k));
      EXPECT_EQ(info->mtime_nanos, 5000);
    }
    EXPECT_FALSE(has_partial(d->roll_dir));
  }

  // Let go without its flush: nothing of it carries a final name.
  DestList again{dest_on(a.path(), 0, "P/D/A002"), dest_on(b.path(), 1, "P/D/A002")};
  {
    CopyBatch batch(again, job.rec);
    for (auto& [rel, size] : files) ASSERT_TRUE(batch.copy(card.path(), rel, size, HashAlgorithm::xxh64, job.progress));
  }
  for (auto& d : again)
    for (auto& [rel, size] : files) {
      EXPECT_FALSE(named(*d, rel)) << rel;
      EXPECT_TRUE(partial(*d, rel)) << rel;
    }
  EXPECT_TRUE(job.rec->lines.empty());
}

// A drive that fails halfway through a batch loses the batch's partial
// copies it had already written; the other drive names them all.
TEST(CopyBatch, DriveThatFailsMidBatchKeepsNothingOfIt) {
  if (!test::can_mount()) GTEST_SKIP() << "needs a private mount namespace";
  auto card = TempMount::tmpfs(16 * MiB);
  auto small = TempMount::tmpfs(MiB);
  auto big = TempMount::tmpfs(16 * MiB);
  DestList dests{dest_on(small.path(), 0), dest_on(big.path(), 1)};
  std::vector<std::string> rels;
  for (int k = 1; k <= 5; ++k) {
    rels.push_back("IMG_" + std::to_string(k) + ".JPG");
    test::write_file(card.path() / rels.back(), test::pattern_bytes(300 * 1024, k));
  }
  Job job;
  CopyBatch batch(dests, job.rec);
  for (auto& rel : rels) ASSERT_TRUE(batch.copy(card.path(), rel, 300 * 1024, HashAlgorithm::xxh64, job.progress));
  ASSERT_TRUE(batch.finish());
  EXPECT_EQ(dest_failure(*dests[0]), "write failed on IMG_4.JPG: No space left on device");
  EXPECT_EQ(job.rec->events_of<ev::DestFailed>().size(), 1u);
  EXPECT_TRUE(fs::is_empty(dests[0]->roll_dir)) << "neither partial nor named copies stay";
  for (auto& rel : rels) EXPECT_EQ(test::read_file(dests[1]->roll_dir / rel), test::read_file(card.path() / rel));
  EXPECT_FALSE(has_partial(dests[1]->roll_dir));
}

// A stop while a drive flushes the batch lets the batch go: when the drive's
// flush comes back later, its copies keep their partial names.
TEST(CopyBatch, BatchLetGoDuringItsFlushNamesNothing) {
  if (!test::FaultMount::available()) GTEST_SKIP() << "needs the fault layer (root, /dev/fuse, libfuse3)";
  auto card = TempMount::tmpfs(16 * MiB);
  auto back = TempMount::tmpfs(16 * MiB);
  test::FaultMount drive(back.path(), {"--hang-fsync"});
  DestList dests{dest_on(drive.path(), 0)};
  const std::string rel = "DCIM/IMG_1.JPG";
  test::write_file(card.path() / rel, test::pattern_bytes(5000, 1));
  Job job;
  CopyBatch batch(dests, job.rec);
  ASSERT_TRUE(batch.copy(card.path(), rel, 5000, HashAlgorithm::xxh64, job.progress));
  std::thread stop([&] {
    if (drive.wait_hung(std::chrono::seconds(30))) cancel_requested = true;
  });
  auto done = batch.finish();
  stop.join();
  cancel_requested = false;
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "stopped");

  // The flush comes back; the task the drive's flusher was given before
  // this one has ended once this one answers.
  drive.release();
  auto after = call_on(dests[0]->flusher, std::chrono::seconds(30), [] { return true; });
  ASSERT_TRUE(after);
  const fs::path roll = back.path() / "P/D/A001";
  EXPECT_FALSE(fs::exists(roll / rel)) << "named after the batch was let go";
  EXPECT_TRUE(fs::exists(partial_path(roll / rel)));
}

// A batch flushed behind is written to its drives and named only once its
// flush is done, while the next batch is read and written; finish() waits
// for both. A drive whose flush behind does not answer within the stall
// limit is failed and names neither batch; the other drive names them all.
TEST(CopyBatch, NextBatchIsWrittenWhileTheLastIsFlushed) {
  if (!test::FaultMount::available()) GTEST_SKIP() << "needs the fault layer (root, /dev/fuse, libfuse3)";
  const std::vector<std::string> first{"DCIM/100/IMG_1.JPG", "DCIM/100/IMG_2.JPG"};
  const std::vector<std::string> second{"DCIM/101/IMG_3.JPG", "DCIM/101/IMG_4.JPG"};
  for (bool stalls : {false, true}) {
    SCOPED_TRACE(stalls ? "the flush never answers" : "the flush answers later");
    auto card = TempMount::tmpfs(16 * MiB);
    auto back = TempMount::tmpfs(16 * MiB);
    auto other = TempMount::tmpfs(16 * MiB);
    test::FaultMount drive(back.path(), {"--hang-fsync-alone"});
    DestList dests{dest_on(drive.path(), 0), dest_on(other.path(), 1)};
    std::size_t k = 0;
    for (auto* rels : {&first, &second})
      for (auto& rel : *rels) {
        test::write_file(card.path() / rel, test::pattern_bytes(3000 + 1000 * k, k + 1));
        ++k;
      }
    if (stalls) ::setenv("TIRN_DIT_STALL_SECS", "1", 1);
    Job job;
    const fs::path roll = back.path() / "P/D/A001";
    std::expected<void, std::string> done;
    {
      CopyBatch batch(dests, job.rec);
      auto copy = [&](const std::string& rel) {
        return batch.copy(card.path(), rel, fs::file_size(card.path() / rel), HashAlgorithm::xxh64, job.progress);
      };
      for (auto& rel : first) ASSERT_TRUE(copy(rel)) << rel;
      ASSERT_TRUE(batch.finish_behind());
      EXPECT_TRUE(batch.empty());
      ASSERT_TRUE(drive.wait_hung(std::chrono::seconds(30)));
      for (auto& rel : second) ASSERT_TRUE(copy(rel)) << rel;
      for (auto& rel : second) EXPECT_TRUE(fs::exists(partial_path(roll / rel))) << rel << " not written meanwhile";
      for (auto& rel : first) {
        EXPECT_FALSE(fs::exists(roll / rel)) << rel << " named before its flush";
        EXPECT_TRUE(fs::exists(partial_path(roll / rel))) << rel;
      }
      if (!stalls) drive.release();
      done = batch.finish();
    }
    ::unsetenv("TIRN_DIT_STALL_SECS");
    drive.release();
    ASSERT_TRUE(done) << done.error();
    std::vector<const Dest*> named{dests[1].get()};
    if (stalls) {
      EXPECT_EQ(dest_failure(*dests[0]), "drive " + dests[0]->volume.name +
                                             " stopped responding while saving DCIM/100/IMG_1.JPG. "
                                             "Disconnected or failing?");
      // The later batch's partial copies are removed; the hung batch's stay
      // behind its hung flush (a retry clears them).
      for (auto& rel : second) EXPECT_FALSE(fs::exists(partial_path(roll / rel))) << rel;
      for (auto* rels : {&first, &second})
        for (auto& rel : *rels) EXPECT_FALSE(fs::exists(roll / rel)) << rel;
    } else {
      EXPECT_TRUE(dest_ok(*dests[0]));
      named.push_back(dests[0].get());
    }
    for (const Dest* d : named) {
      for (auto* rels : {&first, &second})
        for (auto& rel : *rels) EXPECT_EQ(test::read_file(d->roll_dir / rel), test::read_file(card.path() / rel)) << rel;
      EXPECT_FALSE(has_partial(d->roll_dir));
    }
  }
}

// The environment hooks run in their own process (a frozen writer sleeps
// for an hour).
TEST(CopyHooks, FrozenDriveFailsTheOtherCompletes) {
  if (!test::can_mount()) GTEST_SKIP() << "needs a private mount namespace";
  auto card = TempMount::tmpfs(16 * MiB);
  auto a = TempMount::tmpfs(16 * MiB);
  auto b = TempMount::tmpfs(16 * MiB);
  std::string bytes = test::pattern_bytes(MiB);
  test::write_file(card.path() / "A/clip.mov", bytes);
  test::write_file(card.path() / "A/a_empty", "");
  std::string frozen = a.path().filename();
  auto run = test::run_probe({"copy", "xxh64", card.path(), a.path() / "r", b.path() / "r"},
                             {"TIRN_DIT_TEST_FREEZE=" + frozen, "TIRN_DIT_STALL_SECS=1"});
  ASSERT_EQ(run.status, 0) << run.raw;
  auto result = run.result().value();
  std::string why = "drive " + frozen + " stopped responding for 1s while writing A/clip.mov. "
                    "Disconnected or failing?";
  EXPECT_EQ(result["failed"], (nlohmann::json{{"copy 1 (" + frozen + ")", why}}));
  // The empty file came first and froze nothing (the failure names the
  // clip); the frozen drive keeps nothing of their batch.
  EXPECT_FALSE(fs::exists(a.path() / "r/A/a_empty"));
  EXPECT_FALSE(fs::exists(a.path() / "r/A/clip.mov"));
  EXPECT_EQ(test::read_file(b.path() / "r/A/a_empty"), "");
  EXPECT_FALSE(has_partial(a.path() / "r"));
  EXPECT_EQ(test::read_file(b.path() / "r/A/clip.mov"), bytes);
  int lines = 0;
  for (auto& l : run.of("log")) lines += l["style"] == "bad";
  EXPECT_EQ(lines, 1);
}

// The card is held by the fault layer at its first read past the file's
// first block; the file changes under it there, and the copy reads on.
TEST(CopyHooks, CardFileVanishesOrGrowsDuringTheCopy) {
  if (!test::FaultMount::available()) GTEST_SKIP() << "needs the fault layer (root, /dev/fuse, libfuse3)";
  struct {
    const char* action;
    const char* error_start;
  } cases[] = {
      {"rm -f", "G.MOV vanished from the card during copy"},
      {"truncate -s +1000", "G.MOV changed on the card while copying ("},
  };
  for (auto& c : cases) {
    auto back = TempMount::tmpfs(64 * MiB);
    auto drive = TempMount::tmpfs(64 * MiB);
    fs::path file = back.path() / "G.MOV";
    test::write_file(file, test::pattern_bytes(3 * kBlock));
    test::FaultMount card(back.path(), {"--hang-read", "G.MOV:" + std::to_string(kBlock)});
    std::thread changer([&] {
      if (card.wait_hung(std::chrono::seconds(120))) test::run_command(std::string(c.action) + " " + test::shell_quote(file.string()));
      card.release();
    });
    auto run = test::run_probe({"copy", "xxh64", card.path().string(), (drive.path() / "r").string()});
    changer.join();
    auto error = run.error();
    ASSERT_TRUE(error) << run.raw;
    EXPECT_TRUE(error->starts_with(c.error_start)) << *error;
    if (error->starts_with("G.MOV changed")) {
      EXPECT_TRUE(error->ends_with(" 25165824 expected). Is the camera still writing to it?")) << *error;
    }
    EXPECT_TRUE(fs::exists(drive.path() / "r/G.MOV.tirndit-partial")) << "partial files stay";
  }
}

// Small files are read many to a task, one after another; one that changes
// while the card is held at its read, or at the read of a file before it,
// is judged in the words of a file read alone (one that grew is read again
// whole, so its size read is all of it), and the files before it keep
// their copies under their final names.
TEST(CopyHooks, SmallFileChangesInItsGroup) {
  if (!test::FaultMount::available()) GTEST_SKIP() << "needs the fault layer (root, /dev/fuse, libfuse3)";
  struct {
    const char* held;  // the file whose read the card is held at
    const char* changed;
    const char* action;
    std::vector<std::string> errors;  // the words of a file read alone
  } cases[] = {
      {"C.JPG", "C.JPG", "rm -f", {"C.JPG vanished from the card during copy"}},
      {"C.JPG", "C.JPG", "truncate -s +1000",
       {"C.JPG changed on the card while copying (6000 bytes read, 5000 expected). Is the camera still writing to it?"}},
      // Gone while the card is held at B.JPG, D.JPG is gone at its open.
      {"B.JPG", "D.JPG", "rm -f",
       {"D.JPG vanished from the card during copy", "cannot read D.JPG: No such file or directory"}},
      {"B.JPG", "D.JPG", "truncate -s +1000",
       {"D.JPG changed on the card while copying (6000 bytes read, 5000 expected). Is the camera still writing to it?"}},
  };
  const std::vector<std::string> names{"A.JPG", "B.JPG", "C.JPG", "D.JPG", "E.JPG"};
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " " + c.changed);
    auto back = TempMount::tmpfs(16 * MiB);
    auto drive = TempMount::tmpfs(16 * MiB);
    for (const auto& name : names)
      test::write_file(back.path() / name, test::pattern_bytes(5000, static_cast<std::uint32_t>(name[0])));
    test::FaultMount card(back.path(), {"--hang-read", std::string(c.held) + ":0"});
    std::thread changer([&] {
      if (card.wait_hung(std::chrono::seconds(120)))
        test::run_command(std::string(c.action) + " " + test::shell_quote((back.path() / c.changed).string()));
      card.release();
    });
    auto run = test::run_probe({"copy", "xxh64", card.path().string(), (drive.path() / "r").string()});
    changer.join();
    auto error = run.error();
    ASSERT_TRUE(error) << run.raw;
    EXPECT_NE(std::find(c.errors.begin(), c.errors.end(), *error), c.errors.end()) << *error;
    for (const auto& name : names) {
      if (name < c.changed) {
        EXPECT_EQ(test::read_file(drive.path() / "r" / name), test::pattern_bytes(5000, static_cast<std::uint32_t>(name[0])))
            << name;
      } else {
        EXPECT_FALSE(fs::exists(drive.path() / "r" / name)) << name;
      }
    }
  }
}

TEST(CopyHooks, Parsing) {
  struct {
    const char* text;
    std::uint64_t secs;
  } stall[] = {{nullptr, 90}, {"abc", 90}, {"-5", 90}, {" 30", 90}, {"", 90}, {"+", 90},
               {"-", 90},     {"+30", 30}, {"0", 0},   {"30", 30},  {"99999999999999999999", 90},
               {"18446744073709551615", 18446744073709551615ull},   {"3 ", 90}, {"++3", 90}};
  for (auto& c : stall) EXPECT_EQ(parse_stall_secs(c.text), c.secs) << (c.text ? c.text : "unset");

  struct {
    const char* text;
    double mbps;
  } rate[] = {{nullptr, 0}, {"100", 100}, {"2.5", 2.5}, {"+4", 4}, {"abc", 0}, {"", 0}, {"1e2", 100},
              {" 5", 0},    {"5x", 0},    {"\xff", 0}};
  for (auto& c : rate) EXPECT_EQ(parse_test_mbps(c.text), c.mbps) << (c.text ? c.text : "unset");

  EXPECT_TRUE(test_hook_matches("T7", "T7"));
  EXPECT_TRUE(test_hook_matches("T7", "T7 (2)"));
  EXPECT_FALSE(test_hook_matches("T7", "T7x"));
  EXPECT_FALSE(test_hook_matches("T7", "T7 "));
  EXPECT_FALSE(test_hook_matches("T7", "t7"));
  EXPECT_FALSE(test_hook_matches(nullptr, "T7"));
  EXPECT_FALSE(test_hook_matches("\xff", "\xff"));
}

}  // namespace
}  // namespace tirn
