#pragma once
#include <string_view>

namespace kelvaro::sync {
// The log target of the sync engine's records.
inline constexpr std::string_view kTarget = "kelvaro_lib::sync::actor";
}  // namespace kelvaro::sync
