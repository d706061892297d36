#include "fsio.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "util.h"
#include "mounts.h"

namespace tirn {

namespace fs = std::filesystem;

AlignedBuf::AlignedBuf() {
  // Fresh anonymous pages come zeroed and page-aligned from the kernel, so
  // nothing is cleared by hand.
  void* p = ::mmap(nullptr, kBlockSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    std::fputs("out of memory\n", stderr);
    std::abort();
  }
  data_ = static_cast<unsigned char*>(p);
}

AlignedBuf::~AlignedBuf() { ::munmap(data_, kBlockSize); }

void AlignedBuf::release(std::size_t len) {
  constexpr std::size_t page = 4096;
  len = std::min((len + page - 1) / page * page, kBlockSize);
  if (len > 0) ::madvise(data_, len, MADV_DONTNEED);
}

std::expected<std::size_t, int> read_full(UncachedReader& r, unsigned char* buf, std::size_t len) {
  if (r.at_end) return 0;
  std::size_t got = 0;
  while (got < len) {
    ssize_t n = ::read(r.fd, buf + got, len - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) {
      r.at_end = true;
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  ::posix_fadvise(r.fd, static_cast<off_t>(r.offset), static_cast<off_t>(got), POSIX_FADV_DONTNEED);
  r.offset += got;
  return got;
}

namespace {

// Opens a regular file read-only without waiting on it (see
// open_for_reading); its cache is left as it is.
std::expected<int, std::string> open_regular(const fs::path& path, int flags) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | flags);
  if (fd < 0) return std::unexpected(io_error_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(io_error_text(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(S_ISDIR(st.st_mode) ? io_error_text(EISDIR) : "not a regular file");
  }
  // Reads of a regular file never wait for a writer; the flag is dropped so
  // that no file system reads it as a wish for partial reads.
  ::fcntl(fd, F_SETFL, 0);
  return fd;
}

void drop_cached_pages(int fd) { ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED); }

// cachestat(2) (Linux 6.5): how many pages of a file's range are in the
// page cache. The C library of this system does not declare it.
struct CachestatRange {
  std::uint64_t off = 0;
  std::uint64_t len = 0;  // 0: to the end of the file
};
struct Cachestat {
  std::uint64_t nr_cache = 0;
  std::uint64_t nr_dirty = 0;
  std::uint64_t nr_writeback = 0;
  std::uint64_t nr_evicted = 0;
  std::uint64_t nr_recently_evicted = 0;
};
// The call's number in the system call table every architecture but alpha
// shares (x86_64 included).
constexpr long kCachestatCall = 451;
std::atomic<bool> cachestat_missing{false};

// The pages of the whole file that are in memory; none when the system
// cannot say.
std::optional<Cachestat> cached_pages(int fd) {
  if (cachestat_missing.load(std::memory_order_relaxed)) return std::nullopt;
  CachestatRange all;
  Cachestat cs;
  if (::syscall(kCachestatCall, fd, &all, &cs, 0) == 0) return cs;
  if (errno == ENOSYS) cachestat_missing.store(true, std::memory_order_relaxed);
  return std::nullopt;
}

// Whether the file lies on a file system whose memory is the drive: its
// pages are what the drive holds.
bool memory_file_system(int fd) {
  struct statfs sf {};
  if (::fstatfs(fd, &sf) != 0) return false;
  const auto type = static_cast<unsigned long>(sf.f_type);
  return type == TMPFS_MAGIC || type == RAMFS_MAGIC;
}

// The part of the kernel's struct statx up to its direct I/O fields
// (Linux 6.1), which the C library of this system does not declare.
struct StatxDio {
  std::uint32_t mask;
  std::uint32_t blksize;
  std::uint64_t attributes;
  std::uint32_t nlink, uid, gid;
  std::uint16_t mode, spare0;
  std::uint64_t ino, size, blocks, attributes_mask;
  std::uint64_t times[8];  // atime, btime, ctime, mtime: 16 bytes each
  std::uint32_t rdev_major, rdev_minor, dev_major, dev_minor;
  std::uint64_t mnt_id;
  std::uint32_t dio_mem_align, dio_offset_align;
  std::uint64_t spare[12];
};
static_assert(sizeof(StatxDio) == 256);
constexpr unsigned kStatxDioAlign = 0x2000;

// Turns the reads of `fd` around the page cache where its file system
// honours that for this file: 0, or the errno of the refusal. A file
// system that says how it reads a file directly (statx) is taken at its
// word: some take the flag and read through the cache all the same (ext4
// with its data journalled, inline or encrypted; btrfs on compressed data).
int read_around_cache(int fd) {
  StatxDio sx {};
  if (::syscall(SYS_statx, fd, "", AT_EMPTY_PATH, kStatxDioAlign, &sx) == 0 && (sx.mask & kStatxDioAlign) &&
      sx.dio_offset_align == 0)
    return EINVAL;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return errno;
  if (::fcntl(fd, F_SETFL, flags | O_DIRECT) != 0) return errno;
  return 0;
}

// Makes sure that the reads of `fd` come from the drive, its cached pages
// dropped just before (`dropped`) or, for a file that is most likely not
// in memory, only if the cache holds any: true when the reads go around
// the cache, false when the cache holds none of the file's pages (or is
// the drive); else why not.
std::expected<bool, std::string> settle_on_drive(int fd, bool dropped) {
  auto left = cached_pages(fd);
  if (left && left->nr_cache == 0) return false;
  if (memory_file_system(fd)) return false;
  // A page that the kernel held at the moment of a drop (moving it,
  // reclaiming it, or in a batch of another processor) is mostly free a
  // moment later: it is dropped once more.
  for (int drops = dropped ? 1 : 2; left && drops > 0; --drops) {
    drop_cached_pages(fd);
    left = cached_pages(fd);
    if (left && left->nr_cache == 0) return false;
  }
  const int refused = read_around_cache(fd);
  if (refused == 0) return true;
  if (!left)
    return std::unexpected(fmt::format(
        "its bytes may come from memory, not the drive: the system cannot say which of its pages are in memory, and "
        "its file system takes no direct reads ({})",
        io_error_text(refused)));
  return std::unexpected(fmt::format(
      "its bytes would come from memory, not the drive: {} of its pages stay in memory (held by another program, "
      "or by the system), and its file system takes no direct reads ({})",
      left->nr_cache, io_error_text(refused)));
}

}  // namespace

std::expected<int, std::string> open_for_reading(const fs::path& path, int flags) {
  auto fd = open_regular(path, flags);
  if (fd) drop_cached_pages(*fd);
  return fd;
}

MemoryNote empty_device_cache(int fd) {
  auto device = fuse_block_device(fd);
  if (!device) return std::nullopt;
  auto cannot = [&](const std::string& cause) {
    return fmt::format("cannot empty the cache of {}: {}", *device, cause);
  };
  int dev = ::open(device->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (dev < 0) return cannot(io_error_text(errno));
  struct stat st {};
  MemoryNote note;
  if (::fstat(dev, &st) != 0) note = cannot(io_error_text(errno));
  else if (!S_ISBLK(st.st_mode)) note = cannot("not a block device");
  else if (int rc = ::posix_fadvise(dev, 0, 0, POSIX_FADV_DONTNEED); rc != 0) note = cannot(io_error_text(rc));
  ::close(dev);
  return note;
}

std::expected<OpenedRead, std::string> open_from_drive(const fs::path& path, int flags) {
  auto fd = open_regular(path, flags);
  if (!fd) return std::unexpected(fd.error());
  drop_cached_pages(*fd);
  OpenedRead file{*fd, empty_device_cache(*fd), false};
  auto direct = settle_on_drive(file.fd, true);
  if (!direct) {
    ::close(file.fd);
    return std::unexpected(direct.error());
  }
  file.direct = *direct;
  return file;
}

namespace {

// Files are read and hashed in pieces small enough to stay in the
// processor's cache between the read that copies them in and the hash that
// reads them: one pass over memory, on the reading thread, while the
// kernel's read-ahead keeps the drive busy. Direct reads have no
// read-ahead: they go in whole blocks, so that the drive reads long runs.
constexpr std::size_t kHashPiece = 512 * 1024;
constexpr std::size_t kDirectAlign = 4096;

std::size_t aligned_up(std::size_t n) { return (n + kDirectAlign - 1) / kDirectAlign * kDirectAlign; }

// Fills `buf` with up to `len` bytes from the file's position; fewer means
// the end of the file. On error, the errno.
std::expected<std::size_t, int> read_piece(int fd, unsigned char* buf, std::size_t len) {
  return read_upto(fd, buf, len, len);
}

// One buffer per reading thread, kept for the thread's life: mapping a
// fresh one for every file costs more than reading a small file. Only what
// the files read into it is ever touched.
AlignedBuf& thread_buffer() {
  thread_local AlignedBuf buf;
  return buf;
}

}  // namespace

std::expected<std::size_t, int> read_upto(int fd, unsigned char* buf, std::size_t want, std::size_t cap) {
  std::size_t got = 0;
  while (got < want || (got == 0 && cap > 0)) {
    ssize_t n = ::read(fd, buf + got, cap - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

std::expected<std::size_t, int> read_at(const OpenedRead& file, std::uint64_t offset, unsigned char* out,
                                        std::size_t len) {
  std::size_t got = 0;
  if (!file.direct) {
    while (got < len) {
      ssize_t n = ::pread(file.fd, out + got, len - got, static_cast<off_t>(offset + got));
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(errno);
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    return got;
  }
  // Whole aligned pieces around the span, each copied out in part.
  AlignedBuf& buf = thread_buffer();
  while (got < len) {
    const std::uint64_t at = offset + got;
    const std::uint64_t start = at / kDirectAlign * kDirectAlign;
    const auto skip = static_cast<std::size_t>(at - start);
    const std::size_t want = std::min(aligned_up(skip + (len - got)), AlignedBuf::size());
    ssize_t n = ::pread(file.fd, buf.data(), want, static_cast<off_t>(start));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (static_cast<std::size_t>(n) <= skip) break;
    const std::size_t take = std::min(static_cast<std::size_t>(n) - skip, len - got);
    std::memcpy(out + got, buf.data() + skip, take);
    got += take;
    if (static_cast<std::size_t>(n) < want) break;
  }
  return got;
}

std::expected<FileDigest, std::string> hash_file(const fs::path& path, HashAlgorithm algorithm,
                                                 const ByteCallback& progress) {
  auto all = hash_file(path, std::vector<HashAlgorithm>{algorithm}, progress);
  if (!all) return std::unexpected(all.error());
  return FileDigest{std::move(all->digests.front()), all->bytes, std::move(all->from_memory)};
}

namespace {
std::expected<FileDigests, std::string> hash_open_file(const OpenedRead& file,
                                                       const std::vector<HashAlgorithm>& algorithms,
                                                       const ByteCallback& progress);
}  // namespace

std::expected<FileDigests, std::string> hash_file(const fs::path& path,
                                                  const std::vector<HashAlgorithm>& algorithms,
                                                  const ByteCallback& progress) {
  auto opened = open_from_drive(path);
  if (!opened) return std::unexpected(opened.error());
  return hash_open_file(*opened, algorithms, progress);
}

std::expected<OpenedRead, std::string> open_read_ahead(const fs::path& path, std::uint64_t ahead) {
  auto file = open_from_drive(path);
  if (!file) return file;
  // Direct reads have no read-ahead to start.
  if (ahead > 0 && !file->direct) ::posix_fadvise(file->fd, 0, static_cast<off_t>(ahead), POSIX_FADV_WILLNEED);
  return file;
}

std::expected<FileDigest, std::string> hash_opened(OpenedRead file, HashAlgorithm algorithm,
                                                   const ByteCallback& progress) {
  auto all = hash_open_file(file, std::vector<HashAlgorithm>{algorithm}, progress);
  if (!all) return std::unexpected(all.error());
  return FileDigest{std::move(all->digests.front()), all->bytes, std::move(all->from_memory)};
}

bool served_file_system(long type) {
  switch (static_cast<unsigned long>(type)) {
    case FUSE_SUPER_MAGIC:
    case NFS_SUPER_MAGIC:
    case SMB_SUPER_MAGIC:
    case CIFS_SUPER_MAGIC:
    case SMB2_SUPER_MAGIC:
    case V9FS_MAGIC:
    case CEPH_SUPER_MAGIC:
    case AFS_SUPER_MAGIC:
    case AFS_FS_MAGIC:
      return true;
    default:
      return false;
  }
}

bool kernel_file_system(const fs::path& path) {
  struct statfs sf {};
  return ::statfs(path.c_str(), &sf) == 0 && !served_file_system(static_cast<long>(sf.f_type));
}

std::expected<FileDigest, std::string> hash_listed_file(const fs::path& path, std::uint64_t size,
                                                        HashAlgorithm algorithm, const ByteCallback& progress,
                                                        bool written) {
  if (size >= kBlockSize) return hash_file(path, algorithm, progress);
  // O_NONBLOCK stays set: a kernel file system reads a regular file the
  // same with it.
  OpenedRead file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK), std::nullopt, false};
  if (file.fd < 0) return std::unexpected(io_error_text(errno));
  // An empty file has no page in memory; one that grew is settled below.
  bool settled = false;
  auto settle = [&](bool drop_first) -> std::optional<std::string> {
    settled = true;
    if (drop_first) drop_cached_pages(file.fd);
    auto direct = settle_on_drive(file.fd, drop_first);
    if (!direct) return direct.error();
    file.direct = *direct;
    return std::nullopt;
  };
  if (size > 0) {
    if (auto why = settle(written)) {
      ::close(file.fd);
      return std::unexpected(*why);
    }
  }
  AlignedBuf& buf = thread_buffer();
  const auto want = static_cast<std::size_t>(size);
  auto got = read_upto(file.fd, buf.data(), want, file.direct ? aligned_up(want + 1) : want + 1);
  if (!got || *got != size) {
    // Not what the listing said: what it is, and all it holds, say why.
    struct stat st {};
    const int looked = ::fstat(file.fd, &st);
    if (looked == 0 && !S_ISREG(st.st_mode)) {
      ::close(file.fd);
      return std::unexpected(S_ISDIR(st.st_mode) ? io_error_text(EISDIR) : "not a regular file");
    }
    if (!got) {
      ::close(file.fd);
      return std::unexpected(io_error_text(got.error()));
    }
    if (!settled) {
      if (auto why = settle(true)) {
        ::close(file.fd);
        return std::unexpected(*why);
      }
    }
    ::lseek(file.fd, 0, SEEK_SET);
    auto all = hash_open_file(file, std::vector<HashAlgorithm>{algorithm}, progress);
    if (!all) return std::unexpected(all.error());
    return FileDigest{std::move(all->digests.front()), all->bytes, std::nullopt};
  }
  ::close(file.fd);
  MultiHasher hasher(algorithm);
  if (size > 0) hasher.update(buf.data(), want);
  if (progress && size > 0) progress(size);
  return FileDigest{hasher.finish(), size, std::nullopt};
}

namespace {

// Hashes an open file from its start and closes it.
std::expected<FileDigests, std::string> hash_open_file(const OpenedRead& file,
                                                       const std::vector<HashAlgorithm>& algorithms,
                                                       const ByteCallback& progress) {
  const int fd = file.fd;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (!file.direct) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  std::vector<MultiHasher> hashers;
  hashers.reserve(algorithms.size());
  for (HashAlgorithm a : algorithms) hashers.emplace_back(a);
  AlignedBuf& piece = thread_buffer();
  static_assert(kHashPiece <= AlignedBuf::size() && kBlockSize % kHashPiece == 0);
  const std::size_t piece_size = file.direct ? kBlockSize : kHashPiece;

  // Every block of the file (8 MiB, the last one shorter) is dropped from
  // the page cache once hashed, and then counted in `progress`.
  std::uint64_t total = 0;
  std::uint64_t block_start = 0;
  auto end_block = [&] {
    const std::uint64_t len = total - block_start;
    if (len == 0) return;
    if (!file.direct)
      ::posix_fadvise(fd, static_cast<off_t>(block_start), static_cast<off_t>(len), POSIX_FADV_DONTNEED);
    block_start = total;
    if (progress) progress(len);
  };
  for (;;) {
    auto n = read_piece(fd, piece.data(), piece_size);
    if (!n) {
      if (!file.direct) drop_cached_pages(fd);
      return std::unexpected(io_error_text(n.error()));
    }
    for (auto& h : hashers) h.update(piece.data(), *n);
    total += *n;
    if (*n < piece_size) break;
    if (total - block_start == kBlockSize) end_block();
  }
  end_block();

  FileDigests out;
  out.bytes = total;
  out.from_memory = file.from_memory;
  for (auto& h : hashers) out.digests.push_back(h.finish());
  return out;
}

}  // namespace

std::expected<std::vector<ListedName>, ListFailure> try_list_dir(
    const fs::path& folder, const std::function<bool(std::string_view)>& keep) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) return std::unexpected(ListFailure{errno, false});
  std::vector<ListedName> names;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      int err = errno;
      ::closedir(d);
      if (err != 0) return std::unexpected(ListFailure{err, true});
      break;
    }
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    std::string text = lossy_utf8(name);
    if (keep && !keep(text)) continue;
    names.push_back(ListedName{std::string(name), std::move(text), e->d_type});
  }
  std::sort(names.begin(), names.end(), [](const ListedName& a, const ListedName& b) {
    if (a.text != b.text) return a.text < b.text;
    return a.raw < b.raw;
  });
  return names;
}

std::expected<std::vector<ListedName>, std::string> list_dir_names(
    const fs::path& folder, const std::function<bool(std::string_view)>& keep) {
  auto listed = try_list_dir(folder, keep);
  if (listed) return std::move(*listed);
  const std::string cause = io_error_text(listed.error().error);
  if (listed.error().midway)
    return std::unexpected(fmt::format("cannot finish reading folder {}: {}", display_path(folder), cause));
  return std::unexpected(fmt::format("cannot read folder {}: {}", display_path(folder), cause));
}

std::expected<std::vector<std::string>, std::string> list_dir_sorted(const fs::path& folder) {
  auto listed = list_dir_names(folder);
  if (!listed) return std::unexpected(listed.error());
  std::vector<std::string> names;
  names.reserve(listed->size());
  for (auto& n : *listed) names.push_back(std::move(n.text));
  return names;
}

std::expected<void, std::string> make_dirs(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    // create_directories reports an existing non-folder as an error too.
    return std::unexpected(
        fmt::format("cannot make folder {}: {}", display_path(folder), io_error_text(ec)));
  }
  return {};
}

