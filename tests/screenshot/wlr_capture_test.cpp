// The wlr-screencopy source against a real compositor: sway on its headless backend (pixman renderer, no input
// devices, its own runtime directory) shows a known picture through swaybg, and the source must return it pixel for
// pixel. A second sway nested in the first (its outputs are windows of the first) has an output that goes away.
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "screenshot/capture.hpp"
#include "sway.hpp"
#include "test_support.hpp"

namespace kelvaro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::Sway;
bool as_root() {
  return test::running_as_root();
}

struct Rgb {
  std::uint8_t r, g, b;
  bool operator==(const Rgb&) const = default;
};

std::string text_of(const Rgb& c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", c.r, c.g, c.b);
  return buf;
}

// A picture of four quadrants of different colours: it shows the channel order and both flips.
constexpr std::uint32_t kWidth = 320, kHeight = 240;
Rgb quadrant(std::uint32_t x, std::uint32_t y) {
  const bool right = x >= kWidth / 2, bottom = y >= kHeight / 2;
  if (!bottom) return right ? Rgb{0x20, 0xb0, 0x40} : Rgb{0xd0, 0x30, 0x20};
  return right ? Rgb{0xf0, 0xe0, 0x10} : Rgb{0x20, 0x40, 0xc0};
}

void write_png(const fs::path& path) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, f);
  png_set_IHDR(png, info, kWidth, kHeight, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<std::uint8_t> row(kWidth * 3);
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      const Rgb c = quadrant(x, y);
      row[x * 3] = c.r;
      row[x * 3 + 1] = c.g;
      row[x * 3 + 2] = c.b;
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(f);
  if (as_root()) ::chmod(path.c_str(), 0644);
}

Rgb pixel(const screenshot::Frame& f, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = f.row(y) + static_cast<std::size_t>(x) * 4;
  return f.order == screenshot::PixelOrder::RGBA ? Rgb{p[0], p[1], p[2]} : Rgb{p[2], p[1], p[0]};
}

// The first pixel that differs from the picture, as text; empty when the frame is the picture.
std::string mismatch(const screenshot::Frame& f, const std::function<Rgb(std::uint32_t, std::uint32_t)>& want) {
  for (std::uint32_t y = 0; y < f.height; ++y) {
    for (std::uint32_t x = 0; x < f.width; ++x) {
      if (pixel(f, x, y) != want(x, y)) {
        return "(" + std::to_string(x) + "," + std::to_string(y) + ") is " + text_of(pixel(f, x, y)) + ", not " +
               text_of(want(x, y));
      }
    }
  }
  return {};
}

struct Size {
  std::uint32_t width, height;
};

// Captures monitor `index` until it shows `want` (at `size`, when given); `last` tells what the last capture showed.
bool shows(screenshot::MonitorSource& source, std::size_t index, std::optional<Size> size,
           const std::function<Rgb(std::uint32_t, std::uint32_t)>& want, std::string& last) {
  return test::wait_until([&] {
    auto frame = source.capture(index);
    if (!frame) {
      last = frame.error().message;
      return false;
    }
    if (frame->width == 0 || (size && (frame->width != size->width || frame->height != size->height))) {
      last = "size " + std::to_string(frame->width) + "x" + std::to_string(frame->height);
      return false;
    }
    last = mismatch(*frame, want);
    return last.empty();
  });
}

// Opens the source on `socket`, as the program does from WAYLAND_DISPLAY.
Result<std::unique_ptr<screenshot::MonitorSource>> open_on(const std::string& socket) {
  ::setenv("WAYLAND_DISPLAY", socket.c_str(), 1);
  return screenshot::open_wlr_source();
}

TEST(WlrScreencopy, CapturesTheHeadlessOutputAsDrawn) {
  test::TempDir pictures;
  if (as_root()) ::chmod(pictures.path().c_str(), 0711);
  const fs::path picture = pictures / "quadrants.png";
  write_png(picture);
  Sway sway("output HEADLESS-1 mode " + std::to_string(kWidth) + "x" + std::to_string(kHeight) + " bg " +
            picture.string() + " stretch\n");
  ASSERT_FALSE(sway.socket().empty());

  auto source = open_on(sway.socket());
  ASSERT_TRUE(source) << source.error().message;
  const auto monitors = (*source)->monitors();
  ASSERT_TRUE(monitors);
  ASSERT_EQ(monitors->size(), 1u);
  EXPECT_EQ((*monitors)[0].name, "HEADLESS-1");
  EXPECT_EQ((*monitors)[0].x, 0);
  EXPECT_EQ((*monitors)[0].width, kWidth);
  EXPECT_EQ((*monitors)[0].height, kHeight);

  // swaybg draws once it has started: until then the output shows the compositor's own background.
  std::string last;
  EXPECT_TRUE(shows(**source, 0, Size{kWidth, kHeight}, quadrant, last)) << last << "\n" << sway.log();
}

