#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixtures.h"
#include "fsio.h"
#include "volume.h"

namespace tirn {
namespace {

using test::TempDir;
using test::TempMount;
namespace fs = std::filesystem;

// --- the mount table and the pure rules ----------------------------------

TEST(UnescapeMountField, Cases) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"/media/u/Card\\040A", "/media/u/Card A"},
      {"tab\\011x", "tab\tx"},
      {"nl\\012x", "nl\nx"},
      {"back\\134slash", "back\\slash"},
      {"\\101\\102", "AB"},
      {"big\\400", "big\\400"},        // above 255: left as it is
      {"not\\08x", "not\\08x"},        // 8 is not an octal digit
      {"short\\04", "short\\04"},      // too few digits at the end
      {"bad\\377byte", "bad\xEF\xBF\xBD" "byte"},  // not UTF-8 after decoding
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(unescape_mount_field(c.in), c.out) << c.in;
}

TEST(ParseMountinfo, LinesAndFields) {
  std::string text =
      "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw\r\n"
      "no separator here\n"
      "1 2 3 4 - tmpfs tmpfs rw\n"                       // too few fields before
      "1 2 3:4 / /x rw - tmpfs\n"                        // too few fields after
      "66 46 0:40 / /mnt/My\\040Card rw shared:1 - vfat /dev/sdb1 rw\n"
      "67 46 0:41 / /mnt/two  rw - ext4 /dev/sdc1 rw\n"  // empty piece kept
      "68 46 0:42 / /mnt/last rw - cifs //srv/share rw";   // no final line feed
  auto t = parse_mountinfo(text);
  ASSERT_EQ(t.size(), 4u);
  EXPECT_EQ(t[0].mount_point, "/");
  EXPECT_EQ(t[0].fs_type, "ext4");
  EXPECT_EQ(t[0].source, "/dev/vda");
  EXPECT_EQ(t[1].mount_point, "/mnt/My Card");
  EXPECT_EQ(t[1].fs_type, "vfat");
  EXPECT_EQ(t[1].source, "/dev/sdb1");
  EXPECT_EQ(t[2].mount_point, "/mnt/two");
  EXPECT_EQ(t[3].mount_point, "/mnt/last");
  EXPECT_EQ(t[3].source, "//srv/share");
}

TEST(VolumeRules, FileSystemNamesAndCase) {
  struct Case {
    const char* type;
    const char* fs;
    bool case_sensitive;
  } cases[] = {
      {"exfat", "ExFAT", false},  {"vfat", "FAT32", false},      {"msdos", "FAT32", false},
      {"ntfs", "NTFS", false},    {"ntfs3", "NTFS", false},      {"fuseblk", "fuseblk", false},
      {"hfsplus", "hfsplus", false}, {"cifs", "cifs", false},    {"smb3", "smb3", false},
      {"ext4", "ext4", true},     {"xfs", "xfs", true},          {"tmpfs", "tmpfs", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fs_display_name(c.type), c.fs) << c.type;
    EXPECT_EQ(fs_case_sensitive(c.type), c.case_sensitive) << c.type;
  }
}

TEST(VolumeRules, DescribeFat32AndJson) {
  Volume v;
  v.mount = "/media/u/CARD";
  v.name = "CARD";
  v.fs = "ExFAT";
  EXPECT_EQ(describe_volume(v), "CARD \u00B7 ExFAT");
  EXPECT_FALSE(is_fat32(v));
  v.fs = "FAT32";
  EXPECT_TRUE(is_fat32(v));
  v.fs = "vfat";
  EXPECT_TRUE(is_fat32(v));
  v.media = "Card Reader";
  v.protocol = "USB";
  v.name = "";
  EXPECT_EQ(describe_volume(v), "vfat \u00B7 Card Reader \u00B7 USB");

  v.device = "/dev/sdb1";
  v.case_sensitive = false;
  EXPECT_EQ(volume_to_json(v).dump(),
            R"({"case_sensitive":false,"device":"/dev/sdb1","fs":"vfat","internal":false,)"
            R"("media":"Card Reader","mount":"/media/u/CARD","name":"","protocol":"USB",)"
            R"("read_only":false,"uuid":null})");
}

TEST(VolumeForPath, RootDiskAndMissingPath) {
  auto root = volume_for_path("/");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->mount, "/");
  EXPECT_EQ(root->name, "Linux disk");
  EXPECT_GT(root->total, 0u);
  EXPECT_EQ(root->device_id, *device_of("/"));
  EXPECT_FALSE(volume_for_path("/nonexistent/tirn-volume-test"));
  auto ids = system_device_ids();
  ASSERT_FALSE(ids.empty());
  EXPECT_EQ(ids[0], *device_of("/"));
}

// --- real mounts in a private mount namespace -----------------------------

