// Eject: the outcome rules, run against stand-in udisksctl/umount programs
// placed first on PATH, and a real unmount of a tmpfs.
#include "eject.h"

#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "fixtures.h"

namespace tirn {
namespace {

using test::TempDir;
using test::write_file;
using test::read_file;

// Sets PATH for the life of the object; a program here is found, nothing else.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value) {
    if (const char* old = std::getenv("PATH")) old_ = old;
    ::setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() {
    if (old_) ::setenv("PATH", old_->c_str(), 1);
    else ::unsetenv("PATH");
  }

 private:
  std::optional<std::string> old_;
};

// A folder of stand-in programs. Each records its arguments, one per line,
// in "<name>.args" beside itself, then runs the given shell body.
class StandIns {
 public:
  void add(const std::string& name, const std::string& body) {
    const auto file = dir_ / name;
    write_file(file, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" +
                         (dir_ / (name + ".args")).string() + "\"\n" + body + "\n");
    ::chmod(file.c_str(), 0755);
  }
  bool ran(const std::string& name) const {
    return std::filesystem::exists(dir_ / (name + ".args"));
  }
  std::string args(const std::string& name) const { return read_file(dir_ / (name + ".args")); }
  std::string path() const { return dir_.path().string(); }

 private:
  TempDir dir_;
};

TEST(EjectErrorText, TrimsCutsAndJoinsLines) {
  const std::string long_text = std::string(2, ' ') + std::string(299, 'x') + "\xc3\xa9" + "tail";
  const std::string cut_at_space = std::string(299, 'y') + " z";
  struct Case {
    std::string err;
    std::string want;
  } cases[] = {
      {"target is busy\n", "target is busy"},
      {"Error unmounting /dev/sdb1:\ntarget is busy\n", "Error unmounting /dev/sdb1: target is busy"},
      {"one\r\ntwo\r\n", "one\r two"},
      {"  \t\n  \n", ""},
      {"", ""},
      // Unicode white space (no-break space, ideographic space) is trimmed too.
      {"\xc2\xa0\xe3\x80\x80" "busy\xe3\x80\x80", "busy"},
      // Invalid bytes become U+FFFD.
      {"bad \xff byte", "bad \xef\xbf\xbd byte"},
      // 300 characters after the trim; the two-byte e-acute counts once.
      {long_text, std::string(299, 'x') + "\xc3\xa9"},
      // A space at the cut stays.
      {cut_at_space, std::string(299, 'y') + " "},
      // Inner white space is kept, only line feeds change.
      {"a\t\tb\n\nc", "a\t\tb  c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(eject_error_text(c.err), c.want) << "error output: " << c.err;
  }
}

TEST(RunProgram, DrainsBothPipesAndGivesEmptyInput) {
  StandIns bin;
  // 1 MiB on each stream, far beyond a pipe's buffer, written alternately,
  // then whatever standard input holds.
  bin.add("chatty",
          "i=0; while [ $i -lt 16 ]; do head -c 65536 /dev/zero | tr '\\0' o; "
          "head -c 65536 /dev/zero | tr '\\0' e >&2; i=$((i+1)); done; cat; exit 3");
  ScopedPath path(bin.path() + ":/usr/bin:/bin");
  auto run = run_program("chatty", {});
  ASSERT_TRUE(run.has_value());
  EXPECT_TRUE(run->exited);
  EXPECT_EQ(run->code, 3);
  EXPECT_EQ(run->out, std::string(1 << 20, 'o'));
  EXPECT_EQ(run->err, std::string(1 << 20, 'e'));
}

TEST(RunProgram, MissingProgramIsAStartError) {
  TempDir empty;
  ScopedPath path(empty.path().string());
  auto run = run_program("udisksctl", {"unmount"});
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error(), ENOENT);
  EXPECT_EQ(start_error_text(ENOENT), "No such file or directory (os error 2)");
}

class EjectStandIns : public ::testing::Test {
 protected:
  std::expected<void, std::string> eject(const std::string& mount) {
    ScopedPath path(bin.path() + ":/usr/bin:/bin");
    return eject_volume(mount);
  }
  StandIns bin;
  TempDir card;  // an existing folder; its volume's device is what udisksctl gets
};

TEST_F(EjectStandIns, UdisksctlSuccessUnmountsByDevice) {
  bin.add("udisksctl", "echo 'Unmounted /dev/sdz1.'; echo 'note' >&2; exit 0");
  bin.add("umount", "exit 0");
  auto r = eject(card.path().string());
  EXPECT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(bin.args("udisksctl"), "unmount\n-b\n" + device_for_path(card.path().string()) + "\n");
  EXPECT_FALSE(bin.ran("umount"));
}

TEST_F(EjectStandIns, UdisksctlFailureIsJudgedAndUmountNotTried) {
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {"printf 'Error unmounting /dev/sdz1: target is busy\\n' >&2; exit 1",
       "Error unmounting /dev/sdz1: target is busy"},
      {"printf '  \\n\\t\\n' >&2; echo 'stdout is never shown'; exit 2", std::string(kEjectAdvice)},
      {"kill -9 $$", std::string(kEjectAdvice)},
      {"printf 'first\\r\\nsecond\\r\\n' >&2; kill -TERM $$", "first\r second"},
  };
  for (const auto& c : cases) {
    StandIns fresh;
    fresh.add("udisksctl", c.body);
    fresh.add("umount", "exit 0");
    ScopedPath path(fresh.path() + ":/usr/bin:/bin");
    auto r = eject_volume(card.path().string());
    ASSERT_FALSE(r.has_value()) << c.body;
    EXPECT_EQ(r.error(), c.want) << c.body;
    EXPECT_TRUE(fresh.ran("udisksctl"));
    EXPECT_FALSE(fresh.ran("umount")) << c.body;
  }
}

