// cutfs: a passthrough file system over a backing folder that keeps, beside
// the live files, what a drive would still hold after a power cut: a file's
// bytes as of its last flush (fsync), a folder's entries as of the last flush
// of that folder. What was in the backing folder at the start counts as
// kept. Tests run it through CutMount (fixtures.h).
//
//   cutfs [--cut-after N] BACKING KEPT MOUNTPOINT
//
// Every call that changes the drive (create, mkdir, unlink, rmdir, rename,
// write, fsync, fsync of a folder) is one step, printed to standard output as
// "step N KIND PATH". With --cut-after N, the power goes right after step N;
// SIGUSR1 cuts it at once. At the cut, the kept tree is written into KEPT
// (an empty folder), "cut N" is printed (N: the steps done), and every call
// from then on hangs, as a drive without power would; a test then kills
// whatever used the drive, tears the layer down and looks at KEPT.
//
// Calls are taken one at a time, so a step and the cut never interleave.
#define FUSE_USE_VERSION 312

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "fuse_serve.h"

namespace {

std::string backing;
std::string kept_dir;
std::optional<std::uint64_t> cut_after;

// What the drive keeps of one file or folder (a node: an inode of the
// backing folder, told apart from a later inode of the same number).
struct Node {
  enum Kind { file, folder, link } kind = file;
  std::string data;                              // file: as of its last flush
  std::map<std::string, std::uint64_t> entries;  // folder: as of its last flush
  std::string target;                            // link
};

std::mutex mu;  // every call
std::condition_variable never;
bool cut = false;
std::uint64_t steps = 0;
std::uint64_t next_node = 1;
std::unordered_map<std::uint64_t, Node> nodes;
std::unordered_map<ino_t, std::uint64_t> node_of;  // live inode -> node
std::uint64_t root_node = 0;

std::string real(const char* path) { return backing + path; }

void say(const std::string& line) {
  std::string l = line + "\n";
  (void)!::write(1, l.data(), l.size());
}

// A call after the cut never returns (the drive has no power); the lock
// is given up while it waits.
void gate(std::unique_lock<std::mutex>& lk) {
  never.wait(lk, [] { return !cut; });
}

std::uint64_t fresh_node(ino_t ino, Node::Kind kind) {
  std::uint64_t id = next_node++;
  node_of[ino] = id;
  nodes[id].kind = kind;
  return id;
}

Node::Kind kind_of(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return Node::folder;
  if (S_ISLNK(st.st_mode)) return Node::link;
  return Node::file;
}

std::uint64_t node_for(const std::string& real_path, const struct stat& st) {
  auto it = node_of.find(st.st_ino);
  if (it != node_of.end()) return it->second;
  std::uint64_t id = fresh_node(st.st_ino, kind_of(st));
  if (S_ISLNK(st.st_mode)) {
    char buf[4096];
    ssize_t n = ::readlink(real_path.c_str(), buf, sizeof buf);
    if (n > 0) nodes[id].target.assign(buf, static_cast<std::size_t>(n));
  }
  return id;
}

std::string read_all(int fd) {
  std::string out;
  char buf[65536];
  off_t off = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, off);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    off += n;
  }
  return out;
}

// A folder's entries, as they stand now, become what the drive keeps.
void keep_entries(const std::string& real_path, std::uint64_t id) {
  auto& entries = nodes[id].entries;
  entries.clear();
  DIR* d = ::opendir(real_path.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string child = real_path + "/" + name;
    struct stat st {};
    if (::lstat(child.c_str(), &st) != 0) continue;
    entries[name] = node_for(child, st);
  }
  ::closedir(d);
}

// The backing folder as it is at the start: all of it kept.
void keep_all(const std::string& real_path, std::uint64_t id) {
  keep_entries(real_path, id);
  for (const auto& [name, child] : nodes[id].entries) {
    std::string p = real_path + "/" + name;
    Node& n = nodes[child];
    if (n.kind == Node::folder) {
      keep_all(p, child);
    } else if (n.kind == Node::file) {
      int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        n.data = read_all(fd);
        ::close(fd);
      }
    }
  }
}

void write_kept(const std::string& dir, std::uint64_t id, std::set<std::uint64_t>& above) {
  if (!above.insert(id).second) return;  // a folder kept inside itself
  for (const auto& [name, child] : nodes[id].entries) {
    std::string p = dir + "/" + name;
    const Node& n = nodes[child];
    if (n.kind == Node::folder) {
      ::mkdir(p.c_str(), 0755);
      write_kept(p, child, above);
    } else if (n.kind == Node::link) {
      (void)!::symlink(n.target.c_str(), p.c_str());
    } else {
      int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd >= 0) {
        (void)!::write(fd, n.data.data(), n.data.size());
        ::close(fd);
      }
    }
  }
  above.erase(id);
}