// A tmpfs (or bind) mount made by the test at a chosen path.
class Mounted {
 public:
  Mounted(const fs::path& at, const std::string& source, const char* type, unsigned long flags,
          const std::string& opts)
      : at_(at) {
    fs::create_directories(at);
    ok_ = ::mount(source.c_str(), at.c_str(), type, flags, opts.empty() ? nullptr : opts.c_str()) == 0;
  }
  static Mounted tmpfs(const fs::path& at, std::uint64_t bytes, unsigned long flags = 0,
                       const std::string& source = "tmpfs") {
    return Mounted(at, source, "tmpfs", flags, "size=" + std::to_string(bytes));
  }
  static Mounted bind(const fs::path& from, const fs::path& at) {
    return Mounted(at, from.string(), nullptr, MS_BIND, "");
  }
  Mounted(Mounted&& o) noexcept : at_(std::move(o.at_)), ok_(o.ok_) { o.ok_ = false; }
  ~Mounted() {
    if (ok_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool ok() const { return ok_; }

 private:
  fs::path at_;
  bool ok_ = false;
};

// Every test here starts with an empty tmpfs over /mnt, so the mounts the
// machine already has there are hidden and the list holds only ours.
class Mounts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::can_mount())
      GTEST_SKIP() << "needs root in a private mount namespace (run through run-isolated)";
    mnt_.emplace(Mounted::tmpfs("/mnt", 256u << 20));
    ASSERT_TRUE(mnt_->ok()) << "cannot mount a tmpfs over /mnt";
  }
  void TearDown() override { mnt_.reset(); }

 private:
  std::optional<Mounted> mnt_;
};

struct DfFigures {
  std::uint64_t avail = 0, size = 0;
};

DfFigures df(const fs::path& p) {
  auto r = test::run_command("df -B1 --output=avail,size " + test::shell_quote(p.string()));
  EXPECT_EQ(r.status, 0);
  std::istringstream in(r.out);
  std::string header;
  std::getline(in, header);
  DfFigures f;
  in >> f.avail >> f.size;
  return f;
}

const nlohmann::json* find_mount(const nlohmann::json& list, const std::string& mount) {
  for (const auto& v : list)
    if (v["mount"] == mount) return &v;
  return nullptr;
}

TEST_F(Mounts, ListsExactlyTheExternalMounts) {
  auto card = Mounted::tmpfs("/mnt/Card A 01", 8u << 20);
  ASSERT_TRUE(card.ok());
  fs::create_directories("/mnt/Card A 01/DCIM/100");
  auto dest = TempMount::loop("ext4", 16, "DEST");
  test::write_file(dest.path() / "data.bin", test::pattern_bytes(300000));
  auto ro = Mounted::tmpfs("/mnt/ro card", 1u << 20, MS_RDONLY);
  ASSERT_TRUE(ro.ok());
  // Two mounts on one point: the later one is the volume, listed once.
  auto first = Mounted::tmpfs("/mnt/twice", 2u << 20, 0, "first");
  auto second = Mounted::tmpfs("/mnt/twice", 4u << 20, 0, "second");
  ASSERT_TRUE(first.ok() && second.ok());
  // A folder of the system disk bound under /mnt is not an external volume.
  TempDir sys_folder;
  auto bound = Mounted::bind(sys_folder.path(), "/mnt/sysbind");
  ASSERT_TRUE(bound.ok());
  // A mount outside /media, /run/media and /mnt is not listed.
  TempDir outside;
  auto elsewhere = Mounted::tmpfs(outside.path(), 1u << 20);
  ASSERT_TRUE(elsewhere.ok());

  auto run = test::run_probe({"volumes"});
  ASSERT_EQ(run.status, 0) << run.raw;
  auto list = *run.result();

  std::vector<std::string> under_mnt;
  for (const auto& v : list) {
    std::string m = v["mount"];
    EXPECT_NE(m, "/");
    if (m.starts_with("/mnt/")) under_mnt.push_back(m);
  }
  EXPECT_EQ(under_mnt, (std::vector<std::string>{"/mnt/Card A 01", dest.path().string(),
                                                 "/mnt/ro card", "/mnt/twice"}));

  struct Expect {
    std::string mount, name, fs;
    bool read_only;
  } expects[] = {
      {"/mnt/Card A 01", "Card A 01", "tmpfs", false},
      {dest.path().string(), dest.path().filename().string(), "ext4", false},
      {"/mnt/ro card", "ro card", "tmpfs", true},
      {"/mnt/twice", "twice", "tmpfs", false},
  };
  for (const auto& e : expects) {
    const nlohmann::json* v = find_mount(list, e.mount);
    ASSERT_TRUE(v) << e.mount;
    EXPECT_EQ((*v)["name"], e.name);
    EXPECT_EQ((*v)["fs"], e.fs);
    EXPECT_EQ((*v)["read_only"], e.read_only);
    EXPECT_EQ((*v)["internal"], false);
    EXPECT_EQ((*v)["case_sensitive"], true);
    auto d = df(e.mount);
    EXPECT_EQ((*v)["free"], d.avail) << e.mount;
    EXPECT_EQ((*v)["total"], d.size) << e.mount;
  }
  EXPECT_EQ((*find_mount(list, "/mnt/twice"))["total"], 4u << 20);
  EXPECT_EQ((*find_mount(list, "/mnt/twice"))["device"], "second");

  // The loop device: its source, the virtual bus, not the computer's disk.
  const nlohmann::json& ext4 = *find_mount(list, dest.path().string());
  EXPECT_EQ(ext4["device"], dest.device());
  EXPECT_EQ(ext4["protocol"], "Virtual");
  EXPECT_TRUE(ext4["media"].is_null());
  EXPECT_EQ(ext4["description"], dest.path().filename().string() + " \u00B7 ext4 \u00B7 Virtual");
  // tmpfs has no device node: no uuid, model or bus.
  const nlohmann::json& tmp = *find_mount(list, "/mnt/Card A 01");
  EXPECT_EQ(tmp["device"], "tmpfs");
  EXPECT_TRUE(tmp["uuid"].is_null());
  EXPECT_TRUE(tmp["protocol"].is_null());
}

