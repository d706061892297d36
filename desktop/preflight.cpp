/*
 * Answers the page's preflight call: it checks an offload's options against the ledger and the
 * cards queued ahead without copying anything, and reports what the offload would do.
 * preflight_command reads and checks "opts" and "ahead" on the calling thread and rejects at once
 * on a bad argument. It then runs run_preflight on the app's blocking pool and resolves the call
 * from that worker. run_preflight plans the offload with a collecting sink, so the planner's
 * printed lines travel back in the answer. card_drives_after counts the drives that will hold
 * verified copies of the card.
 */
#include "preflight.h"

#include "card_match.h"
#include "fsio.h"
#include "ledger.h"
#include "sinks.h"

namespace tirn::desktop {

using Json = nlohmann::json;

std::size_t card_drives_after(const OffloadPlan& plan) {
  // Copies of another card alike in names, sizes and times do not count,
  // nor copies that are the card itself.
  std::vector<Json> history;
  // A plan that already carries the card's history is used as it is; otherwise the ledger is read
  // and judged here against the scan's files and both fingerprints.
  if (plan.history) {
    history = *plan.history;
  } else {
    const std::vector<Json> ledger = read_ledger();
    history = card_history(
        ledger, judge_offloads(ledger, plan.source, plan.scan.files, plan.fingerprint, plan.legacy_fingerprint));
  }
  // Keys of the drives holding the card's earlier copies come first, then one key set for each
  // planned destination.
  std::vector<DriveKeys> keys = copies_drive_keys(card_copies(history, plan.fingerprint, plan.legacy_fingerprint), nullptr);
  for (const auto& d : plan.dests) keys.push_back(planned_copy_keys(plan, *d));
  // The larger count wins: keys naming 2 distinct drives against 3 drives proven by history gives
  // 3.
  return std::max(count_drives(keys), proven_drives(history, plan.fingerprint, plan.legacy_fingerprint));
}

Json run_preflight(Opts opts, const std::vector<Json>& ahead) {
  auto sink = std::make_shared<CollectSink>();
  std::expected<OffloadPlan, std::string> plan;
  {
    JobOptions options = job_options_from_opts(opts);
    // Giving the ahead cards to the planner lets it weigh rolls that those cards will take before
    // this one runs.
    options.ahead = ahead;
    plan = plan_offload(options, sink);
  }
  // The lines are gathered before the branch, so the success form and the refusal form both carry
  // what the planner printed.
  Json lines = lines_to_json(sink->lines());
  Json out = Json::object();
  if (plan) {
    out["ok"] = true;
    out["bytes"] = plan->bytes;
    out["files"] = static_cast<std::uint64_t>(plan->scan.files.size());
    out["date"] = plan->date;
    out["lines"] = std::move(lines);
    Json clears = Json::array();
    // Each path is given in display form, so the page shows exactly what a retry would clear.
    for (const auto& p : plan->retry_clears) clears.push_back(display_path(p));
    out["retry_clears"] = std::move(clears);
    out["card_drives"] = static_cast<std::uint64_t>(card_drives_after(*plan));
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

std::expected<std::vector<Json>, std::string> ahead_argument(const shell::Call& call) {
  std::vector<Json> out;
  const Json& payload = call.payload();
  // A payload that is not an object, has no "ahead", or has a null "ahead" reads as no cards ahead
  // rather than as an error.
  if (!payload.is_object() || !payload.contains("ahead") || payload.at("ahead").is_null()) return out;
  const Json& list = payload.at("ahead");
  auto bad = [&](const Json& v, const char* expected) {
    return std::unexpected(shell::argument_error(call.name(), "ahead", shell::invalid_type(v, expected)));
  };
  if (!list.is_array()) return bad(list, "a sequence");
  for (const Json& card : list) {
    if (!card.is_object()) return bad(card, "struct Ahead");
    Json entry = Json::object();
    // Each of the three keys is required and must be a string. The fingerprint is kept byte for
    // byte, while project and roll are trimmed of Unicode white space, so " A001 " and "A001" name
    // the same roll.
    for (const char* key : {"fingerprint", "project", "roll"}) {
      auto it = card.find(key);
      if (it == card.end()) {
        return std::unexpected(
            shell::argument_error(call.name(), "ahead", std::string("missing field `") + key + "`"));
      }
      if (!it->is_string()) return bad(*it, "a string");
      entry[key] = std::string(key) == "fingerprint" ? it->get<std::string>() : trim_unicode(it->get<std::string>());
    }
    // Read as the verified offload it is about to become.
    entry["result"] = "PASS";
    entry["verified"] = Json::array({"(ahead in the queue)"});
    out.push_back(std::move(entry));
  }
  return out;
}

void preflight_command(const shell::AppHandle& app, const shell::Call& call) {
  auto opts = opts_argument(call);
  if (!opts) return call.reject(opts.error());
  auto ahead = ahead_argument(call);
  if (!ahead) return call.reject(ahead.error());
  // The lambda is mutable so opts can be moved into run_preflight. Copying call shares its answer
  // state, so resolving from the worker answers the page.
  app->spawn_blocking([call, opts = std::move(*opts), ahead = std::move(*ahead)]() mutable {
    Json answer;
    try {
      answer = run_preflight(std::move(opts), ahead);
    } catch (const std::exception& e) {
      answer = preflight_failed(e.what());
    } catch (...) {
      answer = preflight_failed("an internal error");
    }
    call.resolve(answer);
  });
}

}  // namespace tirn::desktop
