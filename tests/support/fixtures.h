// Test fixtures on real files and real mounts.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "offload.h"

namespace tirn::test {

namespace fs = std::filesystem;

// A fresh folder under /tmp (or under `parent`), removed with its contents.
class TempDir {
 public:
  explicit TempDir(const fs::path& parent = {});
  ~TempDir();
  TempDir(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& p) const { return path_ / p; }

 private:
  fs::path path_;
};

// Writes bytes to a file, making its parent folders.
void write_file(const fs::path& path, std::string_view bytes);
std::string read_file(const fs::path& path);
// `size` bytes of a fixed pseudo-random pattern drawn from `seed`.
std::string pattern_bytes(std::size_t size, std::uint32_t seed = 1);

// Keeps pages of a file in memory for the life of the object, as another
// program may: `mapped` maps the whole file and touches every page (a
// thumbnailer or indexer looking at a new clip); `piped` holds the page at
// `offset` in a pipe, unmapped (a program that splices the file). The
// system cannot drop such pages from its cache. Throws when it cannot.
class PageHold {
 public:
  enum Kind { mapped, piped };
  PageHold(const fs::path& file, Kind kind, std::uint64_t offset = 0);
  ~PageHold();
  PageHold(const PageHold&) = delete;

 private:
  void* map_ = nullptr;
  std::size_t length_ = 0;
  int pipe_[2] = {-1, -1};
};

// Changes the byte at `at` of a file on the medium of its drive, below the
// drive's file system and every cache of it: the file's 4 KiB page holding
// `at` (from `data`, the file's bytes) is looked for in the drive's image
// and the byte changed in every place it is found (a journal may hold a
// copy). Fails the test when the page is nowhere.
void flip_on_medium(const fs::path& image, const std::string& data, std::size_t at);

// True when this process may mount: root inside a private mount namespace
// (tests run through tests/support/run-isolated).
bool can_mount();

// A file system mounted under /mnt for the life of the object. Tests that
// need one call GTEST_SKIP() when can_mount() is false.
class TempMount {
 public:
  static TempMount tmpfs(std::uint64_t size_bytes, std::string_view label = {});
  // A tmpfs with room for an image of `size_mib`, mounted outside /mnt so
  // that it is not one more external drive in the lists.
  static TempMount image_holder(std::uint64_t size_mib);
  // A loop image (ext4, xfs, vfat, exfat, btrfs, or exFAT and NTFS served
  // by the FUSE programs exfat-fuse and ntfs-3g) of `size_mib`, formatted
  // with `label`. The image lies on a tmpfs of its own: an image kept on the
  // computer's own disk is that disk, and two images in one folder are one
  // drive.
  static TempMount loop(std::string_view fstype, std::uint64_t size_mib, std::string_view label = {});
  // Whether loop() can make `fstype` here: root in a private mount
  // namespace, its tools installed, and /dev/fuse for a FUSE program.
  static bool can_make(std::string_view fstype);
  // The same with the image made at `image`, on whatever drive holds that
  // path (an image inside an image); the image goes with the mount.
  static TempMount loop_at(const fs::path& image, std::string_view fstype, std::uint64_t size_mib,
                           std::string_view label = {});
  // An NTFS loop image served by ntfs-3g from a device node that is removed
  // once mounted: the mount table names a device no one can open.
  static TempMount ntfs_through_gone_node(std::uint64_t size_mib);
  // An existing block device mounted with `options`; the device stays with
  // the caller.
  static TempMount of_device(std::string_view device, std::string_view fstype,
                             std::string_view options = {});
  // An image file that holds a file system (one served by a FaultMount, so
  // that the drive's own writes fail or hang) on a loop device of its own,
  // mounted with `options`; the loop device goes with the mount, the image
  // stays with the caller.
  static TempMount of_image(const fs::path& image, std::string_view fstype, std::string_view options = {});
  // A new subvolume `name` of a mounted btrfs, mounted on its own mount point.
  static TempMount subvolume(const TempMount& btrfs, std::string_view name);
  TempMount(TempMount&&) noexcept;
  ~TempMount();

  const fs::path& path() const { return mount_; }
  const std::string& device() const { return device_; }  // loop device, or "tmpfs"
  const fs::path& image() const { return image_; }        // a loop mount's image file
  void remount_read_only();
  void unmount();

 private:
  TempMount() = default;
  fs::path mount_;
  fs::path image_;
  fs::path holder_;  // the tmpfs holding the image, when it has one of its own
  std::string device_;
  bool owns_device_ = true;
  bool mounted_ = false;
};

// A disk image holding partitions, on a loop device of its own for the life
// of the object, each partition formatted with `fstype` (see
// TempMount::loop). Where the kernel leaves the partitions' device nodes to
// user space (no udev), they are made with partx. Mounts of its partitions
// must go before it does: declare it before them.
class PartitionedDisk {
 public:
  // One partition per size in MiB, in that order.
  PartitionedDisk(const std::vector<std::uint64_t>& sizes_mib, std::string_view fstype);
  ~PartitionedDisk();
  PartitionedDisk(const PartitionedDisk&) = delete;

