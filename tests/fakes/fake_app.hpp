#pragma once
// An application handle over the shell fakes, with a runtime of its own and an empty registry: the one wiring of a
// handle the tests and the dispatcher's fuzz target hand the application and the commands. Everything it points at
// lives as long as it.
#include <cstddef>
#include <filesystem>
#include <memory>

#include "app/app_handle.hpp"
#include "platform/base/clock.hpp"
#include "platform/runtime/runtime.hpp"
#include "shell_fakes.hpp"

namespace kelvaro::test {

struct FakeAppOptions {
  // Null: the system clock.
  std::shared_ptr<Clock> clock;
  std::size_t threads = 2;
  std::size_t blocking_threads = 2;
  // Whether the handle gets the fake login-autostart plug-in; without it the handle says the plug-in is not there,
  // as in a process that has none.
  bool autostart = true;
};

struct FakeApp {
  explicit FakeApp(const std::filesystem::path& data_dir, FakeAppOptions o = {})
      : runtime{o.threads, o.blocking_threads} {
    app.windows = &windows;
    app.events = &events;
    app.lifecycle = &lifecycle;
    app.notifier = &notifier;
    if (o.autostart) app.autostart = &autostart;
    app.runtime = &runtime;
    app.registry = std::make_shared<app::Registry>();
    app.clock = o.clock ? std::move(o.clock) : SystemClock::shared();
    app.data_dir = data_dir;
  }
  FakeApp(const FakeApp&) = delete;
  FakeApp& operator=(const FakeApp&) = delete;

  FakeWindows windows;
  FakeEventSink events;
  FakeLifecycle lifecycle;
  FakeNotifier notifier;
  FakeAutostart autostart;
  // Declared after the fakes, so it stops (and its tasks end) before they go.
  rt::Runtime runtime;
  app::AppHandle app;
};

}  // namespace kelvaro::test
