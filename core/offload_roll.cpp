// What an offload may find in, and clear from, a roll folder that already
// exists: only what an attempt of ours at this card made is ever removed.
#include "offload.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "fsio.h"
#include "mhl.h"
#include "util.h"

namespace tirn {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPartial = ".tirndit-partial";
constexpr std::string_view kTemp = ".tirndit-tmp";

enum class Made { ours, report, other };

// What made the entry `rel` of a roll folder (a folder when `folder`).
// The report set and the roll's own history are written only into a copy
// that verified, so any of them, whole or in the making, marks such a copy.
Made made_by(const AttemptNames& names, const std::string& rel, bool folder) {
  if (folder) {
    if (names.folders.contains(rel)) return Made::ours;
  } else {
    if (names.files.contains(rel)) return Made::ours;
    if (rel.ends_with(kPartial) && names.files.contains(rel.substr(0, rel.size() - kPartial.size())))
      return Made::ours;
  }
  if (rel.find('/') != std::string::npos) return Made::other;
  const std::string history(kHistoryFolder);
  if (folder) return rel == history || rel == history + std::string(kTemp) ? Made::report : Made::other;
  std::string_view name = rel;
  if (name.ends_with(kTemp)) name.remove_suffix(kTemp.size());
  if (name.ends_with("_tirndit.json")) return Made::report;  // a record, of any roll
  for (std::string_view ending : {"_report.txt", "_files.csv"})
    if (name == names.roll + std::string(ending)) return Made::report;
  return Made::other;
}

struct Walk {
  Walk(const AttemptNames& n, bool r) : names(n), remove(r) {}
  const AttemptNames& names;
  const bool remove;  // remove what is ours, deepest first
  RollFolderState state;
  std::string error;

  // False when the walk must end: a report found, something not ours, or
  // an error.
  bool folder(const fs::path& dir, const std::string& rel) {
    auto listed = list_dir_names(dir);
    if (!listed) {
      error = listed.error();
      return false;
    }
    for (const auto& entry : *listed) {
      const std::string p = rel.empty() ? entry.text : rel + "/" + entry.text;
      const fs::path full = dir / entry.raw;
      struct stat st {};
      if (::lstat(full.c_str(), &st) != 0) {
        error = fmt::format("cannot read {}: {}", display_path(full), io_error_text(errno));
        return false;
      }
      const bool is_dir = S_ISDIR(st.st_mode);
      Made made = entry.raw != entry.text || !(is_dir || S_ISREG(st.st_mode)) ? Made::other
                                                                               : made_by(names, p, is_dir);
      if (made == Made::report) {
        state.verified = true;
        return false;
      }
      if (made == Made::other) {
        if (!state.foreign) state.foreign = p;
        if (remove) return false;
        continue;
      }
      if (is_dir) {
        if (!folder(full, p)) return false;
        if (remove && ::rmdir(full.c_str()) != 0) {
          error = fmt::format("cannot remove {}: {}", display_path(full), io_error_text(errno));
          return false;
        }
      } else if (remove && ::unlink(full.c_str()) != 0) {
        error = fmt::format("cannot remove {}: {}", display_path(full), io_error_text(errno));
        return false;
      }
    }
    return true;
  }
};

}  // namespace

AttemptNames attempt_names(const ScanResult& scan, std::string_view roll) {
  AttemptNames names;
  for (const auto& f : scan.files) names.files.insert(f.path);
  names.folders.insert(scan.folders.begin(), scan.folders.end());
  names.roll = roll;
  return names;
}

std::expected<RollFolderState, std::string> judge_roll_folder(const fs::path& roll_dir,
                                                              const AttemptNames& names) {
  Walk walk(names, false);
  // The top level first: a report there settles it, whatever lies deeper.
  auto top = list_dir_names(roll_dir);
  if (!top) return std::unexpected(top.error());
  for (const auto& entry : *top) {
    struct stat st {};
    const bool is_dir = ::lstat((roll_dir / entry.raw).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (entry.raw == entry.text && made_by(names, entry.text, is_dir) == Made::report)
      return RollFolderState{true, std::nullopt};
  }
  if (!walk.folder(roll_dir, "") && !walk.error.empty()) return std::unexpected(walk.error);
  return walk.state;
}

std::expected<void, std::string> clear_attempt(const fs::path& roll_dir, const AttemptNames& names) {
  struct stat st {};
  if (::lstat(roll_dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(io_error_text(errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    // A link or a file in the roll folder's place is removed itself.
    if (::unlink(roll_dir.c_str()) != 0) return std::unexpected(io_error_text(errno));
    return {};
  }
  // Judged whole before anything goes, then removed entry by entry, each
  // judged again as it goes: what appeared since stays, and stops the clearing.
  auto judged = judge_roll_folder(roll_dir, names);
  if (!judged) return std::unexpected(judged.error());
  auto refuse = [](const RollFolderState& s) -> std::expected<void, std::string> {
    if (s.verified) return std::unexpected(std::string("it holds the report of a verified copy"));
    return std::unexpected(fmt::format("it holds {}, which no offload of this card wrote", *s.foreign));
  };
  if (judged->verified || judged->foreign) return refuse(*judged);
  Walk walk(names, true);
  if (!walk.folder(roll_dir, "")) {
    if (!walk.error.empty()) return std::unexpected(walk.error);
    return refuse(walk.state);
  }
  if (::rmdir(roll_dir.c_str()) != 0) return std::unexpected(io_error_text(errno));
  return {};
}

ResolvedRoll resolve_roll_folder(const fs::path& roll_dir) {
  fs::path existing = roll_dir;
  std::vector<fs::path> rest;
  while (true) {
    if (char* real = ::realpath(existing.c_str(), nullptr)) {
      ResolvedRoll out{real, real};
      std::free(real);
      for (auto it = rest.rbegin(); it != rest.rend(); ++it) out.roll_dir /= *it;
      return out;
    }
    if (!existing.has_relative_path()) return ResolvedRoll{roll_dir, existing};
    rest.push_back(existing.filename());
    existing = existing.parent_path();
  }
}

bool same_or_inside(const fs::path& a, const fs::path& b) {
  auto ai = a.begin(), bi = b.begin();
  for (; ai != a.end() && bi != b.end(); ++ai, ++bi)
    if (*ai != *bi) return false;
  return true;
}

std::expected<void, std::string> make_roll_folder(const fs::path& roll_dir) {
  if (auto made = make_dirs(roll_dir); !made) return made;
  // The folder was judged where it stood when the job began; a link made
  // since on its way leads the copy somewhere never judged.
  char* real = ::realpath(roll_dir.c_str(), nullptr);
  if (!real)
    return std::unexpected(fmt::format("cannot make folder {}: {}", display_path(roll_dir), io_error_text(errno)));
  const fs::path now(real);
  std::free(real);
  if (now != roll_dir)
    return std::unexpected(fmt::format("cannot make folder {}: a link on its way now leads to {}",
                                       display_path(roll_dir), display_path(now)));
  return {};
}

}  // namespace tirn
