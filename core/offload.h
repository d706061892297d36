// The offload of one card: job options and the preflight, the name, path
// and space rules, the verify phase and the offload driver.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "copy.h"
#include "hash.h"
#include "ledger.h"
#include "scan.h"
#include "ui.h"
#include "util.h"
#include "volume.h"

namespace tirn {

// ---------------------------------------------------------------------------
// Job options and preflight

// What one offload is asked to do.
struct JobOptions {
  std::string source;              // the card folder as given
  std::vector<std::string> dests;  // destination folders, one per drive; copy 1, copy 2, ...
  std::string roll;
  std::string project;
  std::string operator_name;  // "operator" in records
  std::optional<std::string> date;  // absent: today
  std::uint64_t min_copies = 2;
  bool yes = false;               // skip the confirmation question
  bool again = false;             // offload even when the ledger knows this card or roll
  bool retry = false;             // clear an unfinished attempt instead of stopping
  bool allow_same_drive = false;  // two destinations on one drive
  bool allow_internal = false;    // a destination on the system disk
  bool check_clips = false;       // run the clip check after verify
  HashAlgorithm hash = kDefaultAlgorithm;
  // Offloads that will run before this one, as the ledger entries they will
  // leave: a roll that a different card among them takes is refused now, as
  // the ledger will refuse it once they have run.
  std::vector<nlohmann::json> ahead;
  // Ends the preflight's waits on recorded copies when set: a job gives its
  // stop flag; the preflight asked for by the window has none to give.
  const std::atomic<bool>* stop = nullptr;
};

// What the records of an existing roll folder let a retry take away: only
// what an attempt of this computer at this card, on this drive, wrote
// there (its attempt id in the folder's record of attempts and in this
// computer's records too).
struct RetryRecords {
  std::vector<std::string> attempts;  // the attempts of ours the folder's record names
  // The generations those attempts wrote into the roll's history, by name,
  // each with its C4.
  std::map<std::string, std::string> generations;
  // Partial files and temporaries may go: an attempt of ours made them.
  bool pieces = false;
  // The roll's report set is one of those attempts': so is the generation
  // written over it.
  bool report = false;
  // The report set and the history stay as they stand: they hold what no
  // record of ours names (another tool's generation, a note, another
  // computer's report set). The copy is finished beside them: proven,
  // verified and counted, with nothing of theirs rewritten.
  bool keep = false;
};

// The checked plan of one offload, handed to the driver.
struct OffloadPlan {
  std::filesystem::path source;  // the card folder, absolute
  Volume card;
  std::vector<DestRef> dests;  // in the order of the options
  std::vector<std::vector<std::string>> dest_drive_keys;  // drive_keys of each, in that order
  std::vector<std::vector<std::string>> dest_drive_ids;   // lasting_drive_ids of each, in that order
  ScanResult scan;
  std::string fingerprint;
  std::string legacy_fingerprint;
  std::string date;                       // the shoot date in use
  std::vector<std::uint32_t> empty_files;  // positions in scan.files of the files of size 0
  std::vector<std::filesystem::path> retry_clears;  // roll folders to clear before copying
  // For each of retry_clears, the card files found there whole in size,
  // whose bytes the retry proves the card's before anything is cleared.
  std::vector<std::vector<std::string>> retry_kept;
  // For each of retry_clears: the folder's record of attempts names an
  // attempt of this computer at this card, on this drive, that left no
  // verified copy there. A kept file there whose bytes are not the card's
  // is that attempt's failed copy, copied again; anywhere else it ends the
  // job, as a file no attempt of ours can answer for.
  std::vector<bool> retry_unverified;
  // For each of retry_clears: what its records let a retry take away.
  std::vector<RetryRecords> retry_records;
  std::uint64_t card_device_id = ~std::uint64_t{0};
  std::int64_t bytes = 0;  // sum of the card's file sizes
  // The ledger's entries with the card's earlier offloads as judged by its
  // bytes (card_history), when the ledger was asked (without `again`).
  std::optional<std::vector<nlohmann::json>> history;
  // The id of the attempt that carries the plan out: set by the driver,
  // recorded before its first byte goes to a drive.
  std::string attempt;
};

// The preflight: checks the options, the card and every destination, scans
// the card, applies the ledger and the name, path and space rules. Logs
// through `ui` only; creates, changes and removes nothing. Returns the plan
// or the text of the first problem.
std::expected<OffloadPlan, std::string> plan_offload(const JobOptions& options, const UiRef& ui);

// plan_offload as a job runs it: on a thread of its own, its waits on
// recorded copies ended by the stop flag, and the job's wait for it ended
// by the stop flag at once, whatever call the card or a drive is stuck in
// (the preflight given up on goes quiet). A stop gives
// stop_message("stopped").
std::expected<OffloadPlan, std::string> plan_until_stopped(const JobOptions& options, const UiRef& ui);

// What ties the copy that a destination of the plan receives to its drive,
// as the preflight found the drive; for count_drives (ledger.h), which
// judges the offload's verdict and the card's safety alike. Reads nothing.
DriveKeys planned_copy_keys(const OffloadPlan& plan, const Dest& dest);

// What an attempt of ours at one card may leave in its roll folder: the
// card's files (by name and size) under their final or partial names, the
// card's folders, and, once its copy verified, the roll's report set and
// history.
struct AttemptNames {
  std::map<std::string, std::int64_t> files;  // card path -> size
  std::set<std::string> folders;
  std::string roll;
};
AttemptNames attempt_names(const ScanResult& scan, std::string_view roll);

// The record of attempts a roll folder holds, "{roll}_attempts.tirndit-tmp":
// one entry for each attempt of ours that wrote into the folder, each put
// there and flushed before the attempt's first byte; a generation the
// attempt writes into the roll's history is added to its entry once it
// stands. An offload that ends PASS with its ledger line takes its own
// entries out, and the file goes once it holds none. Its name ends as our
// temporaries end, so every history, ours and the reference tool's, leaves
// it out.
struct AttemptRecord {
  std::string attempt;  // new_attempt_id (ledger.h)
  std::string fingerprint;
  std::string legacy_fingerprint;
  std::string project;
  std::string date;
  std::string roll;
  std::string roll_dir;            // display_path of the roll folder
  std::string mount;               // display_path of its drive's mount point then
  std::vector<std::string> drive;  // lasting_drive_ids of its drive then
  std::string host;
  std::optional<std::string> machine_id;
  std::string started;  // local time, as the JSON record writes times
  struct Generation {
    std::string name;  // in the roll's "ascmhl"
    std::string c4;
  };
  std::vector<Generation> generations;
};
nlohmann::json attempt_record_json(const AttemptRecord& record);
// None when `entry` is not a record of this shape.
std::optional<AttemptRecord> attempt_record_from(const nlohmann::json& entry);
std::string attempt_record_name(std::string_view roll);
// True for the name of a record of attempts or of its temporary.
bool is_attempt_record_name(std::string_view name);
// The entries of the folder's record of attempts (each as it stands, so
// that one a newer build wrote is kept whole); none when it has none.
// Error: the record is there but cannot be read.
std::expected<std::vector<nlohmann::json>, std::string> read_attempt_records(const std::filesystem::path& roll_dir,
                                                                            std::string_view roll);
// Adds `record` to the folder's record of attempts, unless its attempt is
// there already; written whole and flushed.
std::expected<void, std::string> add_attempt_record(const std::filesystem::path& roll_dir,
                                                    const AttemptRecord& record);
// Adds the generation `name` of the roll's history, with its C4 read from
// the drive, to the entry of `attempt`.
std::expected<void, std::string> note_generation(const std::filesystem::path& roll_dir, std::string_view roll,
                                                 std::string_view attempt, const std::string& name);
// Takes the entries of `attempts` out of the folder's record; the file goes
// once it holds no entry.
std::expected<void, std::string> drop_attempt_records(const std::filesystem::path& roll_dir, std::string_view roll,
                                                      const std::vector<std::string>& attempts);

// An existing roll folder as an attempt of ours left it.
struct RollFolderState {
  // It holds the roll's report set or history, whole or in the making: the
  // copy verified before the attempt ended.
  bool verified = false;
  bool report_set = false;  // a file of the roll's report set, whole
  bool history = false;     // the roll's history folder
  // The first partial file or temporary of ours (a report or a record in
  // the making, a history begun or put aside): it goes only for a record
  // of ours.
  std::optional<std::string> first_piece;
  // The entries of the folder's record of attempts, or why it cannot be
  // read.
  std::vector<nlohmann::json> records;
  std::optional<std::string> records_error;
  // The roll's JSON record is there, and the attempt it names, if any.
  bool report_record = false;
  std::optional<std::string> report_attempt;
  // The first entry no attempt at this card made, if any, and why it is
  // not one (empty: nothing the card holds is named so).
  std::optional<std::string> foreign;
  std::string foreign_why;
  // Files under a card file's name with that file's size: kept until their
  // bytes are proven the card's (card paths).
  std::vector<std::string> kept;
  // Anything but what computers leave by themselves was found.
  bool attempt = false;
  // What the roll's report set says of the offload that wrote it, from its
  // record, else its text report: the card's id, the computer (its host
  // name and, in records that carry it, its machine_id) and the finishing
  // time (the text report's).
  std::optional<std::string> report_card;
  std::optional<std::string> report_machine;
  std::optional<std::string> report_machine_id;
  std::optional<std::string> report_finished;
  // Bytes that a clearing frees: partial files and temporaries (and the
  // record of attempts, written anew in its own room); the report set and
  // the history; and those of the kept files, which a copy proven the
  // card's does not write again.
  std::uint64_t piece_bytes = 0;
  std::uint64_t record_bytes = 0;
  std::uint64_t kept_bytes = 0;
};
// Reads the whole folder; changes nothing. Entries that computers leave on
// drives by themselves (.DS_Store, ._*, ...) count for nothing. Error: the
// folder or an entry could not be read.
std::expected<RollFolderState, std::string> judge_roll_folder(const std::filesystem::path& roll_dir,
                                                              const AttemptNames& names);
// The first entry of the roll's history that is not ours to take away:
// ours are its chain, its lock, writes of ours in the making, the card's
// own history (copied again), the generations `named` (name -> C4) as they
// were written and, where the roll's report set is ours (`report_ours`),
// the generation our offload wrote over it, named or not yet. None when
// every entry is ours.
std::optional<std::string> history_stranger(const std::filesystem::path& roll_dir, const AttemptNames& names,
                                            const std::map<std::string, std::string>& named, bool report_ours);
// Removes what unfinished attempts of ours made and a new copy replaces, as
// `records` allow: partial files and temporaries, the roll's report set and
// history. Card files under their final names (proven the card's first),
// the card's folders, the record of attempts and the entries computers
// leave by themselves stay. Judged whole first, then entry by entry: it
// stops, leaving the rest, at anything that is not ours. The history goes
// first and in one step, put aside under a name of ours before anything is
// removed, so that a kill at any moment leaves it whole, with every report
// it lists, or gone; one that holds anything its records do not name now
// stops the clearing before anything goes.
// A link in the folder's place is removed, not followed. The error is the
// cause alone.
std::expected<void, std::string> clear_attempt(const std::filesystem::path& roll_dir,
                                               const AttemptNames& names, const RetryRecords& records);

// The folder a copy will really be written to: the roll folder with its
// deepest existing folder resolved (symbolic links followed) and the rest
// joined on. `existing` is that resolved folder, whose drive the copy is on.
struct ResolvedRoll {
  std::filesystem::path roll_dir;
  std::filesystem::path existing;
};
ResolvedRoll resolve_roll_folder(const std::filesystem::path& roll_dir);
// True when one path is the other or lies inside it, compared by component.
bool same_or_inside(const std::filesystem::path& a, const std::filesystem::path& b);
// make_dirs of a resolved roll folder, which must then still be the folder
// it names, reached through no link. Errors: those of make_dirs, and
// "cannot make folder {}: a link on its way now leads to {}".
std::expected<void, std::string> make_roll_folder(const std::filesystem::path& roll_dir);

// ---------------------------------------------------------------------------
// Name, path and space rules

// A roll, project or date name that may become a folder name; else the
// message ("--roll is empty", "bad --roll name ...", "--roll is too long").
std::optional<std::string> check_name(std::string_view value, std::string_view label);
// Some part of the path between slashes is longer than 255 bytes.
bool has_overlong_component(std::string_view path);
// The greatest byte length of a destination's roll folder as display text.
std::optional<std::uint64_t> longest_roll_folder(const std::vector<DestRef>& dests);
// Some destination keeps the FAT / NTFS naming limits.
bool needs_fat_names(const std::vector<DestRef>& dests);
// Some part of `path` cannot exist on FAT, exFAT or NTFS.
bool has_fat_illegal_part(std::string_view path);
// The first path with a part that cannot exist on FAT, exFAT or NTFS.
std::optional<std::string> first_fat_illegal_path(const PathList& paths);
std::optional<std::string> first_fat_illegal_path(const std::vector<std::string>& paths);
// True for a name Windows keeps for a device: CON, PRN, AUX, NUL, COM1 to
// COM9 or LPT1 to LPT9, in any case, alone or before a dot ("aux.wav").
bool is_device_name(std::string_view part);
// The first path with a part that is a device name.
std::optional<std::string> first_device_name_path(const PathList& paths);
std::optional<std::string> first_device_name_path(const std::vector<std::string>& paths);
// The volume refuses device names: NTFS (as desktops mount it), FAT, and a
// FUSE block drive whose device could not be read, which may be NTFS.
bool refuses_device_names(const Volume& volume);
// The first file whose path holds U+FFFD (a name that is not valid UTF-8).
std::optional<std::string> first_unreadable_name(const std::vector<FileEntry>& files);
// The same for folder paths: an empty folder would be made under the
// replaced name.
std::optional<std::string> first_unreadable_folder(const std::vector<std::string>& folders);
// The logs copies "{project}_{roll}_{stamp}.txt" and ".json" fit a drive's
// 255-byte name limit.
bool logs_names_fit(std::string_view project, std::string_view roll);
// The first top-level card path that lands on a file of this roll's report
// set or its record of attempts (or on its temporary name) in the roll
// folder, by the collision rule.
std::optional<std::string> report_name_on_card(const PathList& card_paths, std::string_view roll,
                                               bool fold_case);
std::optional<std::string> report_name_on_card(const std::vector<std::string>& card_paths,
                                               std::string_view roll, bool fold_case);
// The paths of the entries of size 0, in order.
std::vector<std::string> empty_files(const std::vector<FileEntry>& files);
// Their positions in `files`, in order.
std::vector<std::uint32_t> empty_file_positions(const std::vector<FileEntry>& files);
// The scan's warnings as the job gives them: more than `kWarningsEach`
// become one line with their count.
std::vector<std::string> scan_warning_lines(const ScanResult& scan);
// One line "earlier  and  later" per pair of paths that land on the same
// file: same NFC form, and the same lower-cased form when `fold_case`. The
// lines come in the order of their later paths, each naming the first path
// of its form.
std::vector<std::string> find_collisions(const PathList& paths, bool fold_case);
std::vector<std::string> find_collisions(const std::vector<std::string>& paths, bool fold_case);
// Some ledger entry of another card, with verified copies, used this roll
// name in this project.
bool roll_used_by_other_card(const std::vector<nlohmann::json>& entries, std::string_view roll,
                             std::string_view project, std::string_view fingerprint,
                             std::string_view legacy_fingerprint);
// Free space an offload of `total` bytes in `files` files needs.
std::int64_t space_needed(std::int64_t total, std::uint64_t files);
// Sum of the file sizes below a folder (0 when it cannot be scanned).
std::uint64_t folder_size(const std::filesystem::path& folder);
// The same bytes, or equal component by component.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// ---------------------------------------------------------------------------
// Verify phase: the card and every live copy re-read from disk at once

// Each location has an activity stamp (watch.h), set before every file and
// after every block it reads, which the watchdog reads.

struct VerifyResult {
  std::vector<DestRef> dests;  // the destinations verified: alive at the start, plan order
  std::vector<std::string> card_problems;
  std::vector<std::vector<std::string>> dest_problems;  // one list per entry of `dests`
  // Why the card's read-back may have come from memory; a copy's reason is
  // kept with its destination (read_back_from_memory).
  std::optional<std::string> card_from_memory;
};

// Sends the phase "verify", logs its heading, re-reads the card and every
// destination alive now, each on its drive's worker (the card on one of its
// own), compares sizes and digests with `digests` (entry i for file i of
// `card`, the card's scan), lists the card again once it is re-read
// (`card_changes`), sends one "checked" event per location and fails a
// location silent for longer than the stall limit. After a stop request it
// waits a short grace for the locations, not for one stuck in a call. Leaves
// the "verify" progress phase finished.
// The card's scan and the digests are shared with the locations, which may
// outlive the phase when a drive stops answering.
// Entry i of `settled`, when given and true, is a file the job already read
// back from the card and from every copy, from disk, and found equal (a
// copy an earlier attempt left): no location reads it again.
VerifyResult verify_phase(const std::filesystem::path& card_root, std::uint64_t card_device,
                          std::shared_ptr<const ScanResult> card,
                          std::shared_ptr<const DigestList> digests, const std::vector<DestRef>& dests,
                          HashAlgorithm algorithm, std::int64_t total_bytes,
                          const ProgressRef& progress, const UiRef& ui,
                          std::shared_ptr<const std::vector<bool>> settled = nullptr);

// The work of one location: the problems found, label first. `dest` is null
// for the card. A read-back that may have come from memory is logged once,
// kept with the destination, and its reason put in `from_memory`.
std::vector<std::string> verify_location(const std::filesystem::path& root,
                                         const std::vector<FileEntry>& files,
                                         const DigestList& digests,
                                         HashAlgorithm algorithm, const std::string& label,
                                         const DestRef& dest, bool is_card,
                                         std::uint64_t card_device, const ProgressRef& progress,
                                         const UiRef& ui, const ActivityRef& activity,
                                         std::optional<std::string>* from_memory = nullptr,
                                         const std::vector<bool>* settled = nullptr);

// Compares a second listing of the card with its scan: every file or folder
// that is new, gone or of another size is a card problem ("card: ..."), as
// the copies hold the card as it was scanned.
std::vector<std::string> card_changes(const ScanResult& scan, const ScanResult& now, bool by_inode = true);

// Compares the files and folders of one copy with the card's listing:
// unexpected files, then missing files (byte order), then missing folders.
// The system's own output names at the top level count on neither side.
std::vector<std::string> check_completeness(const Dest& dest, const ScanResult& card);

// The same comparison for a listing of the copy already made (its error
// gives "{}: cannot list the copy"), with the destination's label.
std::vector<std::string> compare_with_card(const std::string& label,
                                           const std::expected<ScanResult, std::string>& copy,
                                           const ScanResult& card);

// ---------------------------------------------------------------------------
// Offload driver, judgement and summary

// The value of a finished offload, "PASS" or "FAIL".
struct OffloadOutcome {
  std::string message;                               // the closing summary line
  std::vector<std::string> verified;                 // roll folders of the verified copies
  std::optional<std::filesystem::path> report_path;  // the text report in the logs folder
  int failed = 0;                                    // 0 for "PASS", 1 for "FAIL"
  bool safe = false;                                 // PASS with enough verified copies
};

// The operator message for a reason that ended an offload early.
std::string stop_message(std::string_view reason);

// Returns once every report writer of this process has ended, those on
// drives a job gave up on included (for tests).
void wait_for_report_writers();

// The scan's warnings, then one line per empty file of the card; either
// kind, when there are more than `kWarningsEach` of it, as one line with
// their count, which the text report follows with the list.
std::vector<std::string> job_warnings(const OffloadPlan& plan);

// One offload from the preflight to the verdict. An error is the text that
// tells the operator why the card is not offloaded.
std::expected<OffloadOutcome, std::string> run_offload(const JobOptions& options, const UiRef& ui);

// Everything after the preflight: clearing, roll folders, copy, folders and
// their times, verify, then `finish_offload`.
std::expected<OffloadOutcome, std::string> execute_offload(const JobOptions& options,
                                                           OffloadPlan plan, const UiRef& ui);

// The card's own ASC MHL histories held against the card as this offload
// read it (defined where the offload is).
struct CardHistory;

// Judges a verified offload, writes the report sets, the ledger entry and
// the logs copies, logs the summary and sends "done". Never fails. The plan
// and the digests are shared with the drives' workers that write the
// report sets.
OffloadOutcome finish_offload(const JobOptions& options, std::shared_ptr<const OffloadPlan> plan,
                              const UiRef& ui, const std::vector<std::string>& card_problems,
                              CardHistory history, const std::vector<DestRef>& verify_dests,
                              std::vector<std::vector<std::string>> dest_problems,
                              std::uint64_t verify_locations,
                              std::shared_ptr<const DigestList> digests, const LocalTime& started,
                              double copy_secs, double verify_secs,
                              std::optional<std::string> card_from_memory = std::nullopt);

}  // namespace tirn
