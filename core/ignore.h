// Gitignore-style patterns, as an ASC MHL generation's ignore list holds
// them: which files of a history's folder are no part of it.
//
// The patterns mean what they mean to the ASC reference tool's matching
// library (pathspec's "gitwildmatch"), on paths relative to the history's
// folder. Paths and patterns are bytes: a UTF-8 sequence counts as one
// character, every other byte as a character of its own. A match takes
// time linear in the length of the pattern times that of the path, and
// never gives up.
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
  // Patterns in list order; a pattern repeated later counts only where it
  // first stands. Blanks at both ends of a pattern are dropped;
  // a blank line, a comment ("#...") and a pattern that cannot be read
  // (a lone "\" at the end of a component, a range running backwards) are
  // passed over.
  explicit IgnoreList(const std::vector<std::string>& patterns);
  ~IgnoreList();
  IgnoreList(IgnoreList&&) noexcept;
  IgnoreList& operator=(IgnoreList&&) noexcept;

  // True when the entry at `path` (relative to the history's folder, "/"
  // between components, no "/" at the end) is ignored: the last pattern
  // that matches it is not a negation ("!"). A pattern without a "/" but
  // at its end matches a name at any depth, one with a "/" is anchored at
  // the folder, "**" spans any number of folders, "dir/" matches what lies
  // below a folder of that name, and a pattern that matches a folder
  // matches what lies below it.
  bool ignores(std::string_view path) const;
  // True when `path` or a folder above it is ignored: a walk of the folder
  // that never enters an ignored folder does not reach it, whatever a later
  // negation says about it.
  bool leaves_out(std::string_view path) const;
  bool empty() const;

  struct Compiled;

 private:
  std::vector<std::unique_ptr<Compiled>> patterns_;
};

}  // namespace tirn
