// Power cuts on a drive that keeps only what was flushed (our cutfs layer:
// a file's bytes as of its last fsync, a folder's entries as of the last
// fsync of that folder, as a network or FUSE drive may). An offload and a
// seal are cut after every flush they make on the drive in turn (between two
// flushes the drive keeps the same, so those are all the states a cut can
// leave), and once after the verdict; the drive then comes back as it was
// kept, at the same place, and is judged: no copy or report under its final
// name over wrong or short data, a roll that was called safe there in full,
// an "ascmhl" folder as it was or complete (and the ASC reference tool
// agrees when it is there), and, for a roll with no verdict, one retry that
// ends it PASS in every phase: copy, report set, ASC MHL, ledger and logs.
#include <signal.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "fixtures.h"
#include "hash.h"
#include "ledger.h"
#include "mhl.h"
#include "offload.h"
#include "util.h"

namespace tirn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::BackgroundProbe;
using test::CutMount;
using test::TempDir;
using test::TempMount;

constexpr std::size_t MiB = 1024 * 1024;
constexpr auto kGuard = 60s;
const char* kRoll = "dest/P/2026-12-13/A001";

// A digest of a whole tree: names, kinds and bytes.
std::string tree_digest(const fs::path& root) {
  std::map<std::string, std::string> items;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), root).string();
    items[rel] = it->is_directory() ? std::string("/") : test::read_file(it->path());
  }
  std::string all;
  for (const auto& [k, v] : items) all += k + '\0' + std::to_string(v.size()) + '\0' + v;
  return c4_id(all);
}

std::vector<std::string> steps_of_kind(const std::vector<std::string>& steps,
                                       std::initializer_list<std::string_view> kinds) {
  std::vector<std::string> out;
  for (const auto& s : steps) {
    std::istringstream in(s);
    std::string word, n, kind;
    in >> word >> n >> kind;
    for (auto k : kinds)
      if (kind == k) out.push_back(n);
  }
  return out;
}

// The first step of a kind whose path holds `part`, as a number; 0 when none.
std::uint64_t first_step(const std::vector<std::string>& steps, std::string_view kind, std::string_view part) {
  for (const auto& s : steps) {
    std::istringstream in(s);
    std::string word, kind_read, rest;
    std::uint64_t n = 0;
    in >> word >> n >> kind_read;
    std::getline(in, rest);
    if (kind_read == kind && rest.find(part) != std::string::npos) return n;
  }
  return 0;
}

// The flushes of a run, a few of each phase (the copy, the report set, the
// ASC MHL history, the ledger, the logs copies) spread over it, its first
// and last among them: between two flushes the drive keeps the same.
std::vector<std::uint64_t> sampled_flushes(const std::vector<std::string>& steps, std::size_t per_phase = 4) {
  const std::size_t kPerPhase = per_phase;
  std::map<std::string, std::vector<std::uint64_t>> phases;
  for (const auto& s : steps) {
    std::istringstream in(s);
    std::string word, kind, path;
    std::uint64_t n = 0;
    in >> word >> n >> kind;
    std::getline(in, path);
    if (kind != "fsync" && kind != "fsyncdir") continue;
    const char* phase = path.find("/logs/ledger") != std::string::npos ? "ledger"
                        : path.find("/logs") != std::string::npos   ? "logs"
                        : path.find("ascmhl") != std::string::npos  ? "ascmhl"
                        : path.find("/A001_") != std::string::npos  ? "report"
                                                                    : "copy";
    phases[phase].push_back(n);
  }
  std::set<std::uint64_t> out;
  for (const auto& [phase, ns] : phases) {
    if (ns.size() <= kPerPhase) {
      out.insert(ns.begin(), ns.end());
      continue;
    }
    for (std::size_t i = 0; i < kPerPhase; ++i) out.insert(ns[i * (ns.size() - 1) / (kPerPhase - 1)]);
  }
  return {out.begin(), out.end()};
}