// A system folder on btrfs: another subvolume of that file system, bound
// under /mnt, has a device number no system folder has, and is still the
// computer's own disk.
TEST_F(Mounts, ASubvolumeOfTheSystemDiskIsNotListed) {
  auto btrfs = TempMount::loop("btrfs", 160);
  auto home = TempMount::subvolume(btrfs, "home");
  auto snap = TempMount::subvolume(btrfs, "snapshot");
  auto other = TempMount::loop("ext4", 16);
  auto bound = Mounted::bind(snap.path(), "/mnt/snapshot");
  ASSERT_TRUE(bound.ok());
  auto listed = [] {
    std::vector<std::string> out;
    for (const auto& v : list_volumes()) out.push_back(v.mount);
    return out;
  };
  auto before = listed();
  ASSERT_NE(std::find(before.begin(), before.end(), "/mnt/snapshot"), before.end())
      << "the bound subvolume is listed while the file system is not a system one";

  auto as_var = Mounted::bind(home.path(), "/var");
  ASSERT_TRUE(as_var.ok());
  ASSERT_NE(device_of("/var"), device_of("/mnt/snapshot"));
  auto after = listed();
  EXPECT_EQ(std::find(after.begin(), after.end(), "/mnt/snapshot"), after.end());
  EXPECT_EQ(std::find(after.begin(), after.end(), btrfs.path().string()), after.end());
  EXPECT_NE(std::find(after.begin(), after.end(), other.path().string()), after.end());
}

TEST_F(Mounts, PathDeepInsideAndThroughALink) {
  auto card = Mounted::tmpfs("/mnt/Card A 01", 8u << 20);
  ASSERT_TRUE(card.ok());
  fs::create_directories("/mnt/Card A 01/DCIM/100GOPRO");
  // The table writes the space as \040 and the reader gives it back.
  auto table = read_mountinfo();
  EXPECT_TRUE(std::any_of(table.begin(), table.end(),
                          [](const MountEntry& e) { return e.mount_point == "/mnt/Card A 01"; }));

  TempDir links;
  fs::create_symlink("/mnt/Card A 01/DCIM", links / "to-dcim");

  for (const fs::path& p :
       {fs::path("/mnt/Card A 01/DCIM/100GOPRO"), links / "to-dcim" / "100GOPRO",
        fs::path("/mnt/Card A 01/DCIM/../DCIM/.")}) {
    auto run = test::run_probe({"volume", p.string()});
    ASSERT_EQ(run.status, 0) << run.raw;
    auto v = *run.result();
    ASSERT_TRUE(v.is_object()) << p;
    EXPECT_EQ(v["mount"], "/mnt/Card A 01") << p;
    EXPECT_EQ(v["name"], "Card A 01");
  }
  // A sibling whose name merely starts with the mount point's is not on it.
  fs::create_directories("/mnt/Card A 012");
  auto sibling = volume_for_path("/mnt/Card A 012");
  ASSERT_TRUE(sibling);
  EXPECT_EQ(sibling->mount, "/mnt");

  auto none = test::run_probe({"volume", "/mnt/Card A 01/missing"});
  ASSERT_EQ(none.status, 0) << none.raw;
  EXPECT_TRUE(none.result()->is_null());
}

// Replaces this process's mount table with `text` for the life of the object,
// so file systems that cannot be mounted here can still be looked up.
class FakeMountTable {
 public:
  explicit FakeMountTable(const std::string& text) {
    test::write_file(dir_ / "mountinfo", text);
    ok_ = ::mount((dir_ / "mountinfo").c_str(), "/proc/self/mountinfo", nullptr, MS_BIND, nullptr) == 0;
  }
  ~FakeMountTable() {
    if (ok_) ::umount2("/proc/self/mountinfo", MNT_DETACH);
  }
  bool ok() const { return ok_; }

