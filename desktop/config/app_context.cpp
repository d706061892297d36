/*
 * Builds the desktop app's setup: a content security policy, a 32×32 window icon drawn in code,
 * and an AppContext holding one main window. shell_config then turns that context into the shell's
 * settings, taking its first window and wiring the asset server, command handler and window-event
 * guard. The asset server and shell settings read one shared copy of the context.
 */
#include "app_context.h"

#include <cmath>
#include <memory>

#include "dispatch.h"

namespace tirn::config {

// Since connect-src overrides default-src for fetches and sockets, the page may connect only to
// desktop::site_origin(), not to 'self'.
std::string content_security_policy() {
  return "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; font-src 'self'; "
         "connect-src " +
         desktop::site_origin();
}

// Our own drawing: a dark square with an accent ring and a bar through it.
std::vector<std::uint8_t> window_icon_rgba() {
  constexpr int n = 32;
  // Four bytes per pixel (RGBA), row by row: 32 × 32 × 4 = 4096 bytes.
  std::vector<std::uint8_t> px(n * n * 4);
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      // Offset of the pixel's centre from the icon's centre: x = 0 gives dx = -15.5, x = 16 gives
      // dx = 0.5.
      const double dx = x + 0.5 - n / 2.0, dy = y + 0.5 - n / 2.0;
      const double r = std::sqrt(dx * dx + dy * dy);
      std::uint8_t c[4] = {0x14, 0x14, 0x14, 0xff};
      const bool ring = r >= 9.0 && r <= 12.5;
      // With pixel centres at ±0.5 and ±1.5, the bar covers four rows (y = 14 to 17).
      const bool bar = std::abs(dy) <= 1.6 && std::abs(dx) <= 13.0;
      if (ring || bar) {
        c[0] = 0xff;
        c[1] = 0x4f;
        c[2] = 0x1f;
      }
      std::copy(c, c + 4, px.begin() + (y * n + x) * 4);
    }
  }
  return px;
}

AppContext build_app_context(AssetTable assets) {
  AppContext ctx;
  ctx.config.product_name = desktop::kProductName;
  ctx.config.version = desktop::kVersion;
  ctx.config.identifier = desktop::kAppId;
  ctx.config.page_folder = "../ui";
  ctx.config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                             "icons/icon.ico"};
  WindowSettings w;
  w.label = "main";
  w.page = "index.html";
  w.title = "Tirn DIT";
  w.width = 1180;
  w.height = 780;
  w.min_width = 900;
  w.min_height = 600;
  w.background[0] = w.background[1] = w.background[2] = 20;
  w.background[3] = 255;
  w.dark_theme = true;
  ctx.config.windows.push_back(w);
  ctx.config.content_security_policy = content_security_policy();
  ctx.package = {"Tirn DIT", 2, 1, 1, "", "", "tirn-dit-app"};
  ctx.window_icon = window_icon_rgba();
  ctx.assets = std::move(assets);
  ctx.page_scripts = shell::page_interface_scripts();
  return ctx;
}

shell::ShellConfig shell_config(AppContext context) {
  // Shared so the serve callback keeps the assets and policy alive after this function returns.
  auto ctx = std::make_shared<const AppContext>(std::move(context));
  // front() needs at least one window; build_app_context adds exactly one.
  const WindowSettings& w = ctx->config.windows.front();
  shell::ShellConfig c;
  c.app_id = ctx->config.identifier;
  c.app_name = ctx->config.product_name;
  c.window.label = w.label;
  c.window.title = w.title;
  c.window.width = w.width;
  c.window.height = w.height;
  c.window.min_width = w.min_width;
  c.window.min_height = w.min_height;
  std::copy(w.background, w.background + 4, c.window.background);
  c.window.dark_theme = w.dark_theme;
  c.window.resizable = w.resizable;
  c.window.decorated = w.decorated;
  c.window.icon_rgba = ctx->window_icon;
  // Must match n in window_icon_rgba, or the byte count no longer fits the size.
  c.window.icon_size = 32;
  c.init_scripts = ctx->page_scripts;
  c.serve = [ctx](const std::string& path) {
    return serve_asset(ctx->assets, ctx->config.content_security_policy, path);
  };
  c.on_command = desktop::handle_command;
  c.on_window_event = desktop::guard_window_close;
  return c;
}

}  // namespace tirn::config
