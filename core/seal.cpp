// The seal: a folder's files hashed into a new generation of its history,
// each file a history already lists held against what it recorded.
#include "verify.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <system_error>

#include <fmt/format.h>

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

// One file the seal's scan found. Its path is held once: a path a history
// lists views that history's copy, any other the seal's own pool. 40 bytes
// a file, where a FileEntry takes 64 and its path an allocation of its own.
struct ScannedFile {
  std::string_view path;
  std::int64_t size = 0;
  std::int64_t mtime_secs = 0;
  std::int32_t mtime_nanos = 0;
};

// The files of a seal: the scan's files that a generation lists, by
// position, with their digests as bytes and the bytes read.
class SealedFiles : public GenerationFiles {
 public:
  SealedFiles(const std::vector<ScannedFile>& scanned, HashAlgorithm algorithm,
              const std::function<bool(std::string_view)>& sealed)
      : scanned_(scanned) {
    for (std::size_t i = 0; i < scanned.size(); ++i)
      if (sealed(scanned[i].path)) sealed_.push_back(static_cast<std::uint32_t>(i));
    digests_ = DigestList(algorithm, sealed_.size());
    failed_.resize(sealed_.size());
    verified_.resize(sealed_.size());
  }
  const ScannedFile& file(std::size_t k) const { return scanned_[sealed_[k]]; }
  // `action`: "original" for a file no history lists, else "verified" or
  // "failed" as it held against it.
  void hashed(std::size_t k, const std::string& digest, std::uint64_t bytes, std::string_view action) {
    digests_.set(k, digest);
    if (bytes != static_cast<std::uint64_t>(file(k).size)) other_bytes_[static_cast<std::uint32_t>(k)] = bytes;
    else other_bytes_.erase(static_cast<std::uint32_t>(k));
    failed_[k] = action == "failed";
    verified_[k] = action == "verified";
  }

  std::size_t size() const override { return sealed_.size(); }
  HashEntryRef at(std::size_t k) const override {
    const ScannedFile& f = file(k);
    auto other = other_bytes_.find(static_cast<std::uint32_t>(k));
    const std::uint64_t bytes = other == other_bytes_.end() ? static_cast<std::uint64_t>(f.size) : other->second;
    return {f.path, bytes, static_cast<double>(f.mtime_secs) + static_cast<double>(f.mtime_nanos) / 1e9,
            digests_.text(k), failed_[k] ? "failed" : verified_[k] ? "verified" : "original", false};
  }
  std::string_view path(std::size_t k) const override { return file(k).path; }
  bool absent(std::size_t) const override { return false; }

 private:
  const std::vector<ScannedFile>& scanned_;
  std::vector<std::uint32_t> sealed_;
  DigestList digests_;
  // The bytes read of a file whose size is no longer the listed one; the
  // others read as listed, so a million files keep no table of sizes.
  std::unordered_map<std::uint32_t, std::uint64_t> other_bytes_;
  std::vector<bool> failed_;
  std::vector<bool> verified_;
};

}  // namespace

namespace {

// What a folder's histories expect of it, by path: the expectations of
// each listed file, and the listed paths in the order the histories give
// them. Paths that would lead outside the folder are left out: they are
// never opened, and no scan can find them.
struct HeldAgainst {
  static constexpr std::uint32_t kNone = PathIndex::kNone;
  // Every listed file, history by history. A folder of a million files is
  // held against a million expectations: each path is kept once, here, and
  // found by its hash.
  ReferenceList refs;
  // Per entry of `refs`: the next entry of the same path (kNone after the
  // last), and whether the history nearest above the path lists it.
  std::vector<std::uint32_t> next;
  std::vector<bool> own_ref;
  // The first entry in `refs` of each listed path.
  PathIndex by_path;
  std::vector<std::uint32_t> order;  // the first entry of each path, in the order listed
  std::unordered_set<std::string> homes;  // the folders that hold the histories
  std::set<std::string> keep;  // listed system entries, which the scan then takes in
  std::vector<std::string> folders;  // listed folders
  std::vector<HistoryIgnore> ignores;  // what each history says is no part of it

