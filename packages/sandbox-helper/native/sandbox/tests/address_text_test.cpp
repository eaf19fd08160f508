#include "network/address_text.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace kestro::network {
namespace {

using Groups = std::array<std::uint16_t, 8>;

// From the groups themselves, so that no system parser stands between the case and the text.
boost::asio::ip::address v6(const Groups& groups, unsigned long scope = 0) {
  boost::asio::ip::address_v6::bytes_type bytes{};
  for (std::size_t i = 0; i < groups.size(); ++i) {
    bytes[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
    bytes[2 * i + 1] = static_cast<std::uint8_t>(groups[i]);
  }
  return boost::asio::ip::address_v6(bytes, scope);
}

TEST(AddressText, IPv6IsWrittenInRfc5952Form) {
  const std::pair<Groups, std::string> cases[] = {
      {{0, 0, 0, 0, 0, 0, 0, 0}, "::"},
      {{0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
      {{1, 0, 0, 0, 0, 0, 0, 0}, "1::"},
      // Zero high groups with a short tail: hex, never a dotted tail.
      {{0, 0, 0, 0, 0, 0, 1, 2}, "::1:2"},
      {{0, 0, 0, 0, 0, 0, 0x0102, 0x0304}, "::102:304"},
      // Only IPv4-mapped addresses get the dotted tail.
      {{0, 0, 0, 0, 0, 0xffff, 0x0102, 0x0304}, "::ffff:1.2.3.4"},
      {{0, 0, 0, 0, 0, 0xffff, 0, 0}, "::ffff:0.0.0.0"},
      {{0, 0, 0, 0, 0xffff, 0, 0x0102, 0x0304}, "::ffff:0:102:304"},
      {{0x2001, 0xdb9, 0, 0, 0, 0x5efe, 0x0102, 0x0304}, "2001:db9::5efe:102:304"},
      {{0x64, 0xff9b, 0, 0, 0, 0, 0xc000, 0x0201}, "64:ff9b::c000:201"},
      // Lower case, no leading zeros.
      {{0x2001, 0x0db8, 0xabcd, 0x0012, 0, 0, 0, 0x00ff}, "2001:db8:abcd:12::ff"},
      {{0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff},
       "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      // The longest run is shortened; of two equal runs, the first.
      {{1, 0, 0, 1, 0, 0, 0, 1}, "1:0:0:1::1"},
      {{0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}, "2001:db8::1:0:0:1"},
      {{0, 0, 1, 0, 0, 0, 1, 0}, "0:0:1::1:0"},
      {{0x2001, 0xdb8, 0, 0, 0, 1, 0, 0}, "2001:db8::1:0:0"},
      // A single zero group is written, not shortened.
      {{0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}, "2001:db8:0:1:1:1:1:1"},
      {{0, 1, 0, 1, 0, 1, 0, 1}, "0:1:0:1:0:1:0:1"},
      {{1, 2, 3, 4, 5, 6, 7, 0}, "1:2:3:4:5:6:7:0"},
  };
  for (const auto& [groups, text] : cases) EXPECT_EQ(address_text(v6(groups)), text) << text;
}

TEST(AddressText, IPv4IsDottedAndAScopeIsLeftOut) {
  const std::pair<std::array<std::uint8_t, 4>, std::string> cases[] = {
      {{192, 0, 2, 1}, "192.0.2.1"},
      {{0, 0, 0, 0}, "0.0.0.0"},
      {{255, 255, 255, 255}, "255.255.255.255"},
      {{10, 0, 20, 100}, "10.0.20.100"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(address_text(boost::asio::ip::address_v4(bytes)), text) << text;
  }
  EXPECT_EQ(address_text(v6({0xfe80, 0, 0, 0, 0, 0, 0, 1}, 3)), "fe80::1");
}

}  // namespace
}  // namespace kestro::network
