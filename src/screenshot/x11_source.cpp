// Monitors of an X11 display through RandR (1.5 monitors, else the active CRTCs of 1.2) and their pixels through
// GetImage of the root window, over MIT-SHM when the server offers it.
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdlib>
#include <cstring>

#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include "platform/base/log.hpp"
#include "screenshot/capture.hpp"

namespace kelvaro::screenshot {

namespace {

template <class T>
struct FreeDeleter {
  void operator()(T* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;

std::string x_error_text(const char* what, const xcb_generic_error_t* e) {
  return fmt::format("X11 {} failed (error code {})", what, e ? static_cast<int>(e->error_code) : -1);
}

class X11Source final : public MonitorSource {
 public:
  X11Source(xcb_connection_t* c, xcb_screen_t* screen) : c_(c), screen_(screen) {}
  ~X11Source() override { xcb_disconnect(c_); }

  Result<std::vector<MonitorInfo>> monitors() override {
    monitors_.clear();
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c_, &xcb_randr_id);
    if (ext == nullptr || !ext->present) {
      // Without RandR the whole screen is the one monitor.
      monitors_.push_back({"screen", 0, 0, screen_->width_in_pixels, screen_->height_in_pixels});
      return monitors_;
    }
    xcb_generic_error_t* err = nullptr;
    Reply<xcb_randr_query_version_reply_t> ver(
        xcb_randr_query_version_reply(c_, xcb_randr_query_version(c_, 1, 5), &err));
    if (!ver) {
      Reply<xcb_generic_error_t> hold(err);
      return fail(x_error_text("RandR version query", err));
    }
    if (ver->major_version > 1 || ver->minor_version >= 5) return list_monitors_15();
    if (ver->minor_version >= 2) return list_crtcs();
    monitors_.push_back({"screen", 0, 0, screen_->width_in_pixels, screen_->height_in_pixels});
    return monitors_;
  }

  Result<Frame> capture(std::size_t index) override {
    if (index >= monitors_.size()) return fail("no such monitor");
    const MonitorInfo& m = monitors_[index];
    if (m.width == 0 || m.height == 0) return fail("monitor has no size");
    auto format = pixel_format();
    if (!format) return fail(format.error());
    if (auto f = capture_shm(m); f) return f;
    return capture_plain(m);
  }

 private:
  Result<std::vector<MonitorInfo>> list_monitors_15() {
    xcb_generic_error_t* err = nullptr;
    Reply<xcb_randr_get_monitors_reply_t> r(
        xcb_randr_get_monitors_reply(c_, xcb_randr_get_monitors(c_, screen_->root, 1), &err));
    if (!r) {
      Reply<xcb_generic_error_t> hold(err);
      return fail(x_error_text("RandR monitor query", err));
    }
    for (auto it = xcb_randr_get_monitors_monitors_iterator(r.get()); it.rem; xcb_randr_monitor_info_next(&it)) {
      const xcb_randr_monitor_info_t* info = it.data;
      if (info->width == 0 || info->height == 0) continue;
      monitors_.push_back({atom_name(info->name), info->x, info->y, info->width, info->height});
    }
    return monitors_;
  }

  Result<std::vector<MonitorInfo>> list_crtcs() {
    xcb_generic_error_t* err = nullptr;
    Reply<xcb_randr_get_screen_resources_current_reply_t> res(xcb_randr_get_screen_resources_current_reply(
        c_, xcb_randr_get_screen_resources_current(c_, screen_->root), &err));
    if (!res) {
      Reply<xcb_generic_error_t> hold(err);
      return fail(x_error_text("RandR screen resources query", err));
    }
    const xcb_randr_crtc_t* crtcs = xcb_randr_get_screen_resources_current_crtcs(res.get());
    const int n = xcb_randr_get_screen_resources_current_crtcs_length(res.get());
    for (int i = 0; i < n; ++i) {
      Reply<xcb_randr_get_crtc_info_reply_t> info(
          xcb_randr_get_crtc_info_reply(c_, xcb_randr_get_crtc_info(c_, crtcs[i], res->config_timestamp), nullptr));
      if (!info || info->mode == XCB_NONE || info->width == 0 || info->height == 0) continue;
      monitors_.push_back({fmt::format("crtc-{}", i), info->x, info->y, info->width, info->height});
    }
    return monitors_;
  }

  std::string atom_name(xcb_atom_t atom) {
    Reply<xcb_get_atom_name_reply_t> r(xcb_get_atom_name_reply(c_, xcb_get_atom_name(c_, atom), nullptr));
    if (!r) return "monitor";
    return std::string(xcb_get_atom_name_name(r.get()),
                       static_cast<std::size_t>(xcb_get_atom_name_name_length(r.get())));
  }

  // The root window's pixels must be 32 bits a pixel with 8-bit red, green and blue.
  Result<PixelOrder> pixel_format() {
    bool bpp32 = false;
    const xcb_setup_t* setup = xcb_get_setup(c_);
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it)) {
      if (it.data->depth == screen_->root_depth) bpp32 = it.data->bits_per_pixel == 32;
    }
    const xcb_visualtype_t* visual = nullptr;
    for (auto d = xcb_screen_allowed_depths_iterator(screen_); d.rem && !visual; xcb_depth_next(&d)) {
      for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v)) {
        if (v.data->visual_id == screen_->root_visual) {
          visual = v.data;
          break;
        }
      }
    }
    if (!bpp32 || visual == nullptr || (screen_->root_depth != 24 && screen_->root_depth != 32)) {
      return fail(fmt::format("unsupported X11 pixel format (depth {})", screen_->root_depth));
    }
    if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) return fail("unsupported X11 byte order");
    if (visual->red_mask == 0xff0000 && visual->green_mask == 0xff00 && visual->blue_mask == 0xff) {
      order_ = PixelOrder::BGRA;
      return order_;
    }
    if (visual->red_mask == 0xff && visual->green_mask == 0xff00 && visual->blue_mask == 0xff0000) {
      order_ = PixelOrder::RGBA;
      return order_;
    }
    return fail("unsupported X11 visual masks");
  }

  Result<Frame> capture_shm(const MonitorInfo& m) {
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c_, &xcb_shm_id);
    if (ext == nullptr || !ext->present) return fail("no MIT-SHM");
    Reply<xcb_shm_query_version_reply_t> ver(xcb_shm_query_version_reply(c_, xcb_shm_query_version(c_), nullptr));
    if (!ver) return fail("no MIT-SHM");
    const std::size_t size = static_cast<std::size_t>(m.width) * m.height * 4;
    const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id < 0) return fail("shmget failed");
    void* addr = shmat(id, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
      shmctl(id, IPC_RMID, nullptr);
      return fail("shmat failed");
    }
    const xcb_shm_seg_t seg = xcb_generate_id(c_);
    xcb_generic_error_t* err =
        xcb_request_check(c_, xcb_shm_attach_checked(c_, seg, static_cast<std::uint32_t>(id), 0));
    // Marked for removal at once: the segment goes away when both sides have detached, even if we crash.
    shmctl(id, IPC_RMID, nullptr);
    if (err != nullptr) {
      std::free(err);
      shmdt(addr);
      return fail("MIT-SHM attach failed");
    }
    Reply<xcb_shm_get_image_reply_t> img(xcb_shm_get_image_reply(
        c_,
        xcb_shm_get_image(c_, screen_->root, static_cast<std::int16_t>(m.x), static_cast<std::int16_t>(m.y),
                          static_cast<std::uint16_t>(m.width), static_cast<std::uint16_t>(m.height), ~0u,
                          XCB_IMAGE_FORMAT_Z_PIXMAP, seg, 0),
        &err));
    xcb_shm_detach(c_, seg);
    xcb_flush(c_);
    if (!img) {
      std::free(err);
      shmdt(addr);
      return fail("MIT-SHM GetImage failed");
    }
    Frame f;
    f.width = m.width;
    f.height = m.height;
    f.stride = static_cast<std::size_t>(m.width) * 4;
    f.order = order_;
    f.pixels = std::shared_ptr<const std::uint8_t>(static_cast<const std::uint8_t*>(addr),
                                                   [](const std::uint8_t* p) { shmdt(p); });
    return f;
  }

  Result<Frame> capture_plain(const MonitorInfo& m) {
    xcb_generic_error_t* err = nullptr;
    Reply<xcb_get_image_reply_t> img(
        xcb_get_image_reply(c_,
                            xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, screen_->root, static_cast<std::int16_t>(m.x),
                                          static_cast<std::int16_t>(m.y), static_cast<std::uint16_t>(m.width),
                                          static_cast<std::uint16_t>(m.height), ~0u),
                            &err));
    if (!img) {
      Reply<xcb_generic_error_t> hold(err);
      return fail(x_error_text("GetImage", err));
    }
    const std::size_t want = static_cast<std::size_t>(m.width) * m.height * 4;
    if (static_cast<std::size_t>(xcb_get_image_data_length(img.get())) < want)
      return fail("X11 GetImage returned too few bytes");
    Frame f;
    f.width = m.width;
    f.height = m.height;
    f.stride = static_cast<std::size_t>(m.width) * 4;
    f.order = order_;
    const std::uint8_t* data = xcb_get_image_data(img.get());
    std::shared_ptr<xcb_get_image_reply_t> owner(img.release(), FreeDeleter<xcb_get_image_reply_t>{});
    f.pixels = std::shared_ptr<const std::uint8_t>(owner, data);
    return f;
  }

  xcb_connection_t* c_;
  xcb_screen_t* screen_;
  std::vector<MonitorInfo> monitors_;
  PixelOrder order_ = PixelOrder::BGRA;
};

}  // namespace

