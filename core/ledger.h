// The ledger: this computer's memory of every offload, one compact JSON
// object per line of "ledger.jsonl" in the logs folder, and the roll-name
// suggestion drawn from it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tirn {

// The logs folder: $TIRN_DIT_LOGS when set, valid UTF-8 and not empty (used
// unchanged), else "tirn-dit-logs" in the home folder. Not created here.
std::filesystem::path logs_dir();

// "ledger.jsonl" inside logs_dir().
std::filesystem::path ledger_path();

// One offload as the driver records it. `to_json` gives the object that is
// appended (keys sorted; "card_uuid" only when the card has a UUID).
struct LedgerEntry {
  // The offload's attempt id, as its record of attempts holds it (see
  // append_attempt): ties this line to what the offload wrote on the drives.
  std::optional<std::string> attempt;
  std::int64_t bytes = 0;
  std::string camera;
  std::optional<std::string> card_uuid;
  std::string date;
  // The mount point of each destination's drive when the copy was made, in
  // the order of `dests`: what still names a copy's drive once it is
  // unplugged.
  std::vector<std::string> dest_mounts;
  // What named each destination's drive for as long as it lasts
  // (lasting_drive_ids), in the order of `dests`: tells a copy's drive from
  // another once it is unplugged, whatever it was mounted as.
  std::vector<std::vector<std::string>> dest_drives;
  std::vector<std::string> dests;
  std::string end_local;
  std::uint64_t files = 0;
  std::string fingerprint;
  std::string hash;
  std::string legacy_fingerprint;
  std::string project;
  std::string result;  // "PASS" or "FAIL"
  std::string roll;
  std::string tool;  // "tirn-dit 2.1.1"
  std::vector<std::string> verified;
  // The physical drives that `verified` lay on when the copies were read
  // back (count_drives): what the offload proved, kept for when the drives
  // are unplugged and only their names are left.
  std::optional<std::uint64_t> verified_drives;

  nlohmann::json to_json() const;
};

// The "tool" text of every entry this build writes.
std::string ledger_tool_name();

// Every entry of the ledger, in file order. Never fails: a missing or
// unreadable file gives none; a line that is empty, not valid UTF-8, not
// JSON or not a JSON object is passed over and the other lines still count.
std::vector<nlohmann::json> read_ledger();
// The same reading rules applied to text already in memory.
std::vector<nlohmann::json> parse_ledger_lines(std::string_view text);

// Appends one entry as one compact line, creating the logs folder first.
// A file whose last line was cut short is first ended with a line feed.
std::expected<void, std::string> append_ledger(const nlohmann::json& entry);

// Every offload begun on this computer, one compact JSON line each in
// "attempts.jsonl" in the logs folder, appended and flushed (file and
// folder) before the offload writes its first byte to a drive: its
// "attempt" id (new_attempt_id), the card, the roll and the drives. A
// record of an attempt found on a drive is this computer's only when its
// id is in these records (or in a ledger line's "attempt"): a computer
// cloned from another shares its machine id, never its records.
std::filesystem::path attempts_path();
std::string new_attempt_id();  // 32 random hex digits
std::expected<void, std::string> append_attempt(const nlohmann::json& entry);
// The attempt ids this computer's records hold: every line of
// "attempts.jsonl" and every entry of `ledger` with an "attempt".
std::set<std::string> recorded_attempts(const std::vector<nlohmann::json>& ledger);

// Entry readers: the value under the key when it has the expected type,
// else the empty value. A non-object entry reads as empty throughout.
std::string entry_project(const nlohmann::json& entry);
std::string entry_roll(const nlohmann::json& entry);
std::string entry_result(const nlohmann::json& entry);
std::string entry_end_local(const nlohmann::json& entry);
std::string entry_text(const nlohmann::json& entry, std::string_view key);
std::vector<std::string> entry_strings(const nlohmann::json& entry, std::string_view key);

// The roll folders holding verified copies of this offload: "verified" when
// it is an array, else "dests" of a "PASS" entry, else none.
std::vector<std::string> verified_copies(const nlohmann::json& entry);

