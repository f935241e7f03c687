#include "sync/net.hpp"

#include <chrono>

namespace kelvaro::sync {

namespace {
// The probe has its own short limit: a server that accepts the connection and never answers is offline for the
// cycle, not a 30 s stall.
constexpr std::chrono::seconds kProbeTimeout{5};
}  // namespace

bool RealSyncNet::is_online(const api::ApiClient& client) {
  http::Request request;
  request.method = http::Method::Get;
  request.url = client.root().url();
  request.timeout = kProbeTimeout;
  // Any answer, whatever its status, means the server is reachable.
  return client.http().send(request).has_value();
}

ApiResult<api::auth::RefreshResponse> RealSyncNet::refresh_token(std::string_view refresh_token) {
  return api::auth::refresh_token(root_, refresh_token);
}

ApiResult<api::sync::SyncTimeEntriesResponse> RealSyncNet::sync_time_entries(
    const api::ApiClient& client, std::string_view access_token, const api::sync::SyncClientContext& context,
    std::vector<api::sync::SyncTimeEntry> entries) {
  return api::sync::sync_time_entries(client, access_token, context, std::move(entries));
}

ApiResult<api::sync::IdlePeriodResponse> RealSyncNet::post_idle_period(const api::ApiClient& client,
                                                                       std::string_view access_token,
                                                                       const api::sync::SyncClientContext& context,
                                                                       const api::sync::IdlePeriodParams& params) {
  return api::sync::post_idle_period(client, access_token, context, params);
}

ApiResult<api::sync::ScreenshotResponse> RealSyncNet::upload_screenshot(const api::ApiClient& client,
                                                                        std::string_view access_token,
                                                                        const api::sync::SyncClientContext& context,
                                                                        const api::sync::ScreenshotParams& params) {
  return api::sync::upload_screenshot(client, access_token, context, params);
}

ApiResult<api::sync::NoteResponse> RealSyncNet::post_note(const api::ApiClient& client, std::string_view access_token,
                                                          const api::sync::SyncClientContext& context,
                                                          const api::sync::NoteParams& params) {
  return api::sync::post_note(client, access_token, context, params);
}

}  // namespace kelvaro::sync