TEST_F(EjectStandIns, PathNoVolumeHoldsStillRunsUdisksctlWithEmptyDevice) {
  bin.add("udisksctl", "exit 1");
  auto r = eject("/no/such/card");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), kEjectAdvice);
  EXPECT_EQ(bin.args("udisksctl"), "unmount\n-b\n\n");
}

TEST_F(EjectStandIns, UmountOnlyWhenUdisksctlCannotStart) {
  bin.add("umount", "exit 0");
  // The mount text goes as it came, not made canonical.
  const std::string mount = card.path().string() + "/./";
  auto r = eject(mount);
  EXPECT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(bin.args("umount"), mount + "\n");

  StandIns failing;
  failing.add("umount", "echo 'umount: /x: not mounted.' >&2; exit 32");
  ScopedPath path(failing.path() + ":/usr/bin:/bin");
  r = eject_volume(mount);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "umount: /x: not mounted.");
}

TEST_F(EjectStandIns, NeitherProgramStartsGivesTheStartError) {
  TempDir empty;
  ScopedPath path(empty.path().string());
  auto r = eject_volume(card.path().string());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
}

TEST_F(EjectStandIns, MountTextThatIsNoAbsolutePathRunsNothing) {
  bin.add("udisksctl", "exit 0");
  bin.add("umount", "exit 0");
  const std::string cases[] = {"-a", "--all", "relative/card", "", "~/card",
                              std::string("/mnt/a\0-a", 9)};
  for (const auto& mount : cases) {
    auto r = eject(mount);
    ASSERT_FALSE(r.has_value()) << mount;
    EXPECT_EQ(r.error(), kEjectAdvice);
  }
  EXPECT_FALSE(bin.ran("udisksctl"));
  EXPECT_FALSE(bin.ran("umount"));
}

bool is_mounted(const std::filesystem::path& point) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(" " + point.string() + " ") != std::string::npos) return true;
  }
  return false;
}

TEST(EjectReal, UnmountsATmpfsWithUmountWhenUdisksctlIsAbsent) {
  if (!test::can_mount()) GTEST_SKIP() << "needs root in a private mount namespace";
  auto mount = test::TempMount::tmpfs(1 << 20);
  write_file(mount.path() / "DCIM/clip.mov", "data");
  ASSERT_TRUE(is_mounted(mount.path()));

  // Only the real umount is reachable.
  TempDir bin;
  std::filesystem::create_symlink("/usr/bin/umount", bin / "umount");
  ScopedPath path(bin.path().string());
  auto r = eject_volume(mount.path().string());
  EXPECT_TRUE(r.has_value()) << r.error();
  EXPECT_FALSE(is_mounted(mount.path()));
  EXPECT_FALSE(std::filesystem::exists(mount.path() / "DCIM"));

  // A second eject of the same point fails with umount's own words.
  r = eject_volume(mount.path().string());
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("not mounted"), std::string::npos) << r.error();
}

// A card whose file system is mounted at a second place as well is not
// ejected by unmounting one of them: pulling it out then would pull it from
// under the other. The outcome is judged by the mount table, whatever the
// program answered.
TEST(EjectReal, ACardStillMountedElsewhereIsNotEjected) {
  if (!test::can_mount()) GTEST_SKIP() << "needs root in a private mount namespace";
  auto card = test::TempMount::tmpfs(1 << 20);
  write_file(card.path() / "DCIM/clip.mov", "data");
  TempDir also;
  ASSERT_EQ(::mount(card.path().c_str(), also.path().c_str(), nullptr, MS_BIND, nullptr), 0);
  struct Unbind {
    std::filesystem::path at;
    ~Unbind() { ::umount2(at.c_str(), MNT_DETACH); }
  } unbind{also.path()};

  // udisks unmounts the one mount it is asked about, and answers 0.
  StandIns bin;
  bin.add("udisksctl", "exec umount '" + card.path().string() + "'");
  ScopedPath path(bin.path() + ":/usr/bin:/bin");
  auto r = eject_volume(card.path().string());
  EXPECT_FALSE(is_mounted(card.path()));
  ASSERT_FALSE(r.has_value()) << "ejected while still mounted at " << also.path();
  EXPECT_NE(r.error().find(also.path().string()), std::string::npos) << r.error();
  EXPECT_TRUE(std::filesystem::exists(also.path() / "DCIM/clip.mov"));
}

}  // namespace
}  // namespace tirn
