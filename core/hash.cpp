/*
 * Names, parses, stores and computes file digests: xxHash through the library's dispatching entry
 * points, MD5, SHA-1 and SHA-2 through OpenSSL's block functions, and C4 identifiers built from a
 * SHA-512. MultiHasher keeps one algorithm's state behind a pointer: the constructor initialises
 * it, update feeds it bytes, and finish turns it into lowercase hex (or C4 text) and frees it, so
 * nothing may be fed to or finished on it afterwards. DigestList holds many digests of one
 * algorithm, packed as raw bytes where the text is plain hex and kept as text otherwise. ShaDigest
 * does the same streaming for SHA-256 and SHA-512 with raw output, wrapped by the one-shot helpers
 * at the end.
 */
#include "hash.h"

#include <cstdio>
#include <cstdlib>
#include <new>

// MD5, SHA-1 and the SHA-2 digests are OpenSSL's block functions, called
// directly rather than fetched by name through its providers. A fetch
// reads the system's OpenSSL configuration, and one that loads no default
// provider (a FIPS-only set-up) leaves MD5 without an implementation: each
// call then failed quietly and a file's digest came back empty. The block
// functions need no configuration, cannot fail, and bring nothing else of
// the library into a program: no provider tables to relocate at its start.
// OpenSSL 3 marks them deprecated but keeps them in every 3.x release.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>
#include <openssl/sha.h>
#include <xxhash.h>
// The library picks the widest vector unit of this processor at run time.
#include <xxh_x86dispatch.h>

