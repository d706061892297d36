// The preflight of an offload: the name, path and space rules a drive
// holds a card to, the planning of the drives, and the checks of the card's
// names, the ledger and the roll folders that build the plan or refuse it.
#include "offload.h"

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "card_match.h"
#include "fsio.h"
#include "ledger.h"
#include "mhl.h"
#include "mhl_lock.h"
#include "offload_internal.h"
#include "report.h"
#include "util.h"
#include "verify.h"

namespace tirn {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Name, path and space rules

namespace {

// Drives hold at most 255 bytes in one name.
constexpr std::size_t kNameMax = 255;
// Every copied file is written under this ending until it is complete.
constexpr std::string_view kPartialEnding = ".tirndit-partial";
// Whole files are written under this ending first.
constexpr std::string_view kTempEnding = ".tirndit-tmp";
// The longest name the system derives from a roll name: its ASC MHL
// generation "NNNN_{roll}_YYYY-MM-DD_HHMMSSZ.mhl" while it is written under
// ".tirndit-tmp" (the report files, "{roll}_tirndit.json" and the like, and
// the record of attempts "{roll}_attempts.tirndit-tmp" are shorter).
constexpr std::size_t kRollNameExtra =
    std::string_view("0001__2024-05-01_142233Z.mhl").size() + kTempEnding.size();
// What the logs copies "{project}_{roll}_{stamp}.json" add to the project
// and roll names while written under ".tirndit-tmp", with room for the
// count that keeps two offloads of one roll in one second apart ("_999").
constexpr std::size_t kLogsNameExtra = std::string_view("__2024-05-01_142233_999.json").size() +
                                       kTempEnding.size();

std::int64_t add_saturated(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<std::int64_t>::max()
                                                     : std::numeric_limits<std::int64_t>::min();
  return r;
}

// The collision key: NFC, then the full lower-case mapping when folding.
std::string collision_key(std::string_view path, bool fold_case) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return std::string(path);
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(path.data(), static_cast<std::int32_t>(path.size())));
  icu::UnicodeString n = nfc->normalize(u, status);
  if (U_FAILURE(status)) return std::string(path);
  if (fold_case) n.toLower(icu::Locale::getRoot());
  std::string out;
  n.toUTF8String(out);
  return out;
}

bool fat_illegal_part(std::string_view part) {
  for (unsigned char c : part) {
    if (c < 0x20) return true;
    switch (c) {
      case '"': case '*': case ':': case '<': case '>': case '?': case '\\': case '|':
        return true;
      default:
        break;
    }
  }
  return part.back() == '.' || part.back() == ' ';
}

// A name for a message: each character XML cannot carry written as \xNN or
// \uNNNN, so that the message itself can be shown and recorded.
std::string shown_name(std::string_view name) {
  std::string out;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(name.data());
  const auto length = static_cast<std::int32_t>(std::min<std::size_t>(name.size(), INT32_MAX));
  for (std::int32_t i = 0; i < length;) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c >= 0 && !xml_char_ok(static_cast<char32_t>(c)))
      out += c < 0x80 ? fmt::format("\\x{:02x}", c) : fmt::format("\\u{:04X}", c);
    else
      out.append(name.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
  return out;
}

}  // namespace

std::optional<std::string> check_name(std::string_view value, std::string_view label) {
  auto bad = [&] {
    return fmt::format("bad --{} name \"{}\": no slashes, colons, leading dots or < > \" | ? *",
                       label, value);
  };
  if (value.empty()) return fmt::format("--{} is empty", label);
  if (value.front() == '.') return bad();
  if (value.find_first_of(std::string_view("/:\\\0", 4)) != std::string_view::npos) return bad();
  if (value.find_first_of("<>\"*?|") != std::string_view::npos) return bad();
  if (value.back() == ' ' || value.back() == '.') return bad();
  // The name is one line of every report, log and ledger line it goes into.
  if (value.find_first_of("\n\r") != std::string_view::npos)
    return fmt::format("bad --{} name \"{}\": it holds a line break", label, escape_line_breaks(value));
  // The roll and the project go into every copy's ASC MHL hash list.
  if (auto c = first_non_xml_char(value))
    return fmt::format("bad --{} name \"{}\": it holds {}, a character that XML cannot carry", label,
                       shown_name(value), char_name(*c));
  // The name becomes a folder; the roll name also becomes part of the
  // report and ASC MHL file names, which must still fit a drive's limit.
  std::size_t max_bytes = label == "roll" ? kNameMax - kRollNameExtra : kNameMax;
  if (char_count(value) > 120 || value.size() > max_bytes) return fmt::format("--{} is too long", label);
  return std::nullopt;
}

bool has_overlong_component(std::string_view path) {
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    if (end - start > kNameMax) return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

std::optional<std::uint64_t> longest_roll_folder(const std::vector<DestRef>& dests) {
  std::optional<std::uint64_t> longest;
  for (const auto& d : dests) {
    std::uint64_t n = display_path(d->roll_dir).size();
    if (!longest || n > *longest) longest = n;
  }
  return longest;
}

bool needs_fat_names(const std::vector<DestRef>& dests) {
  for (const auto& d : dests) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(d->volume.fs);
    u.toLower(icu::Locale::getRoot());
    std::string fs_lower;
    u.toUTF8String(fs_lower);
    if (fs_lower.find("fat") != std::string::npos || fs_lower.find("ntfs") != std::string::npos ||
        fs_lower == "fuseblk")
      return true;
  }
  return false;
}

