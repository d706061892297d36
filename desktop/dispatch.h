// The command dispatch of the page: the twenty commands, the single-job
// guard `busy`, the window close guard, the engine defaults and the settings
// file.
#pragma once

#include <atomic>
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/shell.h"

#ifndef TIRN_SITE_HOST
#define TIRN_SITE_HOST "tirn.studio"
#endif
#ifndef TIRN_APP_ID
#define TIRN_APP_ID "studio.tirn.dit"
#endif

namespace tirn::desktop {

inline constexpr const char* kProductName = "Tirn DIT";
inline constexpr const char* kVersion = "2.1.1";
// The maker's web site (a build setting): update check, open_url, connect-src.
inline constexpr const char* kSiteHost = TIRN_SITE_HOST;
// The application's reverse-domain identifier (a build setting).
inline constexpr const char* kAppId = TIRN_APP_ID;
// "https://" + host + "/": the only addresses open_url opens.
std::string site_prefix();
// "https://" + host: the site as an origin.
std::string site_origin();

// True while a job thread of start, check or seal runs.
extern std::atomic<bool> busy;

// Handles one of the twenty commands and returns true; any other name is
// left unhandled (false) and the shell rejects it.
bool handle_command(const shell::AppHandle& app, const shell::Call& call);

// For every window event: holds a close request while a job runs and asks
// the page to confirm with "dit-confirm-quit".
void guard_window_close(const shell::AppHandle& app, shell::WindowEvent& event);

// The answer of `defaults`: logs, operator, os, today, version.
nlohmann::json engine_defaults();

// `settings_load`: the stored value, or an empty object.
nlohmann::json load_settings();
// `settings_save`: creates the logs folder and writes the value atomically.
std::expected<void, std::string> save_settings(const nlohmann::json& value);
// The settings file's text: two-space indent, keys sorted, no final newline.
std::string settings_text(const nlohmann::json& value);

// `ui_test`: the text of the file named by TIRN_DIT_UI_TEST, or "".
std::string ui_test_script();

// `open_url`'s rule: at least as long as the prefix and starting with it.
bool url_allowed(const std::string& url);

}  // namespace tirn::desktop
