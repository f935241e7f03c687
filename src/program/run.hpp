#pragma once
// The program's entry: crash reporting first, then the application context on its own thread, then the shell with
// its hooks; the shell's event loop decides the exit status.
#include <optional>

#include "api/root.hpp"

namespace kelvaro {

// `root`: the server to use instead of the build's (the whole-program tests' build hands in its own server's).
int run(std::optional<api::ApiRoot> root = std::nullopt);

}  // namespace kelvaro