bool has_fat_illegal_part(std::string_view p) {
  std::size_t start = 0;
  while (start <= p.size()) {
    std::size_t slash = p.find('/', start);
    std::size_t end = slash == std::string_view::npos ? p.size() : slash;
    std::string_view part = p.substr(start, end - start);
    if (!part.empty() && fat_illegal_part(part)) return true;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return false;
}

std::optional<std::string> first_fat_illegal_path(const PathList& paths) {
  for (std::size_t i = 0; i < paths.count; ++i)
    if (std::string_view p = paths.at(i); has_fat_illegal_part(p)) return std::string(p);
  return std::nullopt;
}

std::optional<std::string> first_fat_illegal_path(const std::vector<std::string>& paths) {
  return first_fat_illegal_path(path_list(paths));
}

bool is_device_name(std::string_view part) {
  const std::string_view stem = part.substr(0, part.find('.'));
  auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
  std::string key;
  for (char c : stem) key.push_back(upper(c));
  if (key == "CON" || key == "PRN" || key == "AUX" || key == "NUL") return true;
  return key.size() == 4 && (key.starts_with("COM") || key.starts_with("LPT")) && key[3] >= '1' && key[3] <= '9';
}

std::optional<std::string> first_device_name_path(const PathList& paths) {
  for (std::size_t i = 0; i < paths.count; ++i) {
    std::string_view p = paths.at(i);
    for (std::size_t start = 0; start <= p.size();) {
      std::size_t slash = std::min(p.find('/', start), p.size());
      if (is_device_name(p.substr(start, slash - start))) return std::string(p);
      start = slash + 1;
    }
  }
  return std::nullopt;
}

std::optional<std::string> first_device_name_path(const std::vector<std::string>& paths) {
  return first_device_name_path(path_list(paths));
}

bool refuses_device_names(const Volume& volume) {
  const std::string fs = to_lower(volume.fs);
  return is_fat32(volume) || fs.find("ntfs") != std::string::npos || fs == "fuseblk";
}

std::optional<std::string> first_unreadable_name(const std::vector<FileEntry>& files) {
  for (const auto& f : files) {
    if (f.path.find("\xEF\xBF\xBD") != std::string::npos) return std::string(f.path);
  }
  return std::nullopt;
}

std::optional<std::string> first_unreadable_folder(const std::vector<std::string>& folders) {
  for (const auto& f : folders) {
    if (f.find("\xEF\xBF\xBD") != std::string::npos) return f;
  }
  return std::nullopt;
}

bool logs_names_fit(std::string_view project, std::string_view roll) {
  return project.size() + roll.size() + kLogsNameExtra <= kNameMax;
}

std::optional<std::string> report_name_on_card(const PathList& card_paths, std::string_view roll,
                                               bool fold_case) {
  std::set<std::string> taken;
  for (std::string_view ending : {"_report.txt", "_files.csv", "_tirndit.json"}) {
    std::string name = std::string(roll) + std::string(ending);
    taken.insert(collision_key(name, fold_case));
    taken.insert(collision_key(name + std::string(kTempEnding), fold_case));
  }
  // The roll's record of attempts goes there too.
  taken.insert(collision_key(attempt_record_name(roll), fold_case));
  taken.insert(collision_key(attempt_record_name(roll) + std::string(kTempEnding), fold_case));
  for (std::size_t i = 0; i < card_paths.count; ++i) {
    std::string_view p = card_paths.at(i);
    if (p.find('/') == std::string_view::npos && taken.contains(collision_key(p, fold_case))) return std::string(p);
  }
  return std::nullopt;
}

std::optional<std::string> report_name_on_card(const std::vector<std::string>& card_paths,
                                               std::string_view roll, bool fold_case) {
  return report_name_on_card(path_list(card_paths), roll, fold_case);
}

std::vector<std::string> empty_files(const std::vector<FileEntry>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) {
    if (f.size == 0) out.emplace_back(f.path);
  }
  return out;
}

std::vector<std::uint32_t> empty_file_positions(const std::vector<FileEntry>& files) {
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < files.size(); ++i)
    if (files[i].size == 0) out.push_back(static_cast<std::uint32_t>(i));
  out.shrink_to_fit();
  return out;
}

std::vector<std::string> scan_warning_lines(const ScanResult& scan) {
  if (!warnings_collapse(scan.warnings.size())) return scan.warnings;
  return {fmt::format("{} links and other entries that are not regular files are not copied; the text "
                      "report lists them",
                      scan.warnings.size())};
}

