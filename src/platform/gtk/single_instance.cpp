// Single instance through the session bus: the name, the hand-over of a second start, and a restart that passes the
// name on.
#include "platform/gtk/shell_impl.hpp"

#include "platform/base/log.hpp"

namespace kelvaro::shell {

namespace {

void on_activate(GApplication*, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  // Only a second start activates us: the running instance never activates itself.
  if (impl->cfg.on_second_instance && !impl->halted.load()) impl->cfg.on_second_instance();
}

Result<void> bus_name_call(GApplication* app, const char* method, const std::string& name) {
  GDBusConnection* bus = g_application_get_dbus_connection(app);
  if (!bus) return {};
  GError* err = nullptr;
  GVariant* args = std::string_view(method) == "RequestName" ? g_variant_new("(su)", name.c_str(), 0u)
                                                             : g_variant_new("(s)", name.c_str());
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
                                  args, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &err);
  if (!reply) {
    std::string text = err ? err->message : "bus call failed";
    g_clear_error(&err);
    return fail(text);
  }
  g_variant_unref(reply);
  return {};
}

}  // namespace

bool hand_over_without_display(const std::string& app_id) {
  GApplication* probe = g_application_new(app_id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  const bool remote = g_application_register(probe, nullptr, nullptr) && g_application_get_is_remote(probe);
  if (remote) {
    g_application_activate(probe);
    if (GDBusConnection* bus = g_application_get_dbus_connection(probe))
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  }
  g_object_unref(probe);
  return remote;
}

InstanceClaim Shell::Impl::claim_instance() {
  app = gtk_application_new(cfg.app_id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(app, "activate", G_CALLBACK(on_activate), this);
  GError* err = nullptr;
  if (g_application_register(G_APPLICATION(app), nullptr, &err)) {
    registered = true;
    if (g_application_get_is_remote(G_APPLICATION(app))) {
      // Another instance runs: ask it to bring its main window forward, make sure the request left, and go.
      g_application_activate(G_APPLICATION(app));
      if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app)))
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
      return InstanceClaim::HandedOver;
    }
    return InstanceClaim::Owner;
  }
  log::warn(kTarget, "[startup] single-instance check unavailable: {}", err ? err->message : "unknown error");
  g_clear_error(&err);
  return InstanceClaim::NoBus;
}

// A restart hands the single-instance name over to the new process.
void Shell::restart() {
  post([this] {
    GError* err = nullptr;
    char* link = g_file_read_link("/proc/self/exe", &err);
    if (!link) {
      log::error(kTarget, "[updater] restart failed: {}", err ? err->message : "no executable");
      g_clear_error(&err);
      return;
    }
    // After an update the running file may have been replaced; start the one now at that path.
    std::string exe = link;
    g_free(link);
    constexpr std::string_view deleted = " (deleted)";
    if (exe.size() > deleted.size() && exe.ends_with(deleted)) exe.resize(exe.size() - deleted.size());
    // The new process must become the running instance, so give up the single-instance name first.
    auto* gapp = impl_->registered ? G_APPLICATION(impl_->app) : nullptr;
    if (gapp) {
      if (auto released = bus_name_call(gapp, "ReleaseName", impl_->cfg.app_id); !released)
        log::warn(kTarget, "[updater] could not release the instance name: {}", released.error().message);
    }
    char* argv[] = {exe.data(), nullptr};
    char** env = Shell::child_environment();
    const bool spawned = g_spawn_async(nullptr, argv, env, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &err);
    g_strfreev(env);
    if (!spawned) {
      log::error(kTarget, "[updater] restart failed: {}", err ? err->message : "spawn failed");
      g_clear_error(&err);
      if (gapp) (void)bus_name_call(gapp, "RequestName", impl_->cfg.app_id);
      return;
    }
    exit(0);
  });
}

}  // namespace kelvaro::shell
