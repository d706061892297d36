// One writer at a time of an ASC MHL history, and what a cut write left.
#include "mhl_lock.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <unordered_map>
#include <random>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "fsio.h"
#include "ui.h"
#include "util.h"
#include "watch.h"

namespace tirn {

namespace fs = std::filesystem;

namespace {

constexpr auto kLockWait = std::chrono::seconds(60);
constexpr auto kLockPoll = std::chrono::milliseconds(25);

thread_local const std::function<void(const std::string&)>* wait_notice = nullptr;

std::mutex hook_mutex;
std::function<void(std::string_view)> write_hook;

bool locks_refused(int err) { return err == EINVAL || err == ENOLCK || err == EOPNOTSUPP || err == ENOSYS; }

constexpr std::string_view kTempEnding = ".tirndit-tmp";

// The lock file an earlier version kept beside the history folder, and the
// first line it wrote into it.
constexpr std::string_view kLockBeside = "ascmhl.lock.tirndit-tmp";
constexpr std::string_view kLockBesideHead = "tirn-dit history lock\n";

bool lower_hex(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The chain's name, or a generation's.
bool history_file_name(std::string_view name) {
  return name == kChainFile || (generation_number(name) && is_mhl_name(name));
}

// A temporary of our history writes: the chain's or a generation's name,
// the random tag of the write or none, then ".tirndit-tmp" (twice for a
// staged chain, which is itself written through a temporary). Any other
// name that ends so is someone's file.
bool own_temporary_name(std::string_view name) {
  if (!name.ends_with(kTempEnding)) return false;
  name.remove_suffix(kTempEnding.size());
  if (name.ends_with(kTempEnding)) name.remove_suffix(kTempEnding.size());
  if (history_file_name(name)) return true;
  const auto dot = name.rfind('.');
  return dot != std::string_view::npos && lower_hex(name.substr(dot + 1)) && history_file_name(name.substr(0, dot));
}

bool regular_file(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool names_us_as_tool(std::string_view head) {
  return head.find(fmt::format(">{}</tool>", kToolName)) != std::string_view::npos;
}

// The bytes of a generation file that stands whole under its final name and
// was written by us: it names this system as its tool, reads as an MHL file
// and ends as our generations end.
std::optional<std::string> whole_generation_of_ours(const fs::path& file) {
  // Its first bytes say whether it is ours before it is read whole.
  if (!regular_file(file) || !generation_written_by_us(file)) return std::nullopt;
  auto bytes = read_regular_file(file, kListReadLimit);
  if (!bytes || !bytes->ends_with("</hashlist>\n") ||
      !read_hash_entries(*bytes))
    return std::nullopt;
  return std::move(*bytes);
}

bool recorded_as(const RecordedFiles& recorded, std::string_view rel) { return recorded && recorded(rel); }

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
  return names_us_as_tool(head);
}

bool history_start_name(std::string_view name) {
  if (name == "ascmhl.tirndit-tmp") return true;
  const std::string_view lead = "ascmhl.";
  if (!name.starts_with(lead) || !name.ends_with(kTempEnding)) return false;
  const auto tag = name.substr(lead.size(), name.size() - lead.size() - kTempEnding.size());
  return tag.size() == 16 && lower_hex(tag);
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

// A folder of ours where a first history is built is in use while its
// writer holds it: a flock on the folder, or, in one an earlier version
// built, the lock file in it. When neither is held, the folder's flock,
// held for whoever clears it, so that no writer takes it meanwhile.
std::optional<int> hold_unused_stage(const fs::path& stage) {
  const int fd = ::open(stage.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && !locks_refused(errno) && errno != EBADF) {
    ::close(fd);
    return std::nullopt;
  }
  const int lock = ::open((stage / kHistoryLockFile).c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
  if (lock >= 0) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    const bool held = ::fcntl(lock, F_OFD_SETLK, &fl) != 0 && (errno == EAGAIN || errno == EACCES);
    ::close(lock);
    if (held) {
      ::close(fd);
      return std::nullopt;
    }
  }
  return fd;
}

std::string stage_name() {
  std::random_device rd;
  return fmt::format("{}.{:08x}{:08x}.tirndit-tmp", kHistoryFolder, rd(), rd());
}

// The path of an entry of the history folder, relative to its root.
std::string in_history(std::string_view name) { return fmt::format("{}/{}", kHistoryFolder, name); }

// Whether a writer holds the lock file of a history.
bool lock_file_held(const fs::path& lock) {
  const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
  if (fd < 0) return false;
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  const bool held = ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
  ::close(fd);
  return held;
}

// Whether the history folder of `root` holds what a cut write left for us
// to settle: a temporary of ours, a lock file no writer holds, or a chain
// of ours that names nothing and no generation beside it.
bool history_unsettled(const fs::path& root, const RecordedFiles& recorded) {
  const fs::path history = root / kHistoryFolder;
  auto names = list_dir_names(history);
  if (!names) return false;
  bool chain = false, generations = false;
  for (const auto& n : *names) {
    if (n.raw == kChainFile) chain = true;
    else if (n.raw == kHistoryLockFile) {
      if (!recorded_as(recorded, in_history(n.text)) && !lock_file_held(history / n.raw)) return true;
    }
    else if (own_temporary_name(n.raw) && !recorded_as(recorded, in_history(n.text))) return true;
    else if (generation_number(n.raw)) generations = true;
  }
  // A generation the chain does not name goes back into it only where a
  // chain of ours beside it, a temporary, names it.
  return !generations && chain && empty_chain_of_ours(history);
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

// What a first history of ours, cut before it took its name, left in a
// folder of its own beside the history folder. Its own records prove it
// ours: each entry is its chain (as our writes render it), its lock, a
// temporary of its writes or a whole generation of ours (with the C4 the
// chain gives it, where the chain names it). Anything else in it was taken
// from the history folder by an earlier version, which built the chain
// beside what it took; without such a chain the folder is someone else's.
struct CutStart {
  bool ours = false;
  std::vector<std::string> taken;  // names as the system gives them
};

CutStart judge_cut_start(const fs::path& folder) {
  CutStart out;
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return out;
  auto names = list_dir_names(folder);
  if (!names) return out;
  bool chain = false;
  std::unordered_map<std::string, std::string> named;  // generation file -> its C4
  if (std::any_of(names->begin(), names->end(), [](const ListedName& n) { return n.raw == kChainFile; })) {
    auto text = read_regular_file(folder / kChainFile, kChainReadLimit);
    if (!text) return out;
    auto entries = parse_chain_text(*text);
    if (render_chain(entries) != *text) return out;
    for (const auto& e : entries)
      if (auto file = chain_file_name(e.path)) named.emplace(*file, e.c4);
    chain = true;
  }
  for (const auto& n : *names) {
    if (n.raw == kChainFile) continue;
    const fs::path entry = folder / n.raw;
    if (n.raw == kHistoryLockFile || own_temporary_name(n.raw)) {
      if (!regular_file(entry)) return out;
    } else if (history_file_name(n.raw)) {
      auto bytes = whole_generation_of_ours(entry);
      if (!bytes) return out;
      if (auto it = named.find(n.raw); it != named.end() && it->second != c4_id(*bytes)) return out;
    } else {
      out.taken.push_back(n.raw);
    }
  }
  out.ours = chain || out.taken.empty();
  return out;
}

// The earlier version's lock file beside the history folder, known by the
// line it begins with.
bool lock_beside_of_ours(const fs::path& file) {
  if (!regular_file(file)) return false;
  auto text = read_regular_file(file, 4096);
  return text && text->starts_with(kLockBesideHead);
}

// What a cut start left beside the history folder of `root` for us to
// settle, as the names of its entries.
std::vector<std::string> starts_beside(const fs::path& root, const RecordedFiles& recorded) {
  std::vector<std::string> out;
  auto names = list_dir_names(root, [](std::string_view n) { return history_start_name(n) || n == kLockBeside; });
  if (!names) return out;
  for (const auto& n : *names) {
    if (recorded_as(recorded, n.text)) continue;
    const fs::path left = root / n.raw;
    const bool ours = n.raw == kLockBeside ? lock_beside_of_ours(left) : judge_cut_start(left).ours;
    if (ours) out.push_back(n.raw);
  }
  return out;
}

// What first histories cut before they took their names left in `place`:
// each folder its own records prove ours, that took nothing from anywhere
// and that no writer holds, goes. Whether any was there.
bool clear_cut_stages(const fs::path& place) {
  auto names = list_dir_names(place, history_start_name);
  if (!names) return false;
  bool cleared = false;
  for (const auto& n : *names) {
    const fs::path left = place / n.raw;
    const auto hold = hold_unused_stage(left);
    if (!hold) continue;
    const CutStart start = judge_cut_start(left);
    if (start.ours && start.taken.empty()) {
      std::error_code ec;
      fs::remove_all(left, ec);
      cleared = true;
    }
    ::close(*hold);
  }
  if (cleared) (void)sync_folder(place);
  return cleared;
}

}  // namespace

// ---- The lock ----

HistoryLock::~HistoryLock() { release(); }

void HistoryLock::release() {
  if (fd_ >= 0) {
    // The lock file goes while it is still held: a writer that opened it
    // meanwhile finds, once it holds it, that the name is no longer its
    // file's, and takes the lock again on a file of its own.
    if (remove_file_ && same_file(fd_, file_)) ::unlink(file_.c_str());
    ::close(fd_);  // the kernel lets the lock go with the description
  }
  if (folder_fd_ >= 0) ::close(folder_fd_);
  fd_ = folder_fd_ = -1;
  remove_file_ = held_ = false;
  file_.clear();
}

// One more round of a wait for the lock: the notice once, then the end of
// the wait when a stop is asked for or the time is up, else a pause.
std::expected<void, std::string> HistoryLock::wait_turn(const fs::path& root, bool& told,
                                                        std::chrono::steady_clock::time_point until) {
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
  // The drive answered: a wait for another writer is no silence of the
  // drive's (a watched check or seal goes on).
  note_drive_activity();
  std::this_thread::sleep_for(kLockPoll);
  return {};
}

std::expected<void, std::string> HistoryLock::take(const fs::path& root, bool begin) {
  release();
  pass_test_gate();
  const fs::path history = root / kHistoryFolder;
  // A history folder that is a link would carry our writes to wherever it
  // leads: another folder's history, or the clips themselves.
  struct stat st {};
  if (::lstat(history.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return std::unexpected(*history_folder_not_real(root));
  const auto until = std::chrono::steady_clock::now() + kLockWait;
  bool told = false;

  // The folder's own lock, there before any history is.
  folder_fd_ = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
  if (folder_fd_ < 0)
    return std::unexpected(fmt::format("cannot lock {}: {}", display_path(root), io_error_text(errno)));
  bool folder_held = false;
  for (;;) {
    if (::flock(folder_fd_, LOCK_EX | LOCK_NB) == 0) {
      folder_held = true;
      break;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (locks_refused(err) || err == EBADF) break;
    if (err != EWOULDBLOCK) {
      const std::string why = io_error_text(err);
      release();
      return std::unexpected(fmt::format("cannot lock {}: {}", display_path(root), why));
    }
    if (auto waited = wait_turn(root, told, until); !waited) {
      release();
      return waited;
    }
  }

  // The history folder's lock file, while a history folder stands.
  const fs::path lock = history / kHistoryLockFile;
  for (;;) {
    std::error_code ec;
    if (fs::symlink_status(history, ec).type() != fs::file_type::directory) {
      held_ = folder_held;
      return {};
    }
    if (begin) begin_chain(history);
    // Only a lock file this writer made goes with it: one that was there is
    // another writer's (it goes with that one, or with the next settling),
    // or a card's file copied with the card's history.
    int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0666);
    const bool made = fd >= 0;
    if (!made && errno == EEXIST) fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
    if (fd < 0) {
      if (errno == ENOENT) continue;  // the folder or the file went meanwhile
      const std::string why = io_error_text(errno);
      release();
      return std::unexpected(fmt::format("cannot write {}: {}", display_path(lock), why));
    }
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) {
      // The holder before us took its lock file away; a lock on a file no
      // longer named there locks nothing.
      if (!same_file(fd, lock)) {
        ::close(fd);
        continue;
      }
      fd_ = fd;
      file_ = lock;
      remove_file_ = made;
      held_ = true;
      return {};
    }
    const int err = errno;
    if (locks_refused(err)) {
      fd_ = fd;
      file_ = lock;
      remove_file_ = made;
      held_ = folder_held;
      return {};
    }
    ::close(fd);
    // A file another computer took away while we waited for it.
    if (err == ESTALE || err == EINTR) continue;
    if (err != EAGAIN && err != EACCES) {
      release();
      return std::unexpected(fmt::format("cannot lock {}: {}", display_path(lock), io_error_text(err)));
    }
    if (auto waited = wait_turn(root, told, until); !waited) {
      release();
      return waited;
    }
  }
}

HistoryWaitNotice::HistoryWaitNotice(std::function<void(const std::string&)> log)
    : log_(std::move(log)), outer_(wait_notice) {
  wait_notice = &log_;
}

HistoryWaitNotice::~HistoryWaitNotice() { wait_notice = outer_; }

// ---- What a cut or a crash left ----

namespace {

// Settles what cut starts left beside the history folder of `root` (see
// starts_beside): what an earlier version took from the history folder goes
// back into it, and the rest goes.
std::expected<void, std::string> clear_unfinished_starts(const fs::path& root, const RecordedFiles& recorded) {
  const std::vector<std::string> names = starts_beside(root, recorded);
  const fs::path history = root / kHistoryFolder;
  for (const auto& name : names) {
    const fs::path left = root / name;
    std::error_code ec;
    if (name == kLockBeside) {
      if (::unlink(left.c_str()) != 0 && errno != ENOENT)
        return std::unexpected(fmt::format("cannot clear {}: {}", display_path(left), io_error_text(errno)));
      continue;
    }
    // A first history another writer is building here is that writer's.
    const auto hold = hold_unused_stage(left);
    if (!hold) continue;
    struct Close {
      int fd;
      ~Close() { ::close(fd); }
    } close_hold{*hold};
    const CutStart start = judge_cut_start(left);
    if (!start.ours) continue;
    for (const auto& e : start.taken) {
      if (auto made = make_dirs(history); !made) return std::unexpected(made.error());
      if (::rename((left / e).c_str(), (history / e).c_str()) != 0) {
        // The drive kept it in both places: the one in the history stays.
        if (errno != EEXIST && errno != ENOTEMPTY && errno != EISDIR && errno != ENOTDIR)
          return std::unexpected(fmt::format("cannot move {} back into {}: {}", display_path(left / e),
                                             display_path(history), io_error_text(errno)));
      }
    }
    if (!start.taken.empty())
      if (auto synced = sync_folder(history); !synced) return std::unexpected(synced.error());
    fs::remove_all(left, ec);
    if (ec) return std::unexpected(fmt::format("cannot clear {}: {}", display_path(left), io_error_text(ec)));
  }
  // Cleared for good before anything is written after it.
  if (!names.empty()) return sync_folder(root);
  return {};
}

// The C4s named by the chains our writes left beside the chain: a write
// puts the chain it is about to make there, flushed, before its generation
// takes its name, so a generation of ours whose write was cut before its
// chain took its place is named there, with its C4. Only a chain in our
// own rendering counts.
std::unordered_set<std::string> c4s_of_chains_beside(const fs::path& history, const std::vector<ListedName>& names,
                                                     const RecordedFiles& recorded) {
  std::unordered_set<std::string> out;
  const std::string lead = fmt::format("{}.", kChainFile);
  for (const auto& n : names) {
    if (!n.raw.starts_with(lead) || !own_temporary_name(n.raw) || !regular_file(history / n.raw) ||
        recorded_as(recorded, in_history(n.text)))
      continue;
    auto text = read_regular_file(history / n.raw, kChainReadLimit);
    if (!text) continue;
    auto entries = parse_chain_text(*text);
    if (render_chain(entries) != *text) continue;
    for (auto& e : entries) out.insert(std::move(e.c4));
  }
  return out;
}

// Generations of ours that stand whole under their final names, that the
// chain does not name and that a chain our write left beside it names by
// their C4 (the write was cut between its generation and its chain) go
// back into the chain: under their own number when no other generation has
// it and it follows every number the chain names, else under the next free
// number. A generation's number is only in its file name, never in its
// bytes, so its C4 stays. Any other generation the chain does not name
// (one copied from another folder's history, or one whose chain another
// program replaced) is no proven part of this history: it stays as it is,
// and the check holds the files against it.
std::expected<void, std::string> take_back_generations(const fs::path& history, std::vector<ChainEntry> chain,
                                                       const RecordedFiles& recorded,
                                                       const std::unordered_set<std::string>& proven) {
  auto names = list_dir_names(history);
  if (!names) return std::unexpected(names.error());
  std::unordered_set<std::string> listed;
  std::set<std::uint64_t> chained;
  for (const auto& e : chain) {
    if (auto file = chain_file_name(e.path)) listed.emplace(*file);
    chained.insert(e.sequence);
  }
  std::map<std::uint64_t, std::size_t> carried;  // generation files per number
  struct Unnamed {
    std::uint64_t number;
    std::string name;
    std::string c4;
  };
  std::vector<Unnamed> unnamed;
  for (const auto& n : *names) {
    auto number = generation_number(n.raw);
    if (!number || !is_mhl_name(n.raw)) continue;
    ++carried[*number];
    if (listed.contains(n.raw) || recorded_as(recorded, in_history(n.text))) continue;
    if (proven.empty()) continue;
    if (auto bytes = whole_generation_of_ours(history / n.raw)) {
      std::string c4 = c4_id(*bytes);
      if (proven.contains(c4)) unnamed.push_back({*number, n.raw, std::move(c4)});
    }
  }
  if (unnamed.empty()) return {};
  std::sort(unnamed.begin(), unnamed.end(),
            [](const Unnamed& a, const Unnamed& b) { return std::tie(a.number, a.name) < std::tie(b.number, b.name); });
  std::uint64_t top = chained.empty() ? 0 : *chained.rbegin();
  std::uint64_t files_top = carried.empty() ? 0 : carried.rbegin()->first;
  for (const auto& u : unnamed) {
    std::uint64_t number = u.number;
    std::string name = u.name;
    if (number <= top || carried[number] > 1) {
      number = std::max(top, files_top) + 1;
      if (number > std::numeric_limits<std::uint32_t>::max())
        return std::unexpected(fmt::format("cannot add {} to the chain of {}: no sequence number is left",
                                           display_path(history / u.name), display_path(history)));
      name = fmt::format("{:04}{}", number, u.name.substr(u.name.find('_')));
      if (int err = rename_to_free_name(history / u.name, history / name); err != 0)
        return std::unexpected(fmt::format("cannot rename {} to {}: {}", display_path(history / u.name), name,
                                           io_error_text(err)));
      --carried[u.number];
      ++carried[number];
      files_top = number;
    }
    chain.push_back({static_cast<std::uint32_t>(number), name, u.c4});
    top = std::max(top, number);
  }
  if (auto written = write_chain(history / kChainFile, std::move(chain)); !written) return written;
  return sync_folder(history);
}

// Settles what cut writes left in the history folder of `root` given the
// chain read there: whole generations of ours that a chain of ours left
// beside it names go back into the chain, then temporaries of ours go.
// Only a write that never got its final name is a leftover.
std::expected<void, std::string> clear_unfinished_writes(const fs::path& root, const std::vector<ChainEntry>& chain,
                                                         const RecordedFiles& recorded) {
  const fs::path history = root / kHistoryFolder;
  std::error_code ec;
  if (fs::symlink_status(history, ec).type() != fs::file_type::directory) return {};
  auto names = list_dir_names(history);
  if (!names) return std::unexpected(names.error());
  if (auto taken = take_back_generations(history, chain, recorded, c4s_of_chains_beside(history, *names, recorded));
      !taken)
    return taken;
  bool cleared = false;
  for (const auto& n : *names) {
    const fs::path p = history / n.raw;
    if (!own_temporary_name(n.raw) || !regular_file(p) || recorded_as(recorded, in_history(n.text))) continue;
    if (::unlink(p.c_str()) != 0 && errno != ENOENT)
      return std::unexpected(fmt::format("cannot clear {}: {}", display_path(p), io_error_text(errno)));
    cleared = true;
  }
  if (cleared)
    if (auto synced = sync_folder(history); !synced) return synced;
  return {};
}

}  // namespace

std::expected<void, std::string> settle_history(const fs::path& root, const RecordedFiles& recorded) {
  const fs::path history = root / kHistoryFolder;
  std::error_code ec;
  const bool there = fs::symlink_status(history, ec).type() == fs::file_type::directory;
  // What a first history of this folder, or of another, left where it was
  // built before it took its name.
  if (const fs::path place = first_history_place(root); place != root) clear_cut_stages(place);
  if (starts_beside(root, recorded).empty() && (!there || !history_unsettled(root, recorded))) return {};
  // A folder we cannot write (a card mounted read-only) stays as it is.
  if (::access((there ? history : root).c_str(), W_OK) != 0) return {};

  HistoryLock lock;
  if (auto taken = lock.take(root, /*begin=*/false); !taken) return taken;
  // A lock file a writer left, that no writer holds now, goes with this
  // lock; one our records name as a card's file stays.
  if (!recorded_as(recorded, in_history(kHistoryLockFile))) lock.remove_file_on_release();
  if (auto cleared = clear_unfinished_starts(root, recorded); !cleared) return cleared;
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
      if (recorded_as(recorded, in_history(n.text))) {
        only_ours = false;
        continue;
      }
      if (n.raw == kHistoryLockFile) continue;
      if (own_temporary_name(n.raw) || n.raw == kChainFile) {
        ::unlink((history / n.raw).c_str());
        continue;
      }
      only_ours = false;
    }
    if (!recorded_as(recorded, in_history(kHistoryLockFile))) ::unlink((history / kHistoryLockFile).c_str());
    if (only_ours) ::rmdir(history.c_str());
    lock.release();
    return sync_folder(only_ours ? root : history);
  }
  return clear_unfinished_writes(root, parse_chain(history / kChainFile), recorded);
}

// ---- A first history, built where no history looks ----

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

fs::path first_history_place(const fs::path& root) {
  std::error_code ec;
  fs::path absolute = fs::absolute(root, ec).lexically_normal();
  if (ec) return root;
  if (absolute.filename().empty() && absolute.has_relative_path()) absolute = absolute.parent_path();
  fs::path near = absolute;
  std::optional<std::uint64_t> here;
  while (!(here = mount_id_of(near))) {
    if (!near.has_relative_path()) return root;
    near = near.parent_path();
  }
  // The outermost folder above with a history, on this mount.
  std::optional<fs::path> outermost;
  for (fs::path folder = absolute.parent_path(); absolute.has_relative_path(); folder = folder.parent_path()) {
    struct stat chain {};
    if (mount_id_of(folder) != here) break;
    if (::stat((folder / kHistoryFolder / kChainFile).c_str(), &chain) == 0 && S_ISREG(chain.st_mode))
      outermost = folder;
    if (!folder.has_relative_path()) break;
  }
  const fs::path beside = outermost.value_or(absolute);
  if (!beside.has_relative_path()) return root;
  const fs::path place = beside.parent_path();
  if (mount_id_of(place) != here || ::access(place.c_str(), W_OK) != 0) return root;
  return place;
}

HistoryStage::HistoryStage(HistoryStage&& other) noexcept
    : path_(std::exchange(other.path_, {})), fd_(std::exchange(other.fd_, -1)) {}

HistoryStage& HistoryStage::operator=(HistoryStage&& other) noexcept {
  if (this != &other) {
    drop();
    path_ = std::exchange(other.path_, {});
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

HistoryStage::~HistoryStage() { drop(); }

void HistoryStage::drop() {
  if (!path_.empty()) {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
    (void)sync_folder(path_.parent_path());
  }
  if (fd_ >= 0) ::close(fd_);
  path_.clear();
  fd_ = -1;
}

std::expected<HistoryStage, std::string> HistoryStage::make(const fs::path& place) {
  clear_cut_stages(place);
  for (int round = 0;; ++round) {
    const fs::path path = place / stage_name();
    if (::mkdir(path.c_str(), 0777) != 0) {
      if (errno == EEXIST && round < 8) continue;
      return std::unexpected(io_error_text(errno));
    }
    HistoryStage stage;
    stage.path_ = path;
    stage.fd_ = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (stage.fd_ < 0) return std::unexpected(io_error_text(errno));
    // Another writer clearing what cut stages left may have taken it for
    // one before it was locked: made again under another name.
    const bool locked = ::flock(stage.fd_, LOCK_EX | LOCK_NB) == 0 || locks_refused(errno) || errno == EBADF;
    if (!locked || !same_file(stage.fd_, path)) {
      stage.path_.clear();
      if (round < 8) continue;
      return std::unexpected(std::string("another program keeps clearing it"));
    }
    return stage;
  }
}

std::expected<bool, std::string> HistoryStage::place(const fs::path& root) {
  const fs::path history = root / kHistoryFolder;
  if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, history.c_str(), RENAME_NOREPLACE) != 0) {
    int err = errno;
    if (err == EINVAL) {
      // Without the flag, a rename replaces at most an empty folder.
      err = ::rename(path_.c_str(), history.c_str()) == 0 ? 0 : errno;
    }
    if (err == EEXIST || err == ENOTEMPTY) return false;
    if (err != 0)
      return std::unexpected(fmt::format("cannot write {}: {}", display_path(history), io_error_text(err)));
  }
  const fs::path from = path_.parent_path();
  path_.clear();
  // The stage's name goes first: were the drive to keep both names, the
  // next settling would clear the history as a stage.
  if (auto synced = sync_folder(from); !synced) return std::unexpected(synced.error());
  if (from != root)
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
