#include "shell_fakes.hpp"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

namespace kelvaro::test {

using shell::Size;

template <class F>
auto FakeWindows::op(std::string_view label, std::string call, F f) -> decltype(f(std::declval<State&>())) {
  std::unique_lock lock(mu_);
  if (auto it = failing_calls_.find(call); it != failing_calls_.end()) {
    calls_.push_back(std::move(call));
    return kelvaro::fail(it->second);
  }
  calls_.push_back(std::move(call));
  if (auto it = failing_.find(label); it != failing_.end()) return kelvaro::fail(it->second);
  auto it = windows_.find(label);
  if (it == windows_.end()) return kelvaro::fail(fmt::format("window not found: {}", label));
  return f(it->second);
}

bool FakeWindows::exists(std::string_view label) {
  std::lock_guard lock(mu_);
  return windows_.count(label) > 0;
}

Result<void> FakeWindows::create(const shell::WindowOptions& options) {
  std::lock_guard lock(mu_);
  calls_.push_back("create " + options.label);
  if (auto it = failing_.find(options.label); it != failing_.end()) return kelvaro::fail(it->second);
  if (windows_.count(options.label))
    return kelvaro::fail(fmt::format("a window labelled '{}' already exists", options.label));
  State s;
  s.options = options;
  s.visible = options.visible;
  s.focused = options.visible && options.focus;
  windows_.emplace(options.label, std::move(s));
  return {};
}

#define FAKE_OP(name, call, body)                          \
  Result<void> FakeWindows::name {                         \
    return op(label, call, [&](State& s) -> Result<void> { \
      body;                                                \
      return {};                                           \
    });                                                    \
  }

FAKE_OP(show(std::string_view label), fmt::format("show {}", label), s.visible = true)
FAKE_OP(hide(std::string_view label), fmt::format("hide {}", label), s.visible = false; s.focused = false)
FAKE_OP(unminimize(std::string_view label), fmt::format("unminimize {}", label), s.minimized = false)
FAKE_OP(minimize(std::string_view label), fmt::format("minimize {}", label), s.minimized = true; s.focused = false)
FAKE_OP(focus(std::string_view label), fmt::format("focus {}", label), s.focused = true)
FAKE_OP(set_enabled(std::string_view label, bool enabled), fmt::format("set_enabled {} {}", label, enabled),
        s.enabled = enabled)
FAKE_OP(set_always_on_top(std::string_view label, bool on_top), fmt::format("set_always_on_top {} {}", label, on_top),
        s.options.always_on_top = on_top)
FAKE_OP(set_decorations(std::string_view label, bool decorations),
        fmt::format("set_decorations {} {}", label, decorations), s.options.decorations = decorations)
FAKE_OP(set_resizable(std::string_view label, bool resizable), fmt::format("set_resizable {} {}", label, resizable),
        s.options.resizable = resizable)
FAKE_OP(set_size(std::string_view label, Size inner),
        fmt::format("set_size {} {}x{}", label, inner.width, inner.height), s.options.inner_size = inner)
FAKE_OP(set_min_size(std::string_view label, std::optional<Size> min),
        min ? fmt::format("set_min_size {} {}x{}", label, min->width, min->height)
            : fmt::format("set_min_size {} none", label),
        s.options.min_size = min)
FAKE_OP(set_max_size(std::string_view label, std::optional<Size> max),
        max ? fmt::format("set_max_size {} {}x{}", label, max->width, max->height)
            : fmt::format("set_max_size {} none", label),
        s.options.max_size = max)
FAKE_OP(set_title(std::string_view label, std::string_view title), fmt::format("set_title {} {}", label, title),
        s.options.title = std::string(title))
FAKE_OP(navigate(std::string_view label, std::string_view path), fmt::format("navigate {} {}", label, path),
        s.options.path = std::string(path))
#undef FAKE_OP

Result<std::string> FakeWindows::current_path(std::string_view label) {
  return op(label, fmt::format("current_path {}", label),
            [](State& s) -> Result<std::string> { return s.options.path; });
}
Result<bool> FakeWindows::is_visible(std::string_view label) {
  return op(label, fmt::format("is_visible {}", label), [](State& s) -> Result<bool> { return s.visible; });
}
Result<bool> FakeWindows::is_minimized(std::string_view label) {
  return op(label, fmt::format("is_minimized {}", label), [](State& s) -> Result<bool> { return s.minimized; });
}
Result<bool> FakeWindows::is_focused(std::string_view label) {
  return op(label, fmt::format("is_focused {}", label), [](State& s) -> Result<bool> { return s.focused; });
}

Result<void> FakeWindows::close(std::string_view label) {
  auto known = op(label, fmt::format("close {}", label), [](State&) -> Result<void> { return {}; });
  if (!known) return known;
  shell::WindowEvent ev{std::string(label), shell::WindowEventKind::CloseRequested};
  if (on_event) on_event(ev);
  if (ev.close_prevented()) return {};
  {
    std::lock_guard lock(mu_);
    if (auto it = windows_.find(label); it != windows_.end()) windows_.erase(it);
  }
  shell::WindowEvent gone{std::string(label), shell::WindowEventKind::Destroyed};
  if (on_event) on_event(gone);
  return {};
}

Result<void> FakeWindows::destroy(std::string_view label) {
  auto known = op(label, fmt::format("destroy {}", label), [](State&) -> Result<void> { return {}; });
  if (!known) return known;
  {
    std::lock_guard lock(mu_);
    if (auto it = windows_.find(label); it != windows_.end()) windows_.erase(it);
  }
  shell::WindowEvent gone{std::string(label), shell::WindowEventKind::Destroyed};
  if (on_event) on_event(gone);
  return {};
}

std::vector<std::string> FakeWindows::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}
void FakeWindows::clear_calls() {
  std::lock_guard lock(mu_);
  calls_.clear();
}
std::optional<FakeWindows::State> FakeWindows::state(std::string_view label) const {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}
void FakeWindows::fail(std::string_view label, std::optional<std::string> message) {
  std::lock_guard lock(mu_);
  if (message)
    failing_[std::string(label)] = *message;
  else if (auto it = failing_.find(label); it != failing_.end())
    failing_.erase(it);
}

