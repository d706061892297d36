#include "copy.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "fsio.h"
#include "util.h"

namespace tirn {

namespace fs = std::filesystem;

// ---- destination state ----

namespace {

Volume with_device(Volume v, std::uint64_t device_id) {
  v.device_id = device_id;
  return v;
}

std::uint64_t mount_device(const Volume& v, std::uint64_t dest_device) {
  if (dest_device == kUnknownDevice) return kUnknownDevice;
  return device_of(fs::path(v.mount)).value_or(kUnknownDevice);
}

}  // namespace

Dest::Dest(fs::path roll_dir_, Volume volume_, std::uint64_t index_, std::uint64_t device_id_)
    : roll_dir(std::move(roll_dir_)),
      volume(with_device(volume_, device_id_)),
      index(index_),
      device_id(device_id_),
      mount_device_id(mount_device(volume_, device_id_)) {}

DestRef make_dest(fs::path roll_dir, Volume volume, std::uint64_t index, std::uint64_t device_id) {
  return std::make_shared<Dest>(std::move(roll_dir), std::move(volume), index, device_id);
}

std::string dest_label(const Dest& dest) {
  return fmt::format("copy {} ({})", dest.index + 1, dest.volume.name);
}

bool dest_ok(const Dest& dest) {
  std::lock_guard lk(dest.mu);
  return !dest.failure.has_value();
}

std::optional<std::string> dest_failure(const Dest& dest) {
  std::lock_guard lk(dest.mu);
  return dest.failure;
}

bool fail_dest(Dest& dest, const std::string& why, Ui& ui) {
  {
    std::lock_guard lk(dest.mu);
    if (dest.failure) return false;
    dest.failure = why;
  }
  ui.log(Style::bad, fmt::format("{} FAILED: {}", dest_label(dest), why));
  ui.event(ev::DestFailed{dest.index, dest.volume.name, why});
  return true;
}

bool check_drive(Dest& dest, Ui& ui) {
  if (!dest_ok(dest)) return false;
  struct stat st {};
  if (::stat(dest.volume.mount.c_str(), &st) != 0) {
    int err = errno;
    fail_dest(dest,
              fmt::format("drive {} is gone ({}). Disconnected?", dest.volume.name, io_error_text(err)),
              ui);
    return false;
  }
  if (static_cast<std::uint64_t>(st.st_dev) != dest.mount_device_id) {
    fail_dest(dest, fmt::format("drive {} is no longer the same drive. Disconnected?", dest.volume.name),
              ui);
    return false;
  }
  return true;
}

// ---- copy engine ----

std::uint64_t parse_stall_secs(const char* value) { return 90; }
std::uint64_t stall_secs() { return parse_stall_secs(std::getenv("TIRN_DIT_STALL_SECS")); }
double parse_test_mbps(const char* value) { return 0; }
double test_mbps() { return 0; }
bool test_hook_matches(const char* value, std::string_view volume_name) { return false; }

fs::path final_path(const Dest& dest, const std::string& rel) {
  return rel.empty() ? dest.roll_dir : dest.roll_dir / rel;
}

fs::path partial_path(const fs::path& final) {
  fs::path p = final;
  p += ".tirndit-partial";
  return p;
}

std::expected<std::string, std::string> copy_file(const fs::path& card_root, const std::string& rel,
                                                  std::uint64_t expected_size, const DestList& dests,
                                                  HashAlgorithm algorithm, const ProgressRef& progress,
                                                  const UiRef& ui) {
  return std::unexpected(std::string("copy not ready"));
}

}  // namespace tirn