class PowerCut : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!CutMount::available()) GTEST_SKIP() << "needs root in a private mount namespace, /dev/fuse and libfuse3";
    work_.emplace();
    point_ = fs::path("/mnt") / ("tirn-cut-" + work_->path().filename().string());
    fs::create_directories(point_);
  }
  void TearDown() override {
    std::error_code ec;
    if (!point_.empty()) fs::remove(point_, ec);
  }

  // The drive as it was at the start, copied for each run.
  fs::path fresh_drive(const fs::path& start, const std::string& name) {
    fs::path d = work_->path() / name;
    fs::create_directories(d);
    fs::copy(start, d, fs::copy_options::recursive);
    return d;
  }

  struct Run {
    test::ProbeRun out;
    std::optional<std::uint64_t> cut_at;
    fs::path kept;
    std::vector<std::string> steps;
  };

  // Runs the probe with `args` against the drive `start` served by cutfs
  // at the fixed mount point, the power cut after step `cut_after` (or at
  // the end of the run); the probe is killed with the power.
  Run run_cut(const fs::path& start, const std::vector<std::string>& args, const std::vector<std::string>& env,
              std::optional<std::uint64_t> cut_after, const std::string& name) {
    Run run;
    fs::path backing = fresh_drive(start, name + "-drive");
    run.kept = work_->path() / (name + "-kept");
    fs::create_directories(run.kept);
    CutMount m(backing, run.kept, cut_after, point_);
    BackgroundProbe probe(args, env);
    const auto until = std::chrono::steady_clock::now() + kGuard;
    for (;;) {
      if (m.wait_cut(0s)) break;
      if (probe.wait_for_end(0s)) break;
      if (std::chrono::steady_clock::now() > until) break;
      std::this_thread::sleep_for(20ms);
    }
    // The power goes for the program too: killed while its calls hang,
    // which end when the layer goes.
    if (!probe.wait_for_end(0s)) probe.signal(SIGKILL);
    m.cut_now();
    run.cut_at = m.wait_cut(10s);
    run.steps = m.steps();
    m.tear_down();
    run.out = probe.finish(10s);
    return run;
  }

  static bool said_safe(const test::ProbeRun& out) {
    for (auto& l : out.of("log"))
      if (l["line"].get<std::string>().find("Safe to hand the card back") != std::string::npos) return true;
    return false;
  }

  // The history of `folder` (read through the drive as it came back): none,
  // or one that our check and the reference tool both take.
  void expect_history_sound(const fs::path& folder, const std::string& where) {
    // A chain that names no generation yet is no history.
    if (parse_chain(folder / "ascmhl/ascmhl_chain.xml").empty()) return;
    auto check = test::run_probe({"check", folder.string()});
    ASSERT_TRUE(check.result()) << where << ": " << check.raw;
    EXPECT_FALSE((*check.result())["failed"].get<bool>()) << where << ": " << check.raw;
    auto ref = test::find_shared("tools/ascmhl-ref");
    if (ref.path) {
      auto r = test::run_command(test::shell_quote(ref.path->string()) + " verify " +
                                 test::shell_quote(folder.string()) + " 2>&1");
      EXPECT_EQ(r.status, 0) << where << ": the reference tool says:\n" << r.out;
    }
  }

  // A folder with no history folder at all, or with one whose chain names
  // a generation: never a history folder that names nothing, which other
  // tools take for a broken history.
  static void expect_no_history_or_whole(const fs::path& folder, const std::string& where) {
    const fs::path history = folder / "ascmhl";
    std::error_code ec;
    if (fs::symlink_status(history, ec).type() == fs::file_type::not_found) return;
    EXPECT_FALSE(parse_chain(history / "ascmhl_chain.xml").empty())
        << where << ": a history folder that names no generation";
  }

  // The reference tool's verify and diff of `folder`: their exit statuses.
  static std::pair<int, int> ref_answers(const fs::path& ref, const fs::path& folder, std::string* said = nullptr) {
    auto run = [&](const char* command) {
      auto r = test::run_command(test::shell_quote(ref.string()) + " " + command + " " +
                                 test::shell_quote(folder.string()) + " 2>&1");
      if (said) *said += r.out;
      return r.status;
    };
    return {run("verify"), run("diff")};
  }

  // The reference tool's create, run on a copy of `folder`: it answers 0
  // and records no file of ours in any history it writes.
  void expect_create_takes_nothing_of_ours(const fs::path& ref, const fs::path& folder, const std::string& where) {
    TempDir copy(work_->path());
    const fs::path there = copy.path() / folder.filename();
    fs::copy(folder, there, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    auto r = test::run_command(test::shell_quote(ref.string()) + " create -h xxh64 " +
                               test::shell_quote(there.string()) + " 2>&1");
    EXPECT_EQ(r.status, 0) << where << ": the reference tool's create says:\n" << r.out;
    for (auto it = fs::recursive_directory_iterator(there); it != fs::recursive_directory_iterator(); ++it) {
      if (it->path().filename() != "ascmhl_chain.xml") continue;
      auto chain = parse_chain(it->path());
      if (chain.empty()) continue;
      std::istringstream generation(test::read_file(it->path().parent_path() / chain.back().path));
      for (std::string line; std::getline(generation, line);) {
        EXPECT_FALSE(line.find("<path") != std::string::npos && line.find("tirndit") != std::string::npos)
            << where << ": the reference tool recorded a file of ours: " << line;
      }
    }
  }

  // The record an offload of `card` to the drive at the mount point (roll
  // A001, logs on the drive) makes of its attempt before its first byte,
  // put into the drive's start `start`: what the attempt left there is its
  // own.
  void record_attempt(const fs::path& start, const fs::path& card) {
    // The layer names no lasting id of its drive.
    const AttemptRecord r = test::attempt_of(card, point_ / kRoll, point_);
    test::put_attempt(r, start / kRoll, start / "logs");
  }

  std::optional<TempDir> work_;
  fs::path point_;
};