void FakeWindows::fail_call(std::string_view call, std::optional<std::string> message) {
  std::lock_guard lock(mu_);
  if (message)
    failing_calls_[std::string(call)] = *message;
  else if (auto it = failing_calls_.find(call); it != failing_calls_.end())
    failing_calls_.erase(it);
}

// Events --------------------------------------------------------------------------------------------------------

void FakeEventSink::throw_on(std::string event, int times) {
  std::lock_guard lock(mu_);
  throws_[std::move(event)] = times;
}
void FakeEventSink::maybe_throw(std::string_view event) {
  const auto it = throws_.find(event);
  if (it == throws_.end() || it->second <= 0) return;
  --it->second;
  throw std::runtime_error(fmt::format("emit failed: {}", event));
}
Result<void> FakeEventSink::emit_all(std::string_view event, const nlohmann::ordered_json& payload) {
  std::lock_guard lock(mu_);
  maybe_throw(event);
  emitted_.push_back({std::string(kAllWindows), std::string(event), payload});
  return {};
}
Result<void> FakeEventSink::emit_to(std::string_view label, std::string_view event,
                                    const nlohmann::ordered_json& payload) {
  std::lock_guard lock(mu_);
  maybe_throw(event);
  if (windows_ && std::find(windows_->begin(), windows_->end(), label) == windows_->end())
    return kelvaro::fail(fmt::format("window not found: {}", label));
  emitted_.push_back({std::string(label), std::string(event), payload});
  return {};
}
std::vector<FakeEventSink::Emitted> FakeEventSink::emitted() const {
  std::lock_guard lock(mu_);
  return emitted_;
}
std::vector<FakeEventSink::Emitted> FakeEventSink::named(std::string_view event) const {
  std::lock_guard lock(mu_);
  std::vector<Emitted> out;
  for (const auto& e : emitted_)
    if (e.event == event) out.push_back(e);
  return out;
}
std::vector<std::string> FakeEventSink::names() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& e : emitted_) out.push_back(e.event);
  return out;
}
void FakeEventSink::clear() {
  std::lock_guard lock(mu_);
  emitted_.clear();
}
void FakeEventSink::set_windows(std::optional<std::vector<std::string>> labels) {
  std::lock_guard lock(mu_);
  windows_ = std::move(labels);
}

// Tray ------------------------------------------------------------------------------------------------------------

