// Gitignore-style patterns, each compiled to a small automaton over the
// characters of a path and run without backtracking.
//
// Hand-written: no packaged library matches these patterns as the ASC
// reference tool's library (pathspec) does. libgit2 reads them only through
// a repository, git's own wildmatch is not a library and differs from
// pathspec in its brackets and blanks, and a regular expression engine
// backtracks on a run of stars until its match limit answers "no match".
// Each pattern is read the way pathspec reads it, into the same regular
// expression it builds (a component glob of "*", "?", "[...]" and "\",
// "**" for any number of folders); that expression is built here as a
// program of a few instructions and run as a Thompson automaton: every
// state the program can be in is carried along the path at once, so a
// match costs at most the program's length per character.
#include "ignore.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <unordered_set>
#include <utility>

namespace tirn {

namespace {

// ---------------------------------------------------------------------------
// Characters

// A UTF-8 sequence as one character; every other byte b as U+DC00 + b, the
// character it becomes when a file name that is not UTF-8 is read as text.
std::u32string decode(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  for (std::size_t i = 0; i < n;) {
    unsigned char b = s[i];
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    }
    std::size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if (b >= 0xc2 && b <= 0xdf) {
      len = 2, cp = b & 0x1f, min = 0x80;
    } else if (b >= 0xe0 && b <= 0xef) {
      len = 3, cp = b & 0x0f, min = 0x800;
    } else if (b >= 0xf0 && b <= 0xf4) {
      len = 4, cp = b & 0x07, min = 0x10000;
    }
    bool ok = len != 0 && i + len <= n;
    for (std::size_t k = 1; ok && k < len; ++k) {
      if ((s[i + k] & 0xc0) != 0x80) ok = false;
      else cp = (cp << 6) | (s[i + k] & 0x3f);
    }
    ok = ok && cp >= min && cp <= 0x10ffff && !(cp >= 0xd800 && cp <= 0xdfff);
    if (ok) {
      out.push_back(cp);
      i += len;
    } else {
      out.push_back(0xdc00 + b);
      ++i;
    }
  }
  return out;
}

// The bytes a character stands for in a path (the inverse of decode).
void encode(char32_t c, std::string& out) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c >= 0xdc80 && c <= 0xdcff) {
    out.push_back(static_cast<char>(c - 0xdc00));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  }
}

// White space as the pattern reader strips it from both ends of a line:
// ASCII blanks, the information separators and Unicode's spaces.
bool blank(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x20) || c == 0x85 || c == 0xa0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 ||
         c == 0x202f || c == 0x205f || c == 0x3000;
}

// ---------------------------------------------------------------------------
// Programs

struct Inst {
  enum Op : std::uint8_t {
    literal,    // the character c
    any,        // any character but a line feed
    not_slash,  // any character but "/"
    set,        // a character of sets[x] (or of none of it)
    split,      // go on at x and at y
    jump,       // go on at x
    match,      // the end of the path, or a final line feed
  } op;
  char32_t c = 0;
  std::uint32_t x = 0;
  std::uint32_t y = 0;
};

struct CharSet {
  std::vector<std::pair<char32_t, char32_t>> ranges;
  bool negated = false;
  bool contains(char32_t c) const {
    bool in = std::any_of(ranges.begin(), ranges.end(),
                          [c](const auto& r) { return c >= r.first && c <= r.second; });
    return in != negated;
  }
};

class Builder {
 public:
  std::vector<Inst> code;
  std::vector<CharSet> sets;

  std::uint32_t here() const { return static_cast<std::uint32_t>(code.size()); }
  std::uint32_t emit(Inst::Op op, char32_t c = 0) {
    code.push_back({op, c, 0, 0});
    return here() - 1;
  }
  // A split whose second way is patched once its target is known.
  std::uint32_t split(std::uint32_t x) {
    code.push_back({Inst::split, 0, x, 0});
    return here() - 1;
  }
  void jump(std::uint32_t x) { code.push_back({Inst::jump, 0, x, 0}); }

  // "x*" for a one-character instruction.
  void star(Inst::Op op) {
    auto s = split(here() + 1);
    emit(op);
    jump(s);
    code[s].y = here();
  }
  // "x+" for a one-character instruction.
  void plus(Inst::Op op) {
    auto top = emit(op);
    code.push_back({Inst::split, 0, top, here() + 1});
  }
  // "(?:.+/)?": any leading folders.
  void leading_folders() {
    auto s = split(here() + 1);
    plus(Inst::any);
    emit(Inst::literal, U'/');
    code[s].y = here();
  }
  // "(?:/.+)?": any inner folders.
  void inner_folders() {
    auto s = split(here() + 1);
    emit(Inst::literal, U'/');
    plus(Inst::any);
    code[s].y = here();
  }
  // "/.*": what lies below.
  void below() {
    emit(Inst::literal, U'/');
    star(Inst::any);
  }
  // "(?:/.*)?": the entry itself or what lies below it.
  void itself_or_below() {
    auto s = split(here() + 1);
    below();
    code[s].y = here();
  }
};

