// Offload records: the camera label and reel name read from a card's file
// names, the `OffloadReport` of one judged offload, and the three files built
// from it (text report, CSV file list, JSON record), which `write_reports`
// leaves in every verified roll folder together with an ASC MHL generation.
//
// Everything here runs on the job's thread. The builders never change the
// record; they read the destinations' state through `dest_ok` and
// `dest_failure`, which take each destination's own lock.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "clip.h"
#include "hash.h"
#include "mhl.h"
#include "scan.h"
#include "util.h"
#include "volume.h"

namespace tirn {

struct Dest;  // copy.h

// ---------------------------------------------------------------------------
// Camera label and reel name

// One of the thirteen labels, "RED (R3D)" ... "Video files (MOV/MP4)",
// "Unknown".
using CameraLabel = std::string;

// The label of a card from the relative paths of its files. An empty list
// gives "Unknown". Never touches the disk.
CameraLabel camera_label(const PathList& paths);
CameraLabel camera_label(const std::vector<std::string>& paths);

// The reel name (a capital letter and three digits, e.g. "A001") that
// cameras write into clip names, or absent. Ties go to the name met first.
std::optional<std::string> reel_name(const PathList& paths);
std::optional<std::string> reel_name(const std::vector<std::string>& paths);

// ---------------------------------------------------------------------------
// The record of one judged offload

// A view of one digest per card file: the job's DigestList, or texts.
class DigestsView {
 public:
  DigestsView() = default;
  DigestsView(const DigestList& list) : list_(&list) {}                // NOLINT: a view
  DigestsView(const std::vector<std::string>& texts) : texts_(texts) {}  // NOLINT: a view
  std::size_t size() const { return list_ ? list_->size() : texts_.size(); }
  // The text of entry i; empty when there is none.
  std::string at(std::size_t i) const;

 private:
  const DigestList* list_ = nullptr;
  std::span<const std::string> texts_;
};

// Built once per offload by the driver. The spans are views of lists the
// driver and the plan own for the whole job; they must outlive every builder
// call. `digests` holds exactly one entry per entry of `files`.
struct OffloadReport {
  // The offload's attempt id (new_attempt_id, ledger.h): the JSON record
  // carries it as "attempt" when it is not empty.
  std::string attempt;
  std::string project;
  std::string roll;
  std::string date;  // shoot date, %Y-%m-%d
  std::string operator_name;
  Volume card;
  std::string card_id;  // the card's fingerprint
  std::string result;   // "PASS" or "FAIL"
  std::vector<std::string> problems;
  std::vector<std::string> warnings;
  // What stands behind warnings that one line gives for many entries
  // (`warnings_collapse`): the scan's lines for links and special entries,
  // and the positions in `files` of the empty card files. The text report
  // lists them in full when they are collapsed.
  std::span<const std::string> not_copied;
  std::span<const std::uint32_t> empty_files;
  std::vector<ClipInfo> clips;
  std::span<const FileEntry> files;
  DigestsView digests;
  std::span<const std::string> folders;
  std::span<const std::string> skipped;
  LocalTime started;
  LocalTime finished;
  std::span<const std::shared_ptr<Dest>> dests;  // job order, failed ones included
  double copy_seconds = 0;
  double verify_seconds = 0;
  std::uint64_t verify_locations = 0;  // live destinations at verify start, plus the card
  // Why the card's re-read may have come from memory rather than the card;
  // a copy's reason is kept with its destination.
  std::optional<std::string> card_from_memory;
  std::uint64_t min_copies = 0;
  // The physical drives the verified copies lie on, when the driver counted
  // them; the verified copies themselves otherwise.
  std::optional<std::uint64_t> verified_drives;
  HashAlgorithm hash = kDefaultAlgorithm;
  // The camera label of `files`, when the driver has made it already.
  std::optional<CameraLabel> camera;
  // Card files that no longer match the card's own ASC MHL history (indices
  // into `files`, ascending), and the files it lists that the card lacks:
  // the transfer generation records both as "failed".
  std::vector<std::uint32_t> history_failed;
  std::vector<HashEntry> history_missing;
  // Card files (indices into `files`, ascending) that the card's own
  // history leaves out by its ignore patterns: copied, but not listed in
  // the transfer generation.
  std::vector<std::uint32_t> history_excluded;
};

// Warnings of one kind (empty files, entries not copied) are given one line
// each up to this many; more become one line with their count, so that a
// card of a million empty files does not make a million lines in every
// event and record. The text report lists them all.
inline constexpr std::size_t kWarningsEach = 20;
inline bool warnings_collapse(std::size_t count) { return count > kWarningsEach; }

// `camera_label` of the report's file paths.
CameraLabel camera_label_for_files(const OffloadReport& report);

// The human-readable report: header block, copies, result line, problems,
// warnings, clips, the file list and what was left out. Ends with one "\n".
std::string text_report(const OffloadReport& report);
// The same, line by line into `out`.
void write_text_report(const OffloadReport& report, TextOut& out);

// The advice after "RESULT:" for a result, the verified copies, the drives
// they lie on and the minimum of drives.
std::string result_advice(std::string_view result, std::uint64_t verified, std::uint64_t drives,
                          std::uint64_t min_copies);

// The clips' total runtime: "2m05s" below an hour, "1h00m00s" from an hour.
std::string runtime_text(const std::vector<ClipInfo>& clips);
std::string runtime_text(double seconds);

// ---------------------------------------------------------------------------
// CSV file list and JSON record

// One CSV value: quoted, with quotes doubled, when the field holds a line
// feed, carriage return, double quote or comma; else unchanged.
std::string csv_escape(std::string_view field);

// "path,size,modified,{algorithm}" and one row per card file.
std::string files_csv(const OffloadReport& report);
void write_files_csv(const OffloadReport& report, TextOut& out);

// The "_tirndit.json" record: 25 keys, written sorted.
nlohmann::json record_json(const OffloadReport& report);
nlohmann::json file_entry_json(const FileEntry& file, std::string_view digest,
                               HashAlgorithm algorithm);
nlohmann::json dest_entry_json(const Dest& dest);
nlohmann::json clip_entry_json(const ClipInfo& clip);
nlohmann::json files_json(const OffloadReport& report);
nlohmann::json dests_json(const OffloadReport& report);

// Two-space indent, keys sorted, no "\n" after the closing brace.
std::string pretty_json(const nlohmann::json& value);
// pretty_json of record_json, its "files" written one entry at a time.
void write_record_json(const OffloadReport& report, TextOut& out);

// ---------------------------------------------------------------------------
// Report set

// Writes "{roll}_report.txt", "{roll}_files.csv" and "{roll}_tirndit.json"
// into `roll_dir`, in that order, then an ASC MHL generation of the process
// "transfer" covering the card files (with the copy's digests) and the
// report files found there (digests read back from disk). A card file at
// the top of the card that carries one of the three names is never written
// over: that is an error. Returns the new generation's file name. The
// first failure ends it and is returned; files written before it stay.
std::expected<std::string, std::string> write_reports(const OffloadReport& report,
                                                      const std::filesystem::path& roll_dir);

// One "original" entry per card file, with the copy phase's digest.
std::vector<HashEntry> card_hash_entries(const OffloadReport& report);

}  // namespace tirn
