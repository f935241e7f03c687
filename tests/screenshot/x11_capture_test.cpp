// The X11 monitor source against a private Xvfb: RandR monitors, the pixels' byte order, the written files.
#include <sys/stat.h>

#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>
#include <sys/uio.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include "fakes.hpp"
#include "jpeg_probe.hpp"
#include "platform/base/log.hpp"
#include "screenshot/capture.hpp"
#include "test_support.hpp"
#include "xvfb.hpp"  // the shared one in tests/fakes

namespace kelvaro::screenshot {
namespace {

struct Rect {
  std::int16_t x, y;
  std::uint16_t w, h;
  std::uint32_t rgb;
};

// Paints rectangles on the root window; with no window manager that is what GetImage sees.
void paint(xcb_connection_t* c, const std::vector<Rect>& rects) {
  xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  for (const Rect& r : rects) {
    const xcb_gcontext_t gc = xcb_generate_id(c);
    const std::uint32_t value = r.rgb;
    xcb_create_gc(c, gc, s->root, XCB_GC_FOREGROUND, &value);
    const xcb_rectangle_t rect{r.x, r.y, r.w, r.h};
    xcb_poly_fill_rectangle(c, s->root, gc, 1, &rect);
    xcb_free_gc(c, gc);
  }
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // round trip: the drawing is done
}

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(strlen(name)), name), nullptr);
  const xcb_atom_t a = r ? r->atom : XCB_NONE;
  free(r);
  return a;
}

// RRSetMonitor sent by hand: libxcb-randr 1.15 miscounts this request's length and trips its own assertion.
xcb_void_cookie_t set_monitor(xcb_connection_t* c, xcb_window_t window, const xcb_randr_monitor_info_t* info) {
  static const xcb_protocol_request_t request = {3, &xcb_randr_id, XCB_RANDR_SET_MONITOR, 0};
  struct {
    std::uint8_t major, minor;
    std::uint16_t length;
    xcb_window_t window;
  } header{0, XCB_RANDR_SET_MONITOR, 0, window};
  iovec parts[5];
  parts[2].iov_base = &header;
  parts[2].iov_len = sizeof header;
  parts[3].iov_base = const_cast<xcb_randr_monitor_info_t*>(info);
  parts[3].iov_len = sizeof(xcb_randr_monitor_info_t) + 4u * info->nOutput;
  parts[4].iov_base = nullptr;
  parts[4].iov_len = 0;
  return {xcb_send_request(c, XCB_REQUEST_CHECKED, parts + 2, &request)};
}

// Splits the screen into two RandR monitors side by side; the left one takes over the screen's only output.
bool split_into_two_monitors(xcb_connection_t* c, std::uint16_t half_w, std::uint16_t h) {
  xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  auto* res =
      xcb_randr_get_screen_resources_current_reply(c, xcb_randr_get_screen_resources_current(c, s->root), nullptr);
  if (res == nullptr) return false;
  const int n_outputs = xcb_randr_get_screen_resources_current_outputs_length(res);
  const xcb_randr_output_t output = n_outputs > 0 ? xcb_randr_get_screen_resources_current_outputs(res)[0] : 0;
  free(res);
  struct {
    xcb_randr_monitor_info_t info;
    xcb_randr_output_t outputs[1];
  } left{}, right{};
  left.info = {atom(c, "KELVARO-LEFT"), 1, 0, static_cast<std::uint16_t>(output ? 1 : 0), 0, 0, half_w, h, 300, 200};
  left.outputs[0] = output;
  right.info = {atom(c, "KELVARO-RIGHT"), 0, 0, 0, static_cast<std::int16_t>(half_w), 0, half_w, h, 300, 200};
  bool ok = true;
  for (auto* m : {&left.info, &right.info}) {
    xcb_generic_error_t* e = xcb_request_check(c, set_monitor(c, s->root, m));
    if (e != nullptr) ok = false;
    free(e);
  }
  return ok;
}

std::array<int, 3> pixel(const test::JpegInfo& info, unsigned x, unsigned y) {
  const std::size_t i = (static_cast<std::size_t>(y) * info.width + x) * 3;
  return {info.rgb[i], info.rgb[i + 1], info.rgb[i + 2]};
}

bool near(std::array<int, 3> got, std::array<int, 3> want) {
  for (int i = 0; i < 3; ++i) {
    if (std::abs(got[i] - want[i]) > 12) return false;
  }
  return true;
}

CaptureDeps deps_for(const std::string& display, std::shared_ptr<test::RecordingReporter>& reports) {
  reports = std::make_shared<test::RecordingReporter>();
  CaptureDeps deps;
  deps.open_source = [display] { return open_x11_source(display.c_str()); };
  deps.reporter = reports;
  return deps;
}

