#include "ledger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <sstream>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <fmt/format.h>
#include <openssl/rand.h>

#include "fsio.h"
#include "ui.h"
#include "util.h"
#include "volume.h"

namespace tirn {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

bool valid_utf8(std::string_view bytes) { return lossy_utf8(bytes) == bytes; }

}  // namespace

fs::path logs_dir() {
  const char* v = std::getenv("TIRN_DIT_LOGS");
  if (v && *v && valid_utf8(v)) return fs::path(v);
  return home_dir() / "tirn-dit-logs";
}

fs::path ledger_path() { return logs_dir() / "ledger.jsonl"; }

std::string ledger_tool_name() { return "tirn-dit 2.1.1"; }

json LedgerEntry::to_json() const {
  json j = json::object();
  if (attempt) j["attempt"] = *attempt;
  j["bytes"] = bytes;
  j["camera"] = camera;
  if (card_uuid) j["card_uuid"] = *card_uuid;
  j["date"] = date;
  if (!dest_drives.empty()) j["dest_drives"] = dest_drives;
  j["dest_mounts"] = dest_mounts;
  j["dests"] = dests;
  j["end_local"] = end_local;
  j["files"] = files;
  j["fingerprint"] = fingerprint;
  j["hash"] = hash;
  j["legacy_fingerprint"] = legacy_fingerprint;
  j["project"] = project;
  j["result"] = result;
  j["roll"] = roll;
  j["tool"] = tool;
  j["verified"] = verified;
  if (verified_drives) j["verified_drives"] = *verified_drives;
  return j;
}

std::vector<json> parse_ledger_lines(std::string_view text) {
  std::vector<json> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(start, end - start);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = nl == std::string_view::npos ? text.size() : nl + 1;
    // A line cut short, damaged or foreign is passed over on its own.
    if (line.empty() || !valid_utf8(line)) continue;
    json v = json::parse(line.begin(), line.end(), nullptr, /*allow_exceptions=*/false);
    if (v.is_object()) out.push_back(std::move(v));
  }
  return out;
}

namespace {

// Appends one compact JSON line to `path` in the logs folder, made first,
// and flushes the file and, when it was new, the folder that holds it. A
// file whose last line was cut short is first ended with a line feed, so
// that the new line stays readable. `what` names the file in messages.
std::expected<void, std::string> append_line(const fs::path& path, const json& value, std::string_view what) {
  // The folders made for it are flushed into their parents, so that a power
  // cut cannot take the file away with a folder it lay in.
  std::vector<fs::path> made_now;
  std::error_code ec;
  for (fs::path p = path.parent_path(); !p.empty() && p != p.parent_path() && !fs::exists(p, ec);
       p = p.parent_path())
    made_now.push_back(p);
  if (auto made = make_dirs(path.parent_path()); !made) return std::unexpected(made.error());
  for (auto it = made_now.rbegin(); it != made_now.rend(); ++it) (void)sync_folder(it->parent_path());
  std::string line = dump_json(value) + "\n";
  struct stat before {};
  const bool is_new = ::stat(path.c_str(), &before) != 0;

  // Read access lets us see whether an earlier append was cut short.
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  bool can_read = fd >= 0;
  if (fd < 0) fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(fmt::format("cannot write {} {}: {}", what, display_path(path), io_error_text(errno)));
  if (can_read) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
      char last = '\n';
      ssize_t n;
      do {
        n = ::pread(fd, &last, 1, st.st_size - 1);
      } while (n < 0 && errno == EINTR);
      // A line left without its line feed (a crash or a full disk during an
      // earlier append) is ended first, so the new entry stays readable.
      if (n == 1 && last != '\n') line.insert(line.begin(), '\n');
    }
  }
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(fmt::format("cannot write {}: {}", what, io_error_text(err)));
    }
    if (n == 0) {
      ::close(fd);
      return std::unexpected(fmt::format("cannot write {}: failed to write whole buffer", what));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  ::close(fd);
  // A file just made has its name in the folder only once the folder is
  // flushed too.
  if (is_new) (void)sync_folder(path.parent_path());
  return {};
}

// Every line of a file of JSON lines, read as the ledger is read.
std::vector<json> read_lines(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return {};
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return {};
    return parse_ledger_lines(text);
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

std::vector<json> read_ledger() {
  // A ledger that cannot be read (a folder or a pipe in its place, no
  // permission, a read error) reads as an empty one.
  return read_lines(ledger_path());
}

std::expected<void, std::string> append_ledger(const json& entry) {
  return append_line(ledger_path(), entry, "the ledger");
}

fs::path attempts_path() { return logs_dir() / "attempts.jsonl"; }

std::string new_attempt_id() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    std::random_device rd;
    for (auto& b : bytes) b = static_cast<unsigned char>(rd());
  }
  std::string hex;
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