  const std::string& device() const { return device_; }  // the whole disk
  fs::path image() const { return holder_.path() / "disk.img"; }
  std::string partition(std::size_t number) const;      // counted from 1
  TempMount mount(std::size_t number, std::string_view options = {}) const;

 private:
  void detach();
  TempMount holder_;  // the tmpfs that holds the image
  std::string fstype_;
  std::string device_;
  std::vector<std::string> made_nodes_;
};

// A btrfs made over several devices: one loop device per image, each image
// made at its path (on whatever drive holds it) with `size_mib`, mounted
// under /mnt for the life of the object; the loop devices and the images go
// with it.
class SpreadBtrfs {
 public:
  SpreadBtrfs(const std::vector<fs::path>& images, std::uint64_t size_mib);
  ~SpreadBtrfs();
  SpreadBtrfs(const SpreadBtrfs&) = delete;
  const fs::path& path() const { return mount_->path(); }

 private:
  void detach();
  std::vector<fs::path> images_;
  std::vector<std::string> devices_;
  std::optional<TempMount> mount_;
};

// What udev writes into its database ("/run/udev/data") where it runs, for
// each of `devices`: what blkid reads off the device (the file system's
// UUID and type, the partition table's identifier, a partition's own). A tmpfs over /run holds it for
// the life of the object.
class UdevDatabase {
 public:
  explicit UdevDatabase(const std::vector<std::string>& devices);
  ~UdevDatabase();
  UdevDatabase(const UdevDatabase&) = delete;
};

// No udev, as in a container or before udev has settled: an empty tmpfs over
// its database ("/run/udev") and its links ("/dev/disk"), where this machine
// has them, for the life of the object (mount namespace only).
class NoUdev {
 public:
  NoUdev();
  ~NoUdev();
  NoUdev(const NoUdev&) = delete;

 private:
  std::vector<std::string> hidden_;
};

// Creates a btrfs subvolume at `path` inside a mounted btrfs; it has a
// device number of its own. Throws when that fails.
void make_subvolume(const fs::path& path);

// A folder served by our fault layer (support/faultfs.cpp) over `backing`,
// mounted under /mnt, with the faults given as faultfs options ("--flip",
// "A/clip.mov:10", ...). The test reads and changes files through backing()
// only: a call through a hung mount would hang the test. Tearing it down
// kills the file system, which fails every call still hung in it, then
// unmounts it lazily; the destructor does it whatever state it is in.
class FaultMount {
 public:
  // Root in a private mount namespace, /dev/fuse, and faultfs built (it
  // needs libfuse3); tests that need it skip otherwise.
  static bool available();
  // At `mount_point` when given, so that a drive can come back at the place
  // it had (the folder stays when the layer goes).
  explicit FaultMount(const fs::path& backing, const std::vector<std::string>& faults = {},
                      const fs::path& mount_point = {});
  ~FaultMount();
  FaultMount(const FaultMount&) = delete;

  const fs::path& path() const { return mount_; }
  const fs::path& backing() const { return backing_; }
  void hang_now();  // every call hangs from now on
  void release();   // the hung calls go on
  void fail_writes_now();  // every write fails with EIO from now on
  void hang_writes_now();  // every write hangs from now on; other calls answer
  // True once a call has hung, waiting up to `limit` for it.
  bool wait_hung(std::chrono::seconds limit) const;
  void tear_down();

