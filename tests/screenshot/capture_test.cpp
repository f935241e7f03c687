// Scaling, encoding and the per-monitor capture, through a fake monitor source.
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "fakes.hpp"
#include "jpeg_probe.hpp"
#include "platform/base/log.hpp"
#include "screenshot/capture.hpp"
#include "test_support.hpp"

namespace kelvaro::screenshot {
namespace {

using test::probe_jpeg;

// A frame with enough detail that its JPEG is well above the blank-frame size.
Frame pattern_frame(std::uint32_t w, std::uint32_t h, PixelOrder order = PixelOrder::RGBA, std::uint32_t seed = 1) {
  Frame f = Frame::allocate(w, h, order);
  std::uint32_t s = seed;
  for (std::uint32_t y = 0; y < h; ++y) {
    std::uint8_t* row = f.mutable_row(y);
    for (std::uint32_t x = 0; x < w; ++x) {
      s = s * 1664525u + 1013904223u;
      row[4 * x + 0] = static_cast<std::uint8_t>((x * 255) / w);
      row[4 * x + 1] = static_cast<std::uint8_t>((y * 255) / h);
      row[4 * x + 2] = static_cast<std::uint8_t>(s >> 24);
      row[4 * x + 3] = 255;
    }
  }
  return f;
}

struct FakeMonitor {
  std::uint32_t width;
  std::uint32_t height;
  std::string error;  // non-empty: the capture fails with this text
};

class FakeSource final : public MonitorSource {
 public:
  FakeSource(std::vector<FakeMonitor> monitors, std::string list_error)
      : monitors_(std::move(monitors)), list_error_(std::move(list_error)) {}
  Result<std::vector<MonitorInfo>> monitors() override {
    if (!list_error_.empty()) return fail(list_error_);
    std::vector<MonitorInfo> out;
    for (const auto& m : monitors_) out.push_back({"fake", 0, 0, m.width, m.height});
    return out;
  }
  Result<Frame> capture(std::size_t index) override {
    const auto& m = monitors_.at(index);
    if (!m.error.empty()) return fail(m.error);
    return pattern_frame(m.width, m.height, PixelOrder::BGRA, static_cast<std::uint32_t>(index) + 7);
  }