// One verified copy of a card: its roll folder and the mount point of the
// drive it was made on ("" when the entry does not record it; then `dest`
// is the destination folder it was made in, when the roll folder shows it).
struct CardCopy {
  std::string roll_dir;
  std::string mount;
  std::string dest;
  std::vector<std::string> drive_ids;  // lasting_drive_ids when it was made

  bool operator==(const CardCopy&) const = default;
};

// The verified copies of one entry, each with its drive's mount point.
std::vector<CardCopy> entry_copies(const nlohmann::json& entry);

// The verified copies of a card over all its offloads in `entries` (up to
// and including `upto` when given), each roll folder once.
std::vector<CardCopy> card_copies(const std::vector<nlohmann::json>& entries,
                                  std::string_view fingerprint, std::string_view legacy_fingerprint,
                                  const nlohmann::json* upto = nullptr);

// What ties one copy to a physical drive, for counting drives.
struct DriveKeys {
  // The disks and file systems it lies on now (drive_keys, volume.h); empty
  // when its drive is not plugged in.
  std::vector<std::string> disks;
  // What named its drive: the mount point it was made under ("mount ...")
  // and the drive's lasting identifiers, those kept with the copy and those
  // read now.
  std::vector<std::string> names;

  bool operator==(const DriveKeys&) const = default;
};

// The keys of a recorded copy. Its drive is plugged in when its roll folder
// is there, on the volume mounted where the copy was made, and that drive's
// lasting identifiers (when both are known) share one with those kept: a
// folder of that name on another drive is not the copy.
DriveKeys copy_drive_keys(const CardCopy& copy);
// The keys of a copy whose place is known: `disks` are the drive keys of
// the folder it is, or will be, written in. Reads nothing.
DriveKeys copy_drive_keys(const CardCopy& copy, std::vector<std::string> disks);

// How many physical drives hold these copies. This is the number that
// "safe to format" is judged by, in the offload's verdict and on the card.
// Copies on drives that are plugged in count once per drive that they share
// (a disk, a file system), also through a third copy; two block-for-block
// clones of one drive are two drives, though they carry the same names. A
// copy whose drive is not plugged in is known by its names only: it adds
// nothing when a copy that is plugged in shares a name (it may lie on that
// drive), and such copies that share a name count once. One whose drive
// was never named by anything that lasts (its mount point alone) may lie
// on any drive: such copies count as one drive when no other copy counts,
// else as none.
std::size_t count_drives(const std::vector<DriveKeys>& copies);
std::size_t count_drives(const std::vector<CardCopy>& copies);

// The most physical drives that one offload of the card (up to and
// including `upto` when given) proved its verified copies to lie on, as its
// entry keeps it; never more than that entry's verified copies.
std::size_t proven_drives(const std::vector<nlohmann::json>& entries, std::string_view fingerprint,
                          std::string_view legacy_fingerprint, const nlohmann::json* upto = nullptr);

// Whether the entry belongs to the card with these two identities.
bool same_card(const nlohmann::json& entry, std::string_view fingerprint,
               std::string_view legacy_fingerprint);

// Entries (pointing into `entries`, in order) of this card with at least
// one verified copy.
std::vector<const nlohmann::json*> offloads_of_card(const std::vector<nlohmann::json>& entries,
                                                    std::string_view fingerprint,
                                                    std::string_view legacy_fingerprint);

// The roll texts of the entries of exactly this project, in ledger order.
std::vector<std::string> rolls_of_project(const std::vector<nlohmann::json>& entries,
                                          std::string_view project);

// The roll that follows `last`: A001 -> A002, A999 -> A1000, 007 -> 008;
// "A001" when `last` is not letters/underscores followed by digits.
std::string roll_after(std::string_view last);

// The roll name to offer for the next card of a project, from the ledger:
// the first name after the project's last roll (not its greatest) that the
// project has not used yet and that is not `taken` (the rolls of cards that
// are queued or running, not yet in the ledger); from "A001" on when the
// project has no entry.
std::string next_roll_name(std::string_view project, const std::set<std::string>& taken = {});
std::string next_roll_name(const std::vector<nlohmann::json>& entries, std::string_view project,
                           const std::set<std::string>& taken = {});

}  // namespace tirn