std::expected<void, std::string> sync_folder(const fs::path& folder) {
  auto fail = [&](int err) {
    return std::unexpected(
        fmt::format("cannot flush folder {}: {}", display_path(folder), io_error_text(err)));
  };
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(errno);
  while (::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd);
    return fail(err);
  }
  ::close(fd);
  return {};
}

std::expected<void, std::string> flush_kept(const fs::path& root, const std::vector<std::string>& rels,
                                            int levels_above) {
  auto fail = [](const fs::path& what, int err) {
    return std::unexpected(
        fmt::format("could not flush {} to the drive: {}", display_path(what), io_error_text(err)));
  };
  struct statfs sf {};
  if (::statfs(root.c_str(), &sf) != 0) return fail(root, errno);
  if (!served_file_system(static_cast<long>(sf.f_type))) {
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(root, errno);
    const int rc = ::syncfs(fd);
    const int err = errno;
    ::close(fd);
    if (rc != 0) return fail(root, err);
    return {};
  }
  std::set<std::string> folders;
  for (const auto& rel : rels) {
    const fs::path file = root / rel;
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return fail(file, errno);
    int rc;
    do rc = ::fsync(fd);
    while (rc != 0 && errno == EINTR);
    const int err = errno;
    ::close(fd);
    if (rc != 0) return fail(file, err);
    for (auto slash = rel.rfind('/'); slash != std::string::npos && slash > 0; slash = rel.rfind('/', slash - 1))
      if (!folders.insert(rel.substr(0, slash)).second) break;
  }
  std::vector<std::string> inner(folders.begin(), folders.end());
  auto depth = [](const std::string& p) { return std::count(p.begin(), p.end(), '/'); };
  std::stable_sort(inner.begin(), inner.end(),
                   [&](const std::string& a, const std::string& b) { return depth(a) > depth(b); });
  std::vector<fs::path> order;
  for (const auto& rel : inner) order.push_back(root / rel);
  fs::path up = root;
  for (int level = 0; level <= levels_above && !up.empty(); ++level) {
    order.push_back(up);
    if (up == up.parent_path()) break;
    up = up.parent_path();
  }
  for (const auto& folder : order)
    if (auto synced = sync_folder(folder); !synced) return synced;
  return {};
}

