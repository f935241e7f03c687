// Scale to 1280 wide with Lanczos3 and encode as JPEG q80 4:4:4, ours in process beside the vips command on the
// same frame. The vips side is skipped when the command is not installed. The vips runs include its process
// start; "vips_startup" measures that start alone (loading a 1×1 image) so it can be taken off.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "screenshot/capture.hpp"

extern char** environ;

namespace ks = kelvaro::screenshot;

namespace {

const std::filesystem::path kWork = std::filesystem::temp_directory_path() / "kelvaro-screenshot-bench";

// A frame that looks like a desktop: flat areas, gradients, text-like noise.
ks::Frame desktop_frame(std::uint32_t w, std::uint32_t h) {
  ks::Frame f = ks::Frame::allocate(w, h, ks::PixelOrder::BGRA);
  std::uint32_t s = 12345;
  for (std::uint32_t y = 0; y < h; ++y) {
    std::uint8_t* row = f.mutable_row(y);
    for (std::uint32_t x = 0; x < w; ++x) {
      s = s * 1664525u + 1013904223u;
      std::uint8_t* p = row + 4 * x;
      const bool text = (y / 16) % 3 == 0 && (x / 8) % 5 != 0;
      const std::uint8_t noise = text ? static_cast<std::uint8_t>(s >> 24) : 0;
      p[0] = static_cast<std::uint8_t>((x * 200) / w + noise / 4);
      p[1] = static_cast<std::uint8_t>((y * 180) / h + noise / 3);
      p[2] = static_cast<std::uint8_t>(text ? 255 - noise : 40);
      p[3] = 255;
    }
  }
  return f;
}

bool have_vips() {
  return std::system("command -v vips >/dev/null 2>&1") == 0;
}

int run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The same frame as a vips image file (written once per size through a PPM).
std::string vips_input(const ks::Frame& f) {
  std::filesystem::create_directories(kWork);
  const std::string stem = (kWork / ("frame_" + std::to_string(f.width) + "x" + std::to_string(f.height))).string();
  if (!std::filesystem::exists(stem + ".v")) {
    const ks::RgbImage rgb = ks::to_rgb(f);
    std::ofstream ppm(stem + ".ppm", std::ios::binary);
    ppm << "P6\n" << f.width << " " << f.height << "\n255\n";
    ppm.write(reinterpret_cast<const char*>(rgb.data.data()), static_cast<std::streamsize>(rgb.data.size()));
    ppm.close();
    run({"vips", "copy", stem + ".ppm", stem + ".v"});
  }
  return stem + ".v";
}

void BM_Ours(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0));
  const auto h = static_cast<std::uint32_t>(state.range(1));
  const ks::Frame frame = desktop_frame(w, h);
  std::filesystem::create_directories(kWork);
  const std::string out = (kWork / "ours.jpg").string();
  const ks::WriteFn write_fn;
  for (auto _ : state) {
    const ks::Size size = ks::target_size(w, h);
    const ks::RgbImage rgb = ks::resize_lanczos3(frame, size.width, size.height);
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const ks::JpegOutcome r = ks::encode_jpeg(rgb, fd, write_fn);
    ::close(fd);
    if (r.failure != ks::JpegFailure::None) state.SkipWithError(r.error.c_str());
  }
}

void vips_bench(benchmark::State& state, bool pure_lanczos) {
  if (!have_vips()) {
    state.SkipWithError("vips not installed");
    return;
  }
  const auto w = static_cast<std::uint32_t>(state.range(0));
  const auto h = static_cast<std::uint32_t>(state.range(1));
  const std::string in = vips_input(desktop_frame(w, h));
  const std::string out = (kWork / "vips.jpg").string() + "[Q=80,subsample-mode=off,strip]";
  const ks::Size size = ks::target_size(w, h);
  std::vector<std::string> argv;
  if (pure_lanczos) {
    // Lanczos3 over the whole shrink, as ours does (no box pre-shrink).
    argv = {"vips",     "resize",   in,      out, std::to_string(static_cast<double>(size.width) / w),
            "--kernel", "lanczos3", "--gap", "0"};
  } else {
    argv = {"vips", "thumbnail", in, out, std::to_string(size.width)};
  }
  for (auto _ : state) {
    if (run(argv) != 0) state.SkipWithError("vips failed");
  }
}

void BM_VipsThumbnail(benchmark::State& state) {
  vips_bench(state, false);
}
void BM_VipsResizeLanczos3(benchmark::State& state) {
  vips_bench(state, true);
}

void BM_VipsStartup(benchmark::State& state) {
  if (!have_vips()) {
    state.SkipWithError("vips not installed");
    return;
  }
  const std::string tiny = vips_input(desktop_frame(1, 1));
  const std::string out = (kWork / "tiny.jpg").string() + "[Q=80]";
  for (auto _ : state) run({"vips", "thumbnail", tiny, out, "1"});
}

}  // namespace

BENCHMARK(BM_Ours)->Args({3840, 2160})->Args({1920, 1080})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VipsThumbnail)->Args({3840, 2160})->Args({1920, 1080})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VipsResizeLanczos3)->Args({3840, 2160})->Args({1920, 1080})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VipsStartup)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
