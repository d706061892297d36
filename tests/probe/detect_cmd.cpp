/*
 * Prints the camera kind that detect_camera finds in one folder, or JSON null when it finds none.
 */
#include "detect.h"
#include "probe.h"

namespace tirn::probe {
namespace {

Outcome run_detect(const std::vector<std::string>& args) {
  if (args.size() != 1) throw UsageError{"expects a folder"};
  auto kind = detect_camera(args[0]);
  if (!kind) return nlohmann::json(nullptr);
  return nlohmann::json(*kind);
}

Command reg{"detect", "DIR", run_detect};

}  // namespace
}  // namespace tirn::probe
