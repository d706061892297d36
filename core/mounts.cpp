// The process's mount table read and parsed, and a FUSE drive's block
// device found in it.
#include "mounts.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <linux/magic.h>

#include <fmt/format.h>

#include "util.h"

namespace tirn {

namespace {

constexpr const char* kMountInfo = "/proc/self/mountinfo";

}  // namespace

std::string unescape_mount_field(std::string_view field) {
  // Only a backslash followed by three octal digits is decoded: "\040" gives 4 * 8 = 32, a space;
  // any other backslash stays as it is.
  auto is_octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string bytes;
  bytes.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && is_octal(field[i + 1]) &&
        is_octal(field[i + 2]) && is_octal(field[i + 3])) {
      int value = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
      // Three octal digits can reach 511; above 255 the escape is kept as written.
      if (value <= 255) {
        bytes.push_back(static_cast<char>(value));
        i += 3;
        continue;
      }
    }
    bytes.push_back(field[i]);
  }
  return lossy_utf8(bytes);
}

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
  std::vector<MountEntry> out;
  std::size_t start = 0;
  // Lines end at '\n', a trailing '\r' is dropped, and a last line with no newline still counts.
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    std::string_view line =
        nl == std::string_view::npos ? text.substr(start) : text.substr(start, nl - start);
    start = nl == std::string_view::npos ? text.size() : nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);

    // The optional fields before " - " vary in number, so positions are counted from each side of
    // it; lines without it, or with under 5 fields before or 2 after, are skipped.
    auto sep = line.find(" - ");
    if (sep == std::string_view::npos) continue;
    auto before = split_keep_empty(line.substr(0, sep), ' ');
    auto after = split_keep_empty(line.substr(sep + 3), ' ');
    if (before.size() < 5 || after.size() < 2) continue;
    out.push_back(MountEntry{unescape_mount_field(before[4]), std::string(after[0]),
                             unescape_mount_field(after[1]), std::string(before[2]),
                             after.size() > 2 ? std::string(after[2]) : std::string()});
  }
  return out;
}

std::vector<MountEntry> read_mountinfo() {
  auto text = read_text_file(kMountInfo);
  // Text that lossy_utf8 would change is dropped whole, giving the same empty table as an
  // unreadable file.
  if (!text || lossy_utf8(*text) != *text) return {};
  return parse_mountinfo(*text);
}

std::optional<std::string> fuse_block_device(int fd) {
  struct statfs sf {};
  if (::fstatfs(fd, &sf) != 0 || static_cast<unsigned long>(sf.f_type) != FUSE_SUPER_MAGIC) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  // The file's device number in the table's form: major 0 and minor 41 give "0:41".
  const std::string number = fmt::format("{}:{}", major(st.st_dev), minor(st.st_dev));
  std::optional<std::string> found;
  // There is no break, so when several lines share the device number, the last that qualifies
  // wins.
  for (const auto& m : read_mountinfo()) {
    if (m.major_minor != number) continue;
    // The kernel mounts a FUSE program as "fuseblk" only over a block
    // device; one mounted as "fuse" may still name a device node it reads.
    if (m.fs_type == "fuseblk" || (m.fs_type.starts_with("fuse") && m.source.starts_with("/dev/")))
      found = m.source;
  }
  return found;
}

}  // namespace tirn
