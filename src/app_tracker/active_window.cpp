#include "app_tracker/active_window.hpp"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <string>

#include <xcb/xcb.h>

#include "platform/base/utf8.hpp"

namespace kelvaro::app_tracker {
namespace {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter>;

xcb_screen_t* screen_of(xcb_connection_t* c, int screen) {
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; it.rem > 0; ++i, xcb_screen_next(&it)) {
    if (i == screen) return it.data;
  }
  return nullptr;
}

// Reads a property; an absent property yields an empty reply value (type None). A failed request gives null.
Reply<xcb_get_property_reply_t> get_property(xcb_connection_t* c, xcb_get_property_cookie_t cookie) {
  xcb_generic_error_t* err = nullptr;
  Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(c, cookie, &err));
  std::free(err);
  if (err != nullptr) return nullptr;
  return reply;
}

std::string_view property_bytes(const xcb_get_property_reply_t* r) {
  const int len = xcb_get_property_value_length(r);
  return {static_cast<const char*>(xcb_get_property_value(r)), static_cast<std::size_t>(len < 0 ? 0 : len)};
}

}  // namespace

std::string app_name_from_wm_class(std::string_view value) {
  if (!utf8::is_valid(value)) return {};
  std::string_view last;
  std::size_t start = 0;
  while (start <= value.size()) {
    std::size_t end = value.find('\0', start);
    if (end == std::string_view::npos) end = value.size();
    if (end > start) last = value.substr(start, end - start);
    start = end + 1;
  }
  return std::string(last);
}

ActiveWindow bounded(ActiveWindow window) {
  window.app_name.resize(utf8::cut(window.app_name, kMaxAppNameBytes).size());
  window.title.resize(utf8::cut(window.title, kMaxWindowTitleBytes).size());
  return window;
}

Result<ActiveWindow> query_active_window(xcb_connection_t* c, int screen_number) {
  if (c == nullptr || xcb_connection_has_error(c) != 0) return fail("no X connection");
  xcb_screen_t* screen = screen_of(c, screen_number);
  if (screen == nullptr) return fail("no X screen");

  // The atoms, in one round trip. _NET_ACTIVE_WINDOW only if it exists: no atom means no EWMH active window.
  const std::array<std::string_view, 4> names = {"_NET_ACTIVE_WINDOW", "_NET_WM_PID", "_NET_WM_NAME", "UTF8_STRING"};
  std::array<xcb_intern_atom_cookie_t, 4> cookies{};
  for (std::size_t i = 0; i < names.size(); ++i) {
    cookies[i] = xcb_intern_atom(c, i == 0 ? 1 : 0, static_cast<std::uint16_t>(names[i].size()), names[i].data());
  }
  std::array<xcb_atom_t, 4> atoms{};
  bool atoms_ok = true;
  for (std::size_t i = 0; i < names.size(); ++i) {
    xcb_generic_error_t* err = nullptr;
    Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(c, cookies[i], &err));
    std::free(err);
    if (!r) {
      atoms_ok = false;
      continue;
    }
    atoms[i] = r->atom;
  }
  if (!atoms_ok) return fail("atom request failed");
  const xcb_atom_t net_active = atoms[0], net_pid = atoms[1], net_name = atoms[2], utf8 = atoms[3];
  if (net_active == XCB_ATOM_NONE) return fail("no _NET_ACTIVE_WINDOW atom");

  auto active = get_property(c, xcb_get_property(c, 0, screen->root, net_active, XCB_ATOM_WINDOW, 0, 1));
  if (!active) return fail("active window request failed");
  if (active->type != XCB_ATOM_WINDOW || active->format != 32 || xcb_get_property_value_length(active.get()) < 4) {
    return fail("no active window");
  }
  const xcb_window_t window = *static_cast<const xcb_window_t*>(xcb_get_property_value(active.get()));
  if (window == XCB_WINDOW_NONE) return fail("no active window");

  // Everything about the window in one round trip.
  const auto pid_cookie = xcb_get_property(c, 0, window, net_pid, XCB_ATOM_CARDINAL, 0, 1);
  const auto geometry_cookie = xcb_get_geometry(c, window);
  const auto position_cookie = xcb_translate_coordinates(c, window, screen->root, 0, 0);
  const auto name_cookie = xcb_get_property(c, 0, window, net_name, utf8, 0, 1u << 16);
  const auto class_cookie = xcb_get_property(c, 0, window, XCB_ATOM_WM_CLASS, XCB_GET_PROPERTY_TYPE_ANY, 0, 1u << 12);

  auto pid_reply = get_property(c, pid_cookie);
  xcb_generic_error_t* err = nullptr;
  Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, geometry_cookie, &err));
  std::free(err);
  err = nullptr;
  Reply<xcb_translate_coordinates_reply_t> position(xcb_translate_coordinates_reply(c, position_cookie, &err));
  std::free(err);
  auto name_reply = get_property(c, name_cookie);
  auto class_reply = get_property(c, class_cookie);
  if (!pid_reply || !geometry || !position || !name_reply || !class_reply) return fail("window request failed");

  std::uint32_t pid = 0;
  if (pid_reply->type != XCB_ATOM_NONE) {
    if (pid_reply->type != XCB_ATOM_CARDINAL || pid_reply->format != 32 ||
        xcb_get_property_value_length(pid_reply.get()) < 4) {
      return fail("_NET_WM_PID in an unexpected format");
    }
    pid = *static_cast<const std::uint32_t*>(xcb_get_property_value(pid_reply.get()));
  }
  std::string title;
  if (name_reply->type != XCB_ATOM_NONE) {
    if (name_reply->type != utf8 || name_reply->format != 8) return fail("_NET_WM_NAME in an unexpected format");
    title = utf8::lossy(property_bytes(name_reply.get()));
  }
  std::string app;
  if (class_reply->type != XCB_ATOM_NONE) {
    if (class_reply->format != 8) return fail("WM_CLASS in an unexpected format");
    app = app_name_from_wm_class(property_bytes(class_reply.get()));
  }

  // The process's executable is resolved like the rest, although the answer only carries name and title.
  if (pid != 0) {
    std::array<char, 4096> exe{};
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    [[maybe_unused]] const ssize_t n = ::readlink(link.c_str(), exe.data(), exe.size() - 1);
  }
  return bounded(ActiveWindow{std::move(app), std::move(title)});
}

Result<ActiveWindow> query_active_window() {
  int screen = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screen);
  auto result = query_active_window(c, screen);
  xcb_disconnect(c);  // also for a connection in error: xcb_connect never returns null
  return result;
}

}  // namespace kelvaro::app_tracker
