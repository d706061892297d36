// The copy engine's card side and its driver: the card read once, a large
// file block by block and small files in groups read ahead, every block
// hashed and handed to each drive's writer, and the batches whose copies
// are flushed and named together.
#include "copy.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "channel.h"
#include "copy_internal.h"
#include "fsio.h"
#include "util.h"

namespace tirn {

namespace fs = std::filesystem;
using namespace detail;

namespace {

using Clock = std::chrono::steady_clock;
using Secs = std::chrono::duration<double>;

// Buffers kept between files, so that a card of many small files, read a
// few files at once, does not map, fault in and unmap a fresh buffer for
// every file. A kept buffer holds no more touched memory than a small
// file's.
constexpr std::size_t kSpareBuffers = 2 * kSmallFileReaders;
constexpr std::size_t kSpareResident = 1 << 20;
struct SpareBuffers {
  std::mutex mu;
  std::vector<std::unique_ptr<AlignedBuf>> bufs;
};
SpareBuffers& spare_buffers() {
  // Never destroyed: detached threads may hand a buffer back at any time.
  static SpareBuffers* s = new SpareBuffers;
  return *s;
}

}  // namespace

detail::BufferPool::~BufferPool() {
  auto& spare = spare_buffers();
  for (auto& b : idle) {
    if (touched > kSpareResident) b->release(touched);
    std::lock_guard lk(spare.mu);
    if (spare.bufs.size() >= kSpareBuffers) break;
    spare.bufs.push_back(std::move(b));
  }
}

std::unique_ptr<AlignedBuf> detail::BufferPool::take() {
  {
    std::lock_guard lk(mu);
    if (!idle.empty()) {
      auto b = std::move(idle.back());
      idle.pop_back();
      return b;
    }
  }
  {
    auto& spare = spare_buffers();
    std::lock_guard lk(spare.mu);
    if (!spare.bufs.empty()) {
      auto b = std::move(spare.bufs.back());
      spare.bufs.pop_back();
      return b;
    }
  }
  return std::make_unique<AlignedBuf>();
}

namespace {

FileStamp stamp_of(const struct stat& st) {
  return {st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

// What the card's worker sends for one file. A file that fits in one block
// comes `whole`: its block with its stamps from before and after the read.
// A larger one streams: `opened` with its stamp before the first read, the
// blocks (`data`), then `end` with its stamp after the last read. A
// `problem` ends the stream with its message.
struct CardMsg {
  enum Kind { whole, opened, data, end, problem } kind = problem;
  BlockRef block;
  FileStamp stamp;  // opened, end; for whole: before the read
  FileStamp after;  // whole: after the read
  std::string text;
};

// The coordinator's hold on one drive's writer for the current file: the
// blocks it sends (none for a file handed over whole) and the answers.
struct WriterSlot {
  std::optional<Sender<WriterMsg>> tx;
  Receiver<WriterAnswer> rx;
};

// A partial file left by a failed copy is removed on its drive's worker; a
// drive that does not do it in this time keeps it (a retry clears it).
constexpr auto kCleanupWait = std::chrono::seconds(2);

// One card file for the card's worker to read. With the card's device
// number, the card folder is looked at first, so that a card gone or
// replaced between two files ends the job before the file is read.
struct CardRead {
  fs::path root;
  fs::path source;
  std::string rel;
  std::optional<std::uint64_t> device;
};

struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

// Reads the next block of a card file into a buffer of the file's pool.
std::expected<BlockRef, std::string> read_block(UncachedReader& reader, const std::shared_ptr<BufferPool>& pool,
                                                const std::string& rel) {
  auto block = std::make_shared<Block>(pool);
  auto n = read_full(reader, block->buf->data(), block->buf->size());
  if (!n) return std::unexpected(fmt::format("read error on the card at {}: {}", rel, io_error_text(n.error())));
  block->len = *n;
  return block;
}

// Sends the blocks of a file larger than one block, the first one already
// read; true when the last was sent.
bool stream_blocks(UncachedReader& reader, const std::shared_ptr<BufferPool>& pool, BlockRef block,
                   const CardRead& what, Sender<CardMsg>& tx) {
  for (;;) {
    const bool last = block->len < AlignedBuf::size();
    if (!tx.send(CardMsg{CardMsg::data, std::move(block), {}, {}, {}})) return false;
    if (last) return true;
    auto next = read_block(reader, pool, what.rel);
    if (!next) {
      tx.send(CardMsg{CardMsg::problem, nullptr, {}, {}, next.error()});
      return false;
    }
    block = std::move(*next);
  }
}

// Reads one card file on the card's worker: the card's device, the file's
// status, the file opened without waiting on it, the blocks into buffers of
// the file's pool, its status again.
void read_card_file(const CardRead& what, Sender<CardMsg>& tx) {
  auto problem = [&](std::string text) {
    tx.send(CardMsg{CardMsg::problem, nullptr, {}, {}, std::move(text)});
  };
  if (what.device) {
    auto dev = device_of(what.root);
    if (!dev || *dev != *what.device) return problem("the card disconnected during the copy");
  }
  struct stat st {};
  if (::lstat(what.source.c_str(), &st) != 0)
    return problem(fmt::format("cannot read {}: {}", what.rel, io_error_text(errno)));
  const FileStamp before = stamp_of(st);
  auto fd = open_for_reading(what.source, O_NOFOLLOW);
  if (!fd) return problem(fmt::format("cannot open {} on the card: {}", what.rel, fd.error()));
  std::optional<BlockRef> whole;
  {
    FdCloser closer{*fd};
    try {
      UncachedReader reader{*fd, 0, false};
      auto pool = std::make_shared<BufferPool>();
      auto first = read_block(reader, pool, what.rel);
      if (!first) return problem(first.error());
      if ((*first)->len < AlignedBuf::size()) {
        whole = std::move(*first);
      } else if (!tx.send(CardMsg{CardMsg::opened, nullptr, before, {}, {}}) ||
                 !stream_blocks(reader, pool, std::move(*first), what, tx)) {
        return;
      }
    } catch (...) {
      return;  // no buffer could be had: the coordinator sees the stream end early
    }
  }
  if (::lstat(what.source.c_str(), &st) != 0)
    return problem(fmt::format("{} vanished from the card during copy", what.rel));
  if (whole)
    tx.send(CardMsg{CardMsg::whole, std::move(*whole), before, stamp_of(st), {}});
  else
    tx.send(CardMsg{CardMsg::end, nullptr, stamp_of(st), {}, {}});
}

// A run of small files read in one task, one after another into one block,
// so that a card of many small files costs a hand-over between threads per
// run rather than per file.
constexpr std::size_t kGroupFiles = 64;
constexpr std::uint64_t kGroupBytes = 4 << 20;
constexpr std::size_t kGroupsAhead = 4;

// One file of a group as the card's worker found it: its bytes at `offset`
// of the group's block and its stamps before (as the scan found it) and
// after the read, or the problem that ended the group with it.
struct GroupFile {
  std::size_t offset = 0;
  std::size_t len = 0;
  FileStamp before;
  FileStamp after;
  std::string problem;
};

// What a group's read has found so far: its reader adds each file as it
// is read, the coordinator takes them. Once `ended`, a file of the group
// not found here (it grew past its size on the card, or the group was let
// go) is read alone.
struct GroupState {
  std::mutex mu;
  std::vector<GroupFile> files;
  bool ended = false;
  // The file whose call the reader is in, for the words of a card that
  // stops answering.
  std::atomic<std::size_t> at{0};
};

struct GroupRead {
  fs::path root;
  std::vector<std::string> rels;
  std::vector<FileStamp> scanned;  // as the scan found them: room for one byte more is kept
  // The card's device: every file read must lie on it.
  std::optional<std::uint64_t> device;
  // The card's file system passes an open file's flags on: reads wait as
  // they normally do.
  bool served = false;
  std::shared_ptr<Block> block;
  std::shared_ptr<GroupState> state;
};

// Reads a group's files in turn, each in as few calls as a file read once
// allows: opened without waiting on it, read whole in one call that asks
// for one byte more than the scan found, dropped from the page cache, and
// looked at again once read. The scan's stamp is the file's stamp before
// the read. A problem ends the group with that file, in the words of
// read_card_file; a file larger than its scanned size is left for a read
// of its own, which sees all of it. The end is sent once, after the last
// file.
void read_card_group(GroupRead& g, Sender<bool>& tx) {
  std::size_t offset = 0;
  auto add = [&](GroupFile f) {
    std::lock_guard lk(g.state->mu);
    g.state->files.push_back(std::move(f));
  };
  auto source_of = [&](std::size_t k) { return g.rels[k].empty() ? g.root : g.root / g.rels[k]; };
  // A card gone or replaced is what any call's failure is put down to first.
  auto card_gone = [&] {
    if (!g.device) return false;
    auto dev = device_of(g.root);
    return !dev || *dev != *g.device;
  };
  for (std::size_t k = 0; k < g.rels.size() && tx.connected(); ++k) {
    const std::string& rel = g.rels[k];
    const fs::path source = source_of(k);
    const auto size = static_cast<std::size_t>(g.scanned[k].size);
    GroupFile f;
    f.offset = offset;
    f.before = g.scanned[k];
    auto problem = [&](std::string text) {
      f.problem = card_gone() ? std::string("the card disconnected during the copy") : std::move(text);
      add(std::move(f));
    };
    // Something other than a regular file in the file's place, in the words
    // of an open that refuses it.
    auto refused = [&](const struct stat& st) {
      return fmt::format("cannot open {} on the card: {}", rel,
                         S_ISDIR(st.st_mode) ? io_error_text(EISDIR) : std::string("not a regular file"));
    };
    g.state->at.store(k);
    const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) {
      const int err = errno;
      struct stat st {};
      if (::lstat(source.c_str(), &st) != 0)
        problem(fmt::format("cannot read {}: {}", rel, io_error_text(errno)));
      else
        problem(fmt::format("cannot open {} on the card: {}", rel, io_error_text(err)));
      break;
    }
    std::expected<std::size_t, int> n;
    {
      FdCloser closer{fd};
      if (g.served) ::fcntl(fd, F_SETFL, 0);
      n = read_upto(fd, g.block->buf->data() + offset, size, size + 1);
      if (n && *n > 0) ::posix_fadvise(fd, 0, static_cast<off_t>(*n), POSIX_FADV_DONTNEED);
    }
    if (!n) {
      struct stat st {};
      if (::lstat(source.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        problem(refused(st));
      else
        problem(fmt::format("read error on the card at {}: {}", rel, io_error_text(n.error())));
      break;
    }
    if (*n > size) break;
    struct stat st {};
    if (::lstat(source.c_str(), &st) != 0) {
      problem(fmt::format("{} vanished from the card during copy", rel));
      break;
    }
    if (!S_ISREG(st.st_mode)) {
      problem(refused(st));
      break;
    }
    if (g.device && static_cast<std::uint64_t>(st.st_dev) != *g.device) {
      problem("the card disconnected during the copy");
      break;
    }
    f.len = *n;
    f.after = stamp_of(st);
    offset += *n;
    add(std::move(f));
  }
  g.block->len = offset;
  {
    std::lock_guard lk(g.state->mu);
    g.state->ended = true;
  }
  tx.send(true);
}

}  // namespace

// The card's reads under way, in copy order: runs of small files in groups,
// a few groups ahead, each read in one task on a thread of its own; a large
// file (or a small one its group left out) in a read of its own when its
// turn comes. Dropping a read lets its task go at its next send.
struct detail::CardReads {
  struct Read {
    std::string rel;
    Receiver<CardMsg> rx;
  };
  struct Group {
    std::size_t first = 0;  // in the file list
    std::vector<std::string> rels;
    std::shared_ptr<GroupState> state;
    BlockRef block;
    Receiver<bool> rx;
  };
  DriveWorker card;
  std::deque<Read> reads;
  std::deque<Group> groups;
  std::size_t next = 0;  // in the file list: the next file to read ahead
  // The groups' buffers, kept from one group to the next.
  std::shared_ptr<BufferPool> pool = std::make_shared<BufferPool>();

  // Lets every read go, and the card's worker with whatever call it is in.
  void drop() {
    reads.clear();
    groups.clear();
    card.abandon();
  }

  void start(const fs::path& root, const std::string& rel, std::optional<std::uint64_t> device) {
    auto [tx, rx] = make_channel<CardMsg>(2);
    CardRead what{root, rel.empty() ? root : root / rel, rel, device};
    card.post_detached([what = std::move(what), tx = std::move(tx)]() mutable { read_card_file(what, tx); });
    reads.push_back(Read{rel, std::move(rx)});
  }

  // Whether the card's file system passes an open file's flags on (found
  // at the first group).
  std::optional<bool> served;

  // A file read in a group: smaller than a block, and (with the card's
  // device) on the card's own file system, as the scan found it.
  static bool small(const FileEntry& f, std::optional<std::uint64_t> device) {
    return f.size >= 0 && static_cast<std::uint64_t>(f.size) < AlignedBuf::size() &&
           (!device || f.device == *device);
  }

  // Starts a group of the small files from files[next] on, as many as fit.
  void start_group(const fs::path& root, const std::vector<FileEntry>& files,
                   std::optional<std::uint64_t> device) {
    if (!served) served = !kernel_file_system(root);
    auto block = std::make_shared<Block>(pool);
    GroupRead g{root, {}, {}, device, *served, block, std::make_shared<GroupState>()};
    std::uint64_t room = 0;
    for (; next < files.size() && g.rels.size() < kGroupFiles && small(files[next], device); ++next) {
      const auto need = static_cast<std::uint64_t>(files[next].size) + 1;
      if (!g.rels.empty() && room + need > kGroupBytes) break;
      room += need;
      g.rels.emplace_back(files[next].path);
      g.scanned.push_back(FileStamp{files[next].size, files[next].mtime_secs, files[next].mtime_nanos});
    }
    auto [tx, rx] = make_channel<bool>(1);
    Group group{next - g.rels.size(), g.rels, g.state, block, std::move(rx)};
    // Each group on a thread of its own (an idle one when there is one), so
    // that the card has a few reads in flight; on the card's worker when no
    // thread can be started.
    auto read = std::make_shared<std::pair<GroupRead, Sender<bool>>>(std::move(g), std::move(tx));
    try {
      spawn_detached([read] { read_card_group(read->first, read->second); });
    } catch (const std::system_error&) {
      card.post_detached([read] { read_card_group(read->first, read->second); });
    }
    groups.push_back(std::move(group));
  }

  // The group that reads files[i], if one does.
  Group* group_of(std::size_t i) {
    for (auto& g : groups)
      if (i >= g.first && i < g.first + g.rels.size()) return &g;
    return nullptr;
  }

  // Makes sure files[i] is being read: a small file in a group, with the
  // groups after it up to a few; a large one on its own, and nothing after
  // it before it is copied.
  void read_ahead(const fs::path& root, const std::vector<FileEntry>& files, std::size_t i,
                  std::optional<std::uint64_t> device) {
    while (!groups.empty() && groups.front().first + groups.front().rels.size() <= i) groups.pop_front();
    if (!small(files[i], device)) {
      groups.clear();
      if (reads.empty() || reads.front().rel != files[i].path) {
        if (!reads.empty()) drop();
        start(root, std::string(files[i].path), device);
      }
      next = i + 1;
      return;
    }
    if (!reads.empty() || (!groups.empty() && groups.front().first > i) || (groups.empty() && next != i)) {
      // Something else was read ahead: this file is not where the reads are.
      drop();
      next = i;
    }
    if (groups.empty()) next = std::max(next, i);
    while (groups.size() < kGroupsAhead && next < files.size() && small(files[next], device))
      start_group(root, files, device);
  }

  // The read of `rel` on its own: the one under way, or one started now.
  Receiver<CardMsg> take(const fs::path& root, const std::string& rel, std::optional<std::uint64_t> device) {
    if (reads.empty() || reads.front().rel != rel) {
      reads.clear();
      start(root, rel, device);
    }
    auto rx = std::move(reads.front().rx);
    reads.pop_front();
    return rx;
  }
};

namespace {

// What a batch may hold (its bytes: kCopyBatchBytes). Every flush of a drive
// costs a commit of its journal and of its cache, which a busy or slow drive
// makes long: few and large batches keep a card of small files at the speed
// of its drives. Its age bounds the time a copy stays unflushed; its files
// the open files and the per-file state it holds.
constexpr std::uint64_t kBatchBytes = kCopyBatchBytes;
constexpr auto kBatchAge = std::chrono::seconds(5);
constexpr std::size_t kBatchFilesMost = 1024;
constexpr std::size_t kBatchFilesLeast = 8;

// Each copy of a batch stays open until its flush: a batch holds at most a
// quarter of the file descriptors this process may open, shared among the
// drives, and the batch flushed behind the one being written another.
std::size_t batch_files(std::size_t drives) {
  drives = std::max<std::size_t>(drives, 1);
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) rl.rlim_cur = 1024;
  if (rl.rlim_cur == RLIM_INFINITY) return kBatchFilesMost;
  return std::clamp(static_cast<std::size_t>(rl.rlim_cur / 4) / drives, kBatchFilesLeast, kBatchFilesMost);
}

}  // namespace

CopyBatch::CopyBatch(DestList dests, UiRef ui, std::optional<std::uint64_t> card_device)
    : dests_(std::move(dests)), ui_(std::move(ui)), card_device_(card_device),
      reads_(std::make_unique<detail::CardReads>()), small_(std::make_unique<detail::SmallWrites>()),
      max_files_(batch_files(dests_.size())),
      drives_(dests_.size()) {}

CopyBatch::~CopyBatch() {
  if (flushing_) flushing_->let_go();
  // The open copies are closed on their drives' workers, never here.
  for (std::size_t i = 0; i < dests_.size(); ++i)
    if (drives_[i]) dests_[i]->worker.post_detached([files = std::move(drives_[i])] {});
}

bool CopyBatch::fits(std::uint64_t size) const {
  return rels_.empty() || bytes_ + size <= kBatchBytes;
}

bool CopyBatch::full() const {
  return !rels_.empty() && (rels_.size() >= max_files_ || bytes_ >= kBatchBytes ||
                            std::chrono::steady_clock::now() - started_ >= kBatchAge);
}

void CopyBatch::discard(std::size_t i, std::size_t from) {
  if (!drives_[i]) return;
  discard(i, rels_, from, std::move(drives_[i]));
  drives_[i].reset();
}

void CopyBatch::discard(std::size_t i, const std::vector<std::string>& rels, std::size_t from,
                        std::shared_ptr<detail::DriveFiles> files) {
  std::vector<fs::path> partials;
  for (std::size_t k = from; k < rels.size(); ++k)
    partials.push_back(partial_path(final_path(*dests_[i], rels[k])));
  // A drive that stopped answering is asked on a fresh worker thread, and
  // keeps what it does not remove in this time (a retry clears it).
  (void)call_on(dests_[i]->worker, kCleanupWait, [partials = std::move(partials), files = std::move(files)] {
    for (const auto& p : partials) ::unlink(p.c_str());
    return true;
  });
}

void CopyBatch::settle_failed() {
  for (std::size_t i = 0; i < dests_.size(); ++i)
    if (drives_[i] && !dest_ok(*dests_[i])) discard(i);
}

std::expected<void, std::string> CopyBatch::await_small() {
  const std::uint64_t stall = stall_secs();
  auto in_flight = std::move(small_->in_flight);
  small_->in_flight.clear();
  for (auto& w : in_flight) {
    std::size_t seen = w.written->load();
    for (;;) {
      std::optional<WriterAnswer> answer;
      const DriveWait end = await_answer(w.rx, answer, stall_duration(stall));
      // A drive that finished a file within the limit is still writing.
      if (end == DriveWait::no_answer && w.written->load() != seen) {
        seen = w.written->load();
        continue;
      }
      const DestRef& dest = dests_[w.drive];
      const std::string& at = (*w.files)[std::min(w.written->load(), w.files->size() - 1)].rel;
      std::optional<std::string> failed;
      switch (end) {
        case DriveWait::answered:
          if (answer->kind == WriterAnswer::error) failed = answer->text;
          break;
        case DriveWait::closed: failed = fmt::format("write failed on {}", at); break;
        case DriveWait::no_answer:
          dest->worker.abandon();
          failed = stalled_writing(*dest, stall, at);
          break;
        case DriveWait::stopped: return std::unexpected(std::string("stopped"));
      }
      if (failed) {
        fail_dest(*dest, *failed, *ui_);
        discard(w.drive);
      }
      break;
    }
  }
  return {};
}

std::expected<void, std::string> CopyBatch::send_small() {
  if (auto done = await_small(); !done) return done;
  if (small_->queued.empty()) return {};
  auto files = std::make_shared<const SmallFiles>(std::move(small_->queued));
  small_->queued.clear();
  const char* freeze = std::getenv("TIRN_DIT_TEST_FREEZE");
  for (std::size_t i = 0; i < dests_.size(); ++i) {
    if (!drives_[i] || !dest_ok(*dests_[i])) continue;
    auto [tx, rx] = make_channel<WriterAnswer>();
    auto written = std::make_shared<std::atomic<std::size_t>>(0);
    dests_[i]->worker.post_detached([dest = dests_[i], files, freeze = test_hook_matches(freeze, dests_[i]->volume.name),
                                     batch = drives_[i], written, tx = std::move(tx)]() mutable {
      write_small_files(dest, *files, freeze, batch, *written, tx);
    });
    small_->in_flight.push_back(detail::SmallWrites::InFlight{i, std::move(rx), std::move(written), files});
  }
  return {};
}

// The coordinator of one file of a batch, on the job's thread: the card
// read on the card's worker, the copies written on the drives' workers.
class detail::FileCopy {
 public:
  FileCopy(CopyBatch& batch, const fs::path& card_root, const std::string& rel, std::uint64_t expected_size,
           std::optional<std::size_t> index, HashAlgorithm algorithm, const ProgressRef& progress)
      : batch_(batch), dests_(batch.dests_), ui_(*batch.ui_), card_root_(card_root), rel_(rel),
        expected_size_(expected_size), index_(index), progress_(progress), stall_(stall_secs()),
        stall_limit_(stall_duration(stall_)), slots_(dests_.size()), hasher_(algorithm) {}

  // The file's digest, or the text that ends the job.
  std::expected<std::string, std::string> run() {
    if (auto* group = index_ ? batch_.reads_->group_of(*index_) : nullptr) {
      const std::size_t k = *index_ - group->first;
      auto found = from_group(*group, k);
      if (!found) return Err(found.error());
      if (*found) return copy_small(**found, group->block, k + 1 == group->rels.size());
    }
    // A file read on its own is written after the small files before it.
    if (auto sent = batch_.send_small(); !sent) return Err(sent.error());
    start_card_read();
    auto first = next_from_card();
    if (!first) return Err(first.error());
    switch (first->kind) {
      case CardMsg::whole:
        return copy_whole(std::move(*first));
      case CardMsg::opened:
        return copy_streamed(first->stamp);
      case CardMsg::problem:
        return Err(first->text);
      default:
        return Err(stopped_sending());
    }
  }

 private:
  using Err = std::unexpected<std::string>;

  std::string stopped_sending() const { return fmt::format("the card stopped sending {}", rel_); }

  void start_card_read() {
    card_rx_.emplace(batch_.reads_->take(card_root_, rel_, batch_.card_device_));
  }

  // The card's next message. While the card sends nothing, its folder is
  // looked at on another worker: the card's own is busy with the call that
  // keeps it silent.
  std::expected<CardMsg, std::string> next_from_card() {
    const auto wait_start = Clock::now();
    for (;;) {
      std::optional<CardMsg> msg;
      auto st = card_rx_->recv_timeout(msg, std::chrono::seconds(2));
      if (st == RecvStatus::value) return std::move(*msg);
      if (st == RecvStatus::disconnected) return Err(stopped_sending());
      if (auto why = card_silent(wait_start, rel_)) return Err(*why);
    }
  }

  // What ends a wait for a card that sends nothing, reading `reading`: a
  // stop, the card folder gone, or a silence of twice the stall limit.
  std::optional<std::string> card_silent(Clock::time_point wait_start, const std::string& reading) {
    if (stop_requested()) return std::string("stopped");
    if (!look_) look_ = looker_.post([root = card_root_] {
      struct stat st {};
      return ::stat(root.c_str(), &st) == 0;
    });
    std::optional<bool> there;
    auto seen = look_->recv_timeout(there, std::chrono::seconds(1));
    if (seen != RecvStatus::timeout) look_.reset();
    if (seen == RecvStatus::value && !*there) return std::string("the card disconnected during the copy");
    if (Secs(Clock::now() - wait_start).count() > 2.0 * static_cast<double>(stall_))
      return fmt::format("the card stopped answering while reading {}. Check the reader and cable", reading);
    return std::nullopt;
  }

  // File k of a group, once the card's worker has read it; nothing when the
  // group ended without it (it is then read on its own). The wait is that
  // of next_from_card, from the last file the group read.
  std::expected<std::optional<GroupFile>, std::string> from_group(detail::CardReads::Group& group, std::size_t k) {
    auto wait_start = Clock::now();
    std::size_t seen = 0;
    for (;;) {
      std::size_t found = 0;
      {
        std::lock_guard lk(group.state->mu);
        if (group.state->files.size() > k) return group.state->files[k];
        if (group.state->ended) return std::nullopt;
        found = group.state->files.size();
      }
      if (found != seen) {
        seen = found;
        wait_start = Clock::now();
      }
      std::optional<bool> end;
      auto st = group.rx.recv_timeout(end, std::chrono::seconds(2));
      if (st == RecvStatus::value) continue;
      {
        std::lock_guard lk(group.state->mu);
        // A file read meanwhile, or the end: taken at the top.
        if (group.state->ended || group.state->files.size() != found) continue;
      }
      if (st == RecvStatus::disconnected) return Err(stopped_sending());
      const std::size_t at = std::max(found, group.state->at.load());
      if (auto why = card_silent(wait_start, group.rels[std::min(at, group.rels.size() - 1)])) return Err(*why);
    }
  }

  // A file of a group: checked against its stamps, queued for the drives,
  // which are handed the group's files together after its last one, and
  // hashed meanwhile.
  std::expected<std::string, std::string> copy_small(const GroupFile& f, const BlockRef& block, bool last) {
    if (!f.problem.empty()) return Err(f.problem);
    if (f.before != f.after || f.len != expected_size_) {
      bytes_read_ = f.len;
      return Err(changed_on_card());
    }
    bool taken = false;
    for (std::size_t i = 0; i < dests_.size(); ++i)
      if (takes_part(i)) taken = true;
    if (taken) batch_.small_->queued.push_back(detail::SmallWrites::File{rel_, block, f.offset, f.len, f.before});
    if (f.len > 0) hasher_.update(block->buf->data() + f.offset, f.len);
    count(f.len);
    if (stop_requested()) return Err(std::string("stopped"));
    if (last) {
      if (auto sent = batch_.send_small(); !sent) return Err(sent.error());
    }
    if (!any_alive()) return Err(std::string("every destination failed"));
    return hasher_.finish();
  }

  // True when destination i writes this file: alive, and in the batch from
  // its first file (a batch is never joined halfway).
  bool takes_part(std::size_t i) {
    if (!dest_ok(*dests_[i])) return false;
    auto& files = batch_.drives_[i];
    if (!files) {
      if (batch_.rels_.size() > 1) return false;
      files = std::make_shared<DriveFiles>();
    }
    return true;
  }

  // The job of writing this file on destination i, answering on `tx`.
  WriteJob write_job(std::size_t i, Sender<WriterAnswer> tx) {
    const DestRef& dest = dests_[i];
    fs::path final = final_path(*dest, rel_);
    fs::path partial = partial_path(final);
    return WriteJob{dest,   rel_, std::move(final), std::move(partial), test_hook_matches(freeze_, dest->volume.name),
                    batch_.drives_[i], std::move(tx)};
  }

  // Fails a destination during this file and lets its writer go. Its
  // partial copies of the batch, this one included, are removed on the
  // drive's worker (a fresh one when the drive stopped answering).
  void fail_writer(std::size_t i, const std::string& text) {
    fail_dest(*dests_[i], text, ui_);
    if (!slots_[i]) return;
    slots_[i].reset();  // closes the writer's channel, drops its answers
    batch_.discard(i);
  }

  bool any_alive() const {
    return std::any_of(dests_.begin(), dests_.end(), [](const DestRef& d) { return dest_ok(*d); });
  }

  // Waits for every writer's answer to what it was just given; false on a
  // stop. A writer that went without an answer fails with `closed`, one
  // that did not answer in time is given up on and fails with `silent`.
  template <typename Closed, typename Silent>
  bool await_writers(Closed closed, Silent silent) {
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      if (!slots_[i]) continue;
      std::optional<WriterAnswer> answer;
      switch (await_answer(slots_[i]->rx, answer, stall_limit_)) {
        case DriveWait::answered:
          if (answer->kind == WriterAnswer::error)
            fail_writer(i, answer->text);
          else if (answer->kind == WriterAnswer::done)
            slots_[i].reset();
          break;
        case DriveWait::closed:
          fail_writer(i, closed(i));
          break;
        case DriveWait::no_answer:
          dests_[i]->worker.abandon();
          fail_writer(i, silent(i));
          break;
        case DriveWait::stopped:
          return false;
      }
    }
    return true;
  }

  // Waits for every writer's answer to a block (or a whole file).
  bool await_written() {
    return await_writers([&](std::size_t) { return fmt::format("write failed on {}", rel_); },
                         [&](std::size_t i) { return stalled_writing(*dests_[i], stall_, rel_); });
  }

  // The bytes of a block counted and, under the test throttle, slowed down.
  void count(std::size_t n) {
    bytes_read_ += n;
    progress_->add(n);
    if (const double mbps = test_mbps(); mbps > 0)
      std::this_thread::sleep_for(Secs(static_cast<double>(n) / (mbps * 1e6)));
  }

  std::string changed_on_card() const {
    return fmt::format("{} changed on the card while copying ({} bytes read, {} expected). "
                       "Is the camera still writing to it?",
                       rel_, bytes_read_, expected_size_);
  }

  // A file of one block: checked against its stamps first, then handed to
  // every drive whole, one task each, and hashed while they write.
  std::expected<std::string, std::string> copy_whole(CardMsg msg) {
    BlockRef block = std::move(msg.block);
    if (msg.stamp != msg.after || block->len != expected_size_) {
      bytes_read_ = block->len;
      return Err(changed_on_card());
    }
    for (std::size_t i = 0; i < dests_.size(); ++i) {
      if (!takes_part(i)) continue;
      auto [tx, rx] = make_channel<WriterAnswer>();
      slots_[i].emplace(WriterSlot{std::nullopt, std::move(rx)});
      dests_[i]->worker.post_detached([job = write_job(i, std::move(tx)), block, card = msg.stamp]() mutable {
        write_whole(std::move(job), std::move(block), card);
      });
    }
    if (block->len > 0) hasher_.update(block->buf->data(), block->len);
    if (!await_written()) return Err(std::string("stopped"));
    count(block->len);
    if (stop_requested()) return Err(std::string("stopped"));
    if (!any_alive()) return Err(std::string("every destination failed"));
    return hasher_.finish();
  }

  // A larger file: every block handed to every drive's writer as the card
  // sends it, hashed while they write, and each block waited for.
  std::expected<std::string, std::string> copy_streamed(const FileStamp& before) {
    for (std::size_t i = 0; i < dests_.size(); ++i) {
      if (!takes_part(i)) continue;
      auto [mtx, mrx] = make_channel<WriterMsg>();
      auto [atx, arx] = make_channel<WriterAnswer>();
      slots_[i].emplace(WriterSlot{std::move(mtx), std::move(arx)});
      dests_[i]->worker.post_detached([job = write_job(i, std::move(atx)), rx = std::move(mrx)]() mutable {
        write_streamed(std::move(job), std::move(rx));
      });
    }
    for (;;) {
      auto msg = next_from_card();
      if (!msg) return Err(msg.error());
      if (msg->kind == CardMsg::problem) return Err(msg->text);
      if (msg->kind != CardMsg::data) return Err(stopped_sending());
      const std::size_t n = msg->block->len;
      if (n > 0 && !pass_block(std::move(msg->block))) return Err(std::string("stopped"));
      if (stop_requested()) return Err(std::string("stopped"));
      if (!any_alive()) return Err(std::string("every destination failed"));
      if (n < AlignedBuf::size()) break;
    }
    return end_streamed(before);
  }

  // Hands a block to every writer, hashes it and waits for their answers;
  // false on a stop.
  bool pass_block(BlockRef block) {
    const std::size_t n = block->len;
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      if (!slots_[i]) continue;
      if (!slots_[i]->tx->send(WriterMsg{block, 0, {}}))
        fail_writer(i, fmt::format("{} stopped writing", dests_[i]->volume.name));
    }
    hasher_.update(block->buf->data(), n);
    block.reset();
    if (!await_written()) return false;
    count(n);
    return true;
  }

