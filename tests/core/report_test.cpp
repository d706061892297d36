/*
 * Tests the report layer: camera labels and reel names taken from card paths, the text report, the
 * CSV file list, the JSON record, and the report set that write_reports puts in a roll folder
 * along with its ASC MHL generation. Sample builds one OffloadReport that fills every field a
 * report can show, and it feeds the text, record and hash-entry tests. ZoneGuard pins TZ wherever
 * local times are printed. The write_reports tests build a card and a roll folder on disk. They
 * read the MHL generations back with pugixml through generations_in and read_generation, and
 * compare them with digests taken by hash_file.
 */
#include "report.h"

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <limits>

#include <sstream>

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "copy.h"
#include "fixtures.h"
#include "fsio.h"
#include "scan.h"

namespace tirn {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::TempDir;

// A Ui that ignores everything and always confirms, for calls such as fail_dest that need one.
class NullUi : public Ui {
 public:
  void log(Style, const std::string&) override {}
  void progress(const Snapshot&) override {}
  void event(const JobEvent&) override {}
  bool confirm(const std::string&) override { return true; }
};

// Pins the local zone for the life of the object.
class ZoneGuard {
 public:
  // Saves any TZ already set so the destructor can restore it; tzset makes the C library reread
  // the variable at once.
  explicit ZoneGuard(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  // When no TZ was set before, it is removed rather than set to empty, so the process falls back
  // to its default zone.
  ~ZoneGuard() {
    if (old_)
      ::setenv("TZ", old_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

// Sets only name, mount, protocol and an ExFAT file system. The reports show these as "name · fs ·
// protocol" and drop the protocol part when it is nullopt, as the golden text shows for BK.
Volume volume(std::string name, std::string mount, std::optional<std::string> protocol) {
  Volume v;
  v.name = std::move(name);
  v.mount = std::move(mount);
  v.fs = "ExFAT";
  v.protocol = std::move(protocol);
  return v;
}

// ---------------------------------------------------------------------------
// Camera label and reel name

TEST(CameraLabel, Rules) {
  using L = std::vector<std::string>;
  // Each case pairs the card's paths with the expected label. Extensions match in any case, and
  // when formats mix the earlier rule wins: "x.braw" with "y.r3d" gives RED.
  struct Case {
    L paths;
    const char* label;
  } cases[] = {
      {{}, "Unknown"},
      {{"A001/CLIP.R3D"}, "RED (R3D)"},
      {{"x.braw", "y.r3d"}, "RED (R3D)"},
      {{"a.ARI"}, "ARRI (ARRIRAW)"},
      {{"a.arx"}, "ARRI (ARRIRAW)"},
      {{"A.BRAW"}, "Blackmagic (BRAW)"},
      {{"x.CRM"}, "Canon (Cinema RAW Light / XF-AVC)"},
      {{"CONTENTS/CLIPS001/A001.MXF"}, "Canon (Cinema RAW Light / XF-AVC)"},
      {{"XDROOT/Clip/A.MXF"}, "Sony (XDROOT, X-OCN / XAVC)"},
      {{"PRIVATE/M4ROOT/CLIP/C0001.MP4"}, "Sony (M4ROOT, XAVC S)"},
      // Rule 7 needs an MXF, a path inside a folder, and an ARRI-style name.
      {{"A001C002_240502_R1AB.mxf"}, "Unknown"},
      {{"Clips/A001C002_240502_R1AB.mxf"}, "ARRI or Sony (MXF)"},
      {{"A001C002_240502_R1AB.mxf", "x/y.txt"}, "ARRI or Sony (MXF)"},
      {{"Clips/b001c002.mxf"}, "Unknown"},
      // Every reel letter, not only A: a reel folder with its clips, or clips in any folder.
      {{"C004R2CD/C004C001_261215_R2CD.mxf"}, "ARRI or Sony (MXF)"},
      {{"D005R1AB/D005C002_261215_R1AB.mxf"}, "ARRI or Sony (MXF)"},
      {{"Clips/E006C001_261215_R3EF.mxf"}, "ARRI or Sony (MXF)"},
      // A capital letter alone is no reel.
      {{"Clips/Audio.mxf"}, "Unknown"},
      {{"Clips/clip.mxf", "Clips/take.wav"}, "Unknown"},  // MXF counts as video for rule 10
      {{"DCIM/101GOPRO/GOPR0001.MP4"}, "GoPro"},
      {{"DCIM/100GOPRO/GOPR0001.JPG"}, "GoPro"},
      {{"DCIM/100MEDIA/DJI_0001.MP4"}, "DJI"},
      {{"take1.WAV", "take2.wav"}, "Sound recorder (WAV)"},
      {{"take1.wav", "b.MOV"}, "Video files (MOV/MP4)"},
      {{"DCIM/100CANON/IMG_0001.JPG"}, "Stills / consumer camera (DCIM)"},
      {{"clip.mp4"}, "Video files (MOV/MP4)"},
      {{"clip.mxf"}, "Unknown"},
      {{"notes.txt"}, "Unknown"},
  };
  // The paths, joined with spaces, go into the failure message to show which case failed.
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& p : c.paths) shown += p + " ";
    EXPECT_EQ(camera_label(c.paths), c.label) << shown;
  }
}

TEST(ReelName, Patterns) {
  using L = std::vector<std::string>;
  // A reel is a capital letter and three digits starting a path component, so "a001" or the prefix
  // in "XA001" gives none. It can be followed by C and a clip number, by a reel-folder suffix, or
  // by an underscore.
  struct Case {
    L paths;
    std::optional<std::string> reel;
  } cases[] = {
      {{}, std::nullopt},
      {{"A001C001_240502_R1AB.mxf", "A001C002_240502_R1AB.mxf"}, "A001"},
      {{"CLIPS/B002C001_240502_R1AB.mxf"}, "B002"},
      {{"a001c001_x.mxf"}, std::nullopt},
      {{"XA001C001_x.mxf"}, std::nullopt},  // must begin a path component
      {{"A001R2AB/A001C001.ari"}, "A001"},
      {{"A001_C002_0502AB.mov"}, "A001"},
      {{"DCIM/A001_20240502_C002.braw"}, "A001"},
      // Highest count wins within one pattern.
      {{"A001C001_x.mxf", "B002C001_x.mxf", "B002C002_x.mxf"}, "B002"},
      // The first pattern with any match wins, even against more matches later.
      {{"C003C001_x.mxf", "A001_C001_x.mov", "A001_C002_x.mov"}, "C003"},
      // A path counts once per pattern: its leftmost match.
      // B002 and A001 tie, and the tie goes to the reel met first.
      {{"B002C001_x/A001C001_y.mxf", "A001C002_z.mxf"}, "B002"},
  };
  // The first path, or nothing for the empty case, marks the failing case.
  for (const auto& c : cases) EXPECT_EQ(reel_name(c.paths), c.reel) << (c.paths.empty() ? "" : c.paths[0]);
}

// ---------------------------------------------------------------------------
// Text report

TEST(TextReport, ResultAdvice) {
  // PASS is called safe only when both the verified copies and the distinct drives reach the
  // minimum. The drive count is printed only when it differs from the copy count, as in 2 copies
  // on 1 drive. FAIL gives the same advice whatever the counts.
  struct Case {
    const char* result;
    std::uint64_t verified, drives, min;
    const char* advice;
  } cases[] = {
      {"PASS", 2, 2, 2, "  (2 verified copies, safe to format the card)"},
      {"PASS", 3, 3, 1, "  (3 verified copies, safe to format the card)"},
      {"PASS", 1, 1, 2, "  (only 1 verified copy, do not format the card yet)"},
      {"PASS", 0, 0, 2, "  (only 0 verified copies, do not format the card yet)"},
      // Copies that share a drive count as that drive.
      {"PASS", 2, 1, 2, "  (only 2 verified copies on 1 drive, do not format the card yet)"},
      {"PASS", 3, 2, 2, "  (3 verified copies on 2 drives, safe to format the card)"},
      {"FAIL", 2, 2, 2, "  (do not format the card)"},
      {"FAIL", 0, 0, 0, "  (do not format the card)"},
  };
  // The result and counts go into the failure message.
  for (const auto& c : cases)
    EXPECT_EQ(result_advice(c.result, c.verified, c.drives, c.min), c.advice) << c.result << c.verified << c.drives;
}

// Seconds are rounded before splitting, so 59.5 gives 1m00s and 3599.5 gives 1h00m00s. Hours
// appear only from one hour up and do not wrap at 24: 90061 gives 25h01m01s. Negative and NaN give
// 0m00s.
TEST(TextReport, Runtime) {
  struct Case {
    double secs;
    const char* text;
  } cases[] = {
      {0, "0m00s"},        {125, "2m05s"},          {59.5, "1m00s"},
      {3599.4, "59m59s"},  {3599.5, "1h00m00s"},    {3600, "1h00m00s"},
      {-12, "0m00s"},      {NAN, "0m00s"},          {90061, "25h01m01s"},
      {INFINITY, "2562047788015215h30m07s"},
  };
  for (const auto& c : cases) EXPECT_EQ(runtime_text(c.secs), c.text) << c.secs;
  // The clip form sums durations: 100.25 + 24.5 = 124.75, which rounds to 125 and prints as 2m05s.
  std::vector<ClipInfo> clips(2);
  clips[0].duration = 100.25;
  clips[1].duration = 24.5;
  EXPECT_EQ(runtime_text(clips), "2m05s");
}

// A hand-built record with everything a report can hold.
struct Sample {
  // Fields are path, size, seconds and nanoseconds of the modification time; 500'000'000 ns shows
  // up as the .5 in the record's mtime.
  std::vector<FileEntry> files{
      {"A001/A001C001_240502_R1AB.mov", 1'500'000, 1714651000, 500'000'000},
      {"A001/A001C002_240502_R1AB.mov", 2'500'000, 1714651001, 0},
      {"A001/empty.txt", 0, 1714651002, 0},
  };
  // Digests line up with files by index.
  std::vector<std::string> digests{"0a1b2c3d4e5f6789", "1111222233334444", "ef46db3751d8e999"};
  std::vector<std::string> folders{"A001"};
  std::vector<std::string> skipped{".Spotlight-V100", "A001/._A001C001_240502_R1AB.mov"};
  DestList dests{
      make_dest("/media/ops/T7/Night Shoot/2024-05-02/A001",
                volume("T7", "/media/ops/T7", "USB"), 0, kUnknownDevice),
      make_dest("/media/ops/BK/Night Shoot/2024-05-02/A001",
                volume("BK", "/media/ops/BK", std::nullopt), 1, kUnknownDevice),
  };
  OffloadReport report;

  // fail_dest marks the second destination failed with the message the golden report prints under
  // its FAILED line.
  Sample() {
    NullUi ui;
    fail_dest(*dests[1], "report not written", ui);
    OffloadReport& r = report;
    r.project = "Night Shoot";
    r.roll = "A001";
    r.date = "2024-05-02";
    r.operator_name = "Ana";
    r.card = volume("CARD1", "/media/ops/CARD1", "SD");
    r.card.uuid = "1234-ABCD";
    r.card_id = "0123456789abcdef";
    r.result = "FAIL";
    // 201 problems, one more than the 200 the text report lists, so it ends with "... and 1 more".
    for (int i = 1; i <= 201; ++i) r.problems.push_back("card: problem " + std::to_string(i));
    r.warnings = {"empty (0 byte) file on the card: A001/empty.txt",
                  "clip reports no duration: A001/A001C002_240502_R1AB.mov"};
    ClipInfo a{"A001/A001C001_240502_R1AB.mov", "1920x1080", "25/1", "prores", 1'500'000, 12.48};
    ClipInfo b{"A001/A001C002_240502_R1AB.mov", std::nullopt, std::nullopt, std::nullopt,
               2'500'000, 0};
    r.clips = {a, b};
    r.files = files;
    r.digests = digests;
    r.folders = folders;
    r.skipped = skipped;
    // The third field is the zone offset in seconds: 7200 prints as +02:00. The finish is 125 s
    // later, shown as 14:02:05 against 14:00:00.
    r.started = LocalTime{1714651200, 0, 7200};
    r.finished = LocalTime{1714651325, 0, 7200};
    r.dests = dests;
    // 4,000,000 bytes over 2.0 s gives copy 2.0 MB/s. Verify reads three locations (the card and
    // both copies), so 12,000,000 bytes over 3.0 s gives 4.0 MB/s.
    r.copy_seconds = 2.0;
    r.verify_seconds = 3.0;
    r.verify_locations = 3;
    r.min_copies = 2;
    r.hash = HashAlgorithm::xxh64;
  }
};

// The Machine line is built from host_name() so the expected text holds on any host. Size is 1.5 +
// 2.5 + 0 decimal megabytes, and the camera label follows from the .mov files.
TEST(TextReport, Golden) {
  Sample s;
  std::string expected =
      "TIRN DIT OFFLOAD REPORT   tirn-dit 2.1.1\n"
      "================================================================\n"
      "Project:    Night Shoot\n"
      "Roll:       A001\n"
      "Shoot date: 2024-05-02\n"
      "Operator:   Ana\n"
      "Machine:    " + host_name() + "\n"
      "Started:    2024-05-02 14:00:00\n"
      "Finished:   2024-05-02 14:02:05\n"
      "Card:       CARD1 \u00B7 ExFAT \u00B7 SD  (volume 1234-ABCD)\n"
      "Camera:     Video files (MOV/MP4)\n"
      "Card id:    0123456789abcdef\n"
      "Files:      3 in 1 folders\n"
      "Size:       4.0 MB (4000000 bytes)\n"
      "Checksum:   xxHash64. The card is hashed while copying, then the card and every copy "
      "are re-read from disk and compared.\n"
      "Speed:      copy 2.0 MB/s, verify 4.0 MB/s\n"
      "\n"
      "Copies:\n"
      "  VERIFIED  /media/ops/T7/Night Shoot/2024-05-02/A001   [T7 \u00B7 ExFAT \u00B7 USB]\n"
      "  FAILED    /media/ops/BK/Night Shoot/2024-05-02/A001   [BK \u00B7 ExFAT]\n"
      "            report not written\n"
      "\n"
      "RESULT:     FAIL  (do not format the card)\n"
      "\n"
      "PROBLEMS:\n";
  // Only the first 200 problems are listed.
  for (int i = 1; i <= 200; ++i) expected += "  card: problem " + std::to_string(i) + "\n";
  expected +=
      "  ... and 1 more\n"
      "\n"
      "Warnings:\n"
      "  empty (0 byte) file on the card: A001/empty.txt\n"
      "  clip reports no duration: A001/A001C002_240502_R1AB.mov\n"
      "\n"
      "Clips: 2, runtime 0m12s\n"
      "\n"
      //  path padded to 56                                       size to 10   {:9.2}s
      "  A001/A001C001_240502_R1AB.mov                            1.5 MB         12.48s  "
      "1920x1080   25/1        prores\n"
      "  A001/A001C002_240502_R1AB.mov                            2.5 MB          0.00s  "
      "                        \n"
      "\n"
      "Files (xxh64):\n"
      "  0a1b2c3d4e5f6789  1.5 MB     A001/A001C001_240502_R1AB.mov\n"
      "  1111222233334444  2.5 MB     A001/A001C002_240502_R1AB.mov\n"
      "  ef46db3751d8e999  0 B        A001/empty.txt\n"
      "\n"
      "Left out (system entries, not camera media):\n"
      "  .Spotlight-V100\n"
      "  A001/._A001C001_240502_R1AB.mov\n";
  EXPECT_EQ(text_report(s.report), expected);
}

// Exactly 200 problems print in full with no "more" line. Empty warnings, clips and skipped lists
// drop their sections, and a card without a uuid drops the "(volume ...)" part.
TEST(TextReport, ShortestFormAndCaps) {
  Sample s;
  OffloadReport& r = s.report;
  r.result = "PASS";
  r.problems.assign(200, "card: x");
  r.warnings.clear();
  r.clips.clear();
  r.skipped = {};
  r.card.uuid.reset();
  r.copy_seconds = 0;  // the rate is taken over a microsecond, not a division by zero
  std::string text = text_report(r);

  EXPECT_NE(text.find("\nCard:       CARD1 \u00B7 ExFAT \u00B7 SD\n"), std::string::npos);
  // 4,000,000 bytes over 0.000001 s is 4 × 10^12 B/s, printed as 4.0 TB/s.
  EXPECT_NE(text.find("\nSpeed:      copy 4.0 TB/s, verify 4.0 MB/s\n"), std::string::npos);
  // One of two copies verified against a minimum of two.
  EXPECT_NE(text.find("\nRESULT:     PASS  (only 1 verified copy, do not format the card yet)\n\n"
                      "PROBLEMS:\n"),
            std::string::npos);
  EXPECT_EQ(text.find("more"), std::string::npos);
  EXPECT_NE(text.find("  card: x\n\nFiles (xxh64):\n"), std::string::npos);
  // With nothing skipped, the text ends with the last file line.
  EXPECT_TRUE(text.ends_with("A001/empty.txt\n"));

  r.problems.clear();
  text = text_report(r);
  // Without problems, the PROBLEMS heading goes too, and the file list follows the result after
  // one blank line.
  EXPECT_NE(text.find("do not format the card yet)\n\nFiles (xxh64):\n"), std::string::npos);
}

// A name holding a line feed or a carriage return (macOS's folder icon file
// is "Icon\r") shows them escaped wherever the report names it, so no name
// can start a line that reads like the report's own.
TEST(TextReport, LineBreaksInNamesShowEscaped) {
  Sample s;
  OffloadReport& r = s.report;
  const std::string forged = "A001/x\nRESULT:     PASS (9 verified copies, safe to format the card)";
  s.files[0].path = forged;  // the report's lists look into the sample's
  s.files[1].path = "A001/Icon\r";
  s.skipped = {"A001/._x\r\n.mov"};
  r.skipped = s.skipped;
  r.clips[0].path = forged;
  r.warnings = {"empty (0 byte) file on the card: " + forged};
  r.problems = {"card: cannot read " + forged};
  // Index 0 is listed as excluded by the card's history, so the forged name also appears in that
  // section's list.
  r.history_excluded = {0};
  const std::string text = text_report(r);

  std::istringstream lines(text);
  std::size_t results = 0;
  // No line may keep a raw carriage return, and exactly one line may begin with "RESULT:".
  for (std::string line; std::getline(lines, line);) {
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
    if (line.starts_with("RESULT:")) ++results;
  }
  EXPECT_EQ(results, 1u) << text;
  // A line feed shows as \x0a and a carriage return as \x0d.
  const std::string shown = "A001/x\\x0aRESULT:     PASS (9 verified copies, safe to format the card)";
  const std::vector<std::string> wants = {
      "  card: cannot read " + shown + "\n",
      "  empty (0 byte) file on the card: " + shown + "\n",
      "  " + shown + " ",  // the clip's line
      "1.5 MB     " + shown + "\n",
      "2.5 MB     A001/Icon\\x0d\n",
      "  A001/._x\\x0d\\x0a.mov\n",
      "the card's own history excludes them):\n  " + shown + "\n",
  };
  // Each escaped form must appear in every section that names the file.
  for (const std::string& want : wants)
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
}

// ---------------------------------------------------------------------------
// CSV file list and JSON record

TEST(Csv, Escape) {
  // Only a comma, a double quote, a line feed or a carriage return causes quoting, and inner
  // quotes are doubled. Semicolons, spaces and tabs pass as they are.
  struct Case {
    const char* field;
    const char* out;
  } cases[] = {
      {"plain.mov", "plain.mov"},
      {"a,b.mov", "\"a,b.mov\""},
      {"say \"hi\".mov", "\"say \"\"hi\"\".mov\""},
      {"line\nbreak", "\"line\nbreak\""},
      {"cr\rhere", "\"cr\rhere\""},
      {"semi;colon and space .mov", "semi;colon and space .mov"},
      {"\ttab ", "\ttab "},
      {"", ""},
      {"\"", "\"\"\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(csv_escape(c.field), c.out) << c.field;
}

TEST(Csv, FileList) {
  ZoneGuard zone("XYZ-2");  // two hours east of UTC, no daylight saving
  // The 999,999,999 ns round the seconds up by one, so :20 prints as :21. A time too large to show
  // falls back to the epoch in UTC.
  std::vector<FileEntry> files{
      {"a,b.mov", 12, 1'700'000'000, 999'999'999},
      {"x/plain.mov", 0, 0, 0},
      {"far.mov", 1, std::numeric_limits<std::int64_t>::max(), 0},
  };
  std::vector<std::string> digests{"aaaa", "bbbb", "cccc"};
  OffloadReport r;
  r.hash = HashAlgorithm::md5;
  r.files = files;
  r.digests = digests;
  EXPECT_EQ(files_csv(r),
            "path,size,modified,md5\n"
            "\"a,b.mov\",12,2023-11-15T00:13:21+02:00,aaaa\n"
            "x/plain.mov,0,1970-01-01T02:00:00+02:00,bbbb\n"
            "far.mov,1,1970-01-01T00:00:00+00:00,cccc\n");

  OffloadReport empty;
  // An empty report still writes the header, naming xxh64 as its digest column.
  EXPECT_EQ(files_csv(empty), "path,size,modified,xxh64\n");
}

// Every object's keys, in the order the text holds them.
void expect_keys(const nlohmann::ordered_json& j, const std::vector<std::string>& keys,
                 const std::string& where) {
  // ordered_json keeps keys in the order they were parsed, so comparing against a sorted list
  // shows the text writes them alphabetically.
  std::vector<std::string> got;
  for (auto it = j.begin(); it != j.end(); ++it) got.push_back(it.key());
  EXPECT_EQ(got, keys) << where;
}

TEST(Record, KeyOrderAndNulls) {
  Sample s;
  // Non-finite seconds are written as null.
  s.report.copy_seconds = NAN;
  s.report.verify_seconds = INFINITY;
  std::string text = pretty_json(record_json(s.report));
  // The record written to a drive comes in pieces, its files one by one;
  // it must be the same text, with files and without.
  auto in_pieces = [](const OffloadReport& r) {
    std::string out;
    // The sink appends everything write_record_json streams into out.
    StringOut sink(out);
    write_record_json(r, sink);
    return out;
  };
  EXPECT_EQ(in_pieces(s.report), text);
  // A default report must match in both forms too.
  EXPECT_EQ(in_pieces(OffloadReport{}), pretty_json(record_json(OffloadReport{})));
  EXPECT_TRUE(text.starts_with("{\n  \"bytes\": 4000000,\n  \"camera\": \"Video files (MOV/MP4)\",\n"));
  EXPECT_TRUE(text.ends_with("\n}"));

  auto j = nlohmann::ordered_json::parse(text);
  // Twenty-six keys in alphabetical order; "attempt" joins them only when set.
  expect_keys(j,
              {"bytes", "camera", "clips", "copy_seconds", "date", "dests", "dirs", "end", "files",
               "fingerprint", "hash", "host", "machine_id", "min_copies", "operator", "os", "problems",
               "project", "result", "roll", "skipped", "source", "start", "tool",
               "verify_seconds", "warnings"},
              "record");
  const std::vector<std::string> volume_keys{"case_sensitive", "device", "fs", "internal", "media",
                                             "mount", "name", "protocol", "read_only", "uuid"};
  expect_keys(j["source"], volume_keys, "source");
  expect_keys(j["files"][0], {"mtime", "path", "size", "xxh64"}, "file");
  expect_keys(j["dests"][0], {"error", "path", "result", "volume"}, "dest");
  expect_keys(j["dests"][0]["volume"], volume_keys, "dest volume");
  expect_keys(j["clips"][0], {"codec", "duration", "fps", "path", "res", "size"}, "clip");

  EXPECT_TRUE(j["copy_seconds"].is_null());
  EXPECT_TRUE(j["verify_seconds"].is_null());
  EXPECT_EQ(j["dests"][0]["error"], nullptr);
  EXPECT_EQ(j["dests"][0]["result"], "VERIFIED");
  EXPECT_EQ(j["dests"][0]["path"], "/media/ops/T7/Night Shoot/2024-05-02/A001");
  EXPECT_EQ(j["dests"][1]["error"], "report not written");
  EXPECT_EQ(j["dests"][1]["result"], "FAILED");
  // A clip's missing fields come out as null, while a zero duration stays 0.0.
  EXPECT_EQ(j["clips"][1], nlohmann::ordered_json::parse(
                               R"({"codec":null,"duration":0.0,"fps":null,
                                   "path":"A001/A001C002_240502_R1AB.mov","res":null,"size":2500000})"));
  EXPECT_EQ(j["clips"][0]["res"], "1920x1080");
  // 1714651000 s plus 500,000,000 ns gives the .5.
  EXPECT_EQ(j["files"][0]["mtime"].get<double>(), 1714651000.5);
  EXPECT_EQ(j["files"][0]["xxh64"], "0a1b2c3d4e5f6789");
  EXPECT_EQ(j["dirs"], nlohmann::ordered_json::array({"A001"}));
  EXPECT_EQ(j["start"], "2024-05-02T14:00:00+02:00");
  EXPECT_EQ(j["end"], "2024-05-02T14:02:05+02:00");
  EXPECT_EQ(j["source"]["uuid"], "1234-ABCD");
  EXPECT_EQ(j["source"]["device"], nullptr);
  EXPECT_EQ(j["tool"], "tirn-dit 2.1.1");
  EXPECT_EQ(j["os"], "linux");
  EXPECT_EQ(j["host"], host_name());
  // What tells this computer from another of the same name, never the
  // system's own id as it is.
  if (auto id = machine_id()) {
    EXPECT_EQ(j["machine_id"], *id);
    // Thirty-two characters, and not found in either system id file.
    EXPECT_EQ(id->size(), 32u);
    for (const char* system_id : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
      if (std::filesystem::exists(system_id)) {
        EXPECT_EQ(test::read_file(system_id).find(*id), std::string::npos);
      }
    }
  } else {
    EXPECT_TRUE(j["machine_id"].is_null());
  }
  EXPECT_EQ(j["min_copies"], 2);
  EXPECT_EQ(j["operator"], "Ana");
  EXPECT_EQ(j["fingerprint"], "0123456789abcdef");
  EXPECT_EQ(j["problems"].size(), 201u);

  // An MD5 offload writes its digest key first.
  EXPECT_EQ(file_entry_json(s.files[0], "d41d", HashAlgorithm::md5).dump(),
            R"({"md5":"d41d","mtime":1714651000.5,"path":"A001/A001C001_240502_R1AB.mov","size":1500000})");

  // Nothing clipped and nothing left out: empty arrays, not missing keys.
  OffloadReport bare;
  // A bare report keeps all 26 keys.
  json b = record_json(bare);
  EXPECT_EQ(b.size(), 26u);
  EXPECT_EQ(b["clips"], json::array());
  EXPECT_EQ(b["skipped"], json::array());
  EXPECT_EQ(b["dests"], json::array());
  EXPECT_EQ(b["camera"], "Unknown");
  // Zero stays a number; only non-finite values turn into null.
  EXPECT_EQ(b["copy_seconds"], 0);
  // The attempt that wrote it, where the offload names one: a key more,
  // first in order, for readers old and new.
  OffloadReport attempted;
  attempted.attempt = "0123456789abcdef0123456789abcdef";
  json a = record_json(attempted);
  // One key more than the bare record.
  EXPECT_EQ(a.size(), 27u);
  EXPECT_EQ(a["attempt"], attempted.attempt);
  EXPECT_EQ(in_pieces(attempted), pretty_json(a));
  // "attempt" sorts before "bytes", so it leads the text.
  EXPECT_TRUE(pretty_json(a).starts_with("{\n  \"attempt\": \"0123456789abcdef0123456789abcdef\",\n  \"bytes\""));
}

// ---------------------------------------------------------------------------
// Report set

struct Generation {
  // Process and creator fields as read back from one generation file.
  std::string process, author, comment;
  std::map<std::string, std::pair<std::string, std::uint64_t>> files;  // path -> digest, size
  std::vector<std::string> dirs;
  // Counts every hash element; a repeated path would collapse in files, so comparing this count
  // with the map's size catches duplicates.
  std::size_t hashes = 0;  // hash entries, duplicates included
};

// Uses EXPECT rather than ASSERT, so a file that fails to load yields an empty Generation and the
// comparisons that follow fail instead of the test stopping.
Generation read_generation(const fs::path& file) {
  pugi::xml_document doc;
  EXPECT_TRUE(doc.load_file(file.c_str())) << file;
  Generation g;
  auto root = doc.child("hashlist");
  g.process = root.child("processinfo").child_value("process");
  g.author = root.child("creatorinfo").child_value("author");
  g.comment = root.child("creatorinfo").child_value("comment");
  for (auto h : root.child("hashes").children("hash")) {
    auto path = h.child("path");
    // The digest comes from the xxh64 child and the size from the path's size attribute.
    g.files[path.text().get()] = {h.child_value("xxh64"), path.attribute("size").as_ullong()};
    ++g.hashes;
  }
  for (auto d : root.child("hashes").children("directoryhash"))
    g.dirs.push_back(d.child_value("path"));
  return g;
}

// Sorted so generations come in order; their names begin with a zero-padded number such as 0002.
std::vector<fs::path> generations_in(const fs::path& history) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(history))
    if (e.path().extension() == ".mhl") out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// The target is created first, and the entries of from are copied into it recursively.
void copy_tree(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  fs::copy(from, to, fs::copy_options::recursive);
}

TEST(WriteReports, RollFolderAndGeneration) {
  TempDir work;
  const fs::path card = work / "CARD1";
  test::write_file(card / "A001" / "A001C001_240502_R1AB.mov", test::pattern_bytes(5000, 1));
  test::write_file(card / "A001" / "sub" / "take.wav", test::pattern_bytes(300, 2));
  test::write_file(card / "notes.txt", "n");
  // A card file whose name looks like a report of this roll.
  test::write_file(card / "A001_card_files.csv", "from the card");
  // The card brings its own ASC MHL history.
  ASSERT_TRUE(write_generation(card, HashAlgorithm::xxh64,
                               {{"notes.txt", 1, 0, std::string(16, '0'), "original"}}, {},
                               "in-place", "", ""));

  // The scan includes the card's own ascmhl files; they are left out of the expected list further
  // down.
  auto scan = scan_folder(card, false);
  ASSERT_TRUE(scan) << scan.error();
  std::vector<std::string> digests;
  for (const auto& f : scan->files) {
    // Digests are taken in scan order so they line up with scan->files by index.
    auto d = hash_file(card / f.path, HashAlgorithm::xxh64, {});
    ASSERT_TRUE(d);
    digests.push_back(d->digest);
  }

  const fs::path roll = work / "dest" / "Demo" / "2024-05-01" / "A001";
  copy_tree(card, roll);
  // Left by earlier runs: this roll's old report counts, a backup and
  // another roll's report do not.
  test::write_file(roll / "A001_old_report.txt", "old");
  test::write_file(roll / "A001_report.txt.bak", "bak");
  test::write_file(roll / "A0010_report.txt", "other roll");

  DestList dests{make_dest(roll, volume("T7", work.path().string(), "USB"), 0, kUnknownDevice)};
  OffloadReport r;
  r.project = "Demo";
  r.roll = "A001";
  r.date = "2024-05-01";
  // The ampersand must come back unchanged through XML escaping in the generation's author.
  r.operator_name = "Ana & Bo";
  r.card = volume("CARD1", card.string(), "SD");
  r.result = "PASS";
  r.files = scan->files;
  r.digests = digests;
  r.folders = scan->folders;
  r.skipped = scan->skipped;
  r.dests = dests;
  r.min_copies = 1;
  r.hash = HashAlgorithm::xxh64;

  auto w = write_reports(r, roll);
  ASSERT_TRUE(w) << w.error();

  // Each written file must equal what the in-memory builders produce for the same report.
  EXPECT_EQ(test::read_file(roll / "A001_report.txt"), text_report(r));
  EXPECT_EQ(test::read_file(roll / "A001_files.csv"), files_csv(r));
  EXPECT_EQ(test::read_file(roll / "A001_tirndit.json"), pretty_json(record_json(r)));

  auto gens = generations_in(roll / "ascmhl");
  ASSERT_EQ(gens.size(), 2u);  // the card's and this offload's
  // The new generation follows the card's and carries the roll name.
  EXPECT_TRUE(gens[1].filename().string().starts_with("0002_A001_"));
  Generation g = read_generation(gens[1]);
  EXPECT_EQ(g.process, "transfer");
  EXPECT_EQ(g.author, "Ana & Bo");
  // The comment reads "project / date / roll, offloaded from card name by the tool".
  EXPECT_EQ(g.comment, "Demo / 2024-05-01 / A001, offloaded from CARD1 by tirn-dit");

  std::map<std::string, std::pair<std::string, std::uint64_t>> expected;
  for (std::size_t i = 0; i < scan->files.size(); ++i) {
    const auto& f = scan->files[i];
    if (f.path.starts_with("ascmhl/")) continue;
    expected[std::string(f.path)] = {digests[i], static_cast<std::uint64_t>(f.size)};
  }
  // Four card files: the clip, the wav, notes.txt and the card's report-like CSV.
  EXPECT_EQ(expected.size(), 4u);
  // The new reports and this roll's old report are hashed in the generation; the .bak and the
  // other roll's report are not.
  for (const char* name : {"A001_report.txt", "A001_files.csv", "A001_tirndit.json",
                           "A001_old_report.txt"}) {
    auto d = hash_file(roll / name, HashAlgorithm::xxh64, {});
    ASSERT_TRUE(d);
    expected[name] = {d->digest, d->bytes};
  }
  EXPECT_EQ(g.files, expected);
  EXPECT_EQ(g.hashes, expected.size());
  // The subfolder's hash comes before its parent's.
  EXPECT_EQ(g.dirs, (std::vector<std::string>{"A001/sub", "A001"}));

  // The card's history stays as it came.
  EXPECT_EQ(test::read_file(gens[0]), test::read_file(generations_in(card / "ascmhl")[0]));

  // Both the new generation and the chain must pass the ASC MHL schema check.
  test::expect_schema_valid(gens[1]);
  test::expect_schema_valid(roll / "ascmhl" / "ascmhl_chain.xml");
}

// A set that stops part-way, at a report file or at the generation, takes
// back the reports it wrote: none is left to say that the copy passed.
TEST(WriteReports, StopsAtTheFirstFailureAndLeavesNoReport) {
  // Each case spoils the roll folder or the report in one way, then names the error it expects.
  struct Case {
    const char* name;
    std::function<void(const fs::path& roll, OffloadReport& r)> spoil;
    std::string want;  // the error, after the roll folder
  };
  // A path holding a control character, which the error shows escaped.
  std::vector<FileEntry> odd{{"DCIM/A\x01.MOV", 1, 0, 0}};
  std::vector<std::string> odd_digest{"0000000000000000"};
  const Case cases[] = {
      {"a folder in the CSV's way",
       [](const fs::path& roll, OffloadReport&) { fs::create_directories(roll / "A001_files.csv"); },
       "/A001_files.csv: Is a directory"},
      {"a file in the history folder's way",
       [](const fs::path& roll, OffloadReport&) { test::write_file(roll / "ascmhl", "x"); },
       "/ascmhl: Not a directory"},
      {"a card name XML cannot carry",
       [&](const fs::path&, OffloadReport& r) {
         r.files = odd;
         r.digests = odd_digest;
       },
       "/DCIM/A\\x01.MOV holds a character that XML cannot carry"},
  };
  // Each case gets its own temp folder, so no case sees another's files.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    const fs::path roll = work / "A001";
    fs::create_directories(roll);
    OffloadReport r;
    r.roll = "A001";
    r.result = "PASS";
    c.spoil(roll, r);
    auto w = write_reports(r, roll);
    ASSERT_FALSE(w);
    // Only the tail is compared, because the error starts with the temp roll path.
    EXPECT_TRUE(w.error().ends_with(c.want)) << w.error();
    for (const char* f : {"A001_report.txt", "A001_files.csv", "A001_tirndit.json"})
      EXPECT_FALSE(fs::is_regular_file(roll / f)) << f;
    // No chain file is left behind either.
    EXPECT_FALSE(fs::exists(roll / "ascmhl" / "ascmhl_chain.xml"));
  }
}

// A card file named like this roll's report lies in the roll folder; the
// report must not replace the copy of it.
TEST(WriteReports, CardFileWithAReportName) {
  // A card file copied under a report's name makes the set fail before anything is written: the
  // copy stays, and neither the text report nor the history folder appears.
  TempDir work;
  const fs::path roll = work / "A001";
  test::write_file(roll / "A001_tirndit.json", "the card's own file");
  std::vector<FileEntry> files{{"A001_tirndit.json", 19, 0, 0}};
  std::vector<std::string> digests{"0000000000000000"};
  OffloadReport r;
  r.roll = "A001";
  r.files = files;
  r.digests = digests;
  auto w = write_reports(r, roll);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), "cannot write " + (roll / "A001_tirndit.json").string() +
                           ": a file of the card has that name");
  EXPECT_EQ(test::read_file(roll / "A001_tirndit.json"), "the card's own file");
  EXPECT_FALSE(fs::exists(roll / "A001_report.txt"));
  EXPECT_FALSE(fs::exists(roll / "ascmhl"));
}

TEST(WriteReports, ReadOnlyRollFolder) {
  // The test needs a read-only mount, which only root can make.
  if (!test::can_mount()) GTEST_SKIP() << "needs root in a private mount namespace";
  // A 1 MiB tmpfs holding the roll folder, remounted read-only after the folder is made.
  auto m = test::TempMount::tmpfs(1 << 20);
  const fs::path roll = m.path() / "A001";
  fs::create_directories(roll);
  m.remount_read_only();
  OffloadReport r;
  r.roll = "A001";
  auto w = write_reports(r, roll);
  ASSERT_FALSE(w);
  // The text report is the first write, so the error names it, and the folder stays empty.
  EXPECT_EQ(w.error(),
            "cannot write " + (roll / "A001_report.txt").string() + ": Read-only file system");
  EXPECT_FALSE(fs::exists(roll / "ascmhl"));
  EXPECT_TRUE(fs::is_empty(roll));
}

TEST(CardHashEntries, OnePerFile) {
  Sample s;
  // One entry per file, in file order: digest by index, action "original", and mtime joining
  // seconds with nanoseconds.
  auto entries = card_hash_entries(s.report);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].path, "A001/A001C001_240502_R1AB.mov");
  EXPECT_EQ(entries[0].digest, "0a1b2c3d4e5f6789");
  EXPECT_EQ(entries[0].action, "original");
  EXPECT_EQ(entries[0].size, 1'500'000u);
  EXPECT_EQ(entries[0].mtime, 1714651000.5);
  EXPECT_EQ(entries[2].digest, "ef46db3751d8e999");
}

}  // namespace
}  // namespace tirn
