// History and day report: golden HTML and CSV from a hand-written ledger,
// the day selection, and the files written (or not) with their failures.
#include "history.h"

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "fsio.h"
#include "ledger.h"
#include "util.h"

namespace tirn {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// Folder of expected outputs and of the hand-written ledger, found from the build's test
// directory; the golden HTML carries the host name "dit <cart>" and the time 2026-05-02 20:00:00,
// which the file-writing test swaps for live values.
const fs::path kGolden = fs::path(TIRN_DESKTOP_TEST_DIR) / "golden";

// Maps entries to their roll names in order, so a day's selection can be compared as a plain list.
std::vector<std::string> rolls(const std::vector<nlohmann::json>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(entry_roll(e));
  return out;
}

// The search resumes after the inserted text, so a replacement that contains the searched text is
// not scanned again: replacing "a" with "aa" in "a" gives "aa" and stops.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// A logs folder of its own for each test, holding the golden ledger.
class DayReport : public ::testing::Test {
 protected:
  // Each test gets its own logs folder through TIRN_DIT_LOGS, so the ledger read and the reports
  // written stay inside the temporary folder.
  void SetUp() override {
    ::setenv("TIRN_DIT_LOGS", logs.path().c_str(), 1);
    write_file(logs / "ledger.jsonl", read_file(kGolden / "ledger.jsonl"));
  }
  // Unset so no later test reads a folder that is deleted along with this fixture.
  void TearDown() override { ::unsetenv("TIRN_DIT_LOGS"); }

  // The open callback only records the path it is given, so the tests can check which file would
  // be shown and that nothing is shown on failure.
  std::expected<std::string, std::string> report(const std::string& day) {
    return write_day_report(day, [this](const std::string& p) { opened.push_back(p); });
  }

