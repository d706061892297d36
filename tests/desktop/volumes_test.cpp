// The volume list: rows in declared key order with nulls kept, the id form,
// the camera kind read from the real mount point, and real mounts under /mnt.
#include "volumes_cmd.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixtures.h"

namespace tirn {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

TEST(VolumeRows, KeysInDeclaredOrderWithNullsAndIdForms) {
  TempDir dir;
  // A mount point whose name is not UTF-8 and that holds a GoPro layout.
  const fs::path odd = dir / fs::path(std::string("card\xff"));
  fs::create_directories(odd / "DCIM" / "100GOPRO");

  Volume full;
  full.mount = "/nonexistent/tirn/CARD";
  full.name = "CARD";
  full.fs = "ExFAT";
  full.uuid = "1234-ABCD";
  full.device = "/dev/sdz1";
  full.media = "Card Reader";
  full.protocol = "USB";
  full.device_id = 2049;
  full.free = 10;
  full.total = 20;
  full.read_only = true;

  Volume bare;
  bare.mount = odd.string();
  bare.name = "card\xef\xbf\xbd";
  bare.fs = "tmpfs";
  bare.internal = true;  // device_id keeps its "unknown" value

  auto rows = volume_rows({full, bare});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(serialize_volume_summary(rows[0]).dump(),
            R"({"mount":"/nonexistent/tirn/CARD","name":"CARD","fs":"ExFAT","free":10,"total":20,)"
            R"("read_only":true,"internal":false,"bus":"USB","media":"Card Reader","card":null,)"
            R"("id":"2049:1234-ABCD"})");
  EXPECT_EQ(serialize_volume_summary(rows[1]).dump(),
            R"({"mount":")" + (dir.path() / "card\xef\xbf\xbd").string() +
                R"(","name":"card)" "\xef\xbf\xbd" R"(","fs":"tmpfs","free":0,"total":0,)"
                R"("read_only":false,"internal":true,"bus":null,"media":null,"card":"GoPro",)"
                R"("id":"18446744073709551615:"})");
  EXPECT_TRUE(volume_rows({}).empty());
}

bool anything_mounted_for_volumes() {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    for (const char* root : {" /media/", " /run/media/", " /mnt/"}) {
      if (line.find(root) != std::string::npos) return true;
    }
  }
  return false;
}

// The row that `volumes` gives for a mount point, as JSON text.
std::string row_for(const fs::path& mount) {
  for (const auto& row : volumes_command()) {
    if (row["mount"] == mount.string()) return row.dump();
  }
  return "(no row for " + mount.string() + ")";
}

// The row expected for a mount, from the system's own view of it.
std::string expected_row(const fs::path& mount, const std::string& fs_name, bool read_only,
                         const std::string& bus, const std::string& card, const std::string& uuid) {
  struct stat st {};
  struct statvfs sv {};
  EXPECT_EQ(::stat(mount.c_str(), &st), 0);
  EXPECT_EQ(::statvfs(mount.c_str(), &sv), 0);
  return fmt::format(
      R"({{"mount":"{}","name":"{}","fs":"{}","free":{},"total":{},"read_only":{},)"
      R"("internal":false,"bus":{},"media":null,"card":{},"id":"{}:{}"}})",
      mount.string(), mount.filename().string(), fs_name,
      static_cast<std::uint64_t>(sv.f_bavail) * sv.f_frsize,
      static_cast<std::uint64_t>(sv.f_blocks) * sv.f_frsize, read_only ? "true" : "false", bus,
      card, static_cast<std::uint64_t>(st.st_dev), uuid);
}

TEST(VolumesCommand, RealMountsAppearWithTheirRows) {
  if (!test::can_mount()) GTEST_SKIP() << "needs root in a private mount namespace";
  if (!anything_mounted_for_volumes()) {
    EXPECT_EQ(volumes_command().dump(), "[]");
  }

  auto sony = test::TempMount::tmpfs(4 << 20);
  fs::create_directories(sony.path() / "XDROOT" / "Clip");
  EXPECT_EQ(row_for(sony.path()), expected_row(sony.path(), "tmpfs", false, "null", "\"Sony\"", ""));

  auto drive = test::TempMount::loop("ext4", 16, "SHUTTLE");
  // The file system's UUID, which the kernel tells where udev does not run.
  test::NoUdev no_udev;
  auto blkid = test::run_command("blkid -p -s UUID -o value " + test::shell_quote(drive.device()));
  const std::string uuid_text = blkid.out.substr(0, blkid.out.find('\n'));
  ASSERT_FALSE(uuid_text.empty());
  EXPECT_EQ(row_for(drive.path()),
            expected_row(drive.path(), "ext4", false, "\"Virtual\"", "null", uuid_text));

  drive.remount_read_only();
  EXPECT_EQ(row_for(drive.path()),
            expected_row(drive.path(), "ext4", true, "\"Virtual\"", "null", uuid_text));

  // The rows follow the mount table: the tmpfs came first.
  std::vector<std::string> mounts;
  for (const auto& row : volumes_command()) mounts.push_back(row["mount"]);
  auto a = std::find(mounts.begin(), mounts.end(), sony.path().string());
  auto b = std::find(mounts.begin(), mounts.end(), drive.path().string());
  ASSERT_NE(a, mounts.end());
  ASSERT_NE(b, mounts.end());
  EXPECT_LT(a, b);
}

}  // namespace
}  // namespace tirn
