// Switches of the libraries this process loads, from its first instant.
//
// WebKit's allocator reads its switch (Malloc=1: the system allocator in its place) while the libraries initialise,
// before main, and starts its scavenger thread then; a variable set in main reaches only the processes started
// after it. This process used to start itself again with the switch set, which cost some 95 ms of every start.
// Instead the executable answers the libraries' getenv itself: the same lookup as the C library's, except that the
// switch reads as set unless the user's environment names it. An executable's definition comes before the C
// library's for every library it loads, so WebKit sees the switch when it first looks. Only executables that link
// this object get it (the program and the tests that must start as it does); init_toolkit() then sets the switch
// for real, for WebKit's own processes.
//
// GnuTLS is loaded only because libcurl's RTMP and LDAP libraries link it; the program's own TLS goes through
// OpenSSL. Left alone, GnuTLS initialises itself while it loads (its algorithms, the system's priority file) and
// keeps some 0.6 MB of this process resident for nothing. Its switch, GNUTLS_NO_IMPLICIT_INIT=1, read with
// secure_getenv, leaves that to the first library that calls gnutls_global_init(), as both of those do before they
// use it. The switch is answered here rather than set, so WebKit's processes and programs started from here do not
// inherit it.
#include <sys/auxv.h>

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

// The value a switch of this process reads when the environment does not name it.
char* own_switch(const char* name, const char* wanted, char* value) noexcept {
  return name != nullptr && std::strcmp(name, wanted) == 0 ? value : nullptr;
}

}  // namespace

extern "C" {

char* getenv(const char* name) noexcept {
  static char on[] = "1";
  if (char* value = lookup(name)) return value;
  return own_switch(name, "Malloc", on);
}

// As the C library's: nothing at all in a process started with raised privileges.
char* secure_getenv(const char* name) noexcept {
  static char on[] = "1";
  if (::getauxval(AT_SECURE) != 0) return nullptr;
  if (char* value = lookup(name)) return value;
  return own_switch(name, "GNUTLS_NO_IMPLICIT_INIT", on);
}
}
