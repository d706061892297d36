/*
 * Builds and tears down real storage for the tests: temporary folders, tmpfs and loop-device file
 * systems of several types, partitioned and multi-device btrfs disks, faked or hidden udev data,
 * and FUSE layers driven by signals. Most setup runs shell tools through run_command and must, so
 * a failing tool turns into an exception carrying its output. Destructors undo their steps in
 * reverse, unmount lazily with MNT_DETACH, let loop devices go and route filesystem errors into
 * error codes. The probe binary runs either to completion, its JSON lines parsed into ProbeRun, or
 * in the background, where BackgroundProbe re-reads its output file until a text, a result or an
 * error shows up. Mounting helpers need root and TIRN_ISOLATED, as checked by can_mount.
 */
#include "fixtures.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numeric>
#include <random>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <cstring>
#include <thread>

// The process environment, which spawn copies into each child before applying the child's own
// assignments.
extern char** environ;

#include "ledger.h"
#include "scan.h"
#include "util.h"

namespace tirn::test {

// Creates a fresh folder named tirn-test- plus a unique suffix, under `parent` or under the system
// temp folder when `parent` is empty. mkdtemp fills in the X's in place, so the template must be a
// writable string.
TempDir::TempDir(const fs::path& parent) {
  fs::path base = parent.empty() ? fs::temp_directory_path() : parent;
  std::string tmpl = (base / "tirn-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed under " + base.string());
  path_ = tmpl;
}

// Removes the whole tree, with errors going into `ec` instead of being thrown.
TempDir::~TempDir() {
  std::error_code ec;
  // Make read-only leftovers removable first.
  run_command("chmod -R u+rwx " + shell_quote(path_.string()) + " 2>/dev/null");
  fs::remove_all(path_, ec);
}

// Creates any missing parent folders, then replaces the file's contents with exactly `bytes` in
// binary mode. Throws if the file cannot be opened.
void write_file(const fs::path& path, std::string_view bytes) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) throw std::runtime_error("cannot write " + path.string());
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Reads the whole file as raw bytes; an empty file gives an empty string, and a file that cannot
// be opened throws.
std::string read_file(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Keeps a file's data in memory while the object lives, in one of two ways. `mapped` maps the
// whole file shared and read-only and reads one byte per 4096-byte page, so each page gets faulted
// in. Any other kind splices the one page holding `offset` into a pipe that stays open until
// destruction.
PageHold::PageHold(const fs::path& file, Kind kind, std::uint64_t offset) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + file.string());
  struct stat st {};
  ::fstat(fd, &st);
  if (kind == mapped) {
    length_ = static_cast<std::size_t>(st.st_size);
    // The descriptor is closed right after mmap; the mapping stays valid without it.
    map_ = ::mmap(nullptr, length_, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (map_ == MAP_FAILED) {
      map_ = nullptr;
      throw std::runtime_error("cannot map " + file.string());
    }
    // volatile keeps the compiler from dropping reads that exist only to fault pages in; the sum
    // itself is not used.
    volatile unsigned char sum = 0;
    for (std::size_t i = 0; i < length_; i += 4096) sum = sum + static_cast<const unsigned char*>(map_)[i];
    return;
  }
  if (::pipe2(pipe_, O_CLOEXEC) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot make a pipe");
  }
  // Rounds down to a page boundary: offset 5000 gives 4096, so the page spliced covers bytes 4096
  // to 8191.
  loff_t at = static_cast<loff_t>(offset / 4096 * 4096);
  const ssize_t n = ::splice(fd, &at, pipe_[1], nullptr, 4096, 0);
  ::close(fd);
  // Anything short of a full page counts as failure, for example a file that ends inside that
  // page.
  if (n != 4096) throw std::runtime_error("cannot splice " + file.string());
}

// Unmaps only when a mapping exists, and closes only pipe ends holding non-negative descriptors.
PageHold::~PageHold() {
  if (map_) ::munmap(map_, length_);
  for (int fd : pipe_)
    if (fd >= 0) ::close(fd);
}

// Corrupts one byte of a file directly on the raw image of the file system holding it. `data` is
// the file's expected contents, and the whole image is searched for the 4096-byte page containing
// byte `at`. At each place that page occurs, the byte at the same offset within it is overwritten
// with its bitwise complement, and fsync pushes the change out. Example: at 5000 gives page 4096,
// so each write lands at found + 904.
void flip_on_medium(const fs::path& image, const std::string& data, std::size_t at) {
  const std::size_t page = at / 4096 * 4096;
  // The whole page must lie inside `data`, so a file shorter than one page cannot be located this
  // way.
  ASSERT_LE(page + 4096, data.size());
  const std::string disk = read_file(image);
  const std::string_view bytes(data.data() + page, 4096);
  const int fd = ::open(image.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const char flipped = static_cast<char>(~data[at]);
  std::size_t places = 0;
  // Searching again from found + 1 also finds overlapping copies, and places counts the matches so
  // the last assertion can report a page absent from the image.
  for (auto found = disk.find(bytes); found != std::string::npos; found = disk.find(bytes, found + 1), ++places)
    ASSERT_EQ(::pwrite(fd, &flipped, 1, static_cast<off_t>(found + (at - page))), 1);
  ASSERT_EQ(::fsync(fd), 0);
  ::close(fd);
  ASSERT_GT(places, 0u) << "the file's page is not on " << image;
}

// Deterministic pseudo-random contents: the same size and seed give the same bytes. Each 32-bit
// mt19937 draw supplies four bytes in host byte order, and any last one to three bytes take the
// low byte of one further draw each. Example: size 6 uses one full draw for bytes 0 to 3, then two
// more draws for bytes 4 and 5.
std::string pattern_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  std::size_t i = 0;
  for (; i + 4 <= size; i += 4) {
    std::uint32_t v = gen();
    std::memcpy(out.data() + i, &v, 4);
  }
  for (; i < size; ++i) out[i] = static_cast<char>(gen());
  return out;
}

