#include "mhl.h"

namespace tirn {

DirectoryHashes directory_hashes(HashAlgorithm, const std::vector<HashEntry>&,
                                 const std::vector<std::string>&) {
  return {};
}
std::string list_digest(HashAlgorithm, const std::vector<std::string>&) { return {}; }
std::string c4_id(std::string_view) { return {}; }
std::string hex_decode(std::string_view) { return {}; }
bool deeper_first(std::string_view, std::string_view) { return false; }

std::vector<ChainEntry> parse_chain(const std::filesystem::path&) { return {}; }
std::string render_chain(std::vector<ChainEntry>) { return {}; }
std::expected<void, std::string> write_chain(const std::filesystem::path&,
                                             std::vector<ChainEntry>) {
  return std::unexpected(std::string("not built yet"));
}
std::string unescape_xml(std::string_view text) { return std::string(text); }

std::vector<std::string> ignore_patterns() { return {}; }
bool generation_entry_less(std::string_view a, std::string_view b) { return a < b; }
std::string generation_file_name(std::uint32_t, const std::filesystem::path&, std::int64_t) {
  return {};
}
std::string generation_folder_name(const std::filesystem::path&) { return {}; }
std::expected<std::string, std::string> render_generation(const GenerationInput&) {
  return std::unexpected(std::string("not built yet"));
}
std::expected<std::string, std::string> write_generation(
    const std::filesystem::path&, HashAlgorithm, const std::vector<HashEntry>&,
    const std::vector<std::string>&, std::string_view, std::string_view, std::string_view) {
  return std::unexpected(std::string("not built yet"));
}

}  // namespace tirn