fs::path absolute_path(std::string_view text) {
  std::string expanded(text);
  if (text == "~" || text.starts_with("~/")) expanded = home_dir().string() + std::string(text.substr(1));

  fs::path p = expanded;
  if (!expanded.empty() && expanded[0] != '/') {
    char* cwd = ::getcwd(nullptr, 0);
    if (cwd) {
      p = fs::path(cwd) / expanded;
      std::free(cwd);
    }
  }

  std::string s = p.string();
  if (s.empty()) return {};
  std::vector<std::string_view> parts;
  bool rooted = false;
  std::size_t i = 0;
  if (s[0] == '/') rooted = true;
  while (i < s.size()) {
    std::size_t j = s.find('/', i);
    if (j == std::string::npos) j = s.size();
    std::string_view comp(s.data() + i, j - i);
    if (comp.empty() || comp == ".") {
    } else if (comp == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(comp);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return fs::path(out);
}

std::string display_path(const fs::path& path) {
  std::string t = lossy_utf8(path.native());
  static const std::string_view unc = "\\\\?\\UNC\\";
  static const std::string_view verbatim = "\\\\?\\";
  if (t.starts_with(unc)) return "\\\\" + t.substr(unc.size());
  if (t.starts_with(verbatim)) return t.substr(verbatim.size());
  return t;
}

std::optional<EntryInfo> entry_info(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  EntryInfo info;
  info.size = st.st_size;
  info.mtime_secs = st.st_mtim.tv_sec;
  info.mtime_nanos = st.st_mtim.tv_nsec;
  if (S_ISREG(st.st_mode)) info.kind = EntryKind::file;
  else if (S_ISDIR(st.st_mode)) info.kind = EntryKind::folder;
  else if (S_ISLNK(st.st_mode)) info.kind = EntryKind::link;
  else info.kind = EntryKind::other;
  return info;
}

std::optional<std::uint64_t> device_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_dev);
}

void release_free_memory() { ::malloc_trim(0); }

void keep_large_blocks_apart() { ::mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024); }

void set_times(const fs::path& path, std::int64_t secs, std::int64_t nanos) {
  timespec ts[2];
  ts[0].tv_sec = secs;
  ts[0].tv_nsec = nanos;
  ts[1] = ts[0];
  ::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}

}  // namespace tirn