namespace tirn {

// The key is what parse_algorithm matches text against; a value outside the enum falls through to
// the xxh64 key.
std::string_view algorithm_key(HashAlgorithm a) {
  switch (a) {
    case HashAlgorithm::xxh64: return "xxh64";
    case HashAlgorithm::xxh3: return "xxh3";
    case HashAlgorithm::xxh128: return "xxh128";
    case HashAlgorithm::md5: return "md5";
    case HashAlgorithm::sha1: return "sha1";
    case HashAlgorithm::c4: return "c4";
  }
  return "xxh64";
}

std::string_view algorithm_display_name(HashAlgorithm a) {
  switch (a) {
    case HashAlgorithm::xxh64: return "xxHash64";
    case HashAlgorithm::xxh3: return "xxHash3 (64 bit)";
    case HashAlgorithm::xxh128: return "xxHash128";
    case HashAlgorithm::md5: return "MD5";
    case HashAlgorithm::sha1: return "SHA-1";
    case HashAlgorithm::c4: return "C4";
  }
  return "xxHash64";
}

std::optional<HashAlgorithm> parse_algorithm(std::string_view text) {
  for (auto a : kAllAlgorithms)
    if (algorithm_key(a) == text) return a;
  return std::nullopt;
}

// Accepts c4 by its key whether or not kAllAlgorithms lists it, then any key parse_algorithm
// accepts.
std::optional<HashAlgorithm> parse_history_algorithm(std::string_view text) {
  if (text == algorithm_key(HashAlgorithm::c4)) return HashAlgorithm::c4;
  return parse_algorithm(text);
}

// Two lowercase digits per byte, high nibble first: byte 0xA5 gives 10 then 5, so "a5".
std::string to_hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Raw digest width in bytes; c4 is 0, so DigestList always keeps C4 text as text.
std::size_t digest_width(HashAlgorithm a) {
  switch (a) {
    case HashAlgorithm::xxh64:
    case HashAlgorithm::xxh3: return 8;
    case HashAlgorithm::xxh128:
    case HashAlgorithm::md5: return 16;
    case HashAlgorithm::sha1: return 20;
    case HashAlgorithm::c4: return 0;
  }
  return 0;
}

namespace {

// Only lowercase digits count, so an uppercase digest is kept verbatim as text and comes back
// unchanged.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

// Every slot starts absent, so text() returns an empty string for a slot never set.
DigestList::DigestList(HashAlgorithm algorithm, std::size_t count)
    : algorithm_(algorithm),
      width_(digest_width(algorithm)),
      count_(count),
      bytes_(width_ * count, '\0'),
      present_(count, false) {}

DigestList::DigestList(HashAlgorithm algorithm, const std::vector<std::string>& texts)
    : DigestList(algorithm, texts.size()) {
  for (std::size_t i = 0; i < texts.size(); ++i) set(i, texts[i]);
}

// An index past the end is ignored. Text is packed only when it is exactly twice the width in
// lowercase hex (16 characters for xxh64); anything else replaces the slot with the verbatim text.
void DigestList::set(std::size_t i, std::string_view text) {
  if (i >= count_) return;
  bool as_bytes = width_ > 0 && text.size() == 2 * width_;
  for (std::size_t k = 0; as_bytes && k < text.size(); ++k) as_bytes = hex_value(text[k]) >= 0;
  if (!as_bytes) {
    present_[i] = false;
    texts_[i] = std::string(text);
    return;
  }
  // Each digit pair becomes one byte: "a5" gives 10 * 16 + 5 = 165.
  for (std::size_t k = 0; k < width_; ++k)
    bytes_[i * width_ + k] =
        static_cast<char>(hex_value(text[2 * k]) * 16 + hex_value(text[2 * k + 1]));
  present_[i] = true;
  // Drops any text an earlier set left for this slot, so the map holds only slots that are not
  // packed.
  texts_.erase(i);
}

// Packed slots are rebuilt with to_hex, which gives back the lowercase text set() accepted.
std::string DigestList::text(std::size_t i) const {
  if (i >= count_) return {};
  if (present_[i]) return to_hex(std::string_view(bytes_).substr(i * width_, width_));
  auto it = texts_.find(i);
  return it == texts_.end() ? std::string() : it->second;
}

namespace {

constexpr char kBase58[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

}  // namespace

// Expects the raw 64-byte SHA-512. Each pass divides the big-endian number by 58 in place and
// takes the remainder as the next least significant digit; the digits are padded with '1' (digit
// zero) to 88 and reversed after "c4". Example: a number of 59 gives remainders 1 and 1, so "22"
// after 86 '1's; an all-zero input gives 88 '1's.
std::string c4_text(std::string_view sha512) {
  std::string num(sha512);
  std::string digits;  // least significant first
  auto is_zero = [&] {
    for (char c : num)
      if (c != 0) return false;
    return true;
  };
  while (!is_zero()) {
    unsigned rem = 0;
    for (char& c : num) {
      unsigned cur = rem * 256 + static_cast<unsigned char>(c);
      c = static_cast<char>(cur / 58);
      rem = cur % 58;
    }
    digits.push_back(kBase58[rem]);
  }
  std::string out = "c4";
  if (digits.size() < 88) out.append(88 - digits.size(), '1');
  out.append(digits.rbegin(), digits.rend());
  return out;
}

// Skips the two-character prefix and, per character, multiplies the 64-byte big-endian number by
// 58 and adds the digit; a character outside the alphabet adds 0, and a carry out of the top byte
// is dropped.
std::string c4_bytes(std::string_view c4) {
  std::string num(64, '\0');  // big-endian
  for (std::size_t i = 2; i < c4.size(); ++i) {
    unsigned digit = 0;
    for (unsigned d = 0; d < 58; ++d)
      if (kBase58[d] == c4[i]) digit = d;
    unsigned carry = digit;
    for (auto b = num.rbegin(); b != num.rend(); ++b) {
      unsigned cur = static_cast<unsigned char>(*b) * 58u + carry;
      *b = static_cast<char>(cur & 0xFF);
      carry = cur >> 8;
    }
  }
  return num;
}

namespace {

// Reached when the library cannot allocate a hashing state.
[[noreturn]] void out_of_memory() {
  std::fputs("out of memory\n", stderr);
  std::abort();
}

// Sixteen lowercase digits, zero-padded; 17 bytes leave room for the terminating NUL.
std::string hex64(XXH64_hash_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

}  // namespace

// Only one algorithm is live per hasher, so the OpenSSL contexts share a union; the xxHash states
// are heap objects the library allocates and this destructor frees.
struct MultiHasher::State {
  XXH64_state_t* xxh64 = nullptr;
  XXH3_state_t* xxh3 = nullptr;  // XXH3 64 and 128 share the state type
  union {
    MD5_CTX md5;
    SHA_CTX sha1;
    SHA512_CTX sha512;  // for C4
  } block{};

