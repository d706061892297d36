// core-probe ledger [PROJECT]: the ledger's entries as read, and the roll
// name that would be suggested next for PROJECT ("" when not given).
#include "fsio.h"
#include "ledger.h"
#include "probe.h"

namespace tirn::probe {
namespace {

Outcome run_ledger(const std::vector<std::string>& args) {
  if (args.size() > 1) throw UsageError{"expects at most a project"};
  std::string project = args.empty() ? std::string() : args[0];
  auto entries = read_ledger();
  nlohmann::json list = nlohmann::json::array();
  for (auto& e : entries) list.push_back(e);
  return nlohmann::json{{"entries", list},
                        {"ledger", display_path(ledger_path())},
                        {"next_roll", next_roll_name(entries, project)}};
}

Command reg{"ledger", "[PROJECT]", run_ledger};

}  // namespace
}  // namespace tirn::probe
