// ASC MHL write side: directory hashes, C4 identifiers, the chain file and
// the generation text.
#include "mhl.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cmath>
#include <ctime>
#include <limits>
#include <map>
#include <random>
#include <sstream>
#include <thread>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "fsio.h"
#include "ignore.h"
#include "mhl_internal.h"
#include "mhl_lock.h"
#include "util.h"

namespace tirn {

namespace fs = std::filesystem;

namespace {

// Path split at its last "/": (parent, name); no "/" gives the root as parent.
std::pair<std::string_view, std::string_view> parent_and_name(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {std::string_view{}, path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

std::size_t component_count(std::string_view path) {
  return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')) + 1;
}

std::string name_hash(HashAlgorithm algorithm, std::string_view name, std::string_view digest) {
  MultiHasher h(algorithm);
  std::string buf(name);
  buf += digest_bytes(algorithm, digest);
  h.update(buf);
  return h.finish();
}

}  // namespace


// ---------------------------------------------------------------------------
// Directory hashes and C4 identifiers

std::string hex_decode(std::string_view text) {
  auto value = [](unsigned char x) -> unsigned char {
    if (x < 65) return static_cast<unsigned char>(x - 48);
    if (x <= 96) return static_cast<unsigned char>(x - 55);
    return static_cast<unsigned char>(x - 87);
  };
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    auto hi = static_cast<unsigned char>(value(static_cast<unsigned char>(text[i])) * 16);
    auto lo = value(static_cast<unsigned char>(text[i + 1]));
    out.push_back(static_cast<char>(hi | lo));
  }
  return out;
}

std::string digest_bytes(HashAlgorithm algorithm, std::string_view digest) {
  return algorithm == HashAlgorithm::c4 ? c4_bytes(digest) : hex_decode(digest);
}

std::string list_digest(HashAlgorithm algorithm, const std::vector<std::string>& values) {
  std::vector<std::string> sorted = values;
  // std::string compares as unsigned bytes (char_traits<char>::compare is memcmp).
  std::stable_sort(sorted.begin(), sorted.end());
  std::string joined;
  for (const auto& v : sorted) joined += digest_bytes(algorithm, v);
  MultiHasher h(algorithm);
  if (!joined.empty()) h.update(joined);
  return h.finish();
}

bool deeper_first(std::string_view a, std::string_view b) {
  return component_count(a) > component_count(b);
}

HashEntryRef HashEntryList::at(std::size_t i) const {
  const HashEntry& e = entries_[i];
  return {e.path, e.size, e.mtime, e.digest, e.action, e.absent};
}

namespace {

// The listed files of a generation: the caller's list without what a
// generation never lists. Indexes point into the caller's list; a list
// that leaves nothing out is the caller's own, with no table of indexes.
class ListedFiles : public GenerationFiles {
 public:
  explicit ListedFiles(const GenerationFiles& all) : all_(all), every_(true) {}
  ListedFiles(const GenerationFiles& all, std::vector<std::uint32_t> listed)
      : all_(all), listed_(std::move(listed)) {}
  std::size_t size() const override { return every_ ? all_.size() : listed_.size(); }
  HashEntryRef at(std::size_t i) const override { return all_.at(index(i)); }
  std::string_view path(std::size_t i) const override { return all_.path(index(i)); }
  bool absent(std::size_t i) const override { return all_.absent(index(i)); }

 private:
  std::size_t index(std::size_t i) const { return every_ ? i : listed_[i]; }
  const GenerationFiles& all_;
  bool every_ = false;
  std::vector<std::uint32_t> listed_;
};

// Two lists of files read as one, the first one's files first.
class JoinedFiles : public GenerationFiles {
 public:
  JoinedFiles(const GenerationFiles& a, const GenerationFiles& b) : a_(a), b_(b) {}
  std::size_t size() const override { return a_.size() + b_.size(); }
  HashEntryRef at(std::size_t i) const override { return i < a_.size() ? a_.at(i) : b_.at(i - a_.size()); }
  std::string_view path(std::size_t i) const override {
    return i < a_.size() ? a_.path(i) : b_.path(i - a_.size());
  }
  bool absent(std::size_t i) const override { return i < a_.size() ? a_.absent(i) : b_.absent(i - a_.size()); }

 private:
  const GenerationFiles& a_;
  const GenerationFiles& b_;
};

// The values of one folder are made when its turn comes, from the indexes
// of its files and the values its sub-folders left for it, so that only
// one folder's lists are held at a time.
DirectoryHashes directory_hashes_of(HashAlgorithm algorithm, const GenerationFiles& files,
                                    const std::vector<std::string>& folders) {
  std::unordered_map<std::string_view, std::vector<std::uint32_t>> files_in;
  for (std::size_t i = 0; i < files.size(); ++i)
    if (!files.absent(i)) files_in[parent_and_name(files.path(i)).first].push_back(static_cast<std::uint32_t>(i));
  std::unordered_map<std::string, std::vector<std::string>> content, structure;  // from sub-folders

  std::vector<std::string> c, st;
  auto hash_of = [&](std::string_view folder) {
    c.clear();
    st.clear();
    if (auto it = files_in.find(folder); it != files_in.end()) {
      for (std::uint32_t i : it->second) {
        HashEntryRef e = files.at(i);
        st.push_back(name_hash(algorithm, parent_and_name(e.path).second, e.digest));
        c.push_back(std::move(e.digest));
      }
    }
    if (auto it = content.find(std::string(folder)); it != content.end())
      c.insert(c.end(), it->second.begin(), it->second.end());
    if (auto it = structure.find(std::string(folder)); it != structure.end())
      st.insert(st.end(), it->second.begin(), it->second.end());
    return DirectoryHash{list_digest(algorithm, c), list_digest(algorithm, st)};
  };

  std::vector<std::string> order = folders;
  std::stable_sort(order.begin(), order.end(),
                   [](const std::string& a, const std::string& b) { return deeper_first(a, b); });

  DirectoryHashes out;
  for (const auto& folder : order) {
    DirectoryHash dh = hash_of(folder);
    auto [parent, name] = parent_and_name(folder);
    content[std::string(parent)].push_back(dh.content);
    structure[std::string(parent)].push_back(name_hash(algorithm, name, dh.structure));
    out.folders[folder] = std::move(dh);
  }
  out.root = hash_of("");
  return out;
}

}  // namespace

DirectoryHashes directory_hashes(HashAlgorithm algorithm, const std::vector<HashEntry>& files,
                                 const std::vector<std::string>& folders) {
  return directory_hashes_of(algorithm, HashEntryList(files), folders);
}

std::string c4_id(std::string_view bytes) { return c4_text(sha512_raw(bytes)); }

// ---------------------------------------------------------------------------
// The chain file

std::string escape_mhl(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      // A reader normalises these as raw characters (a carriage return
      // comes back as a line feed, any of them in an attribute as a blank);
      // as references they come back as they were.
      case '\t': out += "&#9;"; break;
      case '\n': out += "&#10;"; break;
      case '\r': out += "&#13;"; break;
      default: out += escape_xml(std::string_view(&c, 1));
    }
  }
  return out;
}

