// The ignore-pattern matcher, judged by the ASC reference tool's own
// matching library (pathspec's gitwildmatch, on paths relative to the
// history's folder).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "fixtures.h"
#include "ignore.h"

namespace tirn {
namespace {

using test::TempDir;
using test::read_file;
using test::write_file;

constexpr const char* kPython = "/usr/bin/python3";

std::string hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

bool have_pathspec() {
  return std::system(fmt::format("{} -c 'import pathspec' >/dev/null 2>&1", kPython).c_str()) == 0;
}

// The library's answer for each case: every pattern it cannot read is
// passed over, as the matcher does; paths and patterns that are not UTF-8
// reach it as a file name does, one character per stray byte.
struct Case {
  std::vector<std::string> patterns;
  std::string path;
};

std::vector<bool> pathspec_answers(const std::vector<Case>& cases) {
  TempDir dir;
  std::string in;
  for (const auto& c : cases) {
    in += hex(c.path);
    for (const auto& p : c.patterns) in += " " + hex(p);
    in += "\n";
  }
  write_file(dir.path() / "cases", in);
  write_file(dir.path() / "judge.py", R"PY(
import sys, warnings
warnings.simplefilter("ignore")
from pathspec import PathSpec
from pathspec.patterns import GitWildMatchPattern
def text(h):
    return bytes.fromhex(h).decode("utf-8", "surrogateescape")
out = []
for line in open(sys.argv[1]):
    fields = line.rstrip("\n").split(" ")
    good = []
    # A repeated pattern counts where it first stands, as the reference
    # tool builds its list.
    for p in dict.fromkeys(fields[1:]):
        try:
            good.append(GitWildMatchPattern(text(p)))
        except Exception:
            pass
    out.append("1" if PathSpec(good).match_file(text(fields[0])) else "0")
open(sys.argv[2], "w").write("".join(out))
)PY");
  const std::string cmd = fmt::format("{} {} {} {}", kPython, (dir.path() / "judge.py").string(),
                                      (dir.path() / "cases").string(), (dir.path() / "answers").string());
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::string answers = read_file(dir.path() / "answers");
  EXPECT_EQ(answers.size(), cases.size());
  std::vector<bool> out;
  for (char c : answers) out.push_back(c == '1');
  out.resize(cases.size());
  return out;
}

// The forms where matchers part ways: runs of stars against a long name,
// names that are not UTF-8, blanks at the ends, escapes and brackets.
TEST(IgnoreMatcher, HardFormsAsTheReferenceLibrary) {
  const std::string long_name = std::string(300, 'a') + "_" + std::string(300, 'b') + "_c_d.mov";
  struct Row {
    std::vector<std::string> patterns;
    std::string path;
    bool ignored;
  } rows[] = {
      {{"*_*_*_*.mov"}, long_name, true},
      {{"**/**/**/**/*x*y*z"}, "a/b/c/d/e/f/" + std::string(200, 'x') + "y" + "z", true},
      {{"*.tmp"}, "\xff.tmp", true},
      {{"?.tmp"}, "\xff.tmp", true},
      {{"?.tmp"}, "\xc3\xa9.tmp", true},  // one character, two bytes
      {{"?.tmp"}, "\xc3.tmp", true},
      {{"[!a].tmp"}, "\xe9.tmp", true},
      {{"\xff*"}, "\xff\xfe", true},
      {{" a.mov"}, "a.mov", true},  // blanks at both ends are dropped
      {{"a.mov\t"}, "a.mov", true},
      {{"a.mov\xc2\xa0"}, "a.mov", true},
      {{"foo\\ "}, "foo ", false},  // a lone "\" is left: no pattern
      {{"foo\\ x"}, "foo x", true},
      {{"[]a]"}, "]", true},
      {{"[!]a]"}, "b", true},
      {{"[!]a]"}, "]", false},
      {{"[a-]"}, "-", true},
      {{"[]-a]"}, "_", true},
      {{"[^a]"}, "^", true},
      {{"[^a]"}, "b", false},
      {{"[\\]]"}, "\\]", true},
      {{"[[:alpha:]]"}, "a", false},
      {{"[[:alpha:]]"}, ":]", true},
      {{"[z-a]x", "x"}, "x", true},  // a backward range: that pattern only is passed over
      {{"a[!b]c"}, "a/c", true},
      {{"x[+-0]y"}, "x/y", true},
      {{"[ab"}, "[ab", true},
      {{"proxy", "!*.mp4"}, "proxy/A001.mp4", false},
      {{"foo"}, "foo\n", true},  // a final line feed counts as the end
      {{"**/x"}, "a\nb/x", false},
      {{"a/**"}, "a/\n", true},
      {{"**/"}, "a/b", true},
      {{"**/"}, "a", false},
      {{"!"}, "a", false},
      {{"/"}, "a", false},
      {{"*.mov", "!a.mov", "*.mov"}, "a.mov", false},  // a repeat counts where it first stands
  };
  std::vector<Case> cases;
  for (const auto& r : rows) cases.push_back({r.patterns, r.path});
  for (std::size_t i = 0; i < std::size(rows); ++i)
    EXPECT_EQ(IgnoreList(rows[i].patterns).ignores(rows[i].path), rows[i].ignored)
        << "row " << i << ": " << rows[i].patterns.front() << " / " << rows[i].path;
  // A run of stars that fails: the library's regular expression takes
  // longer than any test may wait, so only the answer is held here.
  EXPECT_FALSE(IgnoreList({"*a*a*a*a*a*a*a*a*a*a*a*a*b"}).ignores(std::string(400, 'a')));
  if (!have_pathspec()) {
    std::puts("skipped: the table against the reference library (python3-pathspec is missing)");
    return;
  }
  auto judged = pathspec_answers(cases);
  for (std::size_t i = 0; i < std::size(rows); ++i)
    EXPECT_EQ(judged[i], rows[i].ignored) << "row " << i << " as the library reads it";
}

// Random patterns and paths from fixed seeds, the library's answer beside
// ours.
TEST(IgnoreMatcher, AgreesWithTheReferenceLibraryOnRandomCases) {
  if (!have_pathspec()) GTEST_SKIP() << "skipped: python3-pathspec is missing (scripts/setup installs it)";
  const std::vector<std::string> pattern_atoms = {
      "a", "b", "ab", ".", "*", "*", "**", "?", "/", "/", "[", "]", "!", "-", "^", "\\", " ",
      "\t", "#", "[a-c]", "[!b]", "[]a]", "\xc3\xa9", "\xff", "\n", "mov", "\xc2\xa0", "\\*"};
  const std::vector<std::string> path_atoms = {
      "a", "b", "ab", ".", "mov", " ", "-", "]", "[", "\\", "!", "^", "*", "#",
      "\xc3\xa9", "\xff", "\n", "c", "_"};
  std::vector<Case> cases;
  for (unsigned seed : {1u, 2u, 3u, 4u}) {
    std::mt19937 rng(seed);
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    for (int list = 0; list < 500; ++list) {
      std::vector<std::string> patterns;
      for (std::size_t p = 0, n = 1 + pick(3); p < n; ++p) {
        std::string pat = pick(4) == 0 ? "!" : "";
        for (std::size_t k = 0, len = 1 + pick(6); k < len; ++k) pat += pattern_atoms[pick(pattern_atoms.size())];
        patterns.push_back(pat);
      }
      for (int q = 0; q < 6; ++q) {
        std::string path;
        for (std::size_t c = 0, comps = 1 + pick(3); c < comps; ++c) {
          if (c) path += '/';
          for (std::size_t k = 0, len = 1 + pick(3); k < len; ++k) path += path_atoms[pick(path_atoms.size())];
        }
        if (path.starts_with("./")) continue;
        cases.push_back({patterns, path});
      }
    }
  }
  auto judged = pathspec_answers(cases);
  int wrong = 0;
  for (std::size_t i = 0; i < cases.size() && wrong < 20; ++i) {
    bool ours = IgnoreList(cases[i].patterns).ignores(cases[i].path);
    if (ours == judged[i]) continue;
    ++wrong;
    std::string list;
    for (const auto& p : cases[i].patterns) list += " [" + hex(p) + "]";
    ADD_FAILURE() << "path " << hex(cases[i].path) << " patterns" << list << ": ours " << ours
                  << ", the library " << judged[i];
  }
}

}  // namespace
}  // namespace tirn