 private:
  TempDir dir_;
  bool ok_ = false;
};

TEST_F(Mounts, FileSystemsFromTheMountTable) {
  for (const char* d : {"/mnt/FAT CARD/DCIM", "/mnt/EXFAT", "/mnt/share", "/mnt/win", "/mnt/nothing"})
    fs::create_directories(d);
  FakeMountTable table(
      "1 0 254:0 / / rw - ext4 /dev/vda rw\n"
      "2 1 0:90 / /mnt rw - tmpfs tmpfs rw\n"
      "3 2 8:1 / /mnt/FAT\\040CARD rw - vfat /dev/tirn-test-sdz1 rw\n"
      "4 2 8:2 / /mnt/EXFAT rw - EXFAT /dev/tirn-test-sdz2 rw\n"
      "5 2 0:91 / /mnt/share rw - cifs //server/share rw\n"
      "6 2 8:3 / /mnt/win rw - fuseblk /dev/tirn-test-sdz3 rw\n"
      "7 2 8:4 / /media/tirn-test-absent rw - vfat /dev/tirn-test-sdz4 rw\n");
  ASSERT_TRUE(table.ok()) << "cannot bind a table over /proc/self/mountinfo";

  auto fat = volume_for_path("/mnt/FAT CARD/DCIM");
  ASSERT_TRUE(fat);
  EXPECT_EQ(fat->mount, "/mnt/FAT CARD");
  EXPECT_EQ(fat->name, "FAT CARD");
  EXPECT_EQ(fat->fs, "FAT32");
  EXPECT_TRUE(is_fat32(*fat));
  EXPECT_FALSE(fat->case_sensitive);
  EXPECT_EQ(fat->device, "/dev/tirn-test-sdz1");
  EXPECT_FALSE(fat->uuid);
  EXPECT_FALSE(fat->media);
  EXPECT_FALSE(fat->protocol);
  EXPECT_FALSE(fat->internal);
  EXPECT_EQ(describe_volume(*fat), "FAT CARD \u00B7 FAT32");

  auto exfat = volume_for_path("/mnt/EXFAT");
  ASSERT_TRUE(exfat);
  EXPECT_EQ(exfat->fs, "ExFAT");  // the type is lower-cased first
  EXPECT_FALSE(is_fat32(*exfat));
  EXPECT_FALSE(exfat->case_sensitive);

  auto share = volume_for_path("/mnt/share");
  ASSERT_TRUE(share);
  EXPECT_EQ(share->fs, "cifs");
  EXPECT_FALSE(share->case_sensitive);
  EXPECT_FALSE(share->internal);
  EXPECT_EQ(share->device, "//server/share");

  // A FUSE block drive whose device is not there to read is not guessed.
  auto win = volume_for_path("/mnt/win");
  ASSERT_TRUE(win);
  EXPECT_EQ(win->fs, "fuseblk");
  EXPECT_FALSE(win->case_sensitive);

  auto nothing = volume_for_path("/mnt/nothing");
  ASSERT_TRUE(nothing);
  EXPECT_EQ(nothing->mount, "/mnt");

  std::vector<std::string> listed;
  for (const auto& v : list_volumes()) listed.push_back(v.mount);
  EXPECT_EQ(listed, (std::vector<std::string>{"/mnt/FAT CARD", "/mnt/EXFAT", "/mnt/share", "/mnt/win"}));
}

TEST_F(Mounts, UnusableMountTableGivesNoVolume) {
  {
    FakeMountTable table("1 0 254:0 / / rw - ext4 /dev/vda rw\n2 1 0:1 / /mnt/caf\xff rw - tmpfs t rw\n");
    ASSERT_TRUE(table.ok());
    EXPECT_FALSE(volume_for_path("/"));  // not UTF-8: the table counts as empty
    EXPECT_TRUE(list_volumes().empty());
  }
  {
    FakeMountTable table("");
    ASSERT_TRUE(table.ok());
    EXPECT_FALSE(volume_for_path("/"));
  }
  {
    FakeMountTable table("1 0 254:0 / /mnt/elsewhere rw - ext4 /dev/vda rw\n");
    ASSERT_TRUE(table.ok());
    EXPECT_FALSE(volume_for_path("/"));  // no mount point leads the path
  }
}

