// One writer at a time of a folder's ASC MHL history, and nothing of ours
// outside its history folder.
//
// A writer holds an open file description lock (fcntl F_OFD_SETLK) on the
// file ".tirndit-lock" inside the history folder "ascmhl". The kernel holds
// it for the writer and lets it go when the writer ends, however it ends;
// NFS and SMB carry it to the server, so it holds across computers too.
// Nothing is ever judged stale, and the lock file is never removed while a
// history stands. Where a file system refuses locks, the writer goes on
// without one and the chain compare of write_generation still keeps a
// generation another writer added meanwhile.
//
// Everything a write makes (the lock, temporaries, the first chain) lies
// inside "ascmhl", the one folder every ASC MHL tool leaves to the tools
// themselves; a history folder comes into being only with its chain, made
// under a name of ours and renamed into place, and a first history inside
// another one only whole (see history_stage_place). A write clears only
// what it made itself, under names carrying a random tag of its own; what
// a cut write left is finished or undone by settle_history at the start of
// every seal and check, judged by our own records (a chain in our own
// rendering, the C4s it gives) and never by a name alone.
//
// Any thread may take a lock; a notice (HistoryWaitNotice) and the stop
// flag are read on the taking thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mhl.h"

namespace tirn {

// The lock file inside the history folder.
inline constexpr std::string_view kHistoryLockFile = ".tirndit-lock";

class HistoryLock {
 public:
  HistoryLock() = default;
  HistoryLock(const HistoryLock&) = delete;
  HistoryLock& operator=(const HistoryLock&) = delete;
  ~HistoryLock();

  // Takes the lock of the history of `root`, making its history folder when
  // missing. While another program holds it, the notice of this thread hears
  // "waiting for another program writing the ASC MHL history of …" once, and
  // the wait goes on until the lock is free, a stop is asked for, or a
  // minute has passed; the last two fail naming the folder. With `make` false
  // and no history folder, nothing is made and nothing is locked.
  std::expected<void, std::string> take(const std::filesystem::path& root, bool make = true);
  // Takes the lock of a first history being built in `stage` (see
  // make_history_stage).
  std::expected<void, std::string> take_stage(const std::filesystem::path& stage);
  // False when the file system refused to lock (the write goes on without).
  bool held() const { return held_; }
  // For a write that failed before its first generation stood: when this
  // lock made the history folder, the folder goes again with the chain it
  // began and the lock file, so that no history is left that names nothing.
  void abandon_start();
  // Gives the lock up (the destructor does it too).
  void release();

 private:
  std::expected<void, std::string> take_in(const std::filesystem::path& history, const std::filesystem::path& root,
                                           bool make, bool place);

  int fd_ = -1;
  bool held_ = false;
  std::filesystem::path made_;  // the history folder this lock made
};

// While it lives, history writes on this thread that wait for another
// writer say so through `log` (a line for the job's log).
class HistoryWaitNotice {
 public:
  explicit HistoryWaitNotice(std::function<void(const std::string&)> log);
  ~HistoryWaitNotice();
  HistoryWaitNotice(const HistoryWaitNotice&) = delete;
  HistoryWaitNotice& operator=(const HistoryWaitNotice&) = delete;

 private:
  std::function<void(const std::string&)> log_;
  const std::function<void(const std::string&)>* outer_ = nullptr;
};

// Paths relative to a folder that the folder's own records (a roll's
// report set) name as its files, or a folder holding such a path: a copied
// card file, never ours to clear, move or take into a chain, whatever its
// name. Empty when no record says anything.
using RecordedFiles = std::function<bool(std::string_view rel)>;

// Finishes or undoes what a cut write left in the history of `root`, under
// its lock: a history folder that holds nothing but what a first write of
// ours left (the lock, the empty chain it begins with, temporaries) goes
// again, or keeps only what else it held; temporaries of ours go; whole
// generations of ours that the chain does not name go back into it (see
// take_back_generations in the source); a first history cut beside the
// folder before it took its name, that its own records prove ours, gives
// back what it took (an earlier version moved the history folder's contents
// into it) and goes, and so does the lock file an earlier version kept
// beside the folder. What `recorded` names stays as it is.
// Nothing is made where there is nothing to settle, so a read-only folder or
// one without a history is left as it is.
std::expected<void, std::string> settle_history(const std::filesystem::path& root,
                                                const RecordedFiles& recorded = {});

// Whether `name` is one that a first history of ours is built under beside
// a folder: "ascmhl." with the 16 hex digits of its write's random tag and
// ".tirndit-tmp", or "ascmhl.tirndit-tmp" as an earlier version named it.
bool history_start_name(std::string_view name);

// A first history of a folder that lies inside another folder's history
// cannot begin in place: a history folder that names nothing yet hides,
// to every other tool, the files the outer history lists there, and one
// without a chain is a broken history. Nor can it be built inside a
// history folder: other tools take every generation file found anywhere
// in one for theirs. It is built whole beside the outermost folder with a
// history, where no history looks, and renamed into place once its chain
// names its first generation.
// Where to build it for `root`: the folder that holds the outermost folder
// above `root` with a history, on the same mount and writable; none when
// no folder above has a history.
std::optional<std::filesystem::path> history_stage_place(const std::filesystem::path& root);
// A new folder there for such a history; what a cut one left there before
// goes first (seal and check also clear one beside the folder they write).
std::expected<std::filesystem::path, std::string> make_history_stage(const std::filesystem::path& place);
// Puts the history built in `stage` in place as the history folder of
// `root`, and makes the move last. False, with the stage left as it is,
// when another writer put a history there first.
std::expected<bool, std::string> place_history_stage(const std::filesystem::path& stage,
                                                    const std::filesystem::path& root);

// A test hook, called at each step of a history write with the step's name
// ("chain begun", "locked", "generation", "chain"); the process also ends
// itself at the step the environment variable TIRN_DIT_TEST_HISTORY_KILL
// names, as a kill or a power cut would end it. With the variable
// TIRN_DIT_TEST_HISTORY_GATE naming a file, every HistoryLock::take first
// waits for a shared flock on that file, so that a test holding it can let
// writers in many processes go for the lock at one moment.
void set_history_write_hook(std::function<void(std::string_view step)> hook);
void history_write_step(std::string_view step);

// Whether a generation file names this system as its tool.
bool generation_written_by_us(const std::filesystem::path& generation);

// Helpers of the history folder that the lock module shares with mhl.
// The file a chain entry names inside its history folder, none when it is
// not a plain name of that folder.
std::optional<std::string_view> chain_file_name(std::string_view path);
// The number in front of the first "_" of a generation file name.
std::optional<std::uint64_t> generation_number(std::string_view name);

}  // namespace tirn
