#include "scan.h"

#include <dirent.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <algorithm>
#include <numeric>
#include <array>
#include <cerrno>
#include <functional>
#include <unordered_map>

#include <fmt/format.h>

#include "fsio.h"
#include "hash.h"
#include "util.h"

namespace tirn {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 5> kOwnOutputSuffixes = {
    "_tirndit.json", "_report.txt", "_report.html", "_files.csv", ".mhl",
};

std::string_view parent_of(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
}

}  // namespace

bool is_own_output(std::string_view name) {
  if (name == "ascmhl") return true;
  for (auto suffix : kOwnOutputSuffixes)
    if (name.ends_with(suffix)) return true;
  return false;
}

std::expected<ScanResult, std::string> scan_folder(const fs::path& root, bool skip_own_outputs,
                                                   const std::set<std::string>* keep) {
  ScanResult result;
  if (keep && keep->empty()) keep = nullptr;
  if (auto r = walk(root, "", result, skip_own_outputs, keep); !r) return std::unexpected(r.error());
  return result;
}

std::expected<ScanResult, std::string> scan_folder(const fs::path& root, bool skip_own_outputs,
                                                   const std::set<std::string>* keep,
                                                   const std::function<void(FileEntry)>& each_file) {
  ScanResult result;
  if (keep && keep->empty()) keep = nullptr;
  if (auto r = walk(root, "", result, skip_own_outputs, keep, false, &each_file); !r)
    return std::unexpected(r.error());
  return result;
}

std::expected<ScanResult, std::string> scan_names(const fs::path& root, bool skip_own_outputs,
                                                  const std::set<std::string>* keep,
                                                  const std::function<void(FileEntry)>& each_file) {
  ScanResult result;
  result.names_only = true;
  if (keep && keep->empty()) keep = nullptr;
  if (auto r = walk(root, "", result, skip_own_outputs, keep, false, &each_file); !r)
    return std::unexpected(r.error());
  return result;
}

ScanResult scan_folder_past_unlisted(const fs::path& root, const std::set<std::string>* keep,
                                     const std::function<void(FileEntry)>& each_file) {
  ScanResult result;
  result.go_past_unlisted = true;
  if (keep && keep->empty()) keep = nullptr;
  (void)walk(root, "", result, false, keep, false, &each_file);
  return result;
}

namespace {

// What `keep` says of a path: the path itself, a folder above a kept path,
// or nothing.
enum class Kept { no, file, above };

Kept kept_as(const std::set<std::string>* keep, const std::string& p) {
  if (!keep) return Kept::no;
  auto it = keep->lower_bound(p);
  if (it == keep->end()) return Kept::no;
  if (*it == p) return Kept::file;
  // Paths below p sort right after p + "/" among those that start with p.
  it = keep->lower_bound(p + "/");
  if (it != keep->end() && it->size() > p.size() && it->compare(0, p.size(), p) == 0 &&
      (*it)[p.size()] == '/')
    return Kept::above;
  return Kept::no;
}

}  // namespace

// A card's listing holds one entry a file for the whole offload.
static_assert(sizeof(FileEntry) <= 48);

