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
// Its own switch, Malloc=1, puts the system allocator in its place; the loaded program takes no more memory. In this
// process the executable answers the switch from its first instant (system_allocator.cpp); the web and network
// processes get it in their environment. It also turns off the web process's isolated heaps and Gigacage, which is
// acceptable only because that process shows nothing but this program's own pages: the navigation policy
// (window_signals.cpp) refuses every load of a frame that is not app:// or an inert about: page. Programs this one
// starts (a browser for a link, the program itself after an update) get the environment without the switch.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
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

// The environment of WebKit's web and network processes, which start from this one's. Malloc=1 is WebKit's
// allocator switch. The rest keep the web process's heap small and flat while a hidden page receives its events
// all day: the system allocator there grew a new arena for each thread that allocates (the collector's helpers
// among them) and kept each one's freed memory, so the process takes two arenas, and the collector marks on one
// thread rather than on a helper per core, started at every collection. The pages' code runs in the script
// engine's interpreter, with no compiler of machine code: the optimising tiers, after some twenty minutes of ticks,
// paged in megabytes of the engine's compilers and kept their work (the web process grew 15 to 25 MB in a soak),
// and the first compiler alone keeps some 4.5 MB of the two processes with the main window loaded. The handlers do
// too little for compiled code to buy time: with a hidden page's events sent together once a second, the program's
// CPU while tracking hidden was the same with and without it, and the web process maps no memory that is both
// written and run. The allocator's thresholds are fixed, as this process fixes its own: left alone, the first large
// block freed raises them to its size, and the heap then keeps that much free at its top for good (about 1.5 MB of the
// web process with the main window loaded). The price is a map and an unmap for every block of 256 KiB or more, which a
// page that mostly stays hidden seldom asks for.
constexpr std::pair<const char*, const char*> kWebKitEnvironment[] = {
    {"Malloc", "1"},
    {"MALLOC_ARENA_MAX", "2"},
    {"MALLOC_MMAP_THRESHOLD_", "262144"},
    {"MALLOC_TRIM_THRESHOLD_", "131072"},
    {"JSC_numberOfGCMarkers", "1"},
    {"JSC_useJIT", "false"},
};

// WebKit's UI-process memory-pressure monitor: a thread that reads /proc and the cgroup files every five seconds and,
// when the whole machine runs short, tells the web and network processes to free what they can. It was a fifth of
// what the program cost while idle with every window hidden. The limit the web context gives each of those processes
// (setup_web_context) is not its work: without the monitor the web process kept the same memory and CPU, at that
// limit and at a tenth of it. What goes is a release when other programs fill the machine while ours stay small;
// one hidden page has little to give back then. Only this process reads it; programs started from here do not get it.
constexpr std::pair<const char*, const char*> kUiProcessEnvironment = {"WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1"};

// Sets a variable of the program's own unless the user set it. The environment itself: the program's getenv reads
// Malloc as set when the environment does not name it.
void set_own(const char* name, const char* value) {
  if (g_environ_getenv(environ, name)) return;  // the user's own
  ::setenv(name, value, 1);
  own_variables().push_back(name);
}

void set_webkit_environment() {
  for (const auto& [name, value] : kWebKitEnvironment) set_own(name, value);
  set_own(kUiProcessEnvironment.first, kUiProcessEnvironment.second);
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
  set_webkit_environment();
  load_egl_without_vendors();
  // GDK reads GDK_GL once, while it initialises; a setting of the user's own is left as it is.
  std::optional<ScopedEnv> no_gl;
  if (!std::getenv("GDK_GL")) no_gl.emplace("GDK_GL", "disable");
  return gtk_init_check(nullptr, nullptr);
}

}  // namespace kelvaro::shell
