// The API reply readers: one body through every record reader of a 2xx reply and through the error-body reader of
// every refused call.
#include <cstddef>
#include <cstdint>
#include <string>

#include "api/error.hpp"
#include "api/heartbeat.hpp"
#include "api/models/auth.hpp"
#include "api/models/settings.hpp"
#include "api/reply.hpp"
#include "api/sync.hpp"
#include "platform/http/client.hpp"

using namespace kelvaro;

namespace {

template <class Record>
void read_as(const http::Response& response) {
  (void)api::detail::decode(response, [](const json::Json& v) { return Record::from_json(v); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  http::Response response;
  response.status = 200;
  response.body.assign(reinterpret_cast<const char*>(data), size);
  read_as<api::SyncErrorResponse>(response);
  read_as<api::sync::SyncEntryResult>(response);
  read_as<api::sync::SyncTimeEntriesResponse>(response);
  read_as<api::sync::ScreenshotResponse>(response);
  read_as<api::sync::IdlePeriodResponse>(response);
  read_as<api::sync::NoteResponse>(response);
  read_as<api::heartbeat::MemberPresence>(response);
  read_as<api::heartbeat::HeartbeatResponse>(response);
  read_as<api::models::auth::RemoteUser>(response);
  read_as<api::models::auth::LoginResponse>(response);
  read_as<api::models::auth::RefreshResponse>(response);
  read_as<api::models::auth::RemoteOrganization>(response);
  read_as<api::models::auth::RemoteMemberProject>(response);
  read_as<api::models::auth::RemoteMemberMe>(response);
  read_as<api::models::settings::RemoteTrackingToggles>(response);
  read_as<api::models::settings::RemoteEffectiveTrackingSettings>(response);
  for (const std::uint16_t status : {400, 401, 403, 404, 409, 422, 429, 500, 503}) {
    (void)api::build_api_error(status, response.body);
  }
  return 0;
}
