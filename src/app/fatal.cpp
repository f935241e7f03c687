#include "app/fatal.hpp"

#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

namespace kelvaro::app {

namespace {
std::mutex g_mu;
MessageDialog g_dialog;
ExitFn g_exit;
}  // namespace

std::string fatal_message(const FatalStartupError& error) {
  const bool lock = error.kind == FatalStartupError::Kind::LockFailed;
  const char* headline =
      lock ? "Kelvaro could not get exclusive access to its local data on this computer, so it stopped instead of "
             "risking two copies writing at once."
           : "Kelvaro could not open its local database.";
  const char* advice =
      lock ? "Close any other copy of Kelvaro and open it again. If this keeps happening, restart the computer and "
             "send the detail below to support."
           : "Open Kelvaro again. If this keeps happening, send the detail below to support \u2014 do not delete "
             "anything, the tracked time is in that file.";
  return fmt::format("{}\n\nAny time already tracked on this computer is still saved.\n\n{}\n\nDetail: {}", headline,
                     advice, error.detail);
}

void set_message_dialog(MessageDialog dialog) {
  std::lock_guard lock(g_mu);
  g_dialog = std::move(dialog);
}

void set_exit_function(ExitFn exit_fn) {
  std::lock_guard lock(g_mu);
  g_exit = std::move(exit_fn);
}

void show_and_exit(const FatalStartupError& error) {
  MessageDialog dialog;
  ExitFn exit_fn;
  {
    std::lock_guard lock(g_mu);
    dialog = g_dialog;
    exit_fn = g_exit;
  }
  if (dialog) dialog(kFatalDialogTitle, fatal_message(error));
  if (exit_fn) exit_fn(1);
  std::_Exit(1);
}

}  // namespace kelvaro::app
