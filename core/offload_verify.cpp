// The verify phase of an offload: the card and every live copy re-read
// from disk at once, each location on its drive's worker and judged file
// by file against the copy's digests, a location gone silent given up on;
// and the second listings of the card and of each copy held against the
// card's scan.
#include "offload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "channel.h"
#include "fsio.h"
#include "offload_internal.h"
#include "util.h"

namespace tirn {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Verify phase

namespace {

// One location's answer.
struct VerifyMessage {
  std::size_t location = 0;
  std::vector<std::string> problems;
  std::optional<std::string> from_memory;
};


// What one verify thread owns: everything shared, nothing borrowed.
struct LocationTask {
  Sender<VerifyMessage> results;
  std::filesystem::path root;
  std::string label;
  std::shared_ptr<const ScanResult> card_scan;
  bool list_again = false;  // the card's location lists the card again
  std::shared_ptr<const DigestList> digests;
  ProgressRef progress;
  UiRef ui;
  ActivityRef activity;
  DestRef dest;  // null for the card
  std::size_t location = 0;
  std::uint64_t card_device = kUnknownDevice;
  HashAlgorithm algorithm = kDefaultAlgorithm;
  std::shared_ptr<const std::vector<bool>> settled;  // files not to read again; may be null
};

ev::Checked checked_event(const std::string& label, const DestRef& dest, std::size_t problems) {
  ev::Checked e;
  e.label = label;
  if (dest) e.index = dest->index;
  e.ok = problems == 0;
  e.problems = problems;
  return e;
}

// The positions of the scan's files in the byte order of their paths, for
// finding a path without a second copy of every path.
std::vector<std::uint32_t> by_path(const std::vector<FileEntry>& files) {
  std::vector<std::uint32_t> order(files.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
  std::sort(order.begin(), order.end(),
            [&](std::uint32_t a, std::uint32_t b) { return files[a].path < files[b].path; });
  return order;
}

// The position of `path` among `files`, or none.
std::optional<std::size_t> find_path(const std::vector<FileEntry>& files,
                                     const std::vector<std::uint32_t>& order, std::string_view path) {
  auto it = std::lower_bound(order.begin(), order.end(), path,
                             [&](std::uint32_t i, std::string_view p) { return files[i].path < p; });
  if (it == order.end() || files[*it].path != path) return std::nullopt;
  return *it;
}

// A second listing of the card against its scan, a file at a time as the
// walk finds it: new files, other sizes and files changed in place (another
// time or another device and inode) in listing order, then the
// files gone in scan order, then the folders.
class CardChanges {
 public:
  CardChanges(const ScanResult& scan, bool by_inode)
      : scan_(scan), by_inode_(by_inode), order_(by_path(scan.files)), listed_(scan.files.size(), false) {}

  void file(const FileEntry& f) {
    auto at = find_path(scan_.files, order_, f.path);
    if (!at) {
      problems_.push_back(fmt::format("card: new on the card since the scan: {}", f.path));
      return;
    }
    listed_[*at] = true;
    const FileEntry& scanned = scan_.files[*at];
    if (scanned.size != f.size)
      problems_.push_back(fmt::format("card: {}: size {}, expected {}", f.path, f.size, scanned.size));
    // Rewritten in place, or replaced by another file, at the same size:
    // the copies may hold bytes the card no longer has.
    else if (!scanned.same_file(f, by_inode_))
      problems_.push_back(fmt::format("card: changed on the card since the scan: {}", f.path));
  }

  std::vector<std::string> finish(const std::vector<std::string>& folders_now) {
    for (std::size_t i = 0; i < scan_.files.size(); ++i)
      if (!listed_[i])
        problems_.push_back(fmt::format("card: gone from the card since the scan: {}", scan_.files[i].path));
    const std::set<std::string_view> before(scan_.folders.begin(), scan_.folders.end());
    const std::set<std::string_view> after(folders_now.begin(), folders_now.end());
    for (const auto& d : folders_now)
      if (!before.contains(d))
        problems_.push_back(fmt::format("card: folder new on the card since the scan: {}", d));
    for (const auto& d : scan_.folders)
      if (!after.contains(d))
        problems_.push_back(fmt::format("card: folder gone from the card since the scan: {}", d));
    return std::move(problems_);
  }

 private:
  const ScanResult& scan_;
  bool by_inode_;
  std::vector<std::uint32_t> order_;
  std::vector<bool> listed_;
  std::vector<std::string> problems_;
};

// The first component of a relative path.
std::string_view top_name(std::string_view rel) { return rel.substr(0, rel.find('/')); }

// One copy's listing against the card's, a file at a time as the walk
// finds it: unexpected files in listing order, then missing files in byte
// order, then missing folders.
class CopyComparison {
 public:
  CopyComparison(std::string label, const ScanResult& card)
      : label_(std::move(label)), card_(card), order_(by_path(card.files)), found_(card.files.size(), false) {}

  void file(std::string_view path) {
    auto at = find_path(card_.files, order_, path);
    // The roll's record of attempts, which says whose the copy is.
    if (!at && path.find('/') == std::string::npos && is_attempt_record_name(path)) return;
    if (at && counted(path) && !found_[*at])
      found_[*at] = true;
    else
      problems_.push_back(fmt::format("{}: unexpected file on the drive: {}", label_, path));
  }

  std::vector<std::string> finish(const std::vector<std::string>& copy_folders) {
    for (std::uint32_t i : order_)
      if (!found_[i] && counted(card_.files[i].path))
        problems_.push_back(fmt::format("{}: missing on the drive: {}", label_, card_.files[i].path));
    const std::set<std::string_view> folders(copy_folders.begin(), copy_folders.end());
    for (const auto& folder : card_.folders)
      if (counted(folder) && !folders.contains(folder))
        problems_.push_back(fmt::format("{}: folder missing on the drive: {}", label_, folder));
    return std::move(problems_);
  }

 private:
  // Names the system writes into a roll folder are left out of the copy's
  // listing at its top level; a card that holds such names at its own top
  // level (a roll copied from a shuttle drive, a sealed folder) is compared
  // on the same terms. Those files are still verified by digest.
  static bool counted(std::string_view rel) { return !is_own_output(top_name(rel)); }

  std::string label_;
  const ScanResult& card_;
  std::vector<std::uint32_t> order_;
  std::vector<bool> found_;
  std::vector<std::string> problems_;
};

// Once the card is re-read it is listed again: a file written to it during
// the offload is on no copy, so the card is not safe to hand back.
void list_card_again(const LocationTask& task, std::vector<std::string>& problems) {
  if (stop_requested()) return;
  if (!problems.empty() && problems.back() == fmt::format("{}: the card disconnected during verify", task.label))
    return;
  task.activity->touch();
  const ScanResult& scan = *task.card_scan;
  const std::set<std::string> kept(scan.kept.begin(), scan.kept.end());
  CardChanges changes(scan, keeps_inode_numbers(task.root));
  auto now = scan_folder(task.root, false, &kept, [&](FileEntry f) { changes.file(f); });
  task.activity->touch();
  if (!now) {
    problems.push_back(fmt::format("{}: {}", task.label, now.error()));
    return;
  }
  std::set<std::string> known(problems.begin(), problems.end());
  for (auto& line : changes.finish(now->folders))
    if (!known.contains(line)) problems.push_back(std::move(line));
}

void verify_thread(LocationTask task) {
  try {
    std::optional<std::string> from_memory;
    auto problems = verify_location(task.root, task.card_scan->files, *task.digests, task.algorithm,
                                    task.label, task.dest, task.location == 0, task.card_device,
                                    task.progress, task.ui, task.activity, &from_memory, task.settled.get());
    if (task.list_again) list_card_again(task, problems);
    // A check that a stop may have cut short proves nothing good: it is no
    // "checked" answer, and the job ends stopped anyway.
    const bool cut_short = stop_requested();
    // The phase gave up on this location (it stalled, or the phase ended):
    // its verdict stands and this answer is dropped.
    if (!task.activity->answer()) return;
    if (!cut_short) task.ui->event(checked_event(task.label, task.dest, problems.size()));
    task.results.send(VerifyMessage{task.location, std::move(problems), std::move(from_memory)});
  } catch (...) {
    // Ends without a result: the phase reports "the check did not finish".
  }
}

// Makes the copy's new folder entries and names durable before they are
// read back: one flush of the destination's file system.
std::optional<std::string> sync_copy_drive(const fs::path& roll_dir) {
  int fd = ::open(roll_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;  // the reads below report what is wrong
  std::optional<std::string> err;
  if (::syncfs(fd) != 0) err = io_error_text(errno);
  ::close(fd);
  return err;
}

// The small files of one read-back batch, opened a few ahead of the one
// being read, on the batch's thread and in its order: the drive is asked
// for the next files' bytes while one is hashed. The files are added
// before the batch is handed over; what the batch leaves unread is closed
// with it.
class OpenAhead {
 public:
  OpenAhead() = default;
  OpenAhead(const OpenAhead&) = delete;
  OpenAhead& operator=(const OpenAhead&) = delete;
  ~OpenAhead() {
    for (auto& f : opened_)
      if (f && *f) ::close((*f)->fd);
  }

  std::size_t add(fs::path path, std::uint64_t size) {
    paths_.push_back(std::move(path));
    sizes_.push_back(size);
    opened_.emplace_back();
    return paths_.size() - 1;
  }

  // File k, as open_read_ahead opened it: now, when it was not yet or its
  // open ahead failed (too many files open, say).
  std::expected<OpenedRead, std::string> take(std::size_t k) {
    if (!opened_[k] || !*opened_[k]) opened_[k] = open_read_ahead(paths_[k], sizes_[k]);
    next_ = std::max(next_, k + 1);
    auto file = std::move(*opened_[k]);
    opened_[k].reset();
    return file;
  }

  // The few files after k opened, once k is read: a file whose open holds
  // the drive up never holds up the files before it.
  void open_after(std::size_t k) {
    for (; next_ < paths_.size() && next_ <= k + kAhead; ++next_)
      opened_[next_] = open_read_ahead(paths_[next_], sizes_[next_]);
  }

 private:
  static constexpr std::size_t kAhead = 16;
  std::vector<fs::path> paths_;
  std::vector<std::uint64_t> sizes_;
  std::vector<std::optional<std::expected<OpenedRead, std::string>>> opened_;
  std::size_t next_ = 0;
};

// Flushes a copy's drive before its read-back; when that fails, fails the
// destination and gives its problem line.
std::optional<std::string> flush_copy(Dest& dest, const std::string& label, Ui& ui) {
  auto err = sync_copy_drive(dest.roll_dir);
  if (!err) return std::nullopt;
  fail_dest(dest, fmt::format("could not flush {} to the drive: {}", display_path(dest.roll_dir), *err), ui);
  return fmt::format("{}: {}", label, dest_failure(dest).value_or(""));
}

// A read-back that may have come from memory: logged once, kept with the
// destination, and its reason handed back.
void note_from_memory(const std::string& memory, const std::string& label, const DestRef& dest, Ui& ui,
                      std::optional<std::string>* from_memory) {
  ui.log(Style::warn, fmt::format("{}: the read-back may have come from memory, not the drive: {}", label, memory));
  if (dest) note_read_back_from_memory(*dest, memory);
  if (from_memory) *from_memory = memory;
}

// The locations of one verify phase, the card first and then each copy:
// the label, the destination (null for the card) and the activity stamp of
// each. Each location speaks through a sink of its own, closed when the
// phase gives up on it, so that nothing it says later reaches the job's
// sink.
struct Locations {
  std::vector<std::string> labels{"card"};
  std::vector<DestRef> owners{nullptr};
  std::vector<ActivityRef> stamps;
  std::vector<std::shared_ptr<ClosableSink>> voices;

  // False when location k answered first: its answer is on its way.
  bool give_up(std::size_t k) {
    if (!stamps[k]->give_up()) return false;
    voices[k]->close();
    return true;
  }
};

Locations locations_of(const std::vector<DestRef>& dests, const UiRef& ui) {
  Locations at;
  const std::size_t locations = dests.size() + 1;
  for (std::size_t k = 0; k < locations; ++k) at.stamps.push_back(std::make_shared<ActivityStamp>());
  for (const auto& d : dests) {
    at.labels.push_back(dest_label(*d));
    at.owners.push_back(d);
  }
  for (std::size_t k = 0; k < locations; ++k) at.voices.push_back(std::make_shared<ClosableSink>(ui));
  return at;
}

// Fails every location without an answer that has been silent for longer
// than the stall limit, a copy's drive with it, and fills its slot.
void give_up_on_silent(Locations& at, std::vector<std::optional<std::vector<std::string>>>& slots,
                       std::uint64_t stall, Ui& ui) {
  using Clock = std::chrono::steady_clock;
  for (std::size_t k = 0; k < slots.size(); ++k) {
    if (slots[k]) continue;
    double silent = std::chrono::duration<double>(Clock::now() - at.stamps[k]->last()).count();
    if (silent <= static_cast<double>(stall)) continue;
    // It answered just now: its answer is on its way.
    if (!at.give_up(k)) continue;
    std::string text = fmt::format(
        "{}: stopped responding for {}s while being checked. Disconnected or failing?", at.labels[k],
        stall);
    if (at.owners[k]) {
      at.owners[k]->worker.abandon();
      fail_dest(*at.owners[k], text, ui);
    }
    ui.event(checked_event(at.labels[k], at.owners[k], 1));
    slots[k] = std::vector<std::string>{text};
  }
}

// One location's re-read: the card or one copy, its files in the card's
// order, each judged against the card's digest. The steps share the
// location's problems and the reads under way, and run on the location's
// verify thread; what a batch's reader takes along goes to it by value.
class LocationCheck {
 public:
  LocationCheck(const fs::path& root, const std::vector<FileEntry>& files, const DigestList& digests,
                HashAlgorithm algorithm, const std::string& label, const DestRef& dest, bool is_card,
                std::uint64_t card_device, const ProgressRef& progress, const UiRef& ui,
                const ActivityRef& activity, const std::vector<bool>* settled)
      : root_(root), files_(files), digests_(digests), algorithm_(algorithm), label_(label), dest_(dest),
        is_card_(is_card), card_device_(card_device), progress_(progress), ui_(ui), activity_(activity),
        settled_(settled),
        batches_(kSmallFileReaders, kSmallFileBatchFiles, kSmallFileBatchBytes,
                 [dest, gone = gone_] { return !stop_requested() && !gone->load() && (!dest || dest_ok(*dest)); }) {}

  std::vector<std::string> run(std::optional<std::string>* from_memory) {
    if (dest_ && test_hook_matches(std::getenv("TIRN_DIT_TEST_FREEZE_CHECK"), dest_->volume.name))
      std::this_thread::sleep_for(std::chrono::seconds(3600));

    if (dest_ && dest_ok(*dest_)) {
      activity_->touch();
      if (auto failed = flush_copy(*dest_, label_, *ui_)) {
        problems_.push_back(std::move(*failed));
        return problems_;
      }
    }

    lean_ = kernel_file_system(root_);
    bool ended = false;
    for (std::size_t i = 0; i < files_.size() && !ended; ++i) {
      const FileEntry& f = files_[i];
      if (settled_ && i < settled_->size() && (*settled_)[i]) {
        count(static_cast<std::uint64_t>(f.size));
        continue;
      }
      const bool small = static_cast<std::uint64_t>(f.size) <= kSmallFileSize;
      // The location is looked at before a large file and before a run of
      // small ones.
      if (Next next = before_file(!small || !gathering_); next != Next::read) {
        if (judge_all_started() && next == Next::gone) gone_problem();
        ended = true;
      } else if (small) {
        ended = gather_small(i);
      } else {
        gathering_ = false;
        ended = !judge_all_started() || !take_alone(i);
      }
    }
    if (!ended) judge_all_started();
    if (memory_) note_from_memory(*memory_, label_, dest_, *ui_, from_memory);
    return problems_;
  }

 private:
  // Small files are read in batches, a few batches at once, on readers
  // that show activity with every file and block; their answers are judged
  // here in file order, and their bytes counted then. A large file is read
  // here alone, once every small file before it has been judged.
  struct Read {
    std::size_t index = 0;
    std::expected<FileDigest, std::string> digest;
    bool counted = false;  // its blocks went to the progress as they were read
    bool gone = false;     // it failed with the location gone: taken again alone
  };
  // Before each file: a stop ends the reads; so does the location's drive
  // gone (looked at with `look`), with a problem to say so.
  enum class Next { read, stop, gone };

  // A location the phase gave up on counts no more bytes.
  void count(std::uint64_t n) {
    if (!activity_->given_up()) progress_->add(n);
  }

  void judge(Read r) {
    const FileEntry& f = files_[r.index];
    if (!r.digest) {
      problems_.push_back(fmt::format("{}: {}: read error {}", label_, f.path, r.digest.error()));
      count(static_cast<std::uint64_t>(f.size));
      return;
    }
    if (!r.counted) count(r.digest->bytes);
    if (r.digest->from_memory && !memory_) memory_ = r.digest->from_memory;
    if (r.digest->bytes != static_cast<std::uint64_t>(f.size)) {
      problems_.push_back(fmt::format("{}: {}: size {}, expected {}", label_, f.path, r.digest->bytes, f.size));
    } else {
      const std::string expected = digests_.text(r.index);
      if (r.digest->digest != expected)
        problems_.push_back(
            fmt::format("{}: {}: hash {}, expected {}", label_, f.path, r.digest->digest, expected));
    }
  }

  fs::path path_of(std::size_t i) const { return files_[i].path.empty() ? root_ : root_ / files_[i].path; }

  // Whether the card is still the one the job began with.
  static bool card_there(const fs::path& root, std::uint64_t card_device) {
    struct stat st {};
    return ::stat(root.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_dev) == card_device;
  }

  // Whether the location can still be read: its drive there and not
  // failed. Asked before a large file and a run of small ones, and after a
  // read that failed: a drive that goes meanwhile makes its reads fail.
  // Called on the batches' readers too, so it takes what it looks at by value.
  static bool still_there(const DestRef& dest, bool is_card, const fs::path& root, std::uint64_t card_device) {
    if (dest) return drive_there(*dest);
    return !is_card || card_there(root, card_device);
  }

  Next before_file(bool look) {
    activity_->touch();
    if (stop_requested()) return Next::stop;
    if (!look) return Next::read;
    if (dest_) return check_drive(*dest_, *ui_) ? Next::read : Next::gone;
    if (is_card_ && !card_there(root_, card_device_)) return Next::gone;
    return Next::read;
  }

  void gone_problem() {
    problems_.push_back(dest_ ? fmt::format("{}: {}", label_, dest_failure(*dest_).value_or(""))
                              : fmt::format("{}: the card disconnected during verify", label_));
  }

  // Small files on a file system of the kernel's own are read in the fewest
  // calls (hash_listed_file); elsewhere (FUSE, network shares) each is opened
  // a few ahead of its read, so that the drive has several reads in flight.
  // A card file the scan found on another device than the card's is read
  // the careful way too.
  bool read_lean(std::size_t i) const { return lean_ && (!is_card_ || files_[i].device == card_device_); }

  // False when the reads end (a stop, or the drive gone and said so).
  bool take_alone(std::size_t i) {
    switch (before_file(true)) {
      case Next::read: break;
      case Next::gone: gone_problem(); return false;
      case Next::stop: return false;
    }
    judge(Read{i, hash_file(path_of(i), algorithm_,
                            [this](std::uint64_t n) {
                              count(n);
                              activity_->touch();
                            }),
               true});
    return true;
  }

  bool judge_batch() {
    ahead_.reset();  // the gathered batch may be handed over now
    auto done = batches_.next();
    // A read that failed with the location gone is the batch's last.
    std::vector<std::size_t> unread;
    for (auto& [i, read] : done.read) {
      if (read.gone) unread.push_back(i);
      else judge(std::move(read));
    }
    unread.insert(unread.end(), done.unread.begin(), done.unread.end());
    for (std::size_t i : unread)
      if (!take_alone(i)) return false;
    return true;
  }

  bool judge_all_started() {
    while (!batches_.empty())
      if (!judge_batch()) return false;
    return true;
  }

  // Adds small file `i` to the batch being gathered, and hands the batch
  // to its reader once full. True when the reads end.
  bool gather_small(std::size_t i) {
    const FileEntry& f = files_[i];
    gathering_ = true;
    const auto size = static_cast<std::uint64_t>(f.size);
    std::optional<std::size_t> k;
    if (!read_lean(i)) {
      if (!ahead_) ahead_ = std::make_shared<OpenAhead>();
      k = ahead_->add(path_of(i), size);
    }
    bool batch_full = batches_.add(
        i, size,
        [i, k, path = path_of(i), size, ahead = ahead_, algorithm = algorithm_, activity = activity_,
         gone = gone_, dest = dest_, is_card = is_card_, root = root_, card_device = card_device_] {
          activity->touch();
          auto touch = [activity](std::uint64_t) { activity->touch(); };
          Read read{i, std::unexpected(std::string()), false};
          if (!k) {
            read.digest = hash_listed_file(path, size, algorithm, touch, !is_card);
          } else if (auto opened = ahead->take(*k)) {
            read.digest = hash_opened(std::move(*opened), algorithm, touch);
            ahead->open_after(*k);
          } else {
            read.digest = std::unexpected(opened.error());
            ahead->open_after(*k);
          }
          if (!read.digest && !still_there(dest, is_card, root, card_device)) {
            gone->store(true);
            read.gone = true;
          }
          return read;
        });
    bool ended = false;
    if (batch_full) {
      ended = batches_.full() && !judge_batch();
      if (!ended) batches_.launch();
      ahead_.reset();
      gathering_ = false;
    }
    return ended;
  }

  const fs::path& root_;
  const std::vector<FileEntry>& files_;
  const DigestList& digests_;
  const HashAlgorithm algorithm_;
  const std::string& label_;
  const DestRef& dest_;
  const bool is_card_;
  const std::uint64_t card_device_;
  const ProgressRef& progress_;
  const UiRef& ui_;
  const ActivityRef& activity_;
  const std::vector<bool>* settled_;
  std::vector<std::string> problems_;
  // Why a read-back may have come from memory: the first reason met.
  std::optional<std::string> memory_;
  bool lean_ = false;  // see read_lean
  // Set by a batch whose read failed with the location gone: the batches
  // read no further, and what they leave is taken one file at a time.
  std::shared_ptr<std::atomic<bool>> gone_ = std::make_shared<std::atomic<bool>>(false);
  BatchReads<Read> batches_;
  // The batch being gathered opens its files a few ahead of their reads
  // where they are not read the lean way.
  std::shared_ptr<OpenAhead> ahead_;
  bool gathering_ = false;
};

}  // namespace

std::vector<std::string> verify_location(const fs::path& root, const std::vector<FileEntry>& files,
                                         const DigestList& digests,
                                         HashAlgorithm algorithm, const std::string& label,
                                         const DestRef& dest, bool is_card, std::uint64_t card_device,
                                         const ProgressRef& progress, const UiRef& ui,
                                         const ActivityRef& activity, std::optional<std::string>* from_memory,
                                         const std::vector<bool>* settled) {
  return LocationCheck(root, files, digests, algorithm, label, dest, is_card, card_device, progress, ui, activity,
                       settled)
      .run(from_memory);
}

VerifyResult verify_phase(const fs::path& card_root, std::uint64_t card_device,
                          std::shared_ptr<const ScanResult> card,
                          std::shared_ptr<const DigestList> digests,
                          const std::vector<DestRef>& dests, HashAlgorithm algorithm,
                          std::int64_t total_bytes, const ProgressRef& progress, const UiRef& ui,
                          std::shared_ptr<const std::vector<bool>> settled) {
  using Clock = std::chrono::steady_clock;
  ui->event(ev::Phase{"verify"});
  ui->log(Style::good, "\nVERIFY  re-reading the card and every copy from disk");

  VerifyResult out;
  for (const auto& d : dests)
    if (dest_ok(*d)) out.dests.push_back(d);
  const std::size_t locations = out.dests.size() + 1;
  progress->start_phase("verify", static_cast<std::int64_t>(locations) * total_bytes);
  const std::uint64_t stall = stall_secs();

  Locations at = locations_of(out.dests, ui);
  auto& [labels, owners, stamps, voices] = at;

  // Each location is read on its drive's worker (the card on one of its
  // own), after whatever that drive was handed before.
  std::vector<std::optional<std::vector<std::string>>> slots(locations);
  auto [tx, rx] = make_channel<VerifyMessage>();
  DriveWorker card_worker;
  for (std::size_t k = 0; k < locations; ++k) {
    LocationTask task{tx,          k == 0 ? card_root : out.dests[k - 1]->roll_dir,
                      labels[k],   card,
                      k == 0,      digests,
                      progress,    voices[k],
                      stamps[k],   owners[k],
                      k,           card_device,
                      algorithm,   settled};
    DriveWorker& worker = k == 0 ? card_worker : owners[k]->worker;
    worker.post_detached([task = std::move(task)]() mutable { verify_thread(std::move(task)); });
  }
  tx.reset();

  auto all_filled = [&] {
    return std::all_of(slots.begin(), slots.end(), [](const auto& s) { return s.has_value(); });
  };
  // After a stop the locations end at their next file; one stuck in a call
  // is not waited for beyond a short grace.
  std::optional<Clock::time_point> stop_seen;
  while (!all_filled()) {
    if (stop_requested()) {
      if (!stop_seen) stop_seen = Clock::now();
      if (Clock::now() - *stop_seen > std::chrono::seconds(2)) break;
    }
    std::optional<VerifyMessage> msg;
    auto st = rx.recv_timeout(msg, std::chrono::seconds(1));
    if (st == RecvStatus::value) {
      if (msg->location < locations) {
        slots[msg->location] = std::move(msg->problems);
        if (msg->location == 0) out.card_from_memory = std::move(msg->from_memory);
      }
      continue;
    }
    if (st == RecvStatus::disconnected) break;
    // A second without a result: look for locations that went silent.
    give_up_on_silent(at, slots, stall, *ui);
  }
  for (std::size_t k = 0; k < locations; ++k) {
    if (slots[k]) continue;
    at.give_up(k);
    slots[k] = std::vector<std::string>{"the check did not finish"};
  }
  progress->finish();

  out.card_problems = std::move(*slots[0]);
  for (std::size_t k = 1; k < locations; ++k) out.dest_problems.push_back(std::move(*slots[k]));
  return out;
}

std::vector<std::string> card_changes(const ScanResult& scan, const ScanResult& now, bool by_inode) {
  CardChanges changes(scan, by_inode);
  for (const auto& f : now.files) changes.file(f);
  return changes.finish(now.folders);
}

std::vector<std::string> compare_copy(const std::string& label, const fs::path& roll, const ScanResult& card) {
  const std::set<std::string> kept(card.kept.begin(), card.kept.end());
  CopyComparison compare(label, card);
  auto listed = scan_names(roll, true, &kept, [&](FileEntry f) { compare.file(f.path); });
  if (!listed) return {fmt::format("{}: cannot list the copy", label)};
  return compare.finish(listed->folders);
}

std::vector<std::string> check_completeness(const Dest& dest, const ScanResult& card) {
  return compare_copy(dest_label(dest), dest.roll_dir, card);
}

std::vector<std::string> compare_with_card(const std::string& label,
                                           const std::expected<ScanResult, std::string>& copy,
                                           const ScanResult& card) {
  if (!copy) return {fmt::format("{}: cannot list the copy", label)};
  CopyComparison compare(label, card);
  for (const auto& f : copy->files) compare.file(f.path);
  return compare.finish(copy->folders);
}

}  // namespace tirn
