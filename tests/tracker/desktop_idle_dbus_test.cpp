// GNOME's idle monitor and the freedesktop screen saver as the desktop's idle time, against a fake idle monitor on a
// private session bus: the idle time it reports moves with real time and falls to 0 at the member's input; a
// service that is missing, or goes away, fails with its name.
#include <gio/gio.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <ostream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/base/log.hpp"
#include "private_bus.hpp"
#include "test_support.hpp"
#include "tracker/desktop_idle.hpp"

namespace kelvaro::tracker {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

struct Service {
  const char* name;  // the bus name and the interface
  const char* path;
  const char* method;
  const char* reply;  // "t" or "u"
};
void PrintTo(const Service& s, std::ostream* os) {
  *os << s.name;
}

constexpr Service kMutter{"org.gnome.Mutter.IdleMonitor", "/org/gnome/Mutter/IdleMonitor/Core", "GetIdletime", "t"};
constexpr Service kScreenSaver{"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "GetSessionIdleTime",
                               "u"};

// The fake idle monitor: one service on its own connection and thread; its idle time is the time since the last
// `input()`, in milliseconds. `stop()` drops the connection, and the name with it.
class FakeIdleMonitor {
 public:
  FakeIdleMonitor(const std::string& address, Service s) : s_(s) {
    thread_ = std::thread([this, address] { serve(address); });
    (void)test::wait_until([&] { return ready_.load(); });
  }
  ~FakeIdleMonitor() { stop(); }
  void input() {
    std::lock_guard lock(mu_);
    last_input_ = std::chrono::steady_clock::now();
  }
  bool ready() const { return owned_.load(); }
  int calls() const { return calls_.load(); }
  void stop() {
    if (!thread_.joinable()) return;
    g_main_loop_quit(loop_);
    thread_.join();
  }

 private:
  void serve(const std::string& address) {
    g_main_context_push_thread_default(ctx_);
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (c == nullptr) {
      ready_ = true;
      return;
    }
    const std::string xml = std::string("<node><interface name='") + s_.name + "'><method name='" + s_.method +
                            "'><arg type='" + s_.reply + "' direction='out'/></method></interface></node>";
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml.c_str(), nullptr);
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
    g_dbus_connection_register_object(c, s_.path, node->interfaces[0], &vtable, this, nullptr, nullptr);
    GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", s_.name, 0u),
                                              G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (r) {
      owned_ = true;
      g_variant_unref(r);
    }
    ready_ = true;
    g_main_loop_run(loop_);
    g_dbus_connection_close_sync(c, nullptr, nullptr);
    g_object_unref(c);
    g_dbus_node_info_unref(node);
    g_main_context_pop_thread_default(ctx_);
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
  }

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                      GDBusMethodInvocation* inv, gpointer data) {
    auto* self = static_cast<FakeIdleMonitor*>(data);
    ++self->calls_;
    std::chrono::steady_clock::time_point last;
    {
      std::lock_guard lock(self->mu_);
      last = self->last_input_;
    }
    const auto ms = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - last).count();
    if (std::strcmp(self->s_.reply, "t") == 0) {
      g_dbus_method_invocation_return_value(inv, g_variant_new("(t)", static_cast<guint64>(ms)));
    } else {
      g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", static_cast<guint32>(ms)));
    }
  }

  Service s_;
  GMainContext* ctx_ = g_main_context_new();
  GMainLoop* loop_ = g_main_loop_new(ctx_, FALSE);
  std::thread thread_;
  std::atomic<bool> ready_{false};
  std::atomic<bool> owned_{false};
  std::atomic<int> calls_{0};
  std::mutex mu_;
  std::chrono::steady_clock::time_point last_input_ = std::chrono::steady_clock::now() - 600s;
};

class DesktopIdleDbus : public testing::TestWithParam<Service> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(bus_.address.empty());
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address.c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
  }
  Result<std::unique_ptr<IdleClock>> open() const {
    return std::string_view(GetParam().name) == kMutter.name ? open_mutter_idle() : open_screensaver_idle();
  }
  test::PrivateBus bus_;
};

TEST_P(DesktopIdleDbus, TheServiceMissingFailsWithItsName) {
  auto clock = open();
  ASSERT_FALSE(clock);
  EXPECT_TRUE(clock.error().message.starts_with(std::string(GetParam().name) + "." + GetParam().method + ": "))
      << clock.error().message;
}

