// Run: build/bench/app_tracker/app_tracker_bench (starts its own Xvfb). The same foreground-window query, through
// kelvaro-helper (a request line out, the answer line back) and in this process, each on an X connection opened
// before the timed loop. Time is wall time per sample; the CPU column is this process's CPU time (all threads) and
// "helper_cpu_us" the helper's own, per sample, from /proc, so that on a busy machine the sum of the two against
// the in-process CPU time still compares the work. Reports the helper's peak RSS as a counter.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>
#include <xcb/xcb.h>

#include "app_tracker/helper_source.hpp"
#include "app_tracker/os_sampler.hpp"
#include "platform/base/log.hpp"
#include "process_cpu.hpp"
#include "xvfb.hpp"

namespace {

using namespace kelvaro;

// One X server with one active window for the whole run.
struct Desktop {
  Desktop() {
    ::setenv("DISPLAY", server.display().c_str(), 1);
    c = xcb_connect(nullptr, nullptr);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const xcb_window_t w = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, root, 0, 0, 200, 100, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_map_window(c, w);
    const std::string_view cls("editor\0Editor\0", 14);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, cls.size(), cls.data());
    const std::string title = "main.cpp — project";
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, title.size(),
                        title.data());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, root, atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 32, 1, &w);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  }
  ~Desktop() { xcb_disconnect(c); }
  xcb_atom_t atom(const char* name) {
    auto* r =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = r->atom;
    std::free(r);
    return a;
  }
  test::Xvfb server;
  xcb_connection_t* c = nullptr;
};

Desktop& desktop() {
  static Desktop d;
  return d;
}

long peak_rss_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

void BM_HelperRoundTrip(benchmark::State& state) {
  desktop();
  app_tracker::HelperSampleSource source({KELVARO_HELPER_PATH, SystemClock::shared(), [](const std::string&) {}});
  if (!source.sample()) {  // starts the helper outside the timed loop
    state.SkipWithError("helper sample failed");
    return;
  }
  const double helper0 = test::process_cpu_us(*source.pid());
  for (auto _ : state) {
    auto r = source.sample();
    if (!r) {
      state.SkipWithError("helper sample failed");
      return;
    }
    benchmark::DoNotOptimize(r);
  }
  state.counters["helper_cpu_us"] =
      (test::process_cpu_us(*source.pid()) - helper0) / static_cast<double>(state.iterations());
  state.counters["helper_peak_rss_kb"] = static_cast<double>(peak_rss_kb(*source.pid()));
}
BENCHMARK(BM_HelperRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime()->MeasureProcessCPUTime();

void BM_InProcessSample(benchmark::State& state) {
  desktop();
  app_tracker::RealSampleSource source;
  for (auto _ : state) {
    auto r = source.sample();
    if (!r) {
      state.SkipWithError("in-process sample failed");
      return;
    }
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_InProcessSample)->Unit(benchmark::kMicrosecond)->UseRealTime()->MeasureProcessCPUTime();

}  // namespace

int main(int argc, char** argv) {
  log::set_stdout(false);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
