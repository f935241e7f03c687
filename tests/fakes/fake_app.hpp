#pragma once
// An application handle over the shell fakes, with a runtime of its own, an empty registry and the system clock:
// what the dispatcher's tests and its fuzz target hand the commands. Everything it points at lives as long as it.
#include <filesystem>
#include <memory>

#include "app/app_handle.hpp"
#include "platform/base/clock.hpp"
#include "platform/runtime/runtime.hpp"
#include "shell_fakes.hpp"

namespace kelvaro::test {

struct FakeApp {
  explicit FakeApp(const std::filesystem::path& data_dir) {
    handle.windows = &windows;
    handle.events = &events;
    handle.lifecycle = &lifecycle;
    handle.notifier = &notifier;
    handle.autostart = &autostart;
    handle.runtime = &runtime;
    handle.registry = std::make_shared<app::Registry>();
    handle.clock = SystemClock::shared();
    handle.data_dir = data_dir;
  }
  FakeApp(const FakeApp&) = delete;
  FakeApp& operator=(const FakeApp&) = delete;

  FakeWindows windows;
  FakeEventSink events;
  FakeLifecycle lifecycle;
  FakeNotifier notifier;
  FakeAutostart autostart;
  // Declared after the fakes, so it stops (and its tasks end) before they go.
  rt::Runtime runtime{2, 2};
  app::AppHandle handle;
};

}  // namespace kelvaro::test
