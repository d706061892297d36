#include "clip.h"

#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "recorder.h"

namespace tirn {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Sets PATH for the life of the object.
class PathGuard {
 public:
  explicit PathGuard(const std::string& value) {
    if (const char* old = std::getenv("PATH")) old_ = old;
    ::setenv("PATH", value.c_str(), 1);
  }
  ~PathGuard() {
    if (old_)
      ::setenv("PATH", old_->c_str(), 1);
    else
      ::unsetenv("PATH");
  }

 private:
  std::optional<std::string> old_;
};

void make_clip(const fs::path& out, const std::string& args) {
  fs::create_directories(out.parent_path());
  auto r = test::run_command("ffmpeg -nostdin -v error -y " + args + " " +
                             test::shell_quote(out.string()) + " 2>&1");
  ASSERT_EQ(r.status, 0) << out << ": " << r.out;
}

FileEntry entry_for(const fs::path& card, std::string_view rel) {
  std::error_code ec;
  auto size = fs::file_size(card / rel, ec);
  return FileEntry{rel, ec ? 0 : static_cast<std::int64_t>(size), 0, 0};
}

// A branch of a stand-in's "case": on a clip whose path ends with `clip`,
// start a helper that sleeps, leave its process id in `pid_file` (whole, by a
// rename), run `then` and wait for the helper.
std::string hang_branch(const std::string& clip, const fs::path& pid_file, const std::string& then = "") {
  const std::string pid = test::shell_quote(pid_file.string());
  return "*" + clip + ")\n  sleep 300 &\n  echo $! > " + pid + ".tmp && mv " + pid + ".tmp " + pid + "\n  " + then +
         "\n  wait ;;\n";
}

ClipCheckRun limited(std::chrono::milliseconds limit) {
  ClipCheckRun run;
  run.limit = limit;
  return run;
}

void write_script(const fs::path& path, const std::string& body) {
  test::write_file(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// True once the process is gone or a zombie.
bool process_gone(pid_t pid) {
  for (int i = 0; i < 100; ++i) {
    if (::kill(pid, 0) != 0 ||
        test::read_file("/proc/" + std::to_string(pid) + "/stat").find(") Z") != std::string::npos)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(IsClip, Extensions) {
  struct Case {
    const char* path;
    bool clip;
  } cases[] = {
      {"A001.MOV", true},        {"clip.M2TS", true},      {"x.Avi", true},
      {"a/b/c.mxf", true},       {"c.mp4", true},          {"c.mts", true},
      {"x.mpg", false},          {"x.m2t", false},         {"x.mts.txt", false},
      {"mov", false},            {"sound.wav", false},     {"IMG_0001.JPG", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_clip(FileEntry{c.path, 1, 0, 0}), c.clip) << c.path;
}

TEST(DescribeProbeOutput, Fields) {
  // Audio first, video second: the description comes from the second.
  auto two = describe_probe_output(R"({"streams":[
      {"codec_name":"pcm_s16le","r_frame_rate":"0/0"},
      {"codec_name":"prores","codec_tag_string":"apch","width":1920,"height":1080,"r_frame_rate":"30000/1001"}],
      "format":{"duration":"12.480000"}})");
  EXPECT_TRUE(two.opens);
  EXPECT_EQ(two.res, "1920x1080");
  EXPECT_EQ(two.fps, "30000/1001");
  EXPECT_EQ(two.codec, "prores");
  EXPECT_DOUBLE_EQ(two.duration, 12.48);

  // Tag text when the codec has no name; a missing height leaves an empty
  // text; a non-string value is written as compact JSON.
  auto tag = describe_probe_output(
      R"({"streams":[{"codec_tag_string":"[0][0][0][0]","width":64,"r_frame_rate":null}],"format":{"duration":"N/A"}})");
  EXPECT_TRUE(tag.opens);
  EXPECT_EQ(tag.codec, "[0][0][0][0]");
  EXPECT_EQ(tag.res, "64x");
  EXPECT_EQ(tag.fps, "null");
  EXPECT_EQ(tag.duration, 0);

  struct Case {
    const char* out;
    bool opens;
    double duration;
  } cases[] = {
      {"{}", false, 0},
      {"", false, 0},
      {"not json", false, 0},
      {"[1,2]", false, 0},
      {R"({"format":null})", true, 0},
      {R"({"format":{}})", true, 0},
      {R"({"format":{"duration":"0.000000"}})", true, 0},
      {R"({"format":{"duration":3.5}})", true, 0},  // a number, not a string
      {R"({"format":{"duration":"3.5 s"}})", true, 0},
      {R"({"format":{"duration":"3.5"},"streams":{}})", true, 3.5},
  };
  for (const auto& c : cases) {
    auto d = describe_probe_output(c.out);
    EXPECT_EQ(d.opens, c.opens) << c.out;
    EXPECT_EQ(d.duration, c.duration) << c.out;
    EXPECT_FALSE(d.res || d.fps || d.codec) << c.out;
  }
}

TEST(FindFfprobe, FirstRegularFileInOrder) {
  TempDir d;
  fs::create_directories(d / "a" / "ffprobe");  // a folder does not count
  test::write_file(d / "b" / "ffprobe", "");    // permissions are not examined
  test::write_file(d / "c" / "ffprobe", "");
  fs::create_directories(d / "e");
  fs::create_symlink(d / "c" / "ffprobe", d / "e" / "ffprobe");

  EXPECT_EQ(find_ffprobe({d / "a", d / "b", d / "c"}), d / "b" / "ffprobe");
  EXPECT_EQ(find_ffprobe({d / "e", d / "b"}), d / "e" / "ffprobe");
  EXPECT_EQ(find_ffprobe({d / "a", d / "missing"}), std::nullopt);
  EXPECT_EQ(find_ffprobe({}), std::nullopt);
}

TEST(FfprobeSearchFolders, PathThenFixedFolders) {
  PathGuard p("/x/bin::rel");
  EXPECT_EQ(ffprobe_search_folders(),
            (std::vector<fs::path>{"/x/bin", "", "rel", "/opt/homebrew/bin", "/usr/local/bin",
                                   "/usr/bin"}));
}

// Real clips made with ffmpeg, probed with the real ffprobe.
TEST(ClipCheck, RealClips) {
  TempDir card;
  const std::string video = "-f lavfi -i testsrc=size=64x48:rate=25:duration=0.4";
  make_clip(card / "A001.MOV", video + " -c:v mpeg4");
  make_clip(card / "CLIPS" / "b.mp4", video + " -c:v mpeg4");
  make_clip(card / "c.mxf",
            "-f lavfi -i testsrc=size=720x576:rate=25:duration=0.2 -c:v mpeg2video -pix_fmt yuv420p");
  make_clip(card / "d_audio_first.mov",
            video + " -f lavfi -i anullsrc=r=48000:cl=mono -t 0.4 -map 1:a -map 0:v -c:v mpeg4 "
                    "-c:a pcm_s16le");
  // A raw MPEG-2 stream: it opens, but its container tells no duration.
  make_clip(card / "e.m2ts", video + " -c:v mpeg2video -f mpeg2video");
  make_clip(card / "f_sound.mov", "-f lavfi -i anullsrc=r=48000:cl=mono -t 0.3 -c:a pcm_s16le");
  // An MP4 cut short loses its index at the end: it does not open.
  test::write_file(card / "g_cut.mp4", test::read_file(card / "CLIPS" / "b.mp4").substr(0, 1500));
  test::write_file(card / "notes.txt", "not a clip");
  test::write_file(card / "sound.WAV", "not a clip either");

  std::vector<FileEntry> files;
  for (const char* rel : {"A001.MOV", "CLIPS/b.mp4", "c.mxf", "d_audio_first.mov", "e.m2ts",
                          "f_sound.mov", "g_cut.mp4", "notes.txt", "sound.WAV"})
    files.push_back(entry_for(card.path(), rel));

  PathGuard p("/usr/bin:/bin");
  ClipCheck check = clip_check(card.path(), files);

  ASSERT_EQ(check.clips.size(), 7u);
  std::vector<std::string> paths;
  for (const auto& c : check.clips) paths.push_back(c.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"A001.MOV", "CLIPS/b.mp4", "c.mxf",
                                             "d_audio_first.mov", "e.m2ts", "f_sound.mov",
                                             "g_cut.mp4"}));

  const ClipInfo& mov = check.clips[0];
  EXPECT_EQ(mov.res, "64x48");
  EXPECT_EQ(mov.fps, "25/1");
  EXPECT_EQ(mov.codec, "mpeg4");
  EXPECT_NEAR(mov.duration, 0.4, 0.05);
  EXPECT_EQ(mov.size, static_cast<std::uint64_t>(files[0].size));

  EXPECT_EQ(check.clips[1].res, "64x48");
  EXPECT_EQ(check.clips[2].res, "720x576");
  EXPECT_EQ(check.clips[2].codec, "mpeg2video");
  EXPECT_GT(check.clips[2].duration, 0);

  const ClipInfo& audio_first = check.clips[3];
  EXPECT_EQ(audio_first.res, "64x48");
  EXPECT_EQ(audio_first.fps, "25/1");
  EXPECT_EQ(audio_first.codec, "mpeg4");

  EXPECT_EQ(check.clips[4].res, "64x48");
  EXPECT_EQ(check.clips[4].duration, 0);

  const ClipInfo& sound = check.clips[5];
  EXPECT_FALSE(sound.res || sound.fps || sound.codec);
  EXPECT_GT(sound.duration, 0);

  const ClipInfo& cut = check.clips[6];
  EXPECT_FALSE(cut.res || cut.fps || cut.codec);
  EXPECT_EQ(cut.duration, 0);

  EXPECT_EQ(check.notes, (std::vector<std::string>{"clip reports no duration: e.m2ts",
                                                   "clip would not open: g_cut.mp4"}));

  // The same card through the whole process.
  auto run = test::run_probe({"clips", card.path().string()});
  ASSERT_EQ(run.status, 0) << run.raw;
  auto result = run.result();
  ASSERT_TRUE(result) << run.raw;
  EXPECT_EQ((*result)["camera"], "Video files (MOV/MP4)");
  EXPECT_EQ((*result)["reel"], nullptr);
  ASSERT_EQ((*result)["clips"].size(), 7u);
  EXPECT_EQ((*result)["clips"][0]["res"], "64x48");
  EXPECT_EQ((*result)["notes"], nlohmann::json(check.notes));
}

TEST(ClipCheck, NoClipsRunsNothing) {
  TempDir card;
  test::write_file(card / "a.wav", "x");
  test::write_file(card / "DCIM" / "IMG_0001.JPG", "x");
  // A PATH whose ffprobe would leave a mark if it were run.
  TempDir bin;
  write_script(bin / "ffprobe", "touch " + test::shell_quote((bin / "ran").string()) + "\n");
  PathGuard p(bin.path().string());
  ClipCheck check = clip_check(card.path(), std::vector<FileEntry>{entry_for(card.path(), "a.wav"),
                                                                   entry_for(card.path(), "DCIM/IMG_0001.JPG")});
  EXPECT_TRUE(check.clips.empty());
  EXPECT_TRUE(check.notes.empty());
  EXPECT_FALSE(fs::exists(bin / "ran"));
}

// A stand-in earlier on PATH wins over /usr/bin/ffprobe and receives exactly
// the probe's arguments, the null device as input, and the full clip path.
TEST(ClipCheck, StandInOnPathArgumentsAndInput) {
  TempDir card;
  test::write_file(card / "A" / "x.mov", "not really a clip");
  test::write_file(card / "-top.mp4", "dash");
  TempDir bin;
  const fs::path log = bin / "args";
  write_script(bin / "ffprobe",
               "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> " +
                   test::shell_quote(log.string()) + "\n" +
                   "readlink /proc/self/fd/0 >> " + test::shell_quote(log.string()) + "\n" +
                   "echo 'diagnostics' >&2\n"
                   "echo '{\"streams\":[{\"codec_tag_string\":\"apcn\",\"width\":1,\"height\":2}],"
                   "\"format\":{\"duration\":\"2.5\"}}'\n"
                   "exit 3\n");
  PathGuard p(bin.path().string() + ":/usr/bin:/bin");
  ClipCheckRun one_at_a_time;  // so that the log holds one call after the other
  one_at_a_time.probes = 1;
  ClipCheck check = clip_check(card.path(),
                               std::vector<FileEntry>{{"A/x.mov", 17, 0, 0}, {"-top.mp4", 4, 0, 0}},
                               one_at_a_time);
  ASSERT_EQ(check.clips.size(), 2u);
  EXPECT_EQ(check.clips[0].codec, "apcn");
  EXPECT_EQ(check.clips[0].res, "1x2");
  EXPECT_EQ(check.clips[0].fps, std::nullopt);
  EXPECT_EQ(check.clips[0].duration, 2.5);
  EXPECT_EQ(check.clips[0].size, 17u);
  EXPECT_TRUE(check.notes.empty());

  const std::string entries = "format=duration:stream=codec_name,codec_tag_string,width,height,r_frame_rate";
  EXPECT_EQ(test::read_file(log),
            "-v\nerror\n-show_entries\n" + entries + "\n-of\njson\n" + (card / "A/x.mov").string() +
                "\n/dev/null\n" + "-v\nerror\n-show_entries\n" + entries + "\n-of\njson\n" +
                (card / "-top.mp4").string() + "\n/dev/null\n");
}

TEST(ClipCheck, ProgramThatCannotStart) {
  TempDir card;
  test::write_file(card / "x.mov", "x");
  TempDir bin;
  test::write_file(bin / "ffprobe", "#!/bin/sh\necho '{\"format\":{\"duration\":\"1\"}}'\n");
  fs::permissions(bin / "ffprobe", fs::perms::owner_read | fs::perms::owner_write);
  PathGuard p(bin.path().string());
  ClipCheck check = clip_check(card.path(), std::vector<FileEntry>{{"x.mov", 1, 0, 0}});
  ASSERT_EQ(check.clips.size(), 1u);
  EXPECT_EQ(check.clips[0].path, "x.mov");
  EXPECT_EQ(check.notes, std::vector<std::string>{"clip would not open: x.mov"});
}

// A probe that never ends is killed at the limit, with whatever it started,
// and the clip counts as not opening; the next clip is still probed.
TEST(ClipCheck, HangingProbeIsKilled) {
  TempDir card;
  test::write_file(card / "hang.mov", "x");
  test::write_file(card / "ok.mov", "x");
  test::write_file(card / "linger.mov", "x");
  TempDir bin;
  const fs::path pid_file = bin / "pid";
  write_script(bin / "ffprobe",
               "case \"$7\" in " + hang_branch("hang.mov", pid_file, "echo '{\"format\":'") +
               "*linger.mov)\n"
               "  echo '{\"format\":{\"duration\":\"1.0\"}}'\n"
               "  exec >&-\n"
               "  sleep 300 ;;\n"
               "esac\n"
               "echo '{\"format\":{\"duration\":\"1.0\"}}'\n");
  PathGuard p(bin.path().string() + ":/usr/bin:/bin");
  ClipCheck check = clip_check(card.path(),
                               std::vector<FileEntry>{{"hang.mov", 1, 0, 0},
                                                      {"ok.mov", 1, 0, 0},
                                                      {"linger.mov", 1, 0, 0}},
                               limited(std::chrono::milliseconds(1500)));
  ASSERT_EQ(check.clips.size(), 3u);
  // A probe that closes its output but does not end is held to the limit too.
  EXPECT_EQ(check.notes, (std::vector<std::string>{"clip would not open: hang.mov",
                                                   "clip would not open: linger.mov"}));
  EXPECT_EQ(check.clips[1].duration, 1.0);

  ASSERT_TRUE(fs::exists(pid_file));
  pid_t helper = std::stoi(test::read_file(pid_file));
  EXPECT_TRUE(process_gone(helper)) << "the probe's helper " << helper << " is still running";
}

// Two probes run at once: each stand-in answers only once it has met another
// one running (or learnt that two met), so probes made one after the other
// would all fail. Progress counts the clips' bytes and names the clip under
// way; results keep the card's order.
TEST(ClipCheck, ProbesSideBySideWithProgress) {
  TempDir bin;
  const std::string dir = test::shell_quote(bin.path().string());
  write_script(bin / "ffprobe",
               "touch " + dir + "/run.$$\n"
               "i=0\n"
               "while [ ! -e " + dir + "/met ] && [ $(ls " + dir + " | grep -c '^run\\.') -lt 2 ] && [ $i -lt 100 ]; do\n"
               "  sleep 0.05; i=$((i+1))\n"
               "done\n"
               "if [ $(ls " + dir + " | grep -c '^run\\.') -ge 2 ]; then touch " + dir + "/met; fi\n"
               "[ -e " + dir + "/met ] && echo '{\"format\":{\"duration\":\"1.0\"}}'\n"
               "rm -f " + dir + "/run.$$\n");
  std::vector<FileEntry> files;
  int i = 0;
  for (const char* name : {"c1.mov", "c2.mov", "c3.mov", "c4.mov", "c5.mov", "c6.mov"})
    files.push_back({name, 100 * ++i, 0, 0});
  files.push_back({"notes.txt", 5000, 0, 0});

  auto rec = std::make_shared<test::Recorder>();
  ClipCheckRun run;
  run.probes = 2;
  run.progress = std::make_shared<Progress>(rec);
  PathGuard p(bin.path().string() + ":/usr/bin:/bin");
  ClipCheck check = clip_check("/card", files, run);

  EXPECT_TRUE(check.notes.empty()) << ::testing::PrintToString(check.notes);
  EXPECT_FALSE(check.stopped);
  std::vector<std::string> paths;
  for (const auto& c : check.clips) paths.push_back(c.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"c1.mov", "c2.mov", "c3.mov", "c4.mov", "c5.mov", "c6.mov"}));

