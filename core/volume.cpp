#include "volume.h"

#include <blkid.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "fsio.h"
#include "util.h"

namespace tirn {

namespace fs = std::filesystem;

namespace {

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::optional<fs::path> canonical_of(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

// Same bytes, or the same path component by component.
bool same_path(const fs::path& a, const fs::path& b) {
  return a.native() == b.native() || a == b;
}

// True when every component of `lead` starts `path`, in order.
bool leads(const fs::path& lead, const fs::path& path) {
  auto li = lead.begin(), le = lead.end();
  auto pi = path.begin(), pe = path.end();
  for (; li != le; ++li, ++pi) {
    // A trailing slash shows up as an empty last component; it leads anything.
    if (li->empty() && std::next(li) == le) return true;
    if (pi == pe || *li != *pi) return false;
  }
  return true;
}

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

// The name of the link in /dev/disk/by-uuid that leads to a device node
// (the last one listed when several do); none where udev does not run.
std::optional<std::string> linked_uuid(const fs::path& real_device) {
  std::optional<std::string> uuid;
  if (auto names = list_dir_sorted("/dev/disk/by-uuid")) {
    for (const auto& name : *names) {
      auto target = canonical_of(fs::path("/dev/disk/by-uuid") / name);
      if (!target) continue;
      if (same_path(*target, real_device)) uuid = lossy_utf8(name);
    }
  }
  return uuid;
}

// The mount that holds a canonical path: the longest leading mount point,
// the later line when two are equally long (it hides the earlier one).
const MountEntry* mount_of(const std::vector<MountEntry>& table, const fs::path& canon) {
  const MountEntry* best = nullptr;
  for (const auto& e : table) {
    if (!leads(fs::path(e.mount_point), canon)) continue;
    if (!best || e.mount_point.size() >= best->mount_point.size()) best = &e;
  }
  return best;
}

// The folder of a block device in /sys from its device number.
std::optional<fs::path> block_folder(unsigned major, unsigned minor) {
  return canonical_of(fmt::format("/sys/dev/block/{}:{}", major, minor));
}

// The folder in /sys of the block device a node names; none for anything
// else.
std::optional<fs::path> block_folder_of_node(const std::string& node) {
  struct stat st {};
  if (::stat(node.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return std::nullopt;
  return block_folder(::major(st.st_rdev), ::minor(st.st_rdev));
}

// The device number of the file system holding a loop device's image, as
// the kernel keeps it; none when the device cannot be opened.
std::optional<dev_t> loop_backing_device(const fs::path& disk) {
  const std::string node = "/dev/" + disk.filename().string();
  int fd = ::open(node.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  loop_info64 info {};
  const int rc = ::ioctl(fd, LOOP_GET_STATUS64, &info);
  ::close(fd);
  if (rc != 0) return std::nullopt;
  return static_cast<dev_t>(info.lo_device);
}

// A btrfs spread over several devices, as the kernel lists it to anyone in
// /sys/fs/btrfs/<uuid>/devices: its UUID and the block folder of every
// member.
struct Btrfs {
  std::string uuid;
  std::vector<fs::path> members;
};

// The btrfs that the block device `kernel_name` belongs to.
std::optional<Btrfs> btrfs_of(const std::string& kernel_name) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/sys/fs/btrfs", ec)) {
    const fs::path devices = e.path() / "devices";
    if (!fs::exists(devices / kernel_name, ec)) continue;
    Btrfs out{e.path().filename().string(), {}};
    for (const auto& member : fs::directory_iterator(devices, ec))
      if (auto c = canonical_of(member.path())) out.members.push_back(*c);
    return out;
  }
  return std::nullopt;
}

// An identifier of zeros is none: blank media and some tools write it.
bool blank_id(std::string_view id) { return id.find_first_not_of("0-") == std::string_view::npos; }

// One property that udev recorded for a block device ("E:ID_FS_UUID=...")
// in its database, which anyone may read where udev runs.
std::optional<std::string> udev_property(const fs::path& block, std::string_view name) {
  auto number = read_text_file(block / "dev");
  if (!number) return std::nullopt;
  auto data = read_text_file(fmt::format("/run/udev/data/b{}", trim(*number)));
  if (!data) return std::nullopt;
  const std::string lead = fmt::format("E:{}=", name);
  for (std::string_view line : split_keep_empty(*data, '\n')) {
    if (!line.starts_with(lead)) continue;
    std::string_view value = trim(line.substr(lead.size()));
    if (value.empty()) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

// The kernel tells the UUID of a mounted file system (ext4, xfs ...) to
// anyone who may open a folder of it (Linux 6.5 and later); the headers of
// older systems do not name the call.
struct FsUuid {
  std::uint8_t len;
  std::uint8_t uuid[16];
};
constexpr unsigned long kGetFsUuid = _IOR(0x15, 0, FsUuid);

// The UUID of the file system with device number `number` ("8:1"), asked
// through one of its mounts, written as blkid and udev write it. A mount
// point hidden by a later mount leads to another file system: the folder
// opened must be on this one.
std::optional<std::string> mounted_fs_uuid(const std::vector<MountEntry>& table, const std::string& number) {
  for (const auto& m : table) {
    // A FUSE program answers the open itself, and may hang.
    if (m.major_minor != number || m.fs_type.starts_with("fuse")) continue;
    int fd = ::open(m.mount_point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat st {};
    FsUuid got {};
    const bool ok = ::fstat(fd, &st) == 0 && fmt::format("{}:{}", ::major(st.st_dev), ::minor(st.st_dev)) == number &&
                    ::ioctl(fd, kGetFsUuid, &got) == 0 && got.len == sizeof got.uuid;
    ::close(fd);
    if (!ok) continue;
    const auto* u = got.uuid;
    return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                       u[0], u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13],
                       u[14], u[15]);
  }
  return std::nullopt;
}

// What the block device itself holds, read off it with libblkid: only root
// and the disk group may open it. Read once for each mount of a device,
// and again when the device holds other media (its sequence number in /sys
// moves on whenever a medium or image is put in), so that the drives list,
// asked every second or two, reads a device once. A failed read is
// remembered too: a user who may not open the device may not next time
// either.
struct DeviceSays {
  std::optional<std::string> type;  // lower-cased, "exfat", "ntfs" ...
  std::optional<std::string> uuid;  // the file system's UUID or serial, as blkid writes it
};

DeviceSays read_device(const MountEntry& mount) {
  static std::mutex lock;
  static std::map<std::string, DeviceSays> known;
  std::string sequence;
  if (auto block = block_folder_of_node(mount.source))
    if (auto seq = read_text_file(*block / "diskseq")) sequence = trim(*seq);
  const std::string key =
      mount.mount_point + '\0' + mount.major_minor + '\0' + mount.source + '\0' + sequence;
  {
    std::lock_guard hold(lock);
    if (auto it = known.find(key); it != known.end()) return it->second;
  }
  DeviceSays says;
  if (blkid_probe probe = blkid_new_probe_from_filename(mount.source.c_str())) {
    blkid_probe_enable_superblocks(probe, 1);
    blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_TYPE | BLKID_SUBLKS_UUID);
    if (blkid_do_safeprobe(probe) == 0) {
      const char* value = nullptr;
      if (blkid_probe_lookup_value(probe, "TYPE", &value, nullptr) == 0 && value && *value) says.type = to_lower(value);
      value = nullptr;
      if (blkid_probe_lookup_value(probe, "UUID", &value, nullptr) == 0 && value && *value) says.uuid = value;
    }
    blkid_free_probe(probe);
  }
  std::lock_guard hold(lock);
  // Mounts come and go over a long day; the table stays small.
  if (known.size() >= 256) known.clear();
  known.emplace(key, says);
  return says;
}

// The folder in /sys of the block device that a mounted file system lies on:
// the device of its number, or, where the file system shows a number of its
// own (btrfs, a FUSE block drive), the device its source names. None for
// what lives in memory or over a network, and for FUSE programs over
// folders.
std::optional<fs::path> mount_device(const MountEntry& m) {
  unsigned major = 0, minor = 0;
  if (std::sscanf(m.major_minor.c_str(), "%u:%u", &major, &minor) == 2)
    if (auto b = block_folder(major, minor)) return b;
  if (m.source.starts_with("/dev/")) return block_folder_of_node(m.source);
  return std::nullopt;
}

// The lasting identity of a mounted file system on a block device: its UUID
// (a serial on exFAT, FAT and NTFS), made at random when it was formatted.
// Every part of the program reads it here, in one order, so that the drives
// list, the ledger and the card's count name a drive alike: what the kernel
// tells anyone (a btrfs's list in /sys, FS_IOC_GETFSUUID on the mount),
// udev's database and links where udev runs, and last the device itself,
// which only root may open. None where nothing tells it.
std::optional<std::string> file_system_uuid(const MountEntry& m, const std::vector<MountEntry>& table) {
  const auto device = mount_device(m);
  if (!device) return std::nullopt;
  auto usable = [](std::optional<std::string> id) {
    return id && !blank_id(*id) ? id : std::nullopt;
  };
  if (m.fs_type == "btrfs")
    if (auto btrfs = btrfs_of(device->filename().string()))
      if (auto id = usable(btrfs->uuid)) return id;
  if (auto id = usable(mounted_fs_uuid(table, m.major_minor))) return id;
  if (auto id = usable(udev_property(*device, "ID_FS_UUID"))) return id;
  if (auto id = usable(linked_uuid("/dev/" + device->filename().string()))) return id;
  if (m.source.starts_with("/dev/")) return usable(read_device(m).uuid);
  return std::nullopt;
}

// The identifier of a partition in its disk's table, which the kernel tells
// anyone in /sys where it read the table itself (udev's database has it too):
// it lasts as long as the partition, whatever is formatted in it.
std::optional<std::string> partition_uuid(const fs::path& device) {
  std::error_code ec;
  if (!fs::exists(device / "partition", ec)) return std::nullopt;
  if (auto event = read_text_file(device / "uevent"))
    for (std::string_view line : split_keep_empty(*event, '\n'))
      if (line.starts_with("PARTUUID=")) return std::string(trim(line.substr(9)));
  return udev_property(device, "ID_PART_ENTRY_UUID");
}

// Fills uuid, media, protocol and internal from the mount's device, /dev
// and /sys.
void fill_device_details(Volume& v, const MountEntry& mount, const std::vector<MountEntry>& table) {
  const std::string& source = mount.source;
  fs::path real = canonical_of(source).value_or(fs::path(source));

  std::error_code ec;
  v.uuid = file_system_uuid(mount, table);

  std::string kernel_name = real.filename().string();
  auto block = canonical_of(fs::path("/sys/class/block/" + kernel_name));
  if (!block) return;

  fs::path base = *block;
  if (fs::exists(*block / "partition", ec) && block->has_parent_path()) base = block->parent_path();

  bool removable = false;
  if (auto r = read_text_file(base / "removable")) removable = trim(*r) == "1";

  const std::string& bp = block->native();
  if (contains(bp, "/usb")) v.protocol = "USB";
  else if (contains(bp, "/nvme")) v.protocol = "PCI-Express";
  else if (contains(bp, "/ata")) v.protocol = "SATA";
  else if (contains(bp, "/mmc")) v.protocol = "SD";
  else if (contains(bp, "/virtual/")) v.protocol = "Virtual";

  if (auto m = read_text_file(base / "device" / "model")) {
    auto t = trim(*m);
    if (!t.empty()) v.media = lossy_utf8(t);
  }

  v.internal = !(removable || contains(bp, "/usb") || contains(bp, "/mmc") ||
                 contains(bp, "/virtual/block/loop"));
}

// The layers below a drive are followed at most this deep: an image inside
// an image inside an image is real, a loop of them is not.
constexpr int kMaxLayers = 8;

void add_key(std::vector<std::string>& keys, std::string key) {
  if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(std::move(key));
}

void add_path_keys(const fs::path& path, const std::vector<MountEntry>& table, int depth,
                   std::vector<std::string>& keys);
void add_mount_keys(const MountEntry& m, const std::vector<MountEntry>& table, int depth,
                    std::vector<std::string>& keys);

// The whole disks behind a block device's folder in /sys: a partition's
// parent, or, for a device built on others (device mapper, RAID), the
// disks under each of them. A loop device is a disk whose blocks live in a
// file: the drive holding that file is behind it too, and a loop device
// over another block device lies on that device's disk.
void add_disk_keys(const fs::path& block, const std::vector<MountEntry>& table, int depth,
                   std::vector<std::string>& keys) {
  if (depth > kMaxLayers) return;
  std::error_code ec;
  std::vector<fs::path> under;
  for (const auto& e : fs::directory_iterator(block / "slaves", ec))
    if (auto c = canonical_of(e.path())) under.push_back(*c);
  if (!under.empty()) {
    for (const auto& u : under) add_disk_keys(u, table, depth + 1, keys);
    return;
  }
  fs::path disk = fs::exists(block / "partition", ec) && block.has_parent_path() ? block.parent_path()
                                                                                 : block;
  add_key(keys, "disk " + disk.string());
  auto backing = read_text_file(disk / "loop" / "backing_file");
  if (!backing) return;
  std::string file = *backing;
  if (file.ends_with('\n')) file.pop_back();
  if (file.empty()) return;
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0) {
    if (S_ISBLK(st.st_mode)) {
      if (auto b = block_folder(::major(st.st_rdev), ::minor(st.st_rdev))) add_disk_keys(*b, table, depth + 1, keys);
    } else {
      add_path_keys(fs::path(file), table, depth + 1, keys);
    }
    return;
  }
  // An image deleted since it was attached ("... (deleted)"), or out of
  // this process's sight, still lies on its drive: the kernel keeps the
  // device number of its file system.
  if (auto held = loop_backing_device(disk)) {
    const std::string number = fmt::format("{}:{}", ::major(*held), ::minor(*held));
    add_key(keys, "fs " + number);
    for (const auto& m : table) {
      if (m.major_minor != number) continue;
      add_path_keys(m.mount_point, table, depth + 1, keys);
      return;
    }
    if (auto b = block_folder(::major(*held), ::minor(*held))) add_disk_keys(*b, table, depth + 1, keys);
    return;
  }
  // Only root and the disk group may open the loop device. The kernel names
  // the image by its path from the root, without links: the mount that
  // leads that path holds it, for a user who may not look into its folder
  // too.
  constexpr std::string_view kDeleted = " (deleted)";
  if (file.ends_with(kDeleted)) file.resize(file.size() - kDeleted.size());
  if (const MountEntry* m = mount_of(table, fs::path(file))) add_mount_keys(*m, table, depth + 1, keys);
}

// Splits an overlay's folder list ("a:b:c") at the colons that are not
// escaped with a backslash.
std::vector<std::string> split_layers(std::string_view list) {
  std::vector<std::string> out;
  std::string cur;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i] == '\\' && i + 1 < list.size()) {
      cur.push_back(list[++i]);
    } else if (list[i] == ':') {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(list[i]);
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// The folders an overlay is made of, from its options in the mount table:
// the upper folder takes every write, the lower ones hold what it shows.
std::vector<fs::path> overlay_folders(const MountEntry& m) {
  std::vector<fs::path> out;
  for (std::string_view opt : split_keep_empty(m.super_options, ',')) {
    auto eq = opt.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = opt.substr(0, eq);
    const std::string value = unescape_mount_field(opt.substr(eq + 1));
    if (key == "upperdir" || key == "workdir" || key == "lowerdir+" || key == "datadir+") out.emplace_back(value);
    else if (key == "lowerdir")
      for (auto& layer : split_layers(value)) out.emplace_back(std::move(layer));
  }
  return out;
}

// The block folders of the devices a mounted file system lies on: its own
// device when it is a block device (ext4, xfs, fuseblk ...), the device
// named as the mount source (btrfs reports an unnamed device of its own in
// the mount table), and every other member of a btrfs made over several.
std::vector<fs::path> mount_blocks(const MountEntry& m) {
  std::vector<fs::path> blocks;
  unsigned major = 0, minor = 0;
  if (std::sscanf(m.major_minor.c_str(), "%u:%u", &major, &minor) == 2)
    if (auto b = block_folder(major, minor)) blocks.push_back(*b);
  if (m.source.starts_with("/dev/")) {
    if (auto b = block_folder_of_node(m.source)) {
      blocks.push_back(*b);
      if (m.fs_type == "btrfs")
        if (auto btrfs = btrfs_of(b->filename().string()))
          for (const auto& member : btrfs->members)
            if (member != *b) blocks.push_back(member);
    }
  }
  return blocks;
}

void add_mount_keys(const MountEntry& m, const std::vector<MountEntry>& table, int depth,
                    std::vector<std::string>& keys) {
  if (depth > kMaxLayers) return;
  add_key(keys, "fs " + m.major_minor);
  for (const auto& b : mount_blocks(m)) add_disk_keys(b, table, depth, keys);
  if (m.fs_type == "overlay")
    for (const auto& folder : overlay_folders(m)) add_path_keys(folder, table, depth + 1, keys);
}

void add_path_keys(const fs::path& path, const std::vector<MountEntry>& table, int depth,
                   std::vector<std::string>& keys) {
  if (depth > kMaxLayers) return;
  auto canon = canonical_of(path);
  if (!canon) return;
  if (const MountEntry* m = mount_of(table, *canon)) add_mount_keys(*m, table, depth, keys);
}

}  // namespace

std::string fs_display_name(std::string_view t) {
  if (t == "exfat") return "ExFAT";
  if (t == "vfat" || t == "msdos") return "FAT32";
  if (t == "ntfs" || t == "ntfs3") return "NTFS";
  return std::string(t);
}

bool fs_case_sensitive(std::string_view t) {
  constexpr std::array<std::string_view, 9> insensitive = {
      "fuseblk", "hfsplus", "msdos", "exfat", "ntfs3", "vfat", "ntfs", "cifs", "smb3"};
  return std::find(insensitive.begin(), insensitive.end(), t) == insensitive.end();
}

std::optional<Volume> volume_for_path(const fs::path& path) {
  auto canon = canonical_of(path);
  if (!canon) return std::nullopt;

  auto table = read_mountinfo();
  const MountEntry* best = mount_of(table, *canon);
  if (!best) return std::nullopt;

  struct statvfs sv {};
  if (::statvfs(canon->c_str(), &sv) != 0) return std::nullopt;

  Volume v;
  v.free = static_cast<std::uint64_t>(sv.f_bavail) * sv.f_frsize;
  v.total = static_cast<std::uint64_t>(sv.f_blocks) * sv.f_frsize;
  v.read_only = (sv.f_flag & ST_RDONLY) != 0;

  std::string type = to_lower(best->fs_type);
  // ntfs-3g and exfat-fuse both mount as "fuseblk": the device says which.
  if (type == "fuseblk" && best->source.starts_with("/dev/"))
    if (auto held = device_fs_type(*best)) type = *held;
  v.case_sensitive = fs_case_sensitive(type);
  v.fs = fs_display_name(type);

  if (best->source.starts_with("/dev/")) fill_device_details(v, *best, table);

  fs::path mp(best->mount_point);
  if (same_path(mp, "/")) {
    v.name = "Linux disk";
  } else {
    v.name = lossy_utf8(mp.filename().native());
  }
  v.mount = best->mount_point;
  v.device = best->source;
  v.device_id = device_of(mp).value_or(kUnknownDevice);
  return v;
}

std::vector<std::string> drive_keys(const fs::path& path) {
  std::vector<std::string> keys;
  add_path_keys(path, read_mountinfo(), 0, keys);
  return keys;
}

std::vector<std::string> lasting_drive_ids(const std::vector<std::string>& keys) {
  // What the kernel and udev tell are the same for every user; the device
  // itself only root may read, and a user who may not is told less, never
  // another name.
  std::vector<std::string> ids;
  const auto table = read_mountinfo();
  auto add_id = [&ids](std::string_view kind, const std::optional<std::string>& id) {
    if (id && !blank_id(*id)) add_key(ids, fmt::format("{} {}", kind, *id));
  };
  for (const auto& key : keys) {
    if (key.starts_with("fs ")) {
      const std::string number = key.substr(3);
      // The mount that shows the file system under its number; a btrfs or
      // a FUSE block drive names its device as the source.
      const MountEntry* mount = nullptr;
      for (const auto& m : table) {
        if (m.major_minor != number) continue;
        if (!mount || (!mount->source.starts_with("/dev/") && m.source.starts_with("/dev/"))) mount = &m;
      }
      // A file system no longer mounted here (the drive under a deleted
      // image) is still named by its device.
      const MountEntry unmounted{"", "", "", number, ""};
      if (!mount) mount = &unmounted;
      add_id("uuid", file_system_uuid(*mount, table));
      if (auto device = mount_device(*mount)) add_id("part", partition_uuid(*device));
    } else if (key.starts_with("disk ")) {
      add_id("table", udev_property(fs::path(key.substr(5)), "ID_PART_TABLE_UUID"));
    }
  }
  return ids;
}

std::vector<std::string> system_drive_keys() {
  std::vector<std::string> keys;
  const auto table = read_mountinfo();
  for (const char* p : {"/", "/home", "/var", "/tmp"}) add_path_keys(p, table, 0, keys);
  return keys;
}

std::optional<std::string> device_fs_type(const MountEntry& mount) {
  // udev's database tells anyone; the device itself only those who may
  // open it.
  if (auto block = block_folder_of_node(mount.source))
    if (auto told = udev_property(*block, "ID_FS_TYPE")) return to_lower(*told);
  return read_device(mount).type;
}

std::vector<std::uint64_t> system_device_ids() {
  std::vector<std::uint64_t> out;
  for (const char* p : {"/", "/home", "/var", "/tmp"})
    if (auto d = device_of(p)) out.push_back(*d);
  return out;
}

std::vector<Volume> list_volumes() {
  auto system = system_device_ids();
  auto table = read_mountinfo();
  // The file systems of the system folders as the mount table names them:
  // a btrfs subvolume or snapshot of the system disk, bound under /mnt, has
  // a device number of its own but the same file system as "/".
  std::vector<std::string> system_fs;
  for (const char* p : {"/", "/home", "/var", "/tmp"})
    if (auto canon = canonical_of(p))
      if (const MountEntry* m = mount_of(table, *canon)) system_fs.push_back(m->major_minor);
  std::vector<Volume> out;
  for (const auto& e : table) {
    const std::string& mp = e.mount_point;
    if (!mp.starts_with("/media/") && !mp.starts_with("/run/media/") && !mp.starts_with("/mnt/"))
      continue;
    auto v = volume_for_path(mp);
    if (!v) continue;
    if (!same_path(v->mount, mp)) continue;
    if (std::find(system.begin(), system.end(), v->device_id) != system.end()) continue;
    if (std::find(system_fs.begin(), system_fs.end(), e.major_minor) != system_fs.end()) continue;
    bool seen = std::any_of(out.begin(), out.end(),
                            [&](const Volume& k) { return same_path(k.mount, v->mount); });
    if (seen) continue;
    out.push_back(std::move(*v));
  }
  return out;
}

nlohmann::json volume_to_json(const Volume& v) {
  auto opt = [](const std::optional<std::string>& s) -> nlohmann::json {
    return s ? nlohmann::json(*s) : nlohmann::json(nullptr);
  };
  return nlohmann::json{
      {"case_sensitive", v.case_sensitive},
      {"device", opt(v.device)},
      {"fs", v.fs},
      {"internal", v.internal},
      {"media", opt(v.media)},
      {"mount", display_path(v.mount)},
      {"name", v.name},
      {"protocol", opt(v.protocol)},
      {"read_only", v.read_only},
      {"uuid", opt(v.uuid)},
  };
}

std::string describe_volume(const Volume& v) {
  std::string out;
  auto add = [&](std::string_view part) {
    if (part.empty()) return;
    if (!out.empty()) out += " \u00B7 ";
    out += part;
  };
  add(v.name);
  add(v.fs);
  if (v.media) add(*v.media);
  if (v.protocol) add(*v.protocol);
  return out;
}

bool is_fat32(const Volume& v) {
  std::string fs = to_lower(v.fs);
  return contains(fs, "fat") && !contains(fs, "exfat");
}

}  // namespace tirn
