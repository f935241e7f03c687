#include "app/paths.hpp"

#include <cstdlib>
#include <string>
#include <system_error>

// The installed data directory relative to the installed executables' directory (see cmake/Install.cmake).
#ifndef KELVARO_DATADIR_FROM_BINDIR
#define KELVARO_DATADIR_FROM_BINDIR "../share"
#endif

namespace kelvaro::app {

Result<std::filesystem::path> data_dir() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg) / kBundleId;
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    return std::filesystem::path(home) / ".local" / "share" / kBundleId;
  }
  return fail("could not resolve the data directory: neither XDG_DATA_HOME nor HOME is set");
}

Result<std::filesystem::path> cache_dir() {
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg) / kBundleId;
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    return std::filesystem::path(home) / ".cache" / kBundleId;
  }
  return fail("could not resolve the cache directory: neither XDG_CACHE_HOME nor HOME is set");
}

std::optional<std::filesystem::path> installed_icons_dir(const std::filesystem::path& executable) {
  const auto icons = (executable.parent_path() / KELVARO_DATADIR_FROM_BINDIR / "icons").lexically_normal();
  std::error_code ec;
  if (!std::filesystem::is_regular_file(icons / "hicolor" / "32x32" / "apps" / (std::string(kBundleId) + ".png"), ec))
    return std::nullopt;
  return icons;
}

std::filesystem::path log_dir(const std::filesystem::path& data_dir) {
  return data_dir / "logs";
}

}  // namespace kelvaro::app
