// The switch of WebKit's allocator, from this process's first instant.
//
// WebKit's allocator reads its switch (Malloc=1: the system allocator in its place) while the libraries initialise,
// before main, and starts its scavenger thread then; a variable set in main reaches only the processes started
// after it. This process used to start itself again with the switch set, which cost some 95 ms of every start.
// Instead the executable answers the libraries' getenv itself: the same lookup as the C library's, except that the
// switch reads as set unless the user's environment names it. An executable's definition comes before the C
// library's for every library it loads, so WebKit sees the switch when it first looks. Only executables that link
// this object get it (the program and the tests that must start as it does); init_toolkit() then sets the switch
// for real, for WebKit's own processes.
#include <cstddef>
#include <cstring>

extern "C" char** environ;

namespace {

char* lookup(const char* name) noexcept {
  if (name == nullptr) return nullptr;
  const std::size_t length = std::strlen(name);
  if (environ != nullptr && length != 0 && std::strchr(name, '=') == nullptr)
    for (char** entry = environ; *entry != nullptr; ++entry)
      if (std::strncmp(*entry, name, length) == 0 && (*entry)[length] == '=') return *entry + length + 1;
  return nullptr;
}

}  // namespace

extern "C" {

char* getenv(const char* name) noexcept {
  static char on[] = "1";
  if (char* value = lookup(name)) return value;
  // The value the switch reads when the environment does not name it.
  return name != nullptr && std::strcmp(name, "Malloc") == 0 ? on : nullptr;
}
}