std::string render_chain(std::vector<ChainEntry> entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const ChainEntry& a, const ChainEntry& b) { return a.sequence < b.sequence; });
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<ascmhldirectory xmlns=\"urn:ASC:MHL:DIRECTORY:v2.0\">\n";
  for (const auto& e : entries) {
    out += fmt::format("  <hashlist sequencenr=\"{}\">\n", e.sequence);
    out += fmt::format("    <path>{}</path>\n", escape_mhl(e.path));
    out += fmt::format("    <c4>{}</c4>\n", e.c4);
    out += "  </hashlist>\n";
  }
  out += "</ascmhldirectory>\n";
  return out;
}

std::expected<void, std::string> write_chain(const fs::path& chain,
                                             std::vector<ChainEntry> entries) {
  for (const auto& e : entries)
    if (!xml_text_ok(e.path) || !xml_text_ok(e.c4))
      return std::unexpected(fmt::format("cannot write {}: the name {} holds a character that XML cannot carry",
                                         display_path(chain), lossy_utf8(e.path)));
  return write_atomic(chain, render_chain(std::move(entries)));
}

// ---------------------------------------------------------------------------
// Generations

std::vector<std::string> ignore_patterns() {
  // Our own temporaries and histories, then what computers leave on drives
  // by themselves: the scan's list, so that what a copy leaves out is what
  // its history ignores.
  const std::vector<std::string>& system = system_entry_names();
  std::vector<std::string> out{"*.tirndit-partial", "*.tirndit-tmp", system.front(), "ascmhl", "ascmhl/"};
  out.insert(out.end(), system.begin() + 1, system.end());
  return out;
}

