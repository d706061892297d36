// What an offload may find in, and clear from, a roll folder that already
// exists, and the record of attempts that says whose it is: only what an
// attempt of this computer at this card, on this drive, made is ever
// removed.
#include "offload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "fsio.h"
#include "hash.h"
#include "ledger.h"
#include "mhl.h"
#include "mhl_lock.h"
#include "scan.h"
#include "util.h"

namespace tirn {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPartial = ".tirndit-partial";
constexpr std::string_view kTemp = ".tirndit-tmp";

constexpr std::string_view kRecordEnding = "_attempts.tirndit-tmp";
// Far above any real record of attempts: one entry for each attempt at one
// roll folder.
constexpr std::uint64_t kRecordReadLimit = 16ULL << 20;

// What an entry of a roll folder is to a retry of this card:
// - card: a card file under its name with its size, kept until its bytes
//   are proven the card's;
// - partial: a partial file of a card file, which the new copy replaces;
// - report: a file of the roll's report set, written only once the copy
//   had verified;
// - history: the roll's history folder;
// - piece: a temporary of ours at the top: a report in the making, a
//   history begun or put aside;
// - record: the folder's record of attempts, which says whose the rest is,
//   or one in the making;
// - folder: a card folder, judged by what it holds;
// - system: what computers leave on drives by themselves, left as it is;
// - other: anything else, never touched.
// Partial files, pieces, the report set and the history go only as the
// folder's records allow (RetryRecords).
enum class Made { card, partial, report, history, piece, record, folder, system, other };

struct Judged {
  Made made = Made::other;
  bool verified = false;  // written only once the copy had verified
  std::string why;        // for `other`: the sentence that names it
};

Judged judge_entry(const AttemptNames& names, const std::string& rel, const ListedName& entry,
                   const struct stat& st) {
  const bool is_dir = S_ISDIR(st.st_mode);
  const bool is_file = S_ISREG(st.st_mode);
  const std::string no_offload = fmt::format("It holds {}, which no offload of this card wrote.", rel);
  if (entry.raw != entry.text) return {Made::other, false, no_offload};
  const bool top = rel.find('/') == std::string::npos;
  const std::string history(kHistoryFolder);
  if (top && is_dir && rel == history) return {Made::history, true, {}};
  // A card's own entry is the card's whatever its name: one named like a
  // piece of ours is never taken for one.
  if (auto card = names.files.find(rel); card != names.files.end()) {
    if (!is_file) return {Made::other, false, no_offload};
    if (st.st_size != card->second)
      return {Made::other, false,
              fmt::format("It holds {}, which is not the card's file of that name ({} bytes, the "
                          "card's has {}).",
                          rel, st.st_size, card->second)};
    return {Made::card, false, {}};
  }
  if (is_dir && names.folders.contains(rel)) return {Made::folder, false, {}};
  // A history's pieces in the making beside it: its folder being built, a
  // writer's lock, a history a clearing put aside.
  if (top && (is_dir || is_file) && rel.starts_with(history + ".") && rel.ends_with(kTemp))
    return {Made::piece, true, {}};
  if (is_system_entry(entry.text)) return {Made::system, false, {}};
  if (!is_file) return {Made::other, false, no_offload};
  if (rel.ends_with(kPartial) && names.files.contains(rel.substr(0, rel.size() - kPartial.size())))
    return {Made::partial, false, {}};
  if (top) {
    // The record, or one in the making: our next write of the record takes
    // the temporary's place.
    if (rel == attempt_record_name(names.roll) || rel == attempt_record_name(names.roll) + std::string(kTemp))
      return {Made::record, false, {}};
    std::string_view name = rel;
    const bool temporary = name.ends_with(kTemp);
    if (temporary) name.remove_suffix(kTemp.size());
    for (std::string_view ending : {"_report.txt", "_files.csv", "_tirndit.json"})
      if (name == names.roll + std::string(ending)) return {temporary ? Made::piece : Made::report, true, {}};
  }
  return {Made::other, false, no_offload};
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
  if (auto attempt = text_at("attempt")) state.report_attempt = attempt;
}

// The entries of a record of attempts: {"attempts": [...]}.
std::expected<std::vector<nlohmann::json>, std::string> parse_records(const fs::path& file) {
  auto text = read_regular_file(file, kRecordReadLimit);
  if (!text) return std::unexpected(text.error());
  const nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object() || !j.contains("attempts") || !j["attempts"].is_array())
    return std::unexpected(std::string("it is not a record of attempts"));
  std::vector<nlohmann::json> out;
  for (const auto& e : j["attempts"]) out.push_back(e);
  return out;
}

