#pragma once
// Recording fakes of the shell's event sink, notifier and windows. Thread-safe; tests read what was sent.
#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/shell/desktop.hpp"
#include "platform/shell/events.hpp"
#include "platform/shell/windows.hpp"

namespace kelvaro::test {

struct EmittedEvent {
  std::string target;  // a window label, or "*" for every window
  std::string name;
  nlohmann::json payload;
};

class RecordingEventSink final : public shell::EventSink {
 public:
  Result<void> emit_all(std::string_view event, const nlohmann::json& payload) override {
    std::lock_guard lock(mu_);
    events_.push_back({"*", std::string(event), payload});
    return {};
  }
  Result<void> emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) override {
    std::lock_guard lock(mu_);
    events_.push_back({std::string(label), std::string(event), payload});
    return {};
  }
  std::vector<EmittedEvent> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Events with this name, in order.
  std::vector<EmittedEvent> named(std::string_view name) const {
    std::vector<EmittedEvent> out;
    for (auto& e : events()) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<EmittedEvent> events_;
};

class RecordingNotifier final : public shell::Notifier {
 public:
  Result<void> notify(const shell::DesktopNotification& n) override {
    std::lock_guard lock(mu_);
    shown_.push_back(n);
    return {};
  }
  std::vector<shell::DesktopNotification> shown() const {
    std::lock_guard lock(mu_);
    return shown_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<shell::DesktopNotification> shown_;
};

// Windows that exist by label; every operation is recorded as "op:label".
class FakeWindows final : public shell::Windows {
 public:
  explicit FakeWindows(std::set<std::string> open = {"main"}) : open_(std::move(open)) {}
  bool exists(std::string_view label) override {
    std::lock_guard lock(mu_);
    return open_.count(std::string(label)) > 0;
  }
  Result<void> create(const shell::WindowOptions& o) override {
    std::lock_guard lock(mu_);
    if (!open_.insert(o.label).second) return fail("window label taken: " + o.label);
    created_.push_back(o);
    ops_.push_back("create:" + o.label);
    return {};
  }
  Result<void> show(std::string_view l) override { return op("show", l); }
  Result<void> hide(std::string_view l) override { return op("hide", l); }
  Result<void> unminimize(std::string_view l) override { return op("unminimize", l); }
  Result<void> minimize(std::string_view l) override { return op("minimize", l); }
  Result<void> focus(std::string_view l) override { return op("focus", l); }
  Result<void> set_enabled(std::string_view l, bool e) override { return op(e ? "enable" : "disable", l); }
  Result<void> set_always_on_top(std::string_view l, bool t) override { return op(t ? "on_top" : "not_on_top", l); }
  Result<void> set_decorations(std::string_view l, bool) override { return op("decorations", l); }
  Result<void> set_resizable(std::string_view l, bool) override { return op("resizable", l); }
  Result<void> set_size(std::string_view l, shell::Size) override { return op("size", l); }
  Result<void> set_min_size(std::string_view l, std::optional<shell::Size>) override { return op("min_size", l); }
  Result<void> set_max_size(std::string_view l, std::optional<shell::Size>) override { return op("max_size", l); }
  Result<void> set_title(std::string_view l, std::string_view) override { return op("title", l); }
  Result<void> navigate(std::string_view l, std::string_view) override { return op("navigate", l); }
  Result<bool> is_visible(std::string_view l) override { return exists(l); }
  Result<bool> is_minimized(std::string_view) override { return false; }
  Result<bool> is_focused(std::string_view) override { return false; }
  Result<void> close(std::string_view l) override {
    auto r = op("close", l);
    std::lock_guard lock(mu_);
    open_.erase(std::string(l));
    return r;
  }
  Result<void> destroy(std::string_view l) override {
    auto r = op("destroy", l);
    std::lock_guard lock(mu_);
    open_.erase(std::string(l));
    return r;
  }
  std::vector<std::string> ops() const {
    std::lock_guard lock(mu_);
    return ops_;
  }
  std::vector<shell::WindowOptions> created() const {
    std::lock_guard lock(mu_);
    return created_;
  }

 private:
  Result<void> op(const char* what, std::string_view label) {
    std::lock_guard lock(mu_);
    ops_.push_back(std::string(what) + ":" + std::string(label));
    if (!open_.count(std::string(label))) return fail("window not found: " + std::string(label));
    return {};
  }
  mutable std::mutex mu_;
  std::set<std::string> open_;
  std::vector<std::string> ops_;
  std::vector<shell::WindowOptions> created_;
};

}  // namespace kelvaro::test
