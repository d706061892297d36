// The least a safe copy of a card does for each file, in one thread with no
// hand-offs: the card file's status, one read hashed with XXH64, and for
// each drive a partial file written, flushed, checked for its size, given
// the card file's time and its final name; then the card file's status
// again. Built and run by bench/smallfiles as the baseline of the copy
// engine's cost per file.
//
//   safecopy CARD DEST...
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

constexpr std::size_t kBlock = 8 << 20;

[[noreturn]] void die(const std::string& what) {
  std::perror(what.c_str());
  std::exit(1);
}

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: safecopy CARD DEST...\n");
    return 2;
  }
  const fs::path card = argv[1];
  const std::vector<fs::path> dests(argv + 2, argv + argc);
  std::vector<char> buf(kBlock);
  std::set<fs::path> made;
  unsigned long long files = 0;

  for (auto& e : fs::recursive_directory_iterator(card)) {
    if (!e.is_regular_file()) continue;
    const fs::path rel = fs::relative(e.path(), card);
    struct stat before {};
    if (::lstat(e.path().c_str(), &before) != 0) die(e.path());
    int src = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (src < 0) die(e.path());
    ::posix_fadvise(src, 0, 0, POSIX_FADV_DONTNEED);
    XXH64_state_t* h = XXH64_createState();
    XXH64_reset(h, 0);
    std::size_t len = 0;
    for (;;) {
      ssize_t n = ::read(src, buf.data() + len, kBlock - len);
      if (n < 0) die("read");
      if (n == 0) break;
      len += static_cast<std::size_t>(n);
      if (len == kBlock) die("a file larger than one block");
    }
    ::close(src);
    XXH64_update(h, buf.data(), len);
    volatile XXH64_hash_t digest = XXH64_digest(h);
    (void)digest;
    XXH64_freeState(h);

    for (const auto& d : dests) {
      const fs::path final = d / rel;
      if (made.insert(final.parent_path()).second) fs::create_directories(final.parent_path());
      const fs::path partial = final.string() + ".tirndit-partial";
      int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (fd < 0) die(partial);
      for (std::size_t off = 0; off < len;) {
        ssize_t w = ::write(fd, buf.data() + off, len - off);
        if (w <= 0) die("write");
        off += static_cast<std::size_t>(w);
      }
      if (::fsync(fd) != 0) die("fsync");
      struct stat st {};
      if (::fstat(fd, &st) != 0 || static_cast<std::size_t>(st.st_size) != len) die("size");
      ::close(fd);
      timespec ts[2] = {before.st_mtim, before.st_mtim};
      ::utimensat(AT_FDCWD, partial.c_str(), ts, AT_SYMLINK_NOFOLLOW);
      if (::rename(partial.c_str(), final.c_str()) != 0) die("rename");
    }
    struct stat after {};
    if (::lstat(e.path().c_str(), &after) != 0 || after.st_size != before.st_size) die("changed");
    ++files;
  }
  std::printf("%llu\n", files);
  return 0;
}