std::expected<void, std::string> write_records(const fs::path& roll_dir, std::string_view roll,
                                               const std::vector<nlohmann::json>& records) {
  const fs::path file = roll_dir / attempt_record_name(roll);
  if (records.empty()) {
    if (::unlink(file.c_str()) != 0 && errno != ENOENT)
      return std::unexpected(fmt::format("cannot remove {}: {}", display_path(file), io_error_text(errno)));
    return sync_folder(roll_dir);
  }
  nlohmann::json j = nlohmann::json::object();
  j["attempts"] = records;
  return write_atomic(file, dump_json(j, 2) + "\n");
}

struct Walk {
  Walk(const AttemptNames& n, const RetryRecords* r) : names(n), rules(r) {}
  const AttemptNames& names;
  // Remove what these allow, each entry judged again as it goes; none:
  // only judge.
  const RetryRecords* rules;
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

  // Whether the records let this entry go.
  bool may_go(Made made) const {
    switch (made) {
      case Made::partial:
      case Made::piece:
        return rules->pieces;
      case Made::report:
        return rules->pieces && !rules->keep;
      default:
        return false;
    }
  }

  // False when the walk must end: something not ours met while removing,
  // or an error. Inside `whole` (a folder of ours) everything is ours.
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
      if (judged.verified) state.verified = true;
      const std::uint64_t bytes =
          is_dir ? (rules ? 0 : folder_size(full)) : static_cast<std::uint64_t>(st.st_size);
      switch (judged.made) {
        case Made::other:
          if (!state.foreign) {
            state.foreign = p;
            state.foreign_why = judged.why;
          }
          if (rules) return false;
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
        case Made::record:
          state.attempt = true;
          // Written anew by the retry, with one more entry: its room is
          // taken again, not added to.
          state.piece_bytes += static_cast<std::uint64_t>(st.st_blocks) * 512;
          if (!rules && p == attempt_record_name(names.roll)) {
            if (auto records = parse_records(full))
              state.records = std::move(*records);
            else
              state.records_error = fmt::format("It holds {}, which cannot be read: {}.", p, records.error());
          }
          break;
        case Made::history:
          state.attempt = true;
          state.history = true;
          state.record_bytes += bytes;
          // Put aside before the walk, as a whole, when the records let it go.
          break;
        case Made::report:
          state.report_set = true;
          state.record_bytes += bytes;
          [[fallthrough]];
        case Made::partial:
        case Made::piece:
          state.attempt = true;
          if (judged.made != Made::report) {
            state.piece_bytes += bytes;
            if (!state.first_piece) state.first_piece = p;
          }
          if (!rules && p == names.roll + "_tirndit.json") {
            state.report_record = true;
            read_record(full, state);
          }
          if (!rules && p == names.roll + "_report.txt") read_report_head(full, state);
          if (rules && may_go(judged.made) && !take_away(full, is_dir)) return false;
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
  Walk walk(names, nullptr);
  if (!walk.folder(roll_dir, "")) return std::unexpected(walk.error);
  return walk.state;
}

namespace {

// Whether `generation` is the one the attempt that wrote the roll's JSON
// record `record` wrote over its report set: a whole generation of ours of
// the process "transfer" that lists the record with the digest it has on
// the drive now. The report set's record goes on the drive right before
// that generation, and only that attempt's generation lists it so; another
// writer's (a seal, a check, another tool) is no "transfer" of ours, and
// another attempt's names its own record.
bool transfer_over_record(const fs::path& generation, const fs::path& record) {
  if (!generation_written_by_us(generation)) return false;
  // Read a piece at a time: a generation of a large card is never held.
  const std::string name = record.filename().string();
  bool transfer = false;
  std::vector<HistoryDigest> listed;
  HashEntryCollector collect([&](HistoryEntry e) {
    if (e.path == name) listed = std::move(e.digests);
  });
  MhlXmlReader reader([&](const MhlNode& n) {
    if (!n.start && n.name == "process" && n.text == "transfer") transfer = true;
    collect.take(n);
  });
  bool readable = true;
  auto read = read_regular_file_in_pieces(generation, [&](std::string_view piece) {
    if (readable) readable = reader.feed(piece).has_value();
  });
  if (!read || !readable || !reader.finish() || !transfer) return false;
  for (const auto& d : listed) {
    auto now = hash_file(record, d.algorithm, {});
    if (now && now->digest.size() == d.digest.size() &&
        std::equal(now->digest.begin(), now->digest.end(), d.digest.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      return true;
  }
  return false;
}

// The C4 of a file, read a piece at a time.
std::expected<std::string, std::string> file_c4(const fs::path& file) {
  ShaDigest sha(ShaDigest::sha512);
  auto read = read_regular_file_in_pieces(file, [&](std::string_view piece) { sha.update(piece); });
  if (!read) return std::unexpected(read.error());
  return c4_text(sha.finish_raw());
}

}  // namespace

std::optional<std::string> history_stranger(const fs::path& roll_dir, const AttemptNames& names,
                                            const std::map<std::string, std::string>& named, bool report_ours) {
  const fs::path record = roll_dir / (names.roll + "_tirndit.json");
  const std::string history(kHistoryFolder);
  auto listed = list_dir_names(roll_dir / kHistoryFolder);
  if (!listed) return history;
  for (const auto& entry : *listed) {
    const std::string rel = history + "/" + entry.text;
    const fs::path full = roll_dir / kHistoryFolder / entry.raw;
    struct stat st {};
    if (entry.raw != entry.text || ::lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return rel;
    const std::string_view name = entry.text;
    if (name == kChainFile || name == kHistoryLockFile || name.ends_with(kTemp)) continue;
    // The card's own history: the copy brings it again.
    if (auto card = names.files.find(rel); card != names.files.end() && card->second == st.st_size) continue;
    if (auto it = named.find(entry.text); it != named.end()) {
      auto c4 = file_c4(full);
      if (c4 && *c4 == it->second) continue;
    }
    // A generation of ours not named yet: the attempt ended between writing
    // it and naming it.
    if (report_ours && transfer_over_record(full, record)) continue;
    return rel;
  }
  return std::nullopt;
}

std::expected<void, std::string> clear_attempt(const fs::path& roll_dir, const AttemptNames& names,
                                               const RetryRecords& records) {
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
  const bool history_goes = records.pieces && !records.keep;
  if (history_goes && judged->history) {
    // Another tool may have written into the history since it was judged.
    if (auto stranger = history_stranger(roll_dir, names, records.generations, records.report))
      return std::unexpected(
          fmt::format("its ASC MHL history now holds {}, which no record of an attempt of ours names", *stranger));
    if (auto aside = put_history_aside(roll_dir, names); !aside) return aside;
  }
  Walk walk(names, &records);
  const bool done = walk.folder(roll_dir, "");
  // What went is gone for good before anything new is written: a power cut
  // later on must not bring the earlier attempt back beside the new one.
  for (const auto& folder : walk.changed)
    if (auto synced = sync_folder(folder); !synced && walk.error.empty()) walk.error = synced.error();
  if (!done && walk.error.empty()) return refuse(walk.state);
  if (!walk.error.empty()) return std::unexpected(walk.error);
  return {};
}

// ---------------------------------------------------------------------------
// The record of attempts

nlohmann::json attempt_record_json(const AttemptRecord& r) {
  nlohmann::json generations = nlohmann::json::array();
  for (const auto& g : r.generations) generations.push_back({{"c4", g.c4}, {"name", g.name}});
  nlohmann::json j = nlohmann::json::object();
  j["attempt"] = r.attempt;
  j["date"] = r.date;
  j["drive"] = r.drive;
  j["fingerprint"] = r.fingerprint;
  j["generations"] = std::move(generations);
  j["host"] = r.host;
  j["legacy_fingerprint"] = r.legacy_fingerprint;
  j["machine_id"] = r.machine_id ? nlohmann::json(*r.machine_id) : nlohmann::json(nullptr);
  j["mount"] = r.mount;
  j["project"] = r.project;
  j["roll"] = r.roll;
  j["roll_dir"] = r.roll_dir;
  j["started"] = r.started;
  j["tool"] = ledger_tool_name();
  return j;
}

std::optional<AttemptRecord> attempt_record_from(const nlohmann::json& j) {
  AttemptRecord r;
  r.attempt = entry_text(j, "attempt");
  if (r.attempt.empty()) return std::nullopt;
  r.fingerprint = entry_text(j, "fingerprint");
  r.legacy_fingerprint = entry_text(j, "legacy_fingerprint");
  r.project = entry_text(j, "project");
  r.date = entry_text(j, "date");
  r.roll = entry_text(j, "roll");
  r.roll_dir = entry_text(j, "roll_dir");
  r.mount = entry_text(j, "mount");
  r.drive = entry_strings(j, "drive");
  r.host = entry_text(j, "host");
  if (auto id = entry_text(j, "machine_id"); !id.empty()) r.machine_id = id;
  r.started = entry_text(j, "started");
  if (auto it = j.find("generations"); it != j.end() && it->is_array())
    for (const auto& g : *it) {
      const std::string name = entry_text(g, "name"), c4 = entry_text(g, "c4");
      if (!name.empty() && !c4.empty()) r.generations.push_back({name, c4});
    }
  return r;
}

std::string attempt_record_name(std::string_view roll) { return std::string(roll) + std::string(kRecordEnding); }

bool is_attempt_record_name(std::string_view name) {
  if (name.ends_with(kTemp) && name.size() > kTemp.size() &&
      name.substr(0, name.size() - kTemp.size()).ends_with(kRecordEnding))
    return true;
  return name.ends_with(kRecordEnding);
}

std::expected<std::vector<nlohmann::json>, std::string> read_attempt_records(const fs::path& roll_dir,
                                                                            std::string_view roll) {
  const fs::path file = roll_dir / attempt_record_name(roll);
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::vector<nlohmann::json>{};
    return std::unexpected(fmt::format("cannot read {}: {}", display_path(file), io_error_text(errno)));
  }
  auto records = parse_records(file);
  if (!records) return std::unexpected(fmt::format("cannot read {}: {}", display_path(file), records.error()));
  return records;
}

std::expected<void, std::string> add_attempt_record(const fs::path& roll_dir, const AttemptRecord& record) {
  auto records = read_attempt_records(roll_dir, record.roll);
  if (!records) return std::unexpected(records.error());
  for (const auto& e : *records)
    if (entry_text(e, "attempt") == record.attempt) return {};
  records->push_back(attempt_record_json(record));
  return write_records(roll_dir, record.roll, *records);
}

std::expected<void, std::string> note_generation(const fs::path& roll_dir, std::string_view roll,
                                                 std::string_view attempt, const std::string& name) {
  auto records = read_attempt_records(roll_dir, roll);
  if (!records) return std::unexpected(records.error());
  auto c4 = file_c4(roll_dir / kHistoryFolder / name);
  if (!c4) return std::unexpected(c4.error());
  for (auto& e : *records) {
    if (entry_text(e, "attempt") != attempt) continue;
    if (!e.contains("generations") || !e["generations"].is_array()) e["generations"] = nlohmann::json::array();
    e["generations"].push_back({{"c4", *c4}, {"name", name}});
    return write_records(roll_dir, roll, *records);
  }
  return std::unexpected(fmt::format("{} names no attempt {}", display_path(roll_dir / attempt_record_name(roll)),
                                     attempt));
}

std::expected<void, std::string> drop_attempt_records(const fs::path& roll_dir, std::string_view roll,
                                                      const std::vector<std::string>& attempts) {
  auto records = read_attempt_records(roll_dir, roll);
  if (!records) return std::unexpected(records.error());
  const std::size_t before = records->size();
  std::erase_if(*records, [&](const nlohmann::json& e) {
    return std::find(attempts.begin(), attempts.end(), entry_text(e, "attempt")) != attempts.end();
  });
  if (records->size() == before) return {};
  return write_records(roll_dir, roll, *records);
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
