// The volume list for the page: one row per external mounted volume, with
// its display mount point, its camera kind and a stable identity text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "volume.h"

namespace tirn {

// One row of `volumes`. Its JSON keys keep this declaration order.
struct VolumeSummary {
  std::string mount;  // display text of the mount point
  std::string name;
  std::string fs;
  std::uint64_t free = 0;
  std::uint64_t total = 0;
  bool read_only = false;
  bool internal = false;
  std::optional<std::string> bus;    // the volume's protocol
  std::optional<std::string> media;  // the device's model
  std::optional<std::string> card;   // camera kind at the top level
  std::string id;                    // "{device number}:{uuid or nothing}"

  bool operator==(const VolumeSummary&) const = default;
};

std::vector<VolumeSummary> volume_rows(std::vector<Volume> volumes);

// The row's object, keys in declaration order (not sorted).
nlohmann::ordered_json serialize_volume_summary(const VolumeSummary& row);

// The answer of `volumes`: every external volume, in the core's order.
nlohmann::ordered_json volumes_command();

}  // namespace tirn