 private:
  std::vector<FakeMonitor> monitors_;
  std::string list_error_;
};

using Reports = test::RecordingReporter;

CaptureDeps fake_deps(std::vector<FakeMonitor> monitors, std::shared_ptr<Reports>& reports,
                      std::string list_error = "") {
  reports = std::make_shared<Reports>();
  CaptureDeps deps;
  deps.open_source = [monitors, list_error]() -> Result<std::unique_ptr<MonitorSource>> {
    return std::unique_ptr<MonitorSource>(std::make_unique<FakeSource>(monitors, list_error));
  };
  deps.reporter = reports;
  return deps;
}

std::vector<std::string> warnings(const log::Capture& logs) {
  std::vector<std::string> out;
  for (const auto& r : logs.records()) {
    if (r.level == log::Level::Warn) out.push_back(r.message);
  }
  return out;
}

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(TargetSize, ScalesOnlyWiderThan1280WithRoundedHeight) {
  struct Case {
    std::uint32_t w, h, ew, eh;
  } cases[] = {
      {3840, 2160, 1280, 720}, {1920, 1200, 1280, 800},     {2560, 1080, 1280, 540}, {3440, 1440, 1280, 536},
      {1366, 768, 1280, 720},  {1280, 1024, 1280, 1024},    {1024, 768, 1024, 768},  {1281, 1, 1280, 1},
      {1920, 1080, 1280, 720}, {1281, 100000, 1280, 99922},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(target_size(c.w, c.h), (Size{c.ew, c.eh})) << c.w << "x" << c.h;
  }
}

TEST(TransientCaptureError, MatchesKnownTextsInAnyCase) {
  struct Case {
    const char* text;
    bool transient;
  } cases[] = {
      {"Get RGBA Data Failed", true}, {"GET RGBA DATA FAILED: busy", true}, {"hresult 0x887A0026", true},
      {"code 0x80070005", true},      {"X11 GetImage failed", false},       {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_transient_capture_error(c.text), c.transient) << c.text;
}

TEST(FileName, TimeMonitorAndFourLowerCaseCharacters) {
  std::mt19937_64 rng(42);
  const UtcTime t = UtcTime{} + std::chrono::seconds(1'767'268'805);  // 2026-01-01T12:00:05Z
  const std::regex shape(R"(screenshot_20260101_120005_m3_[a-z0-9]{4}\.jpg)");
  std::set<std::string> endings;
  for (int i = 0; i < 50; ++i) {
    const std::string name = screenshot_file_name(t, 3, rng);
    EXPECT_TRUE(std::regex_match(name, shape)) << name;
    endings.insert(name.substr(name.size() - 8, 4));
  }
  EXPECT_GT(endings.size(), 40u);
}

TEST(Jpeg, QualityEightyTableEntries) {
  EXPECT_EQ(quality80_entry(16), 6);   // (16*40+50)/100
  EXPECT_EQ(quality80_entry(1), 1);    // clamped up from 0
  EXPECT_EQ(quality80_entry(99), 40);  // (3960+50)/100
  EXPECT_EQ(quality80_entry(1000), 255);
}

TEST(Capture, WritesOneOwnerOnlyBaseline444FilePerMonitor) {
  kelvaro::test::TempDir dir;
  std::shared_ptr<Reports> reports;
  log::Capture logs;
  const auto results =
      capture_all(dir.path(), fake_deps({{3840, 2160, ""}, {1366, 768, ""}, {1024, 768, ""}}, reports));
  ASSERT_EQ(results.size(), 3u);
  const unsigned expect[][2] = {{1280, 720}, {1280, 720}, {1024, 768}};
  for (std::size_t i = 0; i < results.size(); ++i) {
    ASSERT_TRUE(results[i].has_value()) << results[i].error().message;
    const auto& path = *results[i];
    EXPECT_EQ(path.parent_path(), dir.path());
    EXPECT_NE(path.filename().string().find("_m" + std::to_string(i) + "_"), std::string::npos);
    EXPECT_EQ(mode_of(path), 0600u);
    auto info = probe_jpeg(path);
    ASSERT_TRUE(info) << path;
    EXPECT_EQ(info->width, expect[i][0]);
    EXPECT_EQ(info->height, expect[i][1]);
    EXPECT_EQ(info->components, 3);
    EXPECT_FALSE(info->progressive);
    EXPECT_FALSE(info->arithmetic);
    EXPECT_TRUE(info->jfif);
    EXPECT_EQ(info->sampling, (std::vector<std::pair<int, int>>{{1, 1}, {1, 1}, {1, 1}}));
    for (int k = 0; k < 64; ++k) {
      EXPECT_EQ(info->quant[0][k], std::clamp((test::kStdLuminance[k] * 40 + 50) / 100, 1, 255)) << k;
      EXPECT_EQ(info->quant[1][k], std::clamp((test::kStdChrominance[k] * 40 + 50) / 100, 1, 255)) << k;
    }
    const std::array<std::uint8_t, 17> std_dc_bits = {0, 0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(info->dc_luma_bits, std_dc_bits);
    EXPECT_GT(std::filesystem::file_size(path), 1024u);
  }
  EXPECT_NE(results[0]->filename(), results[1]->filename());
  EXPECT_TRUE(reports->texts().empty());
  EXPECT_TRUE(warnings(logs).empty());
}

TEST(Capture, MonitorListProblemsGiveOneError) {
  struct Case {
    std::vector<FakeMonitor> monitors;
    std::string list_error;
    std::string expect_error;
    bool warned;
    bool reported;
  } cases[] = {
      {{}, "", "No usable monitor found", true, false},
      {{}, "Get RGBA data failed", "Get RGBA data failed", true, false},
      {{}, "cannot open X11 display", "cannot open X11 display", false, true},
  };
  for (const auto& c : cases) {
    kelvaro::test::TempDir dir;
    std::shared_ptr<Reports> reports;
    log::Capture logs;
    const auto results = capture_all(dir.path(), fake_deps(c.monitors, reports, c.list_error));
    ASSERT_EQ(results.size(), 1u);
    ASSERT_FALSE(results[0].has_value());
    EXPECT_EQ(results[0].error().message, c.expect_error);
    EXPECT_EQ(warnings(logs).size(), c.warned ? 1u : 0u) << c.expect_error;
    ASSERT_EQ(reports->texts().size(), c.reported ? 1u : 0u) << c.expect_error;
    if (c.reported) {
      EXPECT_NE(reports->texts()[0].find(c.list_error), std::string::npos);
    }
  }
}

TEST(Capture, OneFailedMonitorDoesNotStopTheOthers) {
  struct Case {
    std::string error;
    bool transient;
  } cases[] = {{"GET RGBA DATA FAILED", true}, {"X11 GetImage failed (error code 8)", false}};
  for (const auto& c : cases) {
    kelvaro::test::TempDir dir;
    std::shared_ptr<Reports> reports;
    log::Capture logs;
    const auto results = capture_all(dir.path(), fake_deps({{1920, 1080, c.error}, {800, 600, ""}}, reports));
    ASSERT_EQ(results.size(), 2u);
    ASSERT_FALSE(results[0].has_value());
    EXPECT_EQ(results[0].error().message, c.error);
    EXPECT_TRUE(results[1].has_value());
    if (c.transient) {
      ASSERT_EQ(warnings(logs).size(), 1u);
      EXPECT_EQ(warnings(logs)[0], "[screenshot] transient capture failure (monitor 0, skipped): " + c.error);
      EXPECT_TRUE(reports->texts().empty());
    } else {
      EXPECT_TRUE(warnings(logs).empty());
      ASSERT_EQ(reports->texts().size(), 1u);
      EXPECT_NE(reports->texts()[0].find("monitor 0"), std::string::npos);
      EXPECT_NE(reports->texts()[0].find(c.error), std::string::npos);
    }
  }
}

TEST(Capture, WriteFailuresRemoveThePartialFile) {
  // `fail_when` picks the write that fails: the first full buffer (while encoding) or the last short one (the flush).
  struct Case {
    const char* name;
    int err;
    bool fail_full_buffers;
    const char* prefix;
    bool disk_full;
  } cases[] = {
      {"disk full while encoding", ENOSPC, true, "Failed to encode screenshot as JPEG: ", true},
      {"disk full at the flush", ENOSPC, false, "Failed to flush screenshot file \"", true},
      {"quota while encoding", EDQUOT, true, "Failed to encode screenshot as JPEG: ", false},
      {"I/O error at the flush", EIO, false, "Failed to flush screenshot file \"", false},
  };
  for (const auto& c : cases) {
    kelvaro::test::TempDir dir;
    std::shared_ptr<Reports> reports;
    log::Capture logs;
    CaptureDeps deps = fake_deps({{1920, 1080, ""}}, reports);
    deps.write = [c](int fd, const void* data, std::size_t size) -> ssize_t {
      if ((size == 8192) == c.fail_full_buffers) {
        errno = c.err;
        return -1;
      }
      return ::write(fd, data, size);
    };
    const auto results = capture_all(dir.path(), deps);
    ASSERT_EQ(results.size(), 1u) << c.name;
    ASSERT_FALSE(results[0].has_value()) << c.name;
    const std::string& m = results[0].error().message;
    EXPECT_EQ(m.rfind(c.prefix, 0), 0u) << m;
    EXPECT_NE(m.find("(os error " + std::to_string(c.err) + ")"), std::string::npos) << m;
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << c.name;
    if (c.disk_full) {
      EXPECT_EQ(warnings(logs),
                std::vector<std::string>{"[screenshot] transient I/O failure (disk full?), skipped: " + m});
      EXPECT_TRUE(reports->texts().empty()) << c.name;
    } else {
      EXPECT_TRUE(warnings(logs).empty()) << c.name;
      EXPECT_EQ(reports->texts(), std::vector<std::string>{m}) << c.name;
    }
  }
}

TEST(Capture, FileThatCannotBeCreatedIsAnErrorWithoutReport) {
  kelvaro::test::TempDir dir;
  std::shared_ptr<Reports> reports;
  const auto results = capture_all(dir / "missing", fake_deps({{640, 480, ""}}, reports));
  ASSERT_EQ(results.size(), 1u);
  ASSERT_FALSE(results[0].has_value());
  EXPECT_EQ(results[0].error().message.rfind("Failed to create screenshot file \"" + (dir / "missing").string(), 0), 0u)
      << results[0].error().message;
  EXPECT_NE(results[0].error().message.find("No such file or directory (os error 2)"), std::string::npos);
  EXPECT_TRUE(reports->texts().empty());
}

// A plain two-pass Lanczos3 in double precision, written for clarity, to check the optimised resampler against.
std::vector<double> reference_axis(std::uint32_t in, std::uint32_t out, std::uint32_t o, std::int64_t& left) {
  const double ratio = double(in) / out, sratio = std::max(1.0, ratio), support = 3 * sratio;
  const double center = (o + 0.5) * ratio;
  left = std::clamp<std::int64_t>(std::int64_t(std::floor(center - support)), 0, in - 1);
  const std::int64_t right = std::clamp<std::int64_t>(std::int64_t(std::ceil(center + support)), left + 1, in);
  auto sinc = [](double x) { return x == 0 ? 1.0 : std::sin(M_PI * x) / (M_PI * x); };
  std::vector<double> w;
  double sum = 0;
  for (std::int64_t i = left; i < right; ++i) {
    const double x = (i - (center - 0.5)) / sratio;
    w.push_back(std::fabs(x) < 3 ? sinc(x) * sinc(x / 3) : 0);
    sum += w.back();
  }
  for (double& v : w) v /= sum;
  return w;
}

TEST(Lanczos, MatchesAPlainTwoPassResize) {
  struct Case {
    std::uint32_t w, h, ow, oh;
    PixelOrder order;
  } cases[] = {
      {301, 203, 128, 86, PixelOrder::RGBA}, {97, 61, 90, 57, PixelOrder::BGRA}, {40, 30, 40, 30, PixelOrder::RGBA}};
  for (const auto& c : cases) {
    const Frame f = pattern_frame(c.w, c.h, c.order, 3);
    const RgbImage out = resize_lanczos3(f, c.ow, c.oh);
    ASSERT_EQ(out.data.size(), std::size_t(c.ow) * c.oh * 3);
    // Vertical pass.
    std::vector<double> mid(std::size_t(c.w) * c.oh * 4);
    for (std::uint32_t y = 0; y < c.oh; ++y) {
      std::int64_t top = 0;
      const auto w = reference_axis(c.h, c.oh, y, top);
      for (std::uint32_t x = 0; x < c.w * 4; ++x) {
        double s = 0;
        for (std::size_t k = 0; k < w.size(); ++k) s += w[k] * f.row(std::uint32_t(top + k))[x];
        mid[std::size_t(y) * c.w * 4 + x] = s;
      }
    }
    int worst = 0;
    const int r = c.order == PixelOrder::RGBA ? 0 : 2;
    for (std::uint32_t y = 0; y < c.oh; ++y) {
      for (std::uint32_t x = 0; x < c.ow; ++x) {
        std::int64_t left = 0;
        const auto w = reference_axis(c.w, c.ow, x, left);
        const int channel_of[3] = {r, 1, 2 - r};
        for (int ch = 0; ch < 3; ++ch) {
          double s = 0;
          for (std::size_t k = 0; k < w.size(); ++k)
            s += w[k] * mid[std::size_t(y) * c.w * 4 + (left + k) * 4 + channel_of[ch]];
          const int expect = int(std::clamp(std::round(s), 0.0, 255.0));
          worst = std::max(worst, std::abs(expect - out.data[(std::size_t(y) * c.ow + x) * 3 + ch]));
        }
      }
    }
    EXPECT_LE(worst, 1) << c.w << "x" << c.h;
  }
}

TEST(Lanczos, FlatColourStaysFlat) {
  Frame f = Frame::allocate(2000, 1000, PixelOrder::BGRA);
  for (std::uint32_t y = 0; y < f.height; ++y) {
    for (std::uint32_t x = 0; x < f.width; ++x) {
      std::uint8_t* p = f.mutable_row(y) + 4 * x;
      p[0] = 10, p[1] = 128, p[2] = 250, p[3] = 0;
    }
  }
  const RgbImage out = resize_lanczos3(f, 1280, 640);
  for (std::size_t i = 0; i < out.data.size(); i += 3) {
    ASSERT_EQ(out.data[i], 250);
    ASSERT_EQ(out.data[i + 1], 128);
    ASSERT_EQ(out.data[i + 2], 10);
  }
}

}  // namespace
}  // namespace kelvaro::screenshot
