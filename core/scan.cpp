#include "scan.h"

namespace tirn {

std::expected<ScanResult, std::string> scan_folder(const std::filesystem::path& root,
                                                   bool skip_own_outputs) {
  ScanResult result;
  if (auto r = walk(root, "", result, skip_own_outputs); !r) return std::unexpected(r.error());
  return result;
}

std::expected<void, std::string> walk(const std::filesystem::path&, const std::string&, ScanResult&,
                                      bool) {
  return std::unexpected(std::string("scan not available yet"));
}

bool is_system_entry(std::string_view) { return false; }
bool is_own_output(std::string_view) { return false; }
std::string fingerprint_line(const FileEntry&) { return {}; }
std::string card_fingerprint(const std::vector<FileEntry>&) { return std::string(16, '0'); }
std::string card_legacy_fingerprint(const ScanResult&) { return std::string(16, '0'); }

std::vector<std::string> entry_paths(const std::vector<FileEntry>& files) {
  std::vector<std::string> out;
  out.reserve(files.size());
  for (const auto& f : files) out.push_back(f.path);
  return out;
}

}  // namespace tirn