std::expected<void, std::string> append_attempt(const json& entry) {
  return append_line(attempts_path(), entry, "the record of attempts");
}

std::set<std::string> recorded_attempts(const std::vector<json>& ledger) {
  std::set<std::string> ids;
  for (const auto& e : read_lines(attempts_path()))
    if (auto id = entry_text(e, "attempt"); !id.empty()) ids.insert(std::move(id));
  for (const auto& e : ledger)
    if (auto id = entry_text(e, "attempt"); !id.empty()) ids.insert(std::move(id));
  return ids;
}

std::string entry_text(const json& entry, std::string_view key) {
  if (!entry.is_object()) return {};
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::string entry_project(const json& entry) { return entry_text(entry, "project"); }
std::string entry_roll(const json& entry) { return entry_text(entry, "roll"); }
std::string entry_result(const json& entry) { return entry_text(entry, "result"); }
std::string entry_end_local(const json& entry) { return entry_text(entry, "end_local"); }

std::vector<std::string> entry_strings(const json& entry, std::string_view key) {
  std::vector<std::string> out;
  if (!entry.is_object()) return out;
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_array()) return out;
  for (const auto& item : *it) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

std::vector<std::string> verified_copies(const json& entry) {
  if (entry.is_object()) {
    auto it = entry.find("verified");
    if (it != entry.end() && it->is_array()) return entry_strings(entry, "verified");
  }
  if (entry_result(entry) == "PASS") return entry_strings(entry, "dests");
  return {};
}

bool same_card(const json& entry, std::string_view fingerprint,
               std::string_view legacy_fingerprint) {
  if (!entry.is_object()) return false;
  std::string e = entry_text(entry, "fingerprint");
  if (e == fingerprint) return true;
  if (e == legacy_fingerprint) return true;
  if (legacy_fingerprint.empty()) return false;
  return entry_text(entry, "legacy_fingerprint") == legacy_fingerprint;
}

std::vector<CardCopy> entry_copies(const json& entry) {
  const std::vector<std::string> dests = entry_strings(entry, "dests");
  std::vector<std::string> mounts;
  if (entry.is_object()) {
    auto it = entry.find("dest_mounts");
    if (it != entry.end() && it->is_array() && it->size() == dests.size() &&
        std::all_of(it->begin(), it->end(), [](const json& m) { return m.is_string(); }))
      mounts = it->get<std::vector<std::string>>();
  }
  std::vector<std::vector<std::string>> drives;
  if (entry.is_object()) {
    auto it = entry.find("dest_drives");
    if (it != entry.end() && it->is_array() && it->size() == dests.size())
      for (const auto& ids : *it) {
        std::vector<std::string>& texts = drives.emplace_back();
        if (ids.is_array())
          for (const auto& id : ids)
            if (id.is_string()) texts.push_back(id.get<std::string>());
      }
  }
  std::vector<CardCopy> out;
  for (auto& roll_dir : verified_copies(entry)) {
    std::string mount;
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < dests.size(); ++i) {
      if (dests[i] == roll_dir) {
        if (i < mounts.size()) mount = mounts[i];
        if (i < drives.size()) ids = drives[i];
        break;
      }
    }
    std::string dest;
    if (mount.empty()) {
      // The roll folder is the destination folder with project, date and
      // roll below it.
      const std::string tail = "/" + entry_project(entry) + "/" + entry_text(entry, "date") + "/" +
                               entry_roll(entry);
      if (roll_dir.size() > tail.size() && roll_dir.ends_with(tail))
        dest = roll_dir.substr(0, roll_dir.size() - tail.size());
    }
    out.push_back(CardCopy{std::move(roll_dir), std::move(mount), std::move(dest), std::move(ids)});
  }
  return out;
}

std::vector<CardCopy> card_copies(const std::vector<json>& entries, std::string_view fingerprint,
                                  std::string_view legacy_fingerprint, const json* upto) {
  std::vector<CardCopy> out;
  for (const auto& e : entries) {
    if (same_card(e, fingerprint, legacy_fingerprint)) {
      for (auto& c : entry_copies(e)) {
        auto same = std::find_if(out.begin(), out.end(),
                                 [&](const CardCopy& have) { return have.roll_dir == c.roll_dir; });
        if (same == out.end()) out.push_back(std::move(c));
        else if (same->mount.empty() && !c.mount.empty()) *same = std::move(c);
      }
    }
    if (&e == upto) break;
  }
  return out;
}

