#pragma once
// A page-command body's context over an application handle as it is now (no server root, no consent hook).
#include "commands/context.hpp"

namespace kelvaro::test {

inline commands::Context context_of(const app::AppHandle& app) {
  commands::Context ctx;
  ctx.app = app;
  return ctx;
}

}  // namespace kelvaro::test
