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
#include "scan.h"
#include "ui.h"
#include "volume.h"
#include "watch.h"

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
  // Why the copy's read-back may have come from memory rather than the
  // drive (its device's cache could not be emptied); use
  // note_read_back_from_memory / read_back_from_memory.
  std::optional<std::string> from_memory;

  // Makes this drive's file-system calls, in order; given up on (and
  // replaced) when it does not answer within the stall limit.
  mutable DriveWorker worker;
  // Flushes and names a finished batch of copies while the next batch is
  // written on `worker`; given up on as `worker` is.
  mutable DriveWorker flusher;
};

using DestRef = std::shared_ptr<Dest>;
using DestList = std::vector<DestRef>;

DestRef make_dest(std::filesystem::path roll_dir, Volume volume, std::uint64_t index,
                  std::uint64_t device_id);

// "copy {} ({})": index + 1 and the volume's name.
std::string dest_label(const Dest& dest);

bool dest_ok(const Dest& dest);
std::optional<std::string> dest_failure(const Dest& dest);
// Keeps the first reason given.
void note_read_back_from_memory(Dest& dest, const std::string& why);
std::optional<std::string> read_back_from_memory(const Dest& dest);

// Stores `why` as the first failure; then (outside the lock) logs
// "{} FAILED: {}" (bad) and sends "dest_failed". False when a failure was
// already stored: nothing else happens then.
bool fail_dest(Dest& dest, const std::string& why, Ui& ui);

// True when the destination is alive and its drive is still mounted as the
// same device; otherwise false, failing the destination when the drive is
// the cause.
bool check_drive(Dest& dest, Ui& ui);
// check_drive without its findings: true while the destination has not
// failed and its drive is still the one it was. Safe on any thread.
bool drive_there(const Dest& dest);

// ---- copy engine ----

// Copy throttle in MB/s from TIRN_DIT_TEST_MBPS, read once per process; 0 off.
double test_mbps();
double parse_test_mbps(const char* value);