Result<std::unique_ptr<MonitorSource>> open_x11_source(const char* display_name) {
  int screen_number = 0;
  xcb_connection_t* c = xcb_connect(display_name, &screen_number);
  if (int e = xcb_connection_has_error(c); e != 0) {
    xcb_disconnect(c);
    return fail(fmt::format("cannot open X11 display {} (xcb error {})", display_name ? display_name : "", e));
  }
  xcb_screen_t* screen = nullptr;
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; it.rem; xcb_screen_next(&it), ++i) {
    if (i == screen_number) screen = it.data;
  }
  if (screen == nullptr) {
    xcb_disconnect(c);
    return fail("X11 display has no such screen");
  }
  xcb_prefetch_extension_data(c, &xcb_randr_id);
  xcb_prefetch_extension_data(c, &xcb_shm_id);
  return std::unique_ptr<MonitorSource>(std::make_unique<X11Source>(c, screen));
}

Result<std::unique_ptr<MonitorSource>> open_platform_source() {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (wayland != nullptr && *wayland != '\0') {
    auto wlr = open_wlr_source();
    if (wlr) return wlr;
    PortalOptions options;
    options.screencopy_failure = "wlr-screencopy: " + wlr.error().message;
    return open_portal_source(std::move(options));
  }
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') {
    return fail("no display: neither WAYLAND_DISPLAY nor DISPLAY is set", kNoCaptureBackend);
  }
  return open_x11_source(nullptr);
}

}  // namespace kelvaro::screenshot