// Mount-based tests run only as root and only where TIRN_ISOLATED is set, because they mount over
// /mnt, /run and /dev paths of the machine.
bool can_mount() { return ::geteuid() == 0 && std::getenv("TIRN_ISOLATED") != nullptr; }

// Wraps the text in single quotes, and each single quote inside becomes a close quote, an escaped
// quote and a reopen. The result is therefore one shell word whatever it contains: it's becomes
// 'it'\''s'.
std::string shell_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  out += "'";
  return out;
}

// Runs the line through the shell with popen and collects all of its standard output; standard
// error is captured only if the command redirects it. status is the exit code, or -1 when the
// shell ended by a signal. If popen fails, the result keeps CommandResult's initial values.
CommandResult run_command(const std::string& command_line) {
  CommandResult r;
  FILE* p = ::popen(command_line.c_str(), "r");
  if (!p) return r;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

namespace {

// Each call makes a new, uniquely named mount point under /mnt.
fs::path make_mount_point() {
  fs::create_directories("/mnt");
  std::string tmpl = "/mnt/tirn-test-XXXXXX";
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp under /mnt failed");
  return tmpl;
}

// Merges stderr into the captured output and throws with that output on a non-zero exit, so the
// tool's own message reaches the test report.
void must(const std::string& cmd) {
  auto r = run_command(cmd + " 2>&1");
  if (r.status != 0) throw std::runtime_error("command failed: " + cmd + "\n" + r.out);
}

// Formats `target` (an image file or a block device) with `fstype`.
void make_file_system(std::string_view fstype, const std::string& target, std::string_view label) {
  std::string lab(label);
  std::string t(fstype);
  // Each branch passes its tool's quiet and force flags, and the label flag only when a label is
  // given. exfat-fuse is formatted exactly like exfat, and mkntfs has its stderr dropped.
  if (t == "ext4")
    must("mkfs.ext4 -q -F " + (lab.empty() ? "" : "-L " + shell_quote(lab) + " ") +
         shell_quote(target));
  else if (t == "vfat")
    must("mkfs.vfat " + (lab.empty() ? "" : "-n " + shell_quote(lab) + " ") +
         shell_quote(target));
  else if (t == "xfs")
    must("mkfs.xfs -q -f " + (lab.empty() ? "" : "-L " + shell_quote(lab) + " ") + shell_quote(target));
  else if (t == "exfat" || t == "exfat-fuse")
    must("mkfs.exfat " + (lab.empty() ? "" : "-L " + shell_quote(lab) + " ") +
         shell_quote(target));
  else if (t == "btrfs")
    must("mkfs.btrfs -q -f " + (lab.empty() ? "" : "-L " + shell_quote(lab) + " ") +
         shell_quote(target));
  else if (t == "ntfs-3g")
    must("mkntfs -q -Q -F " + (lab.empty() ? "" : "-L " + shell_quote(lab) + " ") + shell_quote(target) +
         " 2>/dev/null");
  else
    throw std::runtime_error("unknown file system " + t);
}

// A tmpfs of its own, room for an image of `size_mib`. It is mounted
// outside /mnt, where it would show as one more external drive.
fs::path mount_holder(std::uint64_t size_mib) {
  std::string tmpl = (fs::temp_directory_path() / "tirn-images-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed: " + tmpl);
  fs::path holder = tmpl;
  // Adds 16 MiB of headroom over the image: a 64 MiB image gets size=80M.
  const std::string opts = fmt::format("size={}M", size_mib + 16);
  // On failure the empty folder is removed so nothing is left behind in the temp folder.
  if (::mount("images", holder.c_str(), "tmpfs", 0, opts.c_str()) != 0) {
    fs::remove(holder);
    throw std::runtime_error("cannot mount tmpfs on " + holder.string());
  }
  return holder;
}

}  // namespace

// Mounts a tmpfs of exactly size_bytes on a fresh /mnt point. The label, when given, becomes the
// mount's source name, otherwise that name is tmpfs. device_ is set to tmpfs so the destructor
// does not try to detach a loop device.
TempMount TempMount::tmpfs(std::uint64_t size_bytes, std::string_view label) {
  TempMount m;
  m.mount_ = make_mount_point();
  m.device_ = "tmpfs";
  std::string opts = "size=" + std::to_string(size_bytes);
  std::string src = label.empty() ? std::string("tmpfs") : std::string(label);
  // If this throws, m's destructor still runs and removes the new, empty mount point.
  if (::mount(src.c_str(), m.mount_.c_str(), "tmpfs", 0, opts.c_str()) != 0)
    throw std::runtime_error("cannot mount tmpfs on " + m.mount_.string());
  m.mounted_ = true;
  return m;
}

// Wraps a holder tmpfs in a TempMount so its lifetime is managed. mount_ is the holder itself,
// unmounted by unmount() and removed by the destructor; image_ and holder_ stay empty.
TempMount TempMount::image_holder(std::uint64_t size_mib) {
  TempMount m;
  m.mount_ = mount_holder(size_mib);
  m.device_ = "tmpfs";
  m.mounted_ = true;
  return m;
}

// Builds a loop-mounted file system whose image lives in a private tmpfs. holder_ makes the
// destructor unmount and remove that tmpfs only after the loop mount and the image are gone.
TempMount TempMount::loop(std::string_view fstype, std::uint64_t size_mib, std::string_view label) {
  fs::path holder = mount_holder(size_mib);
  try {
    TempMount m = loop_at(holder / "drive.img", fstype, size_mib, label);
    m.holder_ = holder;
    return m;
  } catch (...) {
    ::umount2(holder.c_str(), MNT_DETACH);
    std::error_code ec;
    fs::remove(holder, ec);
    throw;
  }
}

// True when mounting is allowed, /dev/fuse is usable for the two FUSE types, and every needed tool
// is on PATH. For any other name only mkfs.<name> is checked, so ext4 checks mkfs.ext4.
bool TempMount::can_make(std::string_view fstype) {
  const std::string t(fstype);
  std::string tools = t == "exfat-fuse" ? "mkfs.exfat mount.exfat-fuse" : t == "ntfs-3g" ? "mkntfs ntfs-3g" : "mkfs." + t;
  const bool fuse = t == "exfat-fuse" || t == "ntfs-3g";
  return can_mount() && (!fuse || ::access("/dev/fuse", R_OK | W_OK) == 0) &&
         run_command("for t in " + tools + "; do command -v $t >/dev/null || exit 1; done").status == 0;
}

// Creates a sparse image of size_mib MiB at `image`, formats it, attaches it to the first free
// loop device and mounts that device. losetup --show prints the device path, and only its first
// line is kept.
TempMount TempMount::loop_at(const fs::path& image, std::string_view fstype, std::uint64_t size_mib,
                             std::string_view label) {
  TempMount m;
  m.mount_ = make_mount_point();
  m.image_ = image;
  must("truncate -s " + std::to_string(size_mib) + "M " + shell_quote(m.image_.string()));
  make_file_system(fstype, m.image_.string(), label);
  std::string t(fstype);
  auto r = run_command("losetup --find --show " + shell_quote(m.image_.string()));
  if (r.status != 0) throw std::runtime_error("losetup failed");
  m.device_ = r.out.substr(0, r.out.find('\n'));
  // The mount type is the name as given, so ntfs-3g and exfat-fuse go through the mount helpers of
  // those names.
  must("mount -t " + t + " " + shell_quote(m.device_) + " " + shell_quote(m.mount_.string()));
  m.mounted_ = true;
  return m;
}

// Mounts an NTFS image through ntfs-3g from a block node that is deleted once the mount succeeds,
// so the mount table names a device path that no longer exists. The node is made with mknod from
// the loop device's own device number, beside the mount point with a .node suffix.
TempMount TempMount::ntfs_through_gone_node(std::uint64_t size_mib) {
  TempMount m;
  m.holder_ = mount_holder(size_mib);
  m.mount_ = make_mount_point();
  m.image_ = m.holder_ / "drive.img";
  must("truncate -s " + std::to_string(size_mib) + "M " + shell_quote(m.image_.string()));
  make_file_system("ntfs-3g", m.image_.string(), {});
  auto r = run_command("losetup --find --show " + shell_quote(m.image_.string()));
  if (r.status != 0) throw std::runtime_error("losetup failed");
  m.device_ = r.out.substr(0, r.out.find('\n'));
  struct stat st {};
  if (::stat(m.device_.c_str(), &st) != 0) throw std::runtime_error("no device node " + m.device_);
  const std::string node = m.mount_.string() + ".node";
  if (::mknod(node.c_str(), S_IFBLK | 0600, st.st_rdev) != 0) throw std::runtime_error("cannot make " + node);
  must("mount -t ntfs-3g " + shell_quote(node) + " " + shell_quote(m.mount_.string()));
  m.mounted_ = true;
  ::unlink(node.c_str());
  return m;
}

// Attaches an existing image to a loop device and mounts it. The resulting TempMount owns the
// device, so its destructor detaches it; a failed mount detaches it here instead. The image is not
// recorded in image_, so the file stays in place afterwards.
TempMount TempMount::of_image(const fs::path& image, std::string_view fstype, std::string_view options) {
  auto r = run_command("losetup --find --show " + shell_quote(image.string()));
  if (r.status != 0) throw std::runtime_error("losetup failed on " + image.string());
  std::string device = r.out.substr(0, r.out.find('\n'));
  try {
    TempMount m = of_device(device, fstype, options);
    m.owns_device_ = true;
    return m;
  } catch (...) {
    run_command("losetup -d " + shell_quote(device) + " 2>/dev/null");
    throw;
  }
}

// Mounts an existing device at a fresh /mnt point, with -o options only when some are given. The
// device is not owned, so the destructor leaves it attached.
TempMount TempMount::of_device(std::string_view device, std::string_view fstype,
                               std::string_view options) {
  TempMount m;
  m.mount_ = make_mount_point();
  m.device_ = device;
  m.owns_device_ = false;
  must("mount -t " + shell_quote(fstype) + (options.empty() ? "" : " -o " + shell_quote(options)) +
       " " + shell_quote(m.device_) + " " + shell_quote(m.mount_.string()));
  m.mounted_ = true;
  return m;
}

// Builds a DOS-partitioned image in a holder tmpfs with one partition per entry of sizes_mib. It
// attaches the image with partition scanning, makes sure each partition has a correct block node,
// and formats every partition with fstype. The holder is sized at the sum plus 2 MiB, matching
// `total` below: sizes {10, 20} give a 32 MiB image in a holder of size=48M.
PartitionedDisk::PartitionedDisk(const std::vector<std::uint64_t>& sizes_mib, std::string_view fstype)
    : holder_(TempMount::image_holder(std::accumulate(sizes_mib.begin(), sizes_mib.end(), std::uint64_t{2}))),
      fstype_(fstype) {
  const std::string img = (holder_.path() / "disk.img").string();
  std::uint64_t total = 2;  // the partition table and the alignment gaps
  // sfdisk script in which each ",NM" line asks for an N MiB partition at the next free place;
  // {10, 20} gives "label: dos\n,10M\n,20M\n".
  std::string table = "label: dos\n";
  for (auto size : sizes_mib) {
    total += size;
    table += fmt::format(",{}M\n", size);
  }
  must(fmt::format("truncate -s {}M {}", total, shell_quote(img)));
  must(fmt::format("printf %s {} | sfdisk -q {}", shell_quote(table), shell_quote(img)));
  // -P makes the kernel scan the partition table, giving devices named like the loop device plus
  // p1, p2 and so on.
  auto r = run_command("losetup -P --find --show " + shell_quote(img));
  if (r.status != 0) throw std::runtime_error("losetup failed on " + img);
  device_ = r.out.substr(0, r.out.find('\n'));
  try {
    // The kernel reads the table when the device is attached; the nodes
    // come from udev where it runs. Without it the partitions are added
    // with partx (which fails harmlessly for those the kernel has), and a
    // node missing, or left in the shared /dev by another test that had
    // this loop device before and naming another partition, is made from
    // what the kernel says of it.
    const std::string disk_name = fs::path(device_).filename().string();
    // The sysfs file holding major:minor for partition n, for example
    // /sys/block/loop3/loop3p1/dev.
    auto sys_of = [&](std::size_t n) {
      return fs::path("/sys/block") / disk_name / fs::path(partition(n)).filename() / "dev";
    };
    auto all_known = [&] {
      std::error_code ec;
      for (std::size_t n = 1; n <= sizes_mib.size(); ++n)
        if (!fs::exists(sys_of(n), ec)) return false;
      return true;
    };
    // partx has been seen to add nothing while other tests attach and let
    // go of loop devices at the same moment; it is asked again.
    for (int attempt = 0; attempt < 3 && !all_known(); ++attempt)
      run_command("partx -a " + shell_quote(device_) + " 2>/dev/null");
    // A node that already names the right device is left alone. Any other file under that name is
    // replaced, and every node made here is remembered so detach can remove it. The || test -b
    // part accepts a block node that appeared between the unlink and the mknod.
    for (std::size_t n = 1; n <= sizes_mib.size(); ++n) {
      const std::string node = partition(n);
      const fs::path sys = sys_of(n);
      std::string numbers = read_file(sys);
      auto colon = numbers.find(':');
      if (colon == std::string::npos) throw std::runtime_error("no device numbers in " + sys.string());
      // Example: the text 7:1 followed by a newline gives major 7 and minor 1, since stoul stops
      // at the newline.
      const unsigned major = std::stoul(numbers.substr(0, colon)), minor = std::stoul(numbers.substr(colon + 1));
      struct stat st {};
      if (::stat(node.c_str(), &st) == 0 && S_ISBLK(st.st_mode) && ::major(st.st_rdev) == major &&
          ::minor(st.st_rdev) == minor)
        continue;
      ::unlink(node.c_str());
      must(fmt::format("mknod {0} b {1} {2} || test -b {0}", shell_quote(node), major, minor));
      made_nodes_.push_back(node);
    }
    for (std::size_t n = 1; n <= sizes_mib.size(); ++n) make_file_system(fstype, partition(n), {});
  } catch (...) {
    detach();
    throw;
  }
}

PartitionedDisk::~PartitionedDisk() { detach(); }

// device_ is cleared at the end, so a second call returns at once.
void PartitionedDisk::detach() {
  if (device_.empty()) return;
  // The nodes go first: once the loop device is let go, the next test to
  // take it may make nodes of the same names.
  std::error_code ec;
  for (const auto& node : made_nodes_) fs::remove(node, ec);
  // partx -d drops the partition entries before the loop device itself is released.
  run_command("partx -d " + shell_quote(device_) + " 2>/dev/null");
  run_command("losetup -d " + shell_quote(device_) + " 2>/dev/null");
  device_.clear();
}

// Loop partitions take a p before the number, and numbering starts at 1: /dev/loop3 and 2 give
// /dev/loop3p2.
std::string PartitionedDisk::partition(std::size_t number) const {
  return device_ + "p" + std::to_string(number);
}

// Mounts one partition with the disk's file system type. The partition is not owned by the mount,
// so it stays attached until detach.
TempMount PartitionedDisk::mount(std::size_t number, std::string_view options) const {
  return TempMount::of_device(partition(number), fstype_, options);
}

// One btrfs spread over several loop-attached images, with data and metadata both in the single
// profile. The first device is mounted, and the others are named in device= options so the mount
// can find every member: devices a, b and c give device=b,device=c.
SpreadBtrfs::SpreadBtrfs(const std::vector<fs::path>& images, std::uint64_t size_mib) : images_(images) {
  try {
    std::string devices;
    for (const auto& image : images_) {
      must("truncate -s " + std::to_string(size_mib) + "M " + shell_quote(image.string()));
      auto r = run_command("losetup --find --show " + shell_quote(image.string()));
      if (r.status != 0) throw std::runtime_error("losetup failed on " + image.string());
      devices_.push_back(r.out.substr(0, r.out.find('\n')));
      devices += " " + shell_quote(devices_.back());
    }
    must("mkfs.btrfs -q -f -d single -m single" + devices);
    std::string options;
    for (std::size_t i = 1; i < devices_.size(); ++i) options += (i > 1 ? "," : "") + ("device=" + devices_[i]);
    // mount_ is an optional so detach can drop the mount first, before the loop devices beneath it
    // go.
    mount_.emplace(TempMount::of_device(devices_.front(), "btrfs", options));
  } catch (...) {
    detach();
    throw;
  }
}

SpreadBtrfs::~SpreadBtrfs() { detach(); }

// Order matters: the mount goes first, then the loop devices, then the image files, which are the
// caller's paths. Each list is cleared, so a second call finds nothing to do.
void SpreadBtrfs::detach() {
  mount_.reset();
  for (const auto& device : devices_) run_command("losetup -d " + shell_quote(device) + " 2>/dev/null");
  devices_.clear();
  std::error_code ec;
  for (const auto& image : images_) fs::remove(image, ec);
  images_.clear();
}

// Fakes udev's database for the given devices. Each record has lines in udev's format: an S: link
// under disk/by-path, an I: initialization time, E: properties for the UUIDs and type that blkid
// reports, and a G: tag. Tags blkid returns nothing for are left out. All sysfs and blkid reads
// happen before a small tmpfs covers the real /run, and each record is then written to
// /run/udev/data/b<major:minor>.
UdevDatabase::UdevDatabase(const std::vector<std::string>& devices) {
  std::vector<std::pair<std::string, std::string>> records;
  for (const auto& device : devices) {
    const std::string name = fs::path(device).filename().string();
    std::string number = read_file(fs::path("/sys/class/block") / name / "dev");
    // sysfs gives major:minor followed by a newline; the newline is dropped, so 8:16 gives the
    // file name b8:16.
    number = number.substr(0, number.find('\n'));
    std::string record = "S:disk/by-path/virtual-" + name + "\nI:1000\nE:ID_FS_USAGE=filesystem\n";
    for (const auto& [tag, key] : {std::pair{"UUID", "ID_FS_UUID"}, std::pair{"PTUUID", "ID_PART_TABLE_UUID"},
                                   std::pair{"PART_ENTRY_UUID", "ID_PART_ENTRY_UUID"}, std::pair{"TYPE", "ID_FS_TYPE"}}) {
      auto r = run_command(fmt::format("blkid -p -s {} -o value {}", tag, shell_quote(device)));
      const std::string value = r.out.substr(0, r.out.find('\n'));
      if (value.empty()) continue;
      record += fmt::format("E:{}={}\n", key, value);
    }
    record += "G:systemd\n";
    records.emplace_back("b" + number, std::move(record));
  }
  // Covers the real /run for as long as this object lives; the destructor detaches this tmpfs and
  // the original shows again.
  if (::mount("run", "/run", "tmpfs", 0, "size=1M") != 0) throw std::runtime_error("cannot mount a tmpfs over /run");
  for (const auto& [file, record] : records) write_file(fs::path("/run/udev/data") / file, record);
}

UdevDatabase::~UdevDatabase() { ::umount2("/run", MNT_DETACH); }

// Makes udev look absent by mounting an empty tmpfs over /run/udev and /dev/disk. A place that is
// not an existing folder is skipped, and only the places actually covered are recorded for the
// destructor.
NoUdev::NoUdev() {
  for (const char* place : {"/run/udev", "/dev/disk"}) {
    std::error_code ec;
    if (!fs::is_directory(place, ec)) continue;
    if (::mount("noudev", place, "tmpfs", 0, "size=64k") != 0)
      throw std::runtime_error(std::string("cannot hide ") + place);
    hidden_.emplace_back(place);
  }
}

NoUdev::~NoUdev() {
  for (const auto& place : hidden_) ::umount2(place.c_str(), MNT_DETACH);
}

void make_subvolume(const fs::path& path) {
  must("btrfs subvolume create " + shell_quote(path.string()));
}

// Creates subvolume `name` at the top of a mounted btrfs and mounts it by itself with subvol=. The
// device belongs to `btrfs`, so the new mount does not own it.
TempMount TempMount::subvolume(const TempMount& btrfs, std::string_view name) {
  make_subvolume(btrfs.path() / name);
  return of_device(btrfs.device(), "btrfs", "subvol=" + std::string(name));
}

// Leaves the moved-from object with nothing to clean up: mounted_ is false and its paths are
// cleared explicitly, so its destructor neither unmounts nor removes anything.
TempMount::TempMount(TempMount&& o) noexcept
    : mount_(std::move(o.mount_)), image_(std::move(o.image_)), holder_(std::move(o.holder_)),
      device_(std::move(o.device_)), owns_device_(o.owns_device_), mounted_(o.mounted_) {
  o.mounted_ = false;
  o.mount_.clear();
  o.image_.clear();
  o.holder_.clear();
}

// Switches the live mount to read-only in place; throws with mount's output on failure.
void TempMount::remount_read_only() {
  must("mount -o remount,ro " + shell_quote(mount_.string()));
}

// Lazy unmount: the mount point leaves the namespace at once even while files in it are open, and
// the file system is released when its last user goes. Calling it again does nothing.
void TempMount::unmount() {
  if (!mounted_) return;
  ::umount2(mount_.c_str(), MNT_DETACH);
  mounted_ = false;
}

// Undoes construction in reverse: unmount, detach an owned loop device, delete the image, remove
// the mount point folder, then unmount and remove the holder tmpfs that held the image. Removals
// ignore errors.
TempMount::~TempMount() {
  unmount();
  if (owns_device_ && !device_.empty() && device_ != "tmpfs")
    run_command("losetup -d " + shell_quote(device_) + " 2>/dev/null");
  std::error_code ec;
  if (!image_.empty()) fs::remove(image_, ec);
  if (!mount_.empty()) fs::remove(mount_, ec);
  if (!holder_.empty()) {
    ::umount2(holder_.c_str(), MNT_DETACH);
    fs::remove(holder_, ec);
  }
}

// The outcome is read from the last line only: a result member there is returned whole, otherwise
// nothing. A last line that failed to parse is a discarded JSON value and has no members.
std::optional<nlohmann::json> ProbeRun::result() const {
  if (lines.empty() || !lines.back().contains("result")) return std::nullopt;
  return lines.back()["result"];
}

// Works like result() but for an error member, which must be a string; get<std::string>() throws
// on any other type.
std::optional<std::string> ProbeRun::error() const {
  if (lines.empty() || !lines.back().contains("error")) return std::nullopt;
  return lines.back()["error"].get<std::string>();
}

// Collects the value of `key` from every line that has it, in output order; lines without it, and
// unparsed lines, are skipped.
std::vector<nlohmann::json> ProbeRun::of(std::string_view key) const {
  std::vector<nlohmann::json> out;
  for (auto& l : lines)
    if (l.contains(key)) out.push_back(l[std::string(key)]);
  return out;
}

namespace {

// The complete lines of a probe's output; a line still being written is
// left for later.
ProbeRun parse_probe_output(std::string raw, int status) {
  ProbeRun p;
  p.status = status;
  p.raw = std::move(raw);
  std::size_t start = 0;
  for (std::size_t end; (end = p.raw.find('\n', start)) != std::string::npos; start = end + 1) {
    // Parsing has exceptions turned off, so a malformed line becomes a discarded value instead of
    // throwing. Empty lines are skipped.
    if (end > start) p.lines.push_back(nlohmann::json::parse(p.raw.substr(start, end - start), nullptr, false));
  }
  return p;
}

// Unlike read_file, a missing or unreadable file gives an empty string instead of throwing, so the
// polling helpers can read output files before they exist.
std::string file_text(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Starts `argv` with standard output (and error) going to files and the
// environment changed by the "NAME=value" entries of `env`.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const fs::path& out, const fs::path& err) {
  std::vector<std::string> environment;
  // An inherited entry is dropped when an entry of `env` starts with the same NAME= prefix. The
  // prefix includes the = sign, so PATH=/x replaces PATH but leaves PATHX alone.
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    auto name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const auto& x : env) replaced = replaced || std::string_view(x).starts_with(name);
    if (!replaced) environment.emplace_back(entry);
  }
  // The assignments from env are appended after the kept entries.
  environment.insert(environment.end(), env.begin(), env.end());
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Both files are opened in the child and truncated, so each spawn starts with empty output and
  // error files.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  // posix_spawn takes an exact path; args[0] is not searched for on PATH.
  int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

// Waits up to `limit` for the child to end; its exit status, or -1 while it
// still runs (or ended by a signal).
std::optional<int> reap(pid_t pid, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    // A child ended by a signal gives -1, which cannot be confused with an exit code because
    // WEXITSTATUS ranges from 0 to 255.
    if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    // Errors other than an interrupted call, such as a child that was already reaped, also give
    // -1.
    if (r < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Calls `done` first, then again every 20 ms until it holds or `limit` passes, and reports which
// happened. Even with a zero limit, done runs once.
template <typename Pred>
bool poll_until(std::chrono::seconds limit, Pred done) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Compares the fifth field of each mountinfo line, the mount point, with `point` as exact text, so
// the path must be written the way mountinfo shows it.
bool listed_as_mount(const fs::path& point) {
  std::istringstream in(file_text("/proc/self/mountinfo"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, dev, root, mount;
    fields >> id >> parent >> dev >> root >> mount;
    if (mount == point.string()) return true;
  }
  return false;
}

// Runs `probe` (after `runner`, when given) with the arguments and the
// environment's assignments.
ProbeRun run_probe_at(const std::string& runner, const fs::path& probe, const std::vector<std::string>& args,
                      const std::vector<std::string>& env) {
  std::string cmd;
  // Each assignment is exported by the shell before the probe runs, so env entries override the
  // inherited environment for this run only.
  for (auto& e : env) cmd += "export " + shell_quote(e) + "; ";
  // runner is pasted in unquoted as a command prefix and must end in a space, as
  // run_probe_as_nobody's does.
  cmd += runner + shell_quote(probe.string());
  for (auto& a : args) cmd += " " + shell_quote(a);
  auto r = run_command(cmd);
  return parse_probe_output(std::move(r.out), r.status);
}

}  // namespace

// Runs the built probe directly and waits for it; the result holds its exit status, raw output and
// parsed lines.
ProbeRun run_probe(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  return run_probe_at("", TIRN_PROBE, args, env);
}

ProbeRun run_probe_as_nobody(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  // The build folder may lie where the user cannot reach.
  static const TempDir reachable;
  static const fs::path probe = [] {
    const fs::path copy = reachable / "core-probe";
    fs::copy_file(TIRN_PROBE, copy, fs::copy_options::overwrite_existing);
    // The folder becomes readable and enterable by everyone, so the user nobody can reach the
    // copy.
    fs::permissions(reachable.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                          fs::perms::others_read | fs::perms::others_exec);
    return copy;
  }();
  // setpriv switches to nobody and nogroup and clears supplementary groups before running the
  // copy.
  return run_probe_at("setpriv --reuid=nobody --regid=nogroup --clear-groups ", probe, args, env);
}

// Starts the probe without waiting for it. Its standard output goes to out.jsonl in dir_, and
// output() re-reads and parses that file on every call.
BackgroundProbe::BackgroundProbe(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::vector<std::string> argv{TIRN_PROBE};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_ = spawn(argv, env, dir_ / "out.jsonl", dir_ / "err.txt");
}

BackgroundProbe::~BackgroundProbe() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  // A probe with a call hung in a fault mount ends only once that mount is
  // torn down; it is not waited for beyond a moment.
  reap(pid_, std::chrono::seconds(5));
}

// Polls the output until `text` appears or the probe reports a result or an error, and returns
// true only if the text was seen. Stopping on an outcome keeps a probe that has finished from
// using up the whole limit.
bool BackgroundProbe::wait_for(std::string_view text, std::chrono::seconds limit) const {
  bool found = false;
  poll_until(limit, [&] {
    auto run = output();
    found = run.raw.find(text) != std::string::npos;
    return found || run.result() || run.error();
  });
  return found;
}

// True once the last line holds a result or an error, which can happen before the process exits;
// finish() is what collects the exit status.
bool BackgroundProbe::wait_for_end(std::chrono::seconds limit) const {
  return poll_until(limit, [&] {
    auto run = output();
    return run.result() || run.error();
  });
}

void BackgroundProbe::signal(int sig) const {
  if (pid_ > 0) ::kill(pid_, sig);
}

// status_ only reflects the process after finish() has reaped it.
ProbeRun BackgroundProbe::output() const { return parse_probe_output(file_text(dir_ / "out.jsonl"), status_); }

// Waits up to `limit`, then kills a probe that is still running and waits up to 5 more seconds.
// pid_ is cleared and status_ set only when the process was reaped; otherwise pid_ is kept so the
// destructor kills it again. A probe ended by the kill gets status -1.
ProbeRun BackgroundProbe::finish(std::chrono::seconds limit) {
  if (pid_ > 0) {
    auto status = reap(pid_, limit);
    if (!status) {
      ::kill(pid_, SIGKILL);
      status = reap(pid_, std::chrono::seconds(5));
    }
    if (status) {
      status_ = *status;
      pid_ = -1;
    }
  }
  return output();
}

// Available only when faultfs was built, with TIRN_FAULTFS naming its binary, mounting is allowed,
// /dev/fuse is usable and the binary is executable.
bool FaultMount::available() {
#ifdef TIRN_FAULTFS
  return can_mount() && ::access("/dev/fuse", R_OK | W_OK) == 0 && ::access(TIRN_FAULTFS, X_OK) == 0;
#else
  return false;
#endif
}

// Runs the faultfs binary with the fault arguments over `backing`, mounting at `mount_point`, or
// at a fresh /mnt point when that is empty; only that fresh point is removed at teardown. The
// binary's stdout goes to <mount>.log, which the signal methods read back. The constructor waits
// up to 10 seconds for the mount to appear in mountinfo, and a process that exits earlier ends the
// wait sooner. On failure the error file's text goes into the exception.
FaultMount::FaultMount(const fs::path& backing, const std::vector<std::string>& faults, const fs::path& mount_point)
    : backing_(backing) {
#ifndef TIRN_FAULTFS
  (void)faults;
  (void)mount_point;
  throw std::runtime_error("faultfs was not built: libfuse3 was not found");
#else
  own_point_ = mount_point.empty();
  mount_ = own_point_ ? make_mount_point() : mount_point;
  fs::create_directories(mount_);
  log_ = mount_.string() + ".log";
  std::vector<std::string> argv{TIRN_FAULTFS};
  argv.insert(argv.end(), faults.begin(), faults.end());
  argv.push_back(backing_.string());
  argv.push_back(mount_.string());
  pid_ = spawn(argv, {}, log_, mount_.string() + ".err");
  bool up = poll_until(std::chrono::seconds(10), [&] {
    return listed_as_mount(mount_) || reap(pid_, std::chrono::milliseconds(0)).has_value();
  });
  // The wait also ends when the process has died, so the mount is checked again and its absence
  // counts as failure.
  if (!up || !listed_as_mount(mount_)) {
    std::string err = file_text(mount_.string() + ".err");
    tear_down();
    throw std::runtime_error("faultfs did not mount: " + err);
  }
#endif
}

FaultMount::~FaultMount() { tear_down(); }

// Counts the hanging lines in the log before sending SIGUSR1 and waits for that count to grow, so
// an earlier hang cannot satisfy the wait. It gives up silently after 10 seconds.
void FaultMount::hang_now() {
  if (pid_ <= 0) return;
  auto taken = [&] {
    const std::string text = file_text(log_);
    std::size_t n = 0;
    for (auto at = text.find("hanging\n"); at != std::string::npos; at = text.find("hanging\n", at + 1)) ++n;
    return n;
  };
  const std::size_t before = taken();
  ::kill(pid_, SIGUSR1);
  // Back once the layer has taken it, so that the caller's next call hangs.
  poll_until(std::chrono::seconds(10), [&] { return taken() > before; });
}

// Like the other signal methods, does nothing once pid_ is cleared.
void FaultMount::release() {
  if (pid_ > 0) ::kill(pid_, SIGUSR2);
}

// SIGRTMIN is evaluated at run time because the real-time signal range is not fixed at compile
// time; hang_writes_now sends the next signal above it.
void FaultMount::fail_writes_now() {
  if (pid_ > 0) ::kill(pid_, SIGRTMIN);
}

void FaultMount::hang_writes_now() {
  if (pid_ > 0) ::kill(pid_, SIGRTMIN + 1);
}

// Looks for hung anywhere in the log; hanging does not contain it, but a hung line left by an
// earlier hang also counts.
bool FaultMount::wait_hung(std::chrono::seconds limit) const {
  return poll_until(limit, [&] { return file_text(log_).find("hung") != std::string::npos; });
}

void FaultMount::tear_down() {
  // Killing the file system ends its connection: every call hung in it
  // fails at once, and nothing can hang in it any more.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    reap(pid_, std::chrono::seconds(10));
    pid_ = -1;
  }
  // mount_ is cleared at the end, so a later call stops here.
  if (mount_.empty()) return;
  ::umount2(mount_.c_str(), MNT_DETACH);
  std::error_code ec;
  if (own_point_) fs::remove(mount_, ec);
  fs::remove(log_, ec);
  fs::remove(mount_.string() + ".err", ec);
  mount_.clear();
}

bool CutMount::available() {
#ifdef TIRN_CUTFS
  return can_mount() && ::access("/dev/fuse", R_OK | W_OK) == 0 && ::access(TIRN_CUTFS, X_OK) == 0;
#else
  return false;
#endif
}

// Works like FaultMount but runs cutfs over `backing` and `kept`, adding --cut-after N when a
// count is given. Its stdout, the .steps file, is the log read by wait_cut and steps().
CutMount::CutMount(const fs::path& backing, const fs::path& kept, std::optional<std::uint64_t> cut_after,
                   const fs::path& mount_point) {
#ifndef TIRN_CUTFS
  (void)backing;
  (void)kept;
  (void)cut_after;
  (void)mount_point;
  throw std::runtime_error("cutfs was not built: libfuse3 was not found");
#else
  own_point_ = mount_point.empty();
  mount_ = own_point_ ? make_mount_point() : mount_point;
  fs::create_directories(mount_);
  log_ = mount_.string() + ".steps";
  std::vector<std::string> argv{TIRN_CUTFS};
  if (cut_after) {
    argv.push_back("--cut-after");
    argv.push_back(std::to_string(*cut_after));
  }
  argv.push_back(backing.string());
  argv.push_back(kept.string());
  argv.push_back(mount_.string());
  pid_ = spawn(argv, {}, log_, mount_.string() + ".err");
  bool up = poll_until(std::chrono::seconds(10), [&] {
    return listed_as_mount(mount_) || reap(pid_, std::chrono::milliseconds(0)).has_value();
  });
  if (!up || !listed_as_mount(mount_)) {
    std::string err = file_text(mount_.string() + ".err");
    tear_down();
    throw std::runtime_error("cutfs did not mount: " + err);
  }
#endif
}

CutMount::~CutMount() { tear_down(); }

void CutMount::cut_now() {
  if (pid_ > 0) ::kill(pid_, SIGUSR1);
}

// Takes the last "cut " in the log, and only if it begins a line and its line is complete; the
// number after it is returned. Example: a log ending in step 3, then cut 4096 and a newline, gives
// 4096. A partly written line waits for the next poll, and nothing is returned if the limit
// passes.
std::optional<std::uint64_t> CutMount::wait_cut(std::chrono::seconds limit) const {
  std::optional<std::uint64_t> at;
  poll_until(limit, [&] {
    std::string text = file_text(log_);
    auto pos = text.rfind("cut ");
    if (pos == std::string::npos || (pos > 0 && text[pos - 1] != '\n')) return false;
    auto end = text.find('\n', pos);
    if (end == std::string::npos) return false;
    at = std::strtoull(text.c_str() + pos + 4, nullptr, 10);
    return true;
  });
  return at;
}

// Every line beginning with "step ", in log order, with the prefix kept.
std::vector<std::string> CutMount::steps() const {
  std::vector<std::string> out;
  std::istringstream in(file_text(log_));
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("step ")) out.push_back(line);
  return out;
}

