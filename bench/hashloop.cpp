// The read loop of hash_file against two bare loops in one process, so
// that neither the start of a process nor another program's scheduling
// weighs on the figures: each round hashes the file once each way, in an
// order that turns every round, and the figures are the medians of the
// processor time of the hashing thread.
//   ours   hash_file, as every verify, check and seal reads a file;
//   floor  read() of 512 KiB into one buffer and the same digest, nothing
//          else: the least a read-and-hash loop costs;
//   64k    the same in 64 KiB reads, the shape of xxhsum's loop.
// Built and run by bench/hash.
//
//   hashloop ALG FILE ROUNDS
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fsio.h"
#include "hash.h"

namespace {

double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

std::string bare_loop(tirn::HashAlgorithm algorithm, const char* path, std::size_t piece) {
  static std::vector<unsigned char> buf(512 * 1024);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror(path);
    std::exit(1);
  }
  tirn::MultiHasher h(algorithm);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), piece);
    if (n < 0) {
      std::perror(path);
      std::exit(1);
    }
    if (n == 0) break;
    h.update(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return h.finish();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: hashloop ALG FILE ROUNDS\n");
    return 2;
  }
  auto algorithm = tirn::parse_algorithm(argv[1]);
  const char* path = argv[2];
  int rounds = std::atoi(argv[3]);
  if (!algorithm || rounds < 1) {
    std::fprintf(stderr, "usage: hashloop ALG FILE ROUNDS\n");
    return 2;
  }
  constexpr int kWays = 3;
  std::vector<double> seconds[kWays];
  std::vector<double> ratio_floor, ratio_64k;
  for (int r = 0; r < rounds; ++r) {
    double took[kWays] = {0, 0, 0};
    std::string digests[kWays];
    for (int k = 0; k < kWays; ++k) {
      int way = (k + r) % kWays;
      double start = thread_seconds();
      if (way == 0) {
        auto d = tirn::hash_file(path, *algorithm, {});
        if (!d) {
          std::fprintf(stderr, "%s: %s\n", path, d.error().c_str());
          return 1;
        }
        digests[way] = d->digest;
      } else {
        digests[way] = bare_loop(*algorithm, path, way == 1 ? 512 * 1024 : 64 * 1024);
      }
      took[way] = thread_seconds() - start;
    }
    if (digests[0] != digests[1] || digests[0] != digests[2]) {
      std::fprintf(stderr, "%s: the loops disagree on the digest\n", path);
      return 1;
    }
    for (int k = 0; k < kWays; ++k) seconds[k].push_back(took[k]);
    ratio_floor.push_back(took[0] / took[1]);
    ratio_64k.push_back(took[0] / took[2]);
  }
  std::printf("%.4f %.4f %.4f %.3f %.3f\n", median(seconds[0]), median(seconds[1]),
              median(seconds[2]), median(ratio_floor), median(ratio_64k));
  return 0;
}
