#include "report.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <ctime>
#include <limits>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "copy.h"
#include "fsio.h"
#include "ui.h"

namespace tirn {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kVersion = "2.1.1";
constexpr std::size_t kProblemLines = 200;

bool starts_with(std::string_view text, std::string_view head) {
  return text.substr(0, head.size()) == head;
}

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// One compiled expression (UTF, Unicode classes: "\d" is any decimal digit,
// as the camera names are matched elsewhere in the system).
class Regex {
 public:
  explicit Regex(const char* pattern) {
    int err = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                          PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &err, &offset, nullptr);
    if (code_ != nullptr) data_ = pcre2_match_data_create_from_pattern(code_, nullptr);
  }
  ~Regex() {
    if (data_ != nullptr) pcre2_match_data_free(data_);
    if (code_ != nullptr) pcre2_code_free(code_);
  }
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // The leftmost match's first group (the whole match when there is none).
  std::optional<std::string> find(std::string_view text) const {
    if (code_ == nullptr || data_ == nullptr) return std::nullopt;
    int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0,
                         data_, nullptr);
    if (rc < 0) return std::nullopt;
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data_);
    int group = rc > 1 ? 1 : 0;
    if (ov[2 * group] == PCRE2_UNSET) return std::string();
    return std::string(text.substr(ov[2 * group], ov[2 * group + 1] - ov[2 * group]));
  }
  bool matches(std::string_view text) const { return find(text).has_value(); }

 private:
  pcre2_code* code_ = nullptr;
  pcre2_match_data* data_ = nullptr;
};

// True when the text after the last "." is "mov", "mxf" or "mp4".
bool has_video_extension(std::string_view lower) {
  auto dot = lower.rfind('.');
  if (dot == std::string_view::npos) return false;
  auto ext = lower.substr(dot + 1);
  return ext == "mov" || ext == "mxf" || ext == "mp4";
}

bool ends_with_mov_or_mp4(std::string_view lower) {
  return ends_with(lower, ".mov") || ends_with(lower, ".mp4");
}

// A double cut to a signed 64-bit integer: saturating, NaN as 0.
std::int64_t saturate_i64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

std::int64_t total_bytes(const OffloadReport& r) {
  std::int64_t sum = 0;
  for (const auto& f : r.files) sum += f.size;
  return sum;
}

double mtime_seconds(std::int64_t secs, std::int64_t nanos) {
  return static_cast<double>(secs) + static_cast<double>(nanos) / 1'000'000'000.0;
}

// The modification time of a file, links followed; 0 when unreadable.
double file_mtime(const fs::path& path) {
  std::error_code ec;
  auto t = fs::last_write_time(path, ec);
  if (ec) return 0.0;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::file_clock::to_sys(t).time_since_epoch())
                .count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t nanos = ns % 1'000'000'000;
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --secs;
  }
  return mtime_seconds(secs, nanos);
}

