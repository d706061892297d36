// The I/O floor of an offload, with no hashing at all: one read of the card
// written to every drive at once, flushed, then the card and every copy read
// back at the same time. Built and run by bench/offload.
//
//   floor CARD DEST...
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

constexpr std::size_t kBlock = 8 << 20;

[[noreturn]] void die(const std::string& what) {
  std::perror(what.c_str());
  std::exit(1);
}

void write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) die("write");
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

void read_tree(const fs::path& root, char* buf) {
  for (auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    int fd = ::open(e.path().c_str(), O_RDONLY);
    if (fd < 0) die(e.path());
    while (::read(fd, buf, kBlock) > 0) {
    }
    ::close(fd);
  }
}

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: floor CARD DEST...\n");
    return 2;
  }
  fs::path card = argv[1];
  std::vector<fs::path> dests(argv + 2, argv + argc);
  std::vector<char> in(kBlock);

  for (auto& e : fs::recursive_directory_iterator(card)) {
    fs::path rel = fs::relative(e.path(), card);
    if (e.is_directory()) {
      for (auto& d : dests) fs::create_directories(d / rel);
      continue;
    }
    if (!e.is_regular_file()) continue;
    int src = ::open(e.path().c_str(), O_RDONLY);
    if (src < 0) die(e.path());
    std::vector<int> outs;
    for (auto& d : dests) {
      int fd = ::open((d / rel).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0) die(d / rel);
      outs.push_back(fd);
    }
    for (;;) {
      ssize_t n = ::read(src, in.data(), kBlock);
      if (n < 0) die("read");
      if (n == 0) break;
      std::vector<std::thread> writers;
      for (int fd : outs) writers.emplace_back([&, fd] { write_all(fd, in.data(), static_cast<std::size_t>(n)); });
      for (auto& t : writers) t.join();
    }
    ::close(src);
    for (int fd : outs) ::close(fd);
  }
  for (auto& d : dests) {
    int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY);
    ::syncfs(fd);
    ::close(fd);
  }
  // Drop what the copies left in the cache; then read all back at once.
  if (FILE* f = std::fopen("/proc/sys/vm/drop_caches", "w")) {
    std::fputs("3", f);
    std::fclose(f);
  }
  std::vector<fs::path> all{card};
  all.insert(all.end(), dests.begin(), dests.end());
  std::vector<std::thread> readers;
  for (auto& root : all)
    readers.emplace_back([root] {
      std::vector<char> buf(kBlock);
      read_tree(root, buf.data());
    });
  for (auto& t : readers) t.join();
  return 0;
}
