#include "probe.h"
#include "volume.h"

namespace tirn::probe {
namespace {

// The volume's record form plus the numbers it leaves out.
nlohmann::json volume_json(const Volume& v) {
  nlohmann::json j = volume_to_json(v);
  j["device_id"] = v.device_id;
  j["free"] = v.free;
  j["total"] = v.total;
  j["description"] = describe_volume(v);
  j["fat32"] = is_fat32(v);
  return j;
}

Outcome run_volumes(const std::vector<std::string>& args) {
  if (!args.empty()) throw UsageError{"takes no arguments"};
  nlohmann::json out = nlohmann::json::array();
  for (const auto& v : list_volumes()) out.push_back(volume_json(v));
  return out;
}

Outcome run_volume(const std::vector<std::string>& args) {
  if (args.size() != 1) throw UsageError{"expects a path"};
  auto v = volume_for_path(args[0]);
  if (!v) return nlohmann::json(nullptr);
  return volume_json(*v);
}

// What ties a path to its drive, and what names that drive for as long as
// it lasts, as the user running the probe can tell.
Outcome run_drive(const std::vector<std::string>& args) {
  if (args.size() != 1) throw UsageError{"expects a path"};
  const auto keys = drive_keys(args[0]);
  return nlohmann::json{{"keys", keys}, {"ids", lasting_drive_ids(keys)}};
}

Command reg_all{"volumes", "", run_volumes};
Command reg_drive{"drive", "PATH", run_drive};
Command reg_one{"volume", "PATH", run_volume};

}  // namespace
}  // namespace tirn::probe
