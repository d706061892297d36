// faultfs: a passthrough file system over a backing folder, with the faults
// a test asks for: the failing, hanging, lying and slow drives and cards that
// tmpfs and loop images cannot be. Tests run it through FaultMount
// (fixtures.h), which tears it down whatever state it is in.
//
//   faultfs [FAULT]... BACKING MOUNTPOINT
//
//   --eio-read REL:OFFSET    reads of REL at or past OFFSET fail with EIO
//                            (a read that starts before it stops short there)
//   --eio-write REL:OFFSET   writes of REL at or past OFFSET fail with EIO
//   --flip REL:OFFSET        the byte at OFFSET of REL reads back inverted
//   --flip-first-open REL:OFFSET  reads of REL through its first opening
//                            have the byte at OFFSET inverted; every later
//                            opening reads right (a card reader that misread
//                            a file while it was copied)
//   --flip-write REL:OFFSET  the first write of REL that holds OFFSET stores
//                            that byte inverted (a drive that stores a byte
//                            wrong, and reads back what it stored)
//   --hang-open REL          opening REL hangs, and so does every call after it
//   --hang-open-nth REL:N    the Nth opening of REL hangs (the ones before it
//                            go on), and so does every call after it
//   --hang-read REL:OFFSET   the first read of REL at or past OFFSET hangs,
//                            and so does every call after it
//   --hang-after-write N     once N bytes were written, every call hangs
//   --fail-after-write N     once N bytes were written, every write fails
//                            with EIO
//   --bps N                  reads and writes share N bytes a second
//   --hang-fsync             the first flush of a file hangs, and so does
//                            every call after it
//   --hang-fsync-alone       the first flush of a file hangs; every other call
//                            answers
//   --renumber-inodes        every file status carries a new inode number, as
//                            exfat-fuse and fusefat give a file whose inode
//                            the kernel let go and read again
//
// REL is a path below the root, "/" between components (a file's partial
// name too: "P/2026-12-13/A001/clip.mov.tirndit-partial"). SIGUSR1 makes
// every call hang from then on, SIGUSR2 lets the hung calls go on. The
// first time a call hangs, "hung" is written to standard output as it
// begins to wait: the caller is then blocked in that call. "hanging" says
// that SIGUSR1 was taken.
//
// Every call reaches this program: attributes, names and data are not cached
// by the kernel, so a hang or an error shows at the very next call.
#define FUSE_USE_VERSION 312

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fuse_serve.h"

