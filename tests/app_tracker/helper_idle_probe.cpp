// kelvaro-helper's body with the idle time given in seconds as the only argument, so tests need not wait 30 s.
#include <signal.h>

#include <chrono>
#include <cstdlib>

#include "serve.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  ::signal(SIGPIPE, SIG_IGN);
  kelvaro::helper::ServeOptions options;
  options.idle_exit = std::chrono::seconds(std::atoi(argv[1]));
  return kelvaro::helper::serve(options);
}