  ASSERT_GE(rec->snaps.size(), 2u);
  for (const auto& s : rec->snaps) {
    EXPECT_EQ(s.phase, "clips ");
    EXPECT_EQ(s.total, 2100);
    EXPECT_EQ(s.items, 6u);
    EXPECT_GE(s.item, 1u);
  }
  EXPECT_FALSE(rec->snaps.front().finished);
  const Snapshot& last = rec->snaps.back();
  EXPECT_TRUE(last.finished);
  EXPECT_EQ(last.done, 2100);
  EXPECT_EQ(last.item, 6u);
  EXPECT_EQ(last.file, "c6.mov");
}

// A stop request ends the check at once: the probe under way is killed with
// its helpers, no further clip is started, and one note names every clip
// without a finished probe.
TEST(ClipCheck, StopEndsAtOnceAndNamesTheRest) {
  TempDir bin;
  const fs::path helper_file = bin / "helper";
  write_script(bin / "ffprobe",
               "case \"$7\" in " + hang_branch("c.mov", helper_file) +
               "esac\n"
               "echo '{\"format\":{\"duration\":\"1.0\"}}'\n");
  std::vector<FileEntry> files;
  for (const char* name : {"a.mov", "b.mov", "c.mov", "d.mov", "e.mov"}) files.push_back({name, 10, 0, 0});

  std::atomic<bool> stop{false};
  std::jthread stopper([&] {
    for (int i = 0; i < 600 && !fs::exists(helper_file); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop = true;
  });
  ClipCheckRun run;
  run.probes = 1;
  run.stop = &stop;
  PathGuard p(bin.path().string() + ":/usr/bin:/bin");
  ClipCheck check = clip_check("/card", files, run);

  EXPECT_TRUE(check.stopped);
  std::vector<std::string> paths;
  for (const auto& c : check.clips) paths.push_back(c.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"a.mov", "b.mov"}));
  EXPECT_EQ(check.notes,
            std::vector<std::string>{"clip check stopped: 3 of 5 clips not opened: c.mov, d.mov, e.mov"});
  ASSERT_TRUE(fs::exists(helper_file));
  pid_t helper = std::stoi(test::read_file(helper_file));
  EXPECT_TRUE(process_gone(helper)) << "the probe's helper " << helper << " is still running";
}

