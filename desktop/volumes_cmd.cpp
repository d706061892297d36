/*
 * Lists the mounted volumes as JSON rows for the page. volume_rows turns each Volume into a
 * VolumeSummary and moves its texts out, so the vector passed in is used up.
 * serialize_volume_summary writes a row's fields in a fixed key order. volumes_command chains
 * list_volumes, volume_rows and serialization into one array.
 */
#include "volumes_cmd.h"

#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "detect.h"
#include "fsio.h"

namespace tirn {

namespace {

// An absent text becomes JSON null instead of a missing key, so every row carries the same keys.
nlohmann::ordered_json text_or_null(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return *text;
}

}  // namespace

std::vector<VolumeSummary> volume_rows(std::vector<Volume> volumes) {
  std::vector<VolumeSummary> rows;
  rows.reserve(volumes.size());
  for (auto& v : volumes) {
    const std::filesystem::path mount(v.mount);
    VolumeSummary row;
    row.mount = display_path(mount);
    row.name = std::move(v.name);
    row.fs = std::move(v.fs);
    row.free = v.free;
    row.total = v.total;
    row.read_only = v.read_only;
    row.internal = v.internal;
    row.bus = std::move(v.protocol);
    row.media = std::move(v.media);
    // The real mount point, not its display text: the detection lists it.
    row.card = detect_camera(mount);
    // Joins device id and uuid with a colon; a volume without a uuid keeps the trailing colon, so
    // device id d with no uuid gives "d:".
    row.id = fmt::format("{}:{}", v.device_id, v.uuid.value_or(""));
    rows.push_back(std::move(row));
  }
  return rows;
}

nlohmann::ordered_json serialize_volume_summary(const VolumeSummary& row) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["mount"] = row.mount;
  j["name"] = row.name;
  j["fs"] = row.fs;
  j["free"] = row.free;
  j["total"] = row.total;
  j["read_only"] = row.read_only;
  j["internal"] = row.internal;
  j["bus"] = text_or_null(row.bus);
  j["media"] = text_or_null(row.media);
  j["card"] = text_or_null(row.card);
  j["id"] = row.id;
  return j;
}

// An empty volume list gives an empty JSON array.
nlohmann::ordered_json volumes_command() {
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const auto& row : volume_rows(list_volumes())) rows.push_back(serialize_volume_summary(row));
  return rows;
}

}  // namespace tirn