 private:
  fs::path backing_;
  fs::path mount_;
  fs::path log_;
  bool own_point_ = true;
  pid_t pid_ = -1;
};

// Runs `f` on a thread of its own and waits up to `limit` for its result:
// none when it has not returned by then (a call hung in a FaultMount stays
// hung until the layer is torn down, and the thread ends then). `f` owns
// what it touches.
template <typename F>
std::optional<std::invoke_result_t<F&>> returns_within(std::chrono::seconds limit, F f) {
  using R = std::invoke_result_t<F&>;
  auto result = std::make_shared<std::promise<R>>();
  auto done = result->get_future();
  std::thread([result, f = std::move(f)]() mutable { result->set_value(f()); }).detach();
  if (done.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return done.get();
}

// A folder served by our power-cut layer (support/cutfs.cpp) over `backing`,
// mounted under /mnt (at `mount_point` when given, so that a drive can come
// back at the place it had). The layer keeps what a drive would hold after a
// power cut, only what was flushed; the power goes after step `cut_after`
// (each call that changes the drive is a step) or at cut_now(). At the cut
// the kept tree is written into `kept` (an empty folder) and every later
// call hangs until the layer is torn down.
class CutMount {
 public:
  static bool available();
  CutMount(const fs::path& backing, const fs::path& kept, std::optional<std::uint64_t> cut_after = std::nullopt,
           const fs::path& mount_point = {});
  ~CutMount();
  CutMount(const CutMount&) = delete;

  const fs::path& path() const { return mount_; }
  void cut_now();
  // The steps done when the power went, waiting up to `limit` for the cut.
  std::optional<std::uint64_t> wait_cut(std::chrono::seconds limit) const;
  // The steps so far, one "step N KIND PATH" line each.
  std::vector<std::string> steps() const;
  // Kills the layer (every hung call fails) and unmounts it; the mount
  // point stays when it was given.
  void tear_down();

 private:
  fs::path mount_;
  fs::path log_;
  bool own_point_ = true;
  pid_t pid_ = -1;
};

// Runs a shell command line; returns its exit status and stdout.
struct CommandResult {
  int status = -1;
  std::string out;
};
CommandResult run_command(const std::string& command_line);

// Runs core-probe with the arguments (each quoted), with extra environment
// assignments; returns its exit status and the parsed JSON lines.
struct ProbeRun {
  int status = -1;
  std::vector<nlohmann::json> lines;
  std::string raw;
  // The value of the last line's "result" or "error", if any.
  std::optional<nlohmann::json> result() const;
  std::optional<std::string> error() const;
  std::vector<nlohmann::json> of(std::string_view key) const;  // lines with that key
};
ProbeRun run_probe(const std::vector<std::string>& args,
                   const std::vector<std::string>& env = {});
// The same as the ordinary user "nobody", who may not open the devices
// (they belong to root and the disk group), from a copy of core-probe that
// the user can reach. Needs root.
ProbeRun run_probe_as_nobody(const std::vector<std::string>& args,
                             const std::vector<std::string>& env = {});

// core-probe running in the background, its output collected in a file.
// The destructor kills it if it still runs.
class BackgroundProbe {
 public:
  BackgroundProbe(const std::vector<std::string>& args, const std::vector<std::string>& env = {});
  ~BackgroundProbe();
  BackgroundProbe(const BackgroundProbe&) = delete;

  // True once a line holding `text` was printed, waiting up to `limit`
  // (false at once when the probe printed its last line without it).
  bool wait_for(std::string_view text, std::chrono::seconds limit) const;
  // True once the last line ("result" or "error") was printed.
  bool wait_for_end(std::chrono::seconds limit) const;
  void signal(int sig) const;
  // The lines printed so far; the status is that of the process once
  // finish() has reaped it, -1 before.
  ProbeRun output() const;
  // Waits up to `limit` for the process to end (killing it then) and
  // returns everything it printed with its exit status.
  ProbeRun finish(std::chrono::seconds limit);

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int status_ = -1;
};

std::string shell_quote(std::string_view s);

fs::path source_dir();

// Outside reference files (the ASC MHL schemas under "xsd", classic MHL
// samples under "fixtures", the ASC MHL reference tool "tools/ascmhl-ref")
// live in the folder the build's TIRN_SHARED_DIR setting names, by default
// ../shared beside the source tree.
struct SharedFile {
  std::optional<fs::path> path;  // set when the file is there
  std::string why;               // otherwise one line: what is missing, which setting points to it
  bool required = false;         // the setting was given, so a missing file is a failure
};
SharedFile find_shared(std::string_view rel);

// In a test body: binds `var` to the outside file `rel`, or ends the test
// when it is missing: skipped when the setting was left at its default,
// failed when it was given.
#define TIRN_NEED_SHARED(var, rel)                                      \
  const ::tirn::test::SharedFile var##_shared = ::tirn::test::find_shared(rel); \
  if (!var##_shared.path) {                                             \
    if (var##_shared.required) {                                        \
      FAIL() << var##_shared.why;                                       \
    } else {                                                            \
      GTEST_SKIP() << var##_shared.why;                                 \
    }                                                                   \
  }                                                                     \
  const std::filesystem::path var = *var##_shared.path

// Validates an ASC MHL generation (or "ascmhl_chain.xml") against the
// official schema with xmllint; every generation and the chain of the
// history in `root`/ascmhl. Without the schemas the test is marked skipped
// (or failed, as above) and the rest of it still runs.
void expect_schema_valid(const fs::path& file);
void expect_history_valid(const fs::path& root);

// The record an offload of the card at `card` (project P, 2026-12-13,
// roll A001) makes of its attempt before its first byte, as this
// computer's: a fresh id, the card's identity, this host; `roll_dir` and
// `mount` say where it writes, `drive` the drive's lasting ids.
AttemptRecord attempt_of(const fs::path& card, const fs::path& roll_dir, const fs::path& mount,
                         std::vector<std::string> drive = {});
// Puts `r` into the record of attempts of the roll folder `at` (made when
// missing) and its id into the records of the logs folder `logs`, as an
// offload does before its first byte.
void put_attempt(const AttemptRecord& r, const fs::path& at, const fs::path& logs);

}  // namespace tirn::test
