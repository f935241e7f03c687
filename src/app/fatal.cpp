#include "app/fatal.hpp"

#include <cstdlib>

#include <fmt/format.h>

namespace kelvaro::app {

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

void show_and_exit(const FatalStartupError& error, const MessageDialog& dialog, const ExitFn& exit_fn) {
  if (dialog) dialog(kFatalDialogTitle, fatal_message(error));
  if (exit_fn) exit_fn(1);
  std::_Exit(1);
}

}  // namespace kelvaro::app
