#include "offload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <mutex>
#include <limits>
#include <set>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "channel.h"
#include "fsio.h"
#include "clip.h"
#include "ignore.h"
#include "card_match.h"
#include "ledger.h"
#include "mhl.h"
#include "mhl_lock.h"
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
// ".tirndit-tmp" (the report files, "{roll}_tirndit.json" and the like, are
// shorter).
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
    if (f.path.find("\xEF\xBF\xBD") != std::string::npos) return f.path;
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
    if (f.size == 0) out.push_back(f.path);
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

// Each step of the preflight fills in its part of the plan, or says what
// stops the offload.
using Problem = std::optional<std::string>;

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
      first3.push_back(files[plan.empty_files[i]].path);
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
// history, so the card is refused naming it. To a drive that ignores letter
// case, "ASCMHL" is that folder too, and would merge with the copy's own.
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
      if (name == kHistoryFolder && is_file)
        return fmt::format(
            "the card holds {}, in or named as a folder \"{}\" that holds no ASC MHL history: ASC MHL tools "
            "take such a folder for their own, so no copy's history could list it. Nothing was copied; do not "
            "format this card.",
            p, kHistoryFolder);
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

// Whether the ledger's last line that names this roll folder among its
// destinations is this card's and says the copy there did not verify: what
// that attempt left there is its own failed copy.
bool unverified_in_ledger(const OffloadPlan& plan, const std::vector<nlohmann::json>& entries,
                          const std::string& shown) {
  for (auto e = entries.rbegin(); e != entries.rend(); ++e) {
    const auto dests = entry_strings(*e, "dests");
    if (std::find(dests.begin(), dests.end(), shown) == dests.end()) continue;
    const auto copies = verified_copies(*e);
    return same_card(*e, plan.fingerprint, plan.legacy_fingerprint) &&
           std::find(copies.begin(), copies.end(), shown) == copies.end();
  }
  return false;
}

// Whether this computer wrote the roll's report set: its record's machine
// id says for certain; a report without one (older, or from a computer
// without an id) is judged by its host name.
bool reported_here(const RollFolderState& state) {
  if (state.report_machine_id && machine_id()) return *state.report_machine_id == *machine_id();
  return !state.report_machine || *state.report_machine == host_name();
}

