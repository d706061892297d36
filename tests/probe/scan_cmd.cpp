/*
 * Runs the core's folder scan for the "scan" subcommand and turns its result into JSON. The JSON
 * holds each file's path, size and modification time split into seconds and nanoseconds, the
 * folder list, skipped entries, warnings and per-folder times. It also carries two card
 * fingerprints: one from the file list alone and one from the whole scan.
 */
#include "probe.h"
#include "scan.h"

namespace tirn::probe {
namespace {

// scan DIR [--skip-own]: the walk with both card identities.
Outcome run_scan(const std::vector<std::string>& args) {
  // One or two arguments only, and a second one must be exactly "--skip-own"; anything else is a
  // usage error, so the probe exits 2.
  if (args.empty() || args.size() > 2) throw UsageError{"expects a folder"};
  bool skip_own = false;
  if (args.size() == 2) {
    if (args[1] != "--skip-own") throw UsageError{"unknown option " + args[1]};
    skip_own = true;
  }
  auto r = scan_folder(args[0], skip_own);
  // A failed scan hands back the core's message, which the probe prints as its error line.
  if (!r) return std::unexpected(r.error());
  nlohmann::json files = nlohmann::json::array();
  for (const auto& f : r->files)
    files.push_back({{"path", f.path},
                     {"size", f.size},
                     {"mtime_secs", f.mtime_secs},
                     {"mtime_nanos", f.mtime_nanos}});
  nlohmann::json times = nlohmann::json::object();
  for (const auto& [p, t] : r->folder_mtimes) times[p] = {{"secs", t.secs}, {"nanos", t.nanos}};
  return nlohmann::json{{"files", files},
                        {"folders", r->folders},
                        {"skipped", r->skipped},
                        {"warnings", r->warnings},
                        {"folder_mtimes", times},
                        {"fingerprint", card_fingerprint(r->files)},
                        {"legacy_fingerprint", card_legacy_fingerprint(*r)}};
}

Command reg{"scan", "DIR [--skip-own]", run_scan};

}  // namespace
}  // namespace tirn::probe
