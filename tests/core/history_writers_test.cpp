// Two writers of one folder's ASC MHL history at once, as two computers on
// one shared drive make them: a seal here and a folder check there, each a
// process of its own, started together round after round. Every generation
// stands whole under a name of its own, the chain names every one of them,
// and the ASC reference tool takes the history after each round.
#include <chrono>
#include <set>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "mhl.h"

namespace tirn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::BackgroundProbe;
using test::TempDir;

TEST(HistoryWriters, SealAndCheckAtOnceKeepTheHistoryWhole) {
  TIRN_NEED_SHARED(ref, "tools/ascmhl-ref");
  TempDir dir;
  const fs::path root = dir / "S";
  test::write_file(root / "a.txt", "first take\n");
  test::write_file(root / "sub/b.bin", test::pattern_bytes(64 * 1024, 3));
  auto first = test::run_probe({"seal", root.string()});
  ASSERT_TRUE(first.result()) << first.raw;

  std::size_t written = 1;
  for (int round = 1; round <= 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    BackgroundProbe seal({"seal", root.string()});
    BackgroundProbe check({"check", root.string()});
    auto sealed = seal.finish(300s);
    auto checked = check.finish(300s);
    ASSERT_TRUE(sealed.result()) << sealed.raw;
    ASSERT_TRUE(checked.result()) << checked.raw;
    EXPECT_FALSE((*checked.result())["failed"].get<bool>()) << checked.raw;
    written += 2;

    const fs::path history = root / "ascmhl";
    auto chain = parse_chain(history / "ascmhl_chain.xml");
    ASSERT_EQ(chain.size(), written) << "a generation is not in the chain";
    std::set<std::uint32_t> numbers;
    std::set<std::string> listed;
    for (const auto& e : chain) {
      EXPECT_TRUE(numbers.insert(e.sequence).second) << "two generations have the number " << e.sequence;
      EXPECT_EQ(c4_id(test::read_file(history / e.path)), e.c4) << e.path << " was changed";
      listed.insert(e.path);
    }
    for (const auto& e : fs::directory_iterator(history)) {
      const std::string n = e.path().filename().string();
      EXPECT_TRUE(n == "ascmhl_chain.xml" || listed.contains(n)) << n << " is not in the chain";
    }
    for (const auto& e : fs::directory_iterator(root)) {
      const std::string n = e.path().filename().string();
      EXPECT_TRUE(n == "ascmhl" || !n.starts_with("ascmhl")) << n << " is left beside the history";
    }
    auto r = test::run_command(test::shell_quote(ref.string()) + " verify " + test::shell_quote(root.string()) +
                               " 2>&1");
    ASSERT_EQ(r.status, 0) << "the reference tool says:\n" << r.out;
  }
}

}  // namespace
}  // namespace tirn