// Same order as FaultMount::tear_down: the layer is killed first so any call hung in it ends
// before the lazy unmount.
void CutMount::tear_down() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    reap(pid_, std::chrono::seconds(10));
    pid_ = -1;
  }
  if (mount_.empty()) return;
  ::umount2(mount_.c_str(), MNT_DETACH);
  std::error_code ec;
  if (own_point_) fs::remove(mount_, ec);
  fs::remove(log_, ec);
  fs::remove(mount_.string() + ".err", ec);
  mount_.clear();
}

fs::path source_dir() { return TIRN_SOURCE_DIR; }

// Looks up `rel` under TIRN_SHARED_DIR. When the file exists, path is set and why stays empty.
// Otherwise why explains the gap, worded as a failure when TIRN_SHARED_REQUIRED is non-zero and as
// a skip reason when it is zero.
SharedFile find_shared(std::string_view rel) {
  const fs::path dir = TIRN_SHARED_DIR;
  SharedFile f;
  f.required = TIRN_SHARED_REQUIRED != 0;
  std::error_code ec;
  if (fs::exists(dir / rel, ec)) {
    f.path = dir / rel;
  } else if (f.required) {
    f.why = fmt::format("{} is missing from {}, the folder TIRN_SHARED_DIR names", rel, dir.string());
  } else {
    f.why = fmt::format(
        "skipped: {} is not in {}; set TIRN_SHARED_DIR (CMake or environment) to the folder of "
        "outside reference files",
        rel, dir.string());
  }
  return f;
}

