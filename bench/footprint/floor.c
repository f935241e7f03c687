// The floor of the footprint bench: one GTK window with one WebKit view showing a one-line page, with the settings
// the program's shell gives its own (no GL in this process, the same memory-pressure settings and cache model,
// acceleration never, WebGL and media off), at the size of the program's main window, presented as the program
// presents it. Started with Malloc=1 in its environment, as the program runs. It prints "loaded" once the page has
// finished loading and runs until it is ended. An address as its argument loads that page instead (to weigh a page
// set on its own: footprint_floor file:///…/index.html). FLOOR_PAGES=DIR serves DIR at app://, as the program serves
// its page set, and FLOOR_SCRIPT=FILE injects FILE at document start, as the shell injects its bridge (a page can be
// given a stand-in for it): `FLOOR_PAGES=build/ui-dist FLOOR_SCRIPT=stub.js footprint_floor app://main/`.
// page_cost.sh does that with the shell's own page script behind standin.js, and weighs the result.
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  (void)view;
  (void)data;
  if (event == WEBKIT_LOAD_FINISHED) {
    puts("loaded");
    fflush(stdout);
  }
}

static const char* pages_dir;

static void on_app_request(WebKitURISchemeRequest* request, gpointer data) {
  (void)data;
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (!path || !*path || strcmp(path, "/") == 0) path = "/index.html";
  char* file = g_build_filename(pages_dir, path, NULL);
  gchar* bytes = NULL;
  gsize size = 0;
  if (strstr(path, "..") || !g_file_get_contents(file, &bytes, &size, NULL)) {
    g_free(file);
    file = g_build_filename(pages_dir, "index.html", NULL);  // every path is the one page, as in the program
    if (!g_file_get_contents(file, &bytes, &size, NULL)) bytes = g_strdup(""), size = 0;
  }
  const char* dot = strrchr(file, '.');
  const char* type = "application/octet-stream";
  if (dot && strcmp(dot, ".html") == 0) type = "text/html";
  if (dot && strcmp(dot, ".js") == 0) type = "text/javascript";
  if (dot && strcmp(dot, ".css") == 0) type = "text/css";
  if (dot && strcmp(dot, ".svg") == 0) type = "image/svg+xml";
  if (dot && strcmp(dot, ".png") == 0) type = "image/png";
  if (dot && strcmp(dot, ".json") == 0) type = "application/json";
  GInputStream* stream = g_memory_input_stream_new_from_data(bytes, (gssize)size, g_free);
  webkit_uri_scheme_request_finish(request, stream, (gint64)size, type);
  g_object_unref(stream);
  g_free(file);
}

int main(int argc, char** argv) {
  // As the shell does: an EGL without vendors, and GDK without GL.
  setenv("__EGL_VENDOR_LIBRARY_FILENAMES", "/dev/null/no-vendor.json", 1);
  void* egl = dlopen("libEGL.so.1", RTLD_NOW | RTLD_GLOBAL);
  if (egl) {
    const char* (*query)(void*, int) = (const char* (*)(void*, int))dlsym(egl, "eglQueryString");
    if (query) query(NULL, 0x3055);
  }
  unsetenv("__EGL_VENDOR_LIBRARY_FILENAMES");
  setenv("GDK_GL", "disable", 1);
  if (!gtk_init_check(NULL, NULL)) return 1;
  unsetenv("GDK_GL");

  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(pressure, 200);
  webkit_memory_pressure_settings_set_conservative_threshold(pressure, 0.4);
  webkit_memory_pressure_settings_set_strict_threshold(pressure, 0.6);
  webkit_memory_pressure_settings_set_poll_interval(pressure, 300.0);
  webkit_website_data_manager_set_memory_pressure_settings(pressure);
  WebKitWebContext* context =
      WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure, NULL));
  webkit_memory_pressure_settings_free(pressure);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  pages_dir = getenv("FLOOR_PAGES");
  if (pages_dir) {
    webkit_web_context_register_uri_scheme(context, "app", on_app_request, NULL, NULL);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "app");
  }
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const char* script_file = getenv("FLOOR_SCRIPT");
  gchar* script = NULL;
  if (script_file && g_file_get_contents(script_file, &script, NULL, NULL)) {
    WebKitUserScript* us = webkit_user_script_new(script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL);
    webkit_user_content_manager_add_script(content, us);
    webkit_user_script_unref(us);
    g_free(script);
  }

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_webgl(settings, FALSE);
  webkit_settings_set_enable_media(settings, FALSE);
  webkit_settings_set_enable_webaudio(settings, FALSE);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings,
                                            "user-content-manager", content, NULL));
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), NULL);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "footprint floor");
  gtk_window_set_default_size(GTK_WINDOW(window), FLOOR_WIDTH, FLOOR_HEIGHT);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  // Presented, as the program presents its main window: on a desktop the window manager then gives it the focus, and
  // WebKit keeps a buffer of the window's size for a focused view (under Xvfb, with no window manager, only a
  // presented window takes the focus).
  gtk_window_present(GTK_WINDOW(window));
  if (argc > 1)
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  else
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<p>floor</p>", "app://floor/");
  gtk_main();
  return 0;
}
