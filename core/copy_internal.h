// What the card side of the copy engine and its drive side share, and
// callers do not see: the blocks read from the card, a drive writer's
// messages and answers, and each drive's part of a batch.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "channel.h"
#include "copy.h"
#include "fsio.h"

namespace tirn::detail {

// The buffers of one file's copy. A block's buffer comes back here when its
// last holder lets it go, and the reader fills it again for a later block of
// the same file, so a large file does not map and fault in fresh memory for
// every 8 MiB. A block is still never changed while anyone holds it, and
// only its valid bytes are ever read.
struct BufferPool {
  std::mutex mu;
  std::vector<std::unique_ptr<AlignedBuf>> idle;
  std::size_t touched = 0;  // the most bytes any of its blocks held

  BufferPool() = default;
  BufferPool(const BufferPool&) = delete;
  ~BufferPool();

  std::unique_ptr<AlignedBuf> take();
  void give(std::unique_ptr<AlignedBuf> b, std::size_t len) {
    std::lock_guard lk(mu);
    touched = std::max(touched, len);
    idle.push_back(std::move(b));
  }
};

// One read of the card: immutable once read, shared by the coordinator and
// every writer; the last holder hands the buffer back to its pool.
struct Block {
  Block(std::shared_ptr<BufferPool> p) : pool(std::move(p)), buf(pool->take()) {}
  ~Block() {
    if (buf) pool->give(std::move(buf), len);
  }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;

  std::shared_ptr<BufferPool> pool;
  std::unique_ptr<AlignedBuf> buf;
  std::size_t len = 0;
};
using BlockRef = std::shared_ptr<const Block>;

// A card file's size and modification time, to see whether it changed
// while it was read.
struct FileStamp {
  std::int64_t size = 0;
  std::int64_t secs = 0;
  std::int64_t nanos = 0;
  bool operator==(const FileStamp&) const = default;
};

struct WriterMsg {
  BlockRef block;          // null: the end of the file
  std::uint64_t size = 0;  // at the end: the bytes read from the card
  FileStamp card;          // at the end: the card file's time, for the copy
};

struct WriterAnswer {
  enum Kind { ack, done, error } kind = ack;
  std::string text;
};

// A drive's copies of the current batch that are written and not yet named:
// their open files, in the batch's order. Touched only on the drive's
// worker; the last holder closes what is still open, so a close that a
// failing drive holds up never holds up the job.
struct DriveFiles {
  std::vector<int> fds;
  // Per copy: written in more than one block. Its pages are dropped once
  // flushed; a copy of one block is left to the kernel, as a file read once.
  std::vector<bool> streamed;
  DriveFiles() = default;
  DriveFiles(const DriveFiles&) = delete;
  ~DriveFiles() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
};

// One file's copy on one drive, written on that drive's worker.
struct WriteJob {
  DestRef dest;
  std::string rel;
  std::filesystem::path final;
  std::filesystem::path partial;
  bool freeze = false;
  std::shared_ptr<DriveFiles> batch;
  Sender<WriterAnswer> tx;
};

// The small files of a card group that the drives are yet to be handed, and
// each drive's group of them under way.
struct SmallWrites {
  struct File {
    std::string rel;
    BlockRef block;
    std::size_t offset = 0;
    std::size_t len = 0;
    FileStamp card;
  };
  struct InFlight {
    std::size_t drive = 0;
    Receiver<WriterAnswer> rx;
    std::shared_ptr<std::atomic<std::size_t>> written;  // files done, for the words of a stall
    std::shared_ptr<const std::vector<File>> files;
  };
  std::vector<File> queued;
  std::vector<InFlight> in_flight;
};

using SmallFiles = std::vector<SmallWrites::File>;

// Why a drive's batch did not finish, and the first of its copies left
// without a final name.
struct BatchFailure {
  std::string text;
  std::size_t from = 0;
};

// A batch's flush under way on each live drive's flusher: the answers, the
// flags that let it go, and what a failed drive's copies are to be removed
// by.
struct Flushing {
  struct Drive {
    std::size_t i = 0;  // in the batch's destinations
    Receiver<std::optional<BatchFailure>> rx;
    std::shared_ptr<std::atomic<bool>> let_go;
    std::shared_ptr<DriveFiles> files;
  };
  std::shared_ptr<const std::vector<std::string>> rels;
  std::vector<Drive> drives;
  std::chrono::steady_clock::time_point until;  // the stall limit, from the start

  // Whatever is still under way names nothing more.
  void let_go() {
    for (auto& d : drives) d.let_go->store(true);
  }
};

// Writes a file handed over whole, in one task on the drive's worker: the
// partial file, its bytes, its size and time. A file of one block is not
// pushed on its own: the batch's flush writes it out with its neighbours.
// Answers once.
void write_whole(WriteJob job, BlockRef block, const FileStamp& card);

// Writes a group of small files on one drive's worker and answers once:
// done, or the first error (nothing after it is written). The drive is
// looked at once for the group, and each copy written in one call and
// given its time: what the drive holds of it is read back by the verify,
// and its name waits for the batch's flush, which looks at the drive
// again. A group the coordinator gave up on keeps nothing open.
void write_small_files(const DestRef& dest, const SmallFiles& files, bool freeze,
                       const std::shared_ptr<DriveFiles>& batch, std::atomic<std::size_t>& written,
                       Sender<WriterAnswer>& tx);

// Writes a file that streams, block by block as they come, on the drive's
// worker: answers every block and the end once. After a problem it answers
// nothing more and holds its channel open until the coordinator lets it go,
// so that a block handed over meanwhile still finds a reader and the problem
// is reported in its own words.
void write_streamed(WriteJob job, Receiver<WriterMsg> rx);

// Flushes a drive's copies of the batch and names them, on its worker: every
// copy's data started on its way to the drive at once (so that the drive
// takes them together, as a flush of the whole file system would), then
// each copy waited for, then one flush of the whole file system (or, where
// that does not reach the data, a flush of each copy), then the drive
// looked at (still the one the copies were made on), then each copy
// closed and renamed to its final name (a copy written in several blocks
// dropped from the cache first). A copy's own write errors are found
// before the file system's flush, so a drive whose writes fail keeps its
// journal, and its partial copies can still be removed. Nothing is renamed
// before everything is flushed.
std::optional<BatchFailure> finish_on_drive(const Dest& dest, DriveFiles& files, const std::vector<std::string>& rels,
                                            const std::atomic<bool>& let_go);

}  // namespace tirn::detail
