// The card's bytes held against a copy, on real files: a card larger than
// the comparison's budget is compared at every file's start, middle and
// end, and its small files whole; the words say so.
#include "card_match.h"

#include <gtest/gtest.h>

#include "fixtures.h"
#include "fsio.h"

namespace tirn {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

constexpr std::int64_t kBudget = 96 * 1024;

TEST(CardSample, EveryFileIsComparedAtItsStartMiddleAndEnd) {
  TempDir top;
  const fs::path card = top / "card";
  // Eight clips that the budget cannot read whole, a side file and an
  // empty file that it can.
  std::vector<std::string> names;
  for (int i = 1; i <= 8; ++i) {
    names.push_back("CLIP/C000" + std::to_string(i) + ".MOV");
    test::write_file(card / names.back(), test::pattern_bytes(256 * 1024, i));
  }
  test::write_file(card / "CLIP/INFO.XML", std::string(300, 'x'));
  test::write_file(card / "CLIP/EMPTY.BIN", "");
  auto scan = scan_folder(card, false);
  ASSERT_TRUE(scan) << scan.error();
  auto sample = read_card_sample(card, scan->files, kBudget);
  ASSERT_TRUE(sample) << sample.error();
  EXPECT_EQ(sample_words(*sample),
            "each of its 10 files at its start, middle and end (up to 4.1 KB each), small files whole");

  struct Case {
    const char* what;
    std::string file;        // changed in the copy
    std::int64_t at;         // the byte changed; -1: the file is gone, -2: it grows by one byte
    SampleMatch want;
  };
  const std::string fifth = "CLIP/C0005.MOV";
  const Case cases[] = {
      {"the copy as it was made", "", 0, SampleMatch::same},
      {"the side file's last byte", "CLIP/INFO.XML", 299, SampleMatch::differ},
      {"a clip's first byte", fifth, 0, SampleMatch::differ},
      {"a clip's last byte", fifth, 256 * 1024 - 1, SampleMatch::differ},
      {"a clip's middle", "CLIP/C0001.MOV", 128 * 1024, SampleMatch::differ},
      {"a byte between the windows, which the words do not claim", "CLIP/C0001.MOV", 64 * 1024, SampleMatch::same},
      {"the empty file grown", "CLIP/EMPTY.BIN", -2, SampleMatch::differ},
      {"the empty file gone", "CLIP/EMPTY.BIN", -1, SampleMatch::unreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path copy = top / "copy";
    fs::remove_all(copy);
    fs::copy(card, copy, fs::copy_options::recursive);
    if (c.at == -1) fs::remove(copy / c.file);
    if (c.at == -2) test::write_file(copy / c.file, "x");
    if (c.at >= 0 && !c.file.empty()) {
      std::string bytes = test::read_file(copy / c.file);
      bytes[static_cast<std::size_t>(c.at)] ^= 0x5a;
      test::write_file(copy / c.file, bytes);
    }
    std::string differing;
    EXPECT_EQ(compare_sample(*sample, copy, &differing), c.want);
    if (c.want == SampleMatch::differ) {
      EXPECT_EQ(differing, c.file);
    }
  }
}

}  // namespace
}  // namespace tirn
