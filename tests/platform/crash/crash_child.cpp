// A child process for the crash tests: sets up crash reporting with the DSN it is given, then dies the way it is
// told to (the tests start it with posix_spawn, never by forking a process that already runs threads).
//   crash_child DSN terminate          — an uncaught exception on a thread
//   crash_child DSN segv PENDING_DIR   — a fatal signal on a thread, once crash reporting is set up (it then writes
//                                        "armed" to stdout) and a line has come on stdin
//   crash_child DSN start PENDING_DIR  — an ordinary start that sends what an earlier crash left; exit 0 when the
//                                        audit line was written
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/base/log.hpp"
#include "platform/crash/crash.hpp"

// Named, and exported from this program, so that the report's stack can show it.
[[gnu::noinline]] void crash_child_worker_throws() {
  throw std::runtime_error("unable to create thread with 8MiB stack");
}

[[gnu::noinline]] int crash_child_raises_segv() {
  const int raised = ::raise(SIGSEGV);
  return raised + 1;  // work after the call keeps this frame on the stack
}

int main(int argc, char** argv) {
  using namespace kelvaro;
  if (argc < 3) return 2;
  log::set_stdout(false);
  const std::string mode = argv[2];
  crash::ClientOptions options{.release = "Kelvaro@1.0.33", .pending_dir = argc > 3 ? argv[3] : ""};
  log::Capture capture;
  auto guard = crash::init(argv[1], options);
  if (!guard) return 3;
  if (mode == "terminate") {
    std::thread([] { crash_child_worker_throws(); }).join();
    return 4;
  }
  if (mode == "segv") {
    (void)::write(1, "armed\n", 6);
    char cue = 0;
    (void)::read(0, &cue, 1);
    std::thread([] { (void)crash_child_raises_segv(); }).join();
    return 4;
  }
  const auto audit = capture.messages("audit");
  guard->reporter()->flush(std::chrono::seconds(2));
  return audit.size() == 1 && audit[0].find(" level=fatal kind=panic") != std::string::npos ? 0 : 5;
}
