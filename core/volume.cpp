#include "volume.h"

namespace tirn {

std::vector<MountEntry> read_mountinfo() { return {}; }
std::vector<MountEntry> parse_mountinfo(std::string_view) { return {}; }
std::string unescape_mount_field(std::string_view field) { return std::string(field); }
std::optional<Volume> volume_for_path(const std::filesystem::path&) { return std::nullopt; }
std::vector<std::uint64_t> system_device_ids() { return {}; }
std::vector<Volume> list_volumes() { return {}; }
nlohmann::json volume_to_json(const Volume&) { return nlohmann::json::object(); }
std::string describe_volume(const Volume& v) { return v.name; }
bool is_fat32(const Volume&) { return false; }
std::string fs_display_name(std::string_view t) { return std::string(t); }
bool fs_case_sensitive(std::string_view) { return true; }

}  // namespace tirn
