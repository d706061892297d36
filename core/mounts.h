// The process's mount table: its lines read and parsed, and the block
// device behind a drive that a FUSE program serves. Below both the drive
// reads (fsio) and the volumes (volume), which each look a file system up
// in it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tirn {

// One line of the process's mount table.
struct MountEntry {
  std::string mount_point;  // fifth field, unescaped
  std::string fs_type;      // first field after " - ", as written
  std::string source;       // second field after " - ", unescaped
  std::string major_minor;  // third field: the file system's device, "8:1" or "0:41"
  std::string super_options;  // third field after " - ", as written (octal escapes kept)
};

// The mount table of this process ("/proc/self/mountinfo"); empty when unreadable.
std::vector<MountEntry> read_mountinfo();
// Parses mount-table text (lines of /proc/self/mountinfo).
std::vector<MountEntry> parse_mountinfo(std::string_view text);
// Decodes the octal escapes ("\040") of a mount-table field.
std::string unescape_mount_field(std::string_view field);

// For an open file on a file system that a FUSE program serves from a block
// device (ntfs-3g and exfat-fuse mount as "fuseblk"), that device as the
// mount table names it. None for any other file system, FUSE programs over
// folders or networks included.
std::optional<std::string> fuse_block_device(int fd);

}  // namespace tirn
