// The fatal dialog on a real X server: while it is up, the loop it turns must serve nothing of the program. The shell
// does not come back from it, so this program holds one test and a shell of its own.
#include <glib.h>
#include <gtk/gtk.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "display_fixture.hpp"
#include "platform/base/log.hpp"
#include "platform/gtk/shell.hpp"

namespace kelvaro::shell {
namespace {

class PageAssets final : public AssetProvider {
 public:
  std::optional<Asset> serve(std::string_view path) const override {
    if (path != "/index.html" && path != "/privacy") return std::nullopt;
    const std::string_view html = "<!doctype html><html><body>page</body></html>";
    return Asset{"text/html", {html.begin(), html.end()}};
  }
};

WindowOptions window_options(const std::string& label, const std::string& path, bool visible) {
  WindowOptions o;
  o.label = label;
  o.path = path;
  o.title = label;
  o.inner_size = {400, 300};
  o.visible = visible;
  return o;
}

// What the user does: once the dialog is up and the page has been refused a command behind it, press OK.
struct User {
  Shell* shell = nullptr;
  const log::Capture* capture = nullptr;
  std::chrono::steady_clock::time_point deadline;
  bool saw_dialog = false;
  bool saw_refusal = false;
  std::optional<bool> privacy_visible;
  std::thread worker;  // asks for the main window from another thread while the dialog is up
  Result<void> worker_show = {};
  std::atomic<bool> worker_done{false};
};

bool refused_behind_dialog(const log::Capture& capture) {
  for (const auto& m : capture.messages("kelvaro_lib::platform::shell"))
    if (m.find("refused a call from window 'privacy'") != std::string::npos) return true;
  return false;
}

TEST(ShellFatal, NothingOfTheProgramRunsWhileTheDialogIsUp) {
  test::DisplayFixture display;
  std::mutex mu;
  std::vector<std::string> commands;
  std::vector<std::string> window_events;
  ShellConfig cfg;
  cfg.app_id = "io.kelvaro.shellfataltest";
  cfg.assets = std::make_shared<PageAssets>();
  cfg.on_command = [&](const Invocation& inv, const Responder& r) {
    {
      std::lock_guard lock(mu);
      commands.push_back(inv.command);
    }
    r.resolve(nullptr);
    return true;
  };
  cfg.windows.push_back(window_options("main", "/index.html", false));
  cfg.windows.push_back(window_options("privacy", "/privacy", true));
  Shell shell(std::move(cfg));
  auto started = shell.start();
  ASSERT_TRUE(started && *started == Shell::StartResult::Started);

  // The consent page keeps asking the program to store its answer, as a page would that the user clicks on.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!shell.page_loaded("privacy") && std::chrono::steady_clock::now() < until) shell.iterate(true);
  ASSERT_TRUE(shell.page_loaded("privacy"));
  ASSERT_TRUE(shell.evaluate("privacy",
                             "setInterval(() => window.__KELVARO__.invoke('cmd_accept_privacy').catch(() => {}), 10);"
                             "return true"));
  auto count = [&] {
    std::lock_guard lock(mu);
    return commands.size();
  };
  while (count() == 0 && std::chrono::steady_clock::now() < until) shell.iterate(true);
  ASSERT_GT(count(), 0u) << "the page's commands do not arrive at all";

  log::Capture capture;
  User user;
  user.shell = &shell;
  user.capture = &capture;
  user.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  g_timeout_add(
      10,
      [](gpointer data) -> gboolean {
        auto* u = static_cast<User*>(data);
        GtkWidget* dialog = nullptr;
        GList* all = gtk_window_list_toplevels();
        for (GList* l = all; l; l = l->next)
          if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
            dialog = GTK_WIDGET(l->data);
        g_list_free(all);
        if (!dialog) return G_SOURCE_CONTINUE;
        if (!u->saw_dialog) {
          u->saw_dialog = true;
          u->privacy_visible = u->shell->is_visible("privacy").value_or(true);
          u->worker = std::thread([u] {
            u->worker_show = u->shell->show("main");
            u->worker_done = true;
          });
        }
        u->saw_refusal = refused_behind_dialog(*u->capture);
        const bool timed_out = std::chrono::steady_clock::now() > u->deadline;
        if (!timed_out && !(u->saw_refusal && u->worker_done.load())) return G_SOURCE_CONTINUE;
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
        return G_SOURCE_REMOVE;
      },
      &user);

  const std::size_t before = count();
  shell.show_fatal_dialog("Kelvaro can't start", "Kelvaro could not open its local database.");
  if (user.worker.joinable()) user.worker.join();

  ASSERT_TRUE(user.saw_dialog);
  EXPECT_TRUE(user.saw_refusal) << "no call of the page reached the shell while the dialog was up";
  EXPECT_EQ(count(), before) << "a command was run behind the fatal dialog";
  EXPECT_EQ(user.privacy_visible, false) << "the consent window stayed on screen behind the dialog";
  EXPECT_FALSE(user.worker_show) << "a window request from another thread was carried out";
  EXPECT_EQ(shell.is_visible("main"), false);
}

}  // namespace
}  // namespace kelvaro::shell