  // The end of a file that streamed: the card's stamps and the bytes read
  // checked, then every writer told and waited for.
  std::expected<std::string, std::string> end_streamed(const FileStamp& before) {
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      if (!slots_[i]) continue;
      if (auto why = dest_failure(*dests_[i])) fail_writer(i, *why);
    }
    auto after = next_from_card();
    if (!after) return Err(after.error());
    if (after->kind != CardMsg::end) return Err(after->kind == CardMsg::problem ? after->text : stopped_sending());
    if (after->stamp != before || bytes_read_ != expected_size_) return Err(changed_on_card());
    for (auto& slot : slots_)
      if (slot) slot->tx->send(WriterMsg{nullptr, bytes_read_, before});
    auto unsaved = [&](std::size_t i) {
      return fmt::format("drive {} stopped responding while saving {}. Disconnected or failing?",
                         dests_[i]->volume.name, rel_);
    };
    if (!await_writers(unsaved, unsaved)) return Err(std::string("stopped"));
    return hasher_.finish();
  }

  CopyBatch& batch_;
  const DestList& dests_;
  Ui& ui_;
  const fs::path& card_root_;
  const std::string& rel_;
  const std::uint64_t expected_size_;
  const std::optional<std::size_t> index_;  // in the file list, when read ahead
  const ProgressRef& progress_;
  const std::uint64_t stall_;
  const std::chrono::nanoseconds stall_limit_;
  const char* freeze_ = std::getenv("TIRN_DIT_TEST_FREEZE");
  std::vector<std::optional<WriterSlot>> slots_;  // per destination; empty when not written
  MultiHasher hasher_;
  std::uint64_t bytes_read_ = 0;
  std::optional<Receiver<CardMsg>> card_rx_;
  DriveWorker looker_;
  std::optional<Receiver<bool>> look_;
};