FakeTray::FakeTray(std::vector<shell::TrayItem> items) : items_(std::move(items)) {}

Result<void> FakeTray::set_item_text(std::string_view item_id, std::string_view text) {
  std::lock_guard lock(mu_);
  for (auto& i : items_)
    if (i.kind != shell::TrayItem::Kind::Separator && i.id == item_id) {
      i.text = std::string(text);
      return {};
    }
  return kelvaro::fail(fmt::format("tray menu item not found: {}", item_id));
}
Result<void> FakeTray::set_item_enabled(std::string_view item_id, bool enabled) {
  std::lock_guard lock(mu_);
  for (auto& i : items_)
    if (i.kind != shell::TrayItem::Kind::Separator && i.id == item_id) {
      i.enabled = enabled;
      return {};
    }
  return kelvaro::fail(fmt::format("tray menu item not found: {}", item_id));
}
Result<void> FakeTray::set_tooltip(std::string_view text) {
  std::lock_guard lock(mu_);
  tooltip_ = std::string(text);
  return {};
}
Result<void> FakeTray::set_visible(bool visible) {
  std::lock_guard lock(mu_);
  if (visibility_error_) return kelvaro::fail(*visibility_error_);
  visible_ = visible;
  return {};
}
std::optional<shell::TrayItem> FakeTray::item(std::string_view id) const {
  std::lock_guard lock(mu_);
  for (const auto& i : items_)
    if (i.kind != shell::TrayItem::Kind::Separator && i.id == id) return i;
  return std::nullopt;
}
std::string FakeTray::tooltip() const {
  std::lock_guard lock(mu_);
  return tooltip_;
}
bool FakeTray::visible() const {
  std::lock_guard lock(mu_);
  return visible_;
}
void FakeTray::fail_visibility(std::optional<std::string> message) {
  std::lock_guard lock(mu_);
  visibility_error_ = std::move(message);
}

// Small services ----------------------------------------------------------------------------------------------------

Result<void> FakeNotifier::notify(const shell::DesktopNotification& n) {
  std::lock_guard lock(mu_);
  if (error_) return kelvaro::fail(*error_);
  shown_.push_back(n);
  return {};
}
std::vector<shell::DesktopNotification> FakeNotifier::shown() const {
  std::lock_guard lock(mu_);
  return shown_;
}
void FakeNotifier::fail(std::optional<std::string> message) {
  std::lock_guard lock(mu_);
  error_ = std::move(message);
}

Result<void> FakeAutostart::enable() {
  std::lock_guard lock(mu_);
  if (error_) return kelvaro::fail(*error_);
  enabled_ = true;
  return {};
}
Result<void> FakeAutostart::disable() {
  std::lock_guard lock(mu_);
  if (error_) return kelvaro::fail(*error_);
  enabled_ = false;
  return {};
}
Result<bool> FakeAutostart::is_enabled() {
  std::lock_guard lock(mu_);
  if (error_) return kelvaro::fail(*error_);
  return enabled_;
}
void FakeAutostart::fail(std::optional<std::string> message) {
  std::lock_guard lock(mu_);
  error_ = std::move(message);
}

Result<void> FakeUrlOpener::open_url(std::string_view url) {
  std::lock_guard lock(mu_);
  opened_.emplace_back(url);
  return {};
}
std::vector<std::string> FakeUrlOpener::opened() const {
  std::lock_guard lock(mu_);
  return opened_;
}

void FakeMessageDialog::show_blocking(std::string_view title, std::string_view text) {
  std::lock_guard lock(mu_);
  shown_.emplace_back(title, text);
}
std::vector<std::pair<std::string, std::string>> FakeMessageDialog::shown() const {
  std::lock_guard lock(mu_);
  return shown_;
}

void FakeLifecycle::exit(int status) {
  std::lock_guard lock(mu_);
  if (!status_) status_ = status;
}
void FakeLifecycle::restart() {
  std::lock_guard lock(mu_);
  ++restarts_;
}
void FakeLifecycle::post(std::function<void()> fn) {
  fn();
}
std::optional<int> FakeLifecycle::exit_status() const {
  std::lock_guard lock(mu_);
  return status_;
}
int FakeLifecycle::restarts() const {
  std::lock_guard lock(mu_);
  return restarts_;
}

}  // namespace kelvaro::test