  bool ignored(std::string_view path) const {
    return std::any_of(ignores.begin(), ignores.end(), [&](const HistoryIgnore& i) { return i.ignores(path); });
  }
  // The first entry of a listed path in `refs`.
  std::optional<std::uint32_t> find(std::string_view path) const {
    const std::uint32_t i = by_path.find(path, [&](std::uint32_t k) { return refs.path(k); });
    if (i == kNone) return std::nullopt;
    return i;
  }
  // Makes entry `i` the first of its path, which `find` does not know yet.
  void index_first(std::uint32_t i) {
    by_path.insert(i, [&](std::uint32_t k) { return refs.path(k); });
  }
  bool lists(std::string_view path) const { return find(path).has_value(); }
  // Whether the history nearest above the path of entry `first` lists it.
  bool own(std::uint32_t first) const {
    for (std::uint32_t i = first; i != kNone; i = next[i])
      if (own_ref[i]) return true;
    return false;
  }
};

// The folder of the history nearest above a path among `homes` (the
// empty text for the root's own).
std::string_view nearest_home(std::string_view path, const std::unordered_set<std::string>& homes) {
  while (true) {
    auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return {};
    path = path.substr(0, slash);
    if (homes.contains(std::string(path))) return path;
  }
}

HeldAgainst held_against(std::vector<FolderHistory> histories) {
  HeldAgainst out;
  for (const auto& h : histories) out.homes.insert(h.folder);
  std::size_t total = 0;
  for (const auto& h : histories) total += h.files.size();
  out.own_ref.reserve(total);
  for (auto& h : histories) {
    if (!h.ignore.empty()) {
      auto list = std::make_shared<const IgnoreList>(h.ignore);
      if (!list->empty()) out.ignores.push_back({h.folder, std::move(list)});
    }
    out.folders.insert(out.folders.end(), h.folders.begin(), h.folders.end());
    for (std::size_t i = 0; i < h.files.size(); ++i)
      out.own_ref.push_back(nearest_home(h.files.path(i), out.homes) == h.folder);
    // Each history's list is moved over and let go at once, so that no
    // list is ever held twice.
    out.refs.append(std::move(h.files));
  }
  // Entries are numbered in 32 bits: no list of 4 billion files is read
  // (a generation that size is refused long before).
  const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(out.refs.size(), HeldAgainst::kNone));
  out.next.assign(count, HeldAgainst::kNone);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::string_view path = out.refs.path(i);
    if (unsafe_reference_path(path)) continue;
    if (has_system_component(path)) out.keep.emplace(path);
    if (auto first = out.find(path)) {
      std::uint32_t last = *first;
      while (out.next[last] != HeldAgainst::kNone) last = out.next[last];
      out.next[last] = i;
    } else {
      out.index_first(i);
      out.order.push_back(i);
    }
  }
  return out;
}

// The first way a file read as `look` (in `algorithms`) differs from the
// expectations of its path, as a check names it; none when it matches. A
// history that lists the path only as failed proves nothing, and the size
// it records is the one the file had when it failed: when another history
// gives the path a digest, that one alone is held against the file.
std::optional<std::string> mismatch(std::string_view path, const HeldAgainst& expect, std::uint32_t first,
                                    const std::vector<HashAlgorithm>& algorithms, const FileDigests& read) {
  bool proven = false;
  for (std::uint32_t i = first; i != HeldAgainst::kNone && !proven; i = expect.next[i])
    proven = !expect.refs[i].failed_only;
  for (std::uint32_t i = first; i != HeldAgainst::kNone; i = expect.next[i]) {
    const ReferenceView r = expect.refs[i];
    if (r.failed_only && proven) continue;
    if (r.size && (*r.size < 0 || static_cast<std::uint64_t>(*r.size) != read.bytes))
      return fmt::format("size changed: {} ({}, was {})", path, read.bytes, *r.size);
    if (r.failed_only) return fmt::format("no verified digest on record: {}", path);
    auto at = std::find(algorithms.begin(), algorithms.end(), r.algorithm) - algorithms.begin();
    if (read.digests[static_cast<std::size_t>(at)] != r.digest) return fmt::format("hash changed: {}", path);
  }
  return std::nullopt;
}

}  // namespace