std::expected<std::string, std::string> CopyBatch::copy(const fs::path& card_root, const std::string& rel,
                                                        std::uint64_t expected_size, HashAlgorithm algorithm,
                                                        const ProgressRef& progress) {
  return copy_one(card_root, rel, expected_size, std::nullopt, algorithm, progress);
}

std::expected<std::string, std::string> CopyBatch::copy_one(const fs::path& card_root, const std::string& rel,
                                                            std::uint64_t expected_size,
                                                            std::optional<std::size_t> index,
                                                            HashAlgorithm algorithm, const ProgressRef& progress) {
  settle_failed();
  if (rels_.empty()) started_ = Clock::now();
  // The file belongs to the batch while it is copied, so that a drive that
  // fails now loses this partial copy too; it leaves again if the job ends.
  rels_.push_back(rel);
  auto copied = detail::FileCopy(*this, card_root, rel, expected_size, index, algorithm, progress).run();
  if (copied) {
    bytes_ += expected_size;
  } else {
    rels_.pop_back();
    // The card's reads are let go, whatever call they are in.
    reads_->drop();
  }
  return copied;
}

std::expected<std::string, std::string> CopyBatch::copy(const fs::path& card_root, const std::vector<FileEntry>& files,
                                                        std::size_t i, HashAlgorithm algorithm,
                                                        const ProgressRef& progress) {
  reads_->read_ahead(card_root, files, i, card_device_);
  return copy_one(card_root, std::string(files[i].path), static_cast<std::uint64_t>(files[i].size), i, algorithm, progress);
}

