// Scaling, encoding and the per-monitor capture, through a fake monitor source.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <fstream>
#include <iterator>
#include <map>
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

// The marker segments of a JPEG file up to its first scan, in file order: marker and body (without the length).
std::vector<std::pair<std::uint8_t, std::string>> segments_before_scan(const std::string& bytes) {
  std::vector<std::pair<std::uint8_t, std::string>> out;
  if (bytes.size() < 4 || bytes.substr(0, 2) != "\xFF\xD8") return out;
  std::size_t i = 2;
  while (i + 4 <= bytes.size() && static_cast<std::uint8_t>(bytes[i]) == 0xFF) {
    const auto marker = static_cast<std::uint8_t>(bytes[i + 1]);
    const std::size_t length = static_cast<std::uint8_t>(bytes[i + 2]) * 256u + static_cast<std::uint8_t>(bytes[i + 3]);
    if (length < 2 || i + 2 + length > bytes.size()) break;
    out.emplace_back(marker, bytes.substr(i + 4, length - 2));
    if (marker == 0xDA) break;
    i += 2 + length;
  }
  return out;
}

TEST(Jpeg, TheEncoderWritesBaselineQualityEightyWithFullResolutionChroma) {
  // Quality 80 tables as libjpeg scales the standard ones, natural order.
  const std::array<int, 64> q80_luminance = {6,  4,  4,  6,  10, 16, 20, 24, 5,  5,  6,  8,  10, 23, 24, 22,
                                             6,  5,  6,  10, 16, 23, 28, 22, 6,  7,  9,  12, 20, 35, 32, 25,
                                             7,  9,  15, 22, 27, 44, 41, 31, 10, 14, 22, 26, 32, 42, 45, 37,
                                             20, 26, 31, 35, 41, 48, 48, 40, 29, 37, 38, 39, 45, 40, 41, 40};
  const std::array<int, 64> q80_chrominance = {7,  7,  10, 19, 40, 40, 40, 40, 7,  8,  10, 26, 40, 40, 40, 40,
                                               10, 10, 22, 40, 40, 40, 40, 40, 19, 26, 40, 40, 40, 40, 40, 40,
                                               40, 40, 40, 40, 40, 40, 40, 40, 40, 40, 40, 40, 40, 40, 40, 40,
                                               40, 40, 40, 40, 40, 40, 40, 40, 40, 40, 40, 40, 40, 40, 40, 40};
  // Where each coefficient of a table stored in zig-zag order belongs.
  const std::array<int, 64> natural_of = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                          12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                          35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                          58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
  // Code counts per length of the standard Huffman tables, by class (DC, AC) and table (luminance, chrominance).
  const std::map<int, std::string> standard_bits = {
      {0x00, std::string("\x00\x01\x05\x01\x01\x01\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00", 16)},
      {0x01, std::string("\x00\x03\x01\x01\x01\x01\x01\x01\x01\x01\x01\x00\x00\x00\x00\x00", 16)},
      {0x10, std::string("\x00\x02\x01\x03\x03\x02\x04\x03\x05\x05\x04\x04\x00\x00\x01\x7d", 16)},
      {0x11, std::string("\x00\x02\x01\x02\x04\x04\x03\x04\x07\x05\x04\x04\x00\x01\x02\x77", 16)},
  };

  kelvaro::test::TempDir dir;
  const auto path = dir / "out.jpg";
  const RgbImage image = to_rgb(pattern_frame(37, 21));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const JpegOutcome outcome = encode_jpeg(image, fd, nullptr);
  ::close(fd);
  ASSERT_EQ(outcome.failure, JpegFailure::None) << outcome.error;
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(bytes.substr(bytes.size() - 2), "\xFF\xD9");

  std::vector<std::uint8_t> frames;
  std::map<int, std::array<int, 64>> tables;
  std::map<int, std::string> bits;
  std::string frame;
  bool jfif = false;
  for (const auto& [marker, body] : segments_before_scan(bytes)) {
    if (marker == 0xE0) jfif = jfif || body.starts_with(std::string("JFIF\0", 5));
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      frames.push_back(marker);
      frame = body;
    }
    if (marker == 0xDB) {
      for (std::size_t i = 0; i + 65 <= body.size(); i += 65) {
        ASSERT_EQ(static_cast<std::uint8_t>(body[i]) >> 4, 0) << "8-bit precision";
        auto& table = tables[body[i] & 0x0F];
        for (int k = 0; k < 64; ++k) table[natural_of[k]] = static_cast<std::uint8_t>(body[i + 1 + k]);
      }
    }
    if (marker == 0xC4) {
      for (std::size_t i = 0; i + 17 <= body.size();) {
        const std::string counts = body.substr(i + 1, 16);
        bits[static_cast<std::uint8_t>(body[i])] = counts;
        std::size_t values = 0;
        for (char n : counts) values += static_cast<std::uint8_t>(n);
        i += 17 + values;
      }
    }
  }
  EXPECT_TRUE(jfif);
  EXPECT_EQ(frames, std::vector<std::uint8_t>{0xC0});  // one frame, baseline
  // Precision 8, height, width, three components each sampled 1×1: Y with table 0, Cb and Cr with table 1.
  EXPECT_EQ(frame, std::string("\x08\x00\x15\x00\x25\x03"
                               "\x01\x11\x00"
                               "\x02\x11\x01"
                               "\x03\x11\x01",
                               15));
  ASSERT_EQ(tables.size(), 2u);
  EXPECT_EQ(tables[0], q80_luminance);
  EXPECT_EQ(tables[1], q80_chrominance);
  EXPECT_EQ(bits, standard_bits);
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

