// What an offload may find in, and clear from, a roll folder that already
// exists: only what an attempt of ours at this card made is ever removed.
#include "offload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "fsio.h"
#include "mhl.h"
#include "scan.h"
#include "util.h"

namespace tirn {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPartial = ".tirndit-partial";
constexpr std::string_view kTemp = ".tirndit-tmp";

// What an entry of a roll folder is to a retry of this card:
// - card: a card file under its name with its size, kept until its bytes
//   are proven the card's;
// - ours: a partial file of a card file, which the new copy replaces;
// - report: the roll's report set, record and history, whole or in the
//   making, written only once the copy had verified; replaced too;
// - folder: a card folder, judged by what it holds;
// - system: what computers leave on drives by themselves, left as it is;
// - other: anything else, never touched.
enum class Made { card, ours, report, folder, system, other };

struct Judged {
  Made made = Made::other;
  std::string why;  // for `other`: the sentence that names it
};

Judged judge_entry(const AttemptNames& names, const std::string& rel, const ListedName& entry,
                   const struct stat& st) {
  const bool is_dir = S_ISDIR(st.st_mode);
  const bool is_file = S_ISREG(st.st_mode);
  const std::string no_offload = fmt::format("It holds {}, which no offload of this card wrote.", rel);
  if (entry.raw != entry.text) return {Made::other, no_offload};
  const bool top = rel.find('/') == std::string::npos;
  // The roll's history goes whole, a card's history in it included: the
  // new copy brings it again.
  const std::string history(kHistoryFolder);
  if (top && is_dir && rel == history) return {Made::report, {}};
  // A card's own entry is the card's whatever its name: one named like a
  // piece of ours is never taken for one.
  if (auto card = names.files.find(rel); card != names.files.end()) {
    if (!is_file) return {Made::other, no_offload};
    if (st.st_size != card->second)
      return {Made::other, fmt::format("It holds {}, which is not the card's file of that name ({} bytes, the "
                                       "card's has {}).",
                                       rel, st.st_size, card->second)};
    return {Made::card, {}};
  }
  if (is_dir && names.folders.contains(rel)) return {Made::folder, {}};
  // A history's pieces in the making beside it: its folder being built, a
  // writer's lock, a history a clearing put aside.
  if (top && (is_dir || is_file) && rel.starts_with(history + ".") && rel.ends_with(kTemp))
    return {Made::report, {}};
  if (is_system_entry(entry.text)) return {Made::system, {}};
  if (!is_file) return {Made::other, no_offload};
  if (rel.ends_with(kPartial) && names.files.contains(rel.substr(0, rel.size() - kPartial.size())))
    return {Made::ours, {}};
  if (top) {
    std::string_view name = rel;
    if (name.ends_with(kTemp)) name.remove_suffix(kTemp.size());
    for (std::string_view ending : {"_report.txt", "_files.csv", "_tirndit.json"})
      if (name == names.roll + std::string(ending)) return {Made::report, {}};
  }
  return {Made::other, no_offload};
}

// The card, the machine and the finishing time a text report names in its
// first lines.
void read_report_head(const fs::path& report, RollFolderState& state) {
  int fd = ::open(report.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  std::string head(8192, '\0');
  ssize_t n = ::read(fd, head.data(), head.size());
  ::close(fd);
  if (n <= 0) return;
  head.resize(static_cast<std::size_t>(n));
  auto field = [&](std::string_view label) -> std::optional<std::string> {
    const std::string key = fmt::format("\n{}", label);
    auto at = head.find(key);
    if (at == std::string::npos) return std::nullopt;
    at += key.size();
    auto end = head.find('\n', at);
    if (end == std::string::npos) return std::nullopt;
    return head.substr(at, end - at);
  };
  // The record, where it says, says first.
  if (!state.report_machine) state.report_machine = field("Machine:    ");
  if (!state.report_card) state.report_card = field("Card id:    ");
  state.report_finished = field("Finished:   ");
}

// The card and the computer the roll's record names. A record that cannot
// be read names nothing; the text report may still say.
void read_record(const fs::path& record, RollFolderState& state) {
  std::string text;
  if (!read_regular_file_in_pieces(record, [&](std::string_view piece) { text.append(piece); })) return;
  // Only the top-level texts are wanted: the lists of files and folders are
  // passed over as they are read.
  const auto top_only = [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    using E = nlohmann::json::parse_event_t;
    return !((event == E::object_start || event == E::array_start) && depth > 0);
  };
  const nlohmann::json j = nlohmann::json::parse(text, top_only, false);
  if (!j.is_object()) return;
  auto text_at = [&](const char* key) -> std::optional<std::string> {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  if (auto card = text_at("fingerprint")) state.report_card = card;
  if (auto id = text_at("machine_id")) state.report_machine_id = id;
  if (auto host = text_at("host")) state.report_machine = host;
}

struct Walk {
  Walk(const AttemptNames& n, bool r) : names(n), remove(r) {}
  const AttemptNames& names;
  const bool remove;  // remove what is ours, each judged again as it goes
  RollFolderState state;
  std::string error;
  std::set<fs::path> changed;  // folders an entry was removed from

  bool fail(std::string why) {
    error = std::move(why);
    return false;
  }

  bool take_away(const fs::path& full, bool is_dir) {
    if (is_dir) {
      if (!folder(full, {}, true)) return false;
      if (::rmdir(full.c_str()) != 0)
        return fail(fmt::format("cannot remove {}: {}", display_path(full), io_error_text(errno)));
      changed.erase(full);  // gone, with what it held
    } else if (::unlink(full.c_str()) != 0) {
      return fail(fmt::format("cannot remove {}: {}", display_path(full), io_error_text(errno)));
    }
    changed.insert(full.parent_path());
    return true;
  }

  // False when the walk must end: something not ours met while removing,
  // or an error. Inside `whole` (the roll's history) everything is ours.
  bool folder(const fs::path& dir, const std::string& rel, bool whole = false) {
    auto listed = list_dir_names(dir);
    if (!listed) return fail(listed.error());
    for (const auto& entry : *listed) {
      const std::string p = rel.empty() ? entry.text : rel + "/" + entry.text;
      const fs::path full = dir / entry.raw;
      struct stat st {};
      if (::lstat(full.c_str(), &st) != 0)
        return fail(fmt::format("cannot read {}: {}", display_path(full), io_error_text(errno)));
      const bool is_dir = S_ISDIR(st.st_mode);
      if (whole) {
        if (!take_away(full, is_dir)) return false;
        continue;
      }
      const Judged judged = judge_entry(names, p, entry, st);
      switch (judged.made) {
        case Made::other:
          if (!state.foreign) {
            state.foreign = p;
            state.foreign_why = judged.why;
          }
          if (remove) return false;
          break;
        case Made::system:
          break;
        case Made::card:
          state.attempt = true;
          state.kept.push_back(p);
          state.kept_bytes += static_cast<std::uint64_t>(st.st_size);
          break;
        case Made::folder:
          state.attempt = true;
          if (!folder(full, p)) return false;
          break;
        case Made::report:
          state.verified = true;
          [[fallthrough]];
        case Made::ours:
          state.attempt = true;
          if (is_dir) {
            if (!remove) state.clearable_bytes += folder_size(full);
          } else {
            state.clearable_bytes += static_cast<std::uint64_t>(st.st_size);
          }
          if (!remove && judged.made == Made::report && p == names.roll + "_tirndit.json") read_record(full, state);
          if (!remove && judged.made == Made::report && p == names.roll + "_report.txt")
            read_report_head(full, state);
          if (remove && !take_away(full, is_dir)) return false;
          break;
      }
    }
    return true;
  }
};

// Puts the roll's history aside in one step, under a name of ours that no
// card entry has, and makes that last before anything else of the roll
// goes: a history that stays lists every report it lists, and one put
// aside is no history to any tool. What an earlier clearing put aside
// there goes first (the folder was judged ours whole).
std::expected<void, std::string> put_history_aside(const fs::path& roll_dir, const AttemptNames& names) {
  const fs::path history = roll_dir / kHistoryFolder;
  struct stat st {};
  if (::lstat(history.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  std::string name = "ascmhl.cleared.tirndit-tmp";
  for (int n = 2; names.files.contains(name) || names.folders.contains(name); ++n)
    name = fmt::format("ascmhl.cleared-{}.tirndit-tmp", n);
  const fs::path aside = roll_dir / name;
  std::error_code ec;
  fs::remove_all(aside, ec);
  if (ec) return std::unexpected(fmt::format("cannot remove {}: {}", display_path(aside), io_error_text(ec)));
  if (::rename(history.c_str(), aside.c_str()) != 0)
    return std::unexpected(
        fmt::format("cannot move {} aside: {}", display_path(history), io_error_text(errno)));
  return sync_folder(roll_dir);
}

}  // namespace

AttemptNames attempt_names(const ScanResult& scan, std::string_view roll) {
  AttemptNames names;
  for (const auto& f : scan.files) names.files.emplace(f.path, f.size);
  names.folders.insert(scan.folders.begin(), scan.folders.end());
  names.roll = roll;
  return names;
}

std::expected<RollFolderState, std::string> judge_roll_folder(const fs::path& roll_dir,
                                                              const AttemptNames& names) {
  Walk walk(names, false);
  if (!walk.folder(roll_dir, "")) return std::unexpected(walk.error);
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
    return sync_folder(roll_dir.parent_path());
  }
  // Judged whole before anything goes, then removed entry by entry, each
  // judged again as it goes: what appeared since stays, and stops the clearing.
  auto judged = judge_roll_folder(roll_dir, names);
  if (!judged) return std::unexpected(judged.error());
  auto refuse = [](const RollFolderState& s) -> std::expected<void, std::string> {
    return std::unexpected(fmt::format("it holds {}, which no offload of this card wrote", *s.foreign));
  };
  if (judged->foreign) return refuse(*judged);
  if (auto aside = put_history_aside(roll_dir, names); !aside) return aside;
  Walk walk(names, true);
  const bool done = walk.folder(roll_dir, "");
  // What went is gone for good before anything new is written: a power cut
  // later on must not bring the earlier attempt back beside the new one.
  for (const auto& folder : walk.changed)
    if (auto synced = sync_folder(folder); !synced && walk.error.empty()) walk.error = synced.error();
  if (!done && walk.error.empty()) return refuse(walk.state);
  if (!walk.error.empty()) return std::unexpected(walk.error);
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
