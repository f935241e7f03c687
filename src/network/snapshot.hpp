#pragma once
// Where the work was done: the network snapshot that every time slot copies when it is created, rolled over or
// closed. Set-up creates the one cell of the process; the sync engine replaces its value (network/refresh.hpp) and
// the timer engine reads it.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kelvaro::network {

// Reasons why a snapshot is incomplete, as stored in time_slots and sent to the server.
inline constexpr std::string_view kFeatureDisabled = "feature_disabled";
inline constexpr std::string_view kIpEndpointUnresponsive = "ip_endpoint_unresponsive";
inline constexpr std::string_view kMacUnavailable = "mac_unavailable";  // stored vocabulary; never set here
inline constexpr std::string_view kNotSupported = "not_supported";

struct NetworkSnapshot {
  std::optional<std::string> public_ip;
  std::optional<std::string> gateway_mac;
  std::optional<std::string> unavailability_reason;

  // Keeps both values and names the reason: "ip_endpoint_unresponsive" without an address (whatever the MAC),
  // else "not_supported" without a MAC, else none.
  static NetworkSnapshot from_parts(std::optional<std::string> public_ip, std::optional<std::string> gateway_mac);
  // No address, no MAC, reason "feature_disabled": the value before the first refresh.
  static NetworkSnapshot feature_disabled();

  // "ip={yes|no} mac={yes|no} reason={reason or -}" — never the address or the MAC themselves.
  std::string describe() const;

  bool operator==(const NetworkSnapshot&) const = default;
};

// The current snapshot behind a read-write lock; "feature_disabled" until the first publication. Copies share the
// cell.
class NetworkSnapshotCell {
 public:
  NetworkSnapshotCell();

  // A copy of the current snapshot. Any thread.
  NetworkSnapshot get() const;

  // Publishes a new snapshot: the cell's first publication logs "[network] snapshot: {}", a later one that differs
  // from the stored value logs "[network] snapshot changed: {} (was {})", an equal one logs nothing. Any thread;
  // publications are serialised.
  void set(NetworkSnapshot snapshot) const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace kelvaro::network