  TempDir logs;
  // Every path handed to the open callback, in call order.
  std::vector<std::string> opened;
};

// The text functions get the host and generation time as arguments, so their output can be
// compared byte for byte with the golden files.
TEST(DayReportText, MatchesTheGoldenHtmlAndCsv) {
  const auto entries =
      day_entries(parse_ledger_lines(read_file(kGolden / "ledger.jsonl")), "2026-05-02");
  EXPECT_EQ(day_report_csv(entries), read_file(kGolden / "day_report.csv"));
  EXPECT_EQ(day_report_html(entries, "2026-05-02", "dit <cart>", "2026-05-02 20:00:00"),
            read_file(kGolden / "day_report.html"));
}

TEST(DayReportText, ProjectsCollapseRunsAndFailureWord) {
  // A null project leaves the key out entirely, to show how an entry without a project is listed.
  auto entry = [](const char* project, const char* result) {
    nlohmann::json e = {{"result", result}, {"end_local", "2026-05-02 10:00:00"}};
    if (project) e["project"] = project;
    return e;
  };
  // Cuts from the opening sub div up to, not including, its closing tag.
  auto sub_line = [](const std::string& html) {
    auto at = html.find("<div class=\"sub\">");
    return html.substr(at, html.find("</div>", at) - at);
  };
  auto html = day_report_html({entry("A", "PASS"), entry("A", "PASS"), entry("B", "PASS"),
                               entry("A", "FAIL")},
                              "d", "h", "g");
  // Only neighbouring repeats merge: A, A, B, A becomes "A, B, A". A single FAIL gives the
  // singular word "failure".
  EXPECT_EQ(sub_line(html), "<div class=\"sub\">A, B, A \u00b7 h \u00b7 Tirn DIT 2.1.1");
  EXPECT_NE(html.find("<div><b>1</b>failure</div>"), std::string::npos);

  html = day_report_html({entry("A", "PASS"), entry(nullptr, "PASS"), entry("B", "PASS")}, "d",
                         "h", "g");
  // An entry without a project still takes a slot, empty between its commas; zero failures takes
  // the plural.
  EXPECT_EQ(sub_line(html), "<div class=\"sub\">A, , B \u00b7 h \u00b7 Tirn DIT 2.1.1");
  EXPECT_NE(html.find("<div><b>0</b>failures</div>"), std::string::npos);
}

TEST(DayReportText, DoneTimeAndDroppedCopies) {
  // done_time keeps bytes 11 to 16 of the end time, the hours and minutes of a "YYYY-MM-DD
  // HH:MM:SS" stamp; text that ends before offset 11 gives nothing.
  EXPECT_EQ(done_time("2026-05-02 09:15:30"), "09:15");
  EXPECT_EQ(done_time("2026-05-02 09:15"), "09:15");
  EXPECT_EQ(done_time("2026-05-02"), "");
  EXPECT_EQ(done_time("2026-05-02\xc3\xa9" "09:15:30"), "");  // offset 11 inside a character
  EXPECT_EQ(done_time("2026-05-02 0915\xc3\xa9"), "");        // offset 16 inside a character
  EXPECT_EQ(done_time("2026-05-02 0915\xc3"), "0915\xc3");    // offset 16 is the end
  // Every copy of a listed item is dropped; unlisted items keep their order and their duplicates.
  EXPECT_EQ(drop_listed({"a", "b", "a", "c"}, {"a"}), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(drop_listed({"a", "b", "b"}, {}), (std::vector<std::string>{"a", "b", "b"}));
  EXPECT_EQ(html_item_list({}), "");
  // Item names are escaped before they go into the HTML.
  EXPECT_EQ(html_failed_list({"<x>"}), "<div class=\"x\">FAILED &lt;x&gt;</div>");
}

TEST(DayEntries, SelectsByEndTimePrefixOrShootDate) {
  const auto all = parse_ledger_lines(read_file(kGolden / "ledger.jsonl"));
  ASSERT_EQ(all.size(), 7u);
  // Ended after midnight: in the report of its shoot day and of the day it ended.
  EXPECT_EQ(rolls(day_entries(all, "2026-05-03")), (std::vector<std::string>{"C002", "S001"}));
  EXPECT_EQ(rolls(day_entries(all, "2026-05-02")),
            (std::vector<std::string>{"A001", "B001,2", "C002", "A002", "<R>"}));
  // An empty day selects the whole ledger.
  EXPECT_EQ(day_entries(all, "").size(), all.size());
  EXPECT_TRUE(day_entries(all, "2026-05-04").empty());
  // A day that could name a file outside the report folder matches nothing.
  EXPECT_TRUE(day_entries(all, "2026-05-02/../../x").empty());
  // The explicit length keeps the trailing NUL, so this day differs from "2026-05-02" and must not
  // match it.
  EXPECT_TRUE(day_entries(all, std::string("2026-05-02\0", 11)).empty());
}

TEST_F(DayReport, HistoryIsNewestFirstAndWhole) {
  // Four lines, of which the CRLF line is still read and the array line "[1]" is not an entry, so
  // three entries come back.
  write_file(logs / "ledger.jsonl",
             "{\"roll\":\"A001\",\"extra\":{\"z\":1,\"a\":[2]}}\n{\"roll\":\"A002\"}\r\n"
             "[1]\n{\"roll\":\"A003\",\"result\":\"FAIL\"}\n");
  const auto history = ledger_history();
  // Newest first; nested values are kept whole, and keys print in sorted order because the objects
  // are compared through dump().
  EXPECT_EQ(history.dump(),
            "[{\"result\":\"FAIL\",\"roll\":\"A003\"},{\"roll\":\"A002\"},"
            "{\"extra\":{\"a\":[2],\"z\":1},\"roll\":\"A001\"}]");
  fs::remove(logs / "ledger.jsonl");
  // A missing ledger gives an empty array, not an error.
  EXPECT_EQ(ledger_history(), nlohmann::json::array());
}

// Each offload of a card carries the drives its card was on once it was
// done: two roll folders on one drive are one drive.
TEST_F(DayReport, HistoryCountsTheDrivesOfEachCardSoFar) {
  if (!test::can_mount()) GTEST_SKIP() << "needs a private mount namespace";
  auto backup = test::TempMount::tmpfs(1 << 20);
  auto other = test::TempMount::tmpfs(1 << 20);
  // Makes the roll folder on the given drive and writes a passed ledger line naming that folder
  // and the drive's mount.
  auto line = [](nlohmann::json card, const test::TempMount& drive, const char* roll) {
    const fs::path dir = drive.path() / "Show" / "2026-05-02" / roll;
    fs::create_directories(dir);
    card["result"] = "PASS";
    card["roll"] = roll;
    card["dests"] = {dir.string()};
    card["dest_mounts"] = {drive.path().string()};
    return card.dump() + "\n";
  };
  const nlohmann::json f = {{"fingerprint", "1111111111111111"}, {"legacy_fingerprint", "aaaaaaaaaaaaaaaa"}};
  // This fingerprint equals f's legacy fingerprint, so D002 belongs to the same card as D001 and
  // D003.
  const nlohmann::json f_old = {{"fingerprint", "aaaaaaaaaaaaaaaa"}};  // the same card by its older identity
  const nlohmann::json g = {{"fingerprint", "2222222222222222"}};
  write_file(logs / "ledger.jsonl", line(f, backup, "D001") + line(g, other, "E001") + line(f_old, backup, "D002") +
                                        line(f, other, "D003") + "{\"roll\":\"X001\",\"result\":\"PASS\"}\n");
  std::vector<std::pair<std::string, nlohmann::json>> got;
  // An entry without card_drives reads as null.
  for (const auto& e : ledger_history()) got.emplace_back(e["roll"], e.value("card_drives", nlohmann::json()));
  // D001 is on one drive; D002 adds a second folder on the same backup drive, still 1; D003 adds
  // the other drive, giving 2. E001 is another card, and X001 has no fingerprint, so it gets no
  // count.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, nlohmann::json>>{
                     {"X001", nullptr}, {"D003", 2}, {"D002", 1}, {"E001", 1}, {"D001", 1}}));
}

