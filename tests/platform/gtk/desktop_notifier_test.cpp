// The desktop's notifier (libnotify) against a notification service on a private session bus: what reaches the
// service is the title, the body, the application name and the hints the desktop groups and silences by.
#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "display_fixture.hpp"
#include "platform/gtk/shell.hpp"

namespace kelvaro::shell {
namespace {

constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
  </interface>
</node>)";

struct Received {
  std::string app_name, summary, body;
  std::optional<std::string> desktop_entry;
  std::optional<bool> suppress_sound;
};

// org.freedesktop.Notifications on a connection of its own, served by a thread of its own, so the notifier's
// blocking call on the shared connection is answered while it waits.
class NotificationService {
 public:
  NotificationService() {
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(20), [this] { return owned_ || failed_; });
    if (!owned_) {
      lock.unlock();
      thread_.join();
      throw std::runtime_error("the notification service could not take its name");
    }
  }
  ~NotificationService() {
    if (loop_) g_main_loop_quit(loop_);
    thread_.join();
  }

  std::optional<Received> last() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  void serve() {
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    loop_ = g_main_loop_new(ctx, FALSE);
    GError* err = nullptr;
    GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
        g_getenv("DBUS_SESSION_BUS_ADDRESS"),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    GDBusNodeInfo* node = conn ? g_dbus_node_info_new_for_xml(kIntrospection, &err) : nullptr;
    static const GDBusInterfaceVTable vtable{&NotificationService::on_call, nullptr, nullptr, {}};
    if (node && g_dbus_connection_register_object(conn, "/org/freedesktop/Notifications", node->interfaces[0], &vtable,
                                                  this, nullptr, &err) != 0) {
      g_bus_own_name_on_connection(
          conn, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
          [](GDBusConnection*, const gchar*, gpointer self) {
            auto* s = static_cast<NotificationService*>(self);
            std::lock_guard lock(s->mu_);
            s->owned_ = true;
            s->cv_.notify_all();
          },
          [](GDBusConnection*, const gchar*, gpointer self) {
            auto* s = static_cast<NotificationService*>(self);
            std::lock_guard lock(s->mu_);
            s->failed_ = true;
            s->cv_.notify_all();
            g_main_loop_quit(s->loop_);
          },
          this, nullptr);
      g_main_loop_run(loop_);
    } else {
      std::lock_guard lock(mu_);
      failed_ = true;
      cv_.notify_all();
    }
    g_clear_error(&err);
    if (node) g_dbus_node_info_unref(node);
    if (conn) g_object_unref(conn);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
  }

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
                      GDBusMethodInvocation* call, gpointer self) {
    auto* s = static_cast<NotificationService*>(self);
    const std::string m = method;
    if (m == "GetCapabilities") {
      const gchar* caps[] = {"body", nullptr};
      g_dbus_method_invocation_return_value(call, g_variant_new("(^as)", caps));
    } else if (m == "GetServerInformation") {
      g_dbus_method_invocation_return_value(call, g_variant_new("(ssss)", "test", "kelvaro", "1", "1.2"));
    } else if (m == "Notify") {
      const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
      guint32 replaces = 0;
      gint32 timeout = 0;
      GVariant* actions = nullptr;
      GVariant* hints = nullptr;
      g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                    &timeout);
      Received r{app, summary, body, std::nullopt, std::nullopt};
      const gchar* entry = nullptr;
      if (g_variant_lookup(hints, "desktop-entry", "&s", &entry)) r.desktop_entry = entry;
      gboolean quiet = FALSE;
      if (g_variant_lookup(hints, "suppress-sound", "b", &quiet)) r.suppress_sound = quiet != FALSE;
      g_variant_unref(actions);
      g_variant_unref(hints);
      {
        std::lock_guard lock(s->mu_);
        s->last_ = std::move(r);
      }
      g_dbus_method_invocation_return_value(call, g_variant_new("(u)", 1u));
    } else {
      g_dbus_method_invocation_return_value(call, nullptr);
    }
  }

  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  bool owned_ = false;
  bool failed_ = false;
  std::optional<Received> last_;
};

TEST(DesktopNotifier, NotificationsNameTheProgramAndItsDesktopEntry) {
  test::DisplayFixture display;
  NotificationService service;
  auto notifier = make_desktop_notifier("Kelvaro", "io.kelvaro.app");
  ASSERT_TRUE(notifier->notify({"Kelvaro", "Timer started", true}));
  auto got = service.last();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->app_name, "Kelvaro");
  EXPECT_EQ(got->summary, "Kelvaro");
  EXPECT_EQ(got->body, "Timer started");
  EXPECT_EQ(got->desktop_entry, "io.kelvaro.app");
  EXPECT_EQ(got->suppress_sound, true);

  ASSERT_TRUE(notifier->notify({"Kelvaro", "Reminder", false}));
  got = service.last();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body, "Reminder");
  EXPECT_EQ(got->desktop_entry, "io.kelvaro.app");
  EXPECT_FALSE(got->suppress_sound);
}

}  // namespace
}  // namespace kelvaro::shell
