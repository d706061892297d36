// Card scan and card identity: one walk of a card (or any folder) that lists
// its regular files, folders, left-out system entries and uncopyable
// entries, and the two identity keys derived from that listing.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "text_pool.h"

namespace tirn {

// One regular file found by the walk. Its path is a view: a listing's
// entries view the listing's `path_pool`, so that a card of a million files
// holds each path's bytes once, in an entry of 48 bytes, rather than in a
// heap block of its own beside a 64-byte entry. An entry made elsewhere
// views text that outlives it.
struct FileEntry {
  std::string_view path;         // relative, "/"-joined, lossy UTF-8 text
  std::int64_t size = 0;         // never negative
  std::int64_t mtime_secs = 0;   // since 1970-01-01 UTC
  std::int32_t mtime_nanos = 0;  // 0 .. 999,999,999
  // Which file it is: the device and inode the walk found under `path`. A
  // later listing that finds another file there, or the same file with
  // another time, knows the file was replaced or rewritten. Not part of
  // what two listings of a folder compare as equal entries. The kernel's
  // device numbers are 32 bits (a 12-bit major, a 20-bit minor), which
  // st_dev carries in its low 32 bits: the narrower fields keep an entry at
  // 48 bytes, which a card of a million files holds a million times.
  std::uint32_t device = 0;
  std::uint64_t inode = 0;

  bool operator==(const FileEntry& o) const {
    return path == o.path && size == o.size && mtime_secs == o.mtime_secs && mtime_nanos == o.mtime_nanos;
  }
  // The same file, unchanged since it was listed: the same size, time to the
  // nanosecond, device and (where the file system keeps them, `by_inode`)
  // inode.
  bool same_file(const FileEntry& o, bool by_inode = true) const {
    return size == o.size && mtime_secs == o.mtime_secs && mtime_nanos == o.mtime_nanos && device == o.device &&
           (!by_inode || inode == o.inode);
  }
};

// Whether the file system holding `path` is known to give a file the same
// inode number for as long as it exists. FAT and exFAT make the numbers up
// as files come into memory, and a FUSE program (exfat-fuse, fusefat) may
// too, so a file read again after the kernel let go of it can come back
// under another number; there, and on any file system not known to keep
// them, only size and time tell a change.
bool keeps_inode_numbers(const std::filesystem::path& path);

// A modification time: whole seconds and nanoseconds within that second.
struct FolderTime {
  std::int64_t secs = 0;
  std::int64_t nanos = 0;

  bool operator==(const FolderTime&) const = default;
};

// The outcome of one walk; every list is in walk order.
struct ScanResult {
  std::vector<FileEntry> files;
  // The bytes of the paths of `files`, which stay where they are for as
  // long as a listing holds them: a copy of a listing shares them.
  std::shared_ptr<TextPool> path_pool;
  std::vector<std::string> folders;   // every folder below the root
  std::vector<std::string> skipped;   // system entries left out
  std::vector<std::string> warnings;  // links, devices, pipes, sockets
  std::map<std::string, FolderTime> folder_mtimes;  // keyed by folder path
  // Entries the walk took although the system-entry rule leaves them out,
  // because the caller asked to keep them (files an ASC MHL history lists).
  std::vector<std::string> kept;
  // The paths of the links and special entries that `warnings` names.
  std::vector<std::string> others;
  // Entries whose names are not valid UTF-8 (their paths hold U+FFFD).
  std::vector<std::string> unreadable;
  // Set before a walk: a folder that cannot be listed, or whose entries
  // cannot be looked at, does not end the walk but is named in `unlisted`
  // with the cause ("" for the root), and the walk goes on past it.
  bool go_past_unlisted = false;
  std::vector<std::pair<std::string, std::string>> unlisted;
  // Set before a walk: what each entry is comes from the folder's listing
  // where the file system says, and its status is read only where it does
  // not; files then carry no size, time, device or inode, and folders no
  // time.
  bool names_only = false;
};

// Walks `root` depth first. With `skip_own_outputs` the system's own report
// files and "ascmhl" at the top level are left out silently. `keep` names
// files (relative paths) that are taken even where a system entry would be
// left out, together with the folders that lead to them; nothing else below
// a left-out entry is taken.
std::expected<ScanResult, std::string> scan_folder(const std::filesystem::path& root,
                                                   bool skip_own_outputs,
                                                   const std::set<std::string>* keep = nullptr);

// The same walk handing each file to `each_file` as it is found, in walk
// order, rather than listing it in `files` (which stays empty): a listing
// that is only compared with another holds no list of its files. The
// entry's path is good for the call alone: a caller that keeps it copies it.
std::expected<ScanResult, std::string> scan_folder(const std::filesystem::path& root,
                                                   bool skip_own_outputs,
                                                   const std::set<std::string>* keep,
                                                   const std::function<void(FileEntry)>& each_file);

// The walk of scan_folder with `each_file` that tells files and folders by
// their names and kinds alone (ScanResult::names_only): for a listing that
// is only compared with another by its paths.
std::expected<ScanResult, std::string> scan_names(const std::filesystem::path& root, bool skip_own_outputs,
                                                  const std::set<std::string>* keep,
                                                  const std::function<void(FileEntry)>& each_file);

// The walk of scan_folder with `each_file`, going on past the folders it
// cannot list (ScanResult::go_past_unlisted).
ScanResult scan_folder_past_unlisted(const std::filesystem::path& root,
                                     const std::set<std::string>* keep,
                                     const std::function<void(FileEntry)>& each_file);

// One folder of the walk: `folder` on disk, `rel` its relative path ("" for
// the root). Recursive. `inside_left_out` is set below a system entry that
// was entered only for what `keep` names.
std::expected<void, std::string> walk(const std::filesystem::path& folder, const std::string& rel,
                                      ScanResult& result, bool skip_own_outputs,
                                      const std::set<std::string>* keep = nullptr,
                                      bool inside_left_out = false,
                                      const std::function<void(FileEntry)>* each_file = nullptr);

// "ascmhl", or a name ending in one of the report-set or ".mhl" suffixes.
bool is_own_output(std::string_view name);

// Paths read one at a time by position: checks over a whole listing read
// it in place this way, without a copy of every path.
struct PathList {
  std::size_t count = 0;
  std::function<std::string_view(std::size_t)> at;
};
// The paths of `paths`.
PathList path_list(const std::vector<std::string>& paths);
// The paths of `files`, in order.
PathList file_path_list(const std::vector<FileEntry>& files);
// A listing's file paths, then its folder paths.
PathList card_path_list(const ScanResult& scan);

// "path\0size\0mtime_secs" of one entry.
std::string fingerprint_line(const FileEntry& entry);

// First 16 hex digits of XXH3-128 over the sorted fingerprint lines.
std::string card_fingerprint(const std::vector<FileEntry>& files);

// First 16 hex digits of SHA-256 over a folder-by-folder walk of the files.
std::string card_legacy_fingerprint(const ScanResult& scan);

// The `path` of every entry, in order.
std::vector<std::string> entry_paths(const std::vector<FileEntry>& files);

}  // namespace tirn