std::vector<std::string_view> components_of(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    auto slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string_view::npos ? path.npos : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

namespace {

// The patterns of ignore_patterns, matched against one name: each is a
// plain name, "*" and a suffix, or a prefix and "*"; a trailing "/" limits
// it to folders.
struct BasePatterns {
  struct Pattern {
    std::string text;
    bool folders_only = false;
    enum { exact, suffix, prefix } kind = exact;
  };
  std::vector<Pattern> list;

  BasePatterns() {
    for (std::string p : ignore_patterns()) {
      Pattern pat;
      if (p.ends_with('/')) {
        pat.folders_only = true;
        p.pop_back();
      }
      if (p.starts_with('*')) {
        pat.kind = Pattern::suffix;
        p.erase(0, 1);
      } else if (p.ends_with('*')) {
        pat.kind = Pattern::prefix;
        p.pop_back();
      }
      pat.text = std::move(p);
      list.push_back(std::move(pat));
    }
  }

  bool matches(std::string_view name, bool is_folder) const {
    for (const auto& p : list) {
      if (p.folders_only && !is_folder) continue;
      if (p.kind == Pattern::exact ? name == p.text
          : p.kind == Pattern::suffix ? name.ends_with(p.text)
                                      : name.starts_with(p.text))
        return true;
    }
    return false;
  }

  // Some component of the path matches (the folders above it count as
  // folders).
  bool catches(std::string_view path, bool is_folder) const {
    auto comps = components_of(path);
    for (std::size_t i = 0; i < comps.size(); ++i)
      if (matches(comps[i], i + 1 < comps.size() || is_folder)) return true;
    return false;
  }
};

// Patterns "**/a/b" (or "!**/a/b"): a run of components anywhere in a path.
class PathPatterns {
 public:
  void add(std::string_view path) {
    auto comps = components_of(path);
    lasts_.insert(std::string(comps.back()));
    runs_.emplace_back(comps.begin(), comps.end());
  }
  bool empty() const { return runs_.empty(); }
  bool catches(std::string_view path) const {
    if (runs_.empty()) return false;
    auto comps = components_of(path);
    bool candidate = false;
    for (auto c : comps) candidate = candidate || lasts_.contains(std::string(c));
    if (!candidate) return false;
    for (const auto& run : runs_) {
      for (std::size_t i = 0; i + run.size() <= comps.size(); ++i)
        if (std::equal(run.begin(), run.end(), comps.begin() + static_cast<std::ptrdiff_t>(i)))
          return true;
    }
    return false;
  }

 private:
  std::vector<std::vector<std::string>> runs_;
  std::unordered_set<std::string> lasts_;
};

}  // namespace

std::string ignore_pattern_literal(std::string_view path) {
  std::string out = "**/";
  for (char c : path) {
    if (c == '\\' || c == '*' || c == '?' || c == '[' || c == ']') out.push_back('\\');
    out.push_back(c);
  }
  // A trailing blank (a carriage return too) would be dropped from a
  // gitignore line; a bracket keeps it.
  if (out.ends_with(' ') || out.ends_with('\t') || out.ends_with('\r') || out.ends_with('\n')) {
    char last = out.back();
    out.pop_back();
    out += '[';
    out += last;
    out += ']';
  }
  return out;
}

namespace {

std::vector<std::string> folders_with_parents_of(const GenerationFiles& files,
                                                 std::vector<std::string> folders) {
  // Every folder whose parents are known to be in the list.
  std::unordered_set<std::string> closed;
  std::unordered_set<std::string> given(folders.begin(), folders.end());
  auto close = [&](std::string_view path) {
    while (true) {
      auto slash = path.rfind('/');
      if (slash == std::string_view::npos) return;
      path = path.substr(0, slash);
      std::string folder(path);
      if (closed.contains(folder)) return;
      auto it = closed.insert(std::move(folder)).first;
      if (!given.contains(*it)) folders.push_back(*it);
    }
  };
  const std::size_t listed = folders.size();
  for (std::size_t i = 0; i < listed; ++i) {
    std::string folder = folders[i];  // the list may grow
    close(folder);
  }
  for (std::size_t i = 0; i < files.size(); ++i)
    if (!files.absent(i)) close(files.path(i));
  return folders;
}

std::vector<std::string> generation_ignore_list_of(const GenerationFiles& files,
                                                   const std::vector<std::string>& folders,
                                                   const std::vector<std::string>& left_out,
                                                   const std::vector<std::string>& carried = {}) {
  // Never destroyed: a report set still being written on a drive the job
  // gave up on may match names while the process exits.
  static const BasePatterns& base = *new BasePatterns;
  std::vector<std::string> out = ignore_patterns();
  // The history's own patterns go on beside ours, in their own words and
  // order: what they leave out stays no part of it. A repeated pattern
  // counts once, where it first stands, as the reference tool reads a list.
  const IgnoreList carried_list(carried);
  std::unordered_set<std::string> have(out.begin(), out.end());
  for (const auto& p : carried)
    if (have.insert(p).second) out.push_back(p);
  // A pattern added below must stand where it is put: one the list holds
  // already is added in another form that means the same ("**/x" as
  // "/**/x"), which a reader keeps.
  auto add = [&](std::string p) {
    if (have.insert(p).second) {
      out.push_back(std::move(p));
      return;
    }
    const bool negated = p.starts_with('!');
    std::string rest = p.substr(negated ? 4 : 3);  // after "**/"
    for (std::string lead = "/**/";; lead += "**/") {
      std::string other = (negated ? "!" : "") + lead + rest;
      if (have.insert(other).second) {
        out.push_back(std::move(other));
        return;
      }
    }
  };
  // The reference tool matches the patterns against absolute paths: one
  // anchored at the folder's top never matches there. A path both readings
  // leave out needs no name of its own.
  const std::string elsewhere = "\x01/\x01/";
  auto carried_leave_out = [&](std::string_view p) {
    return carried_list.leaves_out(p) && carried_list.leaves_out(elsewhere + std::string(p));
  };

  // A listed entry whose own name a pattern catches is taken back; the
  // folders above it are listed entries of their own.
  PathPatterns taken_back;
  auto take_back = [&](std::string_view path, bool is_folder) {
    auto slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (!base.matches(name, is_folder) && !carried_list.ignores(path) &&
        !carried_list.ignores(elsewhere + std::string(path)))
      return;
    add("!" + ignore_pattern_literal(path));
    taken_back.add(path);
  };
  for (std::size_t i = 0; i < files.size(); ++i) take_back(files.path(i), false);
  for (const auto& d : folders) take_back(d, true);

  // What is left out and no pattern catches is named by its path.
  PathPatterns named;
  for (const auto& p : left_out) {
    if ((base.catches(p, false) || carried_leave_out(p)) && !taken_back.catches(p)) continue;
    if (named.catches(p)) continue;
    add(ignore_pattern_literal(p));
    named.add(p);
  }
  // Such a path pattern also catches the same path deeper down; a listed
  // entry caught that way is taken back once more.
  if (!named.empty()) {
    for (std::size_t i = 0; i < files.size(); ++i)
      if (named.catches(files.path(i))) add("!" + ignore_pattern_literal(files.path(i)));
    for (const auto& d : folders)
      if (named.catches(d)) add("!" + ignore_pattern_literal(d));
  }
  return out;
}

}  // namespace

std::vector<std::string> folders_with_parents(const std::vector<HashEntry>& files,
                                              std::vector<std::string> folders) {
  return folders_with_parents_of(HashEntryList(files), std::move(folders));
}

std::vector<std::string> generation_ignore_list(const std::vector<HashEntry>& files,
                                                const std::vector<std::string>& folders,
                                                const std::vector<std::string>& left_out) {
  return generation_ignore_list_of(HashEntryList(files), folders, left_out);
}

bool in_history_folder(std::string_view path) {
  std::size_t start = 0;
  while (true) {
    auto slash = path.find('/', start);
    if (path.substr(start, slash == std::string_view::npos ? path.npos : slash - start) == kHistoryFolder)
      return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

bool generation_ignores(std::string_view path, bool is_folder) {
  std::size_t start = 0;
  while (true) {
    auto slash = path.find('/', start);
    std::string_view comp = path.substr(start, slash == std::string_view::npos ? path.npos
                                                                               : slash - start);
    if (comp == kHistoryFolder) return true;
    // A history being begun by another writer.
    if (history_start_name(comp)) return true;
    if (slash == std::string_view::npos) {
      if (!is_folder && (comp.ends_with(".tirndit-partial") || comp.ends_with(".tirndit-tmp")))
        return true;
      return false;
    }
    start = slash + 1;
  }
}

bool generation_entry_less(std::string_view a, std::string_view b) {
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    auto x = static_cast<unsigned char>(a[i] == '/' ? '\0' : a[i]);
    auto y = static_cast<unsigned char>(b[i] == '/' ? '\0' : b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

std::string generation_folder_name(const fs::path& root) {
  const std::string& s = root.native();
  std::string_view last;
  std::size_t start = 0;
  bool any = false;
  while (start <= s.size()) {
    auto slash = s.find('/', start);
    std::string_view comp(s.data() + start,
                          (slash == std::string::npos ? s.size() : slash) - start);
    if (!comp.empty() && comp != ".") {
      last = comp;
      any = true;
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (!any || last == "..") return {};
  return lossy_utf8(last);
}

std::string generation_file_name(std::uint32_t sequence, const fs::path& root,
                                 std::int64_t utc_secs) {
  std::time_t tt = static_cast<std::time_t>(utc_secs);
  std::tm tm{};
  char stamp[64] = "1970-01-01_000000Z";
  if (gmtime_r(&tt, &tm)) std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H%M%SZ", &tm);
  return fmt::format("{:04}_{}_{}.mhl", sequence, generation_folder_name(root), stamp);
}

namespace {

constexpr std::string_view kNoTime = "1970-01-01T00:00:00+00:00";

// A whole second in local time, or the fixed text when it has no calendar
// form with a four-digit year (the schema's dateTime and the %Y form).
std::string date_of_second(std::int64_t secs) {
  constexpr std::int64_t kMin = -62135596800LL + 86400;  // 0001-01-02 UTC
  constexpr std::int64_t kMax = 253402300799LL - 86400;  // 9999-12-30 UTC
  if (secs < kMin || secs > kMax) return std::string(kNoTime);
  return format_rfc3339(local_time(secs));
}

std::int64_t floor_seconds(double t) {
  if (std::isnan(t)) return 0;
  double f = std::floor(t);
  if (f >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (f < -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(f);
}

// Modification time of a folder (links followed), or none.
std::optional<double> folder_mtime(const fs::path& p) {
  std::error_code ec;
  auto t = fs::last_write_time(p, ec);
  if (ec) return std::nullopt;
  auto sys = std::chrono::file_clock::to_sys(t);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(sys.time_since_epoch()).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t rem = ns % 1'000'000'000;
  if (rem < 0) { rem += 1'000'000'000; --secs; }
  return static_cast<double>(secs) + static_cast<double>(rem) / 1e9;
}


// The name as a readable text for a message: control bytes shown as \xNN.
std::string shown(std::string_view s) {
  std::string out;
  for (char ch : lossy_utf8(s)) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) out += fmt::format("\\x{:02x}", c);
    else out.push_back(ch);
  }
  return out;
}

std::string digest_line(std::string_view indent, std::string_view algo, std::string_view date,
                        std::string_view value) {
  return fmt::format("{}<{} hashdate=\"{}\">{}</{}>", indent, algo, date, value, algo);
}

}  // namespace

namespace {

// One entry of a generation's <hashes> list: a listed file or a folder,
// in 4 bytes (a table of a million is sorted with room for half of them).
class EntryRef {
 public:
  EntryRef(std::size_t index, bool folder)
      : bits_(static_cast<std::uint32_t>(index) | (folder ? kFolder : 0)) {}
  std::uint32_t index() const { return bits_ & ~kFolder; }  // into the listed files, or the folders
  bool folder() const { return (bits_ & kFolder) != 0; }

 private:
  static constexpr std::uint32_t kFolder = std::uint32_t{1} << 31;
  std::uint32_t bits_;
};

// A generation's lists, judged and put in order before anything is written.
struct PreparedGeneration {
  ListedFiles files;
  std::vector<std::string> folders;
  std::vector<std::string> left_out;
  std::vector<std::string> carried;  // the history's own ignore patterns
  DirectoryHashes dirs;
  std::vector<EntryRef> order;
  std::vector<HashListReference> references;  // inner generations written with it
};

// The sort key of an entry is its path followed by one byte, 0 for a file
// and 1 for a folder, compared as generation_entry_less compares.
bool entry_key_less(std::string_view a, unsigned char tail_a, std::string_view b,
                    unsigned char tail_b) {
  auto at = [](std::string_view s, unsigned char tail, std::size_t i) -> unsigned char {
    if (i == s.size()) return tail;
    return s[i] == '/' ? 0 : static_cast<unsigned char>(s[i]);
  };
  const std::size_t n = std::min(a.size(), b.size()) + 1;
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char x = at(a, tail_a, i), y = at(b, tail_b, i);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

std::expected<PreparedGeneration, std::string> prepare_generation(
    const fs::path& root, HashAlgorithm algorithm, const GenerationFiles& all,
    const std::vector<std::string>& given_folders, const std::vector<std::string>& given_left_out,
    std::vector<std::string> carried, const GenerationBeneath* beneath = nullptr) {
  std::vector<std::string> left_out = given_left_out;
  // The caller says which files a generation lists; what lies in a history
  // folder it cannot list, whatever it is.
  bool every = true;
  for (std::size_t i = 0; i < all.size() && every; ++i) every = !in_history_folder(all.path(i));
  std::vector<std::uint32_t> listed;
  for (std::size_t i = 0; i < all.size() && !every; ++i) {
    if (!in_history_folder(all.path(i))) listed.push_back(static_cast<std::uint32_t>(i));
    else if (!all.absent(i)) left_out.emplace_back(all.path(i));
  }
  PreparedGeneration g{every ? ListedFiles(all) : ListedFiles(all, std::move(listed)), {}, {}, std::move(carried),
                       {}, {}, {}};
  // A folder the history's own patterns leave out is not listed (nor taken
  // back from them), unless it holds a listed file.
  const IgnoreList carried_list(g.carried);
  std::vector<std::string> folders;
  for (const auto& d : given_folders)
    if (!in_history_folder(d) && !carried_list.leaves_out(d)) folders.push_back(d);
  g.folders = folders_with_parents_of(g.files, std::move(folders));

  auto bad_name = [&](std::string_view what) {
    return std::unexpected(fmt::format(
        "cannot write an ASC MHL generation for {}: {} holds a character that XML cannot carry",
        display_path(root), what));
  };
  for (std::size_t i = 0; i < g.files.size(); ++i)
    if (!xml_text_ok(g.files.path(i))) return bad_name(shown(display_path(root / g.files.path(i))));
  for (const auto& d : g.folders)
    if (!xml_text_ok(d)) return bad_name(shown(display_path(root / d)));

  if (beneath)
    for (const auto& r : beneath->references) {
      if (!xml_text_ok(r.path)) return bad_name(shown(display_path(root / r.path)));
      g.references.push_back(r);
    }
  if (beneath && beneath->files) {
    // What histories further down list is no entry of this generation, but
    // its folders' hashes take it in.
    std::vector<std::uint32_t> below;
    for (std::size_t i = 0; i < beneath->files->size(); ++i)
      if (!in_history_folder(beneath->files->path(i))) below.push_back(static_cast<std::uint32_t>(i));
    ListedFiles below_files(*beneath->files, std::move(below));
    JoinedFiles every(g.files, below_files);
    std::vector<std::string> every_folder = g.folders;
    for (const auto& d : beneath->folders)
      if (!in_history_folder(d)) every_folder.push_back(d);
    every_folder = folders_with_parents_of(every, std::move(every_folder));
    std::unordered_set<std::string_view> seen;
    std::erase_if(every_folder, [&](const std::string& d) { return !seen.insert(d).second; });
    g.dirs = directory_hashes_of(algorithm, every, every_folder);
  } else {
    g.dirs = directory_hashes_of(algorithm, g.files, g.folders);
  }
  // A left-out name that XML cannot carry cannot be named either.
  std::erase_if(left_out, [](const std::string& p) { return !xml_text_ok(p); });
  g.left_out = std::move(left_out);
  std::erase_if(g.carried, [](const std::string& p) { return !xml_text_ok(p); });

  g.order.reserve(g.files.size() + g.folders.size());
  for (std::size_t i = 0; i < g.files.size(); ++i) g.order.emplace_back(i, false);
  for (std::size_t i = 0; i < g.folders.size(); ++i) g.order.emplace_back(i, true);
  auto path_of = [&](const EntryRef& e) -> std::string_view {
    return e.folder() ? std::string_view(g.folders[e.index()]) : g.files.path(e.index());
  };
  std::stable_sort(g.order.begin(), g.order.end(), [&](const EntryRef& a, const EntryRef& b) {
    return entry_key_less(path_of(a), a.folder() ? 1 : 0, path_of(b), b.folder() ? 1 : 0);
  });
  return g;
}

// Writes the generation text, entry by entry.
void emit_generation(const PreparedGeneration& g, const fs::path& root, HashAlgorithm algorithm,
                     std::string_view process, std::string_view author, std::string_view comment,
                     const LocalTime& created_at, std::string_view hostname, TextOut& out) {
  const std::string_view algo = algorithm_key(algorithm);
  const std::string created = format_rfc3339(created_at);
  auto line = [&](std::string text) {
    text.push_back('\n');
    out.write(text);
  };
  line("<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
  line("<hashlist version=\"2.0\" xmlns=\"urn:ASC:MHL:v2.0\">");
  line("  <creatorinfo>");
  line(fmt::format("    <creationdate>{}</creationdate>", created));
  // Who wrote it and why only describe the generation: what XML cannot
  // carry of them is left out, never the generation itself.
  const std::string author_text = xml_safe_text(author);
  const std::string comment_text = xml_safe_text(comment);
  line(fmt::format("    <hostname>{}</hostname>", escape_mhl(xml_safe_text(hostname))));
  line(fmt::format("    <tool version=\"{}\">{}</tool>", kToolVersion, kToolName));
  if (!author_text.empty()) line(fmt::format("    <author role=\"DIT\">{}</author>", escape_mhl(author_text)));
  if (!comment_text.empty()) line(fmt::format("    <comment>{}</comment>", escape_mhl(comment_text)));
  line("  </creatorinfo>");
  line("  <processinfo>");
  line(fmt::format("    <process>{}</process>", process));
  line("    <roothash>\n      <content>");
  line(digest_line("        ", algo, created, g.dirs.root.content));
  line("      </content>\n      <structure>");
  line(digest_line("        ", algo, created, g.dirs.root.structure));
  line("      </structure>\n    </roothash>");
  line("    <ignore>");
  for (const auto& p : generation_ignore_list_of(g.files, g.folders, g.left_out, g.carried))
    line(fmt::format("      <pattern>{}</pattern>", escape_mhl(p)));
  line("    </ignore>");
  line("  </processinfo>");
  // The schema wants at least one entry inside <hashes>, so a generation of
  // an empty folder carries no <hashes> element at all.
  if (!g.order.empty()) {
    line("  <hashes>");
    std::string text;
    for (const EntryRef& e : g.order) {
      text.clear();
      if (!e.folder()) {
        HashEntryRef f = g.files.at(e.index());
        text += "    <hash>\n";
        text += fmt::format("      <path size=\"{}\" lastmodificationdate=\"{}\">{}</path>\n", f.size,
                            date_of_second(floor_seconds(f.mtime)), escape_mhl(f.path));
        text += fmt::format("      <{} action=\"{}\" hashdate=\"{}\">{}</{}>\n", algo, f.action,
                            created, f.digest, algo);
        text += "    </hash>\n";
      } else {
        const std::string& d = g.folders[e.index()];
        auto mtime = folder_mtime(root / d);
        std::string date = mtime ? date_of_second(floor_seconds(*mtime)) : date_of_second(created_at.secs);
        const DirectoryHash& h = g.dirs.folders.at(d);
        text += "    <directoryhash>\n";
        text += fmt::format("      <path lastmodificationdate=\"{}\">{}</path>\n", date, escape_mhl(d));
        text += "      <content>\n" + digest_line("        ", algo, created, h.content) + "\n";
        text += "      </content>\n      <structure>\n";
        text += digest_line("        ", algo, created, h.structure) + "\n";
        text += "      </structure>\n    </directoryhash>\n";
      }
      out.write(text);
    }
    line("  </hashes>");
  }
  // The inner generations written with this one, so that a history further
  // down that goes missing is noticed from here.
  if (!g.references.empty()) {
    line("  <references>");
    for (const auto& r : g.references) {
      line("    <hashlistreference>");
      line(fmt::format("      <path>{}</path>", escape_mhl(r.path)));
      line(fmt::format("      <c4>{}</c4>", r.c4));
      line("    </hashlistreference>");
    }
    line("  </references>");
  }
  line("</hashlist>");
}

}  // namespace

std::expected<std::string, std::string> render_generation(const GenerationInput& in) {
  HashEntryList files(in.files);
  auto g = prepare_generation(in.root, in.algorithm, files, in.folders, in.left_out, in.carried_ignore);
  if (!g) return std::unexpected(g.error());
  std::string text;
  StringOut out(text);
  emit_generation(*g, in.root, in.algorithm, in.process, in.author, in.comment, in.created,
                  in.hostname, out);
  return text;
}

// The file a chain entry names inside its history folder: the entry's path,
// read past any leading "./" (other tools write "./NAME"); none when it is
// not a plain name of that folder.
std::optional<std::string_view> chain_file_name(std::string_view path) {
  while (path.starts_with("./")) path.remove_prefix(2);
  if (path.empty() || path == "." || path == ".." || path.find('/') != std::string_view::npos ||
      path.find('\0') != std::string_view::npos)
    return std::nullopt;
  return path;
}

// The number in front of the first "_" of a generation file name.
std::optional<std::uint64_t> generation_number(std::string_view name) {
  auto us = name.find('_');
  if (us == 0 || us == std::string_view::npos || !name.ends_with(".mhl")) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : name.substr(0, us)) {
    if (c < '0' || c > '9') return std::nullopt;
    n = std::min<std::uint64_t>(n * 10 + static_cast<unsigned>(c - '0'), 1ULL << 40);
  }
  return n;
}


namespace {

// The ignore patterns of the newest generation the chain lists, carried on
// into the next one; none when it cannot be read.
std::vector<std::string> newest_ignore_patterns(const fs::path& history,
                                                const std::vector<ChainEntry>& chain) {
  const ChainEntry* newest = nullptr;
  for (const auto& e : chain)
    if (!newest || e.sequence >= newest->sequence) newest = &e;
  if (!newest) return {};
  auto file = chain_file_name(newest->path);
  if (!file) return {};
  HashEntryCollector collect([](HistoryEntry) {});
  MhlXmlReader reader([&](const MhlNode& node) { collect.take(node); });
  bool readable = true;
  auto read = read_regular_file_in_pieces(history / *file, [&](std::string_view piece) {
    if (readable) readable = reader.feed(piece).has_value();
  });
  if (!read || !readable || !reader.finish()) return {};
  return std::move(collect.ignore);
}

}  // namespace

std::expected<std::string, std::string> write_generation(
    const fs::path& root, HashAlgorithm algorithm, const std::vector<HashEntry>& files,
    const std::vector<std::string>& folders, std::string_view process, std::string_view author,
    std::string_view comment, const std::vector<std::string>& left_out) {
  return write_generation(root, algorithm, HashEntryList(files), folders, process, author, comment,
                          left_out);
}

namespace {

// Passes the text on and takes its SHA-512 on the way, for the chain's C4.
class C4Out : public TextOut {
 public:
  explicit C4Out(TextOut& out) : out_(out) {}
  void write(std::string_view bytes) override {
    sha_.update(bytes);
    out_.write(bytes);
  }
  std::string c4() { return c4_text(sha_.finish_raw()); }

 private:
  TextOut& out_;
  ShaDigest sha_{ShaDigest::sha512};
};

}  // namespace

namespace {

std::size_t own_generation_files(const fs::path& history) {
  std::size_t count = 0;
  if (auto names = list_dir_sorted(history))
    for (const auto& n : *names)
      if (generation_number(n) && generation_written_by_us(history / n)) ++count;
  return count;
}

// The chain a new generation in `history` continues, or why the history
// cannot be continued: a chain that is there but does not read, or
// generation files without a chain (a new chain naming only the new
// generation would leave the others unprotected).
std::expected<std::vector<ChainEntry>, std::string> chain_to_continue(const fs::path& history,
                                                                       std::size_t generation_files) {
  const fs::path chain = history / kChainFile;
  std::error_code ec;
  auto refuse = [&](std::string_view why) {
    return std::unexpected(fmt::format("the chain {} {}", display_path(chain), why));
  };
  if (fs::symlink_status(chain, ec).type() == fs::file_type::not_found) {
    if (generation_files > 0)
      return std::unexpected(fmt::format("{} holds generations but no chain file", display_path(history)));
    return std::vector<ChainEntry>{};
  }
  auto text = read_whole(chain);
  if (!text) return refuse(fmt::format("cannot be read ({})", text.error()));
  if (!valid_utf8(*text)) return refuse("is not UTF-8 text");
  ChainRead read = read_chain_text(*text);
  if (!read.well_formed) return refuse("is not well-formed XML");
  if (read.hashlist_tags > read.entries.size()) return refuse("holds entries that cannot be read");
  // A chain that names nothing beside generations of ours is a first
  // history cut before its chain named the generation: settling takes those
  // back into it.
  if (read.entries.empty() && generation_files > 0 &&
      (*text != render_chain({}) || generation_files > own_generation_files(history)))
    return refuse("lists no generation, though the history holds generation files");
  return std::move(read.entries);
}

// The generation files in `history` and the greatest number among them.
std::pair<std::size_t, std::uint64_t> generation_files_in(const fs::path& history) {
  std::size_t count = 0;
  std::uint64_t greatest = 0;
  if (auto names = list_dir_sorted(history)) {
    for (const auto& n : *names)
      if (auto num = generation_number(n)) {
        ++count;
        greatest = std::max(greatest, *num);
      }
  }
  return {count, greatest};
}

}  // namespace

std::optional<std::string> history_folder_not_real(const fs::path& root) {
  const fs::path history = root / kHistoryFolder;
  struct stat st {};
  if (::lstat(history.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
  if (!S_ISLNK(st.st_mode)) return fmt::format("{} is not a folder", display_path(history));
  std::error_code ec;
  const fs::path to = fs::read_symlink(history, ec);
  return fmt::format("{} is a symbolic link{}, not a folder inside {}: no ASC MHL history is read or written "
                     "through it",
                     display_path(history), ec ? std::string() : fmt::format(" to {}", display_path(to)),
                     display_path(root));
}

std::optional<std::string> history_cannot_continue(const fs::path& root) {
  const fs::path history = root / kHistoryFolder;
  if (auto why = history_folder_not_real(root)) return why;
  std::error_code ec;
  if (fs::symlink_status(history, ec).type() == fs::file_type::not_found) return std::nullopt;
  auto continued = chain_to_continue(history, generation_files_in(history).first);
  if (!continued) return continued.error();
  return std::nullopt;
}

namespace {

std::string random_tag() {
  std::random_device rd;
  return fmt::format("{:08x}{:08x}", rd(), rd());
}

}  // namespace

std::expected<std::string, std::string> write_generation(
    const fs::path& root, HashAlgorithm algorithm, const GenerationFiles& files,
    const std::vector<std::string>& folders, std::string_view process, std::string_view author,
    std::string_view comment, const std::vector<std::string>& left_out) {
  return write_generation(root, algorithm, files, folders, process, author, comment, left_out, {});
}

namespace {

// Set when a first history built aside could not be put in place because
// another writer put one there first.
constexpr std::string_view kPlacedMeanwhile = "a history was put in place meanwhile";

std::expected<std::string, std::string> write_generation_once(
    const fs::path& root, HashAlgorithm algorithm, const GenerationFiles& files,
    const std::vector<std::string>& folders, std::string_view process, std::string_view author,
    std::string_view comment, const std::vector<std::string>& left_out, const GenerationBeneath& beneath);

}  // namespace

std::expected<std::string, std::string> write_generation(
    const fs::path& root, HashAlgorithm algorithm, const GenerationFiles& files,
    const std::vector<std::string>& folders, std::string_view process, std::string_view author,
    std::string_view comment, const std::vector<std::string>& left_out, const GenerationBeneath& beneath) {
  for (;;) {
    auto written = write_generation_once(root, algorithm, files, folders, process, author, comment, left_out,
                                         beneath);
    // A first history built aside, that another writer's came before
    // (one on another computer, which our lock does not reach): continued
    // in place.
    if (!written && written.error() == kPlacedMeanwhile) continue;
    return written;
  }
}

namespace {

std::expected<std::string, std::string> write_generation_once(
    const fs::path& root, HashAlgorithm algorithm, const GenerationFiles& files,
    const std::vector<std::string>& folders, std::string_view process, std::string_view author,
    std::string_view comment, const std::vector<std::string>& left_out, const GenerationBeneath& beneath) {
  auto refused = [](const std::string& why) {
    return std::unexpected(fmt::format("cannot add an ASC MHL generation: {}; nothing was changed", why));
  };

  // The chain is read, and the generation named and written, by one writer
  // at a time.
  std::error_code ec;
  if (!fs::exists(root, ec))
    if (auto made = make_dirs(root); !made) return std::unexpected(made.error());
  if (!xml_text_ok(generation_folder_name(root)))
    return std::unexpected(fmt::format(
        "cannot write an ASC MHL generation for {}: its name {} holds a character that XML cannot carry",
        display_path(root), shown(generation_folder_name(root))));
  HistoryLock lock;
  if (auto taken = lock.take(root); !taken) {
    if (!fs::is_directory(root / kHistoryFolder, ec)) return std::unexpected(taken.error());
    return refused(taken.error());
  }
  history_write_step("locked");

  // A folder without a history gets its first one whole, generation and
  // chain, in one step: built where no history looks and renamed into
  // place. Were it begun in place, a history folder that names nothing
  // would stand there until its generation did, a broken history to every
  // other tool. A stage not put in place goes with the write.
  HistoryStage stage;
  if (fs::symlink_status(root / kHistoryFolder, ec).type() == fs::file_type::not_found) {
    const fs::path place = first_history_place(root);
    auto made = HistoryStage::make(place);
    if (!made && place != root) made = HistoryStage::make(root);
    if (!made)
      return std::unexpected(
          fmt::format("cannot make folder {}: {}", display_path(root / kHistoryFolder), made.error()));
    stage = std::move(*made);
  }
  const fs::path history = stage ? stage.path() : root / kHistoryFolder;
  const fs::path chain = history / kChainFile;
  // Something in the way of the history folder is named as make_dirs names it.
  if (!stage)
    if (auto made = make_dirs(history); !made) return std::unexpected(made.error());

  // Earlier generations and their protection are never given up: a chain
  // that is there but cannot be read, or generation files without a chain,
  // stop the write instead of a new chain that names only the new
  // generation (the others would stop counting). The chain's bytes are
  // taken first: it is replaced only while it still holds them.
  auto chain_bytes = [&]() -> std::optional<std::string> {
    auto text = read_regular_file(chain, kChainReadLimit);
    if (!text) return std::nullopt;
    return std::move(*text);
  };
  std::optional<std::string> seen = chain_bytes();
  auto continued = chain_to_continue(history, generation_files_in(history).first);
  if (!continued) return refused(continued.error());
  std::vector<ChainEntry> entries = std::move(*continued);
  const auto found = generation_files_in(history);
  std::uint64_t greatest = found.second;
  for (const auto& e : entries) greatest = std::max<std::uint64_t>(greatest, e.sequence);
  if (greatest >= std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(fmt::format(
        "cannot add an ASC MHL generation to {}: no sequence number is left", display_path(history)));
  auto sequence = static_cast<std::uint32_t>(greatest + 1);

  LocalTime created = local_now();
  created.nanos = 0;
  const std::string hostname = host_name();
  std::string name = generation_file_name(sequence, root, created.secs);
  if (!xml_text_ok(name))
    return std::unexpected(fmt::format(
        "cannot write an ASC MHL generation for {}: its name {} holds a character that XML cannot carry",
        display_path(root), shown(name)));

  // The lists are judged, and their names, before anything is made.
  auto g = prepare_generation(root, algorithm, files, folders, left_out,
                              newest_ignore_patterns(history, entries), &beneath);
  if (!g) return std::unexpected(g.error());

  // A history folder that held no history yet starts with a chain that
  // names no generation, which every tool takes for no history; whatever it
  // held before stays where it is. (The lock begins it where the file
  // system can put it in place in one step.)
  if (!stage && !seen && found.first == 0) {
    if (auto w = write_chain(chain, {}); !w) return std::unexpected(w.error());
    seen = chain_bytes();
    history_write_step("chain begun");
  }

  // A generation never takes the place of a file already there, and a
  // failed write leaves no trace. It is written whole under a temporary name,
  // then the chain that is to name it is put beside the chain, flushed, and
  // only then does the generation take its name: a write cut before its
  // chain took its place leaves, beside a generation of ours that the chain
  // does not name, the chain that proves it this history's.
  const std::string tag = random_tag();
  const fs::path unnamed = history / fmt::format("{}.{}.tirndit-tmp", name, tag);
  const fs::path staged = history / fmt::format("{}.{}.tirndit-tmp", kChainFile, tag);
  std::string c4;
  auto written = write_unnamed_with(history / name, unnamed, [&](TextOut& file) {
    C4Out out(file);
    emit_generation(*g, root, algorithm, process, author, comment, created, hostname, out);
    c4 = out.c4();
  });
  if (!written) return std::unexpected(written.error());
  auto take_back = [&](std::string why) {
    std::error_code ignored;
    fs::remove(unnamed, ignored);
    fs::remove(history / name, ignored);
    fs::remove(staged, ignored);
    return std::unexpected(std::move(why));
  };
  auto stage_chain = [&]() {
    std::vector<ChainEntry> next = entries;
    next.push_back({sequence, name, c4});
    return write_chain(staged, std::move(next));
  };
  if (auto w = stage_chain(); !w) return take_back(w.error());
  if (int err = rename_to_free_name(unnamed, history / name); err != 0)
    return take_back(fmt::format("cannot write {}: {}", display_path(history / name), io_error_text(err)));
  if (auto synced = sync_folder(history); !synced) return take_back(synced.error());
  history_write_step("generation");

  // Another tool that does not take our lock may have added a generation
  // meanwhile: the chain is then read again and ours takes the next number,
  // so that neither is lost. The new chain waits beside the old one and
  // replaces it only while the old one is still the one read.
  for (int round = 0;; ++round) {
    if (round > 0)
      if (auto w = stage_chain(); !w) return take_back(w.error());
    if (chain_bytes() == seen) {
      if (writes_given_up())
        return take_back(fmt::format("cannot write {}: the job gave up on this drive", display_path(chain)));
      if (::rename(staged.c_str(), chain.c_str()) != 0)
        return take_back(fmt::format("cannot write {}: {}", display_path(chain), io_error_text(errno)));
      if (auto synced = sync_folder(history); !synced) return std::unexpected(synced.error());
      break;
    }
    if (round == 100)
      return take_back(fmt::format("cannot write {}: another program keeps changing it", display_path(chain)));
    seen = chain_bytes();
    auto again = chain_to_continue(history, generation_files_in(history).first);
    if (!again) return take_back(refused(again.error()).error());
    entries = std::move(*again);
    // A tool that takes every generation file in the folder may have named
    // ours already: the chain then holds it, under its number.
    const auto ours = std::find_if(entries.begin(), entries.end(), [&](const ChainEntry& e) {
      return chain_file_name(e.path) == std::optional<std::string_view>(name);
    });
    if (ours != entries.end()) {
      if (ours->c4 == c4) {
        fs::remove(staged, ec);
        break;
      }
      entries.erase(ours);
    }
    std::uint64_t top = 0;
    for (const auto& e : entries) top = std::max<std::uint64_t>(top, e.sequence);
    if (auto names = list_dir_sorted(history))
      for (const auto& n : *names)
        if (auto num = generation_number(n); num && n != name) top = std::max(top, *num);
    if (top >= std::numeric_limits<std::uint32_t>::max())
      return take_back(fmt::format(
          "cannot add an ASC MHL generation to {}: no sequence number is left", display_path(history)));
    if (top + 1 != sequence) {
      const auto renumbered = static_cast<std::uint32_t>(top + 1);
      const std::string renamed = generation_file_name(renumbered, root, created.secs);
      if (int err = rename_to_free_name(history / name, history / renamed); err != 0)
        return take_back(fmt::format("cannot write {}: {}", display_path(history / renamed), io_error_text(err)));
      sequence = renumbered;
      name = renamed;
    }
  }
  if (stage) {
    auto placed = stage.place(root);
    if (!placed) return std::unexpected(placed.error());
    if (!*placed) return std::unexpected(std::string(kPlacedMeanwhile));
  }
  history_write_step("chain");
  return name;
}

}  // namespace
}  // namespace tirn
