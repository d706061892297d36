// Gitignore-style patterns, as an ASC MHL generation's ignore list holds
// them: which files of a history's folder are no part of it.
//
// A list is built once and then only read; it may be shared between
// threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tirn {

class IgnoreList {
 public:
  // Patterns in list order. A blank line, a comment ("#...") and a pattern
  // that cannot be read are passed over.
  explicit IgnoreList(const std::vector<std::string>& patterns);
  ~IgnoreList();
  IgnoreList(IgnoreList&&) noexcept;
  IgnoreList& operator=(IgnoreList&&) noexcept;

  // True when the file at `path` (relative to the history's folder, "/"
  // between components) is ignored: the last pattern that matches it is
  // not a negation ("!"). A pattern without a "/" but at its end matches
  // a name at any depth, one with a "/" is anchored at the folder, "**"
  // spans any number of folders, and "dir/" matches what lies below a
  // folder of that name.
  bool ignores(std::string_view path) const;
  bool empty() const;

 private:
  struct Compiled;
  std::vector<std::unique_ptr<Compiled>> patterns_;
};

}  // namespace tirn