namespace {

// The seal itself, on the thread of the watched work that seal_folder runs.
std::expected<Sealed, std::string> seal_here(std::string_view path, HashAlgorithm algorithm, const UiRef& sink) {
  HistoryWaitNotice notice([&](const std::string& line) { sink->log(Style::warn, line); });
  auto folder = folder_to_judge("seal", path);
  if (!folder) return std::unexpected(folder.error());
  const fs::path root = std::move(*folder);
  std::error_code ec;
  // A folder that has a history already is held against it, as a check
  // would; one that cannot be proved is not sealed over.
  auto histories = histories_below(root);
  if (!histories) return std::unexpected(histories.error());
  // A history further down that is referenced but gone is named before
  // the files that no longer match; its files are sealed as new ones.
  std::vector<std::string> gone;
  for (const auto& h : *histories) gone.insert(gone.end(), h.missing.begin(), h.missing.end());
  std::vector<std::string> unmatched;
  HeldAgainst expect = held_against(std::move(*histories));
  // The list of files is given room for what the histories list and some
  // more, so that a folder of a million files is not listed by doubling
  // (the old and the new room live at once, beside the histories' lists).
  std::vector<ScannedFile> listed;
  listed.reserve(expect.order.size() + expect.order.size() / 8 + 64);
  TextPool own_paths;
  auto scan = scan_folder(root, false, expect.keep.empty() ? nullptr : &expect.keep, [&](FileEntry f) {
    note_drive_activity();
    std::string_view path;
    if (auto first = expect.find(f.path)) path = expect.refs.path(*first);
    else path = own_paths.at(own_paths.add(f.path), f.path.size());
    listed.push_back({path, f.size, f.mtime_secs, f.mtime_nanos});
  });
  if (!scan) return std::unexpected(scan.error());
  // A list can only carry names that are text; one that is not would be
  // listed under a name that does not exist.
  if (!scan->unreadable.empty())
    return std::unexpected(fmt::format(
        "cannot seal {}: the name of {} is not valid UTF-8 text, so no ASC MHL list can carry it. "
        "Rename it, then seal again.",
        display_path(root), scan->unreadable.front()));

  // A file a history lists is sealed whatever its name; what no record
  // names is passed over by the names of the system's own leavings.
  auto is_sealed = [&](std::string_view path) {
    return !in_history_folder(path) && (!generation_ignores(path, false) || expect.lists(path));
  };
  // What a history's own ignore list matches is no part of it: not sealed,
  // and named as left out like the system's own leavings.
  std::vector<std::string> left_out = unlisted_entries(*scan);
  for (const ScannedFile& f : listed)
    if (unlisted_file(f.path) && !is_sealed(f.path)) left_out.emplace_back(f.path);
  // Each history further down takes the files nearest to it in a
  // generation of its own; one whose folder is left out whole gets none.
  std::map<std::string, std::pair<std::size_t, std::size_t>> kept_of;  // files under it: kept, all
  for (const auto& home : expect.homes)
    if (!home.empty() && !expect.ignored(home)) kept_of[home];
  auto count_under = [&](std::string_view path, bool kept) {
    if (kept_of.empty()) return;
    for (auto slash = path.rfind('/'); slash != std::string_view::npos; slash = path.rfind('/')) {
      path = path.substr(0, slash);
      if (auto it = kept_of.find(std::string(path)); it != kept_of.end()) {
        it->second.second += 1;
        it->second.first += kept ? 1 : 0;
      }
    }
  };
  // A folder with a history of its own that the patterns leave out is left
  // out whole, what its own history lists too.
  std::set<std::string> left_out_homes;
  for (const auto& home : expect.homes)
    if (!home.empty() && expect.ignored(home)) left_out_homes.insert(home);
  auto in_left_out_home = [&](std::string_view path) {
    for (auto slash = path.rfind('/'); slash != std::string_view::npos && !left_out_homes.empty();
         slash = path.rfind('/')) {
      path = path.substr(0, slash);
      if (left_out_homes.contains(std::string(path))) return true;
    }
    return false;
  };
  std::erase_if(listed, [&](const ScannedFile& f) {
    // A file a history lists is held against it whatever the patterns say.
    const bool ignored = !f.path.starts_with("ascmhl/") && !expect.ignores.empty() &&
                         (!expect.lists(f.path) || in_left_out_home(f.path)) &&
                         expect.ignored(f.path);
    count_under(f.path, !ignored);
    if (ignored) left_out.emplace_back(f.path);
    return ignored;
  });
  std::vector<std::string> inner;
  for (const auto& [home, n] : kept_of)
    if (n.first > 0 || n.second == 0) inner.push_back(home);
  // A folder the patterns leave out is not listed either: listing it would
  // take it back from them, and what comes into it later with it.
  std::vector<std::string> folders = listed_folders(*scan);
  if (!expect.ignores.empty())
    std::erase_if(folders, [&](const std::string& d) { return expect.ignored(d); });

  SealedFiles files(listed, algorithm, is_sealed);
  std::int64_t total = 0;
  for (std::size_t k = 0; k < files.size(); ++k) total += files.file(k).size;
  sink->log(Style::plain, fmt::format("Sealing {}: {} files, {}, {}", generation_folder_name(root),
                                      files.size(), human_size(total), algorithm_display_name(algorithm)));

  // Each file is read once, in the seal's algorithm and in those of the
  // expectations its path has.
  auto algorithms_of = [&](std::string_view rel) {
    std::vector<HashAlgorithm> algorithms{algorithm};
    if (auto first = expect.find(rel))
      for (std::uint32_t i = *first; i != HeldAgainst::kNone; i = expect.next[i])
        if (std::find(algorithms.begin(), algorithms.end(), expect.refs.algorithm(i)) == algorithms.end())
          algorithms.push_back(expect.refs.algorithm(i));
    return algorithms;
  };
  std::vector<bool> judged(expect.refs.size());  // by the first entry of each path

  Progress progress(sink);
  progress.start_phase("hash  ", total);
  // Small files are read a few at a time, in order as far as the seal
  // sees: the first file that cannot be read ends it, whatever was read
  // after it.
  auto judge = [&](std::size_t k, const FileLook& look, bool counted) -> std::expected<void, std::string> {
    const ScannedFile& f = files.file(k);
    progress.set_file(std::string(f.path));
    // The scan lists regular files only, but one may have been replaced
    // since; a FIFO in its place must not hold the seal.
    std::string why;
    if (look.stat_error != 0) why = io_error_text(look.stat_error);
    else if (!look.regular) why = "not a regular file";
    else if (!look.digests) why = look.digests.error();
    if (!why.empty()) {
      progress.finish();
      return std::unexpected(fmt::format("cannot read {}: {}", f.path, why));
    }
    if (!counted) progress.add(look.digests->bytes);
    std::string_view action = "original";
    if (auto first = expect.find(f.path)) {
      judged[*first] = true;
      auto problem = mismatch(f.path, expect, *first, look.algorithms, *look.digests);
      // The folder's own history has the file already; a history further
      // down has it in its own, and this one sees it first.
      action = problem ? "failed" : expect.own(*first) ? "verified" : "original";
      if (problem) unmatched.push_back(std::move(*problem));
    }
    files.hashed(k, look.digests->digests.front(), look.digests->bytes, action);
    return {};
  };
  // Small files are read in batches (which never stop early here), judged
  // in the order of the files.
  BatchReads<FileLook> batches(kSmallFileReaders, kSmallFileBatchFiles, kSmallFileBatchBytes);
  auto judge_batch = [&]() -> std::expected<void, std::string> {
    auto done = batches.next();
    for (auto& [k, look] : done.read)
      if (auto r = judge(k, look, false); !r) return r;
    for (std::size_t k : done.unread) {
      const ScannedFile& f = files.file(k);
      auto look = look_at(f.path.empty() ? root : root / f.path, algorithms_of(f.path), {});
      if (auto r = judge(k, look, false); !r) return r;
    }
    return {};
  };
  auto judge_all_started = [&]() -> std::expected<void, std::string> {
    while (!batches.empty())
      if (auto r = judge_batch(); !r) return r;
    return {};
  };
  for (std::size_t k = 0; k < files.size(); ++k) {
    // A seal given up on (its drive silent, or a stop) reads no more.
    if (drive_work_given_up()) return std::unexpected(std::string("given up"));
    const ScannedFile& f = files.file(k);
    fs::path file = f.path.empty() ? root : root / f.path;
    if (static_cast<std::uint64_t>(f.size) <= kSmallFileSize) {
      bool batch_full = batches.add(k, static_cast<std::uint64_t>(f.size),
                                    watched([file = std::move(file), algorithms = algorithms_of(f.path)]() mutable {
                                      return look_at(file, std::move(algorithms), {});
                                    }));
      if (batch_full) {
        if (batches.full())
          if (auto r = judge_batch(); !r) return std::unexpected(r.error());
        batches.launch();
      }
    } else {
      if (auto r = judge_all_started(); !r) return std::unexpected(r.error());
      progress.set_file(std::string(f.path));
      auto look = look_at(file, algorithms_of(f.path), [&progress](std::uint64_t n) { progress.add(n); });
      if (auto r = judge(k, look, true); !r) return std::unexpected(r.error());
    }
  }
  if (auto r = judge_all_started(); !r) return std::unexpected(r.error());
  progress.finish();

  // A listed file that is gone is named; the new generation does not list
  // it (its digest may not even be in the seal's algorithm), the older ones
  // still do. What is there but not sealed (a link, a special file) is not
  // gone.
  for (std::uint32_t i : expect.order)
    if (const std::string_view rel = expect.refs.path(i); !judged[i] && !in_history_folder(rel) &&
        !fs::exists(rel.empty() ? root : root / rel, ec))
      unmatched.push_back(fmt::format("missing: {}", rel));
  // So is a folder the histories list (an empty one of a card's structure).
  std::set<std::string_view> folders_seen;
  for (const auto& d : expect.folders)
    if (!d.empty() && folders_seen.insert(d).second && !unsafe_reference_path(d) &&
        !fs::is_directory(root / d, ec))
      unmatched.push_back(fmt::format("missing: {}", d));

  // What the histories expect is judged: let it go before the generation
  // is written, which needs room of its own for every file. The paths the
  // scan's files view stay.
  const TextPool history_paths = std::move(expect.refs).release_pool();
  expect = HeldAgainst{};
  if (!begin_drive_writes()) return std::unexpected(std::string("given up"));
  auto name = write_nested_generations(root, algorithm, files, folders, inner, "in-place", user_name(),
                               "sealed by tirn-dit", left_out);
  if (!name) return std::unexpected(name.error());
  sink->log(Style::good, fmt::format("wrote ascmhl/{}", *name));
  auto warn_list = [&](const std::string& head, const std::vector<std::string>& list) {
    if (list.empty()) return;
    sink->log(Style::warn, head + ":");
    for (std::size_t i = 0; i < list.size() && i < 100; ++i) sink->log(Style::warn, fmt::format("  {}", list[i]));
    if (list.size() > 100) sink->log(Style::warn, fmt::format("  ... and {} more", list.size() - 100));
  };
  warn_list(gone_histories_text(gone.size()), gone);
  warn_list(unmatched_text(unmatched.size()), unmatched);
  Sealed sealed{*name, unmatched.size(), std::move(gone), {}};
  sealed.problems = sealed.gone;
  sealed.problems.insert(sealed.problems.end(), unmatched.begin(), unmatched.end());
  return sealed;
}

}  // namespace

std::expected<Sealed, std::string> seal_folder(std::string_view path, HashAlgorithm algorithm,
                                               const UiRef& sink) {
  return run_folder_job<Sealed>("seal", path, sink, [algorithm](const std::string& folder, const UiRef& voice) {
    return seal_here(folder, algorithm, voice);
  });
}

}  // namespace tirn
