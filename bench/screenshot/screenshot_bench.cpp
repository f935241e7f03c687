// Scale to 1280 wide with Lanczos3 and encode as JPEG q80 4:4:4: ours beside libvips' C library, in this one
// process, on the same decoded frame in memory (four bytes a pixel, blue first, as a capture delivers it). Each
// iteration on either side turns that frame into RGB, scales it and writes the JPEG file; libvips is started once
// in main and its operation cache is off, so neither side's start-up nor a cached result is timed.
//
// libvips runs through its thumbnail call (its own shrink strategy, Lanczos3 kernel) and through a plain Lanczos3
// resize over the whole shrink, as ours does. It takes its worker count once per process, so the single-threaded
// and the threaded figures are two runs: VIPS_CONCURRENCY=1 for one worker, unset for its default (one per core);
// the "threads" counter shows which. The time shown is wall time; the CPU column is the process's CPU time (all
// threads), so the threaded figures show what their speed costs. Wall times mean something on an idle machine only.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "screenshot/capture.hpp"

#if KELVARO_BENCH_VIPS
#include <vips/vips.h>
#endif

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
BENCHMARK(BM_Ours)
    ->Args({3840, 2160})
    ->Args({1920, 1080})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

#if KELVARO_BENCH_VIPS

enum class VipsWay { Thumbnail, Lanczos3 };

// One iteration's work on the libvips side: the frame's bytes as an image (no copy), blue-first to RGB, scaled,
// saved. Returns false when libvips reports an error.
bool vips_scale_and_save(const ks::Frame& frame, ks::Size size, VipsWay way, const std::string& out) {
  // The bench's frames are packed (stride = width × 4), as libvips wants memory.
  VipsImage* in =
      vips_image_new_from_memory(frame.pixels.get(), frame.stride * frame.height, static_cast<int>(frame.width),
                                 static_cast<int>(frame.height), 4, VIPS_FORMAT_UCHAR);
  if (!in) return false;
  VipsImage* bands[3] = {};
  VipsImage* rgb = nullptr;
  VipsImage* srgb = nullptr;
  VipsImage* scaled = nullptr;
  bool ok = vips_extract_band(in, &bands[0], 2, nullptr) == 0 && vips_extract_band(in, &bands[1], 1, nullptr) == 0 &&
            vips_extract_band(in, &bands[2], 0, nullptr) == 0 && vips_bandjoin(bands, &rgb, 3, nullptr) == 0 &&
            vips_copy(rgb, &srgb, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr) == 0;
  if (ok && way == VipsWay::Thumbnail) {
    ok = vips_thumbnail_image(srgb, &scaled, static_cast<int>(size.width), "height", static_cast<int>(size.height),
                              "size", VIPS_SIZE_FORCE, nullptr) == 0;
  } else if (ok) {
    ok = vips_resize(srgb, &scaled, static_cast<double>(size.width) / frame.width, "vscale",
                     static_cast<double>(size.height) / frame.height, "kernel", VIPS_KERNEL_LANCZOS3, "gap", 0.0,
                     nullptr) == 0;
  }
  if (ok) {
    ok = vips_jpegsave(scaled, out.c_str(), "Q", 80, "subsample_mode", VIPS_FOREIGN_SUBSAMPLE_OFF, "strip", TRUE,
                       nullptr) == 0;
  }
  for (VipsImage* image : {in, bands[0], bands[1], bands[2], rgb, srgb, scaled})
    if (image) g_object_unref(image);
  return ok;
}

void vips_bench(benchmark::State& state, VipsWay way) {
  const auto w = static_cast<std::uint32_t>(state.range(0));
  const auto h = static_cast<std::uint32_t>(state.range(1));
  const ks::Frame frame = desktop_frame(w, h);
  const ks::Size size = ks::target_size(w, h);
  std::filesystem::create_directories(kWork);
  const std::string out = (kWork / "vips.jpg").string();
  for (auto _ : state) {
    if (!vips_scale_and_save(frame, size, way, out)) {
      state.SkipWithError(vips_error_buffer());
      vips_error_clear();
      return;
    }
  }
  state.counters["threads"] = vips_concurrency_get();
}

void BM_VipsThumbnail(benchmark::State& s) {
  vips_bench(s, VipsWay::Thumbnail);
}
void BM_VipsLanczos3(benchmark::State& s) {
  vips_bench(s, VipsWay::Lanczos3);
}
BENCHMARK(BM_VipsThumbnail)
    ->Args({3840, 2160})
    ->Args({1920, 1080})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();
BENCHMARK(BM_VipsLanczos3)
    ->Args({3840, 2160})
    ->Args({1920, 1080})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

#endif

}  // namespace

int main(int argc, char** argv) {
#if KELVARO_BENCH_VIPS
  if (VIPS_INIT(argv[0]) != 0) return 1;
  vips_cache_set_max(0);  // every iteration computes its image afresh
#endif
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
#if KELVARO_BENCH_VIPS
  vips_shutdown();
#endif
  return 0;
}
