#include "network/snapshot.hpp"

#include <atomic>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "platform/base/log.hpp"

namespace kelvaro::network {
namespace {

constexpr std::string_view kTarget = "kelvaro_lib::network";

struct Cell {
  std::shared_mutex mu;
  NetworkSnapshot value = NetworkSnapshot::feature_disabled();
};

Cell& current_cell() {
  static Cell cell;  // created on first use, lives until the process ends
  return cell;
}

std::atomic<bool> g_published{false};

}  // namespace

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

NetworkSnapshot current_snapshot() {
  auto& cell = current_cell();
  std::shared_lock lock(cell.mu);
  return cell.value;
}

void set_current_snapshot(NetworkSnapshot snapshot) {
  auto& cell = current_cell();
  std::unique_lock lock(cell.mu);
  const bool was_published = g_published.exchange(true);
  if (!was_published) {
    log::info(kTarget, "[network] snapshot: {}", snapshot.describe());
  } else if (!(snapshot == cell.value)) {
    log::info(kTarget, "[network] snapshot changed: {} (was {})", snapshot.describe(), cell.value.describe());
  }
  cell.value = std::move(snapshot);
}

}  // namespace kelvaro::network
