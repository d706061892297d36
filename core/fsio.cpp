#include "fsio.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

std::expected<int, std::string> open_for_reading(const fs::path& path, int flags) {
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
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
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

namespace {

// Files are read and hashed in pieces small enough to stay in the
// processor's cache between the read that copies them in and the hash that
// reads them: one pass over memory, on the reading thread, while the
// kernel's read-ahead keeps the drive busy.
constexpr std::size_t kHashPiece = 512 * 1024;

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

std::expected<FileDigest, std::string> hash_file(const fs::path& path, HashAlgorithm algorithm,
                                                 const ByteCallback& progress) {
  auto all = hash_file(path, std::vector<HashAlgorithm>{algorithm}, progress);
  if (!all) return std::unexpected(all.error());
  return FileDigest{std::move(all->digests.front()), all->bytes, std::move(all->from_memory)};
}

namespace {
std::expected<FileDigests, std::string> hash_open_file(int fd, MemoryNote from_memory,
                                                       const std::vector<HashAlgorithm>& algorithms,
                                                       const ByteCallback& progress);
}  // namespace

std::expected<FileDigests, std::string> hash_file(const fs::path& path,
                                                  const std::vector<HashAlgorithm>& algorithms,
                                                  const ByteCallback& progress) {
  auto opened = open_for_reading(path);
  if (!opened) return std::unexpected(opened.error());
  // The file's own cache is emptied; a FUSE program's device cache now.
  MemoryNote from_memory = empty_device_cache(*opened);
  return hash_open_file(*opened, std::move(from_memory), algorithms, progress);
}

std::expected<OpenedRead, std::string> open_read_ahead(const fs::path& path, std::uint64_t ahead) {
  auto opened = open_for_reading(path);
  if (!opened) return std::unexpected(opened.error());
  OpenedRead file{*opened, empty_device_cache(*opened)};
  if (ahead > 0) ::posix_fadvise(file.fd, 0, static_cast<off_t>(ahead), POSIX_FADV_WILLNEED);
  return file;
}

std::expected<FileDigest, std::string> hash_opened(OpenedRead file, HashAlgorithm algorithm,
                                                   const ByteCallback& progress) {
  auto all = hash_open_file(file.fd, std::move(file.from_memory), std::vector<HashAlgorithm>{algorithm}, progress);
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
                                                        HashAlgorithm algorithm, const ByteCallback& progress) {
  if (size >= kBlockSize) return hash_file(path, algorithm, progress);
  // O_NONBLOCK stays set: a kernel file system reads a regular file the
  // same with it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(io_error_text(errno));
  if (size > 0) ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  AlignedBuf& buf = thread_buffer();
  auto got = read_upto(fd, buf.data(), static_cast<std::size_t>(size), static_cast<std::size_t>(size) + 1);
  if (!got || *got != size) {
    // Not what the listing said: what it is, and all it holds, say why.
    struct stat st {};
    const int looked = ::fstat(fd, &st);
    if (looked == 0 && !S_ISREG(st.st_mode)) {
      ::close(fd);
      return std::unexpected(S_ISDIR(st.st_mode) ? io_error_text(EISDIR) : "not a regular file");
    }
    if (!got) {
      ::close(fd);
      return std::unexpected(io_error_text(got.error()));
    }
    ::lseek(fd, 0, SEEK_SET);
    auto all = hash_open_file(fd, std::nullopt, std::vector<HashAlgorithm>{algorithm}, progress);
    if (!all) return std::unexpected(all.error());
    return FileDigest{std::move(all->digests.front()), all->bytes, std::nullopt};
  }
  ::close(fd);
  MultiHasher hasher(algorithm);
  if (size > 0) hasher.update(buf.data(), static_cast<std::size_t>(size));
  if (progress && size > 0) progress(size);
  return FileDigest{hasher.finish(), size, std::nullopt};
}

namespace {

// Hashes an open file from its start and closes it.
std::expected<FileDigests, std::string> hash_open_file(int fd, MemoryNote from_memory,
                                                       const std::vector<HashAlgorithm>& algorithms,
                                                       const ByteCallback& progress) {
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  std::vector<MultiHasher> hashers;
  hashers.reserve(algorithms.size());
  for (HashAlgorithm a : algorithms) hashers.emplace_back(a);
  AlignedBuf& piece = thread_buffer();
  static_assert(kHashPiece <= AlignedBuf::size() && kBlockSize % kHashPiece == 0);

  // Every block of the file (8 MiB, the last one shorter) is dropped from
  // the page cache once hashed, and then counted in `progress`.
  std::uint64_t total = 0;
  std::uint64_t block_start = 0;
  auto end_block = [&] {
    const std::uint64_t len = total - block_start;
    if (len == 0) return;
    ::posix_fadvise(fd, static_cast<off_t>(block_start), static_cast<off_t>(len), POSIX_FADV_DONTNEED);
    block_start = total;
    if (progress) progress(len);
  };
  for (;;) {
    auto n = read_piece(fd, piece.data(), kHashPiece);
    if (!n) {
      ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
      return std::unexpected(io_error_text(n.error()));
    }
    for (auto& h : hashers) h.update(piece.data(), *n);
    total += *n;
    if (*n < kHashPiece) break;
    if (total - block_start == kBlockSize) end_block();
  }
  end_block();

  FileDigests out;
  out.bytes = total;
  out.from_memory = from_memory;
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

void set_times(const fs::path& path, std::int64_t secs, std::int64_t nanos) {
  timespec ts[2];
  ts[0].tv_sec = secs;
  ts[0].tv_nsec = nanos;
  ts[1] = ts[0];
  ::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}

}  // namespace tirn
