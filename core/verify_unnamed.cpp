// Generations that lie in a folder's history folder and that its chain does
// not name, held against the folder's files by the folder check.
//
// Other ASC MHL tools take every generation file in a history folder for
// part of the history, named by the chain or not. A generation of ours goes
// back into its chain only where our own records prove it was written for
// this folder (see settle_history); any other, copied from another folder
// or written by another tool, stays as it is. The check names each one, and
// does not pass while one disagrees with the files, as those tools would not.
#include <cerrno>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <sys/stat.h>

#include "fsio.h"
#include "mhl.h"
#include "mhl_lock.h"
#include "verify.h"
#include "verify_internal.h"

namespace tirn {

namespace fs = std::filesystem;

namespace {

// A name other ASC MHL tools read as a generation's: at least four digits,
// then nothing or "_" and more, then ".mhl"; not a "._" file of a Mac.
bool read_as_generation(std::string_view name) {
  if (!name.ends_with(".mhl") || name.starts_with("._")) return false;
  name.remove_suffix(4);
  std::size_t digits = 0;
  while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') ++digits;
  return digits >= 4 && (digits == name.size() || (name[digits] == '_' && digits + 1 < name.size()));
}

// The hash entries of a generation that reads to its end: every element it
// opens is closed, as other tools read it. None for one cut short.
std::optional<std::vector<HistoryEntry>> whole_generation_entries(std::string_view bytes) {
  std::vector<HistoryEntry> entries;
  std::size_t depth = 0;
  bool any = false;
  HashEntryCollector collect([&](HistoryEntry e) { entries.push_back(std::move(e)); });
  MhlXmlReader reader([&](const MhlNode& node) {
    collect.take(node);
    if (node.start) {
      ++depth;
      any = true;
    } else if (depth > 0) {
      --depth;
    }
  });
  if (!reader.feed(bytes) || !reader.finish() || !any || depth != 0) return std::nullopt;
  return entries;
}

// The digest an entry holds a file to, as the history reader takes it: not
// one recorded as failed; xxh64 first, then the other algorithms in order.
const HistoryDigest* reference_digest(const HistoryEntry& entry) {
  const HistoryDigest* best = nullptr;
  for (const auto& d : entry.digests)
    if (d.action != "failed" && (!best || d.algorithm < best->algorithm)) best = &d;
  return best;
}

}  // namespace

UnnamedGenerations judge_unnamed_generations(const fs::path& root, const std::vector<std::string>& histories,
                                             const ReferenceList& checked) {
  UnnamedGenerations out;
  // What the check held each file against already: an entry that holds it
  // to the same digest needs no second read.
  std::unordered_map<std::string_view, std::size_t> judged;
  for (const auto& rel : histories) {
    const fs::path history = (rel.empty() ? root : root / rel) / kHistoryFolder;
    auto names = list_dir_names(history, read_as_generation);
    if (!names || names->empty()) continue;
    std::unordered_set<std::string> listed;
    for (const auto& e : parse_chain(history / kChainFile))
      if (auto file = chain_file_name(e.path)) listed.emplace(*file);
    for (const auto& n : *names) {
      struct stat st {};
      if (listed.contains(n.raw) || ::lstat((history / n.raw).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      const std::string shown = fmt::format("{}{}/{}", rel.empty() ? "" : rel + "/", kHistoryFolder, n.text);
      out.notes.push_back(fmt::format(
          "{} lies in the history folder, but its chain does not name it and nothing of ours shows it was "
          "written for this folder: kept as it is, and the files are held against it too",
          shown));
      const std::string against = fmt::format("against {}, which the chain does not name", shown);
      auto bytes = read_regular_file(history / n.raw, kListReadLimit);
      if (!bytes) {
        out.problems.push_back(fmt::format("cannot read {}: {}", shown, bytes.error()));
        continue;
      }
      auto entries = whole_generation_entries(*bytes);
      if (!entries) {
        out.problems.push_back(fmt::format("cannot read {} as an ASC MHL generation", shown));
        continue;
      }
      if (judged.empty())
        for (std::size_t i = 0; i < checked.size(); ++i) judged.emplace(checked.path(i), i);
      for (const HistoryEntry& entry : *entries) {
        const HistoryDigest* digest = reference_digest(entry);
        if (!digest) continue;
        const std::string path = rel.empty() ? entry.path : rel + "/" + entry.path;
        // Paths that would lead outside the folder are never opened.
        if (unsafe_reference_path(path)) continue;
        if (auto it = judged.find(path); it != judged.end()) {
          const ReferenceView held = checked[it->second];
          if (held.algorithm == digest->algorithm && held.digest.view() == digest->digest) continue;
        }
        const FileLook look = look_at(path.empty() ? root : root / path, {digest->algorithm}, {});
        if (look.stat_error == ENOENT || look.stat_error == ENOTDIR) {
          out.problems.push_back(fmt::format("missing: {} ({})", path, against));
        } else if (look.stat_error != 0) {
          out.problems.push_back(fmt::format("read error: {}: {} ({})", path, io_error_text(look.stat_error), against));
        } else if (!look.regular) {
          out.problems.push_back(fmt::format("read error: {}: {} ({})", path,
                                             look.folder ? "Is a directory" : "not a regular file", against));
        } else if (!look.digests) {
          out.problems.push_back(fmt::format("read error: {}: {} ({})", path, look.digests.error(), against));
        } else if (entry.size && (*entry.size < 0 || static_cast<std::uint64_t>(*entry.size) != look.digests->bytes)) {
          out.problems.push_back(
              fmt::format("size changed: {} ({}, was {}) ({})", path, look.digests->bytes, *entry.size, against));
        } else if (look.digests->digests.front() != digest->digest) {
          out.problems.push_back(fmt::format("hash changed: {} ({})", path, against));
        }
      }
    }
  }
  return out;
}

}  // namespace tirn
