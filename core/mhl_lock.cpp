// One writer at a time of an ASC MHL history, and what a cut write left.
#include "mhl_lock.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>
#include <unordered_set>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "fsio.h"
#include "ui.h"
#include "util.h"

namespace tirn {

namespace fs = std::filesystem;

namespace {

constexpr auto kLockWait = std::chrono::seconds(60);
constexpr auto kLockPoll = std::chrono::milliseconds(25);

thread_local const std::function<void(const std::string&)>* wait_notice = nullptr;

std::mutex hook_mutex;
std::function<void(std::string_view)> write_hook;

bool locks_refused(int err) { return err == EINVAL || err == ENOLCK || err == EOPNOTSUPP || err == ENOSYS; }

bool own_history_entry(std::string_view name) {
  return name == kChainFile || name == kHistoryLockFile || generation_number(name) ||
         name.ends_with(".tirndit-tmp");
}

}  // namespace

bool generation_written_by_us(const fs::path& generation) {
  // The tool is named in the generation's first lines: its first bytes
  // judge it, however large the file (a file no chain names may be
  // anything).
  constexpr std::size_t kHead = 65536;
  auto opened = open_for_reading(generation, O_NOCTTY);
  if (!opened) return false;
  std::string head(kHead, '\0');
  auto got = read_upto(*opened, reinterpret_cast<unsigned char*>(head.data()), kHead, kHead);
  ::close(*opened);
  if (!got) return false;
  head.resize(*got);
  return head.find(fmt::format(">{}</tool>", kToolName)) != std::string::npos;
}

namespace {

// A test gate: with TIRN_DIT_TEST_HISTORY_GATE naming a file, a writer
// waits for a shared flock on it before it goes for a history's lock, so
// that writers in many processes can be let go at one moment.
void pass_test_gate() {
  const char* gate = std::getenv("TIRN_DIT_TEST_HISTORY_GATE");
  if (!gate || !*gate) return;
  const int fd = ::open(gate, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  while (::flock(fd, LOCK_SH) != 0 && errno == EINTR) {
  }
  ::close(fd);
}

bool same_file(int fd, const fs::path& path) {
  struct stat held {}, named {};
  return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

// Whether the chain of a history folder is the one a first write of ours
// begins with, naming no generation.
bool empty_chain_of_ours(const fs::path& history) {
  auto text = read_regular_file(history / kChainFile, kChainReadLimit);
  return text && *text == render_chain({});
}

// Whether a folder of ours inside a history folder (a first history being
// built) is still being written: its writer holds the lock in it.
bool stage_in_use(const fs::path& stage) {
  const int fd = ::open((stage / kHistoryLockFile).c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
  if (fd < 0) return false;
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  const bool held = ::fcntl(fd, F_OFD_SETLK, &fl) != 0 && (errno == EAGAIN || errno == EACCES);
  ::close(fd);
  return held;
}

std::string stage_name() {
  std::random_device rd;
  return fmt::format("{}.{:08x}{:08x}.tirndit-tmp", kHistoryFolder, rd(), rd());
}

// Whether the history folder holds what a cut write left for us to settle:
// a temporary, a generation of ours the chain does not name, or nothing but
// the lock of a first write cut before its chain.
bool history_unsettled(const fs::path& history) {
  auto names = list_dir_names(history);
  if (!names) return false;
  bool chain = false, generations = false, lock = false;
  for (const auto& n : *names) {
    if (n.raw == kChainFile) chain = true;
    else if (n.raw == kHistoryLockFile) lock = true;
    else if (n.raw.ends_with(".tirndit-tmp")) return true;
    else if (generation_number(n.raw)) generations = true;
  }
  if (!generations && ((lock && !chain) || (chain && empty_chain_of_ours(history)))) return true;
  if (!generations || !chain) return false;
  std::unordered_set<std::string> listed;
  for (const auto& e : parse_chain(history / kChainFile))
    if (auto file = chain_file_name(e.path)) listed.emplace(*file);
  std::error_code ec;
  for (const auto& n : *names)
    if (generation_number(n.raw) && !listed.contains(n.raw) && fs::is_regular_file(history / n.raw, ec) &&
        generation_written_by_us(history / n.raw))
      return true;
  return false;
}

// A history folder that holds no history yet gets a chain that names no
// generation, before anything else of ours goes into it: every ASC MHL tool
// takes that for no history, where a history folder without a chain is a
// broken one. The chain is put in place only where none is (a link, or a
// rename that replaces nothing); where the file system offers neither, the
// writer begins it under the lock.
void begin_chain(const fs::path& history) {
  const fs::path chain = history / kChainFile;
  std::error_code ec;
  if (fs::symlink_status(chain, ec).type() != fs::file_type::not_found) return;
  if (auto names = list_dir_names(history, [](std::string_view n) { return generation_number(n).has_value(); });
      !names || !names->empty())
    return;  // generations without a chain are named by the reader, not covered
  std::random_device rd;
  const fs::path staged = history / fmt::format("{}.{:08x}.tirndit-tmp", kChainFile, rd());
  if (!write_atomic(staged, render_chain({}))) return;
  if (::link(staged.c_str(), chain.c_str()) != 0 && errno != EEXIST)
    (void)::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, chain.c_str(), RENAME_NOREPLACE);
  ::unlink(staged.c_str());
  (void)sync_folder(history);
  history_write_step("chain begun");
}

bool starts_beside(const fs::path& root) {
  auto names = list_dir_names(root, [](std::string_view n) {
    return n.starts_with("ascmhl.") && n.ends_with(".tirndit-tmp");
  });
  return names && !names->empty();
}

}  // namespace

// ---- The lock ----

HistoryLock::~HistoryLock() { release(); }

void HistoryLock::release() {
  if (fd_ >= 0) ::close(fd_);  // the kernel lets the lock go with the description
  fd_ = -1;
  held_ = false;
}

std::expected<void, std::string> HistoryLock::take(const fs::path& root, bool make) {
  return take_in(root / kHistoryFolder, root, make, true);
}

std::expected<void, std::string> HistoryLock::take_stage(const fs::path& stage) {
  return take_in(stage, stage, true, false);
}

std::expected<void, std::string> HistoryLock::take_in(const fs::path& history, const fs::path& root, bool make,
                                                      bool place) {
  release();
  pass_test_gate();
  const fs::path lock = history / kHistoryLockFile;
  const auto until = std::chrono::steady_clock::now() + kLockWait;
  bool told = false;
  for (;;) {
    if (make) {
      std::error_code ec;
      const bool there = fs::symlink_status(history, ec).type() != fs::file_type::not_found;
      if (!there && place) {
        // The history folder comes into being with its chain: made and
        // begun under a name of ours beside it, then renamed into place.
        // A folder named "ascmhl" without a chain is a broken history to
        // every tool, even for the moment between the two.
        if (auto made = make_dirs(root); !made) return std::unexpected(made.error());
        const fs::path stage = root / stage_name();
        if (auto made = make_dirs(stage); !made) return std::unexpected(made.error());
        if (auto w = write_atomic(stage / kChainFile, render_chain({})); !w) {
          fs::remove_all(stage, ec);
          return std::unexpected(w.error());
        }
        if (auto synced = sync_folder(stage); !synced) {
          fs::remove_all(stage, ec);
          return std::unexpected(synced.error());
        }
        int placed = ::renameat2(AT_FDCWD, stage.c_str(), AT_FDCWD, history.c_str(), RENAME_NOREPLACE);
        // Without the flag, a rename replaces at most an empty folder.
        if (placed != 0 && errno == EINVAL) placed = ::rename(stage.c_str(), history.c_str());
        const int err = errno;
        if (placed != 0) {
          fs::remove_all(stage, ec);
          // Another writer's settling cleared it meanwhile: made again.
          if (err == ENOENT) continue;
          // Another writer put it there first: that one is taken.
          if (err != EEXIST && err != ENOTEMPTY)
            return std::unexpected(fmt::format("cannot write {}: {}", display_path(history), io_error_text(err)));
        } else {
          made_ = history;
          if (auto synced = sync_folder(root); !synced) return std::unexpected(synced.error());
          history_write_step("chain begun");
        }
      }
      if (auto made = make_dirs(history); !made) return std::unexpected(made.error());
      begin_chain(history);
    } else {
      std::error_code ec;
      if (fs::symlink_status(history, ec).type() != fs::file_type::directory) return {};
    }
    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0666);
    if (fd < 0) {
      if (errno == ENOENT) continue;  // the folder went meanwhile: made again
      return std::unexpected(fmt::format("cannot write {}: {}", display_path(lock), io_error_text(errno)));
    }
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) {
      // The holder before us may have settled the folder away; a lock on a
      // file no longer named there locks nothing.
      if (!same_file(fd, lock)) {
        ::close(fd);
        continue;
      }
      fd_ = fd;
      held_ = true;
      return {};
    }
    const int err = errno;
    if (locks_refused(err)) {
      fd_ = fd;
      return {};
    }
    ::close(fd);
    if (err != EAGAIN && err != EACCES && err != EINTR)
      return std::unexpected(fmt::format("cannot lock {}: {}", display_path(lock), io_error_text(err)));
    if (!told) {
      told = true;
      if (wait_notice && *wait_notice)
        (*wait_notice)(fmt::format("waiting for another program writing the ASC MHL history of {}",
                                   display_path(root)));
    }
    if (stop_requested())
      return std::unexpected(fmt::format(
          "stopped while waiting for another program writing the ASC MHL history of {}", display_path(root)));
    if (std::chrono::steady_clock::now() > until)
      return std::unexpected(fmt::format(
          "another program is writing the ASC MHL history of {}; try again when it is done", display_path(root)));
    std::this_thread::sleep_for(kLockPoll);
  }
}

void HistoryLock::abandon_start() {
  if (made_.empty() || !held_) return;
  const fs::path chain = made_ / kChainFile;
  auto text = read_regular_file(chain, kChainReadLimit);
  if (text && *text == render_chain({})) ::unlink(chain.c_str());
  ::unlink((made_ / kHistoryLockFile).c_str());
  if (::rmdir(made_.c_str()) == 0) (void)sync_folder(made_.parent_path());
  made_.clear();
}

HistoryWaitNotice::HistoryWaitNotice(std::function<void(const std::string&)> log)
    : log_(std::move(log)), outer_(wait_notice) {
  wait_notice = &log_;
}

HistoryWaitNotice::~HistoryWaitNotice() { wait_notice = outer_; }

// ---- What a cut or a crash left ----

std::expected<void, std::string> clear_unfinished_starts(const fs::path& root) {
  auto names = list_dir_names(root, [](std::string_view n) {
    return n.starts_with("ascmhl.") && n.ends_with(".tirndit-tmp");
  });
  if (!names) return std::unexpected(names.error());
  const fs::path history = root / kHistoryFolder;
  for (const auto& n : *names) {
    const fs::path left = root / n.raw;
    std::error_code ec;
    if (fs::symlink_status(left, ec).type() == fs::file_type::directory) {
      // A first history another writer is building here for a folder
      // further down is that writer's.
      if (stage_in_use(left)) continue;
      // What the history folder held before the start (a .DS_Store, notes)
      // goes back into it; the history begun there was never in place.
      auto inside = list_dir_names(left);
      if (!inside) return std::unexpected(inside.error());
      bool moved = false;
      for (const auto& e : *inside) {
        if (own_history_entry(e.raw)) continue;
        if (auto made = make_dirs(history); !made) return std::unexpected(made.error());
        if (::rename((left / e.raw).c_str(), (history / e.raw).c_str()) != 0) {
          // The drive kept it in both places: the one in the history stays.
          if (errno != EEXIST && errno != ENOTEMPTY && errno != EISDIR && errno != ENOTDIR)
            return std::unexpected(fmt::format("cannot move {} back into {}: {}", display_path(left / e.raw),
                                               display_path(history), io_error_text(errno)));
        }
        moved = true;
      }
      if (moved)
        if (auto synced = sync_folder(history); !synced) return std::unexpected(synced.error());
    }
    fs::remove_all(left, ec);
    if (ec) return std::unexpected(fmt::format("cannot clear {}: {}", display_path(left), io_error_text(ec)));
  }
  // Cleared for good before anything is written after it.
  if (!names->empty()) return sync_folder(root);
  return {};
}

std::expected<void, std::string> clear_unfinished_writes(const fs::path& history,
                                                         const std::vector<ChainEntry>& chain) {
  std::error_code ec;
  if (fs::symlink_status(history, ec).type() != fs::file_type::directory) return {};
  auto names = list_dir_names(history);
  if (!names) return std::unexpected(names.error());
  std::unordered_set<std::string> listed;
  for (const auto& e : chain)
    if (auto file = chain_file_name(e.path)) listed.emplace(*file);
  bool cleared = false;
  for (const auto& n : *names) {
    const fs::path p = history / n.raw;
    const bool unfinished = n.raw.ends_with(".tirndit-tmp") && fs::is_regular_file(p, ec);
    const bool unnamed = generation_number(n.raw) && !listed.contains(n.raw) && fs::is_regular_file(p, ec) &&
                         generation_written_by_us(p);
    if (!unfinished && !unnamed) continue;
    if (::unlink(p.c_str()) != 0 && errno != ENOENT)
      return std::unexpected(fmt::format("cannot clear {}: {}", display_path(p), io_error_text(errno)));
    cleared = true;
  }
  if (cleared) return sync_folder(history);
  return {};
}

std::expected<void, std::string> settle_history(const fs::path& root) {
  const fs::path history = root / kHistoryFolder;
  std::error_code ec;
  const bool there = fs::symlink_status(history, ec).type() == fs::file_type::directory;
  if (!starts_beside(root) && (!there || !history_unsettled(history))) return {};
  // A folder we cannot write (a card mounted read-only) stays as it is.
  if (::access((there ? history : root).c_str(), W_OK) != 0) return {};

  HistoryLock lock;
  if (auto taken = lock.take(root, /*make=*/false); !taken) return taken;
  if (auto cleared = clear_unfinished_starts(root); !cleared) return cleared;
  if (fs::symlink_status(history, ec).type() != fs::file_type::directory) return {};
  // A history that cannot be continued is named by the check or the seal;
  // nothing of it is cleared.
  if (history_cannot_continue(root)) return {};
  auto names = list_dir_names(history);
  if (!names) return std::unexpected(names.error());
  const bool generations = std::any_of(names->begin(), names->end(),
                                      [](const ListedName& n) { return generation_number(n.raw).has_value(); });
  const bool chain = std::any_of(names->begin(), names->end(), [](const ListedName& n) { return n.raw == kChainFile; });
  const bool begun = generations || (chain && !empty_chain_of_ours(history));
  if (!begun) {
    // A first write cut before its generation stood: the folder is as it
    // was before, gone again when the write made it. Another tool takes a
    // history folder that names nothing for one that hides the files an
    // outer history lists, or for a broken one.
    bool only_ours = true;
    for (const auto& n : *names) {
      if (n.raw == kHistoryLockFile) continue;
      if (n.raw.ends_with(".tirndit-tmp") || n.raw == kChainFile) {
        ::unlink((history / n.raw).c_str());
        continue;
      }
      only_ours = false;
    }
    ::unlink((history / kHistoryLockFile).c_str());
    if (only_ours) ::rmdir(history.c_str());
    lock.release();
    return sync_folder(only_ours ? root : history);
  }
  return clear_unfinished_writes(history, parse_chain(history / kChainFile));
}

bool history_leftover(std::string_view path) {
  // The lock or a temporary of ours in a history folder, or anything in a
  // first history of ours built there.
  std::string_view above;
  for (std::size_t at = 0; at <= path.size();) {
    const auto slash = std::min(path.find('/', at), path.size());
    const std::string_view name = path.substr(at, slash - at);
    if (above == kHistoryFolder &&
        (name.ends_with(".tirndit-tmp") || (name == kHistoryLockFile && slash == path.size())))
      return true;
    above = name;
    at = slash + 1;
  }
  return false;
}

// ---- A first history inside another one ----

namespace {

// The mount a folder lies on, as the kernel numbers it: a rename between
// two folders succeeds only within one mount, whatever their device
// numbers say (a bind mount of the same file system has the same one).
std::optional<std::uint64_t> mount_id_of(const fs::path& folder) {
  struct statx sx {};
  if (::statx(AT_FDCWD, folder.c_str(), 0, STATX_MNT_ID, &sx) != 0 || !(sx.stx_mask & STATX_MNT_ID))
    return std::nullopt;
  return sx.stx_mnt_id;
}

}  // namespace

std::optional<fs::path> history_stage_place(const fs::path& root) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(root, ec).lexically_normal();
  if (ec) return std::nullopt;
  fs::path near = absolute;
  std::optional<std::uint64_t> here;
  while (!(here = mount_id_of(near))) {
    if (!near.has_relative_path()) return std::nullopt;
    near = near.parent_path();
  }
  // The outermost folder above with a history, on this mount.
  std::optional<fs::path> outermost;
  for (fs::path folder = absolute.parent_path();; folder = folder.parent_path()) {
    struct stat chain {};
    if (mount_id_of(folder) != here) break;
    if (::stat((folder / kHistoryFolder / kChainFile).c_str(), &chain) == 0 && S_ISREG(chain.st_mode))
      outermost = folder;
    if (!folder.has_relative_path()) break;
  }
  if (!outermost || !outermost->has_relative_path()) return std::nullopt;
  const fs::path place = outermost->parent_path();
  if (mount_id_of(place) != here || ::access(place.c_str(), W_OK) != 0) return std::nullopt;
  return place;
}

