// The fixed description of the application handed to the shell at start:
// who it is, its one window, the content security policy, the page files
// and the page interface scripts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "assets.h"
#include "shell/shell.h"

namespace tirn::config {

struct WindowSettings {
  std::string label = "main";
  std::string page = "index.html";
  std::string title;
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
  std::uint8_t background[4] = {0, 0, 0, 255};
  bool dark_theme = false;
  bool resizable = true;
  bool decorated = true;
  bool centered = false;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string page_folder;  // where the page lies at build time
  std::vector<std::string> bundle_icons;
  std::vector<WindowSettings> windows;
  std::string content_security_policy;
};

struct PackageDetails {
  std::string name;
  int major = 0, minor = 0, patch = 0;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct AppContext {
  AppConfig config;
  PackageDetails package;
  std::vector<std::uint8_t> window_icon;  // 32 x 32 RGBA, rows from the top
  AssetTable assets;
  std::vector<std::string> page_scripts;  // run before the page's own
};

// The content security policy: five directives; connect-src names the
// maker's web site only (the page's calls to the native side do not use
// connections).
std::string content_security_policy();
// The 32 x 32 window icon.
std::vector<std::uint8_t> window_icon_rgba();

AppContext build_app_context(AssetTable assets);

// The shell's configuration of a run from the context (used by run_app and
// by the test harness, which adds its own hooks).
shell::ShellConfig shell_config(AppContext context);

// The main routine: never returns while the application runs.
int run_app();

}  // namespace tirn::config
