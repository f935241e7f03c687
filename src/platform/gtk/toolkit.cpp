// GTK for a UI process that never draws with GL.
//
// The pages are drawn by the web process into shared memory and the UI process only copies them to its windows, so
// the UI process has no use for GL. Left alone it loads Mesa twice over: GTK's X11 back end asks GLX for its visuals
// while opening the display, and WebKit asks EGL whether DMA-BUF buffers could be shared. Either one maps Mesa's
// driver and LLVM, some 25 MB resident in a process that never renders a triangle. The web process keeps its GL: its
// compositor needs an EGL display, and it inherits the environment unchanged.
#include <dlfcn.h>

#include <cstdlib>
#include <optional>
#include <string>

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

}  // namespace

bool Shell::init_toolkit() {
  load_egl_without_vendors();
  // GDK reads GDK_GL once, while it initialises; a setting of the user's own is left as it is.
  std::optional<ScopedEnv> no_gl;
  if (!std::getenv("GDK_GL")) no_gl.emplace("GDK_GL", "disable");
  return gtk_init_check(nullptr, nullptr);
}

}  // namespace kelvaro::shell