void cut_now() {
  if (cut) return;
  std::set<std::uint64_t> above;
  write_kept(kept_dir, root_node, above);
  cut = true;
  say("cut " + std::to_string(steps));
}

// One step done: printed, and the power cut after it when asked.
void step(const char* kind, const std::string& path) {
  ++steps;
  say("step " + std::to_string(steps) + " " + kind + " " + path);
  if (cut_after && steps >= *cut_after) cut_now();
}

int result(int rc) { return rc == 0 ? 0 : -errno; }

// A name just made gets a node of its own, kept with nothing in it.
void made(const char* path) {
  struct stat st {};
  if (::lstat(real(path).c_str(), &st) != 0) return;
  std::uint64_t id = fresh_node(st.st_ino, kind_of(st));
  if (S_ISLNK(st.st_mode)) {
    char buf[4096];
    ssize_t n = ::readlink(real(path).c_str(), buf, sizeof buf);
    if (n > 0) nodes[id].target.assign(buf, static_cast<std::size_t>(n));
  }
}

struct OpenFile {
  int fd;
  std::string path;
};

OpenFile& open_file(const fuse_file_info* fi) { return *reinterpret_cast<OpenFile*>(fi->fh); }
int fd_of(const fuse_file_info* fi) { return open_file(fi).fd; }

void* fs_init(fuse_conn_info*, fuse_config* cfg) {
  cfg->use_ino = 0;
  cfg->attr_timeout = 0;
  cfg->entry_timeout = 0;
  cfg->negative_timeout = 0;
  cfg->hard_remove = 1;
  cfg->nullpath_ok = 1;
  cfg->direct_io = 1;
  return nullptr;
}

#define CALL std::unique_lock<std::mutex> lk(mu); gate(lk)

int fs_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
  CALL;
  if (fi) return result(::fstat(fd_of(fi), st));
  return result(::lstat(real(path).c_str(), st));
}

int fs_access(const char* path, int mask) {
  CALL;
  return result(::access(real(path).c_str(), mask));
}

int fs_readlink(const char* path, char* buf, size_t size) {
  CALL;
  ssize_t n = ::readlink(real(path).c_str(), buf, size - 1);
  if (n < 0) return -errno;
  buf[n] = '\0';
  return 0;
}

int fs_readdir(const char*, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info* fi, fuse_readdir_flags) {
  CALL;
  DIR* d = ::opendir(real(open_file(fi).path.c_str()).c_str());
  if (!d) return -errno;
  while (dirent* e = ::readdir(d)) fill(buf, e->d_name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  ::closedir(d);
  return 0;
}

int fs_mkdir(const char* path, mode_t mode) {
  CALL;
  if (::mkdir(real(path).c_str(), mode) != 0) return -errno;
  made(path);
  step("mkdir", path);
  return 0;
}

int fs_symlink(const char* target, const char* path) {
  CALL;
  if (::symlink(target, real(path).c_str()) != 0) return -errno;
  made(path);
  step("symlink", path);
  return 0;
}

int fs_unlink(const char* path) {
  CALL;
  if (::unlink(real(path).c_str()) != 0) return -errno;
  step("unlink", path);
  return 0;
}

int fs_rmdir(const char* path) {
  CALL;
  if (::rmdir(real(path).c_str()) != 0) return -errno;
  step("rmdir", path);
  return 0;
}

int fs_rename(const char* from, const char* to, unsigned int flags) {
  CALL;
  if (::renameat2(AT_FDCWD, real(from).c_str(), AT_FDCWD, real(to).c_str(), flags) != 0) return -errno;
  step("rename", std::string(from) + " " + to);
  return 0;
}

int fs_link(const char* from, const char* to) {
  CALL;
  if (::link(real(from).c_str(), real(to).c_str()) != 0) return -errno;
  step("link", to);
  return 0;
}

int fs_chmod(const char* path, mode_t mode, fuse_file_info* fi) {
  CALL;
  if (fi) return result(::fchmod(fd_of(fi), mode));
  return result(::chmod(real(path).c_str(), mode));
}

int fs_chown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
  CALL;
  if (fi) return result(::fchown(fd_of(fi), uid, gid));
  return result(::lchown(real(path).c_str(), uid, gid));
}

int fs_truncate(const char* path, off_t size, fuse_file_info* fi) {
  CALL;
  int rc = fi ? ::ftruncate(fd_of(fi), size) : ::truncate(real(path).c_str(), size);
  if (rc != 0) return -errno;
  step("truncate", fi ? open_file(fi).path : std::string(path));
  return 0;
}

int fs_utimens(const char* path, const timespec ts[2], fuse_file_info* fi) {
  CALL;
  if (fi) return result(::futimens(fd_of(fi), ts));
  return result(::utimensat(AT_FDCWD, real(path).c_str(), ts, AT_SYMLINK_NOFOLLOW));
}