// Without any ffprobe in the search folders the check says so once. /usr/bin
// (always searched) is hidden under an empty tmpfs in this test's private
// mount namespace.
TEST(ClipCheck, FfprobeNotInstalled) {
  if (!test::can_mount()) GTEST_SKIP() << "needs root in a private mount namespace";
  for (const char* dir : {"/opt/homebrew/bin", "/usr/local/bin"})
    if (fs::exists(fs::path(dir) / "ffprobe")) GTEST_SKIP() << "ffprobe in " << dir;
  TempDir empty;
  ClipCheck check;
  {
    PathGuard p(empty.path().string());
    ASSERT_EQ(::mount("tmpfs", "/usr/bin", "tmpfs", 0, "size=64k"), 0);
    check = clip_check("/card", std::vector<FileEntry>{{"A.MOV", 1, 0, 0}, {"b.mxf", 1, 0, 0}});
    ASSERT_EQ(::umount2("/usr/bin", MNT_DETACH), 0);
  }
  EXPECT_TRUE(check.clips.empty());
  EXPECT_EQ(check.notes, std::vector<std::string>{std::string(kNoFfprobeNote)});
  EXPECT_EQ(kNoFfprobeNote,
            "ffprobe not installed, clips were not opened (install ffmpeg to add the clip check)");
}

}  // namespace
}  // namespace tirn