std::vector<std::string> find_collisions(const PathList& paths, bool fold_case) {
  // Only a hash of each path's form is held for every path; the forms are
  // made again for the few paths whose hashes meet.
  struct Hashed {
    std::uint64_t hash = 0;
    std::uint32_t index = 0;
  };
  std::vector<Hashed> hashed;
  hashed.reserve(paths.count);
  for (std::size_t i = 0; i < paths.count; ++i)
    hashed.push_back({std::hash<std::string>{}(collision_key(paths.at(i), fold_case)), static_cast<std::uint32_t>(i)});
  std::sort(hashed.begin(), hashed.end(),
            [](const Hashed& a, const Hashed& b) { return a.hash != b.hash ? a.hash < b.hash : a.index < b.index; });
  std::vector<std::pair<std::uint32_t, std::string>> found;  // (later path, line)
  for (std::size_t run = 0; run < hashed.size();) {
    std::size_t end = run + 1;
    while (end < hashed.size() && hashed[end].hash == hashed[run].hash) ++end;
    if (end - run > 1) {
      // In path order: each path against the first earlier one of its form.
      std::vector<std::string> keys;
      for (std::size_t k = run; k < end; ++k) keys.push_back(collision_key(paths.at(hashed[k].index), fold_case));
      for (std::size_t k = run + 1; k < end; ++k) {
        std::size_t first = run;
        while (first < k && keys[first - run] != keys[k - run]) ++first;
        if (first == k) continue;
        std::string_view a = paths.at(hashed[first].index);
        std::string_view b = paths.at(hashed[k].index);
        if (a != b) found.emplace_back(hashed[k].index, fmt::format("{}  and  {}", a, b));
      }
    }
    run = end;
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> lines;
  lines.reserve(found.size());
  for (auto& [index, line] : found) lines.push_back(std::move(line));
  return lines;
}

std::vector<std::string> find_collisions(const std::vector<std::string>& paths, bool fold_case) {
  return find_collisions(path_list(paths), fold_case);
}

bool roll_used_by_other_card(const std::vector<nlohmann::json>& entries, std::string_view roll,
                             std::string_view project, std::string_view fingerprint,
                             std::string_view legacy_fingerprint) {
  for (const auto& e : entries) {
    if (entry_roll(e) == roll && entry_project(e) == project &&
        !same_card(e, fingerprint, legacy_fingerprint) && !verified_copies(e).empty())
      return true;
  }
  return false;
}

std::int64_t space_needed(std::int64_t total, std::uint64_t files) {
  // Saturates rather than wrapping, so an absurd card can never look small.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t per_file = files > static_cast<std::uint64_t>(kMax / 65536)
                              ? kMax
                              : static_cast<std::int64_t>(files) * 65536;
  std::int64_t needed = add_saturated(total, total / 100);
  needed = add_saturated(needed, per_file);
  return add_saturated(needed, 64000000);
}

std::uint64_t folder_size(const fs::path& folder) {
  auto scan = scan_folder(folder, false);
  if (!scan) return 0;
  std::uint64_t sum = 0;
  for (const auto& f : scan->files) sum += static_cast<std::uint64_t>(f.size);
  return sum;
}

bool same_path(const fs::path& a, const fs::path& b) {
  return a.native() == b.native() || a.compare(b) == 0;
}

// ---------------------------------------------------------------------------
// Job options and preflight

namespace {

bool is_folder(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::int64_t free_bytes(const Dest& d) {
  return static_cast<std::int64_t>(
      std::min<std::uint64_t>(d.volume.free, std::numeric_limits<std::int64_t>::max()));
}

void note(const UiRef& ui, Style style, const std::string& line) {
  if (ui) ui->log(style, line);
}

// The card folder, that some destination is given, the names and the date.
Problem check_job(const JobOptions& o, OffloadPlan& plan) {
  plan.source = absolute_path(o.source);
  if (!is_folder(plan.source)) return fmt::format("source {} not found. Is the card mounted?", o.source);
  if (o.dests.empty()) return "need at least one --dest drive";
  if (auto m = check_name(o.roll, "roll")) return m;
  if (auto m = check_name(o.project, "project")) return m;
  if (!logs_names_fit(o.project, o.roll))
    return fmt::format("--project and --roll are too long together (at most {} bytes). Use a "
                       "shorter project name.",
                       kNameMax - kLogsNameExtra);
  plan.date = o.date ? *o.date : today();
  return check_name(plan.date, "date");
}

// Where a copy will be written, as the file system knows it: the deepest
// folder on its way that exists (a bind mount or a second mount of one file
// system reaches it under another path) and the names still to be made.
struct Reach {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  fs::path rest;
  fs::path roll_dir;
  bool fold_case = false;
};

std::optional<Reach> reach_of(const ResolvedRoll& where, bool fold_case) {
  struct stat st {};
  if (::stat(where.existing.c_str(), &st) != 0) return std::nullopt;
  fs::path rest = where.roll_dir.lexically_relative(where.existing);
  if (rest == ".") rest.clear();
  return Reach{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), std::move(rest),
               where.roll_dir, fold_case};
}

// True when two copies would be written into one folder, or one into the
// other: the same folder reached twice, or names that differ only in case
// on a file system that ignores case.
bool one_folder(const Reach& a, const Reach& b) {
  const bool fold = a.fold_case && b.fold_case;
  auto key = [fold](const fs::path& p) { return fold ? fs::path(collision_key(p.string(), true)) : p; };
  if (a.device == b.device && a.inode == b.inode && same_or_inside(key(a.rest), key(b.rest))) return true;
  if (same_or_inside(a.roll_dir, b.roll_dir)) return true;
  return fold && a.device == b.device && same_or_inside(key(a.roll_dir), key(b.roll_dir));
}

// The card's volume and device, then each destination. Two places are on
// one drive when they share a device number or a drive key (a file system,
// a disk, or the drive holding a disk image or an overlay's folders): a
// destination on the card's drive goes when the card is formatted, and two
// destinations on one drive are one backup.
Problem plan_drives(const JobOptions& o, OffloadPlan& plan) {
  auto card = volume_for_path(plan.source);
  if (!card) return "cannot read the card's volume";
  plan.card = *card;
  plan.card_device_id = device_of(plan.source).value_or(kUnknownDevice);
  const std::vector<std::uint64_t> system_ids = system_device_ids();
  const std::vector<std::string> system_drive = system_drive_keys();
  const std::vector<std::string> card_drive = drive_keys(plan.source);
  auto shares = [](const std::vector<std::string>& keys, const std::vector<std::string>& others) {
    return std::any_of(keys.begin(), keys.end(), [&](const std::string& k) {
      return std::find(others.begin(), others.end(), k) != others.end();
    });
  };

  std::vector<std::uint64_t> seen_devices;
  std::vector<std::string> seen_drives;
  std::vector<Reach> reached;
  for (std::size_t i = 0; i < o.dests.size(); ++i) {
    const std::string& text = o.dests[i];
    fs::path abs = absolute_path(text);
    if (!is_folder(abs)) return fmt::format("destination {} does not exist. Is the drive mounted?", text);
    // Each copy is judged where it will really be written: a project or
    // date folder that is a link to another drive puts the copy there.
    const ResolvedRoll where = resolve_roll_folder(abs / o.project / plan.date / o.roll);
    auto vol = volume_for_path(where.existing);
    if (!vol) return fmt::format("cannot read the volume of {}", text);
    std::uint64_t dev = device_of(where.existing).value_or(kUnknownDevice);
    const std::vector<std::string> drive = drive_keys(where.existing);
    const bool system_fs = std::find(system_ids.begin(), system_ids.end(), dev) != system_ids.end();
    if (!o.allow_internal && system_fs)
      return fmt::format(
          "{} is on this computer's own disk, not an external drive. If a drive should be "
          "mounted there, it isn't.",
          text);
    // A volume is mounted there, but what holds it (a disk image, an
    // overlay's folders) is kept on the computer's own disk.
    if (!o.allow_internal && shares(drive, system_drive))
      return fmt::format("{} is on {} ({}{}), which is kept on this computer's own disk: not an external drive.",
                         text, vol->name, vol->fs, vol->device ? " on " + *vol->device : std::string());
    if (dev == plan.card_device_id || shares(drive, card_drive))
      return fmt::format("destination {} is on the card itself.", text);
    if (!o.allow_same_drive &&
        (std::find(seen_devices.begin(), seen_devices.end(), dev) != seen_devices.end() ||
         shares(drive, seen_drives)))
      return fmt::format("two destinations on the same drive ({}). That is not a backup. Use separate drives.",
                         text);
    // Two copies in one folder are one copy, whatever drives may be shared.
    auto reach = reach_of(where, !vol->case_sensitive);
    if (!reach) return fmt::format("cannot read the volume of {}", text);
    for (const auto& earlier : reached)
      if (one_folder(*reach, earlier))
        return fmt::format("two destinations lead to the same folder ({}). That is not a backup. Use separate "
                           "drives.",
                           text);
    if (vol->read_only) return fmt::format("{} is mounted read-only. Can't copy to it.", vol->name);
    plan.dests.push_back(make_dest(where.roll_dir, *vol, i, dev));
    plan.dest_drive_keys.push_back(drive);
    plan.dest_drive_ids.push_back(lasting_drive_ids(drive));
    seen_devices.push_back(dev);
    seen_drives.insert(seen_drives.end(), drive.begin(), drive.end());
    reached.push_back(std::move(*reach));
  }
  return std::nullopt;
}

// The card's listing and identity.
Problem scan_card(OffloadPlan& plan, const UiRef& ui) {
  auto scan = scan_folder(plan.source, false);
  if (!scan) return fmt::format("{} Do not format this card.", scan.error());
  // The card's identity is that of its listing, as every scan of it gives it.
  plan.fingerprint = card_fingerprint(scan->files);
  plan.legacy_fingerprint = card_legacy_fingerprint(*scan);
  // A card that carries its own ASC MHL history keeps it on every copy;
  // what that history lists is copied too, even a name the scan leaves out,
  // or every later check of the copy would miss it.
  if (auto keep = history_listed_system_entries(plan.source, *scan); !keep.empty()) {
    scan = scan_folder(plan.source, false, &keep);
    if (!scan) return fmt::format("{} Do not format this card.", scan.error());
  }
  plan.scan = std::move(*scan);
  const auto& files = plan.scan.files;
  if (files.empty()) return "the card has no files.";
  if (auto bad = first_unreadable_name(files))
    return fmt::format("a file name on the card can't be read as text: {}", *bad);
  if (auto bad = first_unreadable_folder(plan.scan.folders))
    return fmt::format("a folder name on the card can't be read as text: {}", *bad);
  for (const auto& f : files) plan.bytes = add_saturated(plan.bytes, f.size);
  note(ui, Style::plain, fmt::format("  {} files in {} folders, {}, card id {}", files.size(),
                                     plan.scan.folders.size(), human_size(plan.bytes), plan.fingerprint));
  if (!plan.scan.skipped.empty())
    note(ui, Style::dim,
         fmt::format("  leaving out {} system entries (.Spotlight-V100, .fseventsd, ._ files ...)",
                     plan.scan.skipped.size()));
  if (!plan.scan.kept.empty())
    note(ui, Style::dim, fmt::format("  copying {} system entries that the card's ASC MHL history lists",
                                     plan.scan.kept.size()));
  for (const auto& w : scan_warning_lines(plan.scan)) note(ui, Style::warn, "  " + w);
  return std::nullopt;
}

// Every card name and path as it will stand on the drives: lengths, what
// FAT, exFAT and NTFS allow, names that land on one file, the roll's report
// names, and files too large for FAT32.
Problem check_card_names(const JobOptions& o, OffloadPlan& plan, const UiRef& ui) {
  const auto& files = plan.scan.files;
  const PathList card_paths = card_path_list(plan.scan);
  // Every name goes into the copies' ASC MHL hash lists.
  for (std::size_t i = 0; i < card_paths.count; ++i)
    if (std::string_view p = card_paths.at(i); auto c = first_non_xml_char(p))
      return fmt::format("a name on the card holds {}, a character that XML cannot carry, so no ASC MHL "
                         "hash list could name it: {}",
                         char_name(*c), shown_name(p));
  const std::uint64_t reserve = longest_roll_folder(plan.dests).value_or(0) + 1;
  for (std::size_t i = 0; i < card_paths.count; ++i) {
    std::string_view p = card_paths.at(i);
    // A file is written under its partial ending first, so that longer name
    // must fit too.
    bool overlong = i < files.size() ? has_overlong_component(std::string(p) + std::string(kPartialEnding))
                                     : has_overlong_component(p);
    if (overlong) return fmt::format("a name on the card is longer than drives allow (255 bytes): {}", p);
    if (p.size() + reserve > 1023)
      return fmt::format(
          "this path would be too long on the drive (1024 bytes max): {}. Use a shorter project "
          "name.",
          p);
  }
  if (needs_fat_names(plan.dests)) {
    if (auto bad = first_fat_illegal_path(card_paths))
      return fmt::format("this name can't exist on an exFAT, FAT or NTFS drive: {}", *bad);
  }
  // exFAT takes the device names; NTFS and FAT refuse them part-way through
  // the copy, so they are refused here, naming the drive.
  for (const auto& d : plan.dests) {
    if (!refuses_device_names(d->volume)) continue;
    for (const auto& [name, label] : {std::pair{o.project, "--project name"}, std::pair{o.roll, "--roll name"}})
      if (is_device_name(name))
        return fmt::format("{} ({}) can't hold the {} {}: Windows keeps that name for a device.", d->volume.name,
                           d->volume.fs, label, name);
    if (auto bad = first_device_name_path(card_paths))
      return fmt::format("{} ({}) can't hold this name from the card, which Windows keeps for a device: {}",
                         d->volume.name, d->volume.fs, *bad);
  }
  plan.empty_files = empty_file_positions(files);
  if (!plan.empty_files.empty()) {
    std::vector<std::string> first3;
    for (std::size_t i = 0; i < plan.empty_files.size() && i < 3; ++i)
      first3.emplace_back(files[plan.empty_files[i]].path);
    note(ui, Style::warn,
         fmt::format("  {} empty (0 byte) file(s) on the card, copied as they are: {}{}", plan.empty_files.size(),
                     fmt::join(first3, ", "), plan.empty_files.size() >= 4 ? " ..." : ""));
  }
  bool fold_case = std::any_of(plan.dests.begin(), plan.dests.end(),
                               [](const DestRef& d) { return !d->volume.case_sensitive; });
  auto collisions = find_collisions(card_paths, fold_case);
  if (!collisions.empty()) {
    if (collisions.size() > 10) collisions.resize(10);
    return "these names on the card would land on the same file on the drive:\n  " +
           fmt::to_string(fmt::join(collisions, "\n  "));
  }
  if (auto clash = report_name_on_card(card_paths, o.roll, fold_case))
    return fmt::format(
        "the card holds {} at its top level, where this roll's report goes. Pick another roll name.", *clash);
  constexpr std::int64_t k4GiB = 4294967296;
  auto large = std::find_if(files.begin(), files.end(), [](const FileEntry& f) { return f.size >= k4GiB; });
  if (large != files.end()) {
    auto fat = std::find_if(plan.dests.begin(), plan.dests.end(),
                            [](const DestRef& d) { return is_fat32(d->volume); });
    if (fat != plan.dests.end())
      return fmt::format(
          "{} is FAT32, which can't hold files of 4 GB or more ({} is {}). Use an exFAT, APFS or "
          "NTFS drive.",
          (*fat)->volume.name, large->path, human_size(large->size));
  }
  return std::nullopt;
}

// The card's own ASC MHL history travels with every copy and takes each
// copy's generation: one that cannot be continued would fail every copy at
// its very end, so the card is refused before anything is written.
Problem check_card_history(const OffloadPlan& plan) {
  auto why = history_cannot_continue(plan.source);
  if (!why) return std::nullopt;
  return fmt::format(
      "the card's ASC MHL history cannot be continued: {}. No copy of this card could be given its "
      "report; nothing was copied.",
      *why);
}

// A folder named "ascmhl" is an ASC MHL history's: no generation lists what
// lies in it, and every ASC MHL tool takes it for a history of its own. The
// card's own history folders (those holding their chain) go whole with
// every copy, as the card has them, and take each copy's generation; a card
// file in, or named as, any other such folder could be listed by no copy's
// history, and any other such folder below the top, even an empty one,
// would be a broken history in each copy: the card is refused naming it,
// with the way forward. To a drive that ignores letter case, "ASCMHL" is
// that folder too, and would merge with the copy's own.
Problem check_history_folder_names(const OffloadPlan& plan, const UiRef& ui) {
  std::set<std::string_view> histories;  // card folders holding their chain
  constexpr std::string_view kChainTail = "ascmhl/ascmhl_chain.xml";
  for (const auto& f : plan.scan.files)
    if (f.path == kChainTail || f.path.ends_with("/" + std::string(kChainTail)))
      histories.insert(std::string_view(f.path).substr(0, f.path.size() - kChainFile.size() - 1));
  const auto blind = std::find_if(plan.dests.begin(), plan.dests.end(),
                                  [](const DestRef& d) { return !d->volume.case_sensitive; });
  std::vector<std::string_view> extras;  // in a history folder, no part of its history
  std::map<std::string_view, std::set<std::string>> part_of;  // history folder -> its own files
  const PathList paths = card_path_list(plan.scan);
  for (std::size_t i = 0; i < paths.count; ++i) {
    const std::string_view p = paths.at(i);
    const bool is_file = i < plan.scan.files.size();
    for (std::size_t start = 0;;) {
      const auto slash = p.find('/', start);
      const std::string_view name = p.substr(start, slash == std::string_view::npos ? p.npos : slash - start);
      const std::string_view folder = p.substr(0, slash == std::string_view::npos ? p.size() : slash);
      if (name == kHistoryFolder && histories.contains(folder)) {
        if (is_file && slash != std::string_view::npos) {
          auto [own, fresh] = part_of.try_emplace(folder);
          if (fresh) {
            own->second = {std::string(kChainFile), std::string(kHistoryLockFile)};
            for (const auto& e : parse_chain(plan.source / folder / kChainFile))
              if (auto file = chain_file_name(e.path)) own->second.emplace(*file);
          }
          if (!own->second.contains(std::string(p.substr(slash + 1)))) extras.push_back(p);
        }
        break;
      }
      if (name != kHistoryFolder && blind != plan.dests.end() && collision_key(name, true) == kHistoryFolder)
        return fmt::format(
            "{} ({}) does not tell letter case apart, and to it {} on the card is the ASC MHL history folder "
            "\"{}\": it would merge with the history of each copy. Copy this card to drives that tell case apart.",
            (*blind)->volume.name, (*blind)->volume.fs, p, kHistoryFolder);
      // The way forward keeps every byte of the card and its copies a
      // mirror of it: the folder takes a name of the DIT's choosing on the
      // card, and then every file is copied, verified and listed.
      auto way_forward = [&] {
        return fmt::format(
            "Nothing was copied; do not format this card. To offload it, rename {} on the card (for example to "
            "\"{}-notes\"; a card locked against writing must be unlocked for it) and start the offload again: "
            "every file is then copied, verified and listed in each copy's history.",
            folder, folder);
      };
      if (name == kHistoryFolder && is_file)
        return fmt::format(
            "the card holds {}, in or named as a folder \"{}\" that holds no ASC MHL history: ASC MHL tools "
            "take such a folder for their own, so no copy's history could list it. {}",
            p, kHistoryFolder, way_forward());
      // Below the top, such a folder would stand in each copy as a history
      // without its chain, a broken one to every ASC MHL tool, even empty.
      if (name == kHistoryFolder && start > 0)
        return fmt::format(
            "the card holds the folder {}, named \"{}\" though it holds no ASC MHL history: ASC MHL tools take "
            "such a folder for a history, and each copy's for a broken one. {}",
            folder, kHistoryFolder, way_forward());
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
  }
  if (!extras.empty())
    note(ui, Style::warn,
         fmt::format("  {} file(s) in the card's ASC MHL history folders are no part of the history: copied as "
                     "they are, but no ASC MHL history lists them: {}{}",
                     extras.size(), fmt::join(extras.begin(), extras.begin() + std::min<std::size_t>(3, extras.size()), ", "),
                     extras.size() >= 4 ? " ..." : ""));
  return std::nullopt;
}

// The earlier offloads of a card's identity, one line each.
void note_offloads(const UiRef& ui, std::string_view heading, const std::vector<const KnownOffload*>& offloads) {
  note(ui, Style::warn, std::string(heading));
  for (const KnownOffload* k : offloads)
    note(ui, Style::plain, fmt::format("  {}/{} at {} -> {}", entry_project(*k->entry), entry_roll(*k->entry),
                                       entry_end_local(*k->entry), fmt::join(k->copies, ", ")));
}

// What the ledger knows of this card and this roll name. The identity reads
// names, sizes and times only: a card is called the one offloaded before
// only when its bytes match a verified copy where compared, and a copy that
// holds other bytes was made from another card, whose roll this card may
// not take. A copy that is the card itself is no copy.
Problem check_ledger(const JobOptions& o, OffloadPlan& plan, const std::vector<nlohmann::json>& entries,
                     const UiRef& ui) {
  if (o.again) return std::nullopt;
  const CardOffloads judged =
      judge_offloads(entries, plan.source, plan.scan.files, plan.fingerprint, plan.legacy_fingerprint, o.stop);
  plan.history = card_history(entries, judged);
  std::vector<const KnownOffload*> same, alike;
  bool roll_of_other = false;
  for (const auto& k : judged.known) {
    if (k.copies.empty()) continue;
    if (k.likeness == Likeness::bytes) same.push_back(&k);
    if (k.likeness == Likeness::listing) alike.push_back(&k);
    if (k.likeness == Likeness::other) {
      note(ui, Style::dim,
           fmt::format("  a card with the same file names, sizes and times went to {}; its {} holds other bytes "
                       "there, so this is another card",
                       k.copy, k.differing));
      roll_of_other = roll_of_other || (entry_roll(*k.entry) == o.roll && entry_project(*k.entry) == o.project);
    }
  }
  if (!same.empty()) {
    note_offloads(ui, "This card was already offloaded and verified:", same);
    return fmt::format(
        "this card was already offloaded: its file names, sizes and times match the ledger's, and its bytes "
        "match the verified copy in {} ({}). Re-run with --again to copy it again anyway.",
        same.front()->copy, judged.compared);
  }
  if (!alike.empty()) {
    note_offloads(ui, "A card with the same file names, sizes and times was already offloaded and verified:", alike);
    return "a card with the same file names, sizes and times was already offloaded; no verified copy of it could "
           "be read to compare bytes with. Plug in a drive that holds one to tell, or re-run with --again to copy "
           "it again anyway.";
  }
  if (roll_of_other ||
      roll_used_by_other_card(entries, o.roll, o.project, plan.fingerprint, plan.legacy_fingerprint))
    return fmt::format("roll {} was already used for a DIFFERENT card in {}. Pick the next roll name.", o.roll,
                       o.project);
  if (roll_used_by_other_card(o.ahead, o.roll, o.project, plan.fingerprint, plan.legacy_fingerprint))
    return fmt::format("roll {} goes to a DIFFERENT card ahead in the queue for {}. Pick the next roll name.",
                       o.roll, o.project);
  return std::nullopt;
}

// Whether the ledger holds the end of the offload that left this roll
// folder: a line names it among its verified copies (but a line of this
// card as this roll that failed: its verified copies are taken up by the
// retry that finishes it), or a line names this card as this roll while
// none of that line's copies stands where it says (the drive may be
// mounted under another name now) and the folder's report, where it names
// one, names that line's finishing time. Whether a copy stands is asked
// within the stall limit, each copy once per preflight (`standing`): one
// whose drive does not answer cannot be told from this folder, and counts
// as not standing, so the folder is never overwritten.
bool finished_in_ledger(const JobOptions& o, const OffloadPlan& plan, const std::vector<nlohmann::json>& entries,
                        const std::string& shown, const RollFolderState& state,
                        std::map<std::string, bool>& standing) {
  auto this_roll = [&](const nlohmann::json& e) {
    return same_card(e, plan.fingerprint, plan.legacy_fingerprint) && entry_roll(e) == o.roll &&
           entry_project(e) == o.project;
  };
  for (const auto& e : entries) {
    const auto copies = verified_copies(e);
    if (std::find(copies.begin(), copies.end(), shown) == copies.end()) continue;
    if (!(this_roll(e) && entry_result(e) == "FAIL")) return true;
  }
  std::vector<std::vector<std::string>> lines;
  std::vector<std::string> unasked;
  for (const auto& e : entries) {
    if (!this_roll(e)) continue;
    auto copies = verified_copies(e);
    if (copies.empty() || entry_result(e) == "FAIL") continue;
    // A report that names another finishing time is another offload's.
    if (state.report_finished && entry_end_local(e) != *state.report_finished) continue;
    for (const auto& c : copies)
      if (!standing.contains(c) && std::find(unasked.begin(), unasked.end(), c) == unasked.end())
        unasked.push_back(c);
    lines.push_back(std::move(copies));
  }
  const auto stands = ask_within_stall<bool>(
      unasked,
      [unasked](std::size_t i) {
        std::error_code ec;
        return fs::exists(unasked[i], ec);
      },
      o.stop);
  for (std::size_t i = 0; i < unasked.size(); ++i) standing[unasked[i]] = stands[i].value_or(false);
  return std::any_of(lines.begin(), lines.end(), [&](const std::vector<std::string>& copies) {
    return std::none_of(copies.begin(), copies.end(), [&](const std::string& c) { return standing.at(c); });
  });
}

// Whether this computer wrote the roll's report set: its record's machine
// id says for certain; a report without one (older, or from a computer
// without an id) is judged by its host name.
bool reported_here(const RollFolderState& state) {
  if (state.report_machine_id && machine_id()) return *state.report_machine_id == *machine_id();
  return !state.report_machine || *state.report_machine == host_name();
}

// What a record of attempts found in a roll folder is to this job.
enum class RecordMatch { ours, other_card, elsewhere, other_computer };

// A record is ours when it is of this card, was made for this roll folder
// on this drive (the drive's lasting names, where both sides know some,
// share one; a drive mounted elsewhere since still holds its folder at the
// same place below its mount point), and by this computer: its machine id
// where both sides have one, and its attempt id in this computer's
// records, which a computer cloned from another does not share.
RecordMatch match_record(const AttemptRecord& r, const OffloadPlan& plan, const Dest& d,
                         const std::vector<std::string>& drive, const std::set<std::string>& recorded) {
  const bool card = r.fingerprint == plan.fingerprint || r.fingerprint == plan.legacy_fingerprint ||
                    (!plan.legacy_fingerprint.empty() && r.legacy_fingerprint == plan.legacy_fingerprint);
  if (!card) return RecordMatch::other_card;
  const bool both_named = !r.drive.empty() && !drive.empty();
  const bool same_drive =
      both_named && std::any_of(r.drive.begin(), r.drive.end(), [&](const std::string& id) {
        return std::find(drive.begin(), drive.end(), id) != drive.end();
      });
  if (both_named && !same_drive) return RecordMatch::elsewhere;
  const std::string here = display_path(d.roll_dir);
  bool same_folder = r.roll_dir == here;
  if (!same_folder && same_drive) {
    const fs::path then = fs::path(r.roll_dir).lexically_relative(r.mount);
    const fs::path now = d.roll_dir.lexically_relative(d.volume.mount);
    same_folder = !then.empty() && then == now;
  }
  if (!same_folder) return RecordMatch::elsewhere;
  if (r.machine_id && machine_id() && *r.machine_id != *machine_id()) return RecordMatch::other_computer;
  if (!recorded.contains(r.attempt)) return RecordMatch::other_computer;
  return RecordMatch::ours;
}

// The card has a history of its own at its top: it goes into the roll's.
bool card_has_top_history(const AttemptNames& names) {
  const std::string lead = std::string(kHistoryFolder) + "/";
  auto it = names.files.lower_bound(lead);
  return it != names.files.end() && it->first.starts_with(lead);
}

// Each roll folder and the space on its drive. A roll folder that is not
// empty is judged by what each entry holds and by its records: a finished
// offload (in the ledger, or reported by another computer, whose ledger may
// hold it), another card's roll and anything that is not this card's are
// never overwritten. What an attempt of this computer at this card left on
// this drive, as the folder's record of attempts names it, is taken up by a
// retry, which proves the card files found there before it clears the
// rest; a report set or history that holds what no record of ours names is
// kept as it stands, and the copy finished beside it.
Problem check_roll_folders(const JobOptions& o, OffloadPlan& plan, const std::vector<nlohmann::json>& entries) {
  const std::int64_t needed = space_needed(plan.bytes, plan.scan.files.size());
  // The card's names, as an attempt may have left them, are gathered only
  // for a roll folder that holds something: they take as much memory again
  // as the card's listing.
  std::optional<AttemptNames> names;
  std::optional<std::set<std::string>> recorded;  // this computer's attempts
  std::map<std::string, bool> standing;  // recorded copies asked about, and whether each stands
  for (std::size_t i = 0; i < plan.dests.size(); ++i) {
    const DestRef& d = plan.dests[i];
    std::uint64_t credit = 0;
    auto listing = list_dir_sorted(d->roll_dir);
    if (listing && !listing->empty()) {
      const std::string shown = display_path(d->roll_dir);
      const std::string refused = fmt::format("{} already exists and is not empty. Never overwriting.", shown);
      if (!names) names = attempt_names(plan.scan, o.roll);
      auto state = judge_roll_folder(d->roll_dir, *names);
      if (!state) return fmt::format("{} It cannot be read whole: {}", refused, state.error());
      if (finished_in_ledger(o, plan, entries, shown, *state, standing)) return refused;
      if (state->report_card && *state->report_card != plan.fingerprint &&
          *state->report_card != plan.legacy_fingerprint)
        return fmt::format("{} It is another card's roll: its report names the card {}, and this card is {}.",
                           refused, *state->report_card, plan.fingerprint);
      if (!reported_here(*state)) {
        const std::string host = state->report_machine.value_or("another computer");
        return fmt::format("{} It holds a copy reported by {}{}, whose ledger may list it.", refused,
                           host == host_name() ? "another computer also named " : "", host);
      }
      if (state->foreign) return fmt::format("{} {}", refused, state->foreign_why);
      if (state->records_error) return fmt::format("{} {}", refused, *state->records_error);

      // Whose the folder's pieces are: the attempts of ours its record names.
      if (!recorded) recorded = recorded_attempts(entries);
      RetryRecords records;
      std::optional<std::string> not_ours;  // why the folder's record names no attempt of ours
      const std::vector<std::string> no_names;
      const auto& drive = i < plan.dest_drive_ids.size() ? plan.dest_drive_ids[i] : no_names;
      for (const auto& entry : state->records) {
        auto record = attempt_record_from(entry);
        if (!record) continue;
        switch (match_record(*record, plan, *d, drive, *recorded)) {
          case RecordMatch::other_card:
            return fmt::format("{} It is another card's roll: its record of attempts names the card {}, and this "
                               "card is {}.",
                               refused, record->fingerprint, plan.fingerprint);
          case RecordMatch::elsewhere:
            not_ours = fmt::format("from an attempt recorded for {}, not for this folder on this drive",
                                   record->roll_dir);
            break;
          case RecordMatch::other_computer:
            not_ours = fmt::format("from an attempt recorded by {} that this computer's records do not list",
                                   record->host.empty() ? std::string("another computer") : record->host);
            break;
          case RecordMatch::ours:
            records.attempts.push_back(record->attempt);
            for (const auto& g : record->generations) records.generations[g.name] = g.c4;
            break;
        }
      }
      records.pieces = !records.attempts.empty();
      if (state->first_piece && !records.pieces)
        return fmt::format("{} It holds {}, {}.", refused, *state->first_piece,
                           not_ours.value_or("which no record of an attempt of this computer at this card names"));
      // The report set and the history go only when they are wholly ours:
      // the record names an attempt of ours, and every generation is one
      // of ours as it was written.
      const bool report_ours =
          records.pieces && (state->report_record ? state->report_attempt &&
                                                        std::find(records.attempts.begin(), records.attempts.end(),
                                                                  *state->report_attempt) != records.attempts.end()
                                                  : true);
      records.report = report_ours && state->report_record;
      std::optional<std::string> stranger;
      if (state->history)
        stranger = records.pieces ? history_stranger(d->roll_dir, *names, records.generations, records.report)
                                  : std::optional<std::string>(std::string(kHistoryFolder));
      records.keep = (state->report_set || state->history) && !(report_ours && !stranger);
      // The card's own history would be copied over one kept.
      if (records.keep && state->history && card_has_top_history(*names))
        return fmt::format("{} Its ASC MHL history holds {}, which no record of an attempt of ours names, and the "
                           "card's own history would be copied over it.",
                           refused, stranger.value_or(std::string(kHistoryFolder)));
      if (state->attempt) {
        if (!o.retry && state->verified)
          return fmt::format("{} It looks like an unfinished attempt whose copy verified: re-run with --retry to finish it.",
                             refused);
        if (!o.retry)
          return fmt::format("{} It looks like an unfinished attempt: re-run with --retry to clear it and start "
                             "over.",
                             refused);
        plan.retry_clears.push_back(d->roll_dir);
        plan.retry_kept.push_back(state->kept);
        // A copy an attempt of ours made here and never verified: its
        // files of other bytes are copied again.
        plan.retry_unverified.push_back(records.pieces && !state->verified);
        const std::uint64_t cleared =
            state->piece_bytes + (records.keep || !records.pieces ? 0 : state->record_bytes);
        credit = cleared > std::numeric_limits<std::uint64_t>::max() - state->kept_bytes
                     ? std::numeric_limits<std::uint64_t>::max()
                     : cleared + state->kept_bytes;
        plan.retry_records.push_back(std::move(records));
      }
    }
    std::uint64_t available = d->volume.free;
    available = available > std::numeric_limits<std::uint64_t>::max() - credit
                    ? std::numeric_limits<std::uint64_t>::max()
                    : available + credit;
    if (needed > 0 && available < static_cast<std::uint64_t>(needed))
      return fmt::format("{} has {} free and needs {}. Switch to the next drive.", d->volume.name,
                         human_size(free_bytes(*d)), human_size(needed));
  }
  return std::nullopt;
}

}  // namespace

std::expected<OffloadPlan, std::string> plan_offload(const JobOptions& o, const UiRef& ui) {
  OffloadPlan plan;
  auto stop = [](Problem& m) { return std::unexpected(std::move(*m)); };
  if (auto m = check_job(o, plan)) return stop(m);
  if (auto m = plan_drives(o, plan)) return stop(m);
  note(ui, Style::dim, "\ntirn-dit 2.1.1");
  note(ui, Style::plain, fmt::format("Reading {} ({}) ...", plan.card.name, describe_volume(plan.card)));
  if (auto m = scan_card(plan, ui)) return stop(m);
  if (auto m = check_card_names(o, plan, ui)) return stop(m);
  if (auto m = check_card_history(plan)) return stop(m);
  if (auto m = check_history_folder_names(plan, ui)) return stop(m);
  const std::vector<nlohmann::json> entries = read_ledger();
  if (auto m = check_ledger(o, plan, entries, ui)) return stop(m);
  if (auto m = check_roll_folders(o, plan, entries)) return stop(m);

  for (const auto& d : plan.dests)
    note(ui, Style::plain, fmt::format("  copy {}: {}  ({}, {} free)", d->index + 1, display_path(d->roll_dir),
                                       describe_volume(d->volume), human_size(free_bytes(*d))));
  if (plan.dests.size() < o.min_copies)
    note(ui, Style::warn, fmt::format("Only {} destination(s). A card is not safe to format until it has {} "
                                      "verified copies.",
                                      plan.dests.size(), o.min_copies));
  return plan;
}

DriveKeys planned_copy_keys(const OffloadPlan& plan, const Dest& dest) {
  const std::size_t i = dest.index;
  CardCopy copy{display_path(dest.roll_dir), display_path(dest.volume.mount), "",
                i < plan.dest_drive_ids.size() ? plan.dest_drive_ids[i] : std::vector<std::string>{}};
  return copy_drive_keys(copy, i < plan.dest_drive_keys.size() ? plan.dest_drive_keys[i] : std::vector<std::string>{});
}

}  // namespace tirn
