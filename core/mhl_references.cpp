// The files a checked folder must contain, held compactly: the pool their
// paths lie in, the list of entries and their digests as bytes.
#include <algorithm>
#include <cstring>

#include "mhl.h"

namespace tirn {

namespace {

// Only lowercase hex digits count, so an uppercase digest is later kept as its text, not as bytes.
int lower_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The digest's bytes when `text` is the lowercase hex of a digest of
// `algorithm`, written to `out` (room for 20); else 0.
std::size_t digest_bytes_of(std::string_view text, HashAlgorithm algorithm, unsigned char* out) {
  // A width of 0, or text that is not exactly two characters per byte, gives 0, which fill takes
  // to mean keep the text as written.
  const std::size_t width = digest_width(algorithm);
  if (width == 0 || text.size() != 2 * width) return 0;
  for (std::size_t k = 0; k < width; ++k) {
    const int hi = lower_hex_value(text[2 * k]), lo = lower_hex_value(text[2 * k + 1]);
    if (hi < 0 || lo < 0) return 0;
    // High digit first: "3f" gives 3 * 16 + 15 = 63.
    out[k] = static_cast<unsigned char>(hi * 16 + lo);
  }
  return width;
}

// Two lowercase digits per byte, high half first; the 40 characters cover the 20 bytes
// digest_bytes_of writes.
DigestText hex_text(const unsigned char* bytes, std::size_t width) {
  static constexpr char kDigits[] = "0123456789abcdef";
  char text[40];
  for (std::size_t k = 0; k < width; ++k) {
    text[2 * k] = kDigits[bytes[k] >> 4];
    text[2 * k + 1] = kDigits[bytes[k] & 15];
  }
  return DigestText(std::string_view(text, 2 * width));
}

}  // namespace

// The whole copy is built before *this changes, then moved in. Each entry goes through push_back,
// so the copy's pool holds only its own entries' strings.
ReferenceList& ReferenceList::operator=(const ReferenceList& other) {
  if (this == &other) return *this;
  ReferenceList copy;
  for (std::size_t i = 0; i < other.size(); ++i) copy.push_back(other[i]);
  return *this = std::move(copy);
}

ReferenceView ReferenceList::operator[](std::size_t i) const {
  const Slot& s = slot(i);
  ReferenceView v;
  v.path = pool_.at(s.path_at, s.path_size);
  v.size = s.size;
  v.algorithm = s.algorithm;
  v.failed_only = s.failed_only;
  v.listed_in = s.listed_in;
  // A digest held as bytes comes back as lowercase hex; one held as text comes back exactly as
  // given.
  switch (s.form) {
    case DigestForm::bytes_here: {
      unsigned char bytes[8];
      std::memcpy(bytes, &s.digest, sizeof bytes);
      v.digest = hex_text(bytes, s.digest_size);
      break;
    }
    case DigestForm::bytes_in_pool:
      v.digest = hex_text(reinterpret_cast<const unsigned char*>(pool_.at(s.digest, s.digest_size).data()),
                          s.digest_size);
      break;
    case DigestForm::text_in_pool: v.digest = DigestText(pool_.at(s.digest, s.digest_size)); break;
  }
  return v;
}

void ReferenceList::fill(Slot& s, const ReferenceView& file, bool keep_path) {
  if (!keep_path) {
    s.path_at = pool_.add(file.path);
    s.path_size = static_cast<std::uint32_t>(file.path.size());
  }
  s.size = file.size;
  s.listed_in = file.listed_in;
  s.algorithm = file.algorithm;
  s.failed_only = file.failed_only;
  unsigned char bytes[20];
  const std::size_t width = digest_bytes_of(file.digest.view(), file.algorithm, bytes);
  // Bytes that fit the digest field stay in the slot; wider ones go to the pool at half their
  // text's size; anything else is pooled as text.
  if (width > 0 && width <= sizeof s.digest) {
    s.form = DigestForm::bytes_here;
    // memcpy writes only width bytes, so the rest of the field is zeroed first.
    s.digest = 0;
    std::memcpy(&s.digest, bytes, width);
    s.digest_size = static_cast<std::uint32_t>(width);
  } else if (width > 0) {
    s.form = DigestForm::bytes_in_pool;
    s.digest = pool_.add(std::string_view(reinterpret_cast<const char*>(bytes), width));
    s.digest_size = static_cast<std::uint32_t>(width);
  } else {
    s.form = DigestForm::text_in_pool;
    s.digest = pool_.add(file.digest.view());
    s.digest_size = static_cast<std::uint32_t>(file.digest.size());
  }
}

void ReferenceList::push_back(const ReferenceView& file) {
  // A chunk is added only when the next index lies past the last chunk; push_back never moves
  // slots already made.
  if ((count_ >> kChunkShift) == chunks_.size()) chunks_.push_back(std::make_unique<Slot[]>(kChunk));
  fill(slot(count_), file, false);
  ++count_;
}

// An unchanged path keeps its pool entry rather than being added again.
void ReferenceList::set(std::size_t i, const ReferenceView& file) { fill(slot(i), file, path(i) == file.path); }

void ReferenceList::set_path(std::size_t i, std::string_view path) {
  if (this->path(i) == path) return;
  Slot& s = slot(i);
  s.path_at = pool_.add(path);
  s.path_size = static_cast<std::uint32_t>(path.size());
}

void ReferenceList::erase(std::size_t i) {
  // Each later slot moves down one place; the removed entry's strings are not taken out of the
  // pool.
  for (std::size_t k = i; k + 1 < count_; ++k) slot(k) = slot(k + 1);
  shrink_to(count_ - 1);
}

void ReferenceList::shrink_to(std::size_t count) {
  count_ = count;
  // Chunks are rounded up: count 0 keeps none, kChunk keeps one, kChunk + 1 keeps two.
  chunks_.resize((count_ + kChunk - 1) >> kChunkShift);
}

void ReferenceList::append(ReferenceList&& other, std::string_view folder) {
  // With nothing here and no prefix, other is taken over whole, pool included, with no entry
  // copied.
  if (empty() && folder.empty()) {
    *this = std::move(other);
    return;
  }
  std::string path;
  for (std::size_t i = 0; i < other.size(); ++i) {
    ReferenceView v = other[i];
    // Folder "A001" and path "clip.mov" give "A001/clip.mov".
    if (!folder.empty()) {
      path.assign(folder);
      path += '/';
      path += v.path;
      v.path = path;
    }
    push_back(v);
  }
  other = ReferenceList();
}

}  // namespace tirn