// An offload to one drive that keeps only what was flushed, cut at flushes
// sampled in each of its phases; once from a clean drive, once over an
// unfinished attempt that the offload clears first.
TEST_F(PowerCut, OffloadLeavesTheDriveSoundAtEveryCut) {
  auto card = TempMount::tmpfs(32 * MiB);
  std::map<std::string, std::string> card_files = {
      {"DCIM/100A/C001.MOV", test::pattern_bytes(300 * 1024, 1)},
      {"DCIM/100A/C002.MOV", test::pattern_bytes(40 * 1024, 2)},
      {"DCIM/101A/C003.MOV", test::pattern_bytes(2 * 1024, 3)},
      {"notes.txt", "take 3 was the good one\n"},
  };
  for (const auto& [rel, bytes] : card_files) test::write_file(card.path() / rel, bytes);
  fs::create_directories(card.path() / "EMPTY");

  struct Case {
    const char* name;
    bool unfinished;  // the roll holds what an earlier attempt left
  };
  for (const Case& c : {Case{"clean drive", false}, Case{"over an unfinished attempt", true}}) {
    SCOPED_TRACE(c.name);
    const std::string tag = c.unfinished ? "u" : "c";
    fs::path start = work_->path() / (tag + "-start");
    fs::create_directories(start / "dest");
    if (c.unfinished) {
      test::write_file(start / kRoll / "DCIM/100A/C001.MOV.tirndit-partial", "half");
      test::write_file(start / kRoll / "DCIM/101A/C003.MOV.tirndit-partial", "left by the earlier attempt");
      record_attempt(start, card.path());
    }
    json opts = {{"source", card.path().string()}, {"project", "P"},       {"roll", "A001"},
                 {"operator", "dit"},               {"date", "2026-12-13"}, {"yes", true},
                 {"min_copies", 1},                 {"retry", c.unfinished},
                 {"dests", json::array({(point_ / "dest").string()})}};
    fs::path opts_file = work_->path() / (tag + "-opts.json");
    test::write_file(opts_file, opts.dump());

    // The logs folder, and with it the ledger, is on the drive that is cut.
    const std::vector<std::string> logs = {"TIRN_DIT_LOGS=" + (point_ / "logs").string()};
    auto logs_for = [&](const std::string&) { return logs; };
    auto ledger_says_verified = [&](const fs::path& kept) {
      const fs::path ledger = kept / "logs" / "ledger.jsonl";
      if (!fs::exists(ledger)) return false;
      std::istringstream in(test::read_file(ledger));
      std::string line;
      while (std::getline(in, line)) {
        auto entry = json::parse(line, nullptr, false);
        if (entry.is_object() && entry.value("result", "") == "PASS") return true;
      }
      return false;
    };
    // The whole run first: its steps are the places to cut.
    Run whole = run_cut(start, {"offload", opts_file.string()}, logs_for(tag + "-whole"), std::nullopt,
                        tag + "-whole");
    ASSERT_TRUE(whole.out.result()) << whole.out.raw;
    ASSERT_TRUE(said_safe(whole.out)) << whole.out.raw;
    const std::uint64_t first_write = first_step(whole.steps, "write", "/DCIM/");
    ASSERT_GT(first_write, 0u);

    std::vector<std::optional<std::uint64_t>> cuts;
    for (const auto n : sampled_flushes(whole.steps)) cuts.push_back(n);
    cuts.push_back(std::nullopt);  // after the verdict

    std::set<std::string> judged;
    for (const auto& cut : cuts) {
      const std::string name = tag + "-" + (cut ? std::to_string(*cut) : std::string("end"));
      SCOPED_TRACE("cut after step " + (cut ? std::to_string(*cut) : std::string("the last")));
      Run run = run_cut(start, {"offload", opts_file.string()}, logs_for(name), cut, name);
      ASSERT_TRUE(run.cut_at);
      const fs::path roll = run.kept / kRoll;
      // Called safe, or at least in the ledger as verified (the power went
      // between the ledger and the verdict): the roll must be there whole.
      const bool safe = said_safe(run.out) || ledger_says_verified(run.kept);

      // Nothing under a final name over wrong or short data.
      std::error_code ec;
      if (fs::exists(roll)) {
        for (auto it = fs::recursive_directory_iterator(roll); it != fs::recursive_directory_iterator(); ++it) {
          if (!it->is_regular_file()) continue;
          std::string rel = fs::relative(it->path(), roll).string();
          if (rel.ends_with(".tirndit-partial") || rel.ends_with(".tirndit-tmp") || rel.starts_with("ascmhl"))
            continue;
          const std::string bytes = test::read_file(it->path());
          if (card_files.contains(rel)) {
            EXPECT_EQ(bytes, card_files[rel]) << rel << " stands under its final name over other bytes";
          } else if (rel.ends_with(".json")) {
            EXPECT_TRUE(json::parse(bytes, nullptr, false).is_object()) << rel << " is not whole";
          } else {
            EXPECT_FALSE(bytes.empty()) << rel << " is empty";
          }
        }
      }
      // Once the copy had begun, the earlier attempt was cleared for good.
      if (c.unfinished && *run.cut_at >= first_write) {
        for (const char* rel : {"DCIM/100A/C001.MOV.tirndit-partial", "DCIM/101A/C003.MOV.tirndit-partial"}) {
          if (!fs::exists(roll / rel)) continue;
          const std::string bytes = test::read_file(roll / rel);
          EXPECT_TRUE(bytes != "half" && bytes != "left by the earlier attempt") << "the clearing did not last";
        }
      }
      // The roll's history is none or whole, as the cut left it.
      expect_no_history_or_whole(roll, name);
      // A roll called safe is there in full.
      if (safe) {
        for (const auto& [rel, bytes] : card_files) EXPECT_TRUE(fs::exists(roll / rel)) << rel;
        EXPECT_TRUE(fs::is_directory(roll / "EMPTY"));
        for (const char* f : {"A001_report.txt", "A001_files.csv", "A001_tirndit.json", "ascmhl/ascmhl_chain.xml"}) {
          EXPECT_TRUE(fs::exists(roll / f)) << f;
        }
      }
      if (!judged.insert(tree_digest(run.kept) + (safe ? "+safe" : "")).second) continue;

      // The drive comes back as it was kept, at the same place.
      TempDir unused(work_->path());
      CutMount back(run.kept, unused.path(), std::nullopt, point_);
      expect_history_sound(point_ / kRoll, name);
      if (safe) {
        auto check = test::run_probe({"check", (point_ / kRoll).string()});
        ASSERT_TRUE(check.result()) << check.raw;
        EXPECT_FALSE((*check.result())["failed"].get<bool>()) << check.raw;
      } else {
        json again = opts;
        again["retry"] = true;
        fs::path again_file = work_->path() / (name + "-again.json");
        test::write_file(again_file, again.dump());
        // Whatever the cut left, one retry finishes the offload: every copy
        // the card's, its history whole, the verdict given.
        auto retry = test::run_probe({"offload", again_file.string()}, logs_for(name));
        ASSERT_TRUE(retry.result()) << retry.raw;
        EXPECT_TRUE((*retry.result())["safe"].get<bool>()) << retry.raw;
        for (const auto& [rel, bytes] : card_files)
          EXPECT_EQ(test::read_file(point_ / kRoll / rel), bytes) << rel;
        ASSERT_TRUE(fs::exists(point_ / kRoll / "ascmhl/ascmhl_chain.xml"));
        expect_history_sound(point_ / kRoll, name + " after the retry");
        EXPECT_FALSE(fs::exists(point_ / kRoll / "ascmhl/.tirndit-lock")) << "a lock file is left with no writer";
        EXPECT_TRUE(ledger_says_verified(point_));
      }
    }
  }
}