// The UUID comes from the by-uuid links that lead to the device. A private
// tmpfs over /dev holds the links, so the machine's /dev is not touched.
TEST_F(Mounts, UuidFromTheDeviceLinks) {
  auto dest = TempMount::loop("ext4", 16, "DEST");
  auto blkid = test::run_command("blkid -s UUID -o value " + test::shell_quote(dest.device()));
  ASSERT_EQ(blkid.status, 0);
  std::string uuid = blkid.out.substr(0, blkid.out.find('\n'));
  ASSERT_FALSE(uuid.empty());
  std::string kernel_name = fs::path(dest.device()).filename();

  std::optional<Volume> v;
  {
    auto dev = Mounted::tmpfs("/dev", 1u << 20);
    ASSERT_TRUE(dev.ok());
    test::write_file(fs::path("/dev") / kernel_name, "");
    fs::create_directories("/dev/disk/by-uuid");
    fs::create_symlink("../../" + kernel_name, "/dev/disk/by-uuid/" + uuid);
    fs::create_symlink("../../tirn-missing", "/dev/disk/by-uuid/0000-BROKEN");
    fs::create_symlink("../../null", "/dev/disk/by-uuid/FFFF-OTHER");
    test::write_file("/dev/null", "");
    v = volume_for_path(dest.path());
  }
  ASSERT_TRUE(v);
  EXPECT_EQ(v->uuid, uuid);
  EXPECT_EQ(v->device, dest.device());
  EXPECT_EQ(v->protocol, "Virtual");
  EXPECT_FALSE(v->internal);
  EXPECT_FALSE(v->media);
}

// --- which paths lie on one physical drive --------------------------------

bool share_a_drive(const fs::path& a, const fs::path& b) {
  auto ka = drive_keys(a), kb = drive_keys(b);
  return std::any_of(ka.begin(), ka.end(),
                     [&](const std::string& k) { return std::find(kb.begin(), kb.end(), k) != kb.end(); });
}

std::string disk_key(const std::string& device) {
  return "disk /sys/devices/virtual/block/" + fs::path(device).filename().string();
}

// Each btrfs subvolume has its own device number, yet all of them are one
// file system on one disk.
TEST_F(Mounts, DriveKeysTieSubvolumesToTheirFileSystemAndDisk) {
  auto btrfs = TempMount::loop("btrfs", 160);
  auto s1 = TempMount::subvolume(btrfs, "s1");
  auto s2 = TempMount::subvolume(btrfs, "s2");
  test::make_subvolume(s1.path() / "inner");
  auto ext4 = TempMount::loop("ext4", 16);
  auto ram = TempMount::tmpfs(1 << 20);
  ASSERT_NE(device_of(s1.path()), device_of(s2.path()));
  ASSERT_NE(device_of(s1.path() / "inner"), device_of(s1.path()));

  auto keys = drive_keys(s1.path() / "inner");
  EXPECT_NE(std::find(keys.begin(), keys.end(), disk_key(btrfs.device())), keys.end());
  EXPECT_TRUE(share_a_drive(s1.path(), s2.path()));
  EXPECT_TRUE(share_a_drive(s1.path() / "inner", s2.path()));
  EXPECT_TRUE(share_a_drive(btrfs.path(), s2.path()));
  EXPECT_FALSE(share_a_drive(s1.path(), ext4.path()));
  EXPECT_FALSE(share_a_drive(ext4.path(), ram.path()));
  keys = drive_keys(ext4.path());
  EXPECT_NE(std::find(keys.begin(), keys.end(), disk_key(ext4.device())), keys.end());
  EXPECT_TRUE(drive_keys("/no/such/path").empty());
}

// Two partitions of one disk image.
TEST_F(Mounts, DriveKeysTiePartitionsToTheirDisk) {
  test::PartitionedDisk disk({24, 24}, "ext4");
  auto a = disk.mount(1);
  auto b = disk.mount(2);
  ASSERT_NE(device_of(a.path()), device_of(b.path()));
  auto keys = drive_keys(a.path());
  EXPECT_NE(std::find(keys.begin(), keys.end(), disk_key(disk.device())), keys.end());
  EXPECT_TRUE(share_a_drive(a.path(), b.path()));
}

// The tools a kind of drive needs, by the name TempMount::loop takes.
bool can_make(std::string_view fstype) {
  const std::string t(fstype);
  std::string tools = t == "exfat-fuse" ? "mkfs.exfat mount.exfat-fuse"
                      : t == "ntfs-3g"  ? "mkntfs ntfs-3g"
                                        : "mkfs." + t;
  if ((t == "exfat-fuse" || t == "ntfs-3g") && ::access("/dev/fuse", R_OK | W_OK) != 0) return false;
  std::string check;
  std::istringstream in(tools);
  for (std::string tool; in >> tool;) check += "command -v " + tool + " >/dev/null && ";
  return test::run_command(check + "true").status == 0;
}

