// The preflight command: the offload's checks without copying anything.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "opts.h"
#include "shell/shell.h"

namespace tirn::desktop {

// Reads "opts" and "ahead", runs run_preflight on the blocking pool and
// answers.
void preflight_command(const shell::AppHandle& app, const shell::Call& call);
// "ahead": the cards that will be offloaded before this one (the running
// card, then those ahead of it in the queue), each {"fingerprint",
// "project", "roll"}, as the ledger entries they will leave; absent or null
// reads as none.
std::expected<std::vector<nlohmann::json>, std::string> ahead_argument(const shell::Call& call);
// The third form, when the work itself failed: "error" and "ok" false.
nlohmann::json preflight_failed(const std::string& what);
// The drives that will hold verified copies of the planned card once this
// offload verifies: those of its earlier offloads and the planned ones,
// each physical drive once.
std::size_t card_drives_after(const OffloadPlan& plan);
// The PreflightResult: success or refusal form. A roll that a DIFFERENT card
// of `ahead` takes in the same project is refused unless `again` is set.
nlohmann::json run_preflight(Opts opts, const std::vector<nlohmann::json>& ahead = {});

}  // namespace tirn::desktop