// An offload to two drives whose copy on the second failed (the drive
// stored a byte wrong), killed, or cut off from power, after flushes
// sampled in each of its phases on the first drive, where its logs folder
// lies too: the record of the attempt, the copy, the report set, the ASC
// MHL history, the ledger line and the logs copies (a kill after the copy's
// last flush is a kill during the verify). Whatever it left, a retry that
// takes the advice it is given (--again, once the ledger calls the card
// offloaded) finishes both copies, PASS: every file the card's, each
// history whole and taken by our check and the reference tool.
TEST_F(PowerCut, AFailedCopyKilledOrCutAtEveryStepIsFinishedByARetry) {
  if (!test::FaultMount::available()) GTEST_SKIP() << "needs the fault layer (root, /dev/fuse, libfuse3)";
  auto card = TempMount::tmpfs(32 * MiB);
  std::map<std::string, std::string> card_files = {
      {"DCIM/100A/C001.MOV", test::pattern_bytes(300 * 1024, 1)},
      {"DCIM/100A/C002.MOV", test::pattern_bytes(40 * 1024, 2)},
      {"notes.txt", "take 3 was the good one\n"},
  };
  for (const auto& [rel, bytes] : card_files) test::write_file(card.path() / rel, bytes);
  // The second drive, at a place of its own, back there for the retry.
  const fs::path second = fs::path("/mnt") / ("tirn-flip-" + work_->path().filename().string());
  fs::create_directories(second);
  const fs::path roll1 = point_ / kRoll, roll2 = second / "P/2026-12-13/A001";
  const std::vector<std::string> flip = {"--flip-write", "P/2026-12-13/A001/DCIM/100A/C002.MOV.tirndit-partial:1000"};
  json opts = {{"source", card.path().string()}, {"project", "P"},       {"roll", "A001"},
               {"operator", "dit"},               {"date", "2026-12-13"}, {"yes", true},
               {"min_copies", 2},                 {"dests", json::array({(point_ / "dest").string(), second.string()})}};
  const fs::path opts_file = work_->path() / "f-opts.json";
  test::write_file(opts_file, opts.dump());
  const std::vector<std::string> logs = {"TIRN_DIT_LOGS=" + (point_ / "logs").string()};
  const fs::path start = work_->path() / "f-start";
  fs::create_directories(start / "dest");

  // One offload, the first drive cut after step `cut` (or at the end), the
  // second storing a byte wrong: the run and what the second drive holds.
  auto offload = [&](std::optional<std::uint64_t> cut, const std::string& name) {
    const fs::path held = work_->path() / (name + "-second");
    fs::create_directories(held);
    test::FaultMount wrong(held, flip, second);
    Run run = run_cut(start, {"offload", opts_file.string()}, logs, cut, name);
    return std::pair{std::move(run), held};
  };
  auto [whole, whole_second] = offload(std::nullopt, "f-whole");
  ASSERT_TRUE(whole.out.result()) << whole.out.raw;
  ASSERT_EQ((*whole.out.result())["failed"], 1) << whole.out.raw;

  std::vector<std::optional<std::uint64_t>> cuts;
  for (const auto n : sampled_flushes(whole.steps, 3)) cuts.push_back(n);
  cuts.push_back(std::nullopt);  // after the verdict
  std::set<std::string> judged;
  for (const auto& cut : cuts) {
    const std::string name = "f-" + (cut ? std::to_string(*cut) : std::string("end"));
    auto [run, held] = offload(cut, name);
    ASSERT_TRUE(run.cut_at);
    // Killed: the first drive holds every step done; cut off: what was
    // flushed. The second drive holds what was written to it either way.
    for (const auto& [how, kept] : {std::pair{"killed", work_->path() / (name + "-drive")}, std::pair{"cut", run.kept}}) {
      SCOPED_TRACE(fmt::format("{} after step {}", how, cut ? std::to_string(*cut) : std::string("the last")));
      if (!judged.insert(tree_digest(kept) + tree_digest(held)).second) continue;
      const fs::path second_back = work_->path() / fmt::format("{}-{}-second", name, how);
      fs::copy(held, second_back, fs::copy_options::recursive);
      TempDir unused(work_->path());
      CutMount back(kept, unused.path(), std::nullopt, point_);
      test::FaultMount sound(second_back, {}, second);
      json again = opts;
      again["retry"] = true;
      const fs::path again_file = work_->path() / (name + "-" + how + "-again.json");
      auto retry = [&] {
        test::write_file(again_file, again.dump());
        return test::run_probe({"offload", again_file.string()}, logs);
      };
      auto retried = retry();
      if (retried.error() && retried.error()->find("Re-run with --again") != std::string::npos) {
        again["again"] = true;
        retried = retry();
      }
      ASSERT_TRUE(retried.result()) << retried.raw;
      EXPECT_TRUE((*retried.result())["safe"].get<bool>()) << retried.raw;
      for (const auto& roll : {roll1, roll2}) {
        for (const auto& [rel, bytes] : card_files) EXPECT_EQ(test::read_file(roll / rel), bytes) << roll / rel;
        EXPECT_FALSE(parse_chain(roll / "ascmhl/ascmhl_chain.xml").empty()) << roll << " has no history";
        expect_history_sound(roll, name + " after the retry");
      }
    }
  }
  std::error_code ec;
  fs::remove(second, ec);
}