// A drive image is on the drive that holds it, however deep: an image on
// another drive, an image inside an image, a partition of an image, and an
// overlay whose folders lie on other drives. A drive beside them shares
// nothing with any of them.
TEST_F(Mounts, DriveKeysFollowImagesAndOverlaysToTheDriveBelow) {
  struct Case {
    const char* name;
    const char* below;  // the drive holding the image
    const char* above;  // the image's file system
    std::uint64_t below_mib, above_mib;
  };
  // mkfs.xfs makes nothing under 300 MiB; the images are sparse.
  const Case cases[] = {
      {"ext4 on ext4", "ext4", "ext4", 64, 16},
      {"xfs on xfs", "xfs", "xfs", 400, 310},
      {"ext4 on btrfs", "btrfs", "ext4", 160, 16},
      {"exFAT through exfat-fuse on ext4", "ext4", "exfat-fuse", 64, 16},
      {"NTFS through ntfs-3g on ext4", "ext4", "ntfs-3g", 64, 16},
  };
  auto beside = TempMount::tmpfs(1 << 20);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!can_make(c.below) || !can_make(c.above)) {
      std::cout << "[  SKIPPED ] " << c.name << ": its tools are not installed\n";
      continue;
    }
    auto below = TempMount::loop(c.below, c.below_mib);
    auto above = TempMount::loop_at(below.path() / "drive.img", c.above, c.above_mib);
    EXPECT_TRUE(share_a_drive(above.path(), below.path()));
    EXPECT_FALSE(share_a_drive(above.path(), beside.path()));
    // An image inside that image is on both drives below it.
    if (std::string_view(c.above) == "ext4") {
      auto inner = TempMount::loop_at(above.path() / "inner.img", "ext4", 8);
      EXPECT_TRUE(share_a_drive(inner.path(), above.path()));
      EXPECT_TRUE(share_a_drive(inner.path(), below.path()));
      EXPECT_FALSE(share_a_drive(inner.path(), beside.path()));
    }
  }

  {
    SCOPED_TRACE("an image deleted since it was attached");
    auto below = TempMount::loop("ext4", 64);
    auto above = TempMount::loop_at(below.path() / "drive.img", "ext4", 16);
    fs::remove(above.image());
    EXPECT_TRUE(share_a_drive(above.path(), below.path()));
    EXPECT_FALSE(share_a_drive(above.path(), beside.path()));
  }

  {
    SCOPED_TRACE("a partition of an image on a tmpfs");
    test::PartitionedDisk disk({24, 24}, "ext4");
    auto part = disk.mount(2);
    EXPECT_TRUE(share_a_drive(part.path(), disk.image()));
    EXPECT_FALSE(share_a_drive(part.path(), beside.path()));
  }

  if (can_make("btrfs")) {
    SCOPED_TRACE("a btrfs over two devices, the second one's image on another drive");
    auto holder = TempMount::image_holder(128);
    auto other = TempMount::loop("ext4", 192);
    test::SpreadBtrfs btrfs({holder.path() / "first.img", other.path() / "second.img"}, 128);
    EXPECT_TRUE(share_a_drive(btrfs.path(), other.path()));
    EXPECT_TRUE(share_a_drive(btrfs.path(), holder.path()));
    EXPECT_FALSE(share_a_drive(btrfs.path(), beside.path()));
  }

  {
    // losetup of a block device, whole or from an offset.
    test::PartitionedDisk disk({24, 24}, "ext4");
    auto first = disk.mount(1);
    const std::string second = fs::path(disk.partition(2)).filename().string();
    const std::uint64_t start = std::stoull(test::read_file(fs::path("/sys/class/block") / second / "start")) * 512;
    struct Loop {
      const char* name;
      std::string options;  // losetup's
      std::string over;     // the device the loop device is made over
    };
    for (const Loop& loop : {Loop{"a loop device over a partition", "", disk.partition(2)},
                             Loop{"a loop device over the disk from a partition's start",
                                  fmt::format("--offset {} --sizelimit {}", start, 24u << 20), disk.device()}}) {
      SCOPED_TRACE(loop.name);
      auto r = test::run_command("losetup --find --show " + loop.options + " " + test::shell_quote(loop.over));
      ASSERT_EQ(r.status, 0) << r.out;
      const std::string device = r.out.substr(0, r.out.find('\n'));
      {
        auto over = TempMount::of_device(device, "ext4");
        EXPECT_TRUE(share_a_drive(over.path(), first.path()));
        EXPECT_FALSE(share_a_drive(over.path(), beside.path()));
      }
      test::run_command("losetup -d " + test::shell_quote(device));
    }
  }

  SCOPED_TRACE("an overlay");
  auto upper = TempMount::tmpfs(4 << 20);
  auto lower1 = TempMount::tmpfs(4 << 20);
  auto lower2 = TempMount::tmpfs(4 << 20);
  fs::create_directories(upper.path() / "up");
  fs::create_directories(upper.path() / "work");
  fs::create_directories(lower1.path() / "a:b");  // a colon in a folder name is escaped in the options
  fs::create_directories(lower2.path() / "low");
  fs::create_directories("/mnt/overlay");
  const std::string options = "lowerdir=" + (lower1.path() / "a\\:b").string() + ":" +
                              (lower2.path() / "low").string() + ",upperdir=" + (upper.path() / "up").string() +
                              ",workdir=" + (upper.path() / "work").string();
  ASSERT_EQ(::mount("overlay", "/mnt/overlay", "overlay", 0, options.c_str()), 0) << options;
  EXPECT_TRUE(share_a_drive("/mnt/overlay", upper.path()));
  EXPECT_TRUE(share_a_drive("/mnt/overlay", lower1.path()));
  EXPECT_TRUE(share_a_drive("/mnt/overlay", lower2.path()));
  EXPECT_FALSE(share_a_drive("/mnt/overlay", beside.path()));
  ::umount2("/mnt/overlay", MNT_DETACH);
}

