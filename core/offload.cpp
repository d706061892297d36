#include "offload.h"

namespace tirn {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Name, path and space rules

std::optional<std::string> check_name(std::string_view, std::string_view) { return std::nullopt; }
bool has_overlong_component(std::string_view) { return false; }
std::optional<std::uint64_t> longest_roll_folder(const std::vector<DestRef>&) { return std::nullopt; }
bool needs_fat_names(const std::vector<DestRef>&) { return false; }
std::optional<std::string> first_fat_illegal_path(const std::vector<std::string>&) { return std::nullopt; }
std::optional<std::string> first_unreadable_name(const std::vector<FileEntry>&) { return std::nullopt; }
std::vector<std::string> empty_files(const std::vector<FileEntry>&) { return {}; }
std::vector<std::string> find_collisions(const std::vector<std::string>&, bool) { return {}; }
bool roll_used_by_other_card(const std::vector<nlohmann::json>&, std::string_view, std::string_view,
                             std::string_view, std::string_view) {
  return false;
}
std::int64_t space_needed(std::int64_t total, std::uint64_t files) {
  return total + total / 100 + 65536 * static_cast<std::int64_t>(files) + 64000000;
}
std::uint64_t folder_size(const fs::path&) { return 0; }
bool same_path(const fs::path& a, const fs::path& b) { return a == b; }

// ---------------------------------------------------------------------------
// Job options and preflight

std::expected<OffloadPlan, std::string> plan_offload(const JobOptions&, const UiRef&) {
  return std::unexpected(std::string("the preflight is not built yet"));
}

}  // namespace tirn
