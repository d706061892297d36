// Gitignore-style patterns, each turned into one regular expression over
// the whole relative path.
//
// Hand-written: no packaged library matches gitignore patterns without a
// git repository around them (libgit2 reads them only through one, with
// the user's own excludes mixed in). The translation follows gitignore's
// rules as the common matchers do, so that a history's list means here
// what it meant to the tool that wrote it.
#include "ignore.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <optional>

namespace tirn {

namespace {

struct Translated {
  std::string regex;
  bool negated = false;
};

void append_literal(std::string& out, char c) {
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
    out.push_back(c);
    return;
  }
  // A backslash before any other ASCII character makes it literal.
  out.push_back('\\');
  out.push_back(c);
}

// One path component's glob: "*", "?", "[...]" (with "!" for "not") and
// "\" before a literal character. No value when it ends in a lone "\".
std::optional<std::string> segment_regex(std::string_view seg) {
  std::string out;
  bool escape = false;
  for (std::size_t i = 0; i < seg.size();) {
    char c = seg[i++];
    if (escape) {
      escape = false;
      append_literal(out, c);
    } else if (c == '\\') {
      escape = true;
    } else if (c == '*') {
      out += "[^/]*";
    } else if (c == '?') {
      out += "[^/]";
    } else if (c == '[') {
      std::size_t j = i;
      if (j < seg.size() && seg[j] == '!') ++j;
      if (j < seg.size() && seg[j] == ']') ++j;
      while (j < seg.size() && seg[j] != ']') ++j;
      if (j >= seg.size()) {
        out += "\\[";
        continue;
      }
      ++j;
      std::string cls = "[";
      if (seg[i] == '!') {
        cls += '^';
        ++i;
      } else if (seg[i] == '^') {
        cls += "\\^";
        ++i;
      }
      for (char k : seg.substr(i, j - i)) {
        if (k == '\\') cls += "\\\\";
        else cls.push_back(k);
      }
      out += cls;
      i = j;
    } else {
      append_literal(out, c);
    }
  }
  if (escape) return std::nullopt;
  return out;
}

bool gitignore_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::optional<Translated> translate(std::string_view pattern) {
  while (!pattern.empty() && gitignore_blank(pattern.front())) pattern.remove_prefix(1);
  while (!pattern.empty() && gitignore_blank(pattern.back())) pattern.remove_suffix(1);
  if (pattern.empty() || pattern.starts_with('#') || pattern == "/") return std::nullopt;
  Translated t;
  if (pattern.starts_with('!')) {
    t.negated = true;
    pattern.remove_prefix(1);
  }
  std::vector<std::string> segs;
  std::size_t start = 0;
  while (true) {
    auto slash = pattern.find('/', start);
    segs.emplace_back(pattern.substr(start, slash == std::string_view::npos ? pattern.npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  for (std::size_t i = segs.size() - 1; i > 0; --i)
    if (segs[i] == "**" && segs[i - 1] == "**") segs.erase(segs.begin() + static_cast<std::ptrdiff_t>(i));
  if (segs.size() == 2 && segs[0] == "**" && segs[1].empty()) {
    t.regex = "^.+/.*$";
    return t;
  }
  if (segs[0].empty()) {
    segs.erase(segs.begin());  // "/" in front: anchored at the folder
  } else if (segs.size() == 1 || (segs.size() == 2 && segs[1].empty())) {
    if (segs[0] != "**") segs.insert(segs.begin(), "**");  // a name at any depth
  }
  if (segs.empty()) return std::nullopt;
  if (segs.size() > 1 && segs.back().empty()) segs.back() = "**";  // "dir/": what lies below

  std::string out = "^";
  bool need_slash = false;
  const std::size_t end = segs.size() - 1;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    const std::string& seg = segs[i];
    if (seg == "**") {
      if (i == 0 && i == end) {
        out += "[^/]+(?:/.*)?";
      } else if (i == 0) {
        out += "(?:.+/)?";
        need_slash = false;
      } else if (i == end) {
        out += "/.*";
      } else {
        out += "(?:/.+)?";
        need_slash = true;
      }
      continue;
    }
    if (need_slash) out += '/';
    if (seg == "*") {
      out += "[^/]+";
    } else {
      auto glob = segment_regex(seg);
      if (!glob) return std::nullopt;
      out += *glob;
    }
    if (i == end) out += "(?:/.*)?";
    need_slash = true;
  }
  out += '$';
  t.regex = std::move(out);
  return t;
}

}  // namespace

struct IgnoreList::Compiled {
  pcre2_code* code = nullptr;
  bool negated = false;
  ~Compiled() { pcre2_code_free(code); }
};

IgnoreList::IgnoreList(const std::vector<std::string>& patterns) {
  for (const auto& p : patterns) {
    auto t = translate(p);
    if (!t) continue;
    int err = 0;
    PCRE2_SIZE off = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(t->regex.data()), t->regex.size(),
                                     PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | PCRE2_DOTALL | PCRE2_DOLLAR_ENDONLY,
                                     &err, &off, nullptr);
    if (!code) continue;
    auto c = std::make_unique<Compiled>();
    c->code = code;
    c->negated = t->negated;
    patterns_.push_back(std::move(c));
  }
}

IgnoreList::~IgnoreList() = default;
IgnoreList::IgnoreList(IgnoreList&&) noexcept = default;
IgnoreList& IgnoreList::operator=(IgnoreList&&) noexcept = default;

bool IgnoreList::empty() const { return patterns_.empty(); }

bool IgnoreList::ignores(std::string_view path) const {
  if (patterns_.empty()) return false;
  pcre2_match_data* md = pcre2_match_data_create(1, nullptr);
  bool ignored = false;
  for (const auto& p : patterns_) {
    // The last pattern that matches decides; a negation cannot change the
    // answer when it is already "not ignored", nor a pattern when it is.
    if (p->negated != ignored) continue;
    if (pcre2_match(p->code, reinterpret_cast<PCRE2_SPTR>(path.data()), path.size(), 0, 0, md, nullptr) >= 0)
      ignored = !p->negated;
  }
  pcre2_match_data_free(md);
  return ignored;
}

}  // namespace tirn
