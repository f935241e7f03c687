// app:// serving: the provider runs on a worker thread, the answer is finished on the UI thread.
#include "platform/gtk/shell_impl.hpp"

#include "platform/base/log.hpp"

namespace kelvaro::shell {

namespace {

struct ServeJob {
  std::shared_ptr<const AssetProvider> assets;
  std::string path;
  std::optional<Asset> answer;
};

void serve_in_thread(GTask* task, gpointer, gpointer data, GCancellable*) {
  auto* job = static_cast<ServeJob*>(data);
  try {
    if (job->assets) job->answer = job->assets->serve(job->path);
  } catch (const std::exception& e) {
    log::error(kTarget, "[window] asset lookup failed for {}: {}", log::escape(job->path), e.what());
  }
  g_task_return_boolean(task, TRUE);
}

void serve_done(GObject*, GAsyncResult* result, gpointer data) {
  auto* request = static_cast<WebKitURISchemeRequest*>(data);
  auto* job = static_cast<ServeJob*>(g_task_get_task_data(G_TASK(result)));
  WebKitURISchemeResponse* response = nullptr;
  if (job->answer) {
    auto* bytes_owner = new std::vector<std::uint8_t>(std::move(job->answer->bytes));
    GBytes* bytes = g_bytes_new_with_free_func(
        bytes_owner->data(), bytes_owner->size(), [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); },
        bytes_owner);
    const auto size = static_cast<gint64>(g_bytes_get_size(bytes));
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    response = webkit_uri_scheme_response_new(stream, size);
    webkit_uri_scheme_response_set_content_type(response, job->answer->mime_type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  } else {
    GInputStream* stream = g_memory_input_stream_new();
    response = webkit_uri_scheme_response_new(stream, 0);
    webkit_uri_scheme_response_set_content_type(response, "text/plain");
    webkit_uri_scheme_response_set_status(response, 404, "Not Found");
    g_object_unref(stream);
  }
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(request);
}

void on_app_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto* job = new ServeJob{impl->cfg.assets, path && *path ? path : "/", std::nullopt};
  g_object_ref(request);
  GTask* task = g_task_new(nullptr, nullptr, serve_done, request);
  g_task_set_task_data(task, job, [](gpointer p) { delete static_cast<ServeJob*>(p); });
  g_task_run_in_thread(task, serve_in_thread);
  g_object_unref(task);
}

}  // namespace

void Shell::Impl::setup_web_context() {
  // The pages are a handful of small documents, all in memory already: WebKit's browser-sized caches and its
  // pressure thresholds (a share of all of the machine's memory) would only let the processes grow. Under the limit
  // the web and network processes release their caches early and collect garbage sooner; a page that needs more
  // still gets it.
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(pressure, kWebMemoryLimitMiB);
  webkit_memory_pressure_settings_set_conservative_threshold(pressure, 0.4);
  webkit_memory_pressure_settings_set_strict_threshold(pressure, 0.6);
  webkit_memory_pressure_settings_set_poll_interval(pressure, kWebMemoryPollSeconds);
  webkit_website_data_manager_set_memory_pressure_settings(pressure);  // the network process, started later
  // The pages' storage and WebKit's caches go under the program's own directories when it names them.
  WebKitWebsiteDataManager* data = nullptr;
  if (!cfg.website_data_dir.empty() || !cfg.website_cache_dir.empty())
    data = webkit_website_data_manager_new(
        "base-data-directory", cfg.website_data_dir.empty() ? nullptr : cfg.website_data_dir.c_str(),
        "base-cache-directory", cfg.website_cache_dir.empty() ? nullptr : cfg.website_cache_dir.c_str(), nullptr);
  // Without a manager of its own (null) the context makes WebKit's default one.
  context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure,
                                            "website-data-manager", data, nullptr));
  if (data) g_object_unref(data);
  webkit_memory_pressure_settings_free(pressure);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context, "app", on_app_request, this, nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(sm, "app");
}

}  // namespace kelvaro::shell
