#pragma once
// The one way the sync engine reaches the server. Every decision of the engine (what to upload, how to settle a
// refusal, when to back off) is made on what these operations return, so a scripted fake can drive the engine in
// tests. The calls block: the engine runs them on its own task, off the event loop.
#include <memory>
#include <string_view>
#include <vector>

#include "api/auth.hpp"
#include "api/client.hpp"
#include "api/root.hpp"
#include "api/sync.hpp"

namespace kelvaro::sync {

template <typename T>
using ApiResult = api::ApiResult<T>;

class SyncNet {
 public:
  virtual ~SyncNet() = default;

  // True when the server answered at all, whatever the status. Never fails.
  [[nodiscard]] virtual bool is_online(const api::ApiClient& client) = 0;
  // The token-refresh call builds its own client.
  [[nodiscard]] virtual ApiResult<api::auth::RefreshResponse> refresh_token(std::string_view refresh_token) = 0;
  [[nodiscard]] virtual ApiResult<api::sync::SyncTimeEntriesResponse> sync_time_entries(
      const api::ApiClient& client, std::string_view access_token, const api::sync::SyncClientContext& context,
      std::vector<api::sync::SyncTimeEntry> entries) = 0;
  [[nodiscard]] virtual ApiResult<api::sync::IdlePeriodResponse> post_idle_period(
      const api::ApiClient& client, std::string_view access_token, const api::sync::SyncClientContext& context,
      const api::sync::IdlePeriodParams& params) = 0;
  [[nodiscard]] virtual ApiResult<api::sync::ScreenshotResponse> upload_screenshot(
      const api::ApiClient& client, std::string_view access_token, const api::sync::SyncClientContext& context,
      const api::sync::ScreenshotParams& params) = 0;
  [[nodiscard]] virtual ApiResult<api::sync::NoteResponse> post_note(const api::ApiClient& client,
                                                                     std::string_view access_token,
                                                                     const api::sync::SyncClientContext& context,
                                                                     const api::sync::NoteParams& params) = 0;
};

using SyncNetHandle = std::shared_ptr<SyncNet>;

// Forwards each operation to the API client unchanged: no retry, no logging. Holds only the API root, which the
// refresh call needs (the other calls take the root from the client they are given).
class RealSyncNet final : public SyncNet {
 public:
  explicit RealSyncNet(api::ApiRoot root) : root_(std::move(root)) {}

  [[nodiscard]] bool is_online(const api::ApiClient& client) override;
  [[nodiscard]] ApiResult<api::auth::RefreshResponse> refresh_token(std::string_view refresh_token) override;
  [[nodiscard]] ApiResult<api::sync::SyncTimeEntriesResponse> sync_time_entries(
      const api::ApiClient& client, std::string_view access_token, const api::sync::SyncClientContext& context,
      std::vector<api::sync::SyncTimeEntry> entries) override;
  [[nodiscard]] ApiResult<api::sync::IdlePeriodResponse> post_idle_period(
      const api::ApiClient& client, std::string_view access_token, const api::sync::SyncClientContext& context,
      const api::sync::IdlePeriodParams& params) override;
  [[nodiscard]] ApiResult<api::sync::ScreenshotResponse> upload_screenshot(
      const api::ApiClient& client, std::string_view access_token, const api::sync::SyncClientContext& context,
      const api::sync::ScreenshotParams& params) override;
  [[nodiscard]] ApiResult<api::sync::NoteResponse> post_note(const api::ApiClient& client,
                                                             std::string_view access_token,
                                                             const api::sync::SyncClientContext& context,
                                                             const api::sync::NoteParams& params) override;

 private:
  api::ApiRoot root_;
};

}  // namespace kelvaro::sync
