// core-probe ledger [PROJECT]: the ledger's entries as read, and the roll
// name that would be suggested next for PROJECT ("" when not given).
#include "fsio.h"
#include "card_match.h"
#include "ledger.h"
#include "probe.h"
#include "scan.h"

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

// core-probe card_drives CARD: the physical drives that hold verified
// copies of the card in that folder, over all its offloads in the ledger.
Outcome run_card_drives(const std::vector<std::string>& args) {
  if (args.size() != 1) throw UsageError{"expects a card folder"};
  auto scan = scan_folder(args[0], false);
  if (!scan) return std::unexpected(scan.error());
  return nlohmann::json(card_drive_count(read_ledger(), card_fingerprint(scan->files), card_legacy_fingerprint(*scan)));
}

Command reg{"ledger", "[PROJECT]", run_ledger};
Command reg_drives{"card_drives", "CARD", run_card_drives};

}  // namespace
}  // namespace tirn::probe
