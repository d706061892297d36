// core-probe: drives the core as a whole process.
//
//   core-probe SUBCOMMAND ARGS...
//
// Every sink call is printed as it happens, one JSON object a line:
//   {"log":{"line":"...","style":"warn"}}
//   {"progress":{...Snapshot keys...}}
//   {"event":{"type":"...",...JobEvent keys...}}
// The last line is {"result":...} (exit 0) or {"error":"..."} (exit 1).
// Wrong usage prints a usage line on stderr and exits 2. SIGINT and SIGTERM
// set the core's stop flag; the probe then ends as the core ends.
//
// Subcommands live in their own files and register themselves:
//   static tirn::probe::Command reg{"hash", "ALG FILE", run_hash};
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ui.h"

namespace tirn::probe {

// Thrown (or returned through Usage) for wrong arguments: exit 2.
struct UsageError {
  std::string text;
};

// What a subcommand returns: a result value, or the core's message.
using Outcome = std::expected<nlohmann::json, std::string>;
using Run = std::function<Outcome(const std::vector<std::string>& args)>;

struct Command {
  Command(std::string name, std::string usage, Run run);
};

// Prints one JSON line on stdout, whole, under a lock.
void emit(const nlohmann::json& line);

// The probe's sink: prints every call; confirm answers yes.
UiRef sink();

}  // namespace tirn::probe
