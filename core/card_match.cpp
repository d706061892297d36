#include "card_match.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <numeric>
#include <utility>

#include <fmt/format.h>

#include "fsio.h"
#include "hash.h"
#include "util.h"
#include "volume.h"

namespace tirn {

namespace fs = std::filesystem;

std::vector<DriveKeys> copies_drive_keys(const std::vector<CardCopy>& copies, const std::atomic<bool>* stop) {
  // Copies recorded on one drive are asked about one after another.
  std::vector<std::string> groups;
  groups.reserve(copies.size());
  for (const auto& c : copies) groups.push_back(copy_drive_keys(c, {}).names.front());
  auto asked = ask_within_stall<DriveKeys>(
      groups, [copies](std::size_t i) { return copy_drive_keys(copies[i]); }, stop);
  std::vector<DriveKeys> out;
  out.reserve(copies.size());
  for (std::size_t i = 0; i < copies.size(); ++i)
    out.push_back(asked[i] ? std::move(*asked[i]) : copy_drive_keys(copies[i], {}));
  return out;
}

std::size_t card_drive_count(const std::vector<nlohmann::json>& entries, std::string_view fingerprint,
                             std::string_view legacy_fingerprint, const std::atomic<bool>* stop) {
  return std::max(count_drives(copies_drive_keys(card_copies(entries, fingerprint, legacy_fingerprint), stop)),
                  proven_drives(entries, fingerprint, legacy_fingerprint));
}

namespace {

// Windows are whole pages, and never smaller than one.
constexpr std::int64_t kWindow = 4096;

// A file opened from its drive, closed when it goes.
class DriveFd {
 public:
  explicit DriveFd(OpenedRead file) : file_(std::move(file)) {}
  ~DriveFd() {
    if (file_.fd >= 0) ::close(file_.fd);
  }
  DriveFd(const DriveFd&) = delete;
  DriveFd& operator=(const DriveFd&) = delete;
  const OpenedRead& get() const { return file_; }

 private:
  OpenedRead file_;
};

// Opens a regular file of exactly `size` bytes, to be read as its drive
// holds it. On failure says whether the file was there to read with
// another size.
struct Opened {
  std::optional<OpenedRead> file;
  bool other_size = false;
  std::string why;
};

Opened open_sized(const fs::path& path, std::int64_t size, int flags) {
  auto file = open_from_drive(path, flags);
  if (!file) return {std::nullopt, false, file.error()};
  struct stat st {};
  if (::fstat(file->fd, &st) != 0 || st.st_size != size) {
    ::close(file->fd);
    return {std::nullopt, true, "its size changed"};
  }
  return {std::move(*file), false, ""};
}

// The digest of a file's spans, read from its drive; none when a read fails.
std::optional<std::string> digest_spans(const OpenedRead& file, const std::vector<Span>& spans,
                                        std::vector<unsigned char>& buf) {
  MultiHasher h(HashAlgorithm::xxh128);
  for (const Span& span : spans) {
    buf.resize(static_cast<std::size_t>(span.length));
    auto n = read_at(file, static_cast<std::uint64_t>(span.offset), buf.data(), buf.size());
    if (!n || *n != buf.size()) return std::nullopt;
    h.update(buf.data(), buf.size());
  }
  return h.finish();
}

}  // namespace

std::vector<std::vector<Span>> sample_spans(const std::vector<FileEntry>& files, std::int64_t budget) {
  std::vector<std::vector<Span>> out(files.size());
  std::vector<std::size_t> order(files.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return files[a].size < files[b].size; });
  std::int64_t left = budget;
  std::size_t placed = 0;
  for (std::size_t i : order) {
    const std::int64_t size = files[i].size;
    const std::int64_t share = left / static_cast<std::int64_t>(order.size() - placed++);
    // A file no larger than its share, or than three windows, is read whole.
    if (size <= std::max(share, 3 * kWindow)) {
      if (size > 0) out[i] = {{0, size}};
      left -= std::min(left, size);
      continue;
    }
    const std::int64_t w = std::max(kWindow, share / 3 / kWindow * kWindow);
    out[i] = {{0, w}, {(size - w) / 2, w}, {size - w, w}};
    left -= std::min(left, 3 * w);
  }
  return out;
}

