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

constexpr const char* kMountInfo = "/proc/self/mountinfo";

// Splits at every single separator, keeping empty pieces.
std::vector<std::string_view> split_keep_empty(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto pos = text.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

std::optional<std::string> read_text_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(ss).str();
}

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

// Fills uuid, media, protocol and internal from /dev and /sys.
void fill_device_details(Volume& v, const std::string& source) {
  fs::path real = canonical_of(source).value_or(fs::path(source));

  std::error_code ec;
  if (auto names = list_dir_sorted("/dev/disk/by-uuid")) {
    for (const auto& name : *names) {
      auto target = canonical_of(fs::path("/dev/disk/by-uuid") / name);
      if (!target) continue;
      if (same_path(*target, real)) v.uuid = lossy_utf8(name);
    }
  }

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

// The layers below a drive are followed at most this deep: an image inside
// an image inside an image is real, a loop of them is not.
constexpr int kMaxLayers = 8;

void add_key(std::vector<std::string>& keys, std::string key) {
  if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(std::move(key));
}

void add_path_keys(const fs::path& path, const std::vector<MountEntry>& table, int depth,
                   std::vector<std::string>& keys);

// The whole disks behind a block device's folder in /sys: a partition's
// parent, or, for a device built on others (device mapper, RAID), the
// disks under each of them. A loop device is a disk whose blocks live in a
// file: the drive holding that file is behind it too.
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
  std::string_view file = *backing;
  if (file.ends_with('\n')) file.remove_suffix(1);
  if (!file.empty() && canonical_of(fs::path(file))) {
    add_path_keys(fs::path(file), table, depth + 1, keys);
    return;
  }
  // An image deleted since it was attached ("... (deleted)"), or out of
  // this process's sight, still lies on its drive: the kernel keeps the
  // device number of its file system.
  auto held = loop_backing_device(disk);
  if (!held) return;
  const std::string number = fmt::format("{}:{}", ::major(*held), ::minor(*held));
  add_key(keys, "fs " + number);
  for (const auto& m : table) {
    if (m.major_minor != number) continue;
    add_path_keys(m.mount_point, table, depth + 1, keys);
    return;
  }
  if (auto b = block_folder(::major(*held), ::minor(*held))) add_disk_keys(*b, table, depth + 1, keys);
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

void add_path_keys(const fs::path& path, const std::vector<MountEntry>& table, int depth,
                   std::vector<std::string>& keys) {
  if (depth > kMaxLayers) return;
  auto canon = canonical_of(path);
  if (!canon) return;
  const MountEntry* m = mount_of(table, *canon);
  if (!m) return;
  add_key(keys, "fs " + m->major_minor);

  // The file system's own device when it is a block device (ext4, xfs,
  // fuseblk ...), and the device named as the mount source (btrfs reports
  // an unnamed device of its own in the mount table).
  std::vector<fs::path> blocks;
  unsigned major = 0, minor = 0;
  if (std::sscanf(m->major_minor.c_str(), "%u:%u", &major, &minor) == 2)
    if (auto b = block_folder(major, minor)) blocks.push_back(*b);
  struct stat st {};
  if (m->source.starts_with("/dev/") && ::stat(m->source.c_str(), &st) == 0 && S_ISBLK(st.st_mode))
    if (auto b = block_folder(::major(st.st_rdev), ::minor(st.st_rdev))) blocks.push_back(*b);
  for (const auto& b : blocks) add_disk_keys(b, table, depth, keys);
  if (m->fs_type == "overlay")
    for (const auto& folder : overlay_folders(*m)) add_path_keys(folder, table, depth + 1, keys);
}

}  // namespace

std::string unescape_mount_field(std::string_view field) {
  auto is_octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string bytes;
  bytes.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && is_octal(field[i + 1]) &&
        is_octal(field[i + 2]) && is_octal(field[i + 3])) {
      int value = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
      if (value <= 255) {
        bytes.push_back(static_cast<char>(value));
        i += 3;
        continue;
      }
    }
    bytes.push_back(field[i]);
  }
  return lossy_utf8(bytes);
}

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
  std::vector<MountEntry> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    std::string_view line =
        nl == std::string_view::npos ? text.substr(start) : text.substr(start, nl - start);
    start = nl == std::string_view::npos ? text.size() : nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);

    auto sep = line.find(" - ");
    if (sep == std::string_view::npos) continue;
    auto before = split_keep_empty(line.substr(0, sep), ' ');
    auto after = split_keep_empty(line.substr(sep + 3), ' ');
    if (before.size() < 5 || after.size() < 2) continue;
    out.push_back(MountEntry{unescape_mount_field(before[4]), std::string(after[0]),
                             unescape_mount_field(after[1]), std::string(before[2]),
                             after.size() > 2 ? std::string(after[2]) : std::string()});
  }
  return out;
}

