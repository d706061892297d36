#include "card_match.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "copy.h"
#include "fsio.h"
#include "ledger.h"

namespace tirn {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kSampleFiles = 4;
constexpr std::int64_t kSide = 768 * 1024;

// A byte range of one file.
struct Span {
  std::int64_t offset = 0;
  std::int64_t length = 0;
};

// The files to sample: the largest that hold bytes (clips differ between
// cards where small side files may not), ties in scan order. A name that
// could not be read as text cannot be opened by its text and is passed over.
std::vector<const FileEntry*> sample_files(const std::vector<FileEntry>& files) {
  std::vector<const FileEntry*> out;
  for (const auto& f : files)
    if (f.size > 0 && f.path.find("\xEF\xBF\xBD") == std::string::npos) out.push_back(&f);
  std::stable_sort(out.begin(), out.end(), [](const FileEntry* a, const FileEntry* b) { return a->size > b->size; });
  if (out.size() > kSampleFiles) out.resize(kSampleFiles);
  return out;
}

std::vector<Span> spans_of(std::int64_t size) {
  if (size <= 3 * kSide) return {{0, size}};
  return {{0, kSide}, {size / 2 - kSide / 2, kSide}, {size - kSide, kSide}};
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Opens a regular file of exactly `size` bytes. On failure says whether the
// file was there to read with another size.
struct Opened {
  int fd = -1;
  bool other_size = false;
};

Opened open_sized(const fs::path& path, std::int64_t size, int flags) {
  auto fd = open_for_reading(path, flags);
  if (!fd) return {};
  struct stat st {};
  if (::fstat(*fd, &st) != 0 || st.st_size != size) {
    ::close(*fd);
    return {-1, true};
  }
  return {*fd, false};
}

bool read_span(int fd, Span span, std::vector<unsigned char>& buf) {
  buf.resize(static_cast<std::size_t>(span.length));
  std::size_t done = 0;
  while (done < buf.size()) {
    const auto at = static_cast<off_t>(span.offset + static_cast<std::int64_t>(done));
    ssize_t n = ::pread(fd, buf.data() + done, buf.size() - done, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

SampleMatch compare_file(const fs::path& card, const fs::path& copy, const FileEntry& f,
                         std::vector<unsigned char>& a, std::vector<unsigned char>& b) {
  Opened on_card = open_sized(card / f.path, f.size, O_NOFOLLOW);
  if (on_card.fd < 0) return SampleMatch::unreadable;
  Fd card_fd(on_card.fd);
  Opened on_copy = open_sized(copy / f.path, f.size, 0);
  if (on_copy.other_size) return SampleMatch::differ;
  if (on_copy.fd < 0) return SampleMatch::unreadable;
  Fd copy_fd(on_copy.fd);
  for (Span span : spans_of(f.size)) {
    if (!read_span(card_fd.get(), span, a) || !read_span(copy_fd.get(), span, b)) return SampleMatch::unreadable;
    if (a != b) return SampleMatch::differ;
  }
  return SampleMatch::same;
}

}  // namespace

SampleMatch compare_sample(const fs::path& card, const std::vector<FileEntry>& files, const fs::path& copy) {
  const auto sample = sample_files(files);
  if (sample.empty()) return SampleMatch::unreadable;  // no bytes to tell cards apart by
  std::vector<unsigned char> a, b;
  bool unreadable = false;
  for (const FileEntry* f : sample) {
    switch (compare_file(card, copy, *f, a, b)) {
      case SampleMatch::differ:
        return SampleMatch::differ;
      case SampleMatch::unreadable:
        unreadable = true;
        break;
      case SampleMatch::same:
        break;
    }
  }
  // A sample is the same only when every file of it could be compared.
  return unreadable ? SampleMatch::unreadable : SampleMatch::same;
}

namespace {

// A drive that stops answering holds up no preflight: the sample is read on
// a thread of its own, and a copy (or card) that gives no answer within the
// stall limit counts as one that could not be read. The thread keeps what it
// reads and ends when the drive answers or is gone.
SampleMatch compare_sample_within_stall(const fs::path& card, const std::vector<FileEntry>& files,
                                        const fs::path& copy) {
  std::vector<FileEntry> sample;
  for (const FileEntry* f : sample_files(files)) sample.push_back(*f);
  if (sample.empty()) return SampleMatch::unreadable;
  auto answer = std::make_shared<std::promise<SampleMatch>>();
  auto future = answer->get_future();
  try {
    std::thread([card, copy, sample = std::move(sample), answer] {
      answer->set_value(compare_sample(card, sample, copy));
    }).detach();
  } catch (const std::system_error&) {
    return compare_sample(card, files, copy);
  }
  if (future.wait_for(std::chrono::seconds(stall_secs())) != std::future_status::ready)
    return SampleMatch::unreadable;
  return future.get();
}

}  // namespace

std::vector<KnownOffload> judge_offloads(const std::vector<nlohmann::json>& entries, const fs::path& card,
                                         const std::vector<FileEntry>& files, std::string_view fingerprint,
                                         std::string_view legacy_fingerprint) {
  std::vector<KnownOffload> out;
  std::map<std::string, SampleMatch> seen;
  for (const auto& entry : entries) {
    if (!same_card(entry, fingerprint, legacy_fingerprint)) continue;
    KnownOffload known{&entry, Likeness::listing, ""};
    for (const auto& copy : verified_copies(entry)) {
      auto [it, fresh] = seen.try_emplace(copy, SampleMatch::unreadable);
      if (fresh) it->second = compare_sample_within_stall(card, files, copy);
      if (it->second == SampleMatch::same) {
        known.likeness = Likeness::bytes;
        known.copy = copy;
        break;
      }
      if (it->second == SampleMatch::differ && known.likeness == Likeness::listing) {
        known.likeness = Likeness::other;
        known.copy = copy;
      }
    }
    out.push_back(std::move(known));
  }
  return out;
}

std::vector<nlohmann::json> without_other_cards(const std::vector<nlohmann::json>& entries,
                                                const std::vector<KnownOffload>& judged) {
  std::vector<nlohmann::json> out;
  out.reserve(entries.size());
  for (const auto& entry : entries) {
    bool other = std::any_of(judged.begin(), judged.end(), [&](const KnownOffload& k) {
      return k.entry == &entry && k.likeness == Likeness::other;
    });
    if (!other) out.push_back(entry);
  }
  return out;
}

}  // namespace tirn
