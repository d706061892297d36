#include "card_info.h"

#include <cstdint>
#include <utility>

#include "card_match.h"
#include "fsio.h"
#include "ledger.h"
#include "report.h"
#include "scan.h"
#include "util.h"

namespace tirn {

nlohmann::json card_offloads(std::vector<nlohmann::json> entries, std::string_view fingerprint,
                             std::string_view legacy_fingerprint) {
  nlohmann::json out = nlohmann::json::array();
  for (auto& entry : entries) {
    if (!same_card(entry, fingerprint, legacy_fingerprint)) continue;
    nlohmann::json offload = nlohmann::json::object();
    offload["project"] = entry_project(entry);
    offload["roll"] = entry_roll(entry);
    offload["end"] = entry_end_local(entry);
    offload["result"] = entry_result(entry);
    offload["verified"] = verified_copies(entry);
    out.push_back(std::move(offload));
  }
  return out;
}

nlohmann::json distinct_copies(const nlohmann::json& offloads) {
  std::vector<std::string> copies;
  for (const auto& offload : offloads) {
    for (const auto& copy : offload.at("verified")) {
      const auto& text = copy.get_ref<const std::string&>();
      bool seen = false;
      for (const auto& have : copies) {
        if (have == text) {
          seen = true;
          break;
        }
      }
      if (!seen) copies.push_back(text);
    }
  }
  return copies;
}

std::expected<nlohmann::json, std::string> read_card_info(std::string_view mount) {
  const auto root = absolute_path(mount);
  auto scan = scan_folder(root, false);
  if (!scan) return std::unexpected(std::move(scan.error()));

  const PathList paths = file_path_list(scan->files);
  const std::string fingerprint = card_fingerprint(scan->files);
  const std::string legacy = card_legacy_fingerprint(*scan);

  // Offloads of another card alike in names, sizes and times, told apart by
  // the bytes of their copies, are not this card's, nor is a copy that is
  // the card itself: they never make it safe to format. Every question about
  // a recorded copy is answered within the stall limit.
  const std::vector<nlohmann::json> ledger = read_ledger();
  const CardOffloads judged = judge_offloads(ledger, root, scan->files, fingerprint, legacy);
  const std::vector<nlohmann::json> entries = card_history(ledger, judged);
  const std::size_t drives = card_drive_count(entries, fingerprint, legacy);
  nlohmann::json offloads = card_offloads(entries, fingerprint, legacy);
  nlohmann::json matched = nullptr;
  std::size_t i = 0;
  for (const auto& k : judged.known) {
    if (k.likeness == Likeness::other) continue;
    const char* how = k.likeness == Likeness::bytes ? "bytes" : "listing";
    if (i < offloads.size()) offloads[i++]["matched"] = how;
    // An offload whose every copy was the card itself leaves it unmatched.
    if (!k.copies.empty() && (matched.is_null() || k.likeness == Likeness::bytes)) matched = how;
  }
  nlohmann::json copies = distinct_copies(offloads);

  std::int64_t bytes = 0;
  for (const auto& f : scan->files) bytes += f.size;
  const std::uint64_t files = scan->files.size();

  nlohmann::json info = nlohmann::json::object();
  info["files"] = files;
  info["bytes"] = bytes;
  info["size"] = human_size(bytes);
  info["fingerprint"] = fingerprint;
  info["camera"] = camera_label(paths);
  auto roll = reel_name(paths);
  info["roll"] = roll ? nlohmann::json(*roll) : nlohmann::json(nullptr);
  info["offloads"] = std::move(offloads);
  info["copies"] = std::move(copies);
  info["drives"] = static_cast<std::uint64_t>(drives);
  info["matched"] = std::move(matched);
  info["empty"] = files == 0;
  return info;
}

}  // namespace tirn
