#include "report.h"

namespace tirn {

CameraLabel camera_label(const std::vector<std::string>& paths) { return "Unknown"; }

std::optional<std::string> reel_name(const std::vector<std::string>& paths) { return std::nullopt; }

CameraLabel camera_label_for_files(const OffloadReport& report) { return "Unknown"; }

std::string text_report(const OffloadReport& report) { return {}; }

std::string result_advice(std::string_view result, std::uint64_t verified,
                          std::uint64_t min_copies) {
  return {};
}

std::string runtime_text(const std::vector<ClipInfo>& clips) { return {}; }
std::string runtime_text(double seconds) { return {}; }

std::string csv_escape(std::string_view field) { return std::string(field); }

std::string files_csv(const OffloadReport& report) { return {}; }

nlohmann::json record_json(const OffloadReport& report) { return nlohmann::json::object(); }
nlohmann::json file_entry_json(const FileEntry& file, std::string_view digest,
                               HashAlgorithm algorithm) {
  return nlohmann::json::object();
}
nlohmann::json dest_entry_json(const Dest& dest) { return nlohmann::json::object(); }
nlohmann::json clip_entry_json(const ClipInfo& clip) { return nlohmann::json::object(); }
nlohmann::json files_json(const OffloadReport& report) { return nlohmann::json::array(); }
nlohmann::json dests_json(const OffloadReport& report) { return nlohmann::json::array(); }

std::string pretty_json(const nlohmann::json& value) { return value.dump(2); }

std::expected<void, std::string> write_reports(const OffloadReport& report,
                                               const std::filesystem::path& roll_dir) {
  return std::unexpected(std::string("report set not built yet"));
}

std::vector<HashEntry> card_hash_entries(const OffloadReport& report) { return {}; }

}  // namespace tirn
