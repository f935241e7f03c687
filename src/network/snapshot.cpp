#include "network/snapshot.hpp"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include <fmt/format.h>

#include "platform/base/log.hpp"

namespace kelvaro::network {
namespace {

constexpr std::string_view kSnapshotTarget = "kelvaro_lib::network";

}  // namespace

struct NetworkSnapshotCell::State {
  mutable std::shared_mutex mu;
  NetworkSnapshot value = NetworkSnapshot::feature_disabled();
  bool published = false;
};

NetworkSnapshotCell::NetworkSnapshotCell() : s_(std::make_shared<State>()) {}

NetworkSnapshot NetworkSnapshot::from_parts(std::optional<std::string> public_ip,
                                            std::optional<std::string> gateway_mac) {
  NetworkSnapshot s;
  if (!public_ip) {
    s.unavailability_reason = std::string(kIpEndpointUnresponsive);
  } else if (!gateway_mac) {
    s.unavailability_reason = std::string(kNotSupported);
  }
  s.public_ip = std::move(public_ip);
  s.gateway_mac = std::move(gateway_mac);
  return s;
}

NetworkSnapshot NetworkSnapshot::feature_disabled() {
  NetworkSnapshot s;
  s.unavailability_reason = std::string(kFeatureDisabled);
  return s;
}

std::string NetworkSnapshot::describe() const {
  return fmt::format("ip={} mac={} reason={}", public_ip ? "yes" : "no", gateway_mac ? "yes" : "no",
                     unavailability_reason ? log::escape(*unavailability_reason) : std::string("-"));
}

NetworkSnapshot NetworkSnapshotCell::get() const {
  std::shared_lock lock(s_->mu);
  return s_->value;
}

void NetworkSnapshotCell::set(NetworkSnapshot snapshot) const {
  State& cell = *s_;
  std::unique_lock lock(cell.mu);
  const bool was_published = std::exchange(cell.published, true);
  if (!was_published) {
    log::info(kSnapshotTarget, "[network] snapshot: {}", snapshot.describe());
  } else if (!(snapshot == cell.value)) {
    log::info(kSnapshotTarget, "[network] snapshot changed: {} (was {})", snapshot.describe(), cell.value.describe());
  }
  cell.value = std::move(snapshot);
}

}  // namespace kelvaro::network