// A binary PPM of the test data.
RgbImage read_ppm(const std::string& name) {
  std::ifstream in(std::string(KELVARO_SCREENSHOT_TEST_DATA) + "/" + name, std::ios::binary);
  std::string magic;
  unsigned max = 0;
  RgbImage image;
  in >> magic >> image.width >> image.height >> max;
  in.get();
  image.data.resize(std::size_t(image.width) * image.height * 3);
  in.read(reinterpret_cast<char*>(image.data.data()), std::streamsize(image.data.size()));
  EXPECT_TRUE(magic == "P6" && max == 255 && in) << name;
  return image;
}

Frame frame_of(const RgbImage& image, PixelOrder order) {
  Frame f = Frame::allocate(image.width, image.height, order);
  const int r = order == PixelOrder::RGBA ? 0 : 2;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    for (std::uint32_t x = 0; x < image.width; ++x) {
      const std::uint8_t* s = image.data.data() + (std::size_t(y) * image.width + x) * 3;
      std::uint8_t* d = f.mutable_row(y) + 4 * x;
      d[r] = s[0], d[1] = s[1], d[2 - r] = s[2], d[3] = 255;
    }
  }
  return f;
}

// The reference pictures were made once by ImageMagick 6.9 (Q16), whose Lanczos resize weighs and clips the taps
// at the edges the same way: `convert lanczos_in.ppm -filter Lanczos -resize 40x25! lanczos_40x25.ppm`, and the same
// at 90x57. The input is noise with channel values 48 … 208, so neither pass leaves the byte range.
TEST(Lanczos, MatchesAnIndependentResizeOfAFixedPicture) {
  const RgbImage input = read_ppm("lanczos_in.ppm");
  ASSERT_EQ(input.width, 97u);
  for (const char* name : {"lanczos_40x25.ppm", "lanczos_90x57.ppm"}) {
    const RgbImage expected = read_ppm(name);
    for (PixelOrder order : {PixelOrder::RGBA, PixelOrder::BGRA}) {
      const RgbImage out = resize_lanczos3(frame_of(input, order), expected.width, expected.height);
      ASSERT_EQ(out.data.size(), expected.data.size()) << name;
      int worst = 0;
      for (std::size_t i = 0; i < out.data.size(); ++i)
        worst = std::max(worst, std::abs(out.data[i] - expected.data[i]));
      EXPECT_LE(worst, 1) << name;  // rounding of single against double precision
    }
  }
  // The same size in and out keeps every pixel.
  EXPECT_EQ(resize_lanczos3(frame_of(input, PixelOrder::BGRA), input.width, input.height).data, input.data);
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