namespace {

struct Fault {
  std::string path;  // with a leading "/", as the calls name it
  std::uint64_t offset = 0;
};

struct Config {
  std::string backing;
  std::vector<Fault> eio_read, eio_write, flip, flip_first_open, flip_write, hang_read;
  std::vector<std::string> hang_open;
  std::vector<Fault> hang_open_nth;  // offset: which opening, from 1
  std::optional<std::uint64_t> hang_after_write;
  std::optional<std::uint64_t> fail_after_write;
  std::uint64_t bps = 0;
  bool hang_fsync = false;
  bool hang_fsync_alone = false;
  bool renumber_inodes = false;
};

Config config;
std::atomic<std::uint64_t> bytes_written{0};

// Whether calls (or only writes) hang now; a hung call waits here until
// released.
std::mutex hang_mu;
std::condition_variable hang_cv;
bool hung = false;
bool writes_hang = false;
bool fsync_hangs = false;
bool announced = false;
std::atomic<bool> writes_fail{false};

void announce_locked() {
  if (announced) return;
  announced = true;
  const char line[] = "hung\n";
  (void)!::write(1, line, sizeof line - 1);
}

void hang_from_now() {
  std::lock_guard lk(hang_mu);
  hung = true;
}

void hang_writes_from_now() {
  std::lock_guard lk(hang_mu);
  writes_hang = true;
}

void release() {
  {
    std::lock_guard lk(hang_mu);
    hung = false;
    writes_hang = false;
    fsync_hangs = false;
  }
  hang_cv.notify_all();
}

// Every call passes here first.
void gate() {
  std::unique_lock lk(hang_mu);
  if (hung) announce_locked();
  hang_cv.wait(lk, [] { return !hung; });
}

// And every write here.
void gate_write() {
  std::unique_lock lk(hang_mu);
  if (hung || writes_hang) announce_locked();
  hang_cv.wait(lk, [] { return !hung && !writes_hang; });
}

// The bandwidth of a slow drive, shared by every call: each read or write
// books its bytes after those booked before it and returns when its share
// of time has passed.
void throttle(std::size_t bytes) {
  if (config.bps == 0) return;
  using Clock = std::chrono::steady_clock;
  static std::mutex mu;
  static Clock::time_point free_at;
  Clock::time_point done;
  {
    std::lock_guard lk(mu);
    auto start = std::max(free_at, Clock::now());
    done = start + std::chrono::duration_cast<Clock::duration>(
                       std::chrono::duration<double>(static_cast<double>(bytes) / config.bps));
    free_at = done;
  }
  std::this_thread::sleep_until(done);
}

std::string real(const char* path) { return config.backing + path; }

bool same(const char* path, const std::string& rel) { return path && rel == path; }

// The lowest offset of a fault on this path.
std::optional<std::uint64_t> fault_at(const std::vector<Fault>& faults, const char* path) {
  std::optional<std::uint64_t> at;
  for (const auto& f : faults)
    if (same(path, f.path) && (!at || f.offset < *at)) at = f.offset;
  return at;
}

int result(int rc) { return rc == 0 ? 0 : -errno; }

// An open file: its backing descriptor and the name it was opened by (calls
// on open files come without a path), and the offsets it misreads.
struct OpenFile {
  int fd;
  std::string path;
  std::vector<std::uint64_t> flips = {};
};

OpenFile& open_file(const fuse_file_info* fi) { return *reinterpret_cast<OpenFile*>(fi->fh); }
int fd_of(const fuse_file_info* fi) { return open_file(fi).fd; }

void* fs_init(fuse_conn_info*, fuse_config* cfg) {
  cfg->use_ino = 1;  // the backing files' inode numbers, as a drive keeps them
  cfg->attr_timeout = 0;
  cfg->entry_timeout = 0;
  cfg->negative_timeout = 0;
  cfg->hard_remove = 1;  // no ".fuse_hidden" names for unlinked open files
  cfg->nullpath_ok = 1;
  cfg->direct_io = 1;  // every read and write reaches us
  return nullptr;
}

// A file's number, never given before, above any the backing folder uses.
void renumber(struct stat* st) {
  static std::atomic<std::uint64_t> given{0};
  if (config.renumber_inodes && S_ISREG(st->st_mode)) st->st_ino += (++given) << 40;
}

int fs_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
  gate();
  int rc = fi ? result(::fstat(fd_of(fi), st)) : result(::lstat(real(path).c_str(), st));
  if (rc == 0) renumber(st);
  return rc;
}

int fs_access(const char* path, int mask) {
  gate();
  return result(::access(real(path).c_str(), mask));
}

int fs_readlink(const char* path, char* buf, size_t size) {
  gate();
  ssize_t n = ::readlink(real(path).c_str(), buf, size - 1);
  if (n < 0) return -errno;
  buf[n] = '\0';
  return 0;
}

int fs_readdir(const char*, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info* fi,
               fuse_readdir_flags) {
  gate();
  DIR* d = ::opendir(real(open_file(fi).path.c_str()).c_str());
  if (!d) return -errno;
  while (dirent* e = ::readdir(d)) fill(buf, e->d_name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  ::closedir(d);
  return 0;
}

int fs_mknod(const char* path, mode_t mode, dev_t rdev) {
  gate();
  if (S_ISFIFO(mode)) return result(::mkfifo(real(path).c_str(), mode));
  return result(::mknod(real(path).c_str(), mode, rdev));
}

int fs_mkdir(const char* path, mode_t mode) {
  gate();
  return result(::mkdir(real(path).c_str(), mode));
}

int fs_unlink(const char* path) {
  gate();
  return result(::unlink(real(path).c_str()));
}

int fs_rmdir(const char* path) {
  gate();
  return result(::rmdir(real(path).c_str()));
}

int fs_symlink(const char* target, const char* path) {
  gate();
  return result(::symlink(target, real(path).c_str()));
}

int fs_rename(const char* from, const char* to, unsigned int flags) {
  gate();
  return result(::renameat2(AT_FDCWD, real(from).c_str(), AT_FDCWD, real(to).c_str(), flags));
}

int fs_link(const char* from, const char* to) {
  gate();
  return result(::link(real(from).c_str(), real(to).c_str()));
}

int fs_chmod(const char* path, mode_t mode, fuse_file_info* fi) {
  gate();
  if (fi) return result(::fchmod(fd_of(fi), mode));
  return result(::chmod(real(path).c_str(), mode));
}

int fs_chown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
  gate();
  if (fi) return result(::fchown(fd_of(fi), uid, gid));
  return result(::lchown(real(path).c_str(), uid, gid));
}

