#pragma once
// Fakes of the shell's interfaces for tests that run without a display. Each records what it was asked and lets a
// test make the next calls fail. All are thread-safe.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/shell/desktop.hpp"
#include "platform/shell/events.hpp"
#include "platform/shell/windows.hpp"

namespace kelvaro::test {

// Windows kept as plain state. close() runs `on_event` (like the shell's window-event hook) and removes the window
// unless the hook prevented it; destroy() removes it at once.
class FakeWindows final : public shell::Windows {
 public:
  struct State {
    shell::WindowOptions options;
    bool visible = false;
    bool minimized = false;
    bool focused = false;
    bool enabled = true;
  };

  shell::WindowEventHook on_event;

  bool exists(std::string_view label) override;
  Result<void> create(const shell::WindowOptions& options) override;
  Result<void> show(std::string_view label) override;
  Result<void> hide(std::string_view label) override;
  Result<void> unminimize(std::string_view label) override;
  Result<void> minimize(std::string_view label) override;
  Result<void> focus(std::string_view label) override;
  Result<void> set_enabled(std::string_view label, bool enabled) override;
  Result<void> set_always_on_top(std::string_view label, bool on_top) override;
  Result<void> set_decorations(std::string_view label, bool decorations) override;
  Result<void> set_resizable(std::string_view label, bool resizable) override;
  Result<void> set_size(std::string_view label, shell::Size inner) override;
  Result<void> set_min_size(std::string_view label, std::optional<shell::Size> min) override;
  Result<void> set_max_size(std::string_view label, std::optional<shell::Size> max) override;
  Result<void> set_title(std::string_view label, std::string_view title) override;
  Result<void> navigate(std::string_view label, std::string_view path) override;
  // The path the window was created with or last navigated to.
  Result<std::string> current_path(std::string_view label) override;
  Result<bool> is_visible(std::string_view label) override;
  Result<bool> is_minimized(std::string_view label) override;
  Result<bool> is_focused(std::string_view label) override;
  Result<void> close(std::string_view label) override;
  Result<void> destroy(std::string_view label) override;

  // Every call as "operation label" (e.g. "show main", "set_size main 320x132"), in order.
  std::vector<std::string> calls() const;
  void clear_calls();
  std::optional<State> state(std::string_view label) const;
  // Every following operation on `label` (create included) fails with `message`, until cleared with nullopt.
  void fail(std::string_view label, std::optional<std::string> message);
  // Every following call whose record (as in calls()) is exactly `call` fails with `message`, until cleared.
  void fail_call(std::string_view call, std::optional<std::string> message);

 private:
  template <class F>
  auto op(std::string_view label, std::string call, F f) -> decltype(f(std::declval<State&>()));
  mutable std::mutex mu_;
  std::map<std::string, State, std::less<>> windows_;
  std::map<std::string, std::string, std::less<>> failing_;
  std::map<std::string, std::string, std::less<>> failing_calls_;
  std::vector<std::string> calls_;
};

// Records what it was given, in order; any thread may emit.
class FakeEventSink final : public shell::EventSink {
 public:
  // The target of emit_all.
  static constexpr std::string_view kAllWindows = "*";
  struct Emitted {
    std::string target;  // a window's label, or kAllWindows
    std::string event;
    nlohmann::ordered_json payload;
    bool operator==(const Emitted&) const = default;
    // The payload as the shell hands it to the page.
    std::string text() const { return shell::payload_text(payload); }
  };
  Result<void> emit_all(std::string_view event, const nlohmann::ordered_json& payload) override;
  Result<void> emit_to(std::string_view label, std::string_view event, const nlohmann::ordered_json& payload) override;
  std::vector<Emitted> emitted() const;
  // Events named `event`, in order.
  std::vector<Emitted> named(std::string_view event) const;
  // The names of all events, in order.
  std::vector<std::string> names() const;
  std::size_t count(std::string_view event) const { return named(event).size(); }
  void clear();
  // When set, emit_to fails for labels not in this list (as the shell does for windows that do not exist).
  void set_windows(std::optional<std::vector<std::string>> labels);
  // The next `times` emits of `event` throw std::runtime_error("emit failed: {event}") and record nothing.
  void throw_on(std::string event, int times = 1);

 private:
  void maybe_throw(std::string_view event);  // under mu_
  mutable std::mutex mu_;
  std::vector<Emitted> emitted_;
  std::optional<std::vector<std::string>> windows_;
  std::map<std::string, int, std::less<>> throws_;
};

class FakeTray final : public shell::Tray {
 public:
  explicit FakeTray(std::vector<shell::TrayItem> items = {});
  Result<void> set_item_text(std::string_view item_id, std::string_view text) override;
  Result<void> set_item_enabled(std::string_view item_id, bool enabled) override;
  Result<void> set_tooltip(std::string_view text) override;
  Result<void> set_visible(bool visible) override;
  std::optional<shell::TrayItem> item(std::string_view id) const;
  std::string tooltip() const;
  bool visible() const;
  // set_visible fails with `message` while set.
  void fail_visibility(std::optional<std::string> message);

 private:
  mutable std::mutex mu_;
  std::vector<shell::TrayItem> items_;
  std::string tooltip_;
  bool visible_ = true;
  std::optional<std::string> visibility_error_;
};

class FakeNotifier final : public shell::Notifier {
 public:
  Result<void> notify(const shell::DesktopNotification& n) override;
  std::vector<shell::DesktopNotification> shown() const;
  void fail(std::optional<std::string> message);

 private:
  mutable std::mutex mu_;
  std::vector<shell::DesktopNotification> shown_;
  std::optional<std::string> error_;
};

class FakeAutostart final : public shell::Autostart {
 public:
  Result<void> enable() override;
  Result<void> disable() override;
  Result<bool> is_enabled() override;
  void fail(std::optional<std::string> message);

 private:
  mutable std::mutex mu_;
  bool enabled_ = false;
  std::optional<std::string> error_;
};

class FakeUrlOpener final : public shell::UrlOpener {
 public:
  Result<void> open_url(std::string_view url) override;
  std::vector<std::string> opened() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> opened_;
};

class FakeMessageDialog final : public shell::MessageDialog {
 public:
  void show_blocking(std::string_view title, std::string_view text) override;
  std::vector<std::pair<std::string, std::string>> shown() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> shown_;
};

// post() runs the function at once on the calling thread; exit() and restart() are only recorded.
class FakeLifecycle final : public shell::Lifecycle {
 public:
  void exit(int status) override;
  void restart() override;
  void post(std::function<void()> fn) override;
  std::optional<int> exit_status() const;
  int restarts() const;

 private:
  mutable std::mutex mu_;
  std::optional<int> status_;
  int restarts_ = 0;
};

}  // namespace kelvaro::test
