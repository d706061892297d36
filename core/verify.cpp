// Folder check and seal.
#include "verify.h"

#include <algorithm>
#include <bit>
#include <iterator>
#include <deque>
#include <limits>
#include <memory>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <system_error>

#include <fmt/format.h>
#include <dirent.h>
#include <sys/stat.h>

#include "channel.h"
#include "fsio.h"
#include "ignore.h"
#include "mhl_lock.h"
#include "util.h"
#include "verify_internal.h"
#include "watch.h"

namespace tirn {

namespace fs = std::filesystem;

namespace {

std::string mhl_read_error(std::string_view name) {
  return fmt::format("cannot read {} as an MHL", name);
}

// Entries of one history, their paths put under the history's folder.
void prefix_history_entries(const std::string& rel, ReferenceList files, ReferenceList& out) {
  out.append(std::move(files), rel);
}

ReferenceList slash_paths(ReferenceList files) {
  for (std::size_t i = 0; i < files.size(); ++i)
    if (files.path(i).find('\\') != std::string_view::npos) {
      std::string path(files.path(i));
      std::replace(path.begin(), path.end(), '\\', '/');
      files.set_path(i, path);
    }
  return files;
}

bool under_history(std::string_view path) {
  return path.starts_with("ascmhl/") || path.find("/ascmhl/") != std::string_view::npos;
}

bool is_mhl_listed_output(std::string_view path) {
  return path.ends_with("_tirndit.json") || path.ends_with("_report.txt") ||
         path.ends_with("_files.csv") || is_mhl_name(path);
}

double seconds_of(const struct stat& st) {
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

struct Source {
  ReferenceList entries;
  std::vector<std::string> folders;  // folders the histories list
  std::vector<HistoryIgnore> ignores;
  std::string label;
  bool in_place_allowed = false;
  // Some history lists a generation: one that lists folders only (or
  // nothing) still says what the folder holds.
  bool has_generation = false;
  // The algorithm of the folder's own history's directory hashes.
  std::optional<HashAlgorithm> tree_algorithm;
  // Histories further down that a history references and that are gone.
  std::vector<std::string> missing_histories;

  bool ignored(std::string_view path) const {
    return std::any_of(ignores.begin(), ignores.end(), [&](const HistoryIgnore& i) { return i.ignores(path); });
  }
};

}  // namespace

bool unsafe_reference_path(std::string_view path) {
  if (path.starts_with('/') || path.find('\0') != std::string_view::npos) return true;
  std::size_t start = 0;
  while (true) {
    auto slash = path.find('/', start);
    auto comp = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    if (comp == "..") return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

void find_histories(const fs::path& root, const std::string& rel, std::vector<std::string>& out) {
  find_histories(root, rel, out, nullptr);
}

namespace {

// The search of find_histories; `bare`, when given, also gets the folders
// whose history folder holds no chain.
void find_histories_in(const fs::path& root, const std::string& rel, std::vector<std::string>& out,
                       std::vector<std::pair<std::string, std::string>>* unlisted, std::vector<std::string>* bare);

}  // namespace

void find_histories(const fs::path& root, const std::string& rel, std::vector<std::string>& out,
                    std::vector<std::pair<std::string, std::string>>* unlisted) {
  find_histories_in(root, rel, out, unlisted, nullptr);
}

namespace {

void find_histories_in(const fs::path& root, const std::string& rel, std::vector<std::string>& out,
                       std::vector<std::pair<std::string, std::string>>* unlisted, std::vector<std::string>* bare) {
  const fs::path folder = rel.empty() ? root : root / rel;
  auto cannot_look = [&](const std::string& where, int err) {
    if (unlisted) unlisted->emplace_back(where, io_error_text(err));
  };
  std::error_code ec, bare_ec;
  // A history folder that is not there is no error: the search goes on.
  if (fs::exists(folder / kHistoryFolder / kChainFile, ec)) {
    out.push_back(rel);
  } else if (!ec && bare && fs::is_directory(folder / kHistoryFolder, bare_ec)) {
    bare->push_back(rel);
  } else if (ec) {
    // The chain cannot be looked for: the folder, or its history folder,
    // keeps it from us.
    const std::string history =
        rel.empty() ? std::string(kHistoryFolder) : fmt::format("{}/{}", rel, kHistoryFolder);
    std::error_code history_ec;
    const bool history_there = fs::exists(folder / kHistoryFolder, history_ec);
    cannot_look(history_there && !history_ec ? history : rel, ec.value());
    if (!history_there || history_ec) return;
  }
  auto names = try_list_dir(folder);
  note_drive_activity();
  if (!names) {
    cannot_look(rel, names.error().error);
    return;
  }
  for (const auto& entry : *names) {
    const std::string& name = entry.text;
    // A name that is not text cannot be part of a listed path. A hidden
    // folder (".proxy") is searched like any other: a history there is
    // part of the folder. The system's own folders (".Trashes",
    // ".Spotlight-V100") are no part of it, as the scan has it.
    if (name == kHistoryFolder || entry.raw != name || is_system_entry(name)) continue;
    // The listing tells folders from the rest where the file system says:
    // a card of many files is not looked at file by file.
    if (entry.type != DT_UNKNOWN && entry.type != DT_DIR) continue;
    std::string child = rel.empty() ? name : rel + "/" + name;
    auto status = fs::symlink_status(folder / name, ec);
    if (ec) {
      cannot_look(rel, ec.value());
      return;
    }
    if (status.type() == fs::file_type::directory) find_histories_in(root, child, out, unlisted, bare);
  }
}

}  // namespace

std::vector<std::string> generation_folders(const std::vector<std::string>& folders) {
  std::vector<std::string> out;
  for (const auto& f : folders)
    if (f != kHistoryFolder && !f.starts_with("ascmhl/") && !generation_ignores(f, true))
      out.push_back(f);
  return out;
}

// True when some component of the path is a system entry.
bool has_system_component(std::string_view path) {
  std::size_t start = 0;
  while (true) {
    auto slash = path.find('/', start);
    if (is_system_entry(path.substr(start, slash == std::string_view::npos ? path.npos : slash - start)))
      return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

namespace {

bool below_any(std::string_view path, const std::vector<std::string>& folders) {
  for (const auto& f : folders)
    if (path == f || (path.size() > f.size() && path.starts_with(f) && path[f.size()] == '/'))
      return true;
  return false;
}

}  // namespace

// What the folder holds but a generation does not list: system entries,
// links and special files, unfinished files of the system that `listed`
// does not take.
std::vector<std::string> unlisted_entries(const ScanResult& scan,
                                          const std::function<bool(const FileEntry&)>& listed) {
  std::vector<std::string> out = scan.skipped;
  out.insert(out.end(), scan.others.begin(), scan.others.end());
  for (const auto& f : scan.files)
    if (unlisted_file(f.path) && !(listed && listed(f))) out.emplace_back(f.path);
  return out;
}

bool unlisted_file(std::string_view path) { return !under_history(path) && generation_ignores(path, false); }

// The folders a generation lists: those of the scan, without the history
// folders and without names that are not UTF-8 (no list can carry them).
std::vector<std::string> listed_folders(const ScanResult& scan) {
  std::vector<std::string> out = generation_folders(scan.folders);
  if (!scan.unreadable.empty())
    std::erase_if(out, [&](const std::string& f) { return below_any(f, scan.unreadable); });
  return out;
}

namespace {

// The files of a check, one per path with its first expectation, and the
// further expectations of paths that several histories list.
struct Expectations {
  ReferenceList first;
  std::vector<std::pair<std::size_t, ReferenceFile>> more;  // (index into first, expectation)
};

// Groups the entries by path, keeping the order in which paths first came.
Expectations group_by_path(ReferenceList entries) {
  Expectations out;
  PathIndex index;
  auto path_of = [&](std::uint32_t i) { return out.first.path(i); };
  std::vector<std::pair<std::size_t, std::size_t>> repeats;  // (first index, entry index)
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (auto at = index.find(entries.path(i), path_of); at != PathIndex::kNone) {
      repeats.emplace_back(at, i);
      continue;
    }
    out.first.push_back(entries[i]);
    index.insert(static_cast<std::uint32_t>(out.first.size() - 1), path_of);
  }
  for (auto [at, i] : repeats) out.more.emplace_back(at, entries[i].owned());
  std::stable_sort(out.more.begin(), out.more.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

}  // namespace

FileLook look_at(const fs::path& file, std::vector<HashAlgorithm> algorithms,
                 const ByteCallback& progress) {
  FileLook look;
  look.algorithms = std::move(algorithms);
  note_drive_activity();
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    look.stat_error = errno;
    return look;
  }
  look.mtime = seconds_of(st);
  look.regular = S_ISREG(st.st_mode);
  look.folder = S_ISDIR(st.st_mode);
  if (look.regular)
    look.digests = hash_file(file, look.algorithms, [&progress](std::uint64_t n) {
      note_drive_activity();
      if (progress) progress(n);
    });
  return look;
}

namespace {

// The in-place generation of a check, kept beside the checked entries
// rather than as a copy of them: per entry what the check found, the
// entry's path and recorded digest read from the entry itself. Entries
// never judged (a path outside the folder) are not listed.
class CheckedFiles : public GenerationFiles {
 public:
  CheckedFiles(const ReferenceList& entries, bool starts_chain) : entries_(entries), starts_chain_(starts_chain) {}

  // Missing, unreadable or not a file: the recorded size and digest.
  void recorded(std::size_t i, double mtime, bool absent) {
    const RecordedSize size = entries_.recorded_size(i);
    add(i, size && *size > 0 ? static_cast<std::uint64_t>(*size) : 0, mtime, kNoDigest,
        starts_chain_ ? Action::original : Action::failed, absent);
  }
  void verified(std::size_t i, std::uint64_t bytes, double mtime) {
    add(i, bytes, mtime, kNoDigest, starts_chain_ ? Action::original : Action::verified, false);
  }
  // A size or digest that differs from the record: a generation that
  // begins a chain keeps the reference, a history the file as it is now.
  void changed(std::size_t i, std::uint64_t bytes, double mtime, const std::string& digest) {
    const ReferenceView e = entries_[i];
    if (starts_chain_) {
      add(i, e.size ? (*e.size > 0 ? static_cast<std::uint64_t>(*e.size) : 0) : bytes, mtime, kNoDigest,
          Action::original, false);
      return;
    }
    std::uint32_t d = kNoDigest;
    if (digest != e.digest) {
      d = static_cast<std::uint32_t>(digests_.size());
      digests_.push_back(digest);
    }
    add(i, bytes, mtime, d, Action::failed, false);
  }

  // Files listed after the checked ones (the folder's own reports).
  std::vector<HashEntry> extra;

  std::size_t size() const override { return found_.size() + extra.size(); }
  HashEntryRef at(std::size_t k) const override {
    if (k >= found_.size()) return HashEntryList(extra).at(k - found_.size());
    const Found& f = found_[k];
    if (f.digest != kNoDigest) return {entries_.path(f.entry), f.size, f.mtime, digests_[f.digest], action_text(f.action), f.absent};
    const ReferenceView e = entries_[f.entry];
    return {e.path, f.size, f.mtime, std::string(e.digest.view()), action_text(f.action), f.absent};
  }
  std::string_view path(std::size_t k) const override {
    return k < found_.size() ? entries_.path(found_[k].entry) : extra[k - found_.size()].path;
  }
  bool absent(std::size_t k) const override { return k < found_.size() ? found_[k].absent : extra[k - found_.size()].absent; }

 private:
  enum class Action : std::uint8_t { original, verified, failed };
  static constexpr std::uint32_t kNoDigest = ~std::uint32_t{0};
  static std::string_view action_text(Action a) {
    return a == Action::original ? "original" : a == Action::verified ? "verified" : "failed";
  }
  struct Found {
    std::uint32_t entry;
    std::uint32_t digest;  // into digests_, or kNoDigest for the entry's own
    std::uint64_t size;
    double mtime;
    Action action;
    bool absent;
  };
  void add(std::size_t i, std::uint64_t size, double mtime, std::uint32_t digest, Action action, bool absent) {
    found_.push_back({static_cast<std::uint32_t>(i), digest, size, mtime, action, absent});
  }

  const ReferenceList& entries_;
  bool starts_chain_;
  std::vector<Found> found_;
  std::vector<std::string> digests_;
};

}  // namespace

namespace {

// The paths each history's renames moved away, put under its folder: the
// history that renamed them, by position.
using RenamedAway = std::unordered_map<std::string, std::size_t>;
void add_renamed_away(RenamedAway& away, const std::string& rel, const MhlHistory& h, std::size_t k) {
  for (const auto& p : h.renamed_away) away.emplace(rel.empty() ? p : rel + "/" + p, k);
}
// True when another history than the k-th renamed `path` away.
bool renamed_by_another(const RenamedAway& away, const std::string& path, std::size_t k) {
  auto it = away.find(path);
  return it != away.end() && it->second != k;
}

}  // namespace

std::set<std::string> history_listed_system_entries(const fs::path& root, const ScanResult& scan) {
  std::set<std::string> out;
  std::vector<std::string> homes;
  std::error_code ec;
  for (const auto& f : scan.folders) {
    if (f != kHistoryFolder && !f.ends_with("/ascmhl")) continue;
    if (!fs::exists(root / f / kChainFile, ec)) continue;
    homes.push_back(f == kHistoryFolder ? std::string() : f.substr(0, f.size() - kHistoryFolder.size() - 1));
  }
  for (const auto& home : homes) {
    auto history = read_history(home.empty() ? root : root / home);
    if (!history || !*history) continue;
    for (std::size_t i = 0; i < (*history)->files.size(); ++i) {
      std::string path(home.empty() ? "" : home + "/");
      path += (*history)->files.path(i);
      if (!unsafe_reference_path(path) && has_system_component(path)) out.insert(std::move(path));
    }
  }
  return out;
}

std::expected<std::vector<FolderHistory>, std::string> histories_below(const fs::path& root) {
  std::vector<std::string> found;
  find_histories(root, "", found);
  std::vector<FolderHistory> out;
  RenamedAway away;
  for (auto& rel : found) {
    note_drive_activity();
    auto history = read_history(rel.empty() ? root : root / rel);
    if (!history) return std::unexpected(history.error());
    if (!*history) continue;
    add_renamed_away(away, rel, **history, out.size());
    // What the history's own ignore list leaves out is no part of it.
    drop_ignored(**history);
    auto missing = missing_referenced_histories(rel.empty() ? root : root / rel, **history, rel);
    FolderHistory h{std::move(rel), {}, {}, std::move((*history)->ignore), std::move(missing)};
    prefix_history_entries(h.folder, std::move((*history)->files), h.files);
    for (auto& f : (*history)->folders) h.folders.push_back(h.folder.empty() ? std::move(f) : h.folder + "/" + f);
    out.push_back(std::move(h));
  }
  // A rename that one history records moves the path away for the others.
  if (!away.empty())
    for (std::size_t k = 0; k < out.size(); ++k)
      out[k].files.erase_if([&](const ReferenceView& f) { return renamed_by_another(away, std::string(f.path), k); });
  return out;
}

// A seal or check of a history folder, or of anything inside one, would
// write a history into a history: refused, naming the folder to choose.
// The real path is judged: a link to a history folder is that folder.
std::optional<std::string> inside_history_folder(std::string_view what, const fs::path& root) {
  std::error_code ec;
  fs::path real = fs::canonical(root, ec);
  if (ec) real = root;
  fs::path above;
  for (const auto& part : real) {
    if (part == kHistoryFolder)
      return fmt::format("cannot {} {}: it is an ASC MHL history folder or lies inside one. Choose {} instead.",
                         what, display_path(root), display_path(above));
    above /= part;
  }
  return std::nullopt;
}

// The folders of `root` that hold a history folder, with or without a
// chain (one a first write of ours was cut in holds nothing else of ours),
// the root first.
std::vector<std::string> history_homes(const fs::path& root) {
  std::vector<std::string> found, bare;
  find_histories_in(root, "", found, nullptr, &bare);
  std::vector<std::string> out{std::string()};
  for (auto* list : {&found, &bare})
    for (auto& rel : *list)
      if (!rel.empty()) out.push_back(std::move(rel));
  return out;
}

// A history folder that is a link is neither read nor written through: it
// leads to another folder's history, or to the clips themselves.
std::optional<std::string> linked_history(std::string_view what, const fs::path& root,
                                          const std::vector<std::string>& homes) {
  for (const auto& rel : homes) {
    const fs::path folder = rel.empty() ? root : root / rel;
    struct stat st {};
    if (::lstat((folder / kHistoryFolder).c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return fmt::format("cannot {} {}: {}", what, display_path(root), *history_folder_not_real(folder));
  }
  return std::nullopt;
}

// The files that the report sets in `root` and in its folders with a
// history list (the card files of a roll), as paths from `root`: read once,
// when first asked about.
class RecordedPaths {
 public:
  RecordedPaths(fs::path root, std::vector<std::string> folders)
      : root_(std::move(root)), folders_(std::move(folders)) {}
  // Whether `rel` is such a file, or a folder above one.
  bool names(std::string_view rel) {
    if (!paths_) load();
    auto it = paths_->lower_bound(rel);
    if (it == paths_->end()) return false;
    if (*it == rel) return true;
    const std::string below = std::string(rel) + "/";
    it = paths_->lower_bound(below);
    return it != paths_->end() && it->starts_with(below);
  }

 private:
  void load() {
    paths_.emplace();
    for (const auto& rel : folders_) {
      const fs::path folder = rel.empty() ? root_ : root_ / rel;
      auto names = list_dir_names(folder, [](std::string_view n) { return is_record_name(n); });
      if (!names) continue;
      for (const auto& n : *names) {
        auto bytes = read_regular_file(folder / n.raw, kListReadLimit);
        if (!bytes) continue;
        auto files = read_record(*bytes);
        if (!files) continue;
        for (std::size_t i = 0; i < files->size(); ++i)
          paths_->insert(rel.empty() ? std::string(files->path(i)) : fmt::format("{}/{}", rel, files->path(i)));
      }
    }
  }

  fs::path root_;
  std::vector<std::string> folders_;
  std::optional<std::set<std::string, std::less<>>> paths_;
};

// What a cut write left in the histories a seal or check is about to read
// is finished or undone first, whatever the run then writes. What the
// folder's report sets list as card files is never taken for ours.
std::expected<void, std::string> settle_histories(const fs::path& root, const std::vector<std::string>& homes) {
  auto recorded = std::make_shared<RecordedPaths>(root, homes);
  for (const auto& rel : homes) {
    RecordedFiles of_home = [recorded, rel](std::string_view p) {
      return recorded->names(rel.empty() ? std::string(p) : rel + "/" + std::string(p));
    };
    if (auto settled = settle_history(rel.empty() ? root : root / rel, of_home); !settled) return settled;
  }
  return {};
}

std::string unmatched_text(std::uint64_t unmatched) {
  return fmt::format("{} {} the folder's ASC MHL history", unmatched,
                     unmatched == 1 ? "file no longer matches" : "files no longer match");
}

std::string gone_histories_text(std::uint64_t gone) {
  return fmt::format("{} ASC MHL {} further down {} gone", gone, gone == 1 ? "history" : "histories",
                     gone == 1 ? "is" : "are");
}

namespace {

// The folder's ASC MHL histories, the one at its top and those of folders
// inside it, as one list. Fails with the first history that cannot be read.
std::expected<Source, std::string> source_from_histories(const fs::path& root,
                                                         const std::vector<std::string>& histories) {
  Source src;
  std::string newest;
  RenamedAway away;
  std::vector<std::size_t> from;  // per entry, the history it came from
  std::size_t read_count = 0;
  for (const auto& rel : histories) {
    note_drive_activity();
    auto history = read_history(rel.empty() ? root : root / rel);
    if (!history) return std::unexpected(history.error());
    if (!*history) {
      // A chain that names nothing readable is named as such, not taken
      // for a history without files.
      if (auto why = history_cannot_continue(rel.empty() ? root : root / rel))
        return std::unexpected(why->starts_with("the chain ") ? "the ASC MHL " + why->substr(4) : *why);
      continue;
    }
    const std::size_t k = read_count++;
    add_renamed_away(away, rel, **history, k);
    src.has_generation = true;
    for (auto& line : missing_referenced_histories(rel.empty() ? root : root / rel, **history, rel))
      src.missing_histories.push_back(std::move(line));
    // What the history's own ignore list leaves out is no part of it.
    MhlHistory& h = **history;
    drop_ignored(h);
    if (!h.ignore.empty()) {
      auto list = std::make_shared<const IgnoreList>(h.ignore);
      if (!list->empty()) src.ignores.push_back({rel, std::move(list)});
    }
    for (auto& f : h.folders) src.folders.push_back(rel.empty() ? std::move(f) : rel + "/" + f);
    prefix_history_entries(rel, std::move(h.files), src.entries);
    from.resize(src.entries.size(), k);
    if (rel.empty()) {
      newest = (*history)->newest;
      src.tree_algorithm = (*history)->tree_algorithm;
    }
    else if (histories.size() == 1) newest = rel + "/ascmhl/" + (*history)->newest;
  }
  // A rename that one history records moves the path away for the others.
  if (!away.empty()) {
    ReferenceList kept;
    for (std::size_t i = 0; i < src.entries.size(); ++i)
      if (!renamed_by_another(away, std::string(src.entries.path(i)), from[i])) kept.push_back(src.entries[i]);
    src.entries = std::move(kept);
  }
  if (histories.size() == 1) {
    src.label = fmt::format("its ASC MHL history (newest {})", newest);
    src.in_place_allowed = histories.front().empty();
  } else {
    src.label = fmt::format("{} ASC MHL histories", histories.size());
  }
  return src;
}

// Without a history: the newest JSON record of this system, else the newest
// classic MHL list, in the folder's top level.
std::expected<Source, std::string> source_from_files(const fs::path& root, const std::vector<std::string>& names) {
  Source src;
  const std::string* record = nullptr;
  const std::string* classic = nullptr;
  for (const auto& n : names) {
    if (is_record_name(n) && (!record || n > *record)) record = &n;
    if (is_mhl_name(n) && (!classic || n > *classic)) classic = &n;
  }
  if (record) {
    auto read = read_record_file(root / *record);
    if (!read) return std::unexpected(fmt::format("cannot read {}: {}", *record, read.error()));
    std::optional<ReferenceList>& files = *read;
    if (!files) return std::unexpected(fmt::format("cannot read {}", *record));
    src.entries = std::move(*files);
    src.label = *record;
    src.in_place_allowed = true;
    return src;
  }
  if (classic) {
    auto bytes = read_regular_file(root / *classic, kListReadLimit);
    if (!bytes) return std::unexpected(fmt::format("cannot read {}: {}", *classic, bytes.error()));
    auto files = read_classic_mhl(*bytes);
    if (!files || files->empty()) return std::unexpected(mhl_read_error(*classic));
    src.entries = slash_paths(std::move(*files));
    src.label = fmt::format("{} (classic MHL)", *classic);
    src.in_place_allowed = true;
    return src;
  }
  if (history_without_chain(root))
    return std::unexpected(fmt::format(
        "the ascmhl folder in {} holds generations but no chain file ({}), so they cannot be "
        "proved; there is no .mhl and no *_tirndit.json either. Nothing to verify against.",
        display_path(root), kChainFile));
  std::error_code ec;
  if (fs::symlink_status(root / kHistoryFolder, ec).type() == fs::file_type::directory)
    return std::unexpected(fmt::format(
        "the ascmhl folder in {} holds no ASC MHL generation, and there is no .mhl and no *_tirndit.json "
        "either. Nothing to verify against.",
        display_path(root)));
  return std::unexpected(
      fmt::format("no ascmhl folder, no .mhl and no *_tirndit.json in {}. Nothing to verify against.",
                  display_path(root)));
}

// Reads every listed file and judges it against its expectations, in list
// order, into the check's problems and its generation.
class FileChecks {
 public:
  FileChecks(const fs::path& root, const Expectations& expect, CheckedFiles& generation,
             std::vector<std::string>& problems, Progress& progress)
      : root_(root), entries_(expect.first), more_(expect.more), next_more_(more_.begin()),
        generation_(generation), problems_(problems), progress_(progress) {}

  // Small files are read in batches, a few at once, and judged in list order; a large
  // file, or one whose size the list does not give, is read alone.
  void run() {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      // A check given up on (its drive silent, or a stop) reads no more.
      if (drive_work_given_up()) return;
      const ReferenceView e = entries_[i];
      auto all = expectations_of(i);
      // Paths come from a file that travelled with the folder: anything that
      // would lead outside it is reported and never opened.
      if (unsafe_reference_path(e.path)) {
        judge_all_started();
        progress_.set_file(std::string(e.path));
        problems_.push_back(fmt::format("outside the folder: {}", e.path));
        continue;
      }
      std::vector<HashAlgorithm> algorithms;
      for (const ReferenceView& r : all)
        if (std::find(algorithms.begin(), algorithms.end(), r.algorithm) == algorithms.end())
          algorithms.push_back(r.algorithm);
      fs::path file = e.path.empty() ? root_ : root_ / e.path;
      if (e.size && *e.size >= 0 && static_cast<std::uint64_t>(*e.size) <= kSmallFileSize) {
        waiting_.push_back({i, std::move(all)});
        bool batch_full = batches_.add(i, static_cast<std::uint64_t>(*e.size),
                                       watched([file = std::move(file), algorithms = std::move(algorithms)]() mutable {
                                         return look_at(file, std::move(algorithms), {});
                                       }));
        if (batch_full) {
          if (batches_.full()) judge_next();
          batches_.launch();
        }
      } else {
        judge_all_started();
        progress_.set_file(std::string(e.path));
        auto look = look_at(file, std::move(algorithms), [this](std::uint64_t n) { progress_.add(n); });
        judge(i, all, look, true);
      }
    }
    judge_all_started();
  }

 private:
  struct Pending {
    std::size_t index;
    std::vector<ReferenceView> all;
  };

  // The expectations of entry i: its own, then those of the other
  // histories that list the same path.
  std::vector<ReferenceView> expectations_of(std::size_t i) {
    std::vector<ReferenceView> all{entries_[i]};
    for (; next_more_ != more_.end() && next_more_->first == i; ++next_more_) all.emplace_back(next_more_->second);
    return all;
  }

  // Judges the oldest batch of small files; a file it did not read (it
  // never stops early here) is read now.
  void judge_next() {
    auto done = batches_.next();
    for (auto& [i, look] : done.read) {
      judge(waiting_.front().index, waiting_.front().all, look, false);
      waiting_.pop_front();
    }
    for (std::size_t k = 0; k < done.unread.size(); ++k) {
      const Pending& p = waiting_.front();
      const std::string_view path = entries_.path(p.index);
      std::vector<HashAlgorithm> algorithms;
      for (const ReferenceView& r : p.all)
        if (std::find(algorithms.begin(), algorithms.end(), r.algorithm) == algorithms.end())
          algorithms.push_back(r.algorithm);
      judge(p.index, p.all, look_at(path.empty() ? root_ : root_ / path, std::move(algorithms), {}), false);
      waiting_.pop_front();
    }
  }
  void judge_all_started() {
    while (!batches_.empty()) judge_next();
  }

  // Judges one entry from what the read found.
  void judge(std::size_t i, const std::vector<ReferenceView>& all, const FileLook& look, bool counted) {
    const ReferenceView& e = all.front();
    progress_.set_file(std::string(e.path));
    if (look.stat_error != 0) {
      if (look.stat_error == ENOENT || look.stat_error == ENOTDIR) {
        problems_.push_back(fmt::format("missing: {}", e.path));
        generation_.recorded(i, 0, true);
      } else {
        problems_.push_back(fmt::format("read error: {}: {}", e.path, io_error_text(look.stat_error)));
        generation_.recorded(i, 0, false);
      }
      return;
    }
    // Only regular files are opened: a FIFO or a device would hold the
    // check forever.
    if (!look.regular) {
      problems_.push_back(
          fmt::format("read error: {}: {}", e.path, look.folder ? "Is a directory" : "not a regular file"));
      generation_.recorded(i, look.mtime, false);
      return;
    }
    if (!look.digests) {
      problems_.push_back(fmt::format("read error: {}: {}", e.path, look.digests.error()));
      generation_.recorded(i, look.mtime, false);
      return;
    }
    const auto n = look.digests->bytes;
    if (!counted) progress_.add(n);
    auto digest_in = [&](HashAlgorithm a) -> const std::string& {
      auto at = std::find(look.algorithms.begin(), look.algorithms.end(), a) - look.algorithms.begin();
      return look.digests->digests[static_cast<std::size_t>(at)];
    };
    std::optional<std::string> problem;
    // As in mismatch(): failed-only entries count only when nothing else does.
    const bool proven =
        std::any_of(all.begin(), all.end(), [](const ReferenceView& r) { return !r.failed_only; });
    for (const ReferenceView& r : all) {
      if (r.failed_only && proven) continue;
      if (r.size && (*r.size < 0 || static_cast<std::uint64_t>(*r.size) != n))
        problem = fmt::format("size changed: {} ({}, was {})", e.path, n, *r.size);
      else if (r.failed_only)
        problem = fmt::format("no verified digest on record: {}", e.path);
      else if (digest_in(r.algorithm) != r.digest)
        problem = fmt::format("hash changed: {}", e.path);
      if (problem) break;
    }
    if (!problem) {
      generation_.verified(i, n, look.mtime);
    } else {
      problems_.push_back(std::move(*problem));
      generation_.changed(i, n, look.mtime, digest_in(e.algorithm));
    }
  }

  const fs::path& root_;
  const ReferenceList& entries_;
  const std::vector<std::pair<std::size_t, ReferenceFile>>& more_;
  std::vector<std::pair<std::size_t, ReferenceFile>>::const_iterator next_more_;
  CheckedFiles& generation_;
  std::vector<std::string>& problems_;
  Progress& progress_;
  std::deque<Pending> waiting_;
  BatchReads<FileLook> batches_{kSmallFileReaders, kSmallFileBatchFiles, kSmallFileBatchBytes};
};

// The folder listed once more, each file judged as the walk finds it: what
// the record does not list, the system's own records and reports (not in
// the record, but hashed for the generation), and the system's unfinished
// files (never listed).
struct SecondListing {
  std::expected<ScanResult, std::string> scan = std::unexpected(std::string());
  std::vector<FileEntry> own_outputs;
  TextPool own_output_paths;  // the bytes of the paths of `own_outputs`
  std::vector<std::string> ignored;
  std::vector<std::string> extra;  // count only when the whole folder could be listed
  bool whole() const { return scan && scan->unlisted.empty(); }
};

// The folders a check could not list, each named once, in the order met.
class Unlisted {
 public:
  explicit Unlisted(const fs::path& root) : root_(root) {}
  // Appends the problem line of each folder not named before to `problems`.
  void add(const std::vector<std::pair<std::string, std::string>>& folders, std::vector<std::string>& problems) {
    for (const auto& [rel, cause] : folders)
      if (seen_.insert(rel).second) {
        lines_.push_back(fmt::format("cannot list {}: {}", rel.empty() ? display_path(root_) : rel, cause));
        problems.push_back(lines_.back());
      }
  }
  bool empty() const { return lines_.empty(); }

 private:
  const fs::path& root_;
  std::set<std::string> seen_;
  std::vector<std::string> lines_;
};

SecondListing list_again(const fs::path& root, const ReferenceList& entries, const std::set<std::string>& keep,
                         const Source& src) {
  PathIndex listed;
  auto path_of = [&](std::uint32_t i) { return entries.path(i); };
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (listed.find(entries.path(i), path_of) == PathIndex::kNone) listed.insert(static_cast<std::uint32_t>(i), path_of);
  SecondListing out;
  out.scan = scan_folder_past_unlisted(root, &keep, [&](FileEntry f) {
    note_drive_activity();
    // A file the record lists is held against it whatever its name.
    if (listed.find(f.path, path_of) != PathIndex::kNone || under_history(f.path)) return;
    if (generation_ignores(f.path, false)) {
      out.ignored.emplace_back(f.path);
      return;
    }
    if (src.ignored(f.path)) {
      out.ignored.emplace_back(f.path);
      return;
    }
    if (is_mhl_listed_output(f.path)) {
      f.path = out.own_output_paths.hold(f.path);
      out.own_outputs.push_back(f);
    }
    else out.extra.push_back(fmt::format("not in the record: {}", f.path));
  });
  return out;
}

// The check's own generation in the folder's history: every file it read,
// then the system's own outputs, hashed now.
void write_check_generation(const fs::path& root, HashAlgorithm algorithm, CheckedFiles& generation,
                            SecondListing& again, std::vector<std::string>& problems) {
  for (const FileEntry& f : again.own_outputs) {
    auto digest = hash_file(root / f.path, algorithm, {});
    if (!digest) {
      problems.push_back(fmt::format("read error: {}: {}", f.path, digest.error()));
      continue;
    }
    generation.extra.push_back({std::string(f.path), digest->bytes,
                                static_cast<double>(f.mtime_secs) + static_cast<double>(f.mtime_nanos) / 1e9,
                                digest->digest, "original"});
  }
  std::string comment = problems.empty() ? std::string("verified by tirn-dit")
                                         : fmt::format("tirn-dit verify found {} problem(s)", problems.size());
  auto unlisted = unlisted_entries(*again.scan);
  unlisted.insert(unlisted.end(), again.ignored.begin(), again.ignored.end());
  auto written = write_generation(root, algorithm, generation, listed_folders(*again.scan), "in-place",
                                  user_name(), comment, unlisted);
  if (!written) problems.push_back(fmt::format("could not write the verify generation: {}", written.error()));
}

void log_check(const FolderCheck& result, Ui& sink) {
  const auto& problems = result.problems;
  if (problems.empty()) {
    sink.log(Style::good, "PASS: every file matches.");
    return;
  }
  sink.log(Style::bad, fmt::format("FAIL: {} problem(s)", problems.size()));
  for (std::size_t i = 0; i < problems.size() && i < 100; ++i)
    sink.log(Style::plain, fmt::format("  {}", problems[i]));
  if (problems.size() > 100) sink.log(Style::plain, fmt::format("  ... and {} more", problems.size() - 100));
}

}  // namespace

std::expected<fs::path, std::string> folder_to_judge(std::string_view what, std::string_view path) {
  fs::path root = absolute_path(path);
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return std::unexpected(fmt::format("{} is not a folder", path));
  if (auto refused = inside_history_folder(what, root)) return std::unexpected(*refused);
  const std::vector<std::string> homes = history_homes(root);
  if (auto refused = linked_history(what, root, homes)) return std::unexpected(*refused);
  if (auto settled = settle_histories(root, homes); !settled) return std::unexpected(settled.error());
  return root;
}

namespace {

// The check itself, on the thread of the watched work that verify_folder
// runs.
std::expected<FolderCheck, std::string> check_folder(std::string_view path, bool write_in_place,
                                                     const UiRef& sink) {
  HistoryWaitNotice notice([&](const std::string& line) { sink->log(Style::warn, line); });
  auto folder = folder_to_judge("check", path);
  if (!folder) return std::unexpected(folder.error());
  const fs::path root = std::move(*folder);
  std::error_code ec;

  // What the folder is held against. A folder the search cannot look into
  // may hold a history that is then never read: the check fails, whatever
  // else it finds.
  std::vector<std::string> histories;
  std::vector<std::pair<std::string, std::string>> not_searched;
  find_histories(root, "", histories, &not_searched);
  Unlisted unlisted(root);
  std::vector<std::string> problems;
  unlisted.add(not_searched, problems);
  auto fail_unlisted = [&](std::vector<std::string> more) {
    problems.insert(problems.end(), more.begin(), more.end());
    FolderCheck result{problems, "", 0, 0, true};
    if (problems.size() == 1) sink->log(Style::bad, fmt::format("FAIL: {}", problems.front()));
    else log_check(result, *sink);
    return result;
  };
  bool from_history = !histories.empty();
  std::expected<Source, std::string> found;
  if (from_history) {
    found = source_from_histories(root, histories);
    if (!found) return fail_unlisted({found.error()});
  }
  // A history begun whose chain names no generation yet is no history.
  if (from_history && !found->has_generation && found->entries.empty()) from_history = false;
  if (!from_history) {
    found = source_from_files(root, list_dir_sorted(root).value_or(std::vector<std::string>{}));
    if (!found && !unlisted.empty()) return fail_unlisted({});
    if (!found) return std::unexpected(found.error());
  }
  Source& src = *found;
  // A history further down that a history references is gone: what it
  // listed is no longer known.
  problems.insert(problems.end(), src.missing_histories.begin(), src.missing_histories.end());
  if (src.entries.empty() && !src.has_generation && !unlisted.empty()) return fail_unlisted({});
  if (src.entries.empty() && !src.has_generation)
    return std::unexpected(fmt::format("the record in {} lists no files", display_path(root)));

  // What other tools' histories list although the scan leaves it out (a
  // "desktop.ini" another tool hashed) is part of the folder too.
  std::set<std::string> keep;
  for (std::size_t i = 0; i < src.entries.size(); ++i)
    if (const std::string_view path = src.entries.path(i); !unsafe_reference_path(path) && has_system_component(path))
      keep.emplace(path);

  // Several histories may list the same file: it is read once and held
  // against each of them.
  Expectations expect = histories.size() > 1 ? group_by_path(std::move(src.entries))
                                             : Expectations{std::move(src.entries), {}};
  const ReferenceList& entries = expect.first;

  std::uint64_t total = 0;
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (const RecordedSize size = entries.recorded_size(i); size && *size > 0) total += static_cast<std::uint64_t>(*size);
  const std::int64_t total_signed =
      static_cast<std::int64_t>(std::min<std::uint64_t>(total, std::numeric_limits<std::int64_t>::max()));
  sink->log(Style::plain, fmt::format("Verifying {}: {} files, {} against {}", generation_folder_name(root),
                                      entries.size(), human_size(total_signed), src.label));

  // Every listed file, read and judged. A generation that begins a chain
  // holds the reference of every file it lists as "original": the digest
  // the file was checked against, so that a file missing or changed now can
  // pass once it is put back.
  Progress progress(sink);
  progress.start_phase("verify", total_signed);
  CheckedFiles generation(entries, /*starts_chain=*/!from_history);
  FileChecks(root, expect, generation, problems, progress).run();
  progress.finish();
  if (drive_work_given_up()) return std::unexpected(std::string("given up"));

  // Folders the histories list are there, or missing like a file.
  for (const auto& d : src.folders) {
    if (unsafe_reference_path(d) || d.empty()) continue;
    std::error_code dir_ec;
    if (!fs::is_directory(root / d, dir_ec)) problems.push_back(fmt::format("missing: {}", d));
  }

  // A generation in a history folder that its chain does not name and that
  // no record of ours proves part of the history is named, and the files
  // are held against it too, as other tools hold them.
  if (from_history) {
    const UnnamedGenerations unnamed = judge_unnamed_generations(root, histories, entries);
    for (const auto& note : unnamed.notes) sink->log(Style::warn, note);
    problems.insert(problems.end(), unnamed.problems.begin(), unnamed.problems.end());
  }

  // Every folder the second listing cannot list is a problem too; what is
  // extra, and the check's generation, need the whole folder listed.
  SecondListing again = list_again(root, entries, keep, src);
  if (again.scan) unlisted.add(again.scan->unlisted, problems);
  if (again.whole()) {
    problems.insert(problems.end(), again.extra.begin(), again.extra.end());
    // A history of folders only goes on in the algorithm of its folders.
    const HashAlgorithm algorithm =
        entries.empty() ? src.tree_algorithm.value_or(kDefaultAlgorithm) : entries.algorithm(0);
    bool one_algorithm = true;
    for (std::size_t i = 0; i < entries.size() && one_algorithm; ++i) one_algorithm = entries.algorithm(i) == algorithm;
    if (write_in_place && src.in_place_allowed && unlisted.empty() && fs::exists(root / kHistoryFolder, ec) &&
        one_algorithm && begin_drive_writes())
      write_check_generation(root, algorithm, generation, again, problems);
  }

  FolderCheck result{problems, src.label, entries.size(), total, !problems.empty()};
  log_check(result, *sink);
  return result;
}

}  // namespace

std::string given_up_text(std::string_view what, std::string_view path, DriveWait end, std::uint64_t stall) {
  const fs::path folder = absolute_path(path);
  switch (end) {
    case DriveWait::answered:
    case DriveWait::closed: break;
    case DriveWait::stopped:
      return fmt::format("stopped before the {} of {} ended; nothing was written", what, display_path(folder));
    case DriveWait::no_answer: {
      const std::string name = drive_name_of(folder);
      return fmt::format("{} stopped responding for {}s during the {} of {}. Disconnected or failing?",
                         name.empty() ? std::string("the drive") : "drive " + name, stall, what,
                         display_path(folder));
    }
  }
  return fmt::format("the {} of {} ended without an answer", what, display_path(folder));
}

std::expected<FolderCheck, std::string> verify_folder(std::string_view path, bool write_in_place,
                                                      const UiRef& sink) {
  auto check = [write_in_place](const std::string& folder, const UiRef& voice) {
    return check_folder(folder, write_in_place, voice);
  };
  return run_folder_job<FolderCheck>("check", path, sink, check);
}

}  // namespace tirn
