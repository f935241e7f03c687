#pragma once
// A page-command body's context over an application handle as it is now (no server root, no consent hook), and the
// refusal a body answers with.
#include <string>
#include <string_view>

#include "commands/context.hpp"
#include "commands/result.hpp"

namespace kelvaro::test {

inline commands::Context context_of(const app::AppHandle& app) {
  commands::Context ctx;
  ctx.app = app;
  return ctx;
}

// A body's refusal with this text.
inline tl::unexpected<commands::CommandError> refused(std::string_view text) {
  return tl::unexpected(commands::CommandError(std::string(text)));
}

}  // namespace kelvaro::test