TEST(X11Capture, EachScreenSizeGivesOneScaledOwnerOnlyFile) {
  struct Case {
    const char* screen;
    std::uint16_t w, h;
    unsigned ew, eh;
  } cases[] = {{"3840x2160x24", 3840, 2160, 1280, 720}, {"1920x1080x24", 1920, 1080, 1280, 720}};
  for (const auto& c : cases) {
    kelvaro::test::Xvfb xvfb(c.screen);
    xcb_connection_t* conn = xcb_connect(xvfb.display().c_str(), nullptr);
    ASSERT_EQ(xcb_connection_has_error(conn), 0);
    const std::uint16_t half = static_cast<std::uint16_t>(c.w / 2);
    paint(conn, {{0, 0, half, c.h, 0xff0000}, {static_cast<std::int16_t>(half), 0, half, c.h, 0x0000ff}});

    kelvaro::test::TempDir dir;
    std::shared_ptr<test::RecordingReporter> reports;
    const auto results = capture_all(dir.path(), deps_for(xvfb.display(), reports));
    xcb_disconnect(conn);
    ASSERT_EQ(results.size(), 1u) << c.screen;
    ASSERT_TRUE(results[0].has_value()) << results[0].error().message;
    struct stat st {};
    ASSERT_EQ(stat(results[0]->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    auto info = test::probe_jpeg(*results[0]);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->width, c.ew);
    EXPECT_EQ(info->height, c.eh);
    EXPECT_EQ(info->sampling, (std::vector<std::pair<int, int>>{{1, 1}, {1, 1}, {1, 1}}));
    EXPECT_EQ(info->quant[0][0], (test::kStdLuminance[0] * 40 + 50) / 100);
    EXPECT_EQ(info->quant[1][0], (test::kStdChrominance[0] * 40 + 50) / 100);
    // Red on the left and blue on the right: the server's byte order was read right.
    EXPECT_TRUE(near(pixel(*info, 10, c.eh / 2), {255, 0, 0}));
    EXPECT_TRUE(near(pixel(*info, c.ew - 10, c.eh / 2), {0, 0, 255}));
    EXPECT_TRUE(reports->messages().empty());
  }
}

TEST(X11Capture, TwoRandrMonitorsGiveTwoFiles) {
  kelvaro::test::Xvfb xvfb("3840x1080x24");
  xcb_connection_t* conn = xcb_connect(xvfb.display().c_str(), nullptr);
  ASSERT_EQ(xcb_connection_has_error(conn), 0);
  ASSERT_TRUE(split_into_two_monitors(conn, 1920, 1080));
  paint(conn, {{0, 0, 1920, 1080, 0x00ff00}, {1920, 0, 1920, 1080, 0xffff00}});

  auto source = open_x11_source(xvfb.display().c_str());
  ASSERT_TRUE(source);
  auto monitors = (*source)->monitors();
  ASSERT_TRUE(monitors);
  ASSERT_EQ(monitors->size(), 2u);

  kelvaro::test::TempDir dir;
  std::shared_ptr<test::RecordingReporter> reports;
  const auto results = capture_all(dir.path(), deps_for(xvfb.display(), reports));
  xcb_disconnect(conn);
  ASSERT_EQ(results.size(), 2u);
  const std::array<int, 3> colours[] = {{0, 255, 0}, {255, 255, 0}};
  std::set<std::string> endings;
  for (std::size_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(results[i].has_value()) << results[i].error().message;
    const std::string name = results[i]->filename().string();
    EXPECT_NE(name.find("_m" + std::to_string(i) + "_"), std::string::npos) << name;
    endings.insert(name.substr(name.size() - 8, 4));
    auto info = test::probe_jpeg(*results[i]);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->width, 1280u);
    EXPECT_EQ(info->height, 720u);
    EXPECT_TRUE(near(pixel(*info, 640, 360), colours[i])) << i;
  }
  EXPECT_TRUE(reports->messages().empty());
}

TEST(X11Capture, DiskFullIsAWarningNotACrashReport) {
  kelvaro::test::Xvfb xvfb("1920x1080x24");
  xcb_connection_t* conn = xcb_connect(xvfb.display().c_str(), nullptr);
  paint(conn, {{0, 0, 960, 1080, 0xff8000}, {960, 0, 960, 1080, 0x204060}});
  xcb_disconnect(conn);
  kelvaro::test::TempDir dir;
  std::shared_ptr<test::RecordingReporter> reports;
  CaptureDeps deps = deps_for(xvfb.display(), reports);
  deps.write = [](int, const void*, std::size_t) -> ssize_t {
    errno = ENOSPC;
    return -1;
  };
  log::Capture logs;
  const auto results = capture_all(dir.path(), deps);
  ASSERT_EQ(results.size(), 1u);
  ASSERT_FALSE(results[0].has_value());
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  EXPECT_TRUE(reports->messages().empty());
  std::vector<std::string> warnings;
  for (const auto& r : logs.records()) {
    if (r.level == log::Level::Warn) warnings.push_back(r.message);
  }
  EXPECT_EQ(warnings, std::vector<std::string>{"[screenshot] transient I/O failure (disk full?), skipped: " +
                                               results[0].error().message});
}

TEST(X11Capture, UnreachableDisplayIsReportedOnce) {
  kelvaro::test::TempDir dir;
  std::shared_ptr<test::RecordingReporter> reports;
  const auto results = capture_all(dir.path(), deps_for(":999999", reports));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0].has_value());
  EXPECT_EQ(reports->messages().size(), 1u);
}

}  // namespace
}  // namespace kelvaro::screenshot
