#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "copy.h"
#include "fixtures.h"
#include "recorder.h"
#include "fsio.h"
#include "offload.h"
#include "scan.h"
#include "volume.h"

namespace tirn {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::TempMount;

constexpr std::size_t MiB = 1024 * 1024;

using test::Recorder;

DestRef dest_on(const fs::path& folder, std::uint64_t index) {
  auto vol = volume_for_path(folder);
  EXPECT_TRUE(vol.has_value()) << folder;
  fs::create_directories(folder / "roll");
  return make_dest(folder / "roll", vol.value_or(Volume{}), index,
                   device_of(folder).value_or(kUnknownDevice));
}

// A card on its own mount and two drives, copied with the copy engine.
struct Offload {
  Offload() : card(TempMount::tmpfs(64 * MiB)), a(TempMount::tmpfs(64 * MiB)), b(TempMount::loop("ext4", 64, "B")) {
    dests = {dest_on(a.path(), 0), dest_on(b.path(), 1)};
  }
  void add(const std::string& rel, std::size_t size) {
    test::write_file(card.path() / rel, test::pattern_bytes(size, static_cast<std::uint32_t>(size + rel.size())));
  }
  void copy() {
    auto s = scan_folder(card.path(), false);
    ASSERT_TRUE(s) << s.error();
    scan = *s;
    auto progress = std::make_shared<Progress>(rec);
    digests.clear();
    bytes = 0;
    for (auto& f : scan.files) {
      bytes += f.size;
      auto r = copy_file(card.path(), std::string(f.path), f.size, dests, HashAlgorithm::xxh64, progress, rec);
      ASSERT_TRUE(r) << r.error();
      digests.push_back(*r);
    }
    for (auto& d : dests)
      for (auto& folder : scan.folders) ASSERT_TRUE(make_dirs(d->roll_dir / folder));
  }
  VerifyResult verify() {
    auto progress = std::make_shared<Progress>(rec);
    return verify_phase(card.path(), device_of(card.path()).value(), std::make_shared<const ScanResult>(scan),
                        std::make_shared<const DigestList>(HashAlgorithm::xxh64, digests), dests,
                        HashAlgorithm::xxh64, bytes, progress, rec);
  }
  std::string label(std::size_t i) const { return dest_label(*dests[i]); }

