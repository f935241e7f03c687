// One poll of the activity listener against a private Xvfb: the pointer and keymap queries asked one after the
// other (a round trip each) beside both sent before either reply is read (one round trip). Both sides make the
// same two requests on the same open connection. The time shown is wall time per poll (the latency the listener
// thread sees); the CPU column is this process's CPU time, and "xserver_cpu_us" the X server's CPU time per poll,
// from /proc, so neither figure depends on what else the machine runs.
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>

#include "platform/base/log.hpp"
#include "process_cpu.hpp"
#include "tracker/listener.hpp"
#include "xvfb.hpp"

namespace {

using namespace kelvaro;

test::Xvfb& server() {
  static test::Xvfb x;
  ::setenv("DISPLAY", x.display().c_str(), 1);
  return x;
}

// The X server is this process's child named Xvfb.
int xserver_pid() {
  int found = 0;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      const int pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      const auto close = text.rfind(')');
      if (close == std::string::npos || text.find("(Xvfb)") == std::string::npos) continue;
      std::istringstream rest(text.substr(close + 2));
      char state = 0;
      int ppid = 0;
      rest >> state >> ppid;
      if (ppid == getpid()) found = pid;
    }
    closedir(d);
  }
  return found;
}

template <class Poll>
void run(benchmark::State& state, Poll poll) {
  server();
  const int xserver = xserver_pid();
  auto device = tracker::open_x11_input();
  bool keys = false;
  const double x0 = test::process_cpu_us(xserver);
  for (auto _ : state) {
    keys ^= poll(*device);
    benchmark::DoNotOptimize(keys);
  }
  const double x1 = test::process_cpu_us(xserver);
  state.counters["xserver_cpu_us"] = benchmark::Counter((x1 - x0) / static_cast<double>(state.iterations()));
}

void BM_PollTwoRoundTrips(benchmark::State& state) {
  run(state, [](tracker::InputDevice& d) {
    const auto p = d.read_pointer();
    return d.any_key_down() || p.mask != 0;
  });
}
BENCHMARK(BM_PollTwoRoundTrips)->Unit(benchmark::kMicrosecond)->UseRealTime()->MeasureProcessCPUTime();

void BM_PollPipelined(benchmark::State& state) {
  run(state, [](tracker::InputDevice& d) {
    const auto s = d.read();
    return s.key_down || s.pointer.mask != 0;
  });
}
BENCHMARK(BM_PollPipelined)->Unit(benchmark::kMicrosecond)->UseRealTime()->MeasureProcessCPUTime();

}  // namespace

int main(int argc, char** argv) {
  log::set_stdout(false);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