// Validates an XML file with xmllint against a schema from the shared files: ascmhl_chain.xml uses
// the combined directory schema, and every other file the plain one. --nonet keeps xmllint from
// fetching anything over the network. A missing schema fails the test when required and skips it
// otherwise.
void expect_schema_valid(const fs::path& file) {
  const bool chain = file.filename() == "ascmhl_chain.xml";
  auto schema = find_shared(chain ? "xsd/ASCMHLDirectory__combined.xsd" : "xsd/ASCMHL.xsd");
  if (!schema.path) {
    if (schema.required) {
      ADD_FAILURE() << schema.why;
    } else {
      // GTEST_SKIP returns from this helper only; the calling test goes on running its later
      // statements.
      GTEST_SKIP() << schema.why;
    }
    return;
  }
  auto r = run_command("xmllint --noout --nonet --schema " + shell_quote(schema.path->string()) + " " +
                       shell_quote(file.string()) + " 2>&1");
  EXPECT_EQ(r.status, 0) << file << " does not validate:\n" << r.out;
}

// Validates each .mhl file and the chain file in root/ascmhl. The iterator takes an error code, so
// a missing folder fails the final expectation instead of throwing.
void expect_history_valid(const fs::path& root) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root / "ascmhl", ec))
    if (e.path().extension() == ".mhl" || e.path().filename() == "ascmhl_chain.xml")
      expect_schema_valid(e.path());
  EXPECT_FALSE(ec) << root / "ascmhl" << ": " << ec.message();
}

