// File-system layer: aligned I/O buffers, reads that bypass the page cache,
// hashing a file from the drive, sorted listings, folders and path text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hash.h"

namespace tirn {

inline constexpr std::size_t kBlockSize = 8 * 1024 * 1024;

// Files of at most this size are read back a few at a time per drive, so
// that the drive has several small reads in flight; larger files are read
// alone, so that a drive reads a large file in order.
inline constexpr std::uint64_t kSmallFileSize = 1024 * 1024;
inline constexpr std::size_t kSmallFileReaders = 4;
// Small files are read back in batches, one task each: at most this many
// files or bytes to a batch, and kSmallFileReaders batches at once.
inline constexpr std::size_t kSmallFileBatchFiles = 64;
inline constexpr std::uint64_t kSmallFileBatchBytes = 8 * 1024 * 1024;

// One 8 MiB buffer, aligned to 4096 bytes, zero-filled when created.
class AlignedBuf {
 public:
  AlignedBuf();  // aborts with "out of memory" when the system has none
  ~AlignedBuf();
  AlignedBuf(const AlignedBuf&) = delete;
  AlignedBuf& operator=(const AlignedBuf&) = delete;

  unsigned char* data() { return data_; }
  const unsigned char* data() const { return data_; }
  static constexpr std::size_t size() { return kBlockSize; }
  // Gives the first `len` bytes' pages back to the system; they read as
  // zero when next touched. A buffer kept for later files holds no more
  // memory than its next file needs.
  void release(std::size_t len);

