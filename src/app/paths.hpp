#pragma once
// Where the program keeps its files: the XDG data home joined with the bundle identifier.
#include <filesystem>
#include <optional>

#include "platform/base/result.hpp"

namespace kelvaro::app {

inline constexpr const char* kBundleId = "io.kelvaro.app";

// `XDG_DATA_HOME` (when absolute) or "$HOME/.local/share", joined with the bundle identifier. Fails when neither
// gives a directory.
[[nodiscard]] Result<std::filesystem::path> data_dir();
// `XDG_CACHE_HOME` (when absolute) or "$HOME/.cache", joined with the bundle identifier. Fails when neither gives a
// directory.
[[nodiscard]] Result<std::filesystem::path> cache_dir();
// The log directory: the data directory joined with "logs".
std::filesystem::path log_dir(const std::filesystem::path& data_dir);
// The icons directory of an installed program (DATADIR/icons beside the BINDIR that holds `executable`) when it holds
// the program's icon in the hicolor theme; nothing for a program run from its build tree.
std::optional<std::filesystem::path> installed_icons_dir(const std::filesystem::path& executable);

}  // namespace kelvaro::app