// Builds an AttemptRecord the way a real run would, with fingerprints taken from a scan of `card`.
// Project, date and roll are fixed test values, while host and machine id come from this machine.
// A failed scan records a test failure and returns a default record.
AttemptRecord attempt_of(const fs::path& card, const fs::path& roll_dir, const fs::path& mount,
                         std::vector<std::string> drive) {
  AttemptRecord r;
  auto scan = scan_folder(card, false);
  EXPECT_TRUE(scan) << (scan ? "" : scan.error());
  if (!scan) return r;
  r.attempt = new_attempt_id();
  r.fingerprint = card_fingerprint(scan->files);
  r.legacy_fingerprint = card_legacy_fingerprint(*scan);
  r.project = "P";
  r.date = "2026-12-13";
  r.roll = "A001";
  r.roll_dir = roll_dir.string();
  r.mount = mount.string();
  r.drive = std::move(drive);
  r.host = host_name();
  r.machine_id = machine_id();
  return r;
}

// Stores the record under `at`, then appends an attempt line with TIRN_DIT_LOGS pointed at `logs`.
// The variable's earlier value, or its absence, is restored afterwards.
void put_attempt(const AttemptRecord& r, const fs::path& at, const fs::path& logs) {
  std::error_code ec;
  fs::create_directories(at, ec);
  auto added = add_attempt_record(at, r);
  EXPECT_TRUE(added) << (added ? "" : added.error());
  const char* was = std::getenv("TIRN_DIT_LOGS");
  // The old value is copied before setenv, because the pointer getenv returned may not stay valid
  // once the variable changes.
  const std::optional<std::string> before = was ? std::optional<std::string>(was) : std::nullopt;
  ::setenv("TIRN_DIT_LOGS", logs.c_str(), 1);
  auto appended = append_attempt(nlohmann::json{{"attempt", r.attempt}});
  EXPECT_TRUE(appended) << (appended ? "" : appended.error());
  if (before) ::setenv("TIRN_DIT_LOGS", before->c_str(), 1);
  else ::unsetenv("TIRN_DIT_LOGS");
}

}  // namespace tirn::test
