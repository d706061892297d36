/*
 * Tests the small helpers in util.h: size and time formatting, text escaping and padding, error
 * texts, environment fallbacks and atomic file writes. Time tests change TZ through ZoneTest,
 * which resets it after each test so later tests see the default zone. The write tests check both
 * the written content and that no temporary file stays behind after success or failure. The drive
 * tests need a private tmpfs mount and skip themselves when they cannot get one.
 */
#include "util.h"

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "fixtures.h"

namespace tirn {
namespace {

using test::TempDir;
using test::TempMount;

// Units step by 1000 with one decimal. 999950 rounds to 1000.0 KB without moving up a unit, TB is
// the largest unit, and negative values keep their sign.
TEST(HumanSize, Table) {
  struct Case {
    std::int64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 B"},           {999, "999 B"},          {1000, "1.0 KB"},
      {1500000, "1.5 MB"},  {999950, "1000.0 KB"},   {2000000000000000, "2000.0 TB"},
      {-1500, "-1.5 KB"},   {-999, "-999 B"},        {123456789, "123.5 MB"},
  };
  for (auto& c : cases) EXPECT_EQ(human_size(c.bytes), c.text) << c.bytes;
}

class ZoneTest : public ::testing::Test {
 protected:
  void SetZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  // tzset must follow each change so that the C library rereads TZ; without this reset, a zone
  // would leak into later tests.
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
};

TEST_F(ZoneTest, FormatsEastAndWestOfUtc) {
  // 2024-05-03 12:15:02 UTC
  const std::int64_t instant = 1714738502;
  SetZone("EET-2");  // two hours east, no summer time
  auto east = local_time(instant);
  EXPECT_EQ(format_rfc3339(east), "2024-05-03T14:15:02+02:00");
  EXPECT_EQ(format_file_stamp(east), "2024-05-03_141502");
  EXPECT_EQ(format_local_time(east), "2024-05-03 14:15:02");
  EXPECT_EQ(format_day(east), "2024-05-03");

  SetZone("XST5");  // five hours west
  auto west = local_time(instant);
  EXPECT_EQ(format_rfc3339(west), "2024-05-03T07:15:02-05:00");
  EXPECT_EQ(format_file_stamp(west), "2024-05-03_071502");
  EXPECT_EQ(format_local_time(west), "2024-05-03 07:15:02");

  // A half-hour offset checks that minutes appear in the suffix: 12:15:02 plus 5:30 gives
  // 17:45:02.
  SetZone("IST-5:30");
  EXPECT_EQ(format_rfc3339(local_time(instant)), "2024-05-03T17:45:02+05:30");
  SetZone("UTC0");
  EXPECT_EQ(format_rfc3339(local_time(0)), "1970-01-01T00:00:00+00:00");
}

TEST(Texts, EscapePadPluralErrors) {
  EXPECT_EQ(escape_xml("a&b<c>\"d'"), "a&amp;b&lt;c&gt;&quot;d&apos;");
  EXPECT_EQ(escape_xml("plain\ttext"), "plain\ttext");
  // Width counts characters, not bytes: É takes two bytes but one column, so six characters get
  // two spaces to reach eight. Longer text is never cut.
  EXPECT_EQ(pad_to_width("Éclair", 8), "Éclair  ");
  EXPECT_EQ(pad_to_width("longer than", 4), "longer than");
  EXPECT_EQ(plural_word(1, "drive", "drives"), "drive");
  EXPECT_EQ(plural_word(0, "copy", "copies"), "copies");
  EXPECT_EQ(io_error_text(ENOENT), "No such file or directory");
  EXPECT_EQ(io_error_text("failed to write whole buffer"), "failed to write whole buffer");
  // A trailing operating-system error number in parentheses is removed.
  EXPECT_EQ(io_error_text("Permission denied (os error 13)"), "Permission denied");
  EXPECT_EQ(lossy_utf8("a\xff" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(lossy_utf8("\xE2\x82"), "\xEF\xBF\xBD");  // truncated sequence: one replacement
  EXPECT_EQ(lossy_utf8("ok ü"), "ok ü");
}

TEST(Environment, Fallbacks) {
  const char* saved_user = std::getenv("USER");
  std::string user = saved_user ? saved_user : "";
  unsetenv("USER");
  unsetenv("USERNAME");
  // With neither variable set, the name falls back to tirn. An empty USER is still used as set,
  // and USERNAME is read only when USER is absent.
  EXPECT_EQ(user_name(), "tirn");
  setenv("USER", "", 1);
  EXPECT_EQ(user_name(), "");
  setenv("USERNAME", "anna", 1);
  unsetenv("USER");
  EXPECT_EQ(user_name(), "anna");
  unsetenv("USERNAME");
  if (saved_user) setenv("USER", user.c_str(), 1);

  std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  unsetenv("HOME");
  unsetenv("USERPROFILE");
  // home_dir tries HOME, then USERPROFILE, then falls back to the current folder.
  EXPECT_EQ(home_dir(), ".");
  setenv("USERPROFILE", "/users/x", 1);
  EXPECT_EQ(home_dir(), "/users/x");
  unsetenv("USERPROFILE");
  setenv("HOME", home.c_str(), 1);
  EXPECT_FALSE(host_name().empty());
}

TEST(WriteAtomic, WritesAndReplaces) {
  TempDir d;
  auto target = d / "A001_report.txt";
  ASSERT_TRUE(write_atomic(target, "first"));
  EXPECT_EQ(test::read_file(target), "first");
  ASSERT_TRUE(write_atomic(target, ""));
  EXPECT_EQ(test::read_file(target), "");
  ASSERT_TRUE(write_atomic(target, "second"));
  EXPECT_EQ(test::read_file(target), "second");
  // The temporary file named with the .tirndit-tmp suffix is gone after each replace.
  EXPECT_FALSE(std::filesystem::exists(d / "A001_report.txt.tirndit-tmp"));
}

TEST(WriteAtomic, MissingFolder) {
  TempDir d;
  auto target = d / "nope" / "x.json";
  auto r = write_atomic(target, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cannot write " + target.string() + ": No such file or directory");
  // A failed write does not create the missing folder.
  EXPECT_FALSE(std::filesystem::exists(d / "nope"));
}

TEST(WriteAtomic, FullAndReadOnlyDrives) {
  if (!test::can_mount()) GTEST_SKIP() << "needs root in a private mount namespace";
  // A 64 KiB tmpfs cannot hold the 1 MiB write, so the write fails on a full drive, and the
  // temporary file must be removed afterwards.
  auto m = TempMount::tmpfs(64 * 1024);
  auto target = m.path() / "big.bin";
  auto r = write_atomic(target, std::string(1 << 20, 'x'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cannot write " + target.string() + ": No space left on device");
  EXPECT_TRUE(std::filesystem::is_empty(m.path())) << "temporary file left behind";

  ASSERT_TRUE(write_atomic(m.path() / "keep.txt", "old"));
  m.remount_read_only();
  auto ro = write_atomic(m.path() / "keep.txt", "new");
  ASSERT_FALSE(ro);
  EXPECT_EQ(ro.error(), "cannot write " + (m.path() / "keep.txt").string() + ": Read-only file system");
  // On a read-only drive the write fails and the old content stays in place.
  EXPECT_EQ(test::read_file(m.path() / "keep.txt"), "old");
}

}  // namespace
}  // namespace tirn
