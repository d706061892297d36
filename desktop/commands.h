// The bodies of the page commands that live in their own files under
// desktop/ (volume list, card information, eject, history, day report).
//
// The dispatch (dispatch.cpp) reads each command's arguments, runs it on the
// right thread and answers the page; it calls exactly these functions, which
// page_commands.cpp defines over the plain functions of those files.
#pragma once

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/shell.h"

namespace tirn::desktop {

// `volumes`, on the loop: the array of VolumeSummary rows, keys in the
// row's own declared order (ordered_json keeps insertion order).
nlohmann::ordered_json volumes_answer();

// `card_info`, on the blocking pool: the CardInfo object, or the rejection.
// `mount` is the "mount" argument as the page sent it.
std::expected<nlohmann::json, std::string> read_card_info(const std::string& mount);

// `eject`, on the blocking pool: success (answered null) or the rejection.
std::expected<void, std::string> eject_volume(const std::string& mount);

// `history`, on the blocking pool: every ledger entry, newest first.
nlohmann::json ledger_history();

// `day_report`, on the loop: the display path of the HTML day report, or the
// rejection. `app` reaches the opener (app->open_path(path)).
std::expected<std::string, std::string> write_day_report(const shell::AppHandle& app,
                                                        const std::string& day);

}  // namespace tirn::desktop