// The keys and the lasting names of a path as the user "nobody" gets them,
// who may not open the devices nor look into root's folders.
nlohmann::json drive_as_nobody(const fs::path& path) {
  auto run = test::run_probe_as_nobody({"drive", path.string()});
  auto result = run.result();
  return result ? *result : nlohmann::json(run.raw);
}

// What ties a path to its drive is the same for every user: a user who may
// not open a loop device, nor look into the folder that holds its image,
// still finds the drive below it.
TEST_F(Mounts, DriveKeysAreTheSameForEveryUser) {
  auto below = TempMount::loop("ext4", 64);
  fs::create_directories(below.path() / "private");
  ::chmod((below.path() / "private").c_str(), 0700);
  auto hidden = TempMount::loop_at(below.path() / "private" / "drive.img", "ext4", 16);
  auto deleted = TempMount::loop_at(below.path() / "deleted.img", "ext4", 16);
  fs::remove(deleted.image());
  for (const auto* drive : {&hidden, &deleted}) {
    SCOPED_TRACE(drive->path().string());
    const auto keys = drive_keys(drive->path());
    ASSERT_TRUE(share_a_drive(drive->path(), below.path()));
    EXPECT_EQ(drive_as_nobody(drive->path())["keys"], nlohmann::json(keys));
  }
}

// What names a drive for as long as it lasts is read alike for every user
// where the kernel or udev tells it: an ordinary user, who may not open the
// device, gets the names root gets, the ones blkid reads off the device.
// The kernel tells a mounted file system's UUID and a partition's
// identifier in a table it read; a partition table's identifier comes from
// udev's database where udev runs.
TEST_F(Mounts, LastingIdsAreTheSameForEveryUser) {
  auto blkid = [](const std::string& device, const char* tag) {
    auto r = test::run_command(fmt::format("blkid -p -s {} -o value {}", tag, test::shell_quote(device)));
    return r.out.substr(0, r.out.find('\n'));
  };
  struct Case {
    const char* fstype;
    std::uint64_t mib;  // mkfs.xfs makes nothing under 300 MiB; the images are sparse
  };
  for (const Case& c : {Case{"ext4", 16}, Case{"xfs", 310}, Case{"btrfs", 160}}) {
    SCOPED_TRACE(c.fstype);
    if (!can_make(c.fstype)) {
      std::cout << "[  SKIPPED ] " << c.fstype << ": its tools are not installed\n";
      continue;
    }
    auto drive = TempMount::loop(c.fstype, c.mib);
    const std::vector<std::string> want{"uuid " + blkid(drive.device(), "UUID")};
    EXPECT_EQ(lasting_drive_ids(drive_keys(drive.path())), want);
    EXPECT_EQ(drive_as_nobody(drive.path())["ids"], nlohmann::json(want));
  }

  test::PartitionedDisk disk({24, 24}, "ext4");
  auto part = disk.mount(2);
  {
    SCOPED_TRACE("a partition, without udev");
    test::NoUdev no_udev;
    // The kernel names a partition of a table it read itself (not one
    // added with partx) to anyone.
    std::vector<std::string> want{"uuid " + blkid(disk.partition(2), "UUID")};
    const std::string event = test::read_file(fs::path("/sys/class/block") / fs::path(disk.partition(2)).filename() / "uevent");
    if (event.find("PARTUUID=") != std::string::npos) want.push_back("part " + blkid(disk.partition(2), "PART_ENTRY_UUID"));
    EXPECT_EQ(lasting_drive_ids(drive_keys(part.path())), want);
    EXPECT_EQ(drive_as_nobody(part.path())["ids"], nlohmann::json(want));
  }
  SCOPED_TRACE("a partition, where udev runs");
  const std::vector<std::string> want{"uuid " + blkid(disk.partition(2), "UUID"),
                                      "part " + blkid(disk.partition(2), "PART_ENTRY_UUID"),
                                      "table " + blkid(disk.device(), "PTUUID")};
  test::UdevDatabase udev({disk.device(), disk.partition(2)});
  EXPECT_EQ(lasting_drive_ids(drive_keys(part.path())), want);
  EXPECT_EQ(drive_as_nobody(part.path())["ids"], nlohmann::json(want));
}

std::string blkid_value(const std::string& device, const char* tag) {
  auto r = test::run_command(fmt::format("blkid -p -s {} -o value {}", tag, test::shell_quote(device)));
  return r.out.substr(0, r.out.find('\n'));
}