// One component's glob: "*", "?", "[...]" and "\" before a literal
// character. Literal characters outside brackets are added to `literals`
// as runs. No value when the component ends in a lone "\" or a bracket
// holds a range that runs backwards.
bool component_glob(const std::u32string& seg, Builder& b, std::vector<std::string>& literals) {
  std::string run;
  auto end_run = [&] {
    if (!run.empty()) literals.push_back(std::move(run));
    run.clear();
  };
  auto literal = [&](char32_t c) {
    b.emit(Inst::literal, c);
    encode(c, run);
  };
  bool escape = false;
  const std::size_t end = seg.size();
  for (std::size_t i = 0; i < end;) {
    char32_t c = seg[i++];
    if (escape) {
      escape = false;
      literal(c);
    } else if (c == U'\\') {
      escape = true;
    } else if (c == U'*') {
      end_run();
      b.star(Inst::not_slash);
    } else if (c == U'?') {
      end_run();
      b.emit(Inst::not_slash);
    } else if (c == U'[') {
      // The bracket ends at the first "]" after a leading "!" and a
      // leading "]"; without one the "[" is literal.
      std::size_t j = i;
      if (j < end && seg[j] == U'!') ++j;
      if (j < end && seg[j] == U']') ++j;
      while (j < end && seg[j] != U']') ++j;
      if (j >= end) {
        literal(U'[');
        continue;
      }
      ++j;
      // Inside, every character is literal ("\" too). A "]" first in the
      // set is a member, "a-z" a range, and a "-" before the closing "]" a
      // member; a leading "^" is a member as well.
      CharSet set;
      std::u32string items;
      if (seg[i] == U'!') {
        set.negated = true;
        ++i;
      } else if (seg[i] == U'^') {
        items.push_back(U'^');
        ++i;
      }
      items.append(seg, i, j - i);
      std::size_t k = 0;
      bool closed = false;
      while (k < items.size()) {
        char32_t x = items[k++];
        if (x == U']' && !set.ranges.empty()) {
          closed = true;
          break;
        }
        if (k < items.size() && items[k] == U'-' && k + 1 < items.size()) {
          char32_t y = items[k + 1];
          k += 2;
          if (y == U']') {
            set.ranges.emplace_back(x, x);
            set.ranges.emplace_back(U'-', U'-');
            closed = true;
            break;
          }
          if (y < x) return false;
          set.ranges.emplace_back(x, y);
        } else {
          set.ranges.emplace_back(x, x);
        }
      }
      if (!closed || k != items.size()) return false;
      end_run();
      b.sets.push_back(std::move(set));
      auto at = b.emit(Inst::set);
      b.code[at].x = static_cast<std::uint32_t>(b.sets.size() - 1);
      i = j;
    } else {
      literal(c);
    }
  }
  end_run();
  return !escape;
}

}  // namespace

struct IgnoreList::Compiled {
  std::vector<Inst> code;
  std::vector<CharSet> sets;
  bool negated = false;
  // Bytes every matching path holds: the longest literal run.
  std::string needle;
};

namespace {

std::optional<IgnoreList::Compiled> compile(std::string_view text) {
  std::u32string p = decode(text);
  std::size_t first = 0;
  std::size_t last = p.size();
  while (first < last && blank(p[first])) ++first;
  while (last > first && blank(p[last - 1])) --last;
  p = p.substr(first, last - first);
  if (p.empty() || p[0] == U'#' || p == U"/") return std::nullopt;

  IgnoreList::Compiled out;
  if (p[0] == U'!') {
    out.negated = true;
    p.erase(0, 1);
  }
  std::vector<std::u32string> segs;
  for (std::size_t start = 0;;) {
    auto slash = p.find(U'/', start);
    segs.push_back(p.substr(start, slash == std::u32string::npos ? std::u32string::npos
                                                                 : slash - start));
    if (slash == std::u32string::npos) break;
    start = slash + 1;
  }
  for (std::size_t i = segs.size() - 1; i > 0; --i)
    if (segs[i] == U"**" && segs[i - 1] == U"**") segs.erase(segs.begin() + static_cast<std::ptrdiff_t>(i));
  // "**/" matches everything but the files at the top.
  const bool everything_below = segs.size() == 2 && segs[0] == U"**" && segs[1].empty();
  if (segs[0].empty()) {
    segs.erase(segs.begin());  // "/" in front: anchored at the folder
  } else if (segs.size() == 1 || (segs.size() == 2 && segs[1].empty())) {
    if (segs[0] != U"**") segs.insert(segs.begin(), U"**");  // a name at any depth
  }
  if (segs.empty()) return std::nullopt;
  if (segs.size() > 1 && segs.back().empty()) segs.back() = U"**";  // "dir/": what lies below

  Builder b;
  std::vector<std::string> literals;
  if (everything_below) {
    b.plus(Inst::any);
    b.below();
  } else {
    const std::size_t end = segs.size() - 1;
    bool need_slash = false;
    for (std::size_t i = 0; i < segs.size(); ++i) {
      const auto& seg = segs[i];
      if (seg == U"**") {
        if (i == 0 && i == end) {
          b.plus(Inst::not_slash);
          b.itself_or_below();
        } else if (i == 0) {
          b.leading_folders();
          need_slash = false;
        } else if (i == end) {
          b.below();
        } else {
          b.inner_folders();
          need_slash = true;
        }
        continue;
      }
      if (need_slash) b.emit(Inst::literal, U'/');
      if (seg == U"*") {
        b.plus(Inst::not_slash);
      } else if (!component_glob(seg, b, literals)) {
        return std::nullopt;
      }
      if (i == end) b.itself_or_below();
      need_slash = true;
    }
  }
  b.emit(Inst::match);
  out.code = std::move(b.code);
  out.sets = std::move(b.sets);
  for (auto& l : literals)
    if (l.size() > out.needle.size()) out.needle = std::move(l);
  return out;
}

// The automaton's two state lists and its marks, kept for all the patterns
// a path is matched against.
class Runner {
 public:
  explicit Runner(std::u32string_view path) : s_(path) {}

