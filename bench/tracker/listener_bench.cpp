// One poll of the activity listener against a private Xvfb: the pointer and keymap queries asked one after the
// other (a round trip each) beside both sent before either reply is read (one round trip). Both sides make the
// same two requests on the same open connection. The time shown is wall time per poll (the latency the listener
// thread sees); the CPU column is this process's CPU time, and "xserver_cpu_us" the X server's CPU time per poll,
// from /proc, so neither figure depends on what else the machine runs.
//
// Those polls run back to back, with every cache warm. The listener itself polls every 100 ms while tracking, and
// each poll then also pays for the thread's wake-up. BM_ListenerPaced runs the listener's own loop at that pace on
// its own thread: with a device that answers at once without the display, with the X device read when the thread
// wakes, and with the X device as the program uses it (asked before the sleep, its replies taken on waking). The
// counters give the listener thread's CPU time and its voluntary context switches per poll, so the difference to
// the first is what the X queries cost in the program and the rest is the price of waking up ten times a second.
// Its last row is the X device as the program uses it, which waits for input between polls when the last sample
// showed nothing held: with no input coming it polls once per quiet limit, so its figures per second (the listener
// thread's and the X server's CPU, the thread's wake-ups) are the ones to set beside the rows above.
#include <dirent.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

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

// Counts the polls of the device it wraps; without one, it answers at once (the pointer still, no key down). Unless
// `ahead`, it asks nothing before the listener sleeps and reads the whole sample when the listener wakes. Unless
// `waits`, it never waits for input.
class CountingDevice final : public tracker::InputDevice {
 public:
  CountingDevice(std::unique_ptr<tracker::InputDevice> inner, bool ahead, bool waits, std::atomic<long>& polls)
      : inner_(std::move(inner)), ahead_(ahead), waits_(waits), polls_(polls) {}
  tracker::PointerState read_pointer() override { return inner_ ? inner_->read_pointer() : tracker::PointerState{}; }
  bool any_key_down() override { return inner_ && inner_->any_key_down(); }
  tracker::InputSample read() override {
    polls_.fetch_add(1, std::memory_order_relaxed);
    return inner_ ? inner_->read() : tracker::InputSample{};
  }
  void request() override {
    if (inner_ && ahead_) inner_->request();
  }
  tracker::InputSample collect() override {
    if (!inner_ || !ahead_) return read();
    polls_.fetch_add(1, std::memory_order_relaxed);
    return inner_->collect();
  }
  tracker::InputWake wait_for_input(std::chrono::milliseconds limit, const std::stop_token& stop) override {
    return inner_ && waits_ ? inner_->wait_for_input(limit, stop) : tracker::InputWake::queued;
  }

 private:
  std::unique_ptr<tracker::InputDevice> inner_;
  bool ahead_;
  bool waits_;
  std::atomic<long>& polls_;
};

double thread_cpu_us(pthread_t thread) {
  clockid_t clock{};
  timespec t{};
  if (pthread_getcpuclockid(thread, &clock) != 0 || clock_gettime(clock, &t) != 0) return 0;
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

long voluntary_switches(pid_t tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::atol(line.c_str() + 24);
  }
  return 0;
}

// Each iteration is one fast-poll interval of the listener thread. state.range(0): 0 answers without the display,
// 1 reads the display when the listener wakes, 2 asks it before the listener sleeps and takes the replies on waking,
// 3 also waits for input while nothing is held (the program's device). No input comes.
void BM_ListenerPaced(benchmark::State& state) {
  server();
  const int xserver = xserver_pid();
  const bool x11 = state.range(0) != 0;
  const bool ahead = state.range(0) >= 2;
  const bool waits = state.range(0) == 3;
  std::atomic<long> polls{0};
  std::atomic<pid_t> tid{0};
  models::ActivityState activity;
  activity.fast_poll->store(true);
  tracker::ListenerEnv env;
  env.open_device = [&]() -> std::unique_ptr<tracker::InputDevice> {
    tid.store(static_cast<pid_t>(::gettid()));
    return std::make_unique<CountingDevice>(x11 ? tracker::open_x11_input() : nullptr, ahead, waits, polls);
  };
  std::jthread listener([&](std::stop_token stop) { tracker::run_listener(env, activity, std::move(stop)); });
  while (polls.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(10));  // connected and settled

  const long p0 = polls.load();
  const double c0 = thread_cpu_us(listener.native_handle());
  const long s0 = voluntary_switches(tid.load());
  const double x0 = test::process_cpu_us(xserver);
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) std::this_thread::sleep_for(env.fast_interval);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const long n = polls.load() - p0;
  const double c1 = thread_cpu_us(listener.native_handle());
  const long s1 = voluntary_switches(tid.load());
  const double x1 = test::process_cpu_us(xserver);
  listener.request_stop();
  listener.join();
  state.counters["polls"] = static_cast<double>(n);
  state.counters["listener_cpu_us_per_poll"] = n > 0 ? (c1 - c0) / static_cast<double>(n) : 0;
  state.counters["switches_per_poll"] = n > 0 ? static_cast<double>(s1 - s0) / static_cast<double>(n) : 0;
  state.counters["listener_cpu_us_per_s"] = (c1 - c0) / secs;
  state.counters["switches_per_s"] = static_cast<double>(s1 - s0) / secs;
  state.counters["xserver_cpu_us_per_s"] = x11 ? (x1 - x0) / secs : 0;
}
BENCHMARK(BM_ListenerPaced)
    ->ArgName("x11")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Iterations(300)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  log::set_stdout(false);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
