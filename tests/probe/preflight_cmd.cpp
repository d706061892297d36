// core-probe preflight OPTS.json: runs the preflight with the options in the
// file (the JobOptions fields by name) as a job runs it, so that SIGINT ends
// it at once whatever a drive does, and prints the plan's summary.

#include "fsio.h"
#include "offload.h"
#include "job_options.h"
#include "probe.h"

namespace tirn::probe {
namespace {

using nlohmann::json;

Outcome run_preflight(const std::vector<std::string>& args) {
  if (args.size() != 1) throw UsageError{"expects one options file"};
  JobOptions o = read_options(args[0]);
  auto plan = plan_until_stopped(o, sink());
  if (!plan) return std::unexpected(plan.error());
  json clears = json::array();
  for (const auto& p : plan->retry_clears) clears.push_back(display_path(p));
  json dests = json::array();
  for (const auto& d : plan->dests) dests.push_back(display_path(d->roll_dir));
  json empty = json::array();
  for (std::uint32_t i : plan->empty_files) empty.push_back(plan->scan.files[i].path);
  return json{{"bytes", plan->bytes},
              {"files", plan->scan.files.size()},
              {"date", plan->date},
              {"retry_clears", clears},
              {"dests", dests},
              {"empty_files", empty},
              {"fingerprint", plan->fingerprint},
              {"legacy_fingerprint", plan->legacy_fingerprint}};
}

Command reg{"preflight", "OPTS.json", run_preflight};

}  // namespace
}  // namespace tirn::probe