std::expected<CardSample, std::string> read_card_sample(const fs::path& card, const std::vector<FileEntry>& files,
                                                        std::int64_t budget) {
  CardSample sample;
  auto spans = sample_spans(files, budget);
  sample.files.reserve(files.size());
  std::vector<unsigned char> buf;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const FileEntry& f = files[i];
    // A name that could not be read as text cannot be opened by its text.
    if (f.path.find("\xEF\xBF\xBD") != std::string::npos)
      return std::unexpected(fmt::format("cannot read {}: its name is not valid text", f.path));
    Opened opened = open_sized(card / f.path, f.size, O_NOFOLLOW);
    if (!opened.file) return std::unexpected(fmt::format("cannot read {}: {}", f.path, opened.why));
    DriveFd fd(std::move(*opened.file));
    auto digest = digest_spans(fd.get(), spans[i], buf);
    if (!digest) return std::unexpected(fmt::format("cannot read {}: a read failed", f.path));
    for (const Span& s : spans[i]) {
      sample.read += s.length;
      if (s.length < f.size) sample.largest = std::max(sample.largest, s.length);
    }
    sample.files.push_back(CardSample::File{std::string(f.path), f.size, std::move(spans[i]), std::move(*digest)});
  }
  return sample;
}

std::string sample_words(const CardSample& sample) {
  const std::size_t n = sample.files.size();
  if (sample.largest == 0) return n == 1 ? "its 1 file whole" : fmt::format("all {} files whole", n);
  return fmt::format("each of its {} files at its start, middle and end (up to {} each), small files whole", n,
                     human_size(sample.largest));
}

SampleMatch compare_sample(const CardSample& sample, const fs::path& copy, std::string* differing) {
  if (sample.files.empty()) return SampleMatch::unreadable;  // nothing to tell cards apart by
  std::vector<unsigned char> buf;
  bool unreadable = false;
  for (const auto& f : sample.files) {
    Opened opened = open_sized(copy / f.path, f.size, 0);
    std::optional<std::string> digest;
    if (opened.file) {
      DriveFd fd(std::move(*opened.file));
      digest = digest_spans(fd.get(), f.spans, buf);
    }
    if (opened.other_size || (digest && *digest != f.digest)) {
      if (differing) *differing = f.path;
      return SampleMatch::differ;
    }
    // A file missing from the copy, or one that cannot be read, tells
    // nothing; another file may still differ.
    if (!digest) unreadable = true;
  }
  return unreadable ? SampleMatch::unreadable : SampleMatch::same;
}

namespace {

// Where the card lies: a copy there is the card itself.
struct CardPlace {
  std::optional<std::uint64_t> device;
  std::vector<std::string> keys;
};

bool on_card(const fs::path& path, const CardPlace& card) {
  auto device = device_of(path);
  if (device && card.device && *device == *card.device) return true;
  const auto keys = drive_keys(path);
  return std::any_of(keys.begin(), keys.end(), [&](const std::string& k) {
    return std::find(card.keys.begin(), card.keys.end(), k) != card.keys.end();
  });
}

// The card's sample, read once by the first question that needs it; the
// others wait for that read.
struct CardBytes {
  fs::path card;
  // The card's files, their paths held here: a question given up on (its
  // drive silent) may still read after the caller's listing is gone.
  std::vector<FileEntry> files;
  TextPool paths;
  std::once_flag once;
  std::shared_ptr<const CardSample> sample;  // null when the card could not be read

