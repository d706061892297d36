// What the folder check and the seal share and the verify module's callers
// do not see: the histories' homes and their settling, the ignore patterns
// of one history, one read of a listed file, and what a generation lists of
// a scan.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "hash.h"
#include "ignore.h"
#include "mhl.h"
#include "scan.h"
#include "watch.h"

namespace tirn {

// The ignore patterns of one history, for the files below its folder.
struct HistoryIgnore {
  std::string rel;  // the history's folder, relative to the checked root
  std::shared_ptr<const IgnoreList> list;

  bool ignores(std::string_view path) const {
    if (rel.empty()) return list->leaves_out(path);
    if (path.size() <= rel.size() || !path.starts_with(rel) || path[rel.size()] != '/') return false;
    return list->leaves_out(path.substr(rel.size() + 1));
  }
};

// What one read of a listed file found: its status, then its digests in
// `algorithms` when it is a regular file.
struct FileLook {
  int stat_error = 0;  // the status's errno; 0 when it was read
  bool regular = false;
  bool folder = false;
  double mtime = 0;
  std::vector<HashAlgorithm> algorithms;
  std::expected<FileDigests, std::string> digests = std::unexpected(std::string());
};

FileLook look_at(const std::filesystem::path& file, std::vector<HashAlgorithm> algorithms,
                 const ByteCallback& progress);

// True when some component of the path is a system entry.
bool has_system_component(std::string_view path);

// What the folder holds but a generation does not list: system entries,
// links and special files, unfinished files of the system that `listed`
// does not take.
std::vector<std::string> unlisted_entries(const ScanResult& scan,
                                          const std::function<bool(const FileEntry&)>& listed = {});
// A file of a scan that no generation lists unless its caller takes it:
// one of the system's unfinished files, outside the history folders.
bool unlisted_file(std::string_view path);

// The folders a generation lists: those of the scan, without the history
// folders and without names that are not UTF-8 (no list can carry them).
std::vector<std::string> listed_folders(const ScanResult& scan);

// The folder a check or seal (`what`) works on, made absolute, with what a
// cut write left in its histories settled: refused when it is no folder,
// lies in a history folder or has a history folder that is a link.
std::expected<std::filesystem::path, std::string> folder_to_judge(std::string_view what, std::string_view path);

// A seal or check of a history folder, or of anything inside one, would
// write a history into a history: refused, naming the folder to choose.
std::optional<std::string> inside_history_folder(std::string_view what, const std::filesystem::path& root);

// The folders of `root` that hold a history folder, the root first.
std::vector<std::string> history_homes(const std::filesystem::path& root);

// Why a history folder among `homes` is a link, which is neither read nor
// written through; none when none is.
std::optional<std::string> linked_history(std::string_view what, const std::filesystem::path& root,
                                          const std::vector<std::string>& homes);

// Why a check or a seal (`what`: "check", "seal") of the folder at `path`
// that its watch gave up on ended: the drive named that stopped answering,
// a stop (before anything was written: a write under way is not cut short
// by a stop), or work that ended without an answer.
std::string given_up_text(std::string_view what, std::string_view path, DriveWait end, std::uint64_t stall);

// Runs `job(path, voice)`, a check or a seal (`what`) of the folder at
// `path`, under a watch (run_watched, with the stall limit): its answer, or
// why it ended without one. A job that throws fails with the reason.
template <typename T, typename Job>
std::expected<T, std::string> run_folder_job(std::string_view what, std::string_view path, const UiRef& sink,
                                             Job job) {
  using Answer = std::expected<T, std::string>;
  const std::uint64_t stall = stall_secs();
  auto answer = run_watched<Answer>(
      [what = std::string(what), path = std::string(path), job = std::move(job)](const UiRef& voice) -> Answer {
        try {
          return job(path, voice);
        } catch (const std::exception& e) {
          return std::unexpected(fmt::format("the {} of {} failed: {}", what, path, e.what()));
        }
      },
      sink, stall);
  if (answer) return std::move(*answer);
  return std::unexpected(given_up_text(what, path, answer.error(), stall));
}

// What a cut write left in the histories of `homes` is finished or undone.
std::expected<void, std::string> settle_histories(const std::filesystem::path& root,
                                                  const std::vector<std::string>& homes);

// The generations in the history folders of `histories` (folders of
// `root` holding a history, relative to it) that their chains do not name,
// whoever wrote them (see verify_unnamed.cpp): a line naming each, for the
// job's log, and a problem for every file one of them lists that the
// folder lacks or holds with other bytes. `checked` is what the check held
// the files against already (paths from `root`).
struct UnnamedGenerations {
  std::vector<std::string> notes;
  std::vector<std::string> problems;
};
UnnamedGenerations judge_unnamed_generations(const std::filesystem::path& root,
                                             const std::vector<std::string>& histories,
                                             const ReferenceList& checked);

}  // namespace tirn
