/*
 * Checks which camera detect_camera names for a card root, by building small folder trees in a
 * fresh temporary folder and comparing the result with the expected name or std::nullopt for no
 * match. The same suite checks the locale-free case mapping of to_upper and to_lower, the limit on
 * how many root entries are looked at, and what a missing root gives. It also checks that the
 * probe command "detect" reports the same names as the function.
 */
#include <gtest/gtest.h>

#include "detect.h"
#include "fixtures.h"
#include "util.h"

namespace tirn {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

// Entries ending in "/" are folders, the rest files.
void make_tree(const fs::path& root, const std::vector<std::string>& entries) {
  // A trailing "/" makes every folder on the path; any other entry is written as an empty file.
  for (const auto& e : entries) {
    if (e.ends_with('/'))
      fs::create_directories(root / e);
    else
      test::write_file(root / e, "");
  }
}

TEST(DetectCamera, RuleTable) {
  struct Case {
    std::vector<std::string> tree;
    CameraKind kind;
  } cases[] = {
      {{"XDROOT/", "DCIM/100GOPRO/"}, "Sony"},
      {{"PRIVATE/M4ROOT/"}, "Sony"},
      {{"PRIVATE/M4ROOT"}, "Sony"},  // a file counts too
      {{"PRIVATE/AVCHD/"}, std::nullopt},
      {{"PRIVATE/AVCHD/", "clip.MP4"}, "Camera"},
      {{"CONTENTS/"}, "Canon"},
      {{"crm/"}, "Canon"},
      {{"A001.RDM/"}, "RED"},
      {{"a001r1ab/"}, "ARRI"},
      {{"A001R1AB/"}, "ARRI"},
      {{"A001R1ABCD/"}, std::nullopt},
      {{"A01R1AB/"}, std::nullopt},
      {{"A001R1/"}, std::nullopt},
      {{"A001RA_B/"}, std::nullopt},
      {{"A001R1AB\n/"}, std::nullopt},  // the whole name must match
      {{"A\u0661\u0662\u0663R1AB/"}, "ARRI"},  // Arabic-Indic digits are decimal digits
      {{"A001R1A\u0661/"}, std::nullopt},      // but not after the R
      {{"clip.braw"}, "Blackmagic"},
      {{"DCIM/100GOPRO/"}, "GoPro"},
      {{"dcim/100gopro/"}, "GoPro"},
      {{"DCIM/100MEDIA/"}, "DJI"},
      {{"DCIM/DJI_001/"}, "DJI"},
      {{"DCIM/100CANON/"}, "Camera"},
      {{"DCIM/"}, "Camera"},
      {{"DCIM"}, "Camera"},  // a file that cannot be listed
      {{"clip.wav"}, "Sound"},
      {{"clip.wav", "DCIM/100CANON/"}, "Camera"},
      {{"SOUND/"}, "Sound"},
      {{"Sound_01/"}, "Sound"},
      {{"SOUNDS/"}, std::nullopt},
      {{"clip.mxf"}, "Camera"},
      {{"clip.mov"}, "Camera"},
      {{"clip.mp4"}, "Camera"},
      {{"notes.txt", "clip.mkv"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Each case gets its own empty root, so no entry from an earlier case can change the result.
    TempDir root;
    make_tree(root.path(), c.tree);
    std::string label;
    // The tree's entries, space-separated, mark which case failed; an empty tree gives an empty
    // label.
    for (const auto& e : c.tree) label += e + " ";
    EXPECT_EQ(detect_camera(root.path()), c.kind) << label;
  }
}

TEST(UnicodeCase, FullMappingWithoutLocale) {
  // Full mapping can lengthen a string: the one code point of ß becomes "SS".
  EXPECT_EQ(to_upper("stra\u00DFe.wav"), "STRASSE.WAV");
  EXPECT_EQ(to_upper("\uFB00"), "FF");  // the ff ligature
  EXPECT_EQ(to_upper("i"), "I");
  EXPECT_EQ(to_lower("\u00C0\u00C9\u00CE"), "\u00E0\u00E9\u00EE");
  EXPECT_EQ(to_lower("\u0130"), "i\u0307");  // capital I with dot above
  EXPECT_EQ(to_lower("EXFAT"), "exfat");
  // The invalid byte 0xFF comes back as U+FFFD, while valid letters are still mapped.
  EXPECT_EQ(to_upper("a\xFF"), "A\uFFFD");
  EXPECT_EQ(to_upper(""), "");
}

TEST(DetectCamera, LowerCasePrivateOnCaseSensitiveDisk) {
  // The capitalised lookup fails here, so the later rules decide.
  TempDir root;
  make_tree(root.path(), {"private/M4ROOT/", "DCIM/100MEDIA/"});
  EXPECT_EQ(detect_camera(root.path()), "DJI");
}

TEST(DetectCamera, EntryCountBoundary) {
  TempDir root;
  test::write_file(root / "A001.mov", "");
  // A001.mov plus f1 to f398 makes 399 entries, which is still within the limit.
  for (int i = 1; i < 399; ++i) test::write_file(root / ("f" + std::to_string(i)), "");
  EXPECT_EQ(detect_camera(root.path()), "Camera");  // 399 entries
  // The 400th entry makes detection give up, even though A001.mov still matches.
  test::write_file(root / "f399", "");
  EXPECT_EQ(detect_camera(root.path()), std::nullopt);  // 400 entries
}

TEST(DetectCamera, UnreadableRootAndProbe) {
  EXPECT_EQ(detect_camera("/nonexistent/tirn-detect"), std::nullopt);

  TempDir root;
  make_tree(root.path(), {"XDROOT/"});
  // run_probe runs detection in a separate process, and its result is read back from the output.
  auto run = test::run_probe({"detect", root.path().string()});
  ASSERT_EQ(run.status, 0) << run.raw;
  EXPECT_EQ(*run.result(), "Sony");
  // The XDROOT folder on its own holds nothing that matches, so the probe reports null rather than
  // failing.
  auto none = test::run_probe({"detect", (root / "XDROOT").string()});
  ASSERT_EQ(none.status, 0) << none.raw;
  EXPECT_TRUE(none.result()->is_null());
}

}  // namespace
}  // namespace tirn
