#pragma once
// Fakes of the shell's window and lifecycle interfaces: they keep the state a real shell would and record every
// request in order, so tests can check what the program asked of the desktop.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/shell/desktop.hpp"
#include "platform/shell/windows.hpp"

namespace kelvaro::test {

class FakeWindows : public shell::Windows {
 public:
  struct State {
    shell::WindowOptions options;
    bool visible = false;
    bool minimized = false;
    bool focused = false;
    bool enabled = true;
  };

  // Requests in order, as "op:label" (e.g. "show:main").
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::optional<State> state(const std::string& label) const {
    std::lock_guard lock(mu_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    return it->second;
  }
  // Called for close(); return false to keep the window (as a window-event hook that prevents the close).
  std::function<bool(const std::string& label)> on_close_request;

  bool exists(std::string_view label) override {
    std::lock_guard lock(mu_);
    return windows_.count(std::string(label)) > 0;
  }
  Result<void> create(const shell::WindowOptions& o) override {
    std::lock_guard lock(mu_);
    calls_.push_back("create:" + o.label);
    if (windows_.count(o.label)) return fail("a window with label " + o.label + " already exists");
    windows_[o.label] = State{o, o.visible, false, o.visible && o.focus, true};
    return {};
  }
  Result<void> show(std::string_view l) override { return set(l, "show", [](State& s) { s.visible = true; }); }
  Result<void> hide(std::string_view l) override { return set(l, "hide", [](State& s) { s.visible = false; }); }
  Result<void> unminimize(std::string_view l) override {
    return set(l, "unminimize", [](State& s) { s.minimized = false; });
  }
  Result<void> minimize(std::string_view l) override { return set(l, "minimize", [](State& s) { s.minimized = true; }); }
  Result<void> focus(std::string_view l) override { return set(l, "focus", [](State& s) { s.focused = true; }); }
  Result<void> set_enabled(std::string_view l, bool e) override {
    return set(l, e ? "enable" : "disable", [e](State& s) { s.enabled = e; });
  }
  Result<void> set_always_on_top(std::string_view l, bool on) override {
    return set(l, "always_on_top", [on](State& s) { s.options.always_on_top = on; });
  }
  Result<void> set_decorations(std::string_view l, bool d) override {
    return set(l, "decorations", [d](State& s) { s.options.decorations = d; });
  }
  Result<void> set_resizable(std::string_view l, bool r) override {
    return set(l, "resizable", [r](State& s) { s.options.resizable = r; });
  }
  Result<void> set_size(std::string_view l, shell::Size size) override {
    return set(l, "size", [size](State& s) { s.options.inner_size = size; });
  }
  Result<void> set_min_size(std::string_view l, std::optional<shell::Size> m) override {
    return set(l, "min_size", [m](State& s) { s.options.min_size = m; });
  }
  Result<void> set_max_size(std::string_view l, std::optional<shell::Size> m) override {
    return set(l, "max_size", [m](State& s) { s.options.max_size = m; });
  }
  Result<void> set_title(std::string_view l, std::string_view t) override {
    return set(l, "title", [t](State& s) { s.options.title = std::string(t); });
  }
  Result<void> navigate(std::string_view l, std::string_view p) override {
    return set(l, "navigate", [p](State& s) { s.options.path = std::string(p); });
  }
  Result<bool> is_visible(std::string_view l) override { return get(l, [](const State& s) { return s.visible; }); }
  Result<bool> is_minimized(std::string_view l) override { return get(l, [](const State& s) { return s.minimized; }); }
  Result<bool> is_focused(std::string_view l) override { return get(l, [](const State& s) { return s.focused; }); }
  Result<void> close(std::string_view l) override {
    {
      std::lock_guard lock(mu_);
      calls_.push_back("close:" + std::string(l));
      if (!windows_.count(std::string(l))) return fail("window not found: " + std::string(l));
    }
    if (on_close_request && !on_close_request(std::string(l))) return {};
    std::lock_guard lock(mu_);
    windows_.erase(std::string(l));
    return {};
  }
  Result<void> destroy(std::string_view l) override {
    std::lock_guard lock(mu_);
    calls_.push_back("destroy:" + std::string(l));
    if (!windows_.erase(std::string(l))) return fail("window not found: " + std::string(l));
    return {};
  }

 private:
  template <class F>
  Result<void> set(std::string_view label, const char* op, F f) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::string(op) + ":" + std::string(label));
    auto it = windows_.find(std::string(label));
    if (it == windows_.end()) return fail("window not found: " + std::string(label));
    f(it->second);
    return {};
  }
  template <class F>
  Result<bool> get(std::string_view label, F f) {
    std::lock_guard lock(mu_);
    auto it = windows_.find(std::string(label));
    if (it == windows_.end()) return fail("window not found: " + std::string(label));
    return f(it->second);
  }
  mutable std::mutex mu_;
  std::map<std::string, State> windows_;
  std::vector<std::string> calls_;
};

class FakeLifecycle : public shell::Lifecycle {
 public:
  void exit(int status) override {
    std::lock_guard lock(mu_);
    exits_.push_back(status);
  }
  void restart() override {
    std::lock_guard lock(mu_);
    ++restarts_;
  }
  void post(std::function<void()> fn) override { fn(); }
  std::vector<int> exits() const {
    std::lock_guard lock(mu_);
    return exits_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<int> exits_;
  int restarts_ = 0;
};

}  // namespace kelvaro::test