namespace {

bool folder_exists(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool shares_any(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return std::any_of(a.begin(), a.end(), [&](const std::string& k) { return std::find(b.begin(), b.end(), k) != b.end(); });
}

// The kind of a lasting name: "uuid", "part", "table".
std::string_view kind_of(std::string_view id) { return id.substr(0, id.find(' ')); }

// Two sets of lasting names name other drives only where they name the
// same kind of thing differently: a user who may read less of a drive
// (another user, udev gone) is told fewer kinds of names, never others.
bool name_other_drives(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  const bool common_kind = std::any_of(a.begin(), a.end(), [&](const std::string& x) {
    return std::any_of(b.begin(), b.end(), [&](const std::string& y) { return kind_of(x) == kind_of(y); });
  });
  return common_kind && !shares_any(a, b);
}

// A name that lasts with the drive, not the name of a mount point.
bool lasting(const std::string& name) { return !name.starts_with("mount "); }

void add_name(std::vector<std::string>& names, std::string name) {
  if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
}

// What names a copy's drive without looking at it: the mount point it was
// made under (an entry that does not say: the destination folder it was
// made in, else the roll folder itself) and the identifiers kept with it. A
// copy whose drive is gone is taken to be on whatever drive is mounted
// there now, so a count never grows by guessing.
std::vector<std::string> kept_names(const CardCopy& copy) {
  std::vector<std::string> names;
  add_name(names, "mount " + (!copy.mount.empty() ? copy.mount : !copy.dest.empty() ? copy.dest : copy.roll_dir));
  for (const auto& id : copy.drive_ids) add_name(names, id);
  return names;
}

}  // namespace

DriveKeys copy_drive_keys(const CardCopy& copy, std::vector<std::string> disks) {
  return DriveKeys{std::move(disks), kept_names(copy)};
}

DriveKeys copy_drive_keys(const CardCopy& copy) {
  DriveKeys out{{}, kept_names(copy)};
  const fs::path roll_dir(copy.roll_dir);
  if (!roll_dir.is_absolute() || !folder_exists(roll_dir)) return out;
  auto vol = volume_for_path(roll_dir);
  if (!vol) return out;
  if (!copy.mount.empty() && vol->mount != copy.mount && fs::path(vol->mount) != fs::path(copy.mount)) return out;
  std::vector<std::string> disks = drive_keys(roll_dir);
  if (disks.empty()) return out;
  const std::vector<std::string> now = lasting_drive_ids(disks);
  if (name_other_drives(copy.drive_ids, now)) return out;
  out.disks = std::move(disks);
  add_name(out.names, "mount " + vol->mount);
  for (const auto& id : now) add_name(out.names, id);
  return out;
}

std::size_t count_drives(const std::vector<DriveKeys>& copies) {
  // A copy whose drive is not plugged in and was never named by anything
  // that lasts (nothing could be read of it: a FUSE drive without udev, for
  // a user who may not open the device; an entry older than the names) may
  // lie on any drive, under any mount point: it adds no drive to others.
  auto unknown = [&](std::size_t i) {
    return copies[i].disks.empty() && std::none_of(copies[i].names.begin(), copies[i].names.end(), lasting);
  };
  std::vector<std::size_t> parent(copies.size());
  std::iota(parent.begin(), parent.end(), std::size_t{0});
  auto root = [&](std::size_t i) {
    while (parent[i] != i) i = parent[i] = parent[parent[i]];
    return i;
  };
  // Copies on drives plugged in are joined by what they lie on, those on
  // drives unplugged by their names.
  std::map<std::string, std::size_t> owner;
  for (std::size_t i = 0; i < copies.size(); ++i) {
    if (unknown(i)) continue;
    const bool here = !copies[i].disks.empty();
    for (const auto& k : here ? copies[i].disks : copies[i].names) {
      auto [it, fresh] = owner.try_emplace((here ? "here " : "gone ") + k, i);
      if (!fresh) parent[root(i)] = root(it->second);
    }
  }
  std::set<std::string> names_here;
  for (const auto& c : copies)
    if (!c.disks.empty()) names_here.insert(c.names.begin(), c.names.end());
  std::vector<bool> absorbed(copies.size(), false);
  for (std::size_t i = 0; i < copies.size(); ++i)
    if (!unknown(i) && copies[i].disks.empty() &&
        std::any_of(copies[i].names.begin(), copies[i].names.end(), [&](const std::string& n) { return names_here.contains(n); }))
      absorbed[root(i)] = true;
  std::size_t drives = 0;
  bool any_unknown = false;
  for (std::size_t i = 0; i < copies.size(); ++i) {
    if (unknown(i)) any_unknown = true;
    else drives += root(i) == i && !absorbed[i];
  }
  // Such copies, however many, are one drive when there is no other; two
  // drives that one offload wrote to at once are proven apart by its entry
  // (proven_drives).
  return drives == 0 && any_unknown ? 1 : drives;
}

std::size_t count_drives(const std::vector<CardCopy>& copies) {
  std::vector<DriveKeys> keys;
  keys.reserve(copies.size());
  for (const auto& c : copies) keys.push_back(copy_drive_keys(c));
  return count_drives(keys);
}

std::size_t proven_drives(const std::vector<json>& entries, std::string_view fingerprint,
                          std::string_view legacy_fingerprint, const json* upto) {
  std::size_t most = 0;
  for (const auto& e : entries) {
    if (same_card(e, fingerprint, legacy_fingerprint)) {
      auto it = e.find("verified_drives");
      if (it != e.end() && it->is_number_unsigned())
        most = std::max(most, std::min<std::size_t>(it->get<std::uint64_t>(), verified_copies(e).size()));
    }
    if (&e == upto) break;
  }
  return most;
}

std::vector<const json*> offloads_of_card(const std::vector<json>& entries,
                                          std::string_view fingerprint,
                                          std::string_view legacy_fingerprint) {
  std::vector<const json*> out;
  for (const auto& e : entries) {
    if (same_card(e, fingerprint, legacy_fingerprint) && !verified_copies(e).empty()) {
      out.push_back(&e);
    }
  }
  return out;
}

std::vector<std::string> rolls_of_project(const std::vector<json>& entries,
                                          std::string_view project) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    if (entry_project(e) == project) out.push_back(entry_roll(e));
  }
  return out;
}

