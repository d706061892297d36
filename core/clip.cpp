#include "clip.h"

namespace tirn {

bool is_clip(const FileEntry& file) { return false; }

std::optional<std::filesystem::path> find_ffprobe(const std::vector<std::filesystem::path>& folders) {
  return std::nullopt;
}

std::vector<std::filesystem::path> ffprobe_search_folders() { return {}; }

ProbeDescription describe_probe_output(std::string_view output) { return {}; }

ClipCheck clip_check(const std::filesystem::path& card, std::span<const FileEntry> files,
                     std::chrono::milliseconds limit) {
  return {};
}

}  // namespace tirn
