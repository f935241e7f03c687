#pragma once
// What every page command is given besides its arguments: the application handle, the server root of this process
// and the hook that starts the tracking half once consent is on record. Set-up's program fills it in, so the
// commands need nothing of the program itself.
#include <functional>

#include "api/root.hpp"
#include "app/app_handle.hpp"
#include "platform/base/result.hpp"

namespace kelvaro::commands {

struct Context {
  app::AppHandle app;
  // The server root the account, settings and project commands talk to.
  std::function<Result<api::ApiRoot>()> api_root;
  // After the accept command stored the consent: runs the tracking half on the UI thread (once).
  std::function<void()> after_consent;
};

}  // namespace kelvaro::commands