// A retry over a roll that verified but got no ledger line takes the roll's
// history away before anything that history lists, in one step: killed, or
// cut off from power, after any step of its clearing, the drive holds that
// history whole or none at all (our check and the reference tool take what
// is there), and one more retry ends PASS.
TEST_F(PowerCut, ARetryCutWhileClearingLeavesTheHistoryWholeOrGone) {
  auto card = TempMount::tmpfs(32 * MiB);
  std::map<std::string, std::string> card_files = {
      {"DCIM/100A/C001.MOV", test::pattern_bytes(200 * 1024, 1)},
      {"DCIM/100A/C002.MOV", test::pattern_bytes(30 * 1024, 2)},
      {"notes.txt", "take 3 was the good one\n"},
  };
  for (const auto& [rel, bytes] : card_files) test::write_file(card.path() / rel, bytes);
  json opts = {{"source", card.path().string()}, {"project", "P"},       {"roll", "A001"},
               {"operator", "dit"},               {"date", "2026-12-13"}, {"yes", true},
               {"min_copies", 1}};

  // The roll as an offload leaves it on the drive when its ledger line
  // cannot be written (the logs folder on the drive too).
  const fs::path first_start = work_->path() / "r-first-start";
  fs::create_directories(first_start / "dest");
  fs::create_directories(first_start / "logs/ledger.jsonl");  // no line can be written there
  opts["dests"] = json::array({(point_ / "dest").string()});
  const fs::path first_file = work_->path() / "r-first.json";
  test::write_file(first_file, opts.dump());
  const std::vector<std::string> logs = {"TIRN_DIT_LOGS=" + (point_ / "logs").string()};
  Run first = run_cut(first_start, {"offload", first_file.string()}, logs, std::nullopt, "r-first");
  ASSERT_TRUE(first.out.result()) << first.out.raw;
  const fs::path start = work_->path() / "r-first-drive";  // every write of the first offload
  fs::remove(start / "logs/ledger.jsonl");
  ASSERT_TRUE(fs::exists(start / kRoll / "ascmhl/ascmhl_chain.xml"));
  ASSERT_TRUE(fs::exists(start / kRoll / "A001_files.csv"));

  opts["retry"] = true;
  const fs::path retry_file = work_->path() / "r-retry.json";
  test::write_file(retry_file, opts.dump());

  Run whole = run_cut(start, {"offload", retry_file.string()}, logs, std::nullopt, "r-whole");
  ASSERT_TRUE(whole.out.result()) << whole.out.raw;
  ASSERT_TRUE(said_safe(whole.out)) << whole.out.raw;
  // The record of the attempt and the clearing are what the retry changes
  // before it writes its first file: the copy is proven whole, so that is
  // the first of its report set.
  const std::uint64_t first_write = first_step(whole.steps, "create", "/A001_report.txt");
  ASSERT_GT(first_write, 2u) << fmt::format("{}", fmt::join(whole.steps, "\n"));

  std::set<std::string> judged;
  for (std::uint64_t cut = 1; cut < first_write; ++cut) {
    const std::string name = "r-" + std::to_string(cut);
    Run run = run_cut(start, {"offload", retry_file.string()}, logs, cut, name);
    ASSERT_TRUE(run.cut_at);
    // Killed: the drive holds every step done; cut off: what was flushed.
    for (const auto& [how, kept] : {std::pair{"killed", work_->path() / (name + "-drive")}, std::pair{"cut", run.kept}}) {
      SCOPED_TRACE(fmt::format("{} after step {}", how, cut));
      if (!judged.insert(tree_digest(kept)).second) continue;
      TempDir unused(work_->path());
      CutMount back(kept, unused.path(), std::nullopt, point_);
      expect_history_sound(point_ / kRoll, name);
      auto retry = test::run_probe({"offload", retry_file.string()}, logs);
      ASSERT_TRUE(retry.result()) << retry.raw;
      EXPECT_TRUE((*retry.result())["safe"].get<bool>()) << retry.raw;
      for (const auto& [rel, bytes] : card_files) EXPECT_EQ(test::read_file(point_ / kRoll / rel), bytes) << rel;
      expect_history_sound(point_ / kRoll, name + " after the retry");
    }
  }
}


