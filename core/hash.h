// The five file digests, their keys and display names, and a streaming
// state that wraps them behind one value.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tirn {

// The five digests a job may choose, and C4 (SMPTE ST 2114), which ASC MHL
// histories of other tools may carry alone and which a check then uses.
enum class HashAlgorithm : std::uint8_t { xxh64 = 0, xxh3 = 1, xxh128 = 2, md5 = 3, sha1 = 4, c4 = 5 };

inline constexpr HashAlgorithm kDefaultAlgorithm = HashAlgorithm::xxh64;
inline constexpr HashAlgorithm kAllAlgorithms[] = {HashAlgorithm::xxh64, HashAlgorithm::xxh3,
                                                  HashAlgorithm::xxh128, HashAlgorithm::md5,
                                                  HashAlgorithm::sha1};

std::string_view algorithm_key(HashAlgorithm a);           // "xxh64", ...
std::string_view algorithm_display_name(HashAlgorithm a);  // "xxHash64", ...
// One of the five a job may choose; "c4" is not among them.
std::optional<HashAlgorithm> parse_algorithm(std::string_view text);
// Any digest element an ASC MHL history may carry that we can compute: the
// five and "c4".
std::optional<HashAlgorithm> parse_history_algorithm(std::string_view text);

// One running digest. Move-only; finish() consumes it.
class MultiHasher {
 public:
  explicit MultiHasher(HashAlgorithm a);
  MultiHasher(MultiHasher&&) noexcept;
  MultiHasher& operator=(MultiHasher&&) noexcept;
  ~MultiHasher();

  HashAlgorithm algorithm() const { return algo_; }
  void update(const void* data, std::size_t len);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  // Lowercase hex of fixed length: 16, 16, 32, 32 or 40 digits; for C4 the
  // 90-character C4 ID.
  std::string finish();

 private:
  struct State;
  HashAlgorithm algo_;
  std::unique_ptr<State> st_;
};

inline MultiHasher new_hasher(HashAlgorithm a) { return MultiHasher(a); }
inline void hasher_update(MultiHasher& h, std::string_view bytes) { h.update(bytes); }
inline std::string hasher_finish(MultiHasher&& h) { return h.finish(); }

// Streaming SHA-256 / SHA-512 for card identity and C4 ids.
class ShaDigest {
 public:
  enum Kind { sha256, sha512 };
  explicit ShaDigest(Kind k);
  ShaDigest(ShaDigest&&) noexcept;
  ~ShaDigest();
  void update(const void* data, std::size_t len);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  std::string finish_raw();  // the digest bytes
  std::string finish_hex();  // lowercase hex

 private:
  struct State;
  std::unique_ptr<State> st_;
};

std::string sha256_hex(std::string_view bytes);
std::string sha512_raw(std::string_view bytes);
// XXH3-128 of bytes in its canonical 32-digit form.
std::string xxh128_hex(std::string_view bytes);

std::string to_hex(std::string_view bytes);
// The bytes of a digest of `a`; 0 for C4, whose text is its own form.
std::size_t digest_width(HashAlgorithm a);

// One digest per file of a job, held as its bytes (8 to 20 a file) rather
// than as text: a card of a million files keeps its digests in a few MiB.
// An entry is empty until set. A text that is not the lowercase hex form of
// a digest of the list's algorithm is kept as it came, so every text reads
// back exactly as it was set.
class DigestList {
 public:
  DigestList() = default;
  DigestList(HashAlgorithm algorithm, std::size_t count);
  // The texts in order, each set as by set().
  DigestList(HashAlgorithm algorithm, const std::vector<std::string>& texts);

  HashAlgorithm algorithm() const { return algorithm_; }
  std::size_t size() const { return count_; }
  void set(std::size_t i, std::string_view text);
  // The text of entry i; empty while unset or out of range.
  std::string text(std::size_t i) const;

 private:
  HashAlgorithm algorithm_ = kDefaultAlgorithm;
  std::size_t width_ = 0;  // bytes of one digest; 0 keeps every text as given
  std::size_t count_ = 0;
  std::string bytes_;            // width_ bytes per entry
  std::vector<bool> present_;    // set as bytes
  std::map<std::size_t, std::string> texts_;  // set as given
};

// "c4" and 88 base-58 digits of a 64-byte SHA-512 digest.
std::string c4_text(std::string_view sha512);
// The 64 digest bytes of a C4 ID; lenient like hex_decode: a character
// outside the alphabet counts as 0, a short text is read as far as it goes.
std::string c4_bytes(std::string_view c4);

}  // namespace tirn
