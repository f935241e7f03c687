// The files the program reads back: the installation's settings.json, a profile's account.json and the cached
// tracking policy.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/settings_manifest.hpp"
#include "db/models/profile_auth.hpp"
#include "models/tracking_settings.hpp"

using namespace kelvaro;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)app::parse_manifest(text);
  (void)db::profile_auth::decode(text);
  (void)parse_policy(text);
  return 0;
}
