// Destination state and the copy engine: one read of the card to every
// destination drive, hashing on the way.
//
// A `Dest` is shared (DestRef) between the plan, the driver, the copy engine
// and every verify thread. Fields other than the failure never change after
// creation; a destination fails at most once.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hash.h"
#include "ui.h"
#include "volume.h"

namespace tirn {

struct Dest {
  // `volume` is taken as volume_for_path returned it for the destination
  // folder; the record stores it with its device_id replaced by `device_id`
  // (the destination folder's own device number, kUnknownDevice when it could
  // not be read). The mount point's device is read here, once, so that
  // check_drive compares the mount point with itself.
  Dest(std::filesystem::path roll_dir, Volume volume, std::uint64_t index, std::uint64_t device_id);
  Dest(const Dest&) = delete;
  Dest& operator=(const Dest&) = delete;

  const std::filesystem::path roll_dir;  // destination/project/date/roll
  const Volume volume;                   // device_id == this->device_id
  const std::uint64_t index;             // position in the job, from 0
  const std::uint64_t device_id;         // st_dev of the destination folder
  // st_dev of volume.mount when the record was made (kUnknownDevice when the
  // destination folder's device was unknown).
  const std::uint64_t mount_device_id;

  // Guards `failure`; use dest_ok / dest_failure / fail_dest.
  mutable std::mutex mu;
  std::optional<std::string> failure;
};

using DestRef = std::shared_ptr<Dest>;
using DestList = std::vector<DestRef>;

DestRef make_dest(std::filesystem::path roll_dir, Volume volume, std::uint64_t index,
                  std::uint64_t device_id);

// "copy {} ({})": index + 1 and the volume's name.
std::string dest_label(const Dest& dest);

bool dest_ok(const Dest& dest);
std::optional<std::string> dest_failure(const Dest& dest);

// Stores `why` as the first failure; then (outside the lock) logs
// "{} FAILED: {}" (bad) and sends "dest_failed". False when a failure was
// already stored: nothing else happens then.
bool fail_dest(Dest& dest, const std::string& why, Ui& ui);

// True when the destination is alive and its drive is still mounted as the
// same device; otherwise false, failing the destination when the drive is
// the cause.
bool check_drive(Dest& dest, Ui& ui);

// ---- copy engine ----

// Stall limit in seconds from TIRN_DIT_STALL_SECS (read on every call);
// 90 when unset or not a plain decimal number ("+30" is 30, "0" is 0).
std::uint64_t stall_secs();
std::uint64_t parse_stall_secs(const char* value);

// Copy throttle in MB/s from TIRN_DIT_TEST_MBPS, read once per process; 0 off.
double test_mbps();
double parse_test_mbps(const char* value);

// True when TIRN_DIT_TEST_FREEZE (or TIRN_DIT_TEST_FREEZE_CHECK, as `value`)
// names this volume: equal, or the name begins with value + " (".
bool test_hook_matches(const char* value, std::string_view volume_name);

// The final path of a card file on a destination, and its partial path.
std::filesystem::path final_path(const Dest& dest, const std::string& rel);
std::filesystem::path partial_path(const std::filesystem::path& final);

// Copies one card file to every destination that is still alive, reading the
// card once. Returns the file's digest (lowercase hex), or the text that ends
// the job ("stopped", "every destination failed", a card problem). When it
// returns a digest, every destination that was alive at the call holds the
// file under its final name with the card file's times, or has failed.
std::expected<std::string, std::string> copy_file(const std::filesystem::path& card_root,
                                                  const std::string& rel,
                                                  std::uint64_t expected_size,
                                                  const DestList& dests,
                                                  HashAlgorithm algorithm,
                                                  const ProgressRef& progress,
                                                  const UiRef& ui);

}  // namespace tirn