// Card files put into a roll folder by other means (a file manager's copy,
// never flushed) and proven the card's by a retry stay only once they are
// on the drive: after the retry called the card safe and the power went,
// the drive holds every one of them with the card's bytes, as the ledger
// and the roll's history say.
TEST_F(PowerCut, FilesARetryKeepsAreOnTheDriveAfterACut) {
  auto card = TempMount::tmpfs(32 * MiB);
  std::map<std::string, std::string> card_files = {
      {"DCIM/100A/C001.MOV", test::pattern_bytes(300 * 1024, 1)},
      {"DCIM/100A/C002.MOV", test::pattern_bytes(40 * 1024, 2)},
      {"notes.txt", "take 3 was the good one\n"},
  };
  for (const auto& [rel, bytes] : card_files) test::write_file(card.path() / rel, bytes);
  const fs::path start = work_->path() / "k-start";
  fs::create_directories(start / "dest");
  json opts = {{"source", card.path().string()}, {"project", "P"},       {"roll", "A001"},
               {"operator", "dit"},               {"date", "2026-12-13"}, {"yes", true},
               {"min_copies", 1},                 {"retry", true},
               {"dests", json::array({(point_ / "dest").string()})}};
  const fs::path opts_file = work_->path() / "k-opts.json";
  test::write_file(opts_file, opts.dump());
  TempDir logs(work_->path());

  const fs::path backing = fresh_drive(start, "k-drive");
  const fs::path kept = work_->path() / "k-kept";
  fs::create_directories(kept);
  CutMount m(backing, kept, std::nullopt, point_);
  // The hand copies: written, never flushed.
  for (const auto& [rel, bytes] : card_files) test::write_file(point_ / kRoll / rel, bytes);
  auto retry = test::run_probe({"offload", opts_file.string()}, {"TIRN_DIT_LOGS=" + logs.path().string()});
  ASSERT_TRUE(retry.result()) << retry.raw;
  ASSERT_TRUE(said_safe(retry)) << retry.raw;
  bool stayed = false;
  for (auto& l : retry.of("log"))
    stayed = stayed || l["line"].get<std::string>().find("3 file(s) at ") != std::string::npos;
  ASSERT_TRUE(stayed) << "the retry did not keep the hand copies:\n" << retry.raw;
  m.cut_now();
  ASSERT_TRUE(m.wait_cut(10s));
  m.tear_down();

  for (const auto& [rel, bytes] : card_files) {
    std::error_code ec;
    EXPECT_TRUE(fs::exists(kept / kRoll / rel, ec)) << rel << " is gone from the drive";
    if (fs::exists(kept / kRoll / rel, ec)) {
      const std::string there = test::read_file(kept / kRoll / rel);
      EXPECT_TRUE(there == bytes) << rel << " holds " << there.size() << " bytes on the drive, not the card's "
                                  << bytes.size();
    }
  }
}

