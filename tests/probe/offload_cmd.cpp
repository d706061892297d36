#include <cstdlib>

#include "fsio.h"
#include "job_options.h"
#include "offload.h"
#include "probe.h"

namespace tirn::probe {
namespace {

Outcome run_offload_cmd(const std::vector<std::string>& args) {
  if (args.size() != 1) throw UsageError{"expects one options file"};
  JobOptions options = read_options(args[0]);
  auto out = run_offload(options, sink());
  // A writer the job gave up on may still be waiting on its drive: with
  // this set, the probe says the verdict is in and stays until it ends.
  if (std::getenv("TIRN_DIT_TEST_WAIT_WRITERS")) {
    sink()->log(Style::plain, "the verdict is in; waiting for the report writers");
    wait_for_report_writers();
  }
  if (!out) return std::unexpected(out.error());
  nlohmann::json report = nullptr;
  if (out->report_path) report = display_path(*out->report_path);
  return nlohmann::json{{"message", out->message},
                        {"verified", out->verified},
                        {"report_path", report},
                        {"failed", out->failed},
                        {"safe", out->safe}};
}

Command reg{"offload", "OPTS.json", run_offload_cmd};

}  // namespace
}  // namespace tirn::probe
