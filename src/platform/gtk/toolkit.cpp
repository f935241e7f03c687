// GTK for a UI process that never draws with GL.
//
// The pages are drawn by the web process into shared memory and the UI process only copies them to its windows, so
// the UI process has no use for GL. Left alone it loads Mesa twice over: GTK's X11 back end asks GLX for its visuals
// while opening the display, and WebKit asks EGL whether DMA-BUF buffers could be shared. Either one maps Mesa's
// driver and LLVM, some 25 MB resident in a process that never renders a triangle. The web process keeps its GL: its
// compositor needs an EGL display, and it inherits the environment unchanged.
//
// WebKit's allocator keeps a scavenger thread in each of its processes that gives freed memory back to the system.
// Two events a second to a hidden window are enough to keep it awake: it woke the program and the web process some
// ten times a second between them, about a third of what the program cost while tracking with every window hidden.
// Its own switch, Malloc=1, puts the system allocator in its place in every process that starts after it is set;
// the loaded program takes no more memory. The pages are this program's own, so the web process loses nothing it
// needs. The allocator of this process starts with the libraries, before main, so the process starts itself again
// with the switch set (once, before any thread). Programs this one starts (a browser for a link, the program itself
// after an update) get the environment without it.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtk/gtk.h>

#include "platform/gtk/shell.hpp"

namespace kelvaro::shell {
namespace {

// Sets an environment variable for as long as the guard lives, then puts back what was there (or nothing).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* was = std::getenv(name)) old_ = was;
    ::setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The EGL dispatch library reads its list of vendors once, on the first call that needs one, and keeps it while it
// stays loaded. Loading it now with a list that names no vendor leaves this process without EGL; the handle is
// never closed, so WebKit finds the same vendorless library when it asks.
void load_egl_without_vendors() {
  const ScopedEnv no_vendor("__EGL_VENDOR_LIBRARY_FILENAMES", "/dev/null/no-vendor.json");
  void* egl = ::dlopen("libEGL.so.1", RTLD_NOW | RTLD_GLOBAL);
  if (!egl) return;  // no EGL on this machine: nothing to keep out
  using QueryString = const char* (*)(void*, int);
  constexpr int kEglExtensions = 0x3055;
  if (auto query = reinterpret_cast<QueryString>(::dlsym(egl, "eglQueryString"))) query(nullptr, kEglExtensions);
}

// Set by init_toolkit() for WebKit's processes only (a value of the user's own is left alone and passed on).
std::vector<std::string>& own_variables() {
  static std::vector<std::string> names;
  return names;
}

// WebKit's allocator switch, and the variable that names it when the start before this one set it, so that this one
// knows it is not the user's.
constexpr const char* kSwitch = "Malloc";
constexpr const char* kOwnMarker = "KELVARO_STARTED_WITH";

// Starts this program again, with the same arguments, with Malloc=1; returns only when that cannot be done.
void start_again_with_system_allocator() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> words;
  for (std::size_t at = 0; at < line.size();) {
    const std::size_t end = line.find('\0', at);
    words.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  if (words.empty()) return;
  // The file itself, not /proc/self/exe: the process is named after the file it starts from.
  std::error_code failed;
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe", failed).string();
  if (failed || exe.empty() || exe.ends_with(" (deleted)")) return;
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  ::setenv(kSwitch, "1", 1);
  ::setenv(kOwnMarker, kSwitch, 1);
  ::execv(exe.c_str(), argv.data());
  ::unsetenv(kSwitch);
  ::unsetenv(kOwnMarker);
}

void use_system_allocator() {
  if (const char* marker = std::getenv(kOwnMarker)) {
    if (std::string_view(marker) == kSwitch) own_variables().push_back(kSwitch);
    ::unsetenv(kOwnMarker);
    return;
  }
  if (std::getenv(kSwitch)) return;  // the user's own
  start_again_with_system_allocator();
  // Not started again: WebKit's processes still get the switch.
  ::setenv(kSwitch, "1", 1);
  own_variables().push_back(kSwitch);
}

}  // namespace

std::vector<std::string> Shell::own_environment() {
  return own_variables();
}

char** Shell::child_environment() {
  char** env = g_get_environ();
  for (const std::string& name : own_variables()) env = g_environ_unsetenv(env, name.c_str());
  return env;
}

bool Shell::init_toolkit() {
  use_system_allocator();
  load_egl_without_vendors();
  // GDK reads GDK_GL once, while it initialises; a setting of the user's own is left as it is.
  std::optional<ScopedEnv> no_gl;
  if (!std::getenv("GDK_GL")) no_gl.emplace("GDK_GL", "disable");
  return gtk_init_check(nullptr, nullptr);
}

}  // namespace kelvaro::shell
