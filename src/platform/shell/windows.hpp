#pragma once
// Windows by label, each hosting one web view on the program's own pages. Every operation may be called from any
// thread: off the UI thread it is carried out by the UI thread and the caller waits for its result (at most a few
// seconds). Do not call these from a thread the UI thread is itself waiting for.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.hpp"

namespace kelvaro::shell {

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

struct WindowOptions {
  std::string label;       // letters, digits, '-' and '_'
  std::string path = "/";  // page address inside app://, with its query ("/idle?idle_secs=5&reason=PROMPT")
  std::string title;
  Size inner_size{800, 600};
  std::optional<Size> min_size;
  std::optional<Size> max_size;
  bool resizable = true;
  bool center = false;  // centred on the screen when first shown
  bool decorations = true;
  bool always_on_top = false;
  bool sticky = false;  // shown on all workspaces
  bool visible = true;  // false: created hidden, shown later with show()
  bool focus = true;    // take the focus when shown
  std::optional<Rgba> background;
};

enum class WindowEventKind { CloseRequested, Focused, Unfocused, Destroyed };

// Passed to the window-event hook on the UI thread. For CloseRequested the hook may keep the window open.
class WindowEvent {
 public:
  WindowEvent(std::string label, WindowEventKind kind) : label_(std::move(label)), kind_(kind) {}
  const std::string& label() const { return label_; }
  WindowEventKind kind() const { return kind_; }
  void prevent_close() { close_prevented_ = true; }
  bool close_prevented() const { return close_prevented_; }

 private:
  std::string label_;
  WindowEventKind kind_;
  bool close_prevented_ = false;
};

using WindowEventHook = std::function<void(WindowEvent&)>;

// Failures read "window not found: {label}" for an unknown label.
class Windows {
 public:
  virtual ~Windows() = default;
  virtual bool exists(std::string_view label) = 0;
  // Fails when the label is taken or invalid.
  [[nodiscard]] virtual Result<void> create(const WindowOptions& options) = 0;
  [[nodiscard]] virtual Result<void> show(std::string_view label) = 0;
  [[nodiscard]] virtual Result<void> hide(std::string_view label) = 0;
  [[nodiscard]] virtual Result<void> unminimize(std::string_view label) = 0;
  [[nodiscard]] virtual Result<void> minimize(std::string_view label) = 0;
  [[nodiscard]] virtual Result<void> focus(std::string_view label) = 0;
  // A disabled window takes no input.
  [[nodiscard]] virtual Result<void> set_enabled(std::string_view label, bool enabled) = 0;
  [[nodiscard]] virtual Result<void> set_always_on_top(std::string_view label, bool on_top) = 0;
  [[nodiscard]] virtual Result<void> set_decorations(std::string_view label, bool decorations) = 0;
  [[nodiscard]] virtual Result<void> set_resizable(std::string_view label, bool resizable) = 0;
  [[nodiscard]] virtual Result<void> set_size(std::string_view label, Size inner) = 0;
  [[nodiscard]] virtual Result<void> set_min_size(std::string_view label, std::optional<Size> min) = 0;
  [[nodiscard]] virtual Result<void> set_max_size(std::string_view label, std::optional<Size> max) = 0;
  [[nodiscard]] virtual Result<void> set_title(std::string_view label, std::string_view title) = 0;
  // Loads another page of the program (same form as WindowOptions::path).
  [[nodiscard]] virtual Result<void> navigate(std::string_view label, std::string_view path) = 0;
  // The address the window's page shows now, in the form of WindowOptions::path ("/notes?project_id=p1").
  [[nodiscard]] virtual Result<std::string> current_path(std::string_view label) = 0;
  [[nodiscard]] virtual Result<bool> is_visible(std::string_view label) = 0;
  [[nodiscard]] virtual Result<bool> is_minimized(std::string_view label) = 0;
  [[nodiscard]] virtual Result<bool> is_focused(std::string_view label) = 0;
  // Asks the window to close as the user would: the hook sees CloseRequested and may keep it open.
  [[nodiscard]] virtual Result<void> close(std::string_view label) = 0;
  // Closes without asking (the hook sees only Destroyed).
  [[nodiscard]] virtual Result<void> destroy(std::string_view label) = 0;
};

}  // namespace kelvaro::shell