std::string roll_after(std::string_view last) {
  static constexpr std::string_view kPattern = R"(^([A-Za-z_]*)(\d+)$)";
  int err = 0;
  PCRE2_SIZE err_off = 0;
  pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPattern.data()), kPattern.size(),
                                 PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &err, &err_off,
                                 nullptr);
  if (!re) return "A001";
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(re, nullptr);
  int rc = pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(last.data()), last.size(), 0, 0, md,
                       nullptr);
  std::string answer = "A001";
  if (rc >= 3) {
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    std::string prefix(last.substr(ov[2], ov[3] - ov[2]));
    std::string_view digits = last.substr(ov[4], ov[5] - ov[4]);
    std::uint64_t value = 0;
    bool ok = !digits.empty();
    for (char c : digits) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      std::uint64_t d = static_cast<std::uint64_t>(c - '0');
      if (value > (UINT64_MAX - d) / 10) {
        ok = false;
        break;
      }
      value = value * 10 + d;
    }
    std::uint64_t next = ok ? value + 1 : 1;  // wraps to 0 after the largest value
    std::string number = std::to_string(next);
    if (number.size() < digits.size()) number.insert(0, digits.size() - number.size(), '0');
    answer = prefix + number;
  }
  pcre2_match_data_free(md);
  pcre2_code_free(re);
  return answer;
}

std::string next_roll_name(const std::vector<json>& entries, std::string_view project,
                           const std::set<std::string>& taken) {
  auto rolls = rolls_of_project(entries, project);
  // A name given by hand earlier may lie ahead of the last roll, and cards
  // waiting to be offloaded hold names the ledger has not seen yet: offer the
  // first one after the last roll that neither the project nor such a card
  // uses. Every step gives a new name, so one more step than there are used
  // names always ends.
  std::set<std::string> used(rolls.begin(), rolls.end());
  used.insert(taken.begin(), taken.end());
  std::string next = rolls.empty() ? std::string("A001") : roll_after(rolls.back());
  for (std::size_t i = 0; i < used.size() && used.contains(next); ++i) next = roll_after(next);
  return next;
}

std::string next_roll_name(std::string_view project, const std::set<std::string>& taken) {
  return next_roll_name(read_ledger(), project, taken);
}

}  // namespace tirn