int opened(const char* path, int fd, fuse_file_info* fi) {
  if (fd < 0) return -errno;
  fi->fh = reinterpret_cast<std::uint64_t>(new OpenFile{fd, path});
  fi->direct_io = 1;
  return 0;
}

int fs_open(const char* path, fuse_file_info* fi) {
  CALL;
  const bool truncating = (fi->flags & O_TRUNC) != 0;
  int rc = opened(path, ::open(real(path).c_str(), fi->flags), fi);
  if (rc == 0 && truncating) step("truncate", path);
  return rc;
}

int fs_create(const char* path, mode_t mode, fuse_file_info* fi) {
  CALL;
  // A name that is there already keeps its node (it is only opened).
  struct stat before {};
  const bool existed = ::lstat(real(path).c_str(), &before) == 0;
  int rc = opened(path, ::open(real(path).c_str(), fi->flags | O_CREAT, mode), fi);
  if (rc != 0) return rc;
  if (!existed) made(path);
  step("create", path);
  return 0;
}

int fs_opendir(const char* path, fuse_file_info* fi) {
  CALL;
  return opened(path, ::open(real(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), fi);
}

int fs_releasedir(const char*, fuse_file_info* fi) {
  CALL;
  ::close(fd_of(fi));
  delete &open_file(fi);
  return 0;
}

int fs_read(const char*, char* buf, size_t size, off_t off, fuse_file_info* fi) {
  CALL;
  ssize_t n = ::pread(fd_of(fi), buf, size, off);
  return n < 0 ? -errno : static_cast<int>(n);
}

int fs_write(const char*, const char* buf, size_t size, off_t off, fuse_file_info* fi) {
  CALL;
  ssize_t n = ::pwrite(fd_of(fi), buf, size, off);
  if (n < 0) return -errno;
  step("write", open_file(fi).path);
  return static_cast<int>(n);
}

int fs_statfs(const char* path, struct statvfs* st) {
  CALL;
  return result(::statvfs(real(path).c_str(), st));
}

int fs_flush(const char*, fuse_file_info* fi) {
  CALL;
  int dup = ::dup(fd_of(fi));
  if (dup < 0) return -errno;
  return result(::close(dup));
}

int fs_release(const char*, fuse_file_info* fi) {
  CALL;
  ::close(fd_of(fi));
  delete &open_file(fi);
  return 0;
}

int fs_fsync(const char*, int datasync, fuse_file_info* fi) {
  CALL;
  int fd = fd_of(fi);
  if ((datasync ? ::fdatasync(fd) : ::fsync(fd)) != 0) return -errno;
  struct stat st {};
  if (::fstat(fd, &st) == 0) {
    auto it = node_of.find(st.st_ino);
    std::uint64_t id = it != node_of.end() ? it->second : fresh_node(st.st_ino, Node::file);
    // The file may be open for writing only: read it through a descriptor
    // of its own.
    int rfd = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
    if (rfd >= 0) {
      nodes[id].data = read_all(rfd);
      ::close(rfd);
    }
  }
  step("fsync", open_file(fi).path);
  return 0;
}

int fs_fsyncdir(const char*, int, fuse_file_info* fi) {
  CALL;
  const std::string p = real(open_file(fi).path.c_str());
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return -errno;
  keep_entries(p, node_for(p, st));
  step("fsyncdir", open_file(fi).path);
  return 0;
}

int usage() {
  std::fprintf(stderr, "usage: cutfs [--cut-after N] BACKING KEPT MOUNTPOINT\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> places;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--cut-after") {
      if (i + 1 >= argc) return usage();
      cut_after = std::strtoull(argv[++i], nullptr, 10);
    } else if (a.starts_with("--")) {
      return usage();
    } else {
      places.push_back(a);
    }
  }
  if (places.size() != 3) return usage();
  backing = places[0];
  kept_dir = places[1];
  while (backing.size() > 1 && backing.back() == '/') backing.pop_back();

  struct stat st {};
  if (::lstat(backing.c_str(), &st) != 0) return 1;
  root_node = fresh_node(st.st_ino, Node::folder);
  keep_all(backing, root_node);

  sigset_t cut_signal;
  sigemptyset(&cut_signal);
  sigaddset(&cut_signal, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &cut_signal, nullptr);
  std::thread([cut_signal] {
    for (;;) {
      int sig = 0;
      if (sigwait(&cut_signal, &sig) != 0) continue;
      std::lock_guard lk(mu);
      cut_now();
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
  ops.fsyncdir = fs_fsyncdir;

  std::string name = "fsname=cutfs:" + backing + ",subtype=cutfs";
  return test_fuse::serve(argv[0], ops, name, places[2]);
}
