#include "preflight.h"

#include "fsio.h"
#include "sinks.h"

namespace tirn::desktop {

using Json = nlohmann::json;

Json run_preflight(Opts opts) {
  auto sink = std::make_shared<CollectSink>();
  std::expected<OffloadPlan, std::string> plan;
  {
    const JobOptions options = job_options_from_opts(opts);
    plan = plan_offload(options, sink);
  }
  Json lines = lines_to_json(sink->lines());
  Json out = Json::object();
  if (plan) {
    out["ok"] = true;
    out["bytes"] = plan->bytes;
    out["files"] = static_cast<std::uint64_t>(plan->scan.files.size());
    out["date"] = plan->date;
    out["lines"] = std::move(lines);
    Json clears = Json::array();
    for (const auto& p : plan->retry_clears) clears.push_back(display_path(p));
    out["retry_clears"] = std::move(clears);
  } else {
    out["ok"] = false;
    out["error"] = plan.error();
    out["lines"] = std::move(lines);
  }
  return out;
}

Json preflight_failed(const std::string& what) {
  Json out = Json::object();
  out["ok"] = false;
  out["error"] = "the preflight failed: " + what;
  return out;
}

void preflight_command(const shell::AppHandle& app, const shell::Call& call) {
  auto opts = opts_argument(call);
  if (!opts) return call.reject(opts.error());
  app->spawn_blocking([call, opts = std::move(*opts)]() mutable {
    Json answer;
    try {
      answer = run_preflight(std::move(opts));
    } catch (const std::exception& e) {
      answer = preflight_failed(e.what());
    } catch (...) {
      answer = preflight_failed("an internal error");
    }
    call.resolve(answer);
  });
}

}  // namespace tirn::desktop