// The history asks about every copy's drive within the stall limit: a
// drive that stopped answering holds it up no longer, and its copy counts
// by what the ledger recorded of it (what named its drive).
TEST_F(DayReport, HistoryWaitsForNoDriveThatStoppedAnswering) {
  if (!test::FaultMount::available()) GTEST_SKIP() << "needs root in a private mount namespace, /dev/fuse and libfuse3";
  auto back = test::TempMount::tmpfs(1 << 20);
  auto other = test::TempMount::tmpfs(1 << 20);
  // The fault mount sits over the first tmpfs; the ledger names its path, so asking about that
  // copy reaches the mount that will hang.
  test::FaultMount hung(back.path());
  fs::create_directories(back.path() / "D001");
  fs::create_directories(other.path() / "D001");
  // Only the hung copy has a recorded drive identity; the second copy's list is empty, so it must
  // be counted by asking its drive.
  nlohmann::json line = {{"fingerprint", "1111111111111111"}, {"result", "PASS"}, {"roll", "D001"},
                         {"dests", {(hung.path() / "D001").string(), (other.path() / "D001").string()}},
                         {"dest_mounts", {hung.path().string(), other.path().string()}},
                         {"dest_drives", {{"uuid 0e1b7a52-hung"}, nlohmann::json::array()}}};
  write_file(logs / "ledger.jsonl", line.dump() + "\n");
  ::setenv("TIRN_DIT_STALL_SECS", "1", 1);
  hung.hang_now();
  // Gives no value if the history has not come back within 60 seconds.
  auto history = test::returns_within(std::chrono::seconds(60), [] { return ledger_history(); });
  // Released before the assertions, so a failing ASSERT cannot return with the mount still
  // hanging.
  hung.tear_down();
  ::unsetenv("TIRN_DIT_STALL_SECS");
  ASSERT_TRUE(history.has_value()) << "the history waited for the drive that stopped answering";
  ASSERT_EQ(history->size(), 1u);
  // The hung copy counts by its recorded drive and the answering one by its own drive: 2.
  EXPECT_EQ((*history)[0]["card_drives"], 2) << history->dump();
}