std::vector<MountEntry> read_mountinfo() {
  auto text = read_text_file(kMountInfo);
  if (!text || lossy_utf8(*text) != *text) return {};
  return parse_mountinfo(*text);
}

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

std::optional<std::string> fuse_block_device(int fd) {
  struct statfs sf {};
  if (::fstatfs(fd, &sf) != 0 || static_cast<unsigned long>(sf.f_type) != FUSE_SUPER_MAGIC) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  const std::string number = fmt::format("{}:{}", major(st.st_dev), minor(st.st_dev));
  std::optional<std::string> found;
  for (const auto& m : read_mountinfo()) {
    if (m.major_minor != number) continue;
    // The kernel mounts a FUSE program as "fuseblk" only over a block
    // device; one mounted as "fuse" may still name a device node it reads.
    if (m.fs_type == "fuseblk" || (m.fs_type.starts_with("fuse") && m.source.starts_with("/dev/")))
      found = m.source;
  }
  return found;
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

  if (best->source.starts_with("/dev/")) fill_device_details(v, best->source);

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

namespace {

// One value a block device's superblock ("UUID") or partition table
// ("PTUUID") holds, read from the device; none when it cannot be read.
std::optional<std::string> probe_device_value(const fs::path& node, bool table, const char* name) {
  blkid_probe probe = blkid_new_probe_from_filename(node.c_str());
  if (!probe) return std::nullopt;
  if (table) {
    blkid_probe_enable_superblocks(probe, 0);
    blkid_probe_enable_partitions(probe, 1);
  } else {
    blkid_probe_enable_superblocks(probe, 1);
    blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_UUID);
  }
  std::optional<std::string> out;
  const char* value = nullptr;
  if (blkid_do_safeprobe(probe) == 0 && blkid_probe_lookup_value(probe, name, &value, nullptr) == 0 && value)
    out = std::string(value);
  blkid_free_probe(probe);
  // An identifier of zeros is none: blank media and some tools write it.
  if (out && out->find_first_not_of("0-") == std::string::npos) out.reset();
  return out;
}

}  // namespace

std::vector<std::string> lasting_drive_ids(const std::vector<std::string>& keys) {
  std::vector<std::string> ids;
  for (const auto& key : keys) {
    if (key.starts_with("fs ")) {
      unsigned major = 0, minor = 0;
      if (std::sscanf(key.c_str() + 3, "%u:%u", &major, &minor) != 2) continue;
      auto block = block_folder(major, minor);
      if (!block) continue;  // no block device: memory, network, FUSE
      if (auto uuid = probe_device_value("/dev/" + block->filename().string(), false, "UUID"))
        add_key(ids, "uuid " + *uuid);
    } else if (key.starts_with("disk ")) {
      const fs::path disk(key.substr(5));
      if (auto table = probe_device_value("/dev/" + disk.filename().string(), true, "PTUUID"))
        add_key(ids, "table " + *table);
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
  // The drives list asks on the window's thread every second or two; a
  // device is read once per mount. A failed read is remembered too: a user
  // who may not open the device may not next time either.
  static std::mutex lock;
  static std::map<std::string, std::optional<std::string>> known;
  const std::string key = mount.mount_point + '\0' + mount.major_minor + '\0' + mount.source;
  {
    std::lock_guard hold(lock);
    if (auto it = known.find(key); it != known.end()) return it->second;
  }
  std::optional<std::string> type;
  if (blkid_probe probe = blkid_new_probe_from_filename(mount.source.c_str())) {
    blkid_probe_enable_superblocks(probe, 1);
    blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_TYPE);
    const char* value = nullptr;
    if (blkid_do_safeprobe(probe) == 0 && blkid_probe_lookup_value(probe, "TYPE", &value, nullptr) == 0 && value)
      type = to_lower(value);
    blkid_free_probe(probe);
  }
  std::lock_guard hold(lock);
  // Mounts come and go over a long day; the table stays small.
  if (known.size() >= 256) known.clear();
  known.emplace(key, type);
  return type;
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