// True when TIRN_DIT_TEST_FREEZE (or TIRN_DIT_TEST_FREEZE_CHECK, as `value`)
// names this volume: equal, or the name begins with value + " (".
bool test_hook_matches(const char* value, std::string_view volume_name);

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
                  F make_task, OnStop on_stop = OnStop::give_up) {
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
    DriveWait end = await_answer(pending[i], got, left, on_stop);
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

// Makes the names in `folders` (all on one drive) last through a power cut.
// Where a flush of the whole file system reaches folder entries (local
// drives: the flush before the verify phase does it), nothing is done here;
// where it does not (FUSE, network shares), each folder is flushed on its
// own. The first failure's text ("cannot flush folder {}: {}"), or nothing.
std::optional<std::string> flush_folders(const std::vector<std::filesystem::path>& folders);

// The final path of a card file on a destination, and its partial path.
std::filesystem::path final_path(const Dest& dest, const std::string& rel);
std::filesystem::path partial_path(const std::filesystem::path& final);

// Copies card files to every destination that is still alive, reading the
// card once, in batches: each file is written under its partial name, and
// the batch is flushed to each drive at once (one flush of the drive where
// its file system allows it, else one flush per file) before its copies take
// their final names. So no copy carries its final name before its data is on
// the drive, a crash leaves only partial names, and a card of many small
// files pays for a flush per batch rather than per file.
//
// The card is read on a worker of its own and each copy is written and
// flushed on its drive's worker, so a card or a drive that stops answering
// ends the file (or fails that drive) within the stall limit, and the stop
// flag within a fraction of a second, whatever the calls they are stuck in.
//
// What a batch holds is bounded: a number of files (within a share of the
// process's file descriptors, since each copy stays open until its flush),
// a number of bytes, and an age, so that a slow card does not leave copies
// unflushed for long. A file that would take the batch past its bytes goes
// into the next one, so a large clip never holds its small neighbours back.
namespace detail {
struct DriveFiles;
class FileCopy;
struct CardReads;
struct SmallWrites;
struct Flushing;
}

// The bytes a batch holds at most: they bound the data a flush waits for and
// the page cache a batch keeps. A file of this size or more has a batch of
// its own.
inline constexpr std::uint64_t kCopyBatchBytes = 64ull << 20;

class CopyBatch {
 public:
  // With the card's device number (`card_device`), the card folder is
  // looked at before each file is read, and a card gone or replaced by
  // another device ends the job ("the card disconnected during the copy").
  // Each live drive is looked at before its copy of each file is made
  // (check_drive's findings fail it).
  CopyBatch(DestList dests, UiRef ui, std::optional<std::uint64_t> card_device = std::nullopt);
  // Lets the batch go without flushing it: its copies keep their partial
  // names (a retry clears them).
  ~CopyBatch();
  CopyBatch(const CopyBatch&) = delete;
  CopyBatch& operator=(const CopyBatch&) = delete;

  // Copies one card file to every live destination under its partial name
  // and adds it to the batch. Returns the file's digest (lowercase hex), or
  // the text that ends the job ("stopped", "every destination failed", a
  // card problem); that file is then not part of the batch. A destination
  // that fails loses its partial copies of the whole batch.
  std::expected<std::string, std::string> copy(const std::filesystem::path& card_root,
                                               const std::string& rel, std::uint64_t expected_size,
                                               HashAlgorithm algorithm, const ProgressRef& progress);

  // Copies files[i] as the call above does, and reads the small files that
  // follow it ahead, in groups of many files a task, a few groups at once,
  // so that the card's reads of small files overlap the drives' writes and
  // cost no hand-over between threads per file. A file read ahead is looked
  // at as it is read (the card's device, its status before and after), and
  // its data wait for its turn: only the card is read early. The copies of
  // a group's small files are handed to each drive together, as one task,
  // once its last file is hashed (or before a file read on its own, or at
  // finish()): a drive's failure on one of them fails that drive's batch as
  // before, found at the group's end.
  std::expected<std::string, std::string> copy(const std::filesystem::path& card_root,
                                               const std::vector<FileEntry>& files, std::size_t i,
                                               HashAlgorithm algorithm, const ProgressRef& progress);

  bool empty() const { return rels_.empty(); }
  // False when the batch holds files and one of `size` bytes would take it
  // past its bytes: finish the batch first.
  bool fits(std::uint64_t size) const;
  // True when the batch has reached its files, its bytes or its age.
  bool full() const;

  // Flushes the batch on every live destination, all drives at once, then
  // gives its copies their final names (with the card files' times, set
  // when they were written). A drive whose flush or rename fails, or that
  // does not answer within the stall limit, is failed and loses the
  // batch's copies that are not named yet. The only error is "stopped".
  // The batch is empty afterwards. A batch whose flush was started
  // behind (below) is waited for first, with the same findings.
  std::expected<void, std::string> finish();
  // finish() without waiting for the flush and the names: they are made on
  // each drive's flusher while the next batch is read and written, and the
  // next finish_behind() or finish() waits for them (within the stall
  // limit, counted from their start) before it starts its own. A drive
  // failed by that flush loses the later batch's copies too. No copy takes
  // its final name before its data are flushed, and when finish() returns
  // every batch before it is flushed and named. The only error is
  // "stopped".
  std::expected<void, std::string> finish_behind();

 private:
  friend class detail::FileCopy;

  // Removes destination i's partial copies of the batch (on its worker,
  // waited for a short while) and lets its open files go.
  void discard(std::size_t i, std::size_t from = 0);
  // The same for a batch whose copies `files` of `rels` have left the batch.
  void discard(std::size_t i, const std::vector<std::string>& rels, std::size_t from,
               std::shared_ptr<detail::DriveFiles> files);
  // Starts the flush of the batch on every live destination's flusher; the
  // batch is empty afterwards.
  void start_flush();
  // Waits for the flush started behind, if any, and judges its answers.
  std::expected<void, std::string> await_flush();
  // Discards the batch of every destination that has failed meanwhile.
  void settle_failed();
  // Waits for the drives' groups of small files under way (a drive that
  // fails one, or stalls on it, is failed), then hands each live drive the
  // files queued since, as one task. The only error is "stopped".
  std::expected<void, std::string> send_small();
  // Waits for the drives' groups of small files under way.
  std::expected<void, std::string> await_small();
  std::expected<std::string, std::string> copy_one(const std::filesystem::path& card_root,
                                                   const std::string& rel, std::uint64_t expected_size,
                                                   std::optional<std::size_t> index, HashAlgorithm algorithm,
                                                   const ProgressRef& progress);

  DestList dests_;
  UiRef ui_;
  std::optional<std::uint64_t> card_device_;
  // The card's reads under way, in copy order; let go when a file ends
  // the job.
  std::unique_ptr<detail::CardReads> reads_;
  // Copies of small files written a group per drive task.
  std::unique_ptr<detail::SmallWrites> small_;
  std::size_t max_files_;
  std::vector<std::string> rels_;  // the batch's files, in copy order
  std::uint64_t bytes_ = 0;
  std::chrono::steady_clock::time_point started_{};
  // Per destination: its open copies of the batch, touched on its worker
  // only; null for a destination that takes no part.
  std::vector<std::shared_ptr<detail::DriveFiles>> drives_;
  // The flush of the last batch, when it was started behind.
  std::unique_ptr<detail::Flushing> flushing_;
};

// Copies one card file as a batch of its own: when it returns a digest,
// every destination that was alive at the call holds the file under its
// final name with the card file's times, or has failed.
std::expected<std::string, std::string> copy_file(const std::filesystem::path& card_root,
                                                  const std::string& rel,
                                                  std::uint64_t expected_size,
                                                  const DestList& dests,
                                                  HashAlgorithm algorithm,
                                                  const ProgressRef& progress,
                                                  const UiRef& ui);

}  // namespace tirn