// A volume's UUID and its drive's lasting names are one identity, read
// alike for the drives list and for the ledger, with or without udev. Where
// udev does not run, the kernel tells anyone the UUID of a mounted ext4; a
// FUSE block drive's serial (exfat-fuse, ntfs-3g) only its device tells,
// to root, and a user who may not open it is told nothing rather than
// another name. udev's database tells anyone.
TEST_F(Mounts, OneIdentityForTheVolumeAndItsDriveWithOrWithoutUdev) {
  if (test::run_command("command -v setpriv").status != 0) GTEST_SKIP() << "needs setpriv";
  struct Case {
    const char* fstype;
    bool kernel_tells;
  };
  for (const Case& c : {Case{"ext4", true}, Case{"exfat-fuse", false}, Case{"ntfs-3g", false}}) {
    SCOPED_TRACE(c.fstype);
    if (!TempMount::can_make(c.fstype)) {
      std::cout << "[  SKIPPED ] " << c.fstype << ": its tools are not installed\n";
      continue;
    }
    auto drive = TempMount::loop(c.fstype, 16, "SHUTTLE");
    ::chmod("/mnt", 0755);
    ::chmod(drive.path().c_str(), 0755);
    const std::string uuid = blkid_value(drive.device(), "UUID");
    ASSERT_FALSE(uuid.empty());
    const std::vector<std::string> ids{"uuid " + uuid};
    auto as_nobody = [&] {
      auto volume = test::run_probe_as_nobody({"volume", drive.path().string()});
      EXPECT_TRUE(volume.result()) << volume.raw;
      return std::pair{volume.result() ? (*volume.result())["uuid"] : nlohmann::json(volume.raw),
                       drive_as_nobody(drive.path())["ids"]};
    };
    {
      test::NoUdev no_udev;
      auto v = volume_for_path(drive.path());
      ASSERT_TRUE(v);
      EXPECT_EQ(v->uuid, uuid) << "root";
      EXPECT_EQ(lasting_drive_ids(drive_keys(drive.path())), ids) << "root";
      const auto [nobody_uuid, nobody_ids] = as_nobody();
      EXPECT_EQ(nobody_uuid, c.kernel_tells ? nlohmann::json(uuid) : nlohmann::json(nullptr)) << "nobody";
      EXPECT_EQ(nobody_ids, c.kernel_tells ? nlohmann::json(ids) : nlohmann::json::array()) << "nobody";
    }
    test::UdevDatabase udev({drive.device()});
    EXPECT_EQ(volume_for_path(drive.path())->uuid, uuid) << "root, udev";
    const auto [nobody_uuid, nobody_ids] = as_nobody();
    EXPECT_EQ(nobody_uuid, nlohmann::json(uuid)) << "nobody, udev";
    EXPECT_EQ(nobody_ids, nlohmann::json(ids)) << "nobody, udev";
  }
}

// ntfs-3g and exfat-fuse both mount as "fuseblk"; the device says which
// file system it holds. A user who may not read the device is told by
// udev's database where udev runs, and sees "fuseblk" elsewhere, never a
// guess.
TEST_F(Mounts, FuseBlockDrivesAreNamedByTheirDevice) {
  if (!can_make("exfat-fuse") || !can_make("ntfs-3g")) GTEST_SKIP() << "needs exfat-fuse and ntfs-3g";
  auto exfat = TempMount::loop("exfat-fuse", 16, "EXF");
  auto ntfs = TempMount::loop("ntfs-3g", 16, "NTF");
  auto gone = TempMount::ntfs_through_gone_node(16);
  struct Case {
    const TempMount& drive;
    const char* fs;
    bool case_sensitive;
  } cases[] = {{exfat, "ExFAT", false}, {ntfs, "NTFS", false}, {gone, "fuseblk", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.drive.path().string());
    auto v = volume_for_path(c.drive.path());
    ASSERT_TRUE(v);
    EXPECT_EQ(v->fs, c.fs);
    EXPECT_EQ(v->case_sensitive, c.case_sensitive);
    EXPECT_EQ(volume_for_path(c.drive.path())->fs, c.fs);  // asked again, from what was read
  }

  // A user outside the disk group cannot open the device.
  if (test::run_command("command -v setpriv").status != 0) GTEST_SKIP() << "needs setpriv";
  ::chmod("/mnt", 0755);
  ::chmod(exfat.path().c_str(), 0755);
  auto as_nobody = [&] {
    auto r = test::run_command("setpriv --reuid=65534 --regid=65534 --clear-groups " + test::shell_quote(TIRN_PROBE) +
                               " volume " + test::shell_quote(exfat.path().string()));
    EXPECT_EQ(r.status, 0) << r.out;
    return r.out;
  };
  EXPECT_NE(as_nobody().find(R"("fs":"fuseblk")"), std::string::npos);
  test::UdevDatabase udev({exfat.device()});
  EXPECT_NE(as_nobody().find(R"("fs":"ExFAT","internal")"), std::string::npos) << "told by udev's database";
}

}  // namespace
}  // namespace tirn