  std::shared_ptr<const CardSample> get() {
    std::call_once(once, [this] {
      auto read = read_card_sample(card, files);
      if (read) sample = std::make_shared<const CardSample>(std::move(*read));
    });
    return sample;
  }
};

// What one recorded copy turned out to be.
struct CopyAnswer {
  bool card_itself = false;
  SampleMatch match = SampleMatch::unreadable;
  std::string differing;
  std::string compared;  // sample_words of the card's sample, when it was held against the copy
};

CopyAnswer ask_copy(const std::string& copy, const CardPlace& card, CardBytes& bytes) {
  CopyAnswer a;
  std::error_code ec;
  // The copy as it is reached: through links and "..", to its drive.
  const fs::path place = fs::canonical(copy, ec);
  if (ec) return a;
  if (on_card(place, card)) {
    a.card_itself = true;
    return a;
  }
  auto sample = bytes.get();
  if (!sample) return a;
  a.match = compare_sample(*sample, place, &a.differing);
  if (a.match != SampleMatch::unreadable) a.compared = sample_words(*sample);
  return a;
}

}  // namespace

CardOffloads judge_offloads(const std::vector<nlohmann::json>& entries, const fs::path& card,
                            const std::vector<FileEntry>& files, std::string_view fingerprint,
                            std::string_view legacy_fingerprint, const std::atomic<bool>* stop) {
  CardOffloads out;
  std::vector<std::string> asked;
  for (const auto& entry : entries) {
    if (!same_card(entry, fingerprint, legacy_fingerprint)) continue;
    out.known.push_back(KnownOffload{&entry, Likeness::listing, "", "", {}});
    for (auto& copy : verified_copies(entry))
      if (std::find(asked.begin(), asked.end(), copy) == asked.end()) asked.push_back(std::move(copy));
  }
  if (asked.empty()) return out;

  // The card answered its scan just now; its own place is read here.
  auto place = std::make_shared<CardPlace>(CardPlace{device_of(card), drive_keys(card)});
  auto bytes = std::make_shared<CardBytes>();
  bytes->card = card;
  bytes->files = files;
  for (auto& f : bytes->files) f.path = bytes->paths.hold(f.path);
  // Each copy on a thread of its own: copies on one drive are read at once,
  // which costs a little where it is a disk with a head, and a drive that
  // stopped answering holds up none of the others.
  auto answers = ask_within_stall<CopyAnswer>(
      asked, [asked, place, bytes](std::size_t i) { return ask_copy(asked[i], *place, *bytes); }, stop);

  auto answer_of = [&](const std::string& copy) -> const CopyAnswer* {
    auto at = std::find(asked.begin(), asked.end(), copy) - asked.begin();
    return answers[static_cast<std::size_t>(at)] ? &*answers[static_cast<std::size_t>(at)] : nullptr;
  };
  for (auto& known : out.known) {
    for (auto& copy : verified_copies(*known.entry)) {
      const CopyAnswer* a = answer_of(copy);
      if (a && a->card_itself) continue;
      if (a && !a->compared.empty()) out.compared = a->compared;
      const SampleMatch match = a ? a->match : SampleMatch::unreadable;
      if (match == SampleMatch::same && known.likeness != Likeness::bytes) {
        known.likeness = Likeness::bytes;
        known.copy = copy;
        known.differing.clear();
      } else if (match == SampleMatch::differ && known.likeness == Likeness::listing) {
        known.likeness = Likeness::other;
        known.copy = copy;
        known.differing = a->differing;
      }
      known.copies.push_back(std::move(copy));
    }
  }
  return out;
}

std::vector<nlohmann::json> card_history(const std::vector<nlohmann::json>& entries, const CardOffloads& judged) {
  std::vector<nlohmann::json> out;
  out.reserve(entries.size());
  for (const auto& entry : entries) {
    auto k = std::find_if(judged.known.begin(), judged.known.end(),
                          [&](const KnownOffload& known) { return known.entry == &entry; });
    if (k == judged.known.end()) {
      out.push_back(entry);
      continue;
    }
    if (k->likeness == Likeness::other) continue;
    nlohmann::json kept = entry;
    if (k->copies != verified_copies(entry)) kept["verified"] = k->copies;
    out.push_back(std::move(kept));
  }
  return out;
}

}  // namespace tirn