int fs_truncate(const char* path, off_t size, fuse_file_info* fi) {
  gate();
  if (fi) return result(::ftruncate(fd_of(fi), size));
  return result(::truncate(real(path).c_str(), size));
}

int fs_utimens(const char* path, const timespec ts[2], fuse_file_info* fi) {
  gate();
  if (fi) return result(::futimens(fd_of(fi), ts));
  return result(::utimensat(AT_FDCWD, real(path).c_str(), ts, AT_SYMLINK_NOFOLLOW));
}

std::mutex opens_mu;
std::map<std::string, std::uint64_t> opens;

void hang_if_named(const char* path) {
  for (const auto& rel : config.hang_open)
    if (same(path, rel)) hang_from_now();
  bool nth = false;
  {
    std::lock_guard lk(opens_mu);
    for (const auto& f : config.hang_open_nth)
      if (same(path, f.path) && ++opens[f.path] == f.offset) nth = true;
  }
  if (nth) hang_from_now();
}

// Whether this is the first time a once-only fault is met (a call on its
// path that holds its offset, or with `anywhere`, any call on its path):
// true once per fault, whichever thread asks.
bool first_time(const Fault& f, const char* path, std::uint64_t start, std::uint64_t n, bool anywhere = false) {
  static std::mutex mu;
  static std::vector<const Fault*> spent;
  if (!same(path, f.path) || (!anywhere && (f.offset < start || f.offset >= start + n))) return false;
  std::lock_guard lk(mu);
  if (std::find(spent.begin(), spent.end(), &f) != spent.end()) return false;
  spent.push_back(&f);
  return true;
}

int opened(const char* path, int fd, fuse_file_info* fi) {
  if (fd < 0) return -errno;
  auto* file = new OpenFile{fd, path};
  for (const auto& f : config.flip_first_open)
    if (first_time(f, path, 0, 0, true)) file->flips.push_back(f.offset);
  fi->fh = reinterpret_cast<std::uint64_t>(file);
  fi->direct_io = 1;
  return 0;
}

int fs_open(const char* path, fuse_file_info* fi) {
  hang_if_named(path);
  gate();
  return opened(path, ::open(real(path).c_str(), fi->flags), fi);
}

int fs_create(const char* path, mode_t mode, fuse_file_info* fi) {
  hang_if_named(path);
  gate();
  return opened(path, ::open(real(path).c_str(), fi->flags | O_CREAT, mode), fi);
}