// A seal or a check of a folder on that drive, cut at each of its flushes:
// the folder's history is as it was or has the new generation whole, the
// reference tool and our check take it, and sealing again passes and
// leaves every generation named by the chain, nothing of an unfinished
// write beside it and whatever the history folder held before. At each
// cut, before anything of ours runs again, the reference tool's verify and
// diff answer as they did before the write, or as for a sound history once
// the new generation stands. A history is begun in a folder without one,
// in an "ascmhl" folder that holds only a stray file, beside what a cut
// start left, and in a folder inside a history the reference tool began
// (whose verify, diff and create answer as before at every cut); one is
// continued by a seal and by a check.
TEST_F(PowerCut, SealAndCheckLeaveTheHistoryAsItWasOrWhole) {
  auto ref = test::find_shared("tools/ascmhl-ref").path;
  struct Case {
    const char* name;
    const char* command;
    bool sealed_before;
    bool stray;     // "ascmhl" holds a .DS_Store and no history
    bool leftover;  // what a cut start of a history left beside the folder
    bool inside;    // the folder is S/sub, and S has a history the reference tool began
  };
  const Case cases[] = {
      {"first seal", "seal", false, false, false, false},
      {"second seal", "seal", true, false, false, false},
      {"first seal in an ascmhl folder with a stray file", "seal", false, true, false, false},
      {"first seal beside a cut start", "seal", false, false, true, false},
      {"check over a history, beside a cut start", "check", true, false, true, false},
      {"first seal inside a history of the reference tool", "seal", false, false, false, true},
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.inside && !ref) {
      std::cerr << "skipped: " << c.name << " (the reference tool is missing)\n";
      continue;
    }
    const std::string tag = "s" + std::to_string(++k);
    const std::string folder = c.inside ? "S/sub" : "S";
    fs::path start = work_->path() / (tag + "-start");
    test::write_file(start / "S/a.txt", "first take\n");
    test::write_file(start / "S/sub/b.bin", test::pattern_bytes(20 * 1024, 7));
    if (c.inside) {
      test::write_file(start / "S/sub/deeper/c.bin", test::pattern_bytes(3 * 1024, 8));
      auto created = test::run_command(test::shell_quote(ref->string()) + " create -h xxh64 " +
                                       test::shell_quote((start / "S").string()) + " 2>&1");
      ASSERT_EQ(created.status, 0) << created.out;
    }
    if (c.leftover) {
      // A history begun in the side folder and cut before it took its name.
      fs::path other = work_->path() / (tag + "-other/S");
      fs::create_directories(other);
      fs::copy(start / "S", other, fs::copy_options::recursive);
      auto sealed = test::run_probe({"seal", other.string()});
      ASSERT_TRUE(sealed.result()) << sealed.raw;
      fs::copy(other / "ascmhl", start / "S/ascmhl.tirndit-tmp", fs::copy_options::recursive);
    }
    if (c.stray) test::write_file(start / "S/ascmhl/.DS_Store", "stray");
    std::size_t before = 0;
    if (c.sealed_before) {
      auto sealed = test::run_probe({"seal", (start / "S").string()});
      ASSERT_TRUE(sealed.result()) << sealed.raw;
      before = parse_chain(start / "S/ascmhl/ascmhl_chain.xml").size();
      ASSERT_EQ(before, 1u);
    }
    // What the reference tool answers before our write, of the folder and
    // of the outer one.
    std::pair<int, int> ref_before{}, outer_before{};
    if (ref) {
      ref_before = ref_answers(*ref, start / folder);
      if (c.inside) outer_before = ref_answers(*ref, start / "S");
    }
    const std::vector<std::string> run_it{c.command, (point_ / folder).string()};
    const std::vector<std::string> seal{"seal", (point_ / folder).string()};
    Run whole = run_cut(start, run_it, {}, std::nullopt, tag + "-whole");
    ASSERT_TRUE(whole.out.result()) << whole.out.raw;

    std::vector<std::optional<std::uint64_t>> cuts;
    for (const auto& n : steps_of_kind(whole.steps, {"fsync", "fsyncdir"})) cuts.push_back(std::stoull(n));
    cuts.push_back(std::nullopt);
    std::set<std::string> judged;
    for (const auto& cut : cuts) {
      const std::string name = tag + "-" + (cut ? std::to_string(*cut) : std::string("end"));
      SCOPED_TRACE("cut after step " + (cut ? std::to_string(*cut) : std::string("the last")));
      Run run = run_cut(start, run_it, {}, cut, name);
      ASSERT_TRUE(run.cut_at);
      const fs::path history = run.kept / folder / "ascmhl";
      if (fs::exists(history / "ascmhl_chain.xml")) {
        auto chain = parse_chain(history / "ascmhl_chain.xml");
        EXPECT_TRUE(chain.size() == before || chain.size() == before + 1)
            << "the chain lists " << chain.size() << " generations";
        for (const auto& e : chain) {
          EXPECT_EQ(c4_id(test::read_file(history / e.path)), e.c4) << e.path << " is not whole";
        }
      } else {
        EXPECT_EQ(before, 0u) << "the history is gone";
        if (fs::exists(history)) {
          for (const auto& e : fs::directory_iterator(history)) {
            EXPECT_NE(e.path().extension(), ".mhl") << e.path() << " stands without a chain";
          }
        }
      }
      if (c.stray) {
        EXPECT_TRUE(fs::exists(history / ".DS_Store") || fs::exists(run.kept / "S/ascmhl.tirndit-tmp/.DS_Store"))
            << "the stray file is lost";
      } else {
        // A first history is none or whole at every cut.
        expect_no_history_or_whole(run.kept / folder, name);
      }
      if (!judged.insert(tree_digest(run.kept)).second) continue;

      // The reference tool, as the cut left the drive: as before, or a
      // sound history once the new generation stands.
      if (ref) {
        // A history stands, to the reference tool, once a generation file
        // is in its folder (the tool takes one the chain does not name yet),
        // with nothing of a cut start left beside it.
        bool generation = false;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(history, ec))
          generation = generation || e.path().extension() == ".mhl";
        const bool sound = generation && !fs::exists(run.kept / folder / "ascmhl.tirndit-tmp");
        std::string said;
        auto now = ref_answers(*ref, run.kept / folder, &said);
        // A history folder the tool took for broken (a stray file, no chain)
        // may be taken for none while the first history is begun in it.
        const bool begun_in_stray = c.stray && now == std::pair(30, 30);
        if (!begun_in_stray) {
          EXPECT_EQ(now, sound ? std::pair(0, 0) : ref_before)
              << name << ": the reference tool's verify and diff say:\n" << said;
        }
        if (c.inside) {
          said.clear();
          EXPECT_EQ(ref_answers(*ref, run.kept / "S", &said), outer_before)
              << name << ": of the outer folder, the reference tool's verify and diff say:\n" << said;
          expect_create_takes_nothing_of_ours(*ref, run.kept / "S", name);
        }
      }

      TempDir unused(work_->path());
      CutMount back(run.kept, unused.path(), std::nullopt, point_);
      expect_history_sound(point_ / folder, name);
      auto again = test::run_probe(seal);
      ASSERT_TRUE(again.result()) << again.raw;
      expect_history_sound(point_ / folder, name + " sealed again");
      if (c.inside) expect_history_sound(point_ / "S", name + ", the outer folder");
      for (const std::string& h : {folder, std::string("S")}) {
        std::set<std::string> listed;
        for (const auto& e : parse_chain(point_ / h / "ascmhl/ascmhl_chain.xml")) listed.insert(e.path);
        for (const auto& e : fs::directory_iterator(point_ / h / "ascmhl")) {
          const std::string n = e.path().filename().string();
          EXPECT_TRUE(listed.contains(n) || n == "ascmhl_chain.xml" || n == ".DS_Store")
              << n << " is left in " << h << "/ascmhl, outside the chain";
        }
        for (const auto& e : fs::directory_iterator(point_ / h)) {
          const std::string n = e.path().filename().string();
          EXPECT_TRUE(n == "ascmhl" || !n.starts_with("ascmhl")) << n << " is left beside the history";
        }
      }
      // Nor where a first history was built, beside the folder.
      for (const auto& e : fs::directory_iterator(point_)) {
        const std::string n = e.path().filename().string();
        EXPECT_FALSE(n.starts_with("ascmhl")) << n << " is left beside the folder";
      }
      if (c.stray) {
        EXPECT_EQ(test::read_file(point_ / "S/ascmhl/.DS_Store"), "stray");
      }
    }
  }
}

}  // namespace
}  // namespace tirn
