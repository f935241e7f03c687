#pragma once
// The application context: one immutable record built once at start-up on a thread of its own, before the shell.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "context/access.hpp"
#include "context/assets.hpp"
#include "context/config.hpp"
#include "platform/base/result.hpp"
#include "platform/shell/windows.hpp"

namespace kelvaro::context {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre_release, build;

  // Strict "MAJOR.MINOR.PATCH[-pre][+build]" without leading zeros.
  [[nodiscard]] static Result<SemVer> parse(std::string_view text);
  std::string to_string() const;
  bool operator==(const SemVer&) const = default;
};

struct ProductInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// Straight-alpha RGBA, rows from the top.
struct WindowIcon {
  std::uint32_t width = 0, height = 0;
  std::span<const std::uint8_t> rgba;
};

struct ApplicationContext {
  AppConfig config;
  AssetTable assets;
  WindowIcon default_window_icon;
  std::optional<WindowIcon> app_icon;   // none
  std::optional<WindowIcon> tray_icon;  // none: the tray takes the default window icon
  ProductInfo package_info;
  IsolationPattern isolation = IsolationPattern::Plain;
  AccessAuthority authority;
  std::vector<std::string> page_global_scripts;  // none: pages carry their own shell library
};

// Assembles the context from the built-in data and `assets`. Reads no file and no setting.
[[nodiscard]] Result<ApplicationContext> build_context(AssetTable assets);

// The windows the shell creates by itself at start-up (only "main", hidden), as the shell's window options.
std::vector<shell::WindowOptions> startup_windows(const AppConfig& config);

using ContextBuilder = std::function<Result<ApplicationContext>(AssetTable)>;

// Start-up step of the entry: runs `builder` (build_context by default) on a thread with an 8 MiB stack and waits
// for it. Any failure writes one line to standard error and ends the process with status 101 before any window
// exists. Called on the main thread.
ApplicationContext create_context_or_exit(AssetTable assets, const ContextBuilder& builder = build_context);

inline constexpr std::size_t kContextThreadStack = 8u * 1024u * 1024u;
inline constexpr int kContextFailureExit = 101;

}  // namespace kelvaro::context