  bool run(const IgnoreList::Compiled& p) {
    const std::size_t size = p.code.size();
    if (mark_.size() < size) mark_.resize(size, 0);
    if (++stamp_ == 0) {
      std::fill(mark_.begin(), mark_.end(), 0);
      stamp_ = 1;
    }
    now_.clear();
    if (add(p, 0, 0, now_)) return true;
    for (std::size_t pos = 0; pos < s_.size() && !now_.empty(); ++pos) {
      const char32_t c = s_[pos];
      next_.clear();
      if (++stamp_ == 0) {
        std::fill(mark_.begin(), mark_.end(), 0);
        stamp_ = 1;
      }
      for (std::uint32_t pc : now_) {
        const Inst& in = p.code[pc];
        bool step = false;
        switch (in.op) {
          case Inst::literal: step = c == in.c; break;
          case Inst::any: step = c != U'\n'; break;
          case Inst::not_slash: step = c != U'/'; break;
          case Inst::set: step = p.sets[in.x].contains(c); break;
          default: break;
        }
        if (step && add(p, pc + 1, pos + 1, next_)) return true;
      }
      std::swap(now_, next_);
    }
    return false;
  }

 private:
  // Adds the state at `pc` and every state it reaches without reading,
  // for the position `pos`; true when one of them is a match there.
  bool add(const IgnoreList::Compiled& p, std::uint32_t pc, std::size_t pos,
           std::vector<std::uint32_t>& list) {
    stack_.clear();
    stack_.push_back(pc);
    while (!stack_.empty()) {
      std::uint32_t at = stack_.back();
      stack_.pop_back();
      if (mark_[at] == stamp_) continue;
      mark_[at] = stamp_;
      const Inst& in = p.code[at];
      switch (in.op) {
        case Inst::split:
          stack_.push_back(in.y);
          stack_.push_back(in.x);
          break;
        case Inst::jump: stack_.push_back(in.x); break;
        case Inst::match:
          // The end of the path, or a line feed that ends it.
          if (pos == s_.size() || (pos + 1 == s_.size() && s_[pos] == U'\n')) return true;
          break;
        default: list.push_back(at); break;
      }
    }
    return false;
  }

  std::u32string_view s_;
  std::vector<std::uint32_t> now_, next_, stack_, mark_;
  std::uint32_t stamp_ = 0;
};

bool decide(const std::vector<std::unique_ptr<IgnoreList::Compiled>>& patterns,
            std::string_view bytes, Runner& runner) {
  bool ignored = false;
  for (const auto& p : patterns) {
    // The last pattern that matches decides; a negation cannot change the
    // answer when it is already "not ignored", nor a pattern when it is.
    if (p->negated != ignored) continue;
    if (!p->needle.empty() && bytes.find(p->needle) == std::string_view::npos) continue;
    if (runner.run(*p)) ignored = !p->negated;
  }
  return ignored;
}

}  // namespace

IgnoreList::IgnoreList(const std::vector<std::string>& patterns) {
  std::unordered_set<std::string_view> seen;
  for (const auto& p : patterns)
    if (seen.insert(p).second)
      if (auto c = compile(p)) patterns_.push_back(std::make_unique<Compiled>(std::move(*c)));
}

IgnoreList::~IgnoreList() = default;
IgnoreList::IgnoreList(IgnoreList&&) noexcept = default;
IgnoreList& IgnoreList::operator=(IgnoreList&&) noexcept = default;

bool IgnoreList::empty() const { return patterns_.empty(); }

bool IgnoreList::ignores(std::string_view path) const {
  if (patterns_.empty()) return false;
  const std::u32string chars = decode(path);
  Runner runner(chars);
  return decide(patterns_, path, runner);
}

bool IgnoreList::leaves_out(std::string_view path) const {
  if (patterns_.empty()) return false;
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos;
       slash = path.find('/', slash + 1))
    if (ignores(path.substr(0, slash))) return true;
  return ignores(path);
}

}  // namespace tirn
