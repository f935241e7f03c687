// The desktop's notifier (libnotify), URL opener (the default handler of the URI's scheme) and message dialog.
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libnotify/notify.h>

#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "platform/gtk/shell.hpp"

namespace kelvaro::shell {
namespace {

class DesktopNotifier final : public Notifier {
 public:
  DesktopNotifier(std::string app_name, std::string desktop_entry)
      : app_name_(std::move(app_name)), desktop_entry_(std::move(desktop_entry)) {}

  Result<void> notify(const DesktopNotification& n) override {
    std::lock_guard lock(mu_);
    if (!notify_is_initted() && !notify_init(app_name_.c_str())) return fail("notifications are not available");
    NotifyNotification* note = notify_notification_new(n.title.c_str(), n.body.c_str(), nullptr);
    notify_notification_set_app_name(note, app_name_.c_str());
    if (!desktop_entry_.empty())
      notify_notification_set_hint(note, "desktop-entry", g_variant_new_string(desktop_entry_.c_str()));
    if (n.silent) notify_notification_set_hint(note, "suppress-sound", g_variant_new_boolean(TRUE));
    GError* err = nullptr;
    const bool shown = notify_notification_show(note, &err);
    g_object_unref(note);
    if (!shown) {
      std::string text = fmt::format("notification failed: {}", err ? err->message : "unknown error");
      g_clear_error(&err);
      return fail(text);
    }
    return {};
  }

 private:
  std::mutex mu_;
  std::string app_name_;
  std::string desktop_entry_;
};

class DesktopOpener final : public UrlOpener {
 public:
  Result<void> open_url(std::string_view url) override {
    const std::string u(url);
    GError* err = nullptr;
    // The handler gets this process's environment without what was set for WebKit's processes alone.
    GAppLaunchContext* context = g_app_launch_context_new();
    for (const std::string& name : Shell::own_environment()) g_app_launch_context_unsetenv(context, name.c_str());
    const bool launched = g_app_info_launch_default_for_uri(u.c_str(), context, &err);
    g_object_unref(context);
    if (!launched) {
      std::string text = fmt::format("cannot open {}: {}", u, err ? err->message : "no handler");
      g_clear_error(&err);
      return fail(text);
    }
    return {};
  }
};

class GtkMessageDialog final : public MessageDialog {
 public:
  void show_blocking(std::string_view title, std::string_view text) override {
    const std::string t(title), body(text);
    if (!gdk_display_get_default() && !gtk_init_check(nullptr, nullptr)) {
      std::fprintf(stderr, "%s: %s\n", t.c_str(), body.c_str());
      return;
    }
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", body.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), t.c_str());
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
  }
};

}  // namespace

std::shared_ptr<Notifier> make_desktop_notifier(std::string app_name, std::string desktop_entry) {
  return std::make_shared<DesktopNotifier>(std::move(app_name), std::move(desktop_entry));
}
std::shared_ptr<UrlOpener> make_desktop_opener() {
  return std::make_shared<DesktopOpener>();
}
std::shared_ptr<MessageDialog> make_message_dialog() {
  return std::make_shared<GtkMessageDialog>();
}

}  // namespace kelvaro::shell