TEST_F(DayReport, WritesBothFilesOpensTheHtmlAndReplacesThemNextTime) {
  const fs::path html = logs / "day-reports" / "tirn-dit_2026-05-02.html";
  const fs::path csv = logs / "day-reports" / "tirn-dit_2026-05-02.csv";
  // Earlier reports exist, so the test shows they are replaced, not kept.
  write_file(html, "old");
  write_file(csv, "old");

  auto r = report("2026-05-02");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, display_path(html));
  EXPECT_EQ(opened, std::vector<std::string>{*r});
  EXPECT_EQ(read_file(csv), read_file(kGolden / "day_report.csv"));

  // The golden document, with this computer's name and the time it was made.
  const std::string written = read_file(html);
  std::smatch m;
  // Captures the generation time actually written, which the expected text then takes in place of
  // the golden time.
  ASSERT_TRUE(std::regex_search(written, m, std::regex("Generated (\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d) on")));
  std::string want = read_file(kGolden / "day_report.html");
  want = replace_all(want, "2026-05-02 20:00:00", m[1].str());
  want = replace_all(want, "dit &lt;cart&gt;", escape_xml(host_name()));
  EXPECT_EQ(written, want);
  // Only the two reports remain: no temporary file is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(logs / "day-reports"), fs::directory_iterator()), 2);
}

TEST_F(DayReport, EmptyDayTakesEveryEntry) {
  auto r = report("");
  ASSERT_TRUE(r.has_value()) << r.error();
  // With an empty day the file names have nothing after the underscore.
  EXPECT_TRUE(fs::exists(logs / "day-reports" / "tirn-dit_.html"));
  const std::string csv = read_file(logs / "day-reports" / "tirn-dit_.csv");
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 8);  // header and seven entries
}

TEST_F(DayReport, NoOffloadsCreatesNothing) {
  // Days that select nothing, including ones shaped like paths out of the folder, fail with the
  // day quoted as given.
  for (std::string day : {"2026-06-01", "2026-05-02/../../escape", "../2026-05-02"}) {
    auto r = report(day);
    ASSERT_FALSE(r.has_value()) << day;
    EXPECT_EQ(r.error(), "no offloads on " + day);
  }
  fs::remove(logs / "ledger.jsonl");
  auto r = report("2026-05-02");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "no offloads on 2026-05-02");
  // Failing before anything is written leaves no report folder behind.
  EXPECT_FALSE(fs::exists(logs / "day-reports"));
  EXPECT_TRUE(opened.empty());
}

TEST_F(DayReport, FailuresComeInOrder) {
  const fs::path folder = logs / "day-reports";
  const fs::path html = folder / "tirn-dit_2026-05-02.html";
  const fs::path csv = folder / "tirn-dit_2026-05-02.csv";

  // The HTML cannot be written: the earlier report stays, no CSV is written.
  write_file(html, "earlier");
  // A non-empty folder named like the HTML's temporary file stops the HTML write before the old
  // report is touched.
  write_file(folder / "tirn-dit_2026-05-02.html.tirndit-tmp" / "blocker", "x");
  auto r = report("2026-05-02");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("cannot write " + display_path(html) + ": ")) << r.error();
  EXPECT_EQ(read_file(html), "earlier");
  EXPECT_FALSE(fs::exists(csv));
  // Cleared so the next attempt gets past the HTML and reaches the CSV.
  fs::remove_all(folder / "tirn-dit_2026-05-02.html.tirndit-tmp");

  // The CSV cannot take its place: the new HTML stays, nothing is opened.
  write_file(csv / "blocker", "x");
  r = report("2026-05-02");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("cannot write " + display_path(csv) + ": ")) << r.error();
  // The HTML is replaced before the CSV is tried, so it is already the new report when the CSV
  // fails.
  EXPECT_NE(read_file(html).find("Offload report, 2026-05-02"), std::string::npos);
  EXPECT_TRUE(opened.empty());
}

TEST_F(DayReport, FolderThatCannotBeMade) {
  // A plain file where the report folder belongs.
  write_file(logs / "day-reports", "a file in the way");
  auto r = report("2026-05-02");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("cannot make folder ")) << r.error();
  EXPECT_TRUE(opened.empty());
}

}  // namespace
}  // namespace tirn
