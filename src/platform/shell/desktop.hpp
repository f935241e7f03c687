#pragma once
// Desktop services the program's code calls: the tray, notifications, login autostart, the URL opener and the
// blocking message dialog, plus the process lifecycle. Each is an interface with one real implementation and a
// fake in tests/fakes/.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.hpp"

namespace kelvaro::shell {

struct TrayItem {
  enum class Kind { Plain, Icon, Separator };
  Kind kind = Kind::Plain;
  std::string id;
  std::string text;
  bool enabled = true;
  std::string accelerator;  // e.g. "CmdOrCtrl+Q"; shown where the desktop's menu can
  std::string native_icon;  // a hint such as "Info"; desktops may ignore it
};

enum class TrayIconEvent { LeftClick, Other };

struct TrayOptions {
  std::string id = "main";
  std::string tooltip;
  std::vector<std::uint8_t> icon_rgba;  // 32 x 32 straight RGBA, rows from the top; empty: no image
  int icon_size = 32;
  // An installed icon of the hicolor theme, by name, and the icons directory that holds that theme (empty: the
  // desktop's own theme directories). When set, the tray shows it instead of icon_rgba.
  std::string icon_name;
  std::string icon_theme_path;
  std::vector<TrayItem> items;
  std::function<void(const std::string& item_id)> on_menu;  // UI thread
  std::function<void(TrayIconEvent)> on_icon;               // UI thread; not every tray host reports clicks
};

// The tray icon and its menu. Any thread. The program runs without a tray host: the calls then still succeed and
// keep the state, nothing is shown.
class Tray {
 public:
  virtual ~Tray() = default;
  [[nodiscard]] virtual Result<void> set_item_text(std::string_view item_id, std::string_view text) = 0;
  [[nodiscard]] virtual Result<void> set_item_enabled(std::string_view item_id, bool enabled) = 0;
  [[nodiscard]] virtual Result<void> set_tooltip(std::string_view text) = 0;
  [[nodiscard]] virtual Result<void> set_visible(bool visible) = 0;
};

struct DesktopNotification {
  std::string title;
  std::string body;
  bool silent = false;
};

// Desktop notifications through the session's notification service. Any thread; may block briefly on the bus.
class Notifier {
 public:
  virtual ~Notifier() = default;
  [[nodiscard]] virtual Result<void> notify(const DesktopNotification& n) = 0;
};

// The XDG autostart entry that starts the program at login. Any thread.
class Autostart {
 public:
  virtual ~Autostart() = default;
  [[nodiscard]] virtual Result<void> enable() = 0;
  [[nodiscard]] virtual Result<void> disable() = 0;
  [[nodiscard]] virtual Result<bool> is_enabled() = 0;
};

// Opens a web or mail address in the desktop's default application. Any thread.
class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  [[nodiscard]] virtual Result<void> open_url(std::string_view url) = 0;
};

// A native message box with one button; returns when it is closed. UI thread. Without a display the text goes to
// standard error instead.
class MessageDialog {
 public:
  virtual ~MessageDialog() = default;
  virtual void show_blocking(std::string_view title, std::string_view text) = 0;
};

// The process as the shell runs it. Any thread.
class Lifecycle {
 public:
  virtual ~Lifecycle() = default;
  // Ends the event loop; the process then ends with `status`.
  virtual void exit(int status) = 0;
  // Starts the program's executable anew, then exits with status 0.
  virtual void restart() = 0;
  // Runs `fn` on the UI thread (at once when already there, else soon after).
  virtual void post(std::function<void()> fn) = 0;
};

}  // namespace kelvaro::shell
