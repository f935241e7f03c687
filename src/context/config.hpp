#pragma once
// The application configuration built into the program: identity, the one window the shell creates at start-up,
// where the pages come from, page security, packaging and the updater. Read-only after the context is built.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelvaro::context {

struct WindowConfig {
  std::string label;
  bool create = true;  // created by the shell at start-up
  std::string url;     // an embedded page, e.g. "index.html"
  std::string title;
  std::uint32_t width = 0, height = 0;
  std::optional<std::uint32_t> min_width, min_height, max_width, max_height;
  bool center = false;
  bool resizable = true;
  bool minimizable = true;
  bool maximizable = true;
  bool closable = true;
  bool visible = true;
  bool focus = true;
  bool focusable = true;
  bool decorations = true;
  bool fullscreen = false;
  bool maximized = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool skip_taskbar = false;
  bool transparent = false;
  bool content_protected = false;
};

enum class IsolationPattern { Plain };

struct SecurityConfig {
  std::optional<std::string> csp;         // none: the shell adds no policy
  std::optional<std::string> dev_csp;     // none
  std::vector<std::string> capabilities;  // empty: every capability of the application applies
  bool freeze_prototype = false;
  IsolationPattern pattern = IsolationPattern::Plain;
  bool asset_protocol_enabled = false;
  bool with_global_shell = false;  // the page script carries its own page-side library
};

struct BundleConfig {
  bool active = true;
  std::string targets;  // "all"
  std::vector<std::string> icons;
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;  // https://…/latest.json; empty when the build names no feed
  std::string pubkey;                  // minisign public key of the build; empty when none
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;  // names the data directory
  std::string frontend_dist;
  std::string dev_url;
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  BundleConfig bundle;
  UpdaterConfig updater;
};

}  // namespace kelvaro::context
