#pragma once
// The fatal start-up dialog: explains why the program cannot start, shows the detail, blocks until closed and ends
// the process with status 1.
#include <functional>
#include <string>

namespace kelvaro::app {

struct FatalStartupError {
  enum class Kind { LockFailed, DatabaseFailed };
  Kind kind;
  std::string detail;
};

inline constexpr const char* kFatalDialogTitle = "Kelvaro can't start";

// The dialog's message text: headline, the reassurance, advice and the detail, separated by blank lines.
std::string fatal_message(const FatalStartupError& error);

// Shows a blocking error dialog with one OK button (title, text). Returns when the user closed it; returns false
// when no dialog could be shown. The program's entry hands set-up the shell's.
using MessageDialog = std::function<bool(const std::string& title, const std::string& text)>;

// Process exit (set-up's exit; tests give one that throws).
using ExitFn = std::function<void(int status)>;

// Shows `dialog` (when given) on the calling thread and ends the process with status 1 through `exit_fn` (when given
// and it returns, or without one, the process ends at once), whatever the dialog reports.
[[noreturn]] void show_and_exit(const FatalStartupError& error, const MessageDialog& dialog, const ExitFn& exit_fn);

}  // namespace kelvaro::app