 private:
  unsigned char* data_;
};

// Reads one file in whole blocks and drops each block from the page cache.
struct UncachedReader {
  int fd = -1;  // owned by the caller
  std::uint64_t offset = 0;
  bool at_end = false;
};

// Fills `buf` (up to `len`) from the reader; a count below `len` means end
// of file. On error returns the errno.
std::expected<std::size_t, int> read_full(UncachedReader& r, unsigned char* buf, std::size_t len);

// Opens a file read-only without waiting on it (O_NONBLOCK), so that a FIFO
// or a device that took a file's place is refused ("not a regular file", or
// the system's text for a folder, judged on the open descriptor), never
// waited on; then asks the system to drop the file's cached pages. `flags`
// adds open flags (O_NOFOLLOW). The caller closes the descriptor. Errors
// are the bare system text. For reading the system's own small files; a
// read that a verdict rests on opens with open_from_drive.
std::expected<int, std::string> open_for_reading(const std::filesystem::path& path, int flags = 0);

// Why a read-back may have come from memory rather than the drive: set when
// the file's drive is a FUSE program over a block device whose cache this
// process could not empty.
using MemoryNote = std::optional<std::string>;

struct FileDigest {
  std::string digest;
  std::uint64_t bytes = 0;
  MemoryNote from_memory;
};

using ByteCallback = std::function<void(std::uint64_t)>;

// A file opened by open_from_drive: every byte read from `fd` comes from
// the drive. With `direct` the reads go around the page cache (O_DIRECT):
// into buffers aligned to 4096 bytes (AlignedBuf), at offsets that are
// multiples of 4096, and a read that returns fewer bytes than asked for
// ends the file. The descriptor is the holder's until hash_opened takes it.
struct OpenedRead {
  int fd = -1;
  MemoryNote from_memory;
  bool direct = false;
};

// Opens a file to be read as its drive holds it, never as the page cache
// remembers it: opened as open_for_reading opens it, its cached pages
// dropped (and a FUSE program's device cache emptied), and the drop
// confirmed: no page of the file left in memory (cachestat, Linux 6.5).
// The drop is a request the system may pass over for a page that is dirty,
// under writeback, mapped by another process (a thumbnailer or indexer
// looking at a new clip), locked, or held by the kernel at that moment
// (moved by compaction, taken by reclaim); such a page is dropped once
// more, and where it stays the file is read with direct I/O where its file
// system takes it. Otherwise the error says that the bytes would come
// from memory, not the drive, and why. A file system whose memory is the
// drive (tmpfs, ramfs) is read as it is. Where the system cannot tell what
// is cached (no cachestat), the file is read with direct I/O, or refused.
// Errors are the bare system text; callers add the path.
std::expected<OpenedRead, std::string> open_from_drive(const std::filesystem::path& path, int flags = 0);

// Reads back the file from the drive (open_from_drive) and digests it. On a
// FUSE program over a block device (ntfs-3g, exfat-fuse) the program reads
// the device through the device's own cache, so that cache is emptied too;
// where it cannot be, `from_memory` says why.
// Errors are the bare system text; callers add the path.
std::expected<FileDigest, std::string> hash_file(const std::filesystem::path& path,
                                                 HashAlgorithm algorithm,
                                                 const ByteCallback& progress);

// The same with several digests from the one read, in the order of
// `algorithms`.
struct FileDigests {
  std::vector<std::string> digests;
  std::uint64_t bytes = 0;
  MemoryNote from_memory;
};

// Empties the cache of the block device that a FUSE program reads the open
// file's drive from, so that the program's next reads come from the medium.
// Nothing to do on any other file system. The note says why it could not.
MemoryNote empty_device_cache(int fd);
std::expected<FileDigests, std::string> hash_file(const std::filesystem::path& path,
                                                  const std::vector<HashAlgorithm>& algorithms,
                                                  const ByteCallback& progress);

// A file opened for its read-back ahead of its turn: opened from its drive
// (open_from_drive), then the drive asked for its first `ahead` bytes
// without waiting for them (POSIX_FADV_WILLNEED). Small files opened a few
// ahead of their reads cost about one wait for the drive a run, not one a
// file, and every byte read still comes from the drive.
std::expected<OpenedRead, std::string> open_read_ahead(const std::filesystem::path& path, std::uint64_t ahead);

// hash_file of a file opened ahead; closes it.
std::expected<FileDigest, std::string> hash_opened(OpenedRead file, HashAlgorithm algorithm,
                                                   const ByteCallback& progress);

// Reads up to `len` bytes at `offset` of a file opened from its drive into
// `out` (any buffer: direct reads go through an aligned one); fewer at the
// end of the file. The count, or the errno.
std::expected<std::size_t, int> read_at(const OpenedRead& file, std::uint64_t offset, unsigned char* out,
                                        std::size_t len);

// Whether a file system's data live with a server or a program of its own
// (FUSE, network shares) rather than with the kernel: a flush of the whole
// file system need not reach them, a read passes the open file's flags on
// to them, and a FUSE program may read its device through a cache of its
// own. `type` is the f_type of statfs.
bool served_file_system(long type);
// Whether `path` lies on a file system the kernel keeps itself (not served,
// and its status readable).
bool kernel_file_system(const std::filesystem::path& path);

// Reads back a file whose size a listing gave, from the drive, in the
// fewest calls a kernel file system allows: opened without waiting on it
// (a FIFO never holds the read up), made sure of as open_from_drive does,
// then read in one call that asks for one byte more than listed, so that a
// file that grew shows it. A file the program `written` (a copy) is most
// likely in memory and its pages are dropped at once; of any other file
// (the card's, whose copy dropped what it read) the cache is asked first.
// Its pages are left to the kernel after the read, as any other file read
// once. Only for files on a kernel_file_system() smaller than one block;
// one that is not a regular file, or holds another number of bytes than
// listed, is looked at again to say so (the bytes read are then all it
// holds). Errors are the bare system text.
std::expected<FileDigest, std::string> hash_listed_file(const std::filesystem::path& path, std::uint64_t size,
                                                        HashAlgorithm algorithm, const ByteCallback& progress,
                                                        bool written = true);

// Reads from `fd` into `buf` until `want` bytes are there, the file ends or
// `cap` bytes are read (`cap` >= `want`): a regular file that holds `want`
// bytes is read in one call. The count, or the errno.
std::expected<std::size_t, int> read_upto(int fd, unsigned char* buf, std::size_t want, std::size_t cap);

// One entry of a folder: the name as the system gave it, and its text form
// (invalid UTF-8 replaced), so that any name can still be opened.
struct ListedName {
  std::string raw;
  std::string text;
  // What the listing says the entry is (a DT_ value of dirent.h): DT_UNKNOWN
  // where the file system does not say, and its status must be read.
  unsigned char type = 0;
};

// The entries of a folder in the order of their text form (raw bytes break
// ties). Errors: "cannot read folder {}: {}", "cannot finish reading folder {}: {}".
// With `keep`, only the entries whose text form it accepts are held, so a
// folder of many files can be searched for a few.
std::expected<std::vector<ListedName>, std::string> list_dir_names(
    const std::filesystem::path& folder,
    const std::function<bool(std::string_view)>& keep = {});

// Why a folder could not be listed: the system's error number, and whether
// the listing broke off part way.
struct ListFailure {
  int error = 0;
  bool midway = false;
};

// list_dir_names with the cause of a failure as the system gave it.
std::expected<std::vector<ListedName>, ListFailure> try_list_dir(
    const std::filesystem::path& folder,
    const std::function<bool(std::string_view)>& keep = {});

// The text forms of list_dir_names.
std::expected<std::vector<std::string>, std::string> list_dir_sorted(
    const std::filesystem::path& folder);
std::expected<void, std::string> make_dirs(const std::filesystem::path& folder);
// Flushes a folder's entries to the drive, so that names made in it survive
// a power cut. Error: "cannot flush folder {}: {}".
std::expected<void, std::string> sync_folder(const std::filesystem::path& folder);
// Makes files that the program keeps on a drive (a retry's proven copies),
// with the folders that name them, durable before their bytes are read
// back: where the kernel keeps the file system, one flush of all of it
// (syncfs); on a served one (FUSE, a network share), which that flush may
// not reach, each file (fsync) and each folder from the files' own up to
// `root` and `levels_above` folders above it, deepest first. `rels` are
// relative to `root`. Errors: "could not flush {} to the drive: {}" (a file,
// or the file system), "cannot flush folder {}: {}".
std::expected<void, std::string> flush_kept(const std::filesystem::path& root, const std::vector<std::string>& rels,
                                            int levels_above);
std::filesystem::path absolute_path(std::string_view text);
std::string display_path(const std::filesystem::path& path);

enum class EntryKind { file, folder, link, other };

struct EntryInfo {
  std::int64_t size = 0;
  std::int64_t mtime_secs = 0;
  std::int64_t mtime_nanos = 0;
  EntryKind kind = EntryKind::other;
};

inline constexpr std::uint64_t kUnknownDevice = ~std::uint64_t{0};

std::optional<EntryInfo> entry_info(const std::filesystem::path& path);

// Hands the memory that a finished step freed back to the system. The
// allocator keeps freed memory of every thread for reuse; after a step that
// made and dropped lists for every file of a card (the preflight, a phase),
// that would stay in the job's footprint for the rest of the job.
void release_free_memory();
// Called once at a program's start, before its threads: blocks of 4 MiB and
// more (a card's listing as it grows, a generation's order) are mapped on
// their own and given back the moment they are freed. Left to itself, the
// allocator raises that threshold to the size of each such block freed, up
// to 32 MiB, and the threshold for giving back the free top of its heaps
// with it: after a listing of a million files has grown through its
// doublings, what every later step frees stays in the job's footprint.
void keep_large_blocks_apart();
std::optional<std::uint64_t> device_of(const std::filesystem::path& path);
void set_times(const std::filesystem::path& path, std::int64_t secs, std::int64_t nanos);

}  // namespace tirn