void CopyBatch::start_flush() {
  if (rels_.empty()) return;
  auto flushing = std::make_unique<detail::Flushing>();
  flushing->rels = std::make_shared<const std::vector<std::string>>(std::move(rels_));
  flushing->until = Clock::now() + stall_duration(stall_secs());
  for (std::size_t i = 0; i < dests_.size(); ++i) {
    if (!drives_[i]) continue;
    auto flag = std::make_shared<std::atomic<bool>>(false);
    auto rx = dests_[i]->flusher.post([dest = dests_[i], files = drives_[i], rels = flushing->rels, flag] {
      return finish_on_drive(*dest, *files, *rels, *flag);
    });
    flushing->drives.push_back(detail::Flushing::Drive{i, std::move(rx), std::move(flag), std::move(drives_[i])});
    drives_[i].reset();
  }
  rels_.clear();
  bytes_ = 0;
  flushing_ = std::move(flushing);
}

std::expected<void, std::string> CopyBatch::await_flush() {
  if (!flushing_) return {};
  auto flushing = std::move(flushing_);
  const auto& rels = *flushing->rels;
  bool stopped = false;
  // Each drive has the whole stall limit from the start, at the same time;
  // a drive that did not answer (given up on, or a stop) is let go before
  // anything else: its flush, whenever it ends, gives no final names.
  for (auto& d : flushing->drives) {
    std::optional<std::optional<BatchFailure>> got;
    auto left = std::max<std::chrono::nanoseconds>(flushing->until - Clock::now(), std::chrono::nanoseconds(0));
    const DriveWait end = await_answer(d.rx, got, left);
    if (end != DriveWait::answered) d.let_go->store(true);
    const DestRef& dest = dests_[d.i];
    switch (end) {
      case DriveWait::answered:
        if (*got) {
          fail_dest(*dest, (*got)->text, *ui_);
          discard(d.i, rels, (*got)->from, std::move(d.files));
        }
        break;
      case DriveWait::stopped: stopped = true; break;
      case DriveWait::no_answer:
        dest->flusher.abandon();
        [[fallthrough]];
      case DriveWait::closed:
        fail_dest(*dest,
                  fmt::format("drive {} stopped responding while saving {}. Disconnected or failing?",
                              dest->volume.name, rels.front()),
                  *ui_);
        discard(d.i, rels, 0, std::move(d.files));
        break;
    }
  }
  // Every drive's part of the batch is over: its open copies are closed on
  // its worker as the last holder lets them go.
  for (auto& d : flushing->drives)
    if (d.files) dests_[d.i]->worker.post_detached([files = std::move(d.files)] {});
  if (stopped) return std::unexpected(std::string("stopped"));
  return {};
}

std::expected<void, std::string> CopyBatch::finish_behind() {
  if (auto sent = send_small(); !sent) return sent;
  if (auto done = await_small(); !done) return done;
  // The flush before this one is judged first: a drive it fails loses this
  // batch's copies too.
  if (auto flushed = await_flush(); !flushed) return flushed;
  settle_failed();
  start_flush();
  return {};
}

std::expected<void, std::string> CopyBatch::finish() {
  if (auto behind = finish_behind(); !behind) return behind;
  return await_flush();
}

std::expected<std::string, std::string> copy_file(const fs::path& card_root, const std::string& rel,
                                                  std::uint64_t expected_size, const DestList& dests,
                                                  HashAlgorithm algorithm, const ProgressRef& progress,
                                                  const UiRef& ui) {
  CopyBatch batch(dests, ui);
  auto digest = batch.copy(card_root, rel, expected_size, algorithm, progress);
  if (!digest) return digest;
  if (auto done = batch.finish(); !done) return std::unexpected(done.error());
  return digest;
}

}  // namespace tirn
