// The preflight command: the offload's checks without copying anything.
#pragma once

#include <nlohmann/json.hpp>

#include "opts.h"
#include "shell/shell.h"

namespace tirn::desktop {

// Reads "opts", runs run_preflight on the blocking pool and answers.
void preflight_command(const shell::AppHandle& app, const shell::Call& call);
// The third form, when the work itself failed: "error" and "ok" false.
nlohmann::json preflight_failed(const std::string& what);
// The PreflightResult: success or refusal form.
nlohmann::json run_preflight(Opts opts);

}  // namespace tirn::desktop