TEST(WlrScreencopy, AnOutputThatGoesAwayFailsAloneAndQuickly) {
  Sway host("output HEADLESS-1 mode 640x480\n");
  ASSERT_FALSE(host.socket().empty());
  const Rgb colour{0x33, 0x66, 0xcc};
  Sway nested("output * bg " + text_of(colour) + " solid_color\n", &host);
  ASSERT_FALSE(nested.socket().empty());
  ASSERT_TRUE(nested.msg({"create_output"}).is_array());
  ASSERT_TRUE(test::wait_until([&] { return nested.output_names().size() == 2; })) << nested.log();

  auto source = open_on(nested.socket());
  ASSERT_TRUE(source) << source.error().message;
  const auto monitors = (*source)->monitors();
  ASSERT_TRUE(monitors);
  ASSERT_EQ(monitors->size(), 2u);
  ASSERT_EQ((*monitors)[1].name, "WL-2");

  // The second output's window closes on the host: the nested compositor destroys that output while our
  // connection still holds it from the listing.
  ASSERT_TRUE(host.msg({"[title=\"wlroots - WL-2\"]", "kill"}).is_array());
  ASSERT_TRUE(test::wait_until([&] { return nested.output_names() == std::vector<std::string>{"WL-1"}; }))
      << nested.log();

  // Refused by the compositor, not given up on after the source's round time-out (whose text differs).
  const auto gone = (*source)->capture(1);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "wlr-screencopy: the compositor refused the capture");

  // The output that stayed is still captured, at whatever size it has now.
  std::string last;
  EXPECT_TRUE(shows(
      **source, 0, std::nullopt, [&](std::uint32_t, std::uint32_t) { return colour; }, last))
      << last;
}

// Every transform of an output (turned and flipped): the shot is the picture as the output shows it, upright, at
// the output's size in pixels with width and height swapped for a quarter turn.
TEST(WlrScreencopy, ATransformedOutputIsCapturedUpright) {
  test::TempDir pictures;
  if (as_root()) ::chmod(pictures.path().c_str(), 0711);
  const fs::path picture = pictures / "quadrants.png";
  write_png(picture);
  const std::string mode = std::to_string(kWidth) + "x" + std::to_string(kHeight);
  Sway sway("output HEADLESS-1 mode " + mode + " bg " + picture.string() + " stretch\n");
  ASSERT_FALSE(sway.socket().empty());

  // swaybg stretches the picture over the output as it is shown, so its quadrants are the shown quadrants.
  const Rgb top_left = quadrant(0, 0), top_right = quadrant(kWidth - 1, 0), bottom_left = quadrant(0, kHeight - 1),
            bottom_right = quadrant(kWidth - 1, kHeight - 1);
  for (const auto& [transform, quarter] : std::vector<std::pair<std::string, bool>>{{"90", true},
                                                                                    {"180", false},
                                                                                    {"270", true},
                                                                                    {"flipped", false},
                                                                                    {"flipped-90", true},
                                                                                    {"flipped-180", false},
                                                                                    {"flipped-270", true},
                                                                                    {"normal", false}}) {
    SCOPED_TRACE(transform);
    ASSERT_TRUE(sway.msg({"output", "HEADLESS-1", "transform", transform}).is_array());
    const std::uint32_t w = quarter ? kHeight : kWidth, h = quarter ? kWidth : kHeight;
    std::string last;
    const bool upright = test::wait_until([&] {
      auto source = open_on(sway.socket());  // a fresh connection learns the output's transform
      if (!source) {
        last = source.error().message;
        return false;
      }
      auto frame = (*source)->capture(0);
      if (!frame) {
        last = frame.error().message;
        return false;
      }
      if (frame->width != w || frame->height != h) {
        last = "size " + std::to_string(frame->width) + "x" + std::to_string(frame->height);
        return false;
      }
      const std::pair<Rgb, Rgb> corners[] = {{pixel(*frame, w / 4, h / 4), top_left},
                                             {pixel(*frame, 3 * w / 4, h / 4), top_right},
                                             {pixel(*frame, w / 4, 3 * h / 4), bottom_left},
                                             {pixel(*frame, 3 * w / 4, 3 * h / 4), bottom_right}};
      last.clear();
      for (const auto& [got, want] : corners) {
        if (got != want) last += text_of(got) + " where " + text_of(want) + " is shown; ";
      }
      return last.empty();
    });
    EXPECT_TRUE(upright) << last << "\n" << sway.log();
  }
}

}  // namespace
}  // namespace kelvaro
