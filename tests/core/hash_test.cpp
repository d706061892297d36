/*
 * Checks the hash layer through `MultiHasher`, fed with `update` and read once with `finish`, as a
 * lowercase hex string. It covers fixed digests of the empty input and "abc", and checks that
 * feeding in pieces matches one feed. It checks that the hex length depends only on the algorithm,
 * that algorithm keys parse exactly and round-trip, and the separate card helpers. A last test
 * runs a probe process under an OpenSSL configuration with no usable digest provider.
 */
#include "hash.h"

#include <gtest/gtest.h>

#include "fixtures.h"
#include "fsio.h"

namespace tirn {
namespace {

// One update then finish; the split-feed test compares against this single-feed result.
std::string digest(HashAlgorithm a, std::string_view bytes) {
  MultiHasher h(a);
  h.update(bytes);
  return h.finish();
}

TEST(Hash, KnownDigestsOfNothingAndAbc) {
  EXPECT_EQ(digest(HashAlgorithm::xxh64, ""), "ef46db3751d8e999");
  EXPECT_EQ(digest(HashAlgorithm::xxh3, ""), "2d06800538d394c2");
  EXPECT_EQ(digest(HashAlgorithm::xxh128, ""), "99aa06d3014798d86001c324468d497f");
  EXPECT_EQ(digest(HashAlgorithm::md5, ""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(digest(HashAlgorithm::sha1, ""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(digest(HashAlgorithm::md5, "abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(digest(HashAlgorithm::xxh64, "abc"), "44bc2cf5ad770999");
}

TEST(Hash, SplitFeedsAndFixedLength) {
  // Hex lengths, two characters per digest byte (40 for SHA-1's 20 bytes), indexed by the enum's
  // integer value, so this order must follow the enum's.
  const std::size_t lengths[] = {16, 16, 32, 32, 40};
  for (auto a : kAllAlgorithms) {
    MultiHasher split(a);
    split.update("a");
    split.update("b");
    split.update("c");
    EXPECT_EQ(split.finish(), digest(a, "abc")) << algorithm_key(a);
    // Every input length from 0 to 63 must give the same hex length for an algorithm.
    for (int i = 0; i < 64; ++i)
      EXPECT_EQ(digest(a, std::string(i, 'z')).size(), lengths[static_cast<int>(a)]);
  }
}

TEST(Hash, KeysAndNames) {
  EXPECT_EQ(parse_algorithm("xxh3"), HashAlgorithm::xxh3);
  EXPECT_EQ(parse_algorithm("xxh128"), HashAlgorithm::xxh128);
  // Only exact keys parse: another case, a trailing space or an unknown name gives an empty
  // result.
  for (const char* bad : {"", "XXH64", "xxh64 ", "xxHash64", "sha256"})
    EXPECT_FALSE(parse_algorithm(bad)) << bad;
  EXPECT_EQ(algorithm_display_name(HashAlgorithm::xxh3), "xxHash3 (64 bit)");
  EXPECT_EQ(algorithm_display_name(HashAlgorithm::sha1), "SHA-1");
  for (auto a : kAllAlgorithms) EXPECT_EQ(parse_algorithm(algorithm_key(a)), a);
}

TEST(Hash, Card_identity_helpers) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha512_raw("").size(), 64u);
  EXPECT_EQ(xxh128_hex(""), "99aa06d3014798d86001c324468d497f");
}

// A system whose OpenSSL configuration loads no default provider (as a
// FIPS-only set-up does) has no MD5 or SHA-1 to fetch by name; the digests
// of a file must not depend on it. A process of its own, as the library
// reads its configuration once.
TEST(Hash, DigestsDoNotDependOnTheCryptoConfiguration) {
  test::TempDir dir;
  // Activates only the null provider, so nothing can be fetched by name from OpenSSL.
  test::write_file(dir / "openssl.cnf",
                   "openssl_conf = init\n[init]\nproviders = providers\n"
                   "[providers]\nnull = null\n[null]\nactivate = 1\n");
  test::write_file(dir / "clip", "abc");
  const std::pair<const char*, const char*> cases[] = {
      {"md5", "900150983cd24fb0d6963f7d28e17f72"},
      {"sha1", "a9993e364706816aba3e25717850c26c9cd0d89d"},
  };
  for (auto [alg, want] : cases) {
    auto run = test::run_probe({"hash", alg, (dir / "clip").string()},
                               {"OPENSSL_CONF=" + (dir / "openssl.cnf").string()});
    ASSERT_TRUE(run.result()) << run.raw;
    EXPECT_EQ((*run.result())["digest"], want) << alg;
  }
}

}  // namespace
}  // namespace tirn
