// The page commands of this folder's own files, under the names that the
// dispatch calls (commands.h): volume list, card information, eject,
// history and day report.
#include "commands.h"

#include "card_info.h"
#include "eject.h"
#include "history.h"
#include "volumes_cmd.h"

namespace tirn::desktop {

nlohmann::ordered_json volumes_answer() { return tirn::volumes_command(); }

std::expected<nlohmann::json, std::string> read_card_info(const std::string& mount) {
  return tirn::read_card_info(mount);
}

std::expected<void, std::string> eject_volume(const std::string& mount) {
  return tirn::eject_volume(mount);
}

nlohmann::json ledger_history() { return tirn::ledger_history(); }

std::expected<std::string, std::string> write_day_report(const shell::AppHandle& app,
                                                        const std::string& day) {
  return tirn::write_day_report(day, [app](const std::string& path) {
    if (app) app->open_path(path);
  });
}

}  // namespace tirn::desktop