int fs_opendir(const char* path, fuse_file_info* fi) {
  gate();
  return opened(path, ::open(real(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), fi);
}

int fs_releasedir(const char*, fuse_file_info* fi) {
  gate();
  ::close(fd_of(fi));
  delete &open_file(fi);
  return 0;
}

// Shortens a read or write of `size` bytes at `start` so that it ends at
// the first of `faults` on this file: true when it starts at or past it.
bool at_fault(const std::vector<Fault>& faults, const char* path, std::uint64_t start, size_t& size) {
  auto bad = fault_at(faults, path);
  if (!bad) return false;
  if (start >= *bad) return true;
  size = std::min<std::uint64_t>(size, *bad - start);
  return false;
}

int fs_read(const char*, char* buf, size_t size, off_t off, fuse_file_info* fi) {
  const char* path = open_file(fi).path.c_str();
  const auto start = static_cast<std::uint64_t>(off);
  // Once only: after the release the file reads on.
  static std::atomic<bool> read_hung{false};
  if (auto at = fault_at(config.hang_read, path); at && start + size > *at && !read_hung.exchange(true))
    hang_from_now();
  gate();
  if (at_fault(config.eio_read, path, start, size)) return -EIO;
  ssize_t n = ::pread(fd_of(fi), buf, size, off);
  if (n < 0) return -errno;
  throttle(static_cast<std::size_t>(n));  // what was read: a read past the end costs nothing
  for (const auto& f : config.flip)
    if (same(path, f.path) && f.offset >= start && f.offset < start + static_cast<std::uint64_t>(n))
      buf[f.offset - start] = static_cast<char>(~buf[f.offset - start]);
  for (std::uint64_t at : open_file(fi).flips)
    if (at >= start && at < start + static_cast<std::uint64_t>(n)) buf[at - start] = static_cast<char>(~buf[at - start]);
  return static_cast<int>(n);
}

int fs_write(const char*, const char* buf, size_t size, off_t off, fuse_file_info* fi) {
  gate_write();
  const char* path = open_file(fi).path.c_str();
  if (config.hang_after_write && bytes_written.load() >= *config.hang_after_write) {
    hang_from_now();
    gate();
  }
  if (writes_fail) return -EIO;
  if (config.fail_after_write && bytes_written.load() >= *config.fail_after_write) return -EIO;
  const auto start = static_cast<std::uint64_t>(off);
  if (at_fault(config.eio_write, path, start, size)) return -EIO;
  throttle(size);
  std::string stored;
  for (const auto& f : config.flip_write)
    if (first_time(f, path, start, size)) {
      if (stored.empty()) stored.assign(buf, size);
      stored[f.offset - start] = static_cast<char>(~stored[f.offset - start]);
    }
  ssize_t n = ::pwrite(fd_of(fi), stored.empty() ? buf : stored.data(), size, off);
  if (n < 0) return -errno;
  bytes_written += static_cast<std::uint64_t>(n);
  return static_cast<int>(n);
}

int fs_statfs(const char* path, struct statvfs* st) {
  gate();
  return result(::statvfs(real(path).c_str(), st));
}

int fs_flush(const char*, fuse_file_info* fi) {
  gate();
  // What a close of the backing file would report, without closing it.
  int dup = ::dup(fd_of(fi));
  if (dup < 0) return -errno;
  return result(::close(dup));
}

int fs_release(const char*, fuse_file_info* fi) {
  gate();
  ::close(fd_of(fi));
  delete &open_file(fi);
  return 0;
}

int fs_fsync(const char*, int datasync, fuse_file_info* fi) {
  static std::atomic<bool> hung_once{false};
  if (config.hang_fsync && !hung_once.exchange(true)) hang_from_now();
  if (config.hang_fsync_alone && !hung_once.exchange(true)) {
    std::unique_lock lk(hang_mu);
    fsync_hangs = true;
    announce_locked();
    hang_cv.wait(lk, [] { return !fsync_hangs; });
  }
  gate();
  int fd = fd_of(fi);
  return result(datasync ? ::fdatasync(fd) : ::fsync(fd));
}

bool parse_fault(const char* arg, Fault& out) {
  std::string s(arg);
  auto colon = s.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  char* end = nullptr;
  out.offset = std::strtoull(s.c_str() + colon + 1, &end, 10);
  if (*end != '\0' || end == s.c_str() + colon + 1) return false;
  out.path = "/" + s.substr(0, colon);
  return true;
}

int usage() {
  std::fprintf(stderr,
               "usage: faultfs [--eio-read REL:OFFSET] [--eio-write REL:OFFSET] [--flip REL:OFFSET]\n"
               "               [--flip-first-open REL:OFFSET] [--flip-write REL:OFFSET]\n"
               "               [--hang-open REL] [--hang-open-nth REL:N] [--hang-read REL:OFFSET] [--hang-after-write BYTES]\n"
               "               [--fail-after-write BYTES] [--bps N] [--hang-fsync] [--hang-fsync-alone]\n"
               "               [--renumber-inodes]\n"
               "               BACKING MOUNTPOINT\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> places;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--eio-read" || a == "--eio-write" || a == "--flip" || a == "--flip-first-open" || a == "--flip-write" ||
        a == "--hang-read" || a == "--hang-open-nth") {
      const char* v = value();
      Fault f;
      if (!v || !parse_fault(v, f)) return usage();
      (a == "--eio-read"    ? config.eio_read
       : a == "--eio-write" ? config.eio_write
       : a == "--flip"      ? config.flip
       : a == "--flip-first-open" ? config.flip_first_open
       : a == "--flip-write" ? config.flip_write
       : a == "--hang-read" ? config.hang_read
                            : config.hang_open_nth)
          .push_back(f);
    } else if (a == "--hang-open") {
      const char* v = value();
      if (!v) return usage();
      config.hang_open.push_back("/" + std::string(v));
    } else if (a == "--hang-fsync") {
      config.hang_fsync = true;
    } else if (a == "--hang-fsync-alone") {
      config.hang_fsync_alone = true;
    } else if (a == "--renumber-inodes") {
      config.renumber_inodes = true;
    } else if (a == "--hang-after-write" || a == "--fail-after-write" || a == "--bps") {
      const char* v = value();
      if (!v) return usage();
      std::uint64_t n = std::strtoull(v, nullptr, 10);
      if (a == "--bps")
        config.bps = n;
      else if (a == "--fail-after-write")
        config.fail_after_write = n;
      else
        config.hang_after_write = n;
    } else if (a.starts_with("--")) {
      return usage();
    } else {
      places.push_back(a);
    }
  }
  if (places.size() != 2) return usage();
  config.backing = places[0];
  while (config.backing.size() > 1 && config.backing.back() == '/') config.backing.pop_back();

  // The fault signals are taken by one thread of their own, so that no call
  // of the file system is interrupted by them.
  sigset_t fault_signals;
  sigemptyset(&fault_signals);
  sigaddset(&fault_signals, SIGUSR1);
  sigaddset(&fault_signals, SIGUSR2);
  sigaddset(&fault_signals, SIGRTMIN);
  sigaddset(&fault_signals, SIGRTMIN + 1);
  pthread_sigmask(SIG_BLOCK, &fault_signals, nullptr);
  std::thread([fault_signals] {
    for (;;) {
      int sig = 0;
      if (sigwait(&fault_signals, &sig) != 0) continue;
      if (sig == SIGUSR1) {
        hang_from_now();
        // Taken: every call from now on hangs.
        const char line[] = "hanging\n";
        (void)!::write(1, line, sizeof line - 1);
      }
      if (sig == SIGUSR2) release();
      if (sig == SIGRTMIN) writes_fail = true;
      if (sig == SIGRTMIN + 1) hang_writes_from_now();
    }
  }).detach();

  fuse_operations ops{};
  ops.init = fs_init;
  ops.getattr = fs_getattr;
  ops.access = fs_access;
  ops.readlink = fs_readlink;
  ops.opendir = fs_opendir;
  ops.readdir = fs_readdir;
  ops.releasedir = fs_releasedir;
  ops.mknod = fs_mknod;
  ops.mkdir = fs_mkdir;
  ops.unlink = fs_unlink;
  ops.rmdir = fs_rmdir;
  ops.symlink = fs_symlink;
  ops.rename = fs_rename;
  ops.link = fs_link;
  ops.chmod = fs_chmod;
  ops.chown = fs_chown;
  ops.truncate = fs_truncate;
  ops.utimens = fs_utimens;
  ops.open = fs_open;
  ops.create = fs_create;
  ops.read = fs_read;
  ops.write = fs_write;
  ops.statfs = fs_statfs;
  ops.flush = fs_flush;
  ops.release = fs_release;
  ops.fsync = fs_fsync;

  // A name of its own per mount, so that no two mounts look like one drive.
  std::string name = "fsname=faultfs:" + config.backing + ",subtype=faultfs";
  return test_fuse::serve(argv[0], ops, name, places[1]);
}
