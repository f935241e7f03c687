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
// when no dialog could be shown. The shell installs the real one; the default shows nothing.
using MessageDialog = std::function<bool(const std::string& title, const std::string& text)>;
void set_message_dialog(MessageDialog dialog);

// Process exit, replaceable by tests.
using ExitFn = std::function<void(int status)>;
void set_exit_function(ExitFn exit_fn);

// Shows the dialog on the calling thread and ends the process with status 1, whatever the dialog reports.
[[noreturn]] void show_and_exit(const FatalStartupError& error);

}  // namespace kelvaro::app