std::expected<void, std::string> walk(const fs::path& folder, const std::string& rel,
                                      ScanResult& result, bool skip_own_outputs,
                                      const std::set<std::string>* keep, bool inside_left_out,
                                      const std::function<void(FileEntry)>* each_file) {
  std::expected<std::vector<ListedName>, std::string> listed;
  if (result.go_past_unlisted) {
    auto tried = try_list_dir(folder);
    if (!tried) {
      result.unlisted.emplace_back(rel, io_error_text(tried.error().error));
      return {};
    }
    listed = std::move(*tried);
  } else {
    listed = list_dir_names(folder);
    if (!listed) return std::unexpected(listed.error());
  }

  for (const auto& entry : *listed) {
    std::string p = rel.empty() ? entry.text : fmt::format("{}/{}", rel, entry.text);

    bool left_out_here = inside_left_out;
    Kept kept = Kept::no;
    if (inside_left_out || is_system_entry(entry.text)) {
      kept = kept_as(keep, p);
      if (kept == Kept::no) {
        result.skipped.push_back(std::move(p));
        continue;
      }
      left_out_here = true;
    }
    if (skip_own_outputs && rel.empty() && is_own_output(entry.text)) continue;
    if (entry.raw != entry.text) result.unreadable.push_back(p);

    fs::path full = folder / entry.raw;
    struct stat st {};
    if (result.names_only && entry.type != DT_UNKNOWN) {
      st.st_mode = DTTOIF(entry.type);
    } else if (::lstat(full.c_str(), &st) != 0) {
      // The temporary of a write under way, or a history folder's entry
      // that another writer of the history changed meanwhile: gone is gone.
      const bool history_entry = rel == "ascmhl" || rel.ends_with("/ascmhl");
      if (errno == ENOENT && (entry.text.ends_with(".tirndit-tmp") || history_entry)) continue;
      if (result.go_past_unlisted) {
        const int err = errno;
        result.unlisted.emplace_back(rel, io_error_text(err));
        return {};
      }
      return std::unexpected(
          fmt::format("cannot read {}: {}. Card or reader problem.", p, io_error_text(errno)));
    }

    // A left-out name is taken only as what `keep` names: a file as a
    // regular file, a folder above a kept path as a folder.
    const bool taken = !left_out_here || (kept == Kept::file ? S_ISREG(st.st_mode) : S_ISDIR(st.st_mode));
    if (!taken) {
      result.skipped.push_back(std::move(p));
      continue;
    }
    if (left_out_here && kept == Kept::file) result.kept.push_back(p);

    if (S_ISDIR(st.st_mode)) {
      result.folders.push_back(p);
      if (!result.names_only) result.folder_mtimes[p] = FolderTime{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
      if (auto r = walk(full, p, result, skip_own_outputs, keep, left_out_here, each_file); !r) return r;
    } else if (S_ISREG(st.st_mode)) {
      // A file handed on views `p` for the call alone; a file listed views
      // its copy in the listing's pool.
      if (!each_file && !result.path_pool) result.path_pool = std::make_shared<TextPool>();
      FileEntry file{each_file ? std::string_view(p) : result.path_pool->hold(p),
                     static_cast<std::int64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
                     static_cast<std::int32_t>(st.st_mtim.tv_nsec), static_cast<std::uint32_t>(st.st_dev),
                     static_cast<std::uint64_t>(st.st_ino)};
      if (each_file) (*each_file)(file);
      else result.files.push_back(file);
    } else if (S_ISLNK(st.st_mode)) {
      result.warnings.push_back(fmt::format("symlink not copied: {}", p));
      result.others.push_back(std::move(p));
    } else {
      result.warnings.push_back(fmt::format("not a regular file, not copied: {}", p));
      result.others.push_back(std::move(p));
    }
  }
  return {};
}

std::string fingerprint_line(const FileEntry& entry) {
  std::string line(entry.path);
  line.push_back('\0');
  line += std::to_string(entry.size);
  line.push_back('\0');
  line += std::to_string(entry.mtime_secs);
  return line;
}

std::string card_fingerprint(const std::vector<FileEntry>& files) {
  // The lines in order without a list of them: a path holds no NUL, so
  // lines sort as their paths do, and only files of one path (never two in
  // one listing) need their whole lines compared.
  std::vector<std::uint32_t> order(files.size());
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), [&files](std::uint32_t a, std::uint32_t b) {
    const FileEntry& x = files[a];
    const FileEntry& y = files[b];
    if (x.path != y.path) return x.path < y.path;
    return fingerprint_line(x) < fingerprint_line(y);
  });
  MultiHasher h(HashAlgorithm::xxh128);
  std::string line;
  for (std::uint32_t i : order) {
    line = fingerprint_line(files[i]);
    line.push_back('\n');
    h.update(line);
  }
  return h.finish().substr(0, 16);
}

