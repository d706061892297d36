// Destination state and the copy engine: one read of the card to every
// destination drive, hashing on the way.
//
// A `Dest` is shared (DestRef) between the plan, the driver, the copy engine
// and every verify thread. Fields other than the failure never change after
// creation; a destination fails at most once.
//
// Every file-system call on a drive that can block runs on that drive's
// worker (a Dest's `worker`; the card's own), and the job waits for its
// answer with the stall limit and the stop flag: a drive that stops
// answering is failed and given up on, never waited for.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channel.h"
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

  // Makes this drive's file-system calls, in order; given up on (and
  // replaced) when it does not answer within the stall limit.
  mutable DriveWorker worker;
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

// How a wait for a drive's answer ended: with an answer, with the task gone
// without one (it threw, or no thread could be started), with no answer
// within the limit, or with the stop flag set.
enum class DriveWait { answered, closed, no_answer, stopped };

// The stall limit as a duration; a limit beyond a century waits a century
// (the clock's nanoseconds would overflow).
std::chrono::nanoseconds stall_duration(std::uint64_t stall);

// Waits up to `limit` for the next answer on `rx`, looking at the stop flag
// every fifth of a second. A limit of 0 takes only an answer that is
// already there.
template <typename T>
DriveWait await_answer(Receiver<T>& rx, std::optional<T>& out, std::chrono::nanoseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + limit;
  for (;;) {
    auto left = std::max<std::chrono::nanoseconds>(until - Clock::now(), std::chrono::nanoseconds(0));
    auto st = rx.recv_timeout(out, std::min<std::chrono::nanoseconds>(left, std::chrono::milliseconds(200)));
    if (st == RecvStatus::value) return DriveWait::answered;
    if (st == RecvStatus::disconnected) return DriveWait::closed;
    if (stop_requested()) return DriveWait::stopped;
    if (Clock::now() >= until) return DriveWait::no_answer;
  }
}

// Runs `task` on `worker` and waits for its result up to `limit`, as
// await_answer does. A worker that did not answer in time is given up on;
// the caller fails the drive in its own words.
template <typename F>
auto call_on(DriveWorker& worker, std::chrono::nanoseconds limit, F task)
    -> std::expected<std::invoke_result_t<F&>, DriveWait> {
  auto rx = worker.post(std::move(task));
  std::optional<std::invoke_result_t<F&>> out;
  DriveWait end = await_answer(rx, out, limit);
  if (end == DriveWait::answered) return std::move(*out);
  if (end == DriveWait::no_answer) worker.abandon();
  return std::unexpected(end);
}

// Runs the task that `make_task` makes for each destination on that
// destination's worker, all at once, and waits for every answer until
// `limit` after the start: each drive has the whole limit, at the same
// time. Entry i is the answer of dests[i] or how its wait ended; a drive
// that did not answer in time is given up on.
template <typename F>
auto call_on_each(const std::vector<std::shared_ptr<Dest>>& dests, std::chrono::nanoseconds limit,
                  F make_task) {
  using Task = std::invoke_result_t<F&, const std::shared_ptr<Dest>&>;
  using R = std::invoke_result_t<Task&>;
  std::vector<Receiver<R>> pending;
  pending.reserve(dests.size());
  for (const auto& d : dests) pending.push_back(d->worker.post(make_task(d)));
  const auto until = std::chrono::steady_clock::now() + limit;
  std::vector<std::expected<R, DriveWait>> out;
  out.reserve(dests.size());
  for (std::size_t i = 0; i < dests.size(); ++i) {
    std::optional<R> got;
    auto left = std::max<std::chrono::nanoseconds>(until - std::chrono::steady_clock::now(),
                                                   std::chrono::nanoseconds(0));
    DriveWait end = await_answer(pending[i], got, left);
    if (end == DriveWait::answered) {
      out.emplace_back(std::move(*got));
      continue;
    }
    if (end == DriveWait::no_answer) dests[i]->worker.abandon();
    out.emplace_back(std::unexpected(end));
  }
  return out;
}

// "drive {} stopped responding for {}s while writing {}. Disconnected or
// failing?" with the volume's name, the stall limit and what was written.
std::string stalled_writing(const Dest& dest, std::uint64_t stall, std::string_view what);

// check_drive for every live destination, each on its own worker and all at
// once. A drive that does not answer within `stall` seconds fails as
// stopped responding while writing `next`, the file about to be copied.
// Returns at once, failing nothing more, when the stop flag is set.
void check_drives(const DestList& dests, const UiRef& ui, std::uint64_t stall, const std::string& next);

// The final path of a card file on a destination, and its partial path.
std::filesystem::path final_path(const Dest& dest, const std::string& rel);
std::filesystem::path partial_path(const std::filesystem::path& final);

// Copies one card file to every destination that is still alive, reading the
// card once. Returns the file's digest (lowercase hex), or the text that ends
// the job ("stopped", "every destination failed", a card problem). When it
// returns a digest, every destination that was alive at the call holds the
// file under its final name with the card file's times, or has failed.
// The card is read on a worker of its own and each copy is written on its
// drive's worker, so a card or a drive that stops answering ends the file
// (or fails that drive) within the stall limit, and the stop flag within a
// fraction of a second, whatever the calls they are stuck in.
std::expected<std::string, std::string> copy_file(const std::filesystem::path& card_root,
                                                  const std::string& rel,
                                                  std::uint64_t expected_size,
                                                  const DestList& dests,
                                                  HashAlgorithm algorithm,
                                                  const ProgressRef& progress,
                                                  const UiRef& ui);

}  // namespace tirn