// Each roll folder and the space on its drive. A roll folder that is not
// empty is judged by what each entry holds: a finished offload (in the
// ledger, or reported by another computer, whose ledger may hold it),
// another card's roll and anything that is not this card's are never
// overwritten; what an attempt at this card left is taken up by a retry,
// which proves the card files found there before it clears the rest.
Problem check_roll_folders(const JobOptions& o, OffloadPlan& plan, const std::vector<nlohmann::json>& entries) {
  const std::int64_t needed = space_needed(plan.bytes, plan.scan.files.size());
  // The card's names, as an attempt may have left them, are gathered only
  // for a roll folder that holds something: they take as much memory again
  // as the card's listing.
  std::optional<AttemptNames> names;
  std::map<std::string, bool> standing;  // recorded copies asked about, and whether each stands
  for (const auto& d : plan.dests) {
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
        plan.retry_unverified.push_back(unverified_in_ledger(plan, entries, shown));
        credit = state->clearable_bytes > std::numeric_limits<std::uint64_t>::max() - state->kept_bytes
                     ? std::numeric_limits<std::uint64_t>::max()
                     : state->clearable_bytes + state->kept_bytes;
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

// ---------------------------------------------------------------------------
// Verify phase

void ActivityStamp::touch() {
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lk(mu_);
  at_ = now;
}

std::chrono::steady_clock::time_point ActivityStamp::last() const {
  std::lock_guard lk(mu_);
  return at_;
}

namespace {

// One location's answer.
struct VerifyMessage {
  std::size_t location = 0;
  std::vector<std::string> problems;
  std::optional<std::string> from_memory;
};

// A sink that passes everything on until it is closed, then drops it: the
// voice of work the job has stopped waiting for.
class ClosableSink : public Ui {
 public:
  explicit ClosableSink(UiRef inner) : inner_(std::move(inner)) {}
  void close() { closed_ = true; }
  void log(Style style, const std::string& line) override {
    if (!closed_) inner_->log(style, line);
  }
  void progress(const Snapshot& snapshot) override {
    if (!closed_) inner_->progress(snapshot);
  }
  void event(const JobEvent& event) override {
    if (!closed_) inner_->event(event);
  }
  bool confirm(const std::string& question) override { return !closed_ && inner_->confirm(question); }

 private:
  UiRef inner_;
  std::atomic<bool> closed_{false};
};


// What one verify thread owns: everything shared, nothing borrowed.
struct LocationTask {
  Sender<VerifyMessage> results;
  std::filesystem::path root;
  std::string label;
  std::shared_ptr<const ScanResult> card_scan;
  bool list_again = false;  // the card's location lists the card again
  std::shared_ptr<const DigestList> digests;
  ProgressRef progress;
  UiRef ui;
  ActivityRef activity;
  DestRef dest;  // null for the card
  std::size_t location = 0;
  std::uint64_t card_device = kUnknownDevice;
  HashAlgorithm algorithm = kDefaultAlgorithm;
  std::shared_ptr<const std::vector<bool>> settled;  // files not to read again; may be null
};

ev::Checked checked_event(const std::string& label, const DestRef& dest, std::size_t problems) {
  ev::Checked e;
  e.label = label;
  if (dest) e.index = dest->index;
  e.ok = problems == 0;
  e.problems = problems;
  return e;
}

// The positions of the scan's files in the byte order of their paths, for
// finding a path without a second copy of every path.
std::vector<std::uint32_t> by_path(const std::vector<FileEntry>& files) {
  std::vector<std::uint32_t> order(files.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
  std::sort(order.begin(), order.end(),
            [&](std::uint32_t a, std::uint32_t b) { return files[a].path < files[b].path; });
  return order;
}

// The position of `path` among `files`, or none.
std::optional<std::size_t> find_path(const std::vector<FileEntry>& files,
                                     const std::vector<std::uint32_t>& order, std::string_view path) {
  auto it = std::lower_bound(order.begin(), order.end(), path,
                             [&](std::uint32_t i, std::string_view p) { return files[i].path < p; });
  if (it == order.end() || files[*it].path != path) return std::nullopt;
  return *it;
}

// A second listing of the card against its scan, a file at a time as the
// walk finds it: new files, other sizes and files changed in place (another
// time or another device and inode) in listing order, then the
// files gone in scan order, then the folders.
class CardChanges {
 public:
  CardChanges(const ScanResult& scan, bool by_inode)
      : scan_(scan), by_inode_(by_inode), order_(by_path(scan.files)), listed_(scan.files.size(), false) {}

  void file(const FileEntry& f) {
    auto at = find_path(scan_.files, order_, f.path);
    if (!at) {
      problems_.push_back(fmt::format("card: new on the card since the scan: {}", f.path));
      return;
    }
    listed_[*at] = true;
    const FileEntry& scanned = scan_.files[*at];
    if (scanned.size != f.size)
      problems_.push_back(fmt::format("card: {}: size {}, expected {}", f.path, f.size, scanned.size));
    // Rewritten in place, or replaced by another file, at the same size:
    // the copies may hold bytes the card no longer has.
    else if (!scanned.same_file(f, by_inode_))
      problems_.push_back(fmt::format("card: changed on the card since the scan: {}", f.path));
  }

  std::vector<std::string> finish(const std::vector<std::string>& folders_now) {
    for (std::size_t i = 0; i < scan_.files.size(); ++i)
      if (!listed_[i])
        problems_.push_back(fmt::format("card: gone from the card since the scan: {}", scan_.files[i].path));
    const std::set<std::string_view> before(scan_.folders.begin(), scan_.folders.end());
    const std::set<std::string_view> after(folders_now.begin(), folders_now.end());
    for (const auto& d : folders_now)
      if (!before.contains(d))
        problems_.push_back(fmt::format("card: folder new on the card since the scan: {}", d));
    for (const auto& d : scan_.folders)
      if (!after.contains(d))
        problems_.push_back(fmt::format("card: folder gone from the card since the scan: {}", d));
    return std::move(problems_);
  }

 private:
  const ScanResult& scan_;
  bool by_inode_;
  std::vector<std::uint32_t> order_;
  std::vector<bool> listed_;
  std::vector<std::string> problems_;
};

// The first component of a relative path.
std::string_view top_name(std::string_view rel) { return rel.substr(0, rel.find('/')); }

// One copy's listing against the card's, a file at a time as the walk
// finds it: unexpected files in listing order, then missing files in byte
// order, then missing folders.
class CopyComparison {
 public:
  CopyComparison(std::string label, const ScanResult& card)
      : label_(std::move(label)), card_(card), order_(by_path(card.files)), found_(card.files.size(), false) {}

  void file(const std::string& path) {
    auto at = find_path(card_.files, order_, path);
    if (at && counted(path) && !found_[*at])
      found_[*at] = true;
    else
      problems_.push_back(fmt::format("{}: unexpected file on the drive: {}", label_, path));
  }

  std::vector<std::string> finish(const std::vector<std::string>& copy_folders) {
    for (std::uint32_t i : order_)
      if (!found_[i] && counted(card_.files[i].path))
        problems_.push_back(fmt::format("{}: missing on the drive: {}", label_, card_.files[i].path));
    const std::set<std::string_view> folders(copy_folders.begin(), copy_folders.end());
    for (const auto& folder : card_.folders)
      if (counted(folder) && !folders.contains(folder))
        problems_.push_back(fmt::format("{}: folder missing on the drive: {}", label_, folder));
    return std::move(problems_);
  }

 private:
  // Names the system writes into a roll folder are left out of the copy's
  // listing at its top level; a card that holds such names at its own top
  // level (a roll copied from a shuttle drive, a sealed folder) is compared
  // on the same terms. Those files are still verified by digest.
  static bool counted(std::string_view rel) { return !is_own_output(top_name(rel)); }

  std::string label_;
  const ScanResult& card_;
  std::vector<std::uint32_t> order_;
  std::vector<bool> found_;
  std::vector<std::string> problems_;
};

// Lists a copy as the card was listed (with the files the card's own
// histories list) and compares it with the card as the walk goes.
std::vector<std::string> compare_copy(const std::string& label, const fs::path& roll, const ScanResult& card) {
  const std::set<std::string> kept(card.kept.begin(), card.kept.end());
  CopyComparison compare(label, card);
  auto listed = scan_names(roll, true, &kept, [&](FileEntry f) { compare.file(f.path); });
  if (!listed) return {fmt::format("{}: cannot list the copy", label)};
  return compare.finish(listed->folders);
}

// Once the card is re-read it is listed again: a file written to it during
// the offload is on no copy, so the card is not safe to hand back.
void list_card_again(const LocationTask& task, std::vector<std::string>& problems) {
  if (stop_requested()) return;
  if (!problems.empty() && problems.back() == fmt::format("{}: the card disconnected during verify", task.label))
    return;
  task.activity->touch();
  const ScanResult& scan = *task.card_scan;
  const std::set<std::string> kept(scan.kept.begin(), scan.kept.end());
  CardChanges changes(scan, keeps_inode_numbers(task.root));
  auto now = scan_folder(task.root, false, &kept, [&](FileEntry f) { changes.file(f); });
  task.activity->touch();
  if (!now) {
    problems.push_back(fmt::format("{}: {}", task.label, now.error()));
    return;
  }
  std::set<std::string> known(problems.begin(), problems.end());
  for (auto& line : changes.finish(now->folders))
    if (!known.contains(line)) problems.push_back(std::move(line));
}

void verify_thread(LocationTask task) {
  try {
    std::optional<std::string> from_memory;
    auto problems = verify_location(task.root, task.card_scan->files, *task.digests, task.algorithm,
                                    task.label, task.dest, task.location == 0, task.card_device,
                                    task.progress, task.ui, task.activity, &from_memory, task.settled.get());
    if (task.list_again) list_card_again(task, problems);
    // A check that a stop may have cut short proves nothing good: it is no
    // "checked" answer, and the job ends stopped anyway.
    const bool cut_short = stop_requested();
    // The phase gave up on this location (it stalled, or the phase ended):
    // its verdict stands and this answer is dropped.
    if (!task.activity->answer()) return;
    if (!cut_short) task.ui->event(checked_event(task.label, task.dest, problems.size()));
    task.results.send(VerifyMessage{task.location, std::move(problems), std::move(from_memory)});
  } catch (...) {
    // Ends without a result: the phase reports "the check did not finish".
  }
}

// Makes the copy's new folder entries and names durable before they are
// read back: one flush of the destination's file system.
std::optional<std::string> sync_copy_drive(const fs::path& roll_dir) {
  int fd = ::open(roll_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;  // the reads below report what is wrong
  std::optional<std::string> err;
  if (::syncfs(fd) != 0) err = io_error_text(errno);
  ::close(fd);
  return err;
}

// The small files of one read-back batch, opened a few ahead of the one
// being read, on the batch's thread and in its order: the drive is asked
// for the next files' bytes while one is hashed. The files are added
// before the batch is handed over; what the batch leaves unread is closed
// with it.
class OpenAhead {
 public:
  OpenAhead() = default;
  OpenAhead(const OpenAhead&) = delete;
  OpenAhead& operator=(const OpenAhead&) = delete;
  ~OpenAhead() {
    for (auto& f : opened_)
      if (f && *f) ::close((*f)->fd);
  }

  std::size_t add(fs::path path, std::uint64_t size) {
    paths_.push_back(std::move(path));
    sizes_.push_back(size);
    opened_.emplace_back();
    return paths_.size() - 1;
  }

  // File k, as open_read_ahead opened it: now, when it was not yet or its
  // open ahead failed (too many files open, say).
  std::expected<OpenedRead, std::string> take(std::size_t k) {
    if (!opened_[k] || !*opened_[k]) opened_[k] = open_read_ahead(paths_[k], sizes_[k]);
    next_ = std::max(next_, k + 1);
    auto file = std::move(*opened_[k]);
    opened_[k].reset();
    return file;
  }

  // The few files after k opened, once k is read: a file whose open holds
  // the drive up never holds up the files before it.
  void open_after(std::size_t k) {
    for (; next_ < paths_.size() && next_ <= k + kAhead; ++next_)
      opened_[next_] = open_read_ahead(paths_[next_], sizes_[next_]);
  }

 private:
  static constexpr std::size_t kAhead = 16;
  std::vector<fs::path> paths_;
  std::vector<std::uint64_t> sizes_;
  std::vector<std::optional<std::expected<OpenedRead, std::string>>> opened_;
  std::size_t next_ = 0;
};

}  // namespace

std::vector<std::string> verify_location(const fs::path& root, const std::vector<FileEntry>& files,
                                         const DigestList& digests,
                                         HashAlgorithm algorithm, const std::string& label,
                                         const DestRef& dest, bool is_card, std::uint64_t card_device,
                                         const ProgressRef& progress, const UiRef& ui,
                                         const ActivityRef& activity, std::optional<std::string>* from_memory,
                                         const std::vector<bool>* settled) {
  std::vector<std::string> problems;
  // Why a read-back may have come from memory: the first reason met.
  std::optional<std::string> memory;
  if (dest && test_hook_matches(std::getenv("TIRN_DIT_TEST_FREEZE_CHECK"), dest->volume.name))
    std::this_thread::sleep_for(std::chrono::seconds(3600));

  if (dest && dest_ok(*dest)) {
    activity->touch();
    if (auto err = sync_copy_drive(dest->roll_dir)) {
      fail_dest(*dest,
                fmt::format("could not flush {} to the drive: {}", display_path(dest->roll_dir), *err),
                *ui);
      problems.push_back(fmt::format("{}: {}", label, dest_failure(*dest).value_or("")));
      return problems;
    }
  }

  // A location the phase gave up on counts no more bytes.
  auto count = [&](std::uint64_t n) {
    if (!activity->given_up()) progress->add(n);
  };
  auto on_block = [&](std::uint64_t n) {
    count(n);
    activity->touch();
  };
  // Small files are read in batches, a few batches at once, on readers
  // that show activity with every file and block; their answers are judged
  // here in file order, and their bytes counted then. A large file is read
  // here alone, once every small file before it has been judged.
  struct Read {
    std::size_t index = 0;
    std::expected<FileDigest, std::string> digest;
    bool counted = false;  // its blocks went to the progress as they were read
    bool gone = false;     // it failed with the location gone: taken again alone
  };
  auto judge = [&](Read r) {
    const FileEntry& f = files[r.index];
    if (!r.digest) {
      problems.push_back(fmt::format("{}: {}: read error {}", label, f.path, r.digest.error()));
      count(static_cast<std::uint64_t>(f.size));
      return;
    }
    if (!r.counted) count(r.digest->bytes);
    if (r.digest->from_memory && !memory) memory = r.digest->from_memory;
    if (r.digest->bytes != static_cast<std::uint64_t>(f.size)) {
      problems.push_back(fmt::format("{}: {}: size {}, expected {}", label, f.path, r.digest->bytes, f.size));
    } else {
      const std::string expected = digests.text(r.index);
      if (r.digest->digest != expected)
        problems.push_back(
            fmt::format("{}: {}: hash {}, expected {}", label, f.path, r.digest->digest, expected));
    }
  };
  auto path_of = [&](std::size_t i) { return files[i].path.empty() ? root : root / files[i].path; };
  // Whether the card is still the one the job began with.
  auto card_there = [root, card_device] {
    struct stat st {};
    return ::stat(root.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_dev) == card_device;
  };
  // Whether the location can still be read: its drive there and not
  // failed. Asked before a large file and a run of small ones, and after a
  // read that failed: a drive that goes meanwhile makes its reads fail.
  auto still_there = [dest, is_card, card_there] {
    if (dest) return drive_there(*dest);
    return !is_card || card_there();
  };
  // Before each file: a stop ends the reads; so does the location's drive
  // gone (looked at with `look`), with a problem to say so.
  enum class Next { read, stop, gone };
  auto before_file = [&](bool look) {
    activity->touch();
    if (stop_requested()) return Next::stop;
    if (!look) return Next::read;
    if (dest) return check_drive(*dest, *ui) ? Next::read : Next::gone;
    if (is_card && !card_there()) return Next::gone;
    return Next::read;
  };
  auto gone_problem = [&] {
    problems.push_back(dest ? fmt::format("{}: {}", label, dest_failure(*dest).value_or(""))
                            : fmt::format("{}: the card disconnected during verify", label));
  };
  // Small files on a file system of the kernel's own are read in the fewest
  // calls (hash_listed_file); elsewhere (FUSE, network shares) each is opened
  // a few ahead of its read, so that the drive has several reads in flight.
  // A card file the scan found on another device than the card's is read
  // the careful way too.
  const bool lean = kernel_file_system(root);
  auto read_lean = [&](std::size_t i) { return lean && (!is_card || files[i].device == card_device); };
  // Set by a batch whose read failed with the location gone: the batches
  // read no further, and what they leave is taken one file at a time.
  auto gone = std::make_shared<std::atomic<bool>>(false);
  BatchReads<Read> batches(kSmallFileReaders, kSmallFileBatchFiles, kSmallFileBatchBytes, [dest, gone] {
    return !stop_requested() && !gone->load() && (!dest || dest_ok(*dest));
  });
  // False when the reads end (a stop, or the drive gone and said so).
  auto take_alone = [&](std::size_t i) {
    switch (before_file(true)) {
      case Next::read: break;
      case Next::gone: gone_problem(); return false;
      case Next::stop: return false;
    }
    judge(Read{i, hash_file(path_of(i), algorithm, on_block), true});
    return true;
  };
  // The batch being gathered opens its files a few ahead of their reads
  // where they are not read the lean way.
  std::shared_ptr<OpenAhead> ahead;
  bool gathering = false;
  auto judge_batch = [&] {
    ahead.reset();  // the gathered batch may be handed over now
    auto done = batches.next();
    // A read that failed with the location gone is the batch's last.
    std::vector<std::size_t> unread;
    for (auto& [i, read] : done.read) {
      if (read.gone) unread.push_back(i);
      else judge(std::move(read));
    }
    unread.insert(unread.end(), done.unread.begin(), done.unread.end());
    for (std::size_t i : unread)
      if (!take_alone(i)) return false;
    return true;
  };
  auto judge_all_started = [&] {
    while (!batches.empty())
      if (!judge_batch()) return false;
    return true;
  };
  bool ended = false;
  for (std::size_t i = 0; i < files.size() && !ended; ++i) {
    const FileEntry& f = files[i];
    if (settled && i < settled->size() && (*settled)[i]) {
      count(static_cast<std::uint64_t>(f.size));
      continue;
    }
    const bool small = static_cast<std::uint64_t>(f.size) <= kSmallFileSize;
    // The location is looked at before a large file and before a run of
    // small ones.
    if (Next next = before_file(!small || !gathering); next != Next::read) {
      if (judge_all_started() && next == Next::gone) gone_problem();
      ended = true;
    } else if (small) {
      gathering = true;
      const auto size = static_cast<std::uint64_t>(f.size);
      std::optional<std::size_t> k;
      if (!read_lean(i)) {
        if (!ahead) ahead = std::make_shared<OpenAhead>();
        k = ahead->add(path_of(i), size);
      }
      bool batch_full = batches.add(i, size,
                                    [i, k, path = path_of(i), size, ahead, algorithm, activity, gone, still_there] {
                                      activity->touch();
                                      auto touch = [activity](std::uint64_t) { activity->touch(); };
                                      Read read{i, std::unexpected(std::string()), false};
                                      if (!k) {
                                        read.digest = hash_listed_file(path, size, algorithm, touch);
                                      } else if (auto opened = ahead->take(*k)) {
                                        read.digest = hash_opened(std::move(*opened), algorithm, touch);
                                        ahead->open_after(*k);
                                      } else {
                                        read.digest = std::unexpected(opened.error());
                                        ahead->open_after(*k);
                                      }
                                      if (!read.digest && !still_there()) {
                                        gone->store(true);
                                        read.gone = true;
                                      }
                                      return read;
                                    });
      if (batch_full) {
        ended = batches.full() && !judge_batch();
        if (!ended) batches.launch();
        ahead.reset();
        gathering = false;
      }
    } else {
      gathering = false;
      ended = !judge_all_started() || !take_alone(i);
    }
  }
  if (!ended) judge_all_started();
  if (memory) {
    ui->log(Style::warn,
            fmt::format("{}: the read-back may have come from memory, not the drive: {}", label, *memory));
    if (dest) note_read_back_from_memory(*dest, *memory);
    if (from_memory) *from_memory = memory;
  }
  return problems;
}

VerifyResult verify_phase(const fs::path& card_root, std::uint64_t card_device,
                          std::shared_ptr<const ScanResult> card,
                          std::shared_ptr<const DigestList> digests,
                          const std::vector<DestRef>& dests, HashAlgorithm algorithm,
                          std::int64_t total_bytes, const ProgressRef& progress, const UiRef& ui,
                          std::shared_ptr<const std::vector<bool>> settled) {
  using Clock = std::chrono::steady_clock;
  ui->event(ev::Phase{"verify"});
  ui->log(Style::good, "\nVERIFY  re-reading the card and every copy from disk");

  VerifyResult out;
  for (const auto& d : dests)
    if (dest_ok(*d)) out.dests.push_back(d);
  const std::size_t locations = out.dests.size() + 1;
  progress->start_phase("verify", static_cast<std::int64_t>(locations) * total_bytes);
  const std::uint64_t stall = stall_secs();

  std::vector<ActivityRef> stamps;
  for (std::size_t k = 0; k < locations; ++k) stamps.push_back(std::make_shared<ActivityStamp>());
  std::vector<std::string> labels{"card"};
  std::vector<DestRef> owners{nullptr};
  for (const auto& d : out.dests) {
    labels.push_back(dest_label(*d));
    owners.push_back(d);
  }

  // Each location is read on its drive's worker (the card on one of its
  // own), after whatever that drive was handed before.
  // Each location speaks through a sink of its own, closed when the phase
  // gives up on it, so that nothing it says later reaches the job's sink.
  std::vector<std::optional<std::vector<std::string>>> slots(locations);
  std::vector<std::shared_ptr<ClosableSink>> voices;
  for (std::size_t k = 0; k < locations; ++k) voices.push_back(std::make_shared<ClosableSink>(ui));
  auto give_up = [&](std::size_t k) {
    if (!stamps[k]->give_up()) return false;
    voices[k]->close();
    return true;
  };
  auto [tx, rx] = make_channel<VerifyMessage>();
  DriveWorker card_worker;
  for (std::size_t k = 0; k < locations; ++k) {
    LocationTask task{tx,          k == 0 ? card_root : out.dests[k - 1]->roll_dir,
                      labels[k],   card,
                      k == 0,      digests,
                      progress,    voices[k],
                      stamps[k],   owners[k],
                      k,           card_device,
                      algorithm,   settled};
    DriveWorker& worker = k == 0 ? card_worker : owners[k]->worker;
    worker.post_detached([task = std::move(task)]() mutable { verify_thread(std::move(task)); });
  }
  tx.reset();

  auto all_filled = [&] {
    return std::all_of(slots.begin(), slots.end(), [](const auto& s) { return s.has_value(); });
  };
  // After a stop the locations end at their next file; one stuck in a call
  // is not waited for beyond a short grace.
  std::optional<Clock::time_point> stop_seen;
  while (!all_filled()) {
    if (stop_requested()) {
      if (!stop_seen) stop_seen = Clock::now();
      if (Clock::now() - *stop_seen > std::chrono::seconds(2)) break;
    }
    std::optional<VerifyMessage> msg;
    auto st = rx.recv_timeout(msg, std::chrono::seconds(1));
    if (st == RecvStatus::value) {
      if (msg->location < locations) {
        slots[msg->location] = std::move(msg->problems);
        if (msg->location == 0) out.card_from_memory = std::move(msg->from_memory);
      }
      continue;
    }
    if (st == RecvStatus::disconnected) break;
    // A second without a result: look for locations that went silent.
    for (std::size_t k = 0; k < locations; ++k) {
      if (slots[k]) continue;
      double silent = std::chrono::duration<double>(Clock::now() - stamps[k]->last()).count();
      if (silent <= static_cast<double>(stall)) continue;
      // It answered just now: its answer is on its way.
      if (!give_up(k)) continue;
      std::string text = fmt::format(
          "{}: stopped responding for {}s while being checked. Disconnected or failing?", labels[k],
          stall);
      if (owners[k]) {
        owners[k]->worker.abandon();
        fail_dest(*owners[k], text, *ui);
      }
      ui->event(checked_event(labels[k], owners[k], 1));
      slots[k] = std::vector<std::string>{text};
    }
  }
  for (std::size_t k = 0; k < locations; ++k) {
    if (slots[k]) continue;
    give_up(k);
    slots[k] = std::vector<std::string>{"the check did not finish"};
  }
  progress->finish();

  out.card_problems = std::move(*slots[0]);
  for (std::size_t k = 1; k < locations; ++k) out.dest_problems.push_back(std::move(*slots[k]));
  return out;
}

std::vector<std::string> card_changes(const ScanResult& scan, const ScanResult& now, bool by_inode) {
  CardChanges changes(scan, by_inode);
  for (const auto& f : now.files) changes.file(f);
  return changes.finish(now.folders);
}

std::vector<std::string> check_completeness(const Dest& dest, const ScanResult& card) {
  return compare_copy(dest_label(dest), dest.roll_dir, card);
}

std::vector<std::string> compare_with_card(const std::string& label,
                                           const std::expected<ScanResult, std::string>& copy,
                                           const ScanResult& card) {
  if (!copy) return {fmt::format("{}: cannot list the copy", label)};
  CopyComparison compare(label, card);
  for (const auto& f : copy->files) compare.file(f.path);
  return compare.finish(copy->folders);
}

// ---------------------------------------------------------------------------
// Offload driver, judgement and summary

// The card's own ASC MHL histories held against the card as this offload
// read it: what no longer matches is a card problem, and the transfer
// generation records it as "failed".
struct CardHistory {
  std::vector<std::string> problems;   // "card: ..." lines of files that no longer match
  std::vector<std::string> unread;     // "card: ..." lines of files the card would not give again
  std::vector<std::uint32_t> failed;   // card files (indices) that no longer match, ascending
  std::vector<HashEntry> missing;      // listed files the card lacks, as their history has them
  // Card files (indices, ascending) that no history lists and whose
  // history's newest generation leaves them out by its ignore patterns.
  std::vector<std::uint32_t> excluded;
};

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  auto now = std::chrono::steady_clock::now();
  if (now < start) return 0;
  return std::chrono::duration<double>(now - start).count();
}

// "{project}_{roll}_{stamp}" for the logs copies, with "_2", "_3", ...
// after it when an earlier offload of the roll ended in the same second, so
// that no copy replaces another.
std::string logs_copy_stem(const fs::path& logs, const std::string& project, const std::string& roll,
                           const std::string& stamp) {
  const std::string base = fmt::format("{}_{}_{}", project, roll, stamp);
  // A name whose status cannot be read counts as free: writing it then
  // reports what is wrong.
  auto exists = [](const fs::path& p) {
    std::error_code ec;
    auto t = fs::symlink_status(p, ec).type();
    return t != fs::file_type::not_found && t != fs::file_type::none;
  };
  auto taken = [&](const std::string& stem) {
    return exists(logs / (stem + ".txt")) || exists(logs / (stem + ".json"));
  };
  std::string stem = base;
  for (int n = 2; taken(stem); ++n) stem = fmt::format("{}_{}", base, n);
  return stem;
}

bool starts_with_label(const std::string& line, const std::string& label) {
  return line.size() > label.size() && line.compare(0, label.size(), label) == 0 &&
         line[label.size()] == ':';
}


// ---------------------------------------------------------------------------
// The steps after the verify phase

// Each copy's second listing is compared with the card's on its drive's
// worker, so only the problems come back; a drive that does not answer
// within the stall limit fails (a stop asked for now ends only the clip
// check). A copy with any problem fails. Returns every problem of the job,
// the card's first.
std::vector<std::string> judge_copies(const std::shared_ptr<const OffloadPlan>& shared_plan,
                                      const std::vector<std::string>& card_problems,
                                      const std::vector<DestRef>& verify_dests,
                                      std::vector<std::vector<std::string>> dest_problems, std::uint64_t stall,
                                      Ui& ui) {
  const OffloadPlan& plan = *shared_plan;
  const std::shared_ptr<const ScanResult> card(shared_plan, &shared_plan->scan);
  std::vector<std::string> problems = card_problems;
  DestList listed;
  for (const auto& dest : verify_dests)
    if (dest_ok(*dest)) listed.push_back(dest);
  // Listed as the card was (with the entries its histories list).
  auto listings = call_on_each(listed, stall_duration(stall), [&](const DestRef& d) {
    return [roll = d->roll_dir, label = dest_label(*d), card] { return compare_copy(label, roll, *card); };
  }, OnStop::keep_waiting);
  for (std::size_t k = 0; k < verify_dests.size(); ++k) {
    Dest& dest = *verify_dests[k];
    auto& lines = dest_problems[k];
    auto it = std::find(listed.begin(), listed.end(), verify_dests[k]);
    if (it != listed.end()) {
      auto& listing = listings[static_cast<std::size_t>(it - listed.begin())];
      const std::string label = dest_label(dest);
      std::vector<std::string> more;
      if (listing)
        more = std::move(*listing);
      else if (listing.error() == DriveWait::no_answer)
        more = {fmt::format("{}: stopped responding for {}s while being checked. Disconnected or failing?",
                            label, stall)};
      else
        more = {fmt::format("{}: cannot list the copy", label)};
      lines.insert(lines.end(), more.begin(), more.end());
    }
    if (!lines.empty()) fail_dest(dest, lines.front(), ui);
    problems.insert(problems.end(), lines.begin(), lines.end());
  }
  // A drive that failed earlier, in the copy or the verify phase, is named
  // once.
  for (const auto& dest : plan.dests) {
    auto failure = dest_failure(*dest);
    if (!failure) continue;
    std::string label = dest_label(*dest);
    bool named = std::any_of(problems.begin(), problems.end(),
                             [&](const std::string& p) { return starts_with_label(p, label); });
    if (!named) problems.push_back(fmt::format("{}: {}", label, *failure));
  }
  return problems;
}

bool same_digest(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Reads one card file in `algorithms` on `worker`, given up on once the card
// has been silent for longer than the stall limit, or on a stop request;
// `gone` then says that the card is not to be read again.
std::expected<FileDigests, std::string> hash_on_card(DriveWorker& worker, const fs::path& file,
                                                     std::vector<HashAlgorithm> algorithms, std::uint64_t stall,
                                                     const ProgressRef& progress, bool& gone) {
  auto read = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto rx = worker.post([file, algorithms = std::move(algorithms), read, progress] {
    return hash_file(file, algorithms, [read, progress](std::uint64_t n) {
      read->fetch_add(n);
      progress->add(n);
    });
  });
  std::optional<std::expected<FileDigests, std::string>> out;
  for (std::uint64_t seen = read->load();;) {
    DriveWait end = await_answer(rx, out, stall_duration(stall));
    if (end == DriveWait::answered) return std::move(*out);
    if (end == DriveWait::no_answer && read->load() != seen) {
      seen = read->load();
      continue;
    }
    gone = true;
    if (end == DriveWait::no_answer) {
      worker.abandon();
      return std::unexpected(fmt::format("stopped responding for {}s", stall));
    }
    return std::unexpected(end == DriveWait::stopped ? std::string("stopped") : std::string("the read did not finish"));
  }
}

// Every file that the card's histories list is held against them with the
// digest the copy took of it; a history in another algorithm than the
// offload's has its files read once more, on a worker of the card's own,
// as the last part of the verify: with its progress, under the stall limit
// and the stop flag. A file that cannot be read then is a card read error,
// never a mismatch; on a stop request the result is left unfinished.
CardHistory hold_card_against_history(const OffloadPlan& plan, const DigestList& digests,
                                      HashAlgorithm algorithm, std::uint64_t stall, const ProgressRef& progress,
                                      Ui& ui) {
  CardHistory out;
  if (stop_requested()) return out;
  auto histories = histories_below(plan.source);
  if (!histories) {
    out.problems.push_back(fmt::format("card: {}", histories.error()));
    return out;
  }
  const auto& files = plan.scan.files;
  std::unordered_map<std::string_view, std::uint32_t> index;
  for (std::uint32_t i = 0; i < files.size(); ++i) index.emplace(files[i].path, i);
  // Per card file, its expectations in list order; per listed path the card
  // lacks, its first.
  std::map<std::uint32_t, std::vector<const ReferenceFile*>> listed;
  std::vector<const ReferenceFile*> lacking;
  std::set<std::string_view> lacking_seen;
  // A history further down that the card's history references and that is
  // gone leaves files the card's history no longer holds to their digests.
  for (const auto& h : *histories)
    for (const auto& line : h.missing) out.problems.push_back(fmt::format("card: {}", line));
  for (const auto& h : *histories)
    for (const auto& r : h.files) {
      if (unsafe_reference_path(r.path) || in_history_folder(r.path)) continue;
      if (auto it = index.find(r.path); it != index.end()) listed[it->second].push_back(&r);
      else if (lacking_seen.insert(r.path).second) lacking.push_back(&r);
    }
  // What a history's newest generation leaves out, and no history lists,
  // stays out of the transfer generation as well: listed again, it would be
  // taken for a new original of a file the history already knew.
  for (const auto& h : *histories) {
    if (h.ignore.empty()) continue;
    const IgnoreList patterns(h.ignore);
    if (patterns.empty()) continue;
    for (std::uint32_t i = 0; i < files.size(); ++i) {
      std::string_view path = files[i].path;
      if (!h.folder.empty()) {
        if (!path.starts_with(h.folder) || path.size() <= h.folder.size() || path[h.folder.size()] != '/') continue;
        path.remove_prefix(h.folder.size() + 1);
      }
      // The card's own history folder is no media the history leaves out.
      if (!listed.contains(i) && !in_history_folder(path) && patterns.leaves_out(path))
        out.excluded.push_back(i);
    }
  }
  std::sort(out.excluded.begin(), out.excluded.end());
  out.excluded.erase(std::unique(out.excluded.begin(), out.excluded.end()), out.excluded.end());
  // Per listed card file, the algorithms of its histories other than the
  // offload's, which the card is read once more in.
  std::map<std::uint32_t, std::vector<HashAlgorithm>> others_of;
  std::uint64_t again_files = 0, again_bytes = 0;
  std::vector<HashAlgorithm> again_in;
  for (const auto& [i, refs] : listed) {
    auto& others = others_of[i];
    for (const ReferenceFile* r : refs)
      if (!r->failed_only && r->algorithm != algorithm &&
          std::find(others.begin(), others.end(), r->algorithm) == others.end())
        others.push_back(r->algorithm);
    if (others.empty()) continue;
    ++again_files;
    again_bytes += files[i].size;
    for (HashAlgorithm a : others)
      if (std::find(again_in.begin(), again_in.end(), a) == again_in.end()) again_in.push_back(a);
  }
  if (again_files > 0) {
    std::vector<std::string> names;
    for (HashAlgorithm a : again_in) names.emplace_back(algorithm_display_name(a));
    ui.log(Style::plain, fmt::format("card: reading {} {} again in {}, as the card's ASC MHL history has {}",
                                     again_files, again_files == 1 ? "file" : "files", fmt::join(names, ", "),
                                     again_files == 1 ? "it" : "them"));
    progress->start_phase("verify", static_cast<std::int64_t>(again_bytes));
    progress->add(0);  // the read shows at once
  }
  DriveWorker worker;
  std::uint64_t item = 0;
  for (const auto& [i, refs] : listed) {
    const FileEntry& f = files[i];
    const std::vector<HashAlgorithm>& others = others_of[i];
    std::optional<FileDigests> again;
    if (!others.empty()) {
      progress->set_item(f.path, ++item, again_files);
      bool gone = false;
      auto read = hash_on_card(worker, plan.source / f.path, others, stall, progress, gone);
      if (!read) {
        if (stop_requested()) break;
        out.unread.push_back(fmt::format("card: {}: read error {}", f.path, read.error()));
        if (gone) break;
        continue;
      }
      again = std::move(*read);
    }
    std::optional<std::string> problem;
    // A history that lists the path only as failed proves nothing when
    // another gives it a digest (as for a check).
    const bool proven = std::any_of(refs.begin(), refs.end(), [](const ReferenceFile* r) { return !r->failed_only; });
    for (const ReferenceFile* r : refs) {
      if (r->failed_only && proven) continue;
      if (r->size && (*r->size < 0 || *r->size != f.size))
        problem = fmt::format("card: {}: size {}, expected {} by the card's ASC MHL history", f.path, f.size,
                              *r->size);
      else if (r->failed_only)
        problem = fmt::format("card: {}: the card's ASC MHL history has no verified digest for it", f.path);
      else {
        std::string now = r->algorithm == algorithm
                              ? digests.text(i)
                              : again->digests[static_cast<std::size_t>(
                                    std::find(others.begin(), others.end(), r->algorithm) - others.begin())];
        if (!same_digest(now, r->digest))
          problem = fmt::format("card: {}: hash {}, expected {} by the card's ASC MHL history", f.path, now,
                                r->digest);
      }
      if (problem) break;
    }
    if (!problem) continue;
    out.problems.push_back(std::move(*problem));
    out.failed.push_back(i);
  }
  std::error_code ec;
  for (const ReferenceFile* r : lacking) {
    // What lies on the card but is not copied (a link) is not lacking.
    if (fs::exists(plan.source / r->path, ec)) continue;
    out.problems.push_back(fmt::format("card: {}: missing, though the card's ASC MHL history lists it", r->path));
    // A digest in another algorithm has no place in the transfer generation.
    if (r->algorithm != algorithm || r->failed_only) continue;
    HashEntry e;
    e.path = r->path;
    e.size = r->size && *r->size > 0 ? static_cast<std::uint64_t>(*r->size) : 0;
    e.digest = r->digest;
    e.action = "failed";
    e.absent = true;
    out.missing.push_back(std::move(e));
  }
  if (again_files > 0) progress->finish();
  return out;
}

// The clip check of the card's clips into the record: its clips, and its
// notes among the warnings. The copies are judged already: a stop request
// ends only the clip check, whose last note then names the clips it did not
// open.
void check_clips(const OffloadPlan& plan, const UiRef& ui, OffloadReport& report) {
  ui->log(Style::plain, "Checking clips ...");
  const auto& card_files = plan.scan.files;
  if (std::any_of(card_files.begin(), card_files.end(), [](const FileEntry& f) { return is_clip(f); }))
    ui->event(ev::Phase{"clips"});
  ClipCheckRun run;
  run.progress = std::make_shared<Progress>(ui);
  run.stop = &cancel_requested;
  ClipCheck check = clip_check(plan.source, card_files, run);
  report.clips = std::move(check.clips);
  report.warnings.insert(report.warnings.end(), check.notes.begin(), check.notes.end());
}

// The copies that are still sound, in job order; none when the card itself
// had a problem.
std::vector<DestRef> passing_copies(const OffloadPlan& plan, bool card_ok) {
  std::vector<DestRef> out;
  if (card_ok)
    for (const auto& dest : plan.dests)
      if (dest_ok(*dest)) out.push_back(dest);
  return out;
}

std::string verdict(bool card_ok, std::size_t verified, std::size_t dests) {
  return card_ok && verified == dests ? "PASS" : "FAIL";
}

// The job's record as the plan and the copy phase made it. Its lists are
// views into the plan and the digests.
OffloadReport job_record(const JobOptions& options, const OffloadPlan& plan, const DigestList& digests) {
  OffloadReport report;
  report.project = options.project;
  report.roll = options.roll;
  report.operator_name = options.operator_name;
  report.date = plan.date;
  report.card = plan.card;
  report.card_id = plan.fingerprint;
  report.files = plan.scan.files;
  report.digests = digests;
  report.folders = plan.scan.folders;
  report.skipped = plan.scan.skipped;
  report.not_copied = plan.scan.warnings;
  report.empty_files = plan.empty_files;
  report.dests = plan.dests;
  report.min_copies = options.min_copies;
  report.hash = options.hash;
  return report;
}

// Report writers not yet ended, counted for wait_for_report_writers().
// Never destroyed: a writer on a drive the job gave up on may end while
// the process exits.
struct ReportWriters {
  std::mutex mu;
  std::condition_variable ended;
  std::uint64_t running = 0;
};
ReportWriters& report_writers() {
  static ReportWriters& writers = *new ReportWriters;
  return writers;
}

// Counts one report writer from its making to its end, copies included.
class ReportWriting {
 public:
  ReportWriting() { add(); }
  ReportWriting(const ReportWriting&) { add(); }
  ReportWriting(ReportWriting&&) noexcept { add(); }
  ReportWriting& operator=(const ReportWriting&) = delete;
  ~ReportWriting() {
    auto& w = report_writers();
    std::lock_guard lk(w.mu);
    if (--w.running == 0) w.ended.notify_all();
  }

 private:
  static void add() {
    auto& w = report_writers();
    std::lock_guard lk(w.mu);
    ++w.running;
  }
};

// Every copy in `verified` gets its report set at once, each on its drive's
// worker, all from the record as it stands now, waited for with the stall
// limit alone: the copies are verified, and a stop asked for now ends only
// the clip check. A copy whose set is not written fails, its problem goes
// into the record, and it leaves `verified`.
void write_report_sets(const std::shared_ptr<const OffloadPlan>& shared_plan,
                       const std::shared_ptr<const DigestList>& digests, std::uint64_t stall, Ui& ui,
                       OffloadReport& report, std::vector<DestRef>& verified) {
  auto shared_report = std::make_shared<OffloadReport>(std::move(report));
  // A history write that waits for another writer says so in the job's
  // log, for as long as the job waits for the drives.
  struct WaitLog {
    std::mutex mutex;
    Ui* ui = nullptr;
  };
  auto wait_log = std::make_shared<WaitLog>();
  wait_log->ui = &ui;
  // The record's lists are views into the plan and the digests; a drive that
  // never answers keeps them alive for as long as it writes from them.
  auto written = call_on_each(verified, stall_duration(stall), [&](const DestRef& d) {
    return [record = std::shared_ptr<const OffloadReport>(shared_report), roll = d->roll_dir, dest = d,
            shared_plan, digests, writing = ReportWriting(), wait_log]() mutable {
      // Once the job gives up on this drive, nothing more is written to it.
      WriteGuard guard([dest] { return !dest_ok(*dest); });
      HistoryWaitNotice notice([wait_log](const std::string& line) {
        std::lock_guard lock(wait_log->mutex);
        if (wait_log->ui) wait_log->ui->log(Style::warn, line);
      });
      auto done = write_reports(*record, roll);
      record.reset();  // let go before answering
      return done;
    };
  }, OnStop::keep_waiting);
  {
    std::lock_guard guard(wait_log->mutex);
    wait_log->ui = nullptr;
  }
  // A drive that never answered still holds the record it writes from.
  report = shared_report.use_count() == 1 ? std::move(*shared_report) : *shared_report;
  shared_report.reset();
  release_free_memory();  // what the drives' threads built for the report sets
  for (std::size_t i = 0; i < verified.size(); ++i) {
    Dest& dest = *verified[i];
    std::string why;
    if (!written[i])
      why = stalled_writing(dest, stall, display_path(dest.roll_dir));
    else if (!*written[i])
      why = written[i]->error();
    if (why.empty()) continue;
    report.problems.push_back(fmt::format("{}: could not write the report: {}", dest_label(dest), why));
    fail_dest(dest, "report not written", ui);
  }
  std::erase_if(verified, [](const DestRef& d) { return !dest_ok(*d); });
}

// Hands the text report to the log in pieces of about 64 KiB, each ending
// at a line's end, so that a card of many files never has its whole report
// in one string. The pieces joined by line ends are the report.
void log_text_report(Ui& ui, const OffloadReport& report) {
  constexpr std::size_t kPiece = 64 * 1024;
  class Pieces : public TextOut {
   public:
    explicit Pieces(Ui& ui) : ui_(ui) {}
    void write(std::string_view bytes) override {
      buffer_.append(bytes);
      if (buffer_.size() < kPiece) return;
      const std::size_t end = buffer_.rfind('\n');
      if (end == std::string::npos) return;
      ui_.log(Style::plain, buffer_.substr(0, end));
      buffer_.erase(0, end + 1);
    }
    void finish() { ui_.log(Style::plain, buffer_); }

   private:
    Ui& ui_;
    std::string buffer_;
  } pieces(ui);
  write_text_report(report, pieces);
  pieces.finish();
}

LedgerEntry ledger_entry(const JobOptions& options, const OffloadPlan& plan, const OffloadReport& report,
                         const std::vector<std::string>& verified_texts, std::uint64_t verified_drives) {
  LedgerEntry entry;
  entry.bytes = plan.bytes;
  entry.camera = *report.camera;
  entry.card_uuid = plan.card.uuid;
  entry.date = plan.date;
  for (const auto& dest : plan.dests) {
    entry.dests.push_back(display_path(dest->roll_dir));
    entry.dest_mounts.push_back(display_path(dest->volume.mount));
  }
  if (plan.dest_drive_ids.size() == plan.dests.size()) entry.dest_drives = plan.dest_drive_ids;
  entry.end_local = format_local_time(report.finished);
  entry.files = plan.scan.files.size();
  entry.fingerprint = plan.fingerprint;
  entry.hash = std::string(algorithm_key(options.hash));
  entry.legacy_fingerprint = plan.legacy_fingerprint;
  entry.project = options.project;
  entry.result = report.result;
  entry.roll = options.roll;
  entry.tool = ledger_tool_name();
  entry.verified = verified_texts;
  entry.verified_drives = verified_drives;
  return entry;
}

// The ledger line, then the text report and the JSON record in the logs
// folder. Returns the logs copy of the text report; when any of it cannot
// be written, the record's problems say so.
std::optional<fs::path> log_offload(const JobOptions& options, const std::shared_ptr<const OffloadPlan>& shared_plan,
                                    const std::shared_ptr<const DigestList>& digests, OffloadReport& report,
                                    const std::vector<std::string>& verified_texts, std::uint64_t verified_drives) {
  // The logs folder may be on a drive that stops answering: its writes run
  // on a worker of their own, waited for with the stall limit and the stop
  // flag, and own everything they write.
  // The text report and the record are written straight into their files,
  // a buffer at a time, from a copy of the record whose lists are views into
  // the plan and the digests, which the write holds too.
  struct LogsWrite {
    fs::path logs;
    nlohmann::json entry;
    std::string project, roll, stamp;
    OffloadReport report;
    std::shared_ptr<const OffloadPlan> plan;
    std::shared_ptr<const DigestList> digests;
  };
  const OffloadPlan& plan = *shared_plan;
  auto what = std::make_shared<LogsWrite>();
  what->logs = logs_dir();
  what->entry = ledger_entry(options, plan, report, verified_texts, verified_drives).to_json();
  what->project = options.project;
  what->roll = options.roll;
  what->stamp = format_file_stamp(report.finished);
  what->report = report;
  what->plan = shared_plan;
  what->digests = digests;
  const std::uint64_t stall = stall_secs();
  DriveWorker worker;
  auto logged = call_on(worker, stall_duration(stall), [what]() -> std::expected<fs::path, std::string> {
    const fs::path& logs = what->logs;
    if (auto r = append_ledger(what->entry); !r) return std::unexpected(r.error());
    if (auto r = make_dirs(logs); !r) return std::unexpected(r.error());
    const std::string stem = logs_copy_stem(logs, what->project, what->roll, what->stamp);
    fs::path txt = logs / (stem + ".txt");
    if (auto r = write_atomic_with(txt, [&](TextOut& out) { write_text_report(what->report, out); }); !r)
      return std::unexpected(r.error());
    if (auto r = write_atomic_with(logs / (stem + ".json"),
                                   [&](TextOut& out) { write_record_json(what->report, out); });
        !r)
      return std::unexpected(r.error());
    return txt;
  });
  std::string why;
  if (!logged)
    why = logged.error() == DriveWait::stopped
              ? fmt::format("stopped while the logs folder {} did not answer", display_path(what->logs))
              : fmt::format("the logs folder {} stopped responding for {}s. Disconnected or failing?",
                            display_path(what->logs), stall);
  else if (!*logged)
    why = logged->error();
  if (why.empty()) return **logged;
  report.problems.push_back(fmt::format("could not write the ledger: {}", why));
  return std::nullopt;
}

// The physical drives that hold these copies of the plan.
std::uint64_t drives_holding(const OffloadPlan& plan, const std::vector<DestRef>& copies) {
  std::vector<DriveKeys> keys;
  for (const auto& dest : copies) keys.push_back(planned_copy_keys(plan, *dest));
  return count_drives(keys);
}

// The job's last word: whether the card may be handed back, judged by the
// drives the verified copies lie on (`drives`).
std::string summary_message(const JobOptions& options, const std::string& result,
                            const std::vector<DestRef>& verified, std::uint64_t drives, bool safe,
                            const std::optional<std::string>& card_from_memory) {
  const std::uint64_t n = drives;
  // What was read back through a cache that could not be emptied is not
  // claimed as read from the drive.
  std::vector<std::string> from_memory;
  if (card_from_memory) from_memory.push_back("the card");
  for (const auto& dest : verified)
    if (read_back_from_memory(*dest)) from_memory.push_back(dest->volume.name);
  const std::string caveat =
      from_memory.empty()
          ? std::string()
          : fmt::format(" The read-back of {} may have come from memory, not the drive.", fmt::join(from_memory, ", "));
  if (result == "PASS" && safe)
    return fmt::format("PASS: {} verified on {} drives. Safe to hand the card back.{}", options.roll, n, caveat);
  if (result == "PASS")
    return fmt::format("PASS: {} verified on {} {}. Only {} {}: do NOT format the card yet.{}", options.roll, n,
                       plural_word(n, "drive", "drives"), n, plural_word(n, "copy", "copies"), caveat);
  std::string tail;
  if (!verified.empty()) {
    const std::uint64_t copies = verified.size();
    std::vector<std::string> names;
    for (const auto& dest : verified) names.push_back(dest->volume.name);
    tail = fmt::format(" {} {} did verify ({}).", copies, plural_word(copies, "copy", "copies"), fmt::join(names, ", "));
  }
  return fmt::format("FAIL: {} did NOT fully verify. DO NOT FORMAT THIS CARD.{}", options.roll, tail);
}

}  // namespace

void wait_for_report_writers() {
  auto& w = report_writers();
  std::unique_lock lk(w.mu);
  w.ended.wait(lk, [&] { return w.running == 0; });
}

std::string stop_message(std::string_view reason) {
  if (reason == "stopped")
    return "STOPPED. The card is NOT offloaded. Do not format it. Run it again with --retry to "
           "start this roll over.";
  return fmt::format("{}. The card is NOT offloaded. Do not format it.", reason);
}

std::vector<std::string> job_warnings(const OffloadPlan& plan) {
  std::vector<std::string> out = scan_warning_lines(plan.scan);
  if (warnings_collapse(plan.empty_files.size())) {
    out.push_back(fmt::format("{} empty (0 byte) files on the card, copied as they are; the text report lists them",
                              plan.empty_files.size()));
    return out;
  }
  for (std::uint32_t i : plan.empty_files)
    out.push_back(fmt::format("empty (0 byte) file on the card: {}", plan.scan.files[i].path));
  return out;
}

namespace {

// The preflight reads the card and every destination, any of which may stop
// answering; it runs on a thread of its own so that a Stop ends the job at
// once. A preflight given up on keeps its own copy of the options and goes
// quiet.
std::expected<OffloadPlan, std::string> plan_until_stopped(const JobOptions& options, const UiRef& ui) {
  auto sink = std::make_shared<ClosableSink>(ui);
  DriveWorker worker;
  auto planned = call_on(worker, stall_duration(std::numeric_limits<std::uint64_t>::max()),
                         [options, sink]() -> std::expected<OffloadPlan, std::string> {
                           // What goes wrong inside says so in its own words.
                           try {
                             JobOptions stoppable = options;
                             stoppable.stop = &cancel_requested;
                             return plan_offload(stoppable, sink);
                           } catch (const std::exception& e) {
                             return std::unexpected(fmt::format("the preflight failed: {}", e.what()));
                           }
                         });
  // A stop that came while the preflight waited on a recorded copy cut that
  // wait short: what the preflight found then is not the card's answer.
  if (planned && !stop_requested()) return std::move(*planned);
  sink->close();
  if (planned || planned.error() == DriveWait::stopped) return std::unexpected(stop_message("stopped"));
  return std::unexpected(std::string("the preflight could not be started"));
}

}  // namespace

std::expected<OffloadOutcome, std::string> run_offload(const JobOptions& options, const UiRef& ui) {
  ui->event(ev::Phase{"scan"});
  auto plan = plan_until_stopped(options, ui);
  if (!plan) return std::unexpected(plan.error());
  if (!options.yes) {
    std::string question = fmt::format("\nCopy {} from {} to {} drive(s) as {}/{}/{}? [y/N] ",
                                       human_size(plan->bytes), plan->card.name,
                                       plan->dests.size(), options.project, plan->date,
                                       options.roll);
    if (!ui->confirm(question)) return std::unexpected("cancelled.");
  }
  return execute_offload(options, std::move(*plan), ui);
}

namespace {

// Reads a file back from its drive (not the cache) on `worker`, given up on
// once the drive has been silent for longer than the stall limit, or on a
// stop request. Error: the system's text, "stopped" or "no answer".
std::expected<FileDigest, std::string> read_back_on(DriveWorker& worker, const fs::path& file,
                                                    HashAlgorithm algorithm, std::uint64_t stall) {
  auto read = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto rx = worker.post([file, algorithm, read] {
    return hash_file(file, algorithm, [read](std::uint64_t n) { read->fetch_add(n); });
  });
  std::optional<std::expected<FileDigest, std::string>> out;
  for (std::uint64_t seen = read->load();;) {
    DriveWait end = await_answer(rx, out, stall_duration(stall));
    if (end == DriveWait::answered) return std::move(*out);
    if (end == DriveWait::no_answer && read->load() != seen) {
      seen = read->load();
      continue;
    }
    if (end == DriveWait::no_answer) worker.abandon();
    return std::unexpected(std::string(end == DriveWait::stopped ? "stopped" : "no answer"));
  }
}

// What the proof of the files earlier attempts left found.
struct KeptProof {
  std::map<std::string, std::string> card;  // card path -> its digest, as read for the proof
  // For each folder of the plan's retry_clears, the kept files whose bytes
  // are the card's, both read from disk.
  std::vector<std::set<std::string>> proven;
};

// The card files that earlier attempts left whole in size in the roll
// folders are held against the card: each card file is read once, and each
// copy read back from its drive as the verify reads it. A copy whose bytes
// are not the card's ends the job before anything is removed, unless the
// ledger says the attempt of this card that wrote it never verified it:
// it is then copied again like a file that was not there. Returns what
// ends the job.
Problem prove_kept_files(const OffloadPlan& plan, HashAlgorithm algorithm, std::uint64_t stall, Ui& ui,
                         KeptProof& proof) {
  proof.proven.assign(plan.retry_clears.size(), {});
  for (const auto& list : plan.retry_kept)
    for (const auto& rel : list) proof.card.emplace(rel, std::string());
  if (proof.card.empty()) return std::nullopt;
  ui.log(Style::plain, fmt::format("  reading {} card file(s) again to prove the copies an earlier attempt left",
                                   proof.card.size()));
  auto failed = [&](const std::string& where, const std::string& why) -> std::string {
    if (why == "stopped") return stop_message("stopped");
    if (why == "no answer")
      return fmt::format("cannot read {}: the drive stopped responding for {}s. Disconnected or failing?", where,
                         stall);
    return fmt::format("cannot read {}: {}", where, why);
  };
  // A read that may have come from memory proves the bytes equal, not that
  // the drive holds them: such a file is read again by the verify.
  std::set<std::string> from_memory;
  DriveWorker card_worker;
  for (auto& [rel, digest] : proof.card) {
    auto d = read_back_on(card_worker, plan.source / rel, algorithm, stall);
    if (!d) return failed(display_path(plan.source / rel), d.error()) + ". The card is NOT offloaded. Do not format it.";
    digest = d->digest;
    if (d->from_memory) from_memory.insert(rel);
  }
  for (std::size_t k = 0; k < plan.retry_clears.size(); ++k) {
    const fs::path& folder = plan.retry_clears[k];
    if (plan.retry_kept[k].empty()) continue;
    auto owner = std::find_if(plan.dests.begin(), plan.dests.end(),
                              [&](const DestRef& d) { return d->roll_dir == folder; });
    DriveWorker spare;
    DriveWorker& worker = owner != plan.dests.end() ? (*owner)->worker : spare;
    const bool unverified = k < plan.retry_unverified.size() && plan.retry_unverified[k];
    std::size_t replaced = 0;
    for (const auto& rel : plan.retry_kept[k]) {
      auto d = read_back_on(worker, folder / rel, algorithm, stall);
      if (!d) return failed(display_path(folder / rel), d.error());
      if (same_digest(d->digest, proof.card.at(rel))) {
        if (!d->from_memory && !from_memory.contains(rel)) proof.proven[k].insert(rel);
        continue;
      }
      if (!unverified)
        return fmt::format("{} already exists and is not empty. Never overwriting. It holds {}, whose bytes are "
                           "not those of the card's file of that name.",
                           display_path(folder), rel);
      ui.log(Style::warn, fmt::format("  {} at {} is not the card's: the attempt that wrote it did not verify; "
                                      "it is copied again",
                                      rel, display_path(folder)));
      ++replaced;
    }
    const std::size_t held = plan.retry_kept[k].size() - replaced;
    if (held > 0)
      ui.log(Style::plain, fmt::format("  {} file(s) at {} hold the card's bytes and stay", held,
                                       display_path(folder)));
  }
  return std::nullopt;
}

// The card files that the proof found on every drive of the job: they are
// not read or written again, and their digests are those of the proof.
std::shared_ptr<const std::vector<bool>> settled_files(const OffloadPlan& plan, const KeptProof& proof) {
  const auto& files = plan.scan.files;
  std::vector<const std::set<std::string>*> on_drive;
  for (const auto& d : plan.dests) {
    auto at = std::find(plan.retry_clears.begin(), plan.retry_clears.end(), d->roll_dir);
    if (at == plan.retry_clears.end()) return nullptr;
    on_drive.push_back(&proof.proven[static_cast<std::size_t>(at - plan.retry_clears.begin())]);
  }
  if (on_drive.empty()) return nullptr;
  auto settled = std::make_shared<std::vector<bool>>(files.size(), false);
  bool any = false;
  for (std::size_t i = 0; i < files.size(); ++i) {
    (*settled)[i] = std::all_of(on_drive.begin(), on_drive.end(),
                                [&](const std::set<std::string>* proven) { return proven->contains(files[i].path); });
    any = any || (*settled)[i];
  }
  if (!any) return nullptr;
  return settled;
}

// Removes what unfinished attempts left in the roll folders, each on its
// drive's worker, once the card files found there are proven the card's.
// Returns what ends the job.
Problem clear_unfinished(const OffloadPlan& plan, const JobOptions& options, std::uint64_t stall, Ui& ui,
                         KeptProof& proof) {
  if (auto m = prove_kept_files(plan, options.hash, stall, ui, proof)) return m;
  // The card's names take as much memory again as its listing: they are
  // gathered only when there is an attempt to clear.
  if (plan.retry_clears.empty()) return std::nullopt;
  auto names = std::make_shared<const AttemptNames>(attempt_names(plan.scan, options.roll));
  for (const auto& folder : plan.retry_clears) {
    ui.log(Style::warn, fmt::format("  clearing the unfinished attempt at {}", display_path(folder)));
    auto owner = std::find_if(plan.dests.begin(), plan.dests.end(),
                              [&](const DestRef& d) { return d->roll_dir == folder; });
    DriveWorker spare;
    DriveWorker& worker = owner != plan.dests.end() ? (*owner)->worker : spare;
    // The clearing is flushed before anything is copied.
    auto cleared = call_on(worker, stall_duration(stall), [folder, names]() -> std::string {
      if (auto gone = clear_attempt(folder, *names); !gone) return gone.error();
      return {};
    });
    if (!cleared && cleared.error() == DriveWait::stopped) return stop_message("stopped");
    std::string why;
    if (!cleared)
      why = fmt::format("the drive stopped responding for {}s. Disconnected or failing?", stall);
    else
      why = *cleared;
    if (!why.empty()) return fmt::format("cannot clear {}: {}", display_path(folder), why);
  }
  return std::nullopt;
}

bool any_alive(const OffloadPlan& plan) {
  return std::any_of(plan.dests.begin(), plan.dests.end(), [](const DestRef& d) { return dest_ok(*d); });
}

// Every roll folder, all drives at once; a drive that cannot make its own
// fails. Returns what ends the job.
Problem make_roll_folders(const OffloadPlan& plan, std::uint64_t stall, Ui& ui) {
  auto made = call_on_each(plan.dests, stall_duration(stall),
                           [](const DestRef& d) { return [roll = d->roll_dir] { return make_roll_folder(roll); }; });
  for (std::size_t i = 0; i < plan.dests.size(); ++i) {
    Dest& dest = *plan.dests[i];
    if (made[i] && !*made[i]) fail_dest(dest, made[i]->error(), ui);
    if (!made[i] && made[i].error() == DriveWait::stopped) return stop_message("stopped");
    if (!made[i]) fail_dest(dest, stalled_writing(dest, stall, display_path(dest.roll_dir)), ui);
  }
  if (!any_alive(plan)) return std::string("could not make a folder on any destination.");
  return std::nullopt;
}

// One read of the card to every live drive, into `digests`. The files are
// copied in batches: each batch is flushed to every drive at once before
// its copies take their final names, while the next batch is copied; the
// last is waited for. Before each file the card is looked at
// on its worker (gone or another device ends the job) and each drive on its
// own (gone or another device fails it), as part of the file's reading and
// writing. Returns what ends the job.
Problem copy_files(const JobOptions& options, const OffloadPlan& plan, DigestList& digests,
                   const ProgressRef& progress, const UiRef& ui, const std::vector<bool>* settled,
                   const KeptProof& proof) {
  const auto& all = plan.scan.files;
  // A file proven on every drive is neither read nor written again; its
  // digest is the proof's. The rest are copied in their order, as a list of
  // their own, so that the card reads ahead only what is copied.
  std::vector<FileEntry> some;
  std::vector<std::size_t> at;  // position in `all` of each of `some`
  if (settled) {
    for (std::size_t i = 0; i < all.size(); ++i) {
      if ((*settled)[i]) {
        digests.set(i, proof.card.at(all[i].path));
        progress->add(static_cast<std::uint64_t>(all[i].size));
      } else {
        some.push_back(all[i]);
        at.push_back(i);
      }
    }
  }
  const auto& files = settled ? some : all;
  auto place = [&](std::size_t k) { return settled ? at[k] : k; };
  CopyBatch batch(plan.dests, ui, plan.card_device_id);
  auto end_copy = [&](const std::string& reason) {
    // Copies that are complete keep what they hold: when the card fails,
    // the batch so far is flushed and named, as if each had been on its
    // own. A stop ends at once and leaves them under their partial names.
    if (reason != "stopped") (void)batch.finish();
    progress->finish();
    return stop_message(reason);
  };
  for (std::size_t i = 0; i < files.size(); ++i) {
    const FileEntry& file = files[i];
    if (!batch.fits(static_cast<std::uint64_t>(file.size))) {
      if (auto done = batch.finish_behind(); !done) return end_copy(done.error());
    }
    progress->set_item(file.path, place(i) + 1, all.size());
    if (!any_alive(plan)) return end_copy("every destination failed");
    if (cancel_requested.load()) return end_copy("stopped");
    auto digest = batch.copy(plan.source, files, i, options.hash, progress);
    if (!digest) return end_copy(digest.error());
    digests.set(place(i), *digest);
    if (batch.full()) {
      if (auto done = batch.finish_behind(); !done) return end_copy(done.error());
    }
  }
  if (auto done = batch.finish(); !done) return end_copy(done.error());
  return std::nullopt;
}

// Every folder of a copy whose entries the offload made or changed, deepest
// first: the card's folders (and those of its files) in the roll folder,
// then the roll folder and the folders above it up to the destination.
std::vector<fs::path> folders_to_flush(const OffloadPlan& plan, const fs::path& roll) {
  std::set<std::string> rels(plan.scan.folders.begin(), plan.scan.folders.end());
  for (const auto& f : plan.scan.files)
    for (auto slash = f.path.rfind('/'); slash != std::string::npos && slash > 0;
         slash = f.path.rfind('/', slash - 1)) {
      if (!rels.insert(f.path.substr(0, slash)).second) break;
    }
  rels.erase("");
  std::vector<std::string> inner(rels.begin(), rels.end());
  auto depth = [](const std::string& p) { return std::count(p.begin(), p.end(), '/'); };
  std::stable_sort(inner.begin(), inner.end(),
                   [&](const std::string& a, const std::string& b) { return depth(a) > depth(b); });
  std::vector<fs::path> out;
  for (const auto& rel : inner) out.push_back(roll / rel);
  // destination / project / date / roll
  fs::path up = roll;
  for (int level = 0; level < 4 && !up.empty(); ++level) {
    out.push_back(up);
    if (up == up.parent_path()) break;
    up = up.parent_path();
  }
  return out;
}

// The card's folders, with their times, on every live copy, each drive on
// its own worker; then every folder the copy made or changed is flushed
// where the drive's own flush does not reach it. A drive fails with the
// first folder it could not make or flush (it goes on with the others).
// Returns what ends the job.
Problem copy_card_folders(const OffloadPlan& plan, std::uint64_t stall, Ui& ui) {
  struct CardFolders {
    std::vector<std::string> list;
    decltype(plan.scan.folder_mtimes) times;
  };
  auto card_folders = std::make_shared<const CardFolders>(CardFolders{plan.scan.folders, plan.scan.folder_mtimes});
  DestList live;
  for (const auto& dest : plan.dests)
    if (dest_ok(*dest)) live.push_back(dest);
  auto foldered = call_on_each(live, stall_duration(stall), [&](const DestRef& d) {
    return [roll = d->roll_dir, card_folders, flush = folders_to_flush(plan, d->roll_dir)] {
      std::optional<std::string> first_problem;
      const auto& folders = card_folders->list;
      for (const auto& rel : folders) {
        auto made = make_dirs(rel.empty() ? roll : roll / rel);
        if (!made && !first_problem) first_problem = made.error();
      }
      if (!folders.empty() && !card_folders->times.empty()) {
        for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
          auto t = card_folders->times.find(*it);
          if (t == card_folders->times.end()) continue;
          set_times(it->empty() ? roll : roll / *it, t->second.secs, t->second.nanos);
        }
      }
      if (!first_problem) first_problem = flush_folders(flush);
      return first_problem;
    };
  });
  for (std::size_t i = 0; i < live.size(); ++i) {
    if (foldered[i]) {
      if (*foldered[i]) fail_dest(*live[i], **foldered[i], ui);
      continue;
    }
    if (foldered[i].error() == DriveWait::stopped) return stop_message("stopped");
    fail_dest(*live[i], stalled_writing(*live[i], stall, display_path(live[i]->roll_dir)), ui);
  }
  return std::nullopt;
}

}  // namespace

std::expected<OffloadOutcome, std::string> execute_offload(const JobOptions& options,
                                                           OffloadPlan plan_in, const UiRef& ui) {
  // The plan, with the card's scan, is shared with the drives' workers,
  // which may outlive the job when a drive stops answering; nothing of it
  // is copied for them. Every call on a drive runs on that drive's worker
  // (the card has its own), waited for with the stall limit and the stop
  // flag.
  auto shared_plan = std::make_shared<const OffloadPlan>(std::move(plan_in));
  const OffloadPlan& plan = *shared_plan;
  release_free_memory();  // what the preflight built for every file and dropped
  auto progress = std::make_shared<Progress>(ui);
  const auto& files = plan.scan.files;
  ui->event(ev::Scanned{files.size(), plan.bytes, camera_label(file_path_list(files)),
                        plan.scan.skipped.size(), job_warnings(plan)});
  const std::uint64_t stall = stall_secs();

  KeptProof proof;
  if (auto m = clear_unfinished(plan, options, stall, *ui, proof)) return std::unexpected(*m);
  const auto settled = settled_files(plan, proof);
  LocalTime started = local_now();
  if (auto m = make_roll_folders(plan, stall, *ui)) return std::unexpected(*m);

  ui->event(ev::Phase{"copy"});
  ui->log(Style::good, fmt::format("\nCOPY  {}, one read of the card to every drive",
                                   algorithm_display_name(options.hash)));
  progress->start_phase("copy  ", plan.bytes);
  auto digests = std::make_shared<DigestList>(options.hash, files.size());
  auto copy_start = std::chrono::steady_clock::now();
  if (auto m = copy_files(options, plan, *digests, progress, ui, settled.get(), proof)) return std::unexpected(*m);
  auto foldered = copy_card_folders(plan, stall, *ui);
  progress->finish();
  if (foldered) return std::unexpected(*foldered);
  double copy_secs = seconds_since(copy_start);

  std::vector<DestRef> alive;
  for (const auto& dest : plan.dests)
    if (dest_ok(*dest)) alive.push_back(dest);
  auto verify_start = std::chrono::steady_clock::now();
  VerifyResult verified =
      verify_phase(plan.source, plan.card_device_id,
                   std::shared_ptr<const ScanResult>(shared_plan, &shared_plan->scan), digests, alive,
                   options.hash, plan.bytes, progress, ui, settled);
  // A card that no longer matches its own history is not whole, however
  // well the copies hold what it has now.
  CardHistory history = hold_card_against_history(plan, *digests, options.hash, stall, progress, *ui);
  double verify_secs = seconds_since(verify_start);
  if (cancel_requested.load()) return std::unexpected(stop_message("stopped"));

  std::uint64_t locations = verified.dests.size() + 1;
  return finish_offload(options, shared_plan, ui, verified.card_problems, std::move(history), verified.dests,
                        std::move(verified.dest_problems), locations, digests, started, copy_secs,
                        verify_secs, verified.card_from_memory);
}

OffloadOutcome finish_offload(const JobOptions& options, std::shared_ptr<const OffloadPlan> shared_plan,
                              const UiRef& ui, const std::vector<std::string>& card_problems,
                              CardHistory history, const std::vector<DestRef>& verify_dests,
                              std::vector<std::vector<std::string>> dest_problems,
                              std::uint64_t verify_locations,
                              std::shared_ptr<const DigestList> digests, const LocalTime& started,
                              double copy_secs, double verify_secs,
                              std::optional<std::string> card_from_memory) {
  const OffloadPlan& plan = *shared_plan;
  const std::uint64_t stall = stall_secs();
  // A card file that could not be read again for its history is a card
  // read error, as one in the verify is.
  const bool card_ok = card_problems.empty() && history.unread.empty();
  OffloadReport report = job_record(options, plan, *digests);
  report.started = started;
  report.copy_seconds = copy_secs;
  report.verify_seconds = verify_secs;
  report.verify_locations = verify_locations;
  report.card_from_memory = std::move(card_from_memory);

  const bool card_whole = card_ok && history.problems.empty();
  std::vector<std::string> card_lines = card_problems;
  card_lines.insert(card_lines.end(), history.unread.begin(), history.unread.end());
  card_lines.insert(card_lines.end(), history.problems.begin(), history.problems.end());
  report.history_failed = std::move(history.failed);
  report.history_missing = std::move(history.missing);
  report.history_excluded = std::move(history.excluded);

  report.problems = judge_copies(shared_plan, card_lines, verify_dests, std::move(dest_problems), stall, *ui);
  release_free_memory();  // the copies' listings, held by the drives' threads
  report.warnings = job_warnings(plan);
  if (options.check_clips) check_clips(plan, ui, report);

  std::vector<DestRef> verified = passing_copies(plan, card_ok);
  report.result = verdict(card_whole, verified.size(), plan.dests.size());
  report.verified_drives = drives_holding(plan, verified);
  report.finished = local_now();
  report.camera = camera_label_for_files(report);

  ui->event(ev::Phase{"report"});
  write_report_sets(shared_plan, digests, stall, *ui, report, verified);
  report.result = verdict(card_whole, verified.size(), plan.dests.size());
  // Copies count by the drives they lie on, as the card's tile counts them.
  const std::uint64_t drives = drives_holding(plan, verified);
  report.verified_drives = drives;

  std::vector<std::string> verified_texts;
  for (const auto& dest : verified) verified_texts.push_back(display_path(dest->roll_dir));
  // The ledger counts a card's verified copies towards its safety over all
  // its offloads: copies of a card that no longer matches its own history
  // hold what it has now, but never make it safe to format.
  std::optional<fs::path> report_path =
      card_whole ? log_offload(options, shared_plan, digests, report, verified_texts, drives)
                 : log_offload(options, shared_plan, digests, report, {}, 0);

  ui->log(Style::plain, "");
  log_text_report(*ui, report);
  const bool safe = report.result == "PASS" && drives >= options.min_copies;
  const std::string message =
      summary_message(options, report.result, verified, drives, safe, report.card_from_memory);
  std::string rule(64, '#');
  ui->log(report.result == "PASS" ? Style::good : Style::bad, fmt::format("{}\n  {}\n{}\n", rule, message, rule));

  ev::Done done;
  done.result = report.result;
  done.safe = safe;
  done.verified = verified_texts;
  done.message = message;
  if (report_path) done.report = display_path(*report_path);
  done.files = plan.scan.files.size();
  done.bytes = plan.bytes;
  done.copy_secs = copy_secs;
  done.verify_secs = verify_secs;
  done.hash = std::string(algorithm_display_name(options.hash));
  done.warnings = report.warnings;
  ui->event(done);

  OffloadOutcome outcome;
  outcome.message = message;
  outcome.verified = verified_texts;
  outcome.report_path = report_path;
  outcome.failed = report.result == "PASS" ? 0 : 1;
  outcome.safe = safe;
  return outcome;
}

}  // namespace tirn
