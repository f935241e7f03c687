#pragma once
// The system's text of an errno, in the one form every error message of the program uses.
#include <string>

namespace kelvaro {

// "{strerror} (os error N)", for example "No such file or directory (os error 2)".
std::string os_error_text(int err);

}  // namespace kelvaro
