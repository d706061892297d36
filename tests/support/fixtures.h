// Test fixtures on real files and real mounts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tirn::test {

namespace fs = std::filesystem;

// A fresh folder under /tmp (or under `parent`), removed with its contents.
class TempDir {
 public:
  explicit TempDir(const fs::path& parent = {});
  ~TempDir();
  TempDir(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& p) const { return path_ / p; }

 private:
  fs::path path_;
};

// Writes bytes to a file, making its parent folders.
void write_file(const fs::path& path, std::string_view bytes);
std::string read_file(const fs::path& path);
// `size` bytes of a fixed pseudo-random pattern drawn from `seed`.
std::string pattern_bytes(std::size_t size, std::uint32_t seed = 1);

// True when this process may mount: root inside a private mount namespace
// (tests run through tests/support/run-isolated).
bool can_mount();

// A file system mounted under /mnt for the life of the object. Tests that
// need one call GTEST_SKIP() when can_mount() is false.
class TempMount {
 public:
  static TempMount tmpfs(std::uint64_t size_bytes, std::string_view label = {});
  // A loop image (ext4, vfat, exfat or btrfs) of `size_mib`, formatted with `label`.
  static TempMount loop(std::string_view fstype, std::uint64_t size_mib, std::string_view label = {});
  // An existing block device mounted with `options`; the device stays with
  // the caller.
  static TempMount of_device(std::string_view device, std::string_view fstype,
                             std::string_view options = {});
  // A new subvolume `name` of a mounted btrfs, mounted on its own mount point.
  static TempMount subvolume(const TempMount& btrfs, std::string_view name);
  TempMount(TempMount&&) noexcept;
  ~TempMount();

  const fs::path& path() const { return mount_; }
  const std::string& device() const { return device_; }  // loop device, or "tmpfs"
  void remount_read_only();
  void unmount();

 private:
  TempMount() = default;
  fs::path mount_;
  fs::path image_;
  std::string device_;
  bool owns_device_ = true;
  bool mounted_ = false;
};

// Creates a btrfs subvolume at `path` inside a mounted btrfs; it has a
// device number of its own. Throws when that fails.
void make_subvolume(const fs::path& path);

// Runs a shell command line; returns its exit status and stdout.
struct CommandResult {
  int status = -1;
  std::string out;
};
CommandResult run_command(const std::string& command_line);

// Runs core-probe with the arguments (each quoted), with extra environment
// assignments; returns its exit status and the parsed JSON lines.
struct ProbeRun {
  int status = -1;
  std::vector<nlohmann::json> lines;
  std::string raw;
  // The value of the last line's "result" or "error", if any.
  std::optional<nlohmann::json> result() const;
  std::optional<std::string> error() const;
  std::vector<nlohmann::json> of(std::string_view key) const;  // lines with that key
};
ProbeRun run_probe(const std::vector<std::string>& args,
                   const std::vector<std::string>& env = {});

std::string shell_quote(std::string_view s);

fs::path source_dir();

// Outside reference files (the ASC MHL schemas under "xsd", classic MHL
// samples under "fixtures", the ASC MHL reference tool "tools/ascmhl-ref")
// live in the folder the build's TIRN_SHARED_DIR setting names, by default
// ../shared beside the source tree.
struct SharedFile {
  std::optional<fs::path> path;  // set when the file is there
  std::string why;               // otherwise one line: what is missing, which setting points to it
  bool required = false;         // the setting was given, so a missing file is a failure
};
SharedFile find_shared(std::string_view rel);

// In a test body: binds `var` to the outside file `rel`, or ends the test
// when it is missing: skipped when the setting was left at its default,
// failed when it was given.
#define TIRN_NEED_SHARED(var, rel)                                      \
  const ::tirn::test::SharedFile var##_shared = ::tirn::test::find_shared(rel); \
  if (!var##_shared.path) {                                             \
    if (var##_shared.required) {                                        \
      FAIL() << var##_shared.why;                                       \
    } else {                                                            \
      GTEST_SKIP() << var##_shared.why;                                 \
    }                                                                   \
  }                                                                     \
  const std::filesystem::path var = *var##_shared.path

// Validates an ASC MHL generation (or "ascmhl_chain.xml") against the
// official schema with xmllint; every generation and the chain of the
// history in `root`/ascmhl. Without the schemas the test is marked skipped
// (or failed, as above) and the rest of it still runs.
void expect_schema_valid(const fs::path& file);
void expect_history_valid(const fs::path& root);

}  // namespace tirn::test