std::expected<fs::path, std::string> make_history_stage(const fs::path& place) {
  // What a cut first history left here before goes first.
  if (auto names = list_dir_names(place, [](std::string_view n) {
        return n.starts_with("ascmhl.") && n.ends_with(".tirndit-tmp");
      })) {
    for (const auto& n : *names) {
      std::error_code ec;
      const fs::path left = place / n.raw;
      if (fs::symlink_status(left, ec).type() == fs::file_type::directory && !stage_in_use(left))
        fs::remove_all(left, ec);
    }
  }
  const fs::path stage = place / stage_name();
  if (::mkdir(stage.c_str(), 0777) != 0)
    return std::unexpected(fmt::format("cannot write {}: {}", display_path(stage), io_error_text(errno)));
  return stage;
}

std::expected<bool, std::string> place_history_stage(const fs::path& stage, const fs::path& root) {
  const fs::path history = root / kHistoryFolder;
  if (::renameat2(AT_FDCWD, stage.c_str(), AT_FDCWD, history.c_str(), RENAME_NOREPLACE) != 0) {
    int err = errno;
    if (err == EINVAL) {
      // Without the flag, a rename replaces at most an empty folder.
      err = ::rename(stage.c_str(), history.c_str()) == 0 ? 0 : errno;
    }
    if (err == EEXIST || err == ENOTEMPTY) return false;
    if (err != 0)
      return std::unexpected(fmt::format("cannot write {}: {}", display_path(history), io_error_text(err)));
  }
  // The stage's name goes first: were the drive to keep both names, the
  // next settling would clear the history as a stage.
  if (auto synced = sync_folder(stage.parent_path()); !synced) return std::unexpected(synced.error());
  if (auto synced = sync_folder(root); !synced) return std::unexpected(synced.error());
  return true;
}

// ---- Test hook ----

void set_history_write_hook(std::function<void(std::string_view)> hook) {
  std::lock_guard guard(hook_mutex);
  write_hook = std::move(hook);
}

void history_write_step(std::string_view step) {
  if (const char* kill = std::getenv("TIRN_DIT_TEST_HISTORY_KILL"); kill && step == kill) ::raise(SIGKILL);
  std::function<void(std::string_view)> hook;
  {
    std::lock_guard guard(hook_mutex);
    hook = write_hook;
  }
  if (hook) hook(step);
}

}  // namespace tirn
