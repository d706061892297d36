// One writer at a time of a folder's ASC MHL history, and nothing of ours
// outside its history folder.
//
// A writer holds two locks, each given up by the kernel when the writer
// ends, however it ends; nothing is ever judged stale. The first is a
// flock on the folder itself, which is there before any history is: every
// writer of ours on this computer takes it first, so a first history needs
// no file of ours to lock. The second, while a history folder stands, is
// an open file description lock (fcntl F_OFD_SETLK) on the file
// ".tirndit-lock" inside it, which NFS and SMB carry to the server, so that
// it holds across computers too; the writer that made that file removes it
// as it gives the lock up, and the next settling one a killed writer left,
// so none is left when no writer runs. Where a file system
// refuses locks, the writer goes on without one and the chain compare of
// write_generation still keeps a generation another writer added meanwhile.
//
// A first history appears whole, generation and chain, in one step: it is
// built in a folder of ours where no history looks (beside the folder, or
// beside the outermost history above it; see first_history_place) and
// renamed into place once its chain names its generation. Everything else
// a write makes (the lock, temporaries) lies inside "ascmhl", the one folder
// every ASC MHL tool leaves to the tools themselves. A write clears only
// what it made itself, under names carrying a random tag of its own; what
// a cut write left is finished or undone by settle_history at the start of
// every seal and check, judged by our own records (a chain in our own
// rendering, the C4s it gives) and never by a name alone.
//
// Any thread may take a lock; a notice (HistoryWaitNotice) and the stop
// flag are read on the taking thread.
#pragma once

#include <chrono>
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

  // Takes the lock of the history of `root` (a folder that is there): the
  // folder's own lock, then the lock file in its history folder when one
  // stands. Nothing is made where no history is. While another program
  // holds it, the notice of this thread hears "waiting for another program
  // writing the ASC MHL history of …" once, and the wait goes on until the
  // lock is free, a stop is asked for, or a minute has passed; the last two
  // fail naming the folder. With `begin`, a history folder that holds no
  // chain is given one that names no generation before the lock file goes
  // into it (see begin_chain in the source).
  std::expected<void, std::string> take(const std::filesystem::path& root, bool begin = true);
  // False when the file system refused to lock (the write goes on without).
  bool held() const { return held_; }
  // Gives the lock up, and the lock file with it when this lock made it
  // (the destructor does it too).
  void release();
  // The lock file goes at the release even when another writer left it.
  void remove_file_on_release() { remove_file_ = fd_ >= 0; }

 private:
  std::expected<void, std::string> wait_turn(const std::filesystem::path& root, bool& told,
                                             std::chrono::steady_clock::time_point until);

  int folder_fd_ = -1;  // the folder's own lock
  int fd_ = -1;         // the lock file's
  bool remove_file_ = false;
  bool held_ = false;
  std::filesystem::path file_;  // the lock file, while held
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
// again, or keeps only what else it held; temporaries of ours go; a whole
// generation that the chain does not name goes back into it only where a
// chain our write left beside it names its C4 (see take_back_generations
// in the source), and any other stays as it is; a first history cut
// before it took its name, that its own records prove ours, goes (one an
// earlier version began beside the folder gives back what it took from the
// history folder), and so does the lock file an earlier version kept
// beside the folder. A lock file in the history folder that no writer
// holds goes. What `recorded` names stays as it is.
// Nothing is made where there is nothing to settle, so a read-only folder or
// one without a history is left as it is.
std::expected<void, std::string> settle_history(const std::filesystem::path& root,
                                                const RecordedFiles& recorded = {});

// Whether `name` is one that a first history of ours is built under beside
// a folder: "ascmhl." with the 16 hex digits of its write's random tag and
// ".tirndit-tmp", or "ascmhl.tirndit-tmp" as an earlier version named it.
bool history_start_name(std::string_view name);

// Where the first history of `root` is built whole before it takes its
// name: a folder no history of ours or of other tools looks into. Inside
// another folder's history that is beside the outermost folder with a
// history (a history folder that names nothing yet would hide, to every
// other tool, the files the outer history lists there; and other tools
// take every generation file anywhere in a history folder for theirs);
// elsewhere beside `root` itself. Either place must be on the mount of
// `root` (a rename succeeds only within one mount) and writable; where it
// is not, the history is built inside `root`.
std::filesystem::path first_history_place(const std::filesystem::path& root);

// A first history being built: a new folder of ours, locked while it
// lives. What a cut one left (no longer locked, and holding nothing but
// what our writes make) is cleared by the next one made in its place and
// by the next settling of a folder whose place it lies in.
class HistoryStage {
 public:
  HistoryStage() = default;
  HistoryStage(HistoryStage&& other) noexcept;
  HistoryStage& operator=(HistoryStage&& other) noexcept;
  HistoryStage(const HistoryStage&) = delete;
  HistoryStage& operator=(const HistoryStage&) = delete;
  // What was not put in place goes.
  ~HistoryStage();

  // A new stage in `place`, made after what cut ones left there went; the
  // cause when it cannot be made.
  static std::expected<HistoryStage, std::string> make(const std::filesystem::path& place);
  const std::filesystem::path& path() const { return path_; }
  explicit operator bool() const { return !path_.empty(); }
  // Puts the history built here in place as the history folder of `root`,
  // and makes the move last. False, with the stage left as it is, when
  // another writer put a history there first.
  std::expected<bool, std::string> place(const std::filesystem::path& root);

 private:
  void drop();
  std::filesystem::path path_;
  int fd_ = -1;
};

// A test hook, called at each step of a history write with the step's name
// ("locked", "chain begun" when a history folder without a chain is given
// one, "generation" once the generation has its name, "chain" once the
// chain names it and the history stands); the process also ends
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
