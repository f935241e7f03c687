#include "app/paths.hpp"

#include <cstdlib>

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

std::filesystem::path log_dir(const std::filesystem::path& data_dir) {
  return data_dir / "logs";
}

}  // namespace kelvaro::app
