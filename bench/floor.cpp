// The I/O floor of an offload, with no hashing at all, doing the same safe
// work as the offload in the cheapest order: one read of the card written to
// every drive at once under partial names, every drive flushed once, every
// copy renamed to its final name, the names flushed, then the card and every
// copy read back at the same time. Built and run by bench/offload.
//
//   floor CARD DEST...
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

constexpr std::size_t kBlock = 8 << 20;
constexpr std::size_t kSmall = 1 << 20;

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
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);  // from the drive, not the cache
    while (::read(fd, buf, kBlock) > 0) {
    }
    ::close(fd);
  }
}

void sync_drive(const fs::path& d) {
  int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0 || ::syncfs(fd) != 0) die("syncfs " + d.string());
  ::close(fd);
}

fs::path partial(fs::path p) {
  p += ".floor-partial";
  return p;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: floor CARD DEST...\n");
    return 2;
  }
  fs::path card = argv[1];
  std::vector<fs::path> dests(argv + 2, argv + argc);
  std::vector<char> in(kBlock);
  std::vector<fs::path> copied;  // relative paths, in copy order

  // One writer thread per drive for the whole card; the reader and the
  // writers meet at a barrier around every large block.
  std::vector<int> outs(dests.size(), -1);
  std::size_t len = 0;
  bool done = false;
  std::barrier meet(static_cast<std::ptrdiff_t>(dests.size() + 1));
  std::vector<std::thread> writers;
  for (std::size_t k = 0; k < dests.size(); ++k)
    writers.emplace_back([&, k] {
      for (;;) {
        meet.arrive_and_wait();  // a block is ready
        if (done) return;
        write_all(outs[k], in.data(), len);
        meet.arrive_and_wait();  // written
      }
    });

  for (auto& e : fs::recursive_directory_iterator(card)) {
    fs::path rel = fs::relative(e.path(), card);
    if (e.is_directory()) {
      for (auto& d : dests) fs::create_directories(d / rel);
      continue;
    }
    if (!e.is_regular_file()) continue;
    int src = ::open(e.path().c_str(), O_RDONLY);
    if (src < 0) die(e.path());
    for (std::size_t k = 0; k < dests.size(); ++k) {
      outs[k] = ::open(partial(dests[k] / rel).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (outs[k] < 0) die(dests[k] / rel);
    }
    for (;;) {
      ssize_t n = ::read(src, in.data(), kBlock);
      if (n < 0) die("read");
      if (n == 0) break;
      len = static_cast<std::size_t>(n);
      if (len < kSmall) {  // a small file: a hand-off would cost more than the writes
        for (int fd : outs) write_all(fd, in.data(), len);
        continue;
      }
      meet.arrive_and_wait();
      meet.arrive_and_wait();
    }
    ::close(src);
    for (int fd : outs) ::close(fd);
    copied.push_back(rel);
  }
  done = true;
  meet.arrive_and_wait();
  for (auto& t : writers) t.join();

  // Each drive: one flush of the data, the final names, one flush of the names.
  std::vector<std::thread> finishers;
  for (auto& d : dests)
    finishers.emplace_back([&copied, d] {
      sync_drive(d);
      for (auto& rel : copied)
        if (::rename(partial(d / rel).c_str(), (d / rel).c_str()) != 0) die("rename");
      sync_drive(d);
    });
  for (auto& t : finishers) t.join();

  // Read all back at once, from the drives.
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