  ~State() {
    if (xxh64) XXH64_freeState(xxh64);
    if (xxh3) XXH3_freeState(xxh3);
  }
};

// Sets up only the chosen algorithm's state; xxh64 starts with seed 0.
MultiHasher::MultiHasher(HashAlgorithm a) : algo_(a), st_(std::make_unique<State>()) {
  switch (a) {
    case HashAlgorithm::xxh64:
      st_->xxh64 = XXH64_createState();
      if (!st_->xxh64) out_of_memory();
      XXH64_reset(st_->xxh64, 0);
      break;
    case HashAlgorithm::xxh3:
    case HashAlgorithm::xxh128:
      st_->xxh3 = XXH3_createState();  // aligned to 64 bytes by the library
      if (!st_->xxh3) out_of_memory();
      if (a == HashAlgorithm::xxh3)
        XXH3_64bits_reset(st_->xxh3);
      else
        XXH3_128bits_reset(st_->xxh3);
      break;
    case HashAlgorithm::md5: MD5_Init(&st_->block.md5); break;
    case HashAlgorithm::sha1: SHA1_Init(&st_->block.sha1); break;
    case HashAlgorithm::c4: SHA512_Init(&st_->block.sha512); break;
  }
}

MultiHasher::MultiHasher(MultiHasher&&) noexcept = default;
MultiHasher& MultiHasher::operator=(MultiHasher&&) noexcept = default;
MultiHasher::~MultiHasher() = default;

void MultiHasher::update(const void* data, std::size_t len) {
  switch (algo_) {
    case HashAlgorithm::xxh64: XXH64_update(st_->xxh64, data, len); break;
    case HashAlgorithm::xxh3: XXH3_64bits_update_dispatch(st_->xxh3, data, len); break;
    case HashAlgorithm::xxh128: XXH3_128bits_update_dispatch(st_->xxh3, data, len); break;
    case HashAlgorithm::md5: MD5_Update(&st_->block.md5, data, len); break;
    case HashAlgorithm::sha1: SHA1_Update(&st_->block.sha1, data, len); break;
    case HashAlgorithm::c4: SHA512_Update(&st_->block.sha512, data, len); break;
  }
}

// xxh128 prints the high 64 bits before the low, 32 digits in all; C4 passes the 64-byte SHA-512
// to c4_text. The state is then freed, so update or finish must not follow.
std::string MultiHasher::finish() {
  std::string out;
  switch (algo_) {
    case HashAlgorithm::xxh64: out = hex64(XXH64_digest(st_->xxh64)); break;
    case HashAlgorithm::xxh3: out = hex64(XXH3_64bits_digest(st_->xxh3)); break;
    case HashAlgorithm::xxh128: {
      XXH128_hash_t h = XXH3_128bits_digest(st_->xxh3);
      out = hex64(h.high64) + hex64(h.low64);
      break;
    }
    case HashAlgorithm::md5: {
      unsigned char md[MD5_DIGEST_LENGTH];
      MD5_Final(md, &st_->block.md5);
      out = to_hex(std::string_view(reinterpret_cast<char*>(md), sizeof md));
      break;
    }
    case HashAlgorithm::sha1: {
      unsigned char md[SHA_DIGEST_LENGTH];
      SHA1_Final(md, &st_->block.sha1);
      out = to_hex(std::string_view(reinterpret_cast<char*>(md), sizeof md));
      break;
    }
    case HashAlgorithm::c4: {
      unsigned char md[SHA512_DIGEST_LENGTH];
      SHA512_Final(md, &st_->block.sha512);
      out = c4_text(std::string_view(reinterpret_cast<char*>(md), sizeof md));
      break;
    }
  }
  st_.reset();
  return out;
}

// `kind` picks which union member is live for update and finish_raw.
struct ShaDigest::State {
  Kind kind;
  union {
    SHA256_CTX sha256;
    SHA512_CTX sha512;
  } block{};
};

ShaDigest::ShaDigest(Kind k) : st_(std::make_unique<State>()) {
  st_->kind = k;
  if (k == sha256)
    SHA256_Init(&st_->block.sha256);
  else
    SHA512_Init(&st_->block.sha512);
}

ShaDigest::ShaDigest(ShaDigest&&) noexcept = default;
ShaDigest::~ShaDigest() = default;

void ShaDigest::update(const void* data, std::size_t len) {
  if (st_->kind == sha256)
    SHA256_Update(&st_->block.sha256, data, len);
  else
    SHA512_Update(&st_->block.sha512, data, len);
}

// The buffer fits SHA-512's 64 bytes; SHA-256 fills and returns only the first 32.
std::string ShaDigest::finish_raw() {
  unsigned char md[SHA512_DIGEST_LENGTH];
  std::size_t n = SHA512_DIGEST_LENGTH;
  if (st_->kind == sha256) {
    SHA256_Final(md, &st_->block.sha256);
    n = SHA256_DIGEST_LENGTH;
  } else {
    SHA512_Final(md, &st_->block.sha512);
  }
  return std::string(reinterpret_cast<char*>(md), n);
}

std::string ShaDigest::finish_hex() { return to_hex(finish_raw()); }

std::string sha256_hex(std::string_view bytes) {
  ShaDigest d(ShaDigest::sha256);
  d.update(bytes);
  return d.finish_hex();
}

std::string sha512_raw(std::string_view bytes) {
  ShaDigest d(ShaDigest::sha512);
  d.update(bytes);
  return d.finish_raw();
}

// Same text layout as MultiHasher's xxh128, so a one-shot and a streamed digest of the same bytes
// compare equal as text.
std::string xxh128_hex(std::string_view bytes) {
  XXH128_hash_t h = XXH3_128bits_dispatch(bytes.data(), bytes.size());
  return hex64(h.high64) + hex64(h.low64);
}

}  // namespace tirn
