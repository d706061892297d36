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

// What ties a copy to its physical drive now: the drive keys (volume.h) of
// its roll folder, or of the deepest folder of it that exists, when that
// lies on the volume mounted where the copy was made, with that mount
// point. A copy whose drive cannot be found now has its mount point alone.
std::vector<std::string> copy_drive_keys(const CardCopy& copy);

// What the ledger alone tells of a copy's drive, asking the file system
// nothing: the mount point the copy was made on (else the destination or
// roll folder it names), first, then what named the drive. The keys of a
// copy whose drive does not answer.
std::vector<std::string> recorded_drive_keys(const CardCopy& copy);

// How many physical drives hold these copies: copies that share a key
// count once. This is the number that "safe to format" is judged by.
std::size_t count_drives(const std::vector<std::vector<std::string>>& keys);
std::size_t count_drives(const std::vector<CardCopy>& copies);

// The number of drives holding verified copies of the card, over all its
// offloads.
std::size_t card_drive_count(const std::vector<nlohmann::json>& entries,
                             std::string_view fingerprint, std::string_view legacy_fingerprint);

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
