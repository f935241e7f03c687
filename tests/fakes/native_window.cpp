// A native window of the test's own on a Wayland compositor: GTK on its Wayland backend, with the application id
// and title the test names. Prints "shown" once the window is mapped, then runs until it is ended.
//   kelvaro-native-window APP_ID TITLE
#include <gtk/gtk.h>

#include <cstdio>

namespace {

void on_map(GtkWidget*, gpointer) {
  std::puts("shown");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s APP_ID TITLE\n", argv[0]);
    return 2;
  }
  g_set_prgname(argv[1]);  // GTK gives the Wayland surface the program name as its application id
  gdk_set_allowed_backends("wayland");
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "no Wayland display\n");
    return 1;
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), argv[2]);
  gtk_window_set_default_size(GTK_WINDOW(window), 200, 120);
  g_signal_connect(window, "map", G_CALLBACK(on_map), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
