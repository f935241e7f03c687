#pragma once
// Where the program keeps its files: the XDG data home joined with the bundle identifier.
#include <filesystem>

#include "platform/base/result.hpp"

namespace kelvaro::app {

inline constexpr const char* kBundleId = "io.kelvaro.app";

// `XDG_DATA_HOME` (when absolute) or "$HOME/.local/share", joined with the bundle identifier. Fails when neither
// gives a directory.
[[nodiscard]] Result<std::filesystem::path> data_dir();
// The log directory: the data directory joined with "logs".
std::filesystem::path log_dir(const std::filesystem::path& data_dir);

}  // namespace kelvaro::app