std::string card_legacy_fingerprint(const ScanResult& scan) {
  // Positions rather than pointers: half the table for a card of a
  // million files.
  std::unordered_map<std::string_view, std::vector<std::uint32_t>> files_in;
  std::unordered_map<std::string_view, std::vector<std::string_view>> folders_in;
  for (std::uint32_t i = 0; i < scan.files.size(); ++i) files_in[parent_of(scan.files[i].path)].push_back(i);
  for (const auto& d : scan.folders) folders_in[parent_of(d)].push_back(d);

  ShaDigest sha(ShaDigest::sha256);
  // Depth of a card's tree is small, but keep the visit iterative anyway so
  // a pathological tree cannot exhaust the stack.
  std::vector<std::string_view> pending{std::string_view{}};
  while (!pending.empty()) {
    std::string_view d = pending.back();
    pending.pop_back();
    if (auto it = files_in.find(d); it != files_in.end()) {
      auto& list = it->second;
      std::sort(list.begin(), list.end(),
                [&scan](std::uint32_t a, std::uint32_t b) { return scan.files[a].path < scan.files[b].path; });
      for (std::uint32_t i : list) {
        std::string line = fingerprint_line(scan.files[i]);
        line.push_back('\n');
        sha.update(line);
      }
    }
    if (auto it = folders_in.find(d); it != folders_in.end()) {
      auto& subs = it->second;
      std::sort(subs.begin(), subs.end());
      // Pushed in reverse so the first sub-folder is visited first.
      for (auto s = subs.rbegin(); s != subs.rend(); ++s) pending.push_back(*s);
    }
  }
  return sha.finish_hex().substr(0, 16);
}

PathList path_list(const std::vector<std::string>& paths) {
  return {paths.size(), [&paths](std::size_t i) { return std::string_view(paths[i]); }};
}

PathList file_path_list(const std::vector<FileEntry>& files) {
  return {files.size(), [&files](std::size_t i) { return std::string_view(files[i].path); }};
}

PathList card_path_list(const ScanResult& scan) {
  return {scan.files.size() + scan.folders.size(), [&scan](std::size_t i) {
            return i < scan.files.size() ? std::string_view(scan.files[i].path)
                                         : std::string_view(scan.folders[i - scan.files.size()]);
          }};
}

std::vector<std::string> entry_paths(const std::vector<FileEntry>& files) {
  std::vector<std::string> out;
  out.reserve(files.size());
  for (const auto& f : files) out.emplace_back(f.path);
  return out;
}

bool keeps_inode_numbers(const std::filesystem::path& path) {
  // File systems whose inode numbers name a file on the medium (a record or
  // an object id), or that live in memory for as long as they are mounted.
  // Everything else (FAT, exFAT, and any FUSE program, which may number a
  // file anew each time the kernel asks for it again) is not held to them.
  constexpr std::array<unsigned long, 15> kept = {
      EXT4_SUPER_MAGIC,  // ext2, ext3 and ext4 too
      XFS_SUPER_MAGIC, BTRFS_SUPER_MAGIC, TMPFS_MAGIC, RAMFS_MAGIC, F2FS_SUPER_MAGIC,
      NILFS_SUPER_MAGIC, REISERFS_SUPER_MAGIC, UDF_SUPER_MAGIC,
      0x2fc12fc1UL,  // zfs
      0xca451a4eUL,  // bcachefs
      0x3153464aUL,  // jfs
      0x482bUL,      // hfsplus: catalog node ids
      0x7366746eUL,  // ntfs3: MFT record numbers
      0x5346544eUL,  // ntfs
  };
  struct statfs st {};
  if (::statfs(path.c_str(), &st) != 0) return false;
  const auto type = static_cast<unsigned long>(st.f_type);
  return std::find(kept.begin(), kept.end(), type) != kept.end();
}

}  // namespace tirn