TEST_P(DesktopIdleDbus, TheIdleTimeMovesAndFallsAtInput) {
  FakeIdleMonitor monitor(bus_.address, GetParam());
  ASSERT_TRUE(monitor.ready());
  auto clock = open();
  ASSERT_TRUE(clock) << clock.error().message;
  EXPECT_EQ((*clock)->name(), GetParam().name);
  auto away = (*clock)->idle_for();
  ASSERT_TRUE(away);
  EXPECT_GE(*away, 600s);

  monitor.input();
  auto back = (*clock)->idle_for();
  ASSERT_TRUE(back);
  EXPECT_LT(*back, 1s);
  // Milliseconds, moving with time.
  ASSERT_TRUE(test::wait_until([&] {
    auto later = (*clock)->idle_for();
    return later && *later > *back + 20ms;
  }));

  monitor.stop();
  auto gone = (*clock)->idle_for();
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().message.starts_with(std::string(GetParam().name) + ".")) << gone.error().message;
}

// The member works through the desktop only: the loop counts the seconds with input, none while away, and comes
// back to a service that went away and returned.
TEST_P(DesktopIdleDbus, TheLoopCountsTheMembersInputAndOutlivesTheService) {
  log::Capture capture;
  models::ActivityState state;
  state.input_wanted->set(true);
  auto monitor = std::make_unique<FakeIdleMonitor>(bus_.address, GetParam());
  DesktopIdleEnv env;
  env.interval = 20ms;
  env.reopen_delay = 20ms;
  std::jthread loop([&](std::stop_token stop) { run_desktop_idle(env, state, stop); });

  std::atomic<bool> working{true};
  std::jthread member([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (working) monitor->input();
      std::this_thread::sleep_for(5ms);  // the member's pace of typing
    }
  });
  ASSERT_TRUE(test::wait_until([&] { return state.any_input->exchange(false); }));
  const auto now_secs = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  EXPECT_GE(state.last_activity_secs->load() + 2, now_secs);

  working = false;
  // The answers up to a span after the last input still count it; the later ones count nothing.
  const int calls = monitor->calls();
  ASSERT_TRUE(test::wait_until([&] { return monitor->calls() >= calls + 3; }));
  state.any_input->store(false);
  const std::uint64_t last = state.last_activity_secs->load();
  const int quiet = monitor->calls();
  ASSERT_TRUE(test::wait_until([&] { return monitor->calls() >= quiet + 5; }));
  EXPECT_FALSE(state.any_input->load());
  EXPECT_EQ(state.last_activity_secs->load(), last);
  member.request_stop();
  member.join();

  monitor.reset();  // the service goes away
  ASSERT_TRUE(test::wait_until([&] {
    for (const auto& m : capture.messages("kelvaro_lib::tracker::desktop_idle")) {
      if (m.starts_with("[tracker] the desktop's idle time is lost (")) return true;
    }
    return false;
  }));
  monitor = std::make_unique<FakeIdleMonitor>(bus_.address, GetParam());
  ASSERT_TRUE(test::wait_until([&] {
    monitor->input();  // the member types on
    return state.any_input->load();
  }));
}

INSTANTIATE_TEST_SUITE_P(Services, DesktopIdleDbus, testing::Values(kMutter, kScreenSaver),
                         [](const testing::TestParamInfo<Service>& i) {
                           return std::string(i.param.name) == kMutter.name ? "Mutter" : "ScreenSaver";
                         });

TEST(DesktopIdle, NoSourceNamesEveryOneTried) {
  test::PrivateBus bus;
  ASSERT_FALSE(bus.address.empty());
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address.c_str(), 1);
  ::setenv("WAYLAND_DISPLAY", "kelvaro-no-such-display", 1);
  auto clock = open_desktop_idle();
  ::unsetenv("WAYLAND_DISPLAY");
  ASSERT_FALSE(clock);
  const std::string& why = clock.error().message;
  EXPECT_TRUE(why.starts_with("cannot connect to the Wayland display: ")) << why;
  EXPECT_NE(why.find("; org.gnome.Mutter.IdleMonitor.GetIdletime: "), std::string::npos) << why;
  EXPECT_NE(why.find("; org.freedesktop.ScreenSaver.GetSessionIdleTime: "), std::string::npos) << why;
}

}  // namespace
}  // namespace kelvaro::tracker