json finite_or_null(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

json optional_text(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// "%Y-%m-%dT%H:%M:%S%:z" of whole seconds in local time, or the epoch text
// when the local time cannot be formed (a year beyond the system's range).
std::string csv_time(std::int64_t secs) {
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (static_cast<std::int64_t>(tt) != secs || localtime_r(&tt, &tm) == nullptr)
    return "1970-01-01T00:00:00+00:00";
  return format_rfc3339(local_time(secs));
}

}  // namespace

// ---------------------------------------------------------------------------
// Camera label and reel name

CameraLabel camera_label(const PathList& paths) {
  // One pass over the paths, each lower-cased once, notes what every rule
  // below looks for; the rules then go in their order.
  enum Seen : unsigned {
    r3d, arriraw, braw, canon, xdroot, m4root, mxf, slash, arri_clip, gopro_file, gopro_folder, dji, wav,
    video, dcim, mov_mp4, kinds
  };
  std::array<bool, kinds> seen{};
  // A clip-named entry at the top (A001C002_240502_R1AB.mxf), or a name
  // below the top that begins with a reel: its letter, whichever camera of
  // the shoot it names, and three digits (C004R2CD/C004C001_261215_R2CD.mxf).
  Regex clip_name(R"(^[A-Z]\d{3}C\d{3}_\d{6}|/[A-Z]\d{3})");
  Regex gopro_dir(R"(^dcim/\d{3}gopro/)");
  for (std::size_t i = 0; i < paths.count && !seen[r3d]; ++i) {
    const std::string_view p = paths.at(i);
    const std::string lower = to_lower(p);
    const std::string_view l = lower;
    seen[r3d] = ends_with(l, ".r3d");
    seen[arriraw] = seen[arriraw] || ends_with(l, ".ari") || ends_with(l, ".arx");
    seen[braw] = seen[braw] || ends_with(l, ".braw");
    seen[canon] = seen[canon] || ends_with(l, ".crm") || starts_with(l, "contents/clips");
    seen[xdroot] = seen[xdroot] || starts_with(l, "xdroot/");
    seen[m4root] = seen[m4root] || starts_with(l, "private/m4root/");
    seen[mxf] = seen[mxf] || ends_with(l, ".mxf");
    seen[slash] = seen[slash] || contains(p, "/");
    seen[arri_clip] = seen[arri_clip] || clip_name.matches(p);
    seen[gopro_file] = seen[gopro_file] || (starts_with(l, "dcim/") && ends_with(l, ".mp4") && contains(l, "gopro"));
    seen[gopro_folder] = seen[gopro_folder] || gopro_dir.matches(l);
    seen[dji] = seen[dji] || (starts_with(l, "dcim/") && contains(l, "dji"));
    seen[wav] = seen[wav] || ends_with(l, ".wav");
    seen[video] = seen[video] || has_video_extension(l);
    seen[dcim] = seen[dcim] || starts_with(l, "dcim/");
    seen[mov_mp4] = seen[mov_mp4] || ends_with_mov_or_mp4(l);
  }
  if (seen[r3d]) return "RED (R3D)";
  if (seen[arriraw]) return "ARRI (ARRIRAW)";
  if (seen[braw]) return "Blackmagic (BRAW)";
  if (seen[canon]) return "Canon (Cinema RAW Light / XF-AVC)";
  if (seen[xdroot]) return "Sony (XDROOT, X-OCN / XAVC)";
  if (seen[m4root]) return "Sony (M4ROOT, XAVC S)";
  if (seen[mxf] && seen[slash] && seen[arri_clip]) return "ARRI or Sony (MXF)";
  if (seen[gopro_file] || seen[gopro_folder]) return "GoPro";
  if (seen[dji]) return "DJI";
  if (seen[wav] && !seen[video]) return "Sound recorder (WAV)";
  if (seen[dcim]) return "Stills / consumer camera (DCIM)";
  if (seen[mov_mp4]) return "Video files (MOV/MP4)";
  return "Unknown";
}

CameraLabel camera_label(const std::vector<std::string>& paths) { return camera_label(path_list(paths)); }

std::optional<std::string> reel_name(const std::vector<std::string>& paths) {
  return reel_name(path_list(paths));
}

std::optional<std::string> reel_name(const PathList& paths) {
  static constexpr const char* kPatterns[] = {
      R"((?:^|/)([A-Z]\d{3})C\d{3}_)",
      R"((?:^|/)([A-Z]\d{3})R[A-Z0-9]{2,4}/)",
      R"((?:^|/)([A-Z]\d{3})_C\d{3}_)",
      R"((?:^|/)([A-Z]\d{3})_\d{8}_C\d{3})",
  };
  for (const char* pattern : kPatterns) {
    Regex re(pattern);
    // Counts in first-seen order, so a tie goes to the reel met first.
    std::vector<std::pair<std::string, std::uint64_t>> counts;
    for (std::size_t i = 0; i < paths.count; ++i) {
      auto reel = re.find(paths.at(i));
      if (!reel) continue;
      auto it = std::find_if(counts.begin(), counts.end(),
                             [&](const auto& c) { return c.first == *reel; });
      if (it == counts.end())
        counts.emplace_back(*reel, 1);
      else
        ++it->second;
    }
    if (counts.empty()) continue;
    auto best = counts.begin();
    for (auto it = counts.begin(); it != counts.end(); ++it)
      if (it->second > best->second) best = it;
    return best->first;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Text report

std::string DigestsView::at(std::size_t i) const {
  if (list_) return list_->text(i);
  return i < texts_.size() ? texts_[i] : std::string();
}

CameraLabel camera_label_for_files(const OffloadReport& report) {
  if (report.camera) return *report.camera;
  const std::span<const FileEntry> files = report.files;
  return camera_label(PathList{files.size(), [files](std::size_t i) { return std::string_view(files[i].path); }});
}

std::string result_advice(std::string_view result, std::uint64_t verified, std::uint64_t drives,
                          std::uint64_t min_copies) {
  if (result != "PASS") return "  (do not format the card)";
  // Copies that share a drive are said to: they are one backup.
  const std::string on =
      drives == verified ? std::string() : fmt::format(" on {} {}", drives, drives == 1 ? "drive" : "drives");
  if (drives >= min_copies)
    return fmt::format("  ({} verified copies{}, safe to format the card)", verified, on);
  return fmt::format("  (only {} verified {}{}, do not format the card yet)", verified,
                     verified == 1 ? "copy" : "copies", on);
}

std::string runtime_text(double seconds) {
  double total = std::isnan(seconds) ? 0.0 : std::max(seconds, 0.0);
  std::int64_t s = saturate_i64(std::round(total));
  if (s <= 3599) return fmt::format("{}m{:02}s", s / 60, s % 60);
  return fmt::format("{}h{:02}m{:02}s", s / 3600, (s % 3600) / 60, s % 60);
}

std::string runtime_text(const std::vector<ClipInfo>& clips) {
  double sum = 0;
  for (const auto& c : clips) sum += c.duration;
  return runtime_text(sum);
}

namespace {

std::string memory_note(std::string_view why) {
  return fmt::format("its read-back may have come from memory, not the drive ({})", why);
}

}  // namespace

std::string text_report(const OffloadReport& r) {
  // Measured first, so that the report of a card of many files is built in
  // one buffer of its own size rather than in ever larger ones.
  struct Count : TextOut {
    std::size_t bytes = 0;
    void write(std::string_view piece) override { bytes += piece.size(); }
  } count;
  write_text_report(r, count);
  std::string text;
  text.reserve(count.bytes);
  StringOut out(text);
  write_text_report(r, out);
  return text;
}

void write_text_report(const OffloadReport& r, TextOut& out) {
  // Every line is one line: a name holding a line break (macOS's "Icon\r"
  // is a real card file) shows it escaped, and can never start a line of
  // its own that reads like the report's.
  auto add = [&](std::string line) {
    if (line.find_first_of("\n\r") != std::string::npos) line = escape_line_breaks(line);
    line.push_back('\n');
    out.write(line);
  };

  const std::int64_t bytes = total_bytes(r);
  const auto copy_rate =
      saturate_i64(static_cast<double>(bytes) / std::max(r.copy_seconds, 0.000001));
  const auto verify_rate =
      saturate_i64(static_cast<double>(r.verify_locations) * static_cast<double>(bytes) /
                   std::max(r.verify_seconds, 0.000001));

  add(fmt::format("TIRN DIT OFFLOAD REPORT   tirn-dit {}", kVersion));
  add(std::string(64, '='));
  add(fmt::format("Project:    {}", r.project));
  add(fmt::format("Roll:       {}", r.roll));
  add(fmt::format("Shoot date: {}", r.date));
  add(fmt::format("Operator:   {}", r.operator_name));
  add(fmt::format("Machine:    {}", host_name()));
  add(fmt::format("Started:    {}", format_local_time(r.started)));
  add(fmt::format("Finished:   {}", format_local_time(r.finished)));
  add(fmt::format("Card:       {}{}", describe_volume(r.card),
                  r.card.uuid ? fmt::format("  (volume {})", *r.card.uuid) : std::string()));
  if (r.card_from_memory) add(std::string(12, ' ') + memory_note(*r.card_from_memory));
  add(fmt::format("Camera:     {}", camera_label_for_files(r)));
  add(fmt::format("Card id:    {}", r.card_id));
  add(fmt::format("Files:      {} in {} folders", r.files.size(), r.folders.size()));
  add(fmt::format("Size:       {} ({} bytes)", human_size(bytes), bytes));
  // A read-back that may have come from memory is not claimed as one from
  // the drive.
  const bool all_from_drive =
      !r.card_from_memory && std::none_of(r.dests.begin(), r.dests.end(), [](const auto& d) {
        return d && !dest_failure(*d) && read_back_from_memory(*d);
      });
  if (all_from_drive)
    add(fmt::format("Checksum:   {}. The card is hashed while copying, then the card and every "
                    "copy are re-read from disk and compared.",
                    algorithm_display_name(r.hash)));
  else
    add(fmt::format("Checksum:   {}. The card is hashed while copying, then the card and every "
                    "copy are re-read and compared, from disk except where marked below.",
                    algorithm_display_name(r.hash)));
  add(fmt::format("Speed:      copy {}/s, verify {}/s", human_size(copy_rate),
                  human_size(verify_rate)));

  add("");
  add("Copies:");
  std::uint64_t verified = 0;
  for (const auto& d : r.dests) {
    if (!d) continue;
    auto failure = dest_failure(*d);
    if (!failure) ++verified;
    add(fmt::format("  {}  {}   [{}]", failure ? "FAILED  " : "VERIFIED", display_path(d->roll_dir),
                    describe_volume(d->volume)));
    if (failure) add(std::string(12, ' ') + *failure);
    else if (auto memory = read_back_from_memory(*d)) add(std::string(12, ' ') + memory_note(*memory));
  }

  add("");
  add(fmt::format("RESULT:     {}{}", r.result,
                  result_advice(r.result, verified, r.verified_drives.value_or(verified), r.min_copies)));
  add("");

  if (!r.problems.empty()) {
    add("PROBLEMS:");
    for (std::size_t i = 0; i < r.problems.size() && i < kProblemLines; ++i)
      add("  " + r.problems[i]);
    if (r.problems.size() > kProblemLines)
      add(fmt::format("  ... and {} more", r.problems.size() - kProblemLines));
    add("");
  }

  if (!r.warnings.empty()) {
    add("Warnings:");
    for (const auto& w : r.warnings) add("  " + w);
    add("");
  }
  if (warnings_collapse(r.not_copied.size())) {
    add(fmt::format("Not copied ({}):", r.not_copied.size()));
    for (const auto& w : r.not_copied) add("  " + w);
    add("");
  }
  if (warnings_collapse(r.empty_files.size())) {
    add(fmt::format("Empty (0 byte) files on the card, copied as they are ({}):", r.empty_files.size()));
    for (std::uint32_t i : r.empty_files) add(fmt::format("  {}", r.files[i].path));
    add("");
  }

  if (!r.clips.empty()) {
    add(fmt::format("Clips: {}, runtime {}", r.clips.size(), runtime_text(r.clips)));
    add("");
    for (const auto& c : r.clips) {
      add(fmt::format("  {} {} {:9.2f}s  {} {} {}", pad_to_width(c.path, 56),
                      pad_to_width(human_size(saturate_i64(static_cast<double>(c.size))), 10),
                      c.duration, pad_to_width(c.res.value_or(""), 11),
                      pad_to_width(c.fps.value_or(""), 11), c.codec.value_or("")));
    }
    add("");
  }

  add(fmt::format("Files ({}):", algorithm_key(r.hash)));
  for (std::size_t i = 0; i < r.files.size(); ++i) {
    const auto& f = r.files[i];
    add(fmt::format("  {}  {} {}", r.digests.at(i), pad_to_width(human_size(f.size), 10), f.path));
  }

  if (!r.skipped.empty()) {
    add("");
    add("Left out (system entries, not camera media):");
    for (const auto& s : r.skipped) add("  " + s);
  }

  if (!r.history_excluded.empty()) {
    add("");
    add("Left out of the ASC MHL history (the card's own history excludes them):");
    for (std::uint32_t i : r.history_excluded) add(fmt::format("  {}", r.files[i].path));
  }
}

// ---------------------------------------------------------------------------
// CSV file list and JSON record

std::string csv_escape(std::string_view field) {
  if (field.find_first_of("\n\r\",") == std::string_view::npos) return std::string(field);
  std::string out = "\"";
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string files_csv(const OffloadReport& r) {
  std::string text;
  StringOut out(text);
  write_files_csv(r, out);
  return text;
}

void write_files_csv(const OffloadReport& r, TextOut& out) {
  out.write(fmt::format("path,size,modified,{}\n", algorithm_key(r.hash)));
  for (std::size_t i = 0; i < r.files.size(); ++i) {
    const auto& f = r.files[i];
    std::int64_t secs = saturate_i64(std::floor(mtime_seconds(f.mtime_secs, f.mtime_nanos)));
    out.write(fmt::format("{},{},{},{}\n", csv_escape(f.path), f.size, csv_time(secs), r.digests.at(i)));
  }
}

json file_entry_json(const FileEntry& file, std::string_view digest, HashAlgorithm algorithm) {
  json j = json::object();
  j["path"] = file.path;
  j["size"] = file.size;
  j["mtime"] = finite_or_null(mtime_seconds(file.mtime_secs, file.mtime_nanos));
  j[std::string(algorithm_key(algorithm))] = std::string(digest);
  return j;
}

json dest_entry_json(const Dest& dest) {
  json j = json::object();
  auto failure = dest_failure(dest);
  j["error"] = optional_text(failure);
  j["path"] = display_path(dest.roll_dir);
  j["result"] = failure ? "FAILED" : "VERIFIED";
  j["volume"] = volume_to_json(dest.volume);
  return j;
}

json clip_entry_json(const ClipInfo& clip) {
  json j = json::object();
  j["codec"] = optional_text(clip.codec);
  j["duration"] = finite_or_null(clip.duration);
  j["fps"] = optional_text(clip.fps);
  j["path"] = clip.path;
  j["res"] = optional_text(clip.res);
  j["size"] = clip.size;
  return j;
}

json files_json(const OffloadReport& r) {
  json a = json::array();
  for (std::size_t i = 0; i < r.files.size(); ++i)
    a.push_back(file_entry_json(r.files[i], r.digests.at(i), r.hash));
  return a;
}

json dests_json(const OffloadReport& r) {
  json a = json::array();
  for (const auto& d : r.dests)
    if (d) a.push_back(dest_entry_json(*d));
  return a;
}

namespace {

// The record with an empty "files" array in its place.
json record_json_without_files(const OffloadReport& r);

}  // namespace

json record_json(const OffloadReport& r) {
  json j = record_json_without_files(r);
  j["files"] = files_json(r);
  return j;
}

void write_record_json(const OffloadReport& r, TextOut& out) {
  const std::string text = pretty_json(record_json_without_files(r));
  // Keys are written sorted, two blanks in at the top level, and a text
  // value never holds a raw line feed: this line is the top-level key.
  const std::string_view empty = "\n  \"files\": []";
  const std::size_t at = text.find(empty);
  out.write(std::string_view(text).substr(0, at));
  if (r.files.empty()) {
    out.write(empty);
  } else {
    out.write("\n  \"files\": [");
    std::string entry;
    for (std::size_t i = 0; i < r.files.size(); ++i) {
      // An element of the array, two levels down: every line of its own
      // text goes four blanks further in.
      entry = i == 0 ? "\n    " : ",\n    ";
      for (char c : pretty_json(file_entry_json(r.files[i], r.digests.at(i), r.hash))) {
        entry.push_back(c);
        if (c == '\n') entry += "    ";
      }
      out.write(entry);
    }
    out.write("\n  ]");
  }
  out.write(std::string_view(text).substr(at + empty.size()));
}

namespace {

json record_json_without_files(const OffloadReport& r) {
  auto strings = [](std::span<const std::string> list) {
    json a = json::array();
    for (const auto& s : list) a.push_back(s);
    return a;
  };
  json clips = json::array();
  for (const auto& c : r.clips) clips.push_back(clip_entry_json(c));

  json j = json::object();
  // Which attempt wrote the record: its id ties the copy to the records of
  // that attempt on the drive and in the ledger.
  if (!r.attempt.empty()) j["attempt"] = r.attempt;
  j["bytes"] = total_bytes(r);
  j["camera"] = camera_label_for_files(r);
  j["clips"] = std::move(clips);
  j["copy_seconds"] = finite_or_null(r.copy_seconds);
  j["date"] = r.date;
  j["dests"] = dests_json(r);
  j["dirs"] = strings(r.folders);
  j["end"] = format_rfc3339(r.finished);
  j["files"] = json::array();
  j["fingerprint"] = r.card_id;
  j["hash"] = std::string(algorithm_key(r.hash));
  j["host"] = host_name();
  // Host names repeat from cart to cart; this tells the computer for certain.
  j["machine_id"] = optional_text(machine_id());
  j["min_copies"] = r.min_copies;
  j["operator"] = r.operator_name;
  j["os"] = "linux";
  j["problems"] = strings(r.problems);
  j["project"] = r.project;
  j["result"] = r.result;
  j["roll"] = r.roll;
  j["skipped"] = strings(r.skipped);
  j["source"] = volume_to_json(r.card);
  j["start"] = format_rfc3339(r.started);
  j["tool"] = fmt::format("tirn-dit {}", kVersion);
  j["verify_seconds"] = finite_or_null(r.verify_seconds);
  j["warnings"] = strings(r.warnings);
  return j;
}

}  // namespace

std::string pretty_json(const json& value) { return dump_json(value, 2); }

// ---------------------------------------------------------------------------
// Report set

std::vector<HashEntry> card_hash_entries(const OffloadReport& r) {
  std::vector<HashEntry> entries;
  entries.reserve(r.files.size());
  for (std::size_t i = 0; i < r.files.size(); ++i) {
    const auto& f = r.files[i];
    HashEntry e;
    e.path = f.path;
    e.digest = r.digests.at(i);
    e.action = std::binary_search(r.history_failed.begin(), r.history_failed.end(), i) ? "failed" : "original";
    e.size = static_cast<std::uint64_t>(f.size);
    e.mtime = mtime_seconds(f.mtime_secs, f.mtime_nanos);
    entries.push_back(std::move(e));
  }
  return entries;
}

namespace {

// The generation's files of a report set: the card files with the copy
// phase's digests, read from the record, then the report files.
class ReportFiles : public GenerationFiles {
 public:
  ReportFiles(const OffloadReport& r, const std::vector<HashEntry>& reports) : r_(r), reports_(reports) {
    if (r.history_excluded.empty()) return;
    for (std::uint32_t i = 0; i < r.files.size(); ++i)
      if (!std::binary_search(r.history_excluded.begin(), r.history_excluded.end(), i)) card_.push_back(i);
  }
  std::size_t size() const override { return card_count() + reports_.size(); }
  HashEntryRef at(std::size_t i) const override {
    if (i >= card_count()) return HashEntryList(reports_).at(i - card_count());
    const std::size_t c = card_index(i);
    const FileEntry& f = r_.files[c];
    const bool failed = std::binary_search(r_.history_failed.begin(), r_.history_failed.end(), c);
    return {f.path, static_cast<std::uint64_t>(f.size), mtime_seconds(f.mtime_secs, f.mtime_nanos),
            r_.digests.at(c), failed ? "failed" : "original", false};
  }
  std::string_view path(std::size_t i) const override {
    return i < card_count() ? std::string_view(r_.files[card_index(i)].path) : reports_[i - card_count()].path;
  }
  bool absent(std::size_t i) const override { return i >= card_count() && reports_[i - card_count()].absent; }

 private:
  // The card files listed: all of them, or those the card's history does
  // not leave out.
  std::size_t card_count() const { return r_.history_excluded.empty() ? r_.files.size() : card_.size(); }
  std::size_t card_index(std::size_t i) const { return r_.history_excluded.empty() ? i : card_[i]; }

  const OffloadReport& r_;
  const std::vector<HashEntry>& reports_;
  std::vector<std::uint32_t> card_;
};

bool is_report_name(std::string_view name) {
  return ends_with(name, "_report.txt") || ends_with(name, "_files.csv") ||
         ends_with(name, "_tirndit.json");
}

}  // namespace

std::expected<std::string, std::string> write_reports(const OffloadReport& r, const fs::path& roll_dir) {
  const std::string report_name = r.roll + "_report.txt";
  const std::string csv_name = r.roll + "_files.csv";
  const std::string record_name = r.roll + "_tirndit.json";
  const std::string prefix = r.roll + "_";

  // A card file at the top of the card that carries a report name of this
  // roll lies in the roll folder already; writing the report over it would
  // lose the copy of that file.
  std::set<std::string_view> card_report_names;
  for (const auto& f : r.files)
    if (starts_with(f.path, prefix) && f.path.find('/') == std::string::npos) card_report_names.insert(f.path);
  for (const auto& name : {report_name, csv_name, record_name})
    if (card_report_names.contains(name))
      return std::unexpected(fmt::format("cannot write {}: a file of the card has that name",
                                         display_path(roll_dir / name)));

  // A set that stops part-way takes back the reports it wrote: they would
  // say the copy passed, and a later check would take the record for it.
  std::vector<fs::path> written;
  auto fail = [&](std::string why) -> std::expected<std::string, std::string> {
    std::error_code ec;
    for (const auto& p : written) fs::remove(p, ec);
    if (!written.empty()) (void)sync_folder(roll_dir);
    return std::unexpected(std::move(why));
  };
  auto write = [&](const std::string& name, const std::function<void(TextOut&)>& fill) {
    auto done = write_atomic_with(roll_dir / name, fill);
    if (done) written.push_back(roll_dir / name);
    return done;
  };
  if (auto w = write(report_name, [&](TextOut& out) { write_text_report(r, out); }); !w) return fail(w.error());
  if (auto w = write(csv_name, [&](TextOut& out) { write_files_csv(r, out); }); !w) return fail(w.error());
  if (auto w = write(record_name, [&](TextOut& out) { write_record_json(r, out); }); !w) return fail(w.error());

  // Report files of this roll, this run's and any left by an earlier one;
  // the copied card files, "ascmhl" and other rolls' reports are passed over.
  auto names = list_dir_names(roll_dir, [&](std::string_view name) {
    return starts_with(name, prefix) && is_report_name(name);
  });
  if (!names) return fail(names.error());
  std::vector<HashEntry> reports;
  for (const auto& listed : *names) {
    const std::string& name = listed.text;
    if (!starts_with(name, prefix) || !is_report_name(name)) continue;
    // A card file with a report-like name is listed once, as a card file.
    if (card_report_names.contains(name)) continue;
    const fs::path path = roll_dir / name;
    auto digest = hash_file(path, r.hash, {});
    if (!digest)
      return fail(fmt::format("cannot read {}: {}", display_path(path), digest.error()));
    HashEntry e;
    e.path = name;
    e.digest = digest->digest;
    e.action = "original";
    e.size = digest->bytes;
    e.mtime = file_mtime(path);
    reports.push_back(std::move(e));
  }

  // What the card's own history lists and the card lacks stays on record.
  reports.insert(reports.end(), r.history_missing.begin(), r.history_missing.end());

  std::vector<std::string> folders(r.folders.begin(), r.folders.end());
  const std::string comment = fmt::format("{} / {} / {}, offloaded from {} by tirn-dit", r.project,
                                          r.date, r.roll, r.card.name);
  // A card folder that carries a history of its own (a clip folder, a
  // proxy folder) keeps it on the copy: its files go into that history.
  std::vector<std::string> inner;
  constexpr std::string_view kInnerChain = "/ascmhl/ascmhl_chain.xml";
  for (const auto& f : r.files)
    if (f.path.ends_with(kInnerChain)) {
      std::string home(f.path.substr(0, f.path.size() - kInnerChain.size()));
      if (!in_history_folder(home)) inner.push_back(std::move(home));
    }
  auto generation = write_nested_generations(roll_dir, r.hash, ReportFiles(r, reports), folders, inner,
                                             "transfer", r.operator_name, comment);
  if (!generation) return fail(generation.error());
  return std::move(*generation);
}

}  // namespace tirn
