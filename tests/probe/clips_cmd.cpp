#include "clip.h"
#include "probe.h"
#include "report.h"
#include "scan.h"

namespace tirn::probe {
namespace {

// Scans a card and reports its camera label, reel name and clip check, with
// the check's progress; SIGINT stops the check.
Outcome run_clips(const std::vector<std::string>& args) {
  if (args.size() != 1) throw UsageError{"expects a card folder"};
  auto scan = scan_folder(args[0], false);
  if (!scan) return std::unexpected(scan.error());
  const auto paths = entry_paths(scan->files);
  ClipCheckRun run;
  run.progress = std::make_shared<Progress>(sink());
  run.stop = &cancel_requested;
  ClipCheck check = clip_check(args[0], scan->files, run);
  nlohmann::json clips = nlohmann::json::array();
  for (const auto& c : check.clips) clips.push_back(clip_entry_json(c));
  auto reel = reel_name(paths);
  return nlohmann::json{{"camera", camera_label(paths)},
                        {"reel", reel ? nlohmann::json(*reel) : nlohmann::json(nullptr)},
                        {"clips", clips},
                        {"notes", check.notes},
                        {"stopped", check.stopped}};
}

Command reg{"clips", "CARD", run_clips};

}  // namespace
}  // namespace tirn::probe
