#include "network/snapshot.hpp"

#include <gtest/gtest.h>

#include "platform/base/log.hpp"

namespace kelvaro::network {
namespace {

using Opt = std::optional<std::string>;

TEST(NetworkSnapshot, FromPartsNamesTheReason) {
  struct Case {
    Opt ip, mac, reason;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "ip_endpoint_unresponsive"},
      {std::nullopt, "aa:bb:cc:dd:ee:ff", "ip_endpoint_unresponsive"},  // the address is tested first
      {"203.0.113.9", std::nullopt, "not_supported"},
      {"203.0.113.9", "aa:bb:cc:dd:ee:ff", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto s = NetworkSnapshot::from_parts(c.ip, c.mac);
    EXPECT_EQ(s.public_ip, c.ip);
    EXPECT_EQ(s.gateway_mac, c.mac);
    EXPECT_EQ(s.unavailability_reason, c.reason);
  }
}

TEST(NetworkSnapshot, DescriptionNeverShowsTheValues) {
  EXPECT_EQ(NetworkSnapshot::from_parts("203.0.113.9", std::nullopt).describe(), "ip=yes mac=no reason=not_supported");
  EXPECT_EQ(NetworkSnapshot::from_parts("203.0.113.9", "aa:bb").describe(), "ip=yes mac=yes reason=-");
}

TEST(NetworkSnapshot, PublicationLifecycle) {
  log::Capture capture;
  const NetworkSnapshotCell cell;
  EXPECT_EQ(cell.get(), NetworkSnapshot::feature_disabled());

  cell.set(NetworkSnapshot::feature_disabled());  // equal to the initial value, still logged once
  cell.set(NetworkSnapshot::feature_disabled());  // equal again: nothing
  const auto found = NetworkSnapshot::from_parts(" 203.0.113.9 ", std::nullopt);
  cell.set(found);
  EXPECT_EQ(cell.get(), found);
  EXPECT_EQ(cell.get().public_ip, " 203.0.113.9 ");

  const std::vector<std::string> expected = {
      "[network] snapshot: ip=no mac=no reason=feature_disabled",
      "[network] snapshot changed: ip=yes mac=no reason=not_supported (was ip=no mac=no reason=feature_disabled)",
  };
  EXPECT_EQ(capture.messages("kelvaro_lib::network"), expected);
  for (const auto& r : capture.records()) EXPECT_EQ(r.message.find("203.0.113.9"), std::string::npos);
}

}  // namespace
}  // namespace kelvaro::network