  TempMount card, a, b;
  DestList dests;
  ScanResult scan;
  std::vector<std::string> digests;
  std::int64_t bytes = 0;
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
};

TEST(VerifyPhase, CleanRunReadsEveryLocation) {
  if (!test::can_mount()) GTEST_SKIP() << "needs a private mount namespace";
  Offload o;
  o.add("A/clip1.mov", 9 * MiB);
  o.add("A/empty.txt", 0);
  o.add("b.txt", 3);
  ASSERT_NO_FATAL_FAILURE(o.copy());
  auto v = o.verify();
  EXPECT_TRUE(v.card_problems.empty());
  ASSERT_EQ(v.dests.size(), 2u);
  EXPECT_EQ(v.dest_problems, (std::vector<std::vector<std::string>>{{}, {}}));
  auto checked = o.rec->events_of<ev::Checked>();
  ASSERT_EQ(checked.size(), 3u);
  for (auto& c : checked) {
    EXPECT_TRUE(c.ok);
    EXPECT_EQ(c.problems, 0u);
    if (c.label == "card") {
      EXPECT_FALSE(c.index.has_value());
    }
  }
  {
    std::lock_guard lk(o.rec->mu);
    ASSERT_FALSE(o.rec->lines.empty());
    EXPECT_EQ(o.rec->lines.back().second, "\nVERIFY  re-reading the card and every copy from disk");
    EXPECT_EQ(o.rec->lines.back().first, Style::good);
    ASSERT_FALSE(o.rec->snaps.empty());
    EXPECT_TRUE(o.rec->snaps.back().finished);
    EXPECT_EQ(o.rec->snaps.back().phase, "verify");
    EXPECT_EQ(o.rec->snaps.back().total, 3 * o.bytes);
    EXPECT_EQ(o.rec->snaps.back().done, 3 * o.bytes);
  }
  for (auto& d : v.dests) EXPECT_TRUE(check_completeness(*d, o.scan).empty());
}

TEST(VerifyPhase, AlteredCopyAndShrunkCardFile) {
  if (!test::can_mount()) GTEST_SKIP() << "needs a private mount namespace";
  Offload o;
  o.add("A/clip1.mov", 2 * MiB);
  o.add("A/clip2.mov", 1000);
  o.add("A/clip3.mov", 10);
  ASSERT_NO_FATAL_FAILURE(o.copy());

  // One byte of the second copy changes; a card file shrinks.
  fs::path altered = o.dests[1]->roll_dir / "A/clip1.mov";
  std::string bytes = test::read_file(altered);
  bytes[MiB] ^= 1;
  test::write_file(altered, bytes);
  ASSERT_EQ(::truncate((o.card.path() / "A/clip3.mov").c_str(), 4), 0);

  auto v = o.verify();
  ASSERT_EQ(v.card_problems.size(), 1u);
  EXPECT_EQ(v.card_problems[0], "card: A/clip3.mov: size 4, expected 10");
  EXPECT_TRUE(v.dest_problems[0].empty());
  ASSERT_EQ(v.dest_problems[1].size(), 1u);
  MultiHasher h(HashAlgorithm::xxh64);
  h.update(bytes);
  EXPECT_EQ(v.dest_problems[1][0],
            o.label(1) + ": A/clip1.mov: hash " + h.finish() + ", expected " + o.digests[0]);
  for (auto& c : o.rec->events_of<ev::Checked>()) {
    if (c.label == o.label(1)) {
      EXPECT_FALSE(c.ok);
      EXPECT_EQ(c.problems, 1u);
      EXPECT_EQ(c.index, std::optional<std::uint64_t>(1));
    } else if (c.label == o.label(0)) {
      EXPECT_TRUE(c.ok);
    }
  }
  // Problems of a copy are the driver's to judge: nothing failed here.
  EXPECT_TRUE(dest_ok(*o.dests[1]));
}

// What is written to the card during the offload is on no copy: the card's
// second listing names it, while the copies keep their verdicts.
TEST(VerifyPhase, CardListedAgainAfterItsReRead) {
  if (!test::can_mount()) GTEST_SKIP() << "needs a private mount namespace";
  Offload o;
  o.add("A/clip1.mov", 1000);
  o.add("A/clip2.mov", 1000);
  ASSERT_NO_FATAL_FAILURE(o.copy());
  o.add("A/clip3.mov", 10);
  fs::create_directories(o.card.path() / "B");
  auto v = o.verify();
  EXPECT_EQ(v.card_problems, (std::vector<std::string>{"card: new on the card since the scan: A/clip3.mov",
                                                       "card: folder new on the card since the scan: B"}));
  EXPECT_EQ(v.dest_problems, (std::vector<std::vector<std::string>>{{}, {}}));
  for (auto& c : o.rec->events_of<ev::Checked>()) {
    EXPECT_EQ(c.ok, c.label != "card") << c.label;
    if (c.label == "card") {
      EXPECT_EQ(c.problems, 2u);
    }
  }
}

// A card file rewritten in place at its own size, or replaced by another
// file of that size and time, after the verify phase re-read it: the copies
// hold bytes the card no longer has, and the second listing says so. The
// last file is served by the fault layer, whose hang on opening it holds
// the phase between the re-read of the first file and the listing. The
// card is the fault layer itself, or a tmpfs with the layer mounted on its
// folder B: a FUSE program may number a file anew whenever it is asked
// again (exfat-fuse does once the kernel let go of the file), so there only
// size and time count, and a sound card passes however it numbers files.
TEST(VerifyPhase, CardFileChangedAfterItsReRead) {
  if (!test::FaultMount::available())
    GTEST_SKIP() << "needs root in a private mount namespace, /dev/fuse and libfuse3";
  using Change = void (*)(const fs::path& file);
  const Change rewrite = [](const fs::path& file) {
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    std::string bytes = test::read_file(file);
    bytes[0] ^= 1;
    int fd = ::open(file.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    timespec times[2] = {st.st_atim, st.st_mtim};
    times[1].tv_nsec = (times[1].tv_nsec + 1) % 1000000000;
    ASSERT_EQ(::futimens(fd, times), 0);
    ::close(fd);
  };
  const Change replace = [](const fs::path& file) {
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    fs::path other = file.string() + ".new";
    test::write_file(other, test::read_file(file));
    timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, other.c_str(), times, 0), 0);
    fs::rename(other, file);
  };
  const Change none = [](const fs::path&) {};
  struct Case {
    const char* name;
    bool card_on_fuse;
    std::vector<std::string> faults;
    Change change;
    bool changed;
  };
  const Case cases[] = {
      {"rewritten in place, the time within its second, on a FUSE card", true, {}, rewrite, true},
      {"rewritten in place, the time within its second", false, {}, rewrite, true},
      {"replaced by another file of the same size and time", false, {}, replace, true},
      {"unchanged on a FUSE card that numbers its files anew", true, {"--renumber-inodes"}, none, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto back = TempMount::tmpfs(32 * MiB);
    auto inner = TempMount::tmpfs(32 * MiB);  // what the layer serves on a tmpfs card
    auto drive = TempMount::tmpfs(32 * MiB);
    const std::string first = "A/a.mov";  // read alone, before the last file is opened
    const fs::path last_home = c.card_on_fuse ? back.path() : inner.path();
    test::write_file(back.path() / first, test::pattern_bytes(kSmallFileSize + 1000, 7));
    test::write_file(last_home / "B/z.mov", test::pattern_bytes(1000, 8));
    std::vector<std::string> faults = c.faults;
    faults.insert(faults.end(), {"--hang-open", c.card_on_fuse ? "B/z.mov" : "z.mov"});
    test::FaultMount layer(c.card_on_fuse ? back.path() : inner.path() / "B", faults);
    fs::path card = layer.path();
    if (!c.card_on_fuse) {
      card = back.path();
      fs::create_directories(card / "B");
      ASSERT_EQ(test::run_command("mount --bind " + test::shell_quote(layer.path().string()) + " " +
                                  test::shell_quote((card / "B").string()))
                    .status,
                0);
    }
    struct Unbind {
      fs::path at;
      ~Unbind() {
        if (!at.empty()) ::umount2(at.c_str(), MNT_DETACH);
      }
    } unbind{c.card_on_fuse ? fs::path() : card / "B"};

    auto rec = std::make_shared<Recorder>();
    auto scan = scan_folder(card, false);
    ASSERT_TRUE(scan) << scan.error();
    DestList dests{dest_on(drive.path(), 0)};
    std::vector<std::string> digests;
    std::int64_t bytes = 0;
    auto progress = std::make_shared<Progress>(rec);
    for (auto& f : scan->files) {
      bytes += f.size;
      // Copied from behind the layer: it hangs when the last file is
      // opened, which is the moment the verify phase waits for.
      const fs::path from = f.path.starts_with("B/") ? last_home : back.path();
      auto r = copy_file(from, std::string(f.path), f.size, dests, HashAlgorithm::xxh64, progress, rec);
      ASSERT_TRUE(r) << r.error();
      digests.push_back(*r);
    }
    for (auto& folder : scan->folders) ASSERT_TRUE(make_dirs(dests[0]->roll_dir / folder));

    std::thread changer([&] {
      if (!layer.wait_hung(std::chrono::seconds(60))) return;
      c.change(back.path() / first);
      layer.release();
    });
    auto v = verify_phase(card, device_of(card).value(), std::make_shared<const ScanResult>(*scan),
                          std::make_shared<const DigestList>(HashAlgorithm::xxh64, digests), dests,
                          HashAlgorithm::xxh64, bytes, progress, rec);
    changer.join();
    EXPECT_EQ(v.card_problems,
              c.changed ? std::vector<std::string>{"card: changed on the card since the scan: " + first}
                        : std::vector<std::string>{});
    EXPECT_EQ(v.dest_problems, (std::vector<std::vector<std::string>>{{}}));
  }
}

bool ntfs_3g_available() {
  return test::can_mount() && ::access("/dev/fuse", R_OK | W_OK) == 0 &&
         test::run_command("command -v ntfs-3g && command -v mkntfs").status == 0;
}

// Changes the first byte of `file`'s data on the medium under a drive whose
// image is `image`, behind the back of every cache the drive's mount has:
// the data are found in the image by their first bytes.
void change_medium(const fs::path& image, const std::string& data) {
  const std::string disk = test::read_file(image);
  const auto at = disk.find(data.substr(0, 64 * 1024));
  ASSERT_NE(at, std::string::npos) << "the file's data are not in one piece on the image";
  ASSERT_EQ(disk.find(data.substr(0, 64 * 1024), at + 1), std::string::npos);
  int fd = ::open(image.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const char flipped = static_cast<char>(~data[0]);
  ASSERT_EQ(::pwrite(fd, &flipped, 1, static_cast<off_t>(at)), 1);
  ASSERT_EQ(::fsync(fd), 0);
  ::close(fd);
}

// On a drive served by a FUSE program over a block device (ntfs-3g here;
// exfat-fuse is the same), emptying a file's cache empties the kernel's
// FUSE cache only: the program reads the device through the device's own
// cache, which still holds what was written or read before. A medium that
// changed under a clip after it was flushed, on a copy or on the card, is
// found all the same.
TEST(VerifyPhase, MediumChangedUnderAFuseBlockDrive) {
  if (!ntfs_3g_available()) GTEST_SKIP() << "needs root in a private mount namespace, /dev/fuse and ntfs-3g";
  for (const bool on_card : {false, true}) {
    SCOPED_TRACE(on_card ? "the card on ntfs-3g" : "a copy on ntfs-3g");
    auto ntfs = TempMount::loop("ntfs-3g", 32, "NTFS");
    auto other = TempMount::tmpfs(32 * MiB);
    const fs::path card = on_card ? ntfs.path() / "card" : other.path() / "card";
    const fs::path drive = on_card ? other.path() : ntfs.path();
    const std::string rel = "A/clip.mov";
    const std::string data = test::pattern_bytes(MiB, 11);
    test::write_file(card / rel, data);
    ASSERT_EQ(test::run_command("sync").status, 0);

    auto rec = std::make_shared<Recorder>();
    auto scan = scan_folder(card, false);
    ASSERT_TRUE(scan) << scan.error();
    DestList dests{dest_on(drive, 0)};
    auto progress = std::make_shared<Progress>(rec);
    auto digest = copy_file(card, rel, MiB, dests, HashAlgorithm::xxh64, progress, rec);
    ASSERT_TRUE(digest) << digest.error();
    ASSERT_TRUE(make_dirs(dests[0]->roll_dir / "A"));

    // Flushed and read: the device's cache holds the clip as it was.
    ASSERT_NO_FATAL_FAILURE(change_medium(ntfs.image(), data));
    auto v = verify_phase(card, device_of(card).value(), std::make_shared<const ScanResult>(*scan),
                          std::make_shared<const DigestList>(HashAlgorithm::xxh64, std::vector{*digest}),
                          dests, HashAlgorithm::xxh64, MiB, progress, rec);
    std::string changed = data;
    changed[0] = static_cast<char>(~changed[0]);
    MultiHasher h(HashAlgorithm::xxh64);
    h.update(changed);
    const std::string line = fmt::format(": {}: hash {}, expected {}", rel, h.finish(), *digest);
    EXPECT_EQ(v.card_problems, on_card ? std::vector<std::string>{"card" + line} : std::vector<std::string>{});
    EXPECT_EQ(v.dest_problems, (std::vector<std::vector<std::string>>{
                                   on_card ? std::vector<std::string>{} : std::vector{dest_label(*dests[0]) + line}}));
  }
}

// A copy whose pages another program keeps in memory, on a file system that
// reads nothing around its cache (ext4 with its data journalled): its bytes
// could only come from memory, so the copy is not counted as verified, and
// its problem line says why.
TEST(VerifyPhase, ACopyThatCanOnlyBeReadFromMemoryIsNotVerified) {
  if (!test::can_mount()) GTEST_SKIP() << "needs a private mount namespace";
  auto holder = TempMount::image_holder(64);
  const fs::path image = holder.path() / "drive.img";
  ASSERT_EQ(test::run_command("truncate -s 48M " + test::shell_quote(image.string()) + " && mkfs.ext4 -q " +
                              test::shell_quote(image.string()))
                .status,
            0);
  auto journalled = TempMount::of_image(image, "ext4", "data=journal");
  auto card = TempMount::tmpfs(16 * MiB);
  const std::string rel = "A/clip.mov";
  test::write_file(card.path() / rel, test::pattern_bytes(2 * MiB, 5));
  auto rec = std::make_shared<Recorder>();
  auto scan = scan_folder(card.path(), false);
  ASSERT_TRUE(scan) << scan.error();
  DestList dests{dest_on(journalled.path(), 0)};
  auto progress = std::make_shared<Progress>(rec);
  auto digest = copy_file(card.path(), rel, 2 * MiB, dests, HashAlgorithm::xxh64, progress, rec);
  ASSERT_TRUE(digest) << digest.error();
  ASSERT_TRUE(make_dirs(dests[0]->roll_dir / "A"));
  test::PageHold hold(dests[0]->roll_dir / rel, test::PageHold::mapped);

  auto v = verify_phase(card.path(), device_of(card.path()).value(), std::make_shared<const ScanResult>(*scan),
                        std::make_shared<const DigestList>(HashAlgorithm::xxh64, std::vector{*digest}), dests,
                        HashAlgorithm::xxh64, 2 * MiB, progress, rec);
  EXPECT_TRUE(v.card_problems.empty());
  ASSERT_EQ(v.dest_problems.size(), 1u);
  ASSERT_EQ(v.dest_problems[0].size(), 1u);
  const std::string& line = v.dest_problems[0][0];
  EXPECT_TRUE(line.starts_with(dest_label(*dests[0]) + ": A/clip.mov: read error its bytes would come from memory, "
                                                       "not the drive: "))
      << line;
  for (auto& c : rec->events_of<ev::Checked>()) {
    if (c.label == dest_label(*dests[0])) {
      EXPECT_FALSE(c.ok);
    }
  }
}

TEST(CardChanges, NewGoneAndResized) {
  ScanResult scan;
  scan.files = {{"A/a.mov", 10, 0, 0}, {"A/b.mov", 20, 0, 0}, {"c.mov", 30, 0, 0}};
  scan.folders = {"A", "OLD"};
  EXPECT_TRUE(card_changes(scan, scan).empty());

  ScanResult now;
  now.files = {{"A/a.mov", 10, 5, 5}, {"A/b.mov", 21, 0, 0}, {"A/new.mov", 1, 0, 0}};
  now.folders = {"A", "NEW"};
  EXPECT_EQ(card_changes(scan, now), (std::vector<std::string>{
                                         "card: changed on the card since the scan: A/a.mov",
                                         "card: A/b.mov: size 21, expected 20",
                                         "card: new on the card since the scan: A/new.mov",
                                         "card: gone from the card since the scan: c.mov",
                                         "card: folder new on the card since the scan: NEW",
                                         "card: folder gone from the card since the scan: OLD",
                                     }));
}

// FAT and exFAT number a file anew each time it comes back into memory, and
// so may a FUSE program, so there a file is known by its size and time
// alone; where the numbers are kept another inode at the same path is
// another file.
TEST(CardChanges, InodeCountsWhereTheFileSystemKeepsIt) {
  ScanResult scan;
  scan.files = {{"A/a.mov", 10, 7, 7, 1, 100}, {"A/b.mov", 20, 7, 7, 1, 101}};
  ScanResult now;
  now.files = {{"A/a.mov", 10, 7, 7, 1, 555}, {"A/b.mov", 20, 7, 8, 1, 101}};
  EXPECT_EQ(card_changes(scan, now), (std::vector<std::string>{
                                         "card: changed on the card since the scan: A/a.mov",
                                         "card: changed on the card since the scan: A/b.mov",
                                     }));
  EXPECT_EQ(card_changes(scan, now, false),
            std::vector<std::string>{"card: changed on the card since the scan: A/b.mov"});

  // This kernel mounts no FAT or exFAT: the file systems it has keep them.
  if (!test::can_mount()) GTEST_SKIP() << "needs a private mount namespace";
  auto m = TempMount::loop("ext4", 64);
  EXPECT_TRUE(keeps_inode_numbers(m.path()));
  auto t = TempMount::tmpfs(1 << 20);
  EXPECT_TRUE(keeps_inode_numbers(t.path()));
  // Nor does a FUSE program, whatever it serves.
  if (!test::FaultMount::available()) return;
  test::FaultMount fuse(t.path());
  EXPECT_FALSE(keeps_inode_numbers(fuse.path()));
}

TEST(VerifyPhase, DriveGoneOrFailedBefore) {
  if (!test::can_mount()) GTEST_SKIP() << "needs a private mount namespace";
  Offload o;
  o.add("A/clip1.mov", 1000);
  o.add("A/clip2.mov", 1000);
  ASSERT_NO_FATAL_FAILURE(o.copy());
  o.a.unmount();  // lazily: the mount point is a plain folder again
  auto v = o.verify();
  ASSERT_EQ(v.dest_problems[0].size(), 1u);
  EXPECT_EQ(v.dest_problems[0][0], o.label(0) + ": drive " + o.dests[0]->volume.name +
                                       " is no longer the same drive. Disconnected?");
  EXPECT_FALSE(dest_ok(*o.dests[0]));
  EXPECT_TRUE(v.dest_problems[1].empty());

  // A failed destination is not verified again; only the card and the other
  // copy are read.
  o.rec->snaps.clear();
  auto v2 = o.verify();
  ASSERT_EQ(v2.dests.size(), 1u);
  EXPECT_EQ(v2.dests[0], o.dests[1]);
  EXPECT_EQ(o.rec->snaps.back().total, 2 * o.bytes);
}

TEST(VerifyPhase, StopFlagEndsEveryLocation) {
  if (!test::can_mount()) GTEST_SKIP() << "needs a private mount namespace";
  Offload o;
  o.add("a", 10);
  o.add("b", 10);
  ASSERT_NO_FATAL_FAILURE(o.copy());
  fs::remove(o.dests[0]->roll_dir / "a");
  cancel_requested = true;
  auto v = o.verify();
  cancel_requested = false;
  EXPECT_TRUE(v.card_problems.empty());
  EXPECT_TRUE(v.dest_problems[0].empty()) << "stopped before the missing file";
  // A check the stop cut short says nothing of its location.
  EXPECT_EQ(o.rec->events_of<ev::Checked>().size(), 0u);
}

// Once the phase gives up on a location (it stalled, or a stop came while
// it was being read), what that location says later is dropped: the stall
// verdict stands, and no check cut short is reported as ok. The copy is
// served by the fault layer, which hangs on opening its file; the card is
// slow, so the phase is still waiting when the copy answers after all.
TEST(VerifyPhase, LateAnswersOfALocationGivenUpOnAreDropped) {
  if (!test::FaultMount::available())
    GTEST_SKIP() << "needs root in a private mount namespace, /dev/fuse and libfuse3";
  enum How { stalls_then_answers, stop_while_hung };
  for (How how : {stalls_then_answers, stop_while_hung}) {
    SCOPED_TRACE(how == stalls_then_answers ? "stalls, then answers" : "a stop while it hangs");
    auto card_back = TempMount::tmpfs(32 * MiB);
    auto drive_back = TempMount::tmpfs(32 * MiB);
    for (int i = 1; i <= 16; ++i)
      test::write_file(card_back.path() / fmt::format("C/{:02}.bin", i), test::pattern_bytes(4096, i));
    test::FaultMount card(card_back.path(), {"--bps", "16000"});
    test::FaultMount drive(drive_back.path(), {"--hang-open", "roll/C/01.bin"});

    auto rec = std::make_shared<Recorder>();
    auto scan = scan_folder(card.path(), false);
    ASSERT_TRUE(scan) << scan.error();
    DestList dests{dest_on(drive.path(), 0)};
    const std::string label = dest_label(*dests[0]);
    std::vector<std::string> digests;
    std::int64_t bytes = 0;
    auto progress = std::make_shared<Progress>(rec);
    for (auto& f : scan->files) {
      bytes += f.size;
      auto r = copy_file(card_back.path(), std::string(f.path), f.size, dests, HashAlgorithm::xxh64, progress, rec);
      ASSERT_TRUE(r) << r.error();
      digests.push_back(*r);
    }
    ASSERT_TRUE(make_dirs(dests[0]->roll_dir / "C"));

    ::setenv("TIRN_DIT_STALL_SECS", "1", 1);
    std::thread trigger([&] {
      if (how == stop_while_hung) {
        if (!drive.wait_hung(std::chrono::seconds(60))) return;
        cancel_requested = true;
        drive.release();
        return;
      }
      // The watchdog's own verdict on the copy, then the copy answers.
      for (int i = 0; i < 6000; ++i) {
        auto checked = rec->events_of<ev::Checked>();
        if (std::any_of(checked.begin(), checked.end(), [&](const ev::Checked& c) { return c.label == label; }))
          break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      drive.release();
    });
    auto v = verify_phase(card.path(), device_of(card.path()).value(), std::make_shared<const ScanResult>(*scan),
                          std::make_shared<const DigestList>(HashAlgorithm::xxh64, digests), dests,
                          HashAlgorithm::xxh64, bytes, progress, rec);
    trigger.join();
    ::unsetenv("TIRN_DIT_STALL_SECS");
    const bool stopped = cancel_requested.exchange(false);

    for (auto& c : rec->events_of<ev::Checked>())
      if (c.label == label) {
        EXPECT_FALSE(c.ok) << "a check cut short, or given up on, is not ok";
      }
    if (how == stalls_then_answers) {
      EXPECT_FALSE(stopped);
      EXPECT_EQ(v.dest_problems, (std::vector<std::vector<std::string>>{
                                     {label + ": stopped responding for 1s while being checked. Disconnected "
                                              "or failing?"}}));
    }
    // Whatever the copy's reader still does once the layers are gone, the
    // job's sink hears nothing more of it.
    std::size_t heard = 0;
    {
      std::lock_guard lk(rec->mu);
      heard = rec->lines.size() + rec->events.size() + rec->snaps.size();
    }
    drive.tear_down();
    card.tear_down();
    std::lock_guard lk(rec->mu);
    EXPECT_EQ(rec->lines.size() + rec->events.size() + rec->snaps.size(), heard);
  }
}

// Every byte read back comes from the drive, for a large clip read alone
// and for small files read in batches and opened ahead of their reads,
// though all of them were in the page cache when the verify began.
TEST(VerifyPhase, ReadsTheDriveNotTheCache) {
  if (!test::can_mount()) GTEST_SKIP() << "needs a private mount namespace";
  struct {
    const char* what;
    std::size_t files;
    std::size_t size;
  } cases[] = {{"a large clip", 1, 16 * MiB}, {"small files", 150, 40 * 1024}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Offload o;
    for (std::size_t i = 0; i < c.files; ++i) o.add(fmt::format("DCIM/F{:04}.JPG", i), c.size);
    ASSERT_NO_FATAL_FAILURE(o.copy());
    // Pull the copies into the page cache, then count the loop device's reads.
    for (std::size_t i = 0; i < c.files; ++i)
      ASSERT_EQ(test::read_file(o.dests[1]->roll_dir / fmt::format("DCIM/F{:04}.JPG", i)).size(), c.size);
    std::string dev = fs::path(o.b.device()).filename();
    auto sectors_read = [&] {
      std::string stat = test::read_file("/sys/block/" + dev + "/stat");
      std::istringstream in(stat);
      std::uint64_t ios, merges, sectors;
      in >> ios >> merges >> sectors;
      return sectors;
    };
    auto before = sectors_read();
    auto v = o.verify();
    EXPECT_TRUE(v.card_problems.empty());
    EXPECT_TRUE(v.dest_problems[0].empty());
    EXPECT_TRUE(v.dest_problems[1].empty());
    EXPECT_GE((sectors_read() - before) * 512, c.files * c.size);
  }
}

TEST(Completeness, ExtraMissingAndOwnNames) {
  TempDir card, copy;
  for (auto p : {"A/b", "A/c", "ascmhl/0001_A_2024.mhl", "X_report.txt", "Y.mhl"})
    test::write_file(card / p, "x");
  fs::create_directories(card / "EMPTY");
  fs::create_directories(card / "A/SUB");
  auto scan = scan_folder(card.path(), false);
  ASSERT_TRUE(scan);

  // A faithful copy, including the card's own-output names.
  fs::copy(card.path(), copy.path(), fs::copy_options::recursive);
  auto vol = volume_for_path(copy.path());
  ASSERT_TRUE(vol);
  auto dest = make_dest(copy.path(), *vol, 0, device_of(copy.path()).value());
  EXPECT_TRUE(check_completeness(*dest, *scan).empty());

  test::write_file(copy / "x", "extra");
  fs::remove(copy / "A/b");
  fs::remove(copy / "A/c");
  fs::remove(copy / "EMPTY");
  fs::remove(copy / "X_report.txt");  // not listed on either side
  std::string l = dest_label(*dest);
  EXPECT_EQ(check_completeness(*dest, *scan),
            (std::vector<std::string>{l + ": unexpected file on the drive: x",
                                      l + ": missing on the drive: A/b",
                                      l + ": missing on the drive: A/c",
                                      l + ": folder missing on the drive: EMPTY"}));

  auto gone = make_dest(copy / "nothing", *vol, 0, 1);
  EXPECT_EQ(check_completeness(*gone, *scan),
            std::vector<std::string>{l + ": cannot list the copy"});
}

// The hooks run in their own process: a frozen thread sleeps for an hour.
TEST(VerifyPhase, FrozenLocationFailsWithoutWaiting) {
  if (!test::can_mount()) GTEST_SKIP() << "needs a private mount namespace";
  auto card = TempMount::tmpfs(16 * MiB);
  auto a = TempMount::tmpfs(16 * MiB);
  auto b = TempMount::tmpfs(16 * MiB);
  test::write_file(card.path() / "A/clip.mov", test::pattern_bytes(MiB));
  std::string frozen = a.path().filename();
  auto run = test::run_probe({"copy", "--verify", "xxh64", card.path(), a.path() / "r", b.path() / "r"},
                             {"TIRN_DIT_TEST_FREEZE_CHECK=" + frozen, "TIRN_DIT_STALL_SECS=1"});
  ASSERT_EQ(run.status, 0) << run.raw;
  auto result = run.result().value();
  std::string text = "copy 1 (" + frozen + "): stopped responding for 1s while being checked. "
                     "Disconnected or failing?";
  EXPECT_EQ(result["copies"][0]["problems"], nlohmann::json::array({text}));
  EXPECT_EQ(result["copies"][1]["problems"], nlohmann::json::array());
  EXPECT_EQ(result["card"], nlohmann::json::array());
  int failed = 0, bad_checked = 0;
  for (auto& e : run.of("event")) {
    if (e["type"] == "dest_failed") {
      ++failed;
      EXPECT_EQ(e["why"], text);
      EXPECT_EQ(e["index"], 0);
    }
    if (e["type"] == "checked" && e["ok"] == false) {
      ++bad_checked;
      EXPECT_EQ(e["problems"], 1);
      EXPECT_EQ(e["index"], 0);
    }
  }
  EXPECT_EQ(failed, 1);
  EXPECT_EQ(bad_checked, 1);
}

}  // namespace
}  // namespace tirn
