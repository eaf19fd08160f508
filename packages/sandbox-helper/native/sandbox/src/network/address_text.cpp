/*
 * Writes an IP address as text: IPv4 in dotted form, IPv4-mapped IPv6 as ::ffff: plus the dotted
 * form, and other IPv6 as lowercase hex groups without leading zeros, with the longest run of two
 * or more zero groups written as ::.
 */
#include "network/address_text.hpp"

#include <array>
#include <charconv>
#include <cstdint>

namespace kestro::network {
namespace {

std::string dotted(const std::uint8_t* bytes) {
  return std::to_string(bytes[0]) + '.' + std::to_string(bytes[1]) + '.' +
         std::to_string(bytes[2]) + '.' + std::to_string(bytes[3]);
}

void append_hex(std::string& out, unsigned group) {
  char digits[4];
  // Lowercase, no leading zeros.
  const auto end = std::to_chars(digits, digits + sizeof digits, group, 16).ptr;
  out.append(digits, end);
}

}  // namespace

std::string address_text(const boost::asio::ip::address& address) {
  if (address.is_v4()) return dotted(address.to_v4().to_bytes().data());
  const auto bytes = address.to_v6().to_bytes();
  if (address.to_v6().is_v4_mapped()) return "::ffff:" + dotted(bytes.data() + 12);

  std::array<unsigned, 8> groups{};
  for (std::size_t i = 0; i < groups.size(); ++i)
    groups[i] = (bytes[2 * i] << 8) | bytes[2 * i + 1];
  // The longest run of zero groups, the first of equals; a lone zero group stays written.
  std::size_t run_start = groups.size();
  // Starting at 1 means a single zero group is never a run; a run_start of 8 marks that there is
  // no run.
  std::size_t run_length = 1;
  for (std::size_t i = 0; i < groups.size();) {
    std::size_t end = i;
    while (end < groups.size() && groups[end] == 0) ++end;
    // Strict comparison keeps the first of equal runs: 2001:db8:0:0:1:0:0:1 gives
    // 2001:db8::1:0:0:1.
    if (end - i > run_length) {
      run_start = i;
      run_length = end - i;
    }
    i = end == i ? i + 1 : end;
  }

  std::string out;
  for (std::size_t i = 0; i < groups.size();) {
    if (i == run_start) {
      out += "::";
      i += run_length;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    append_hex(out, groups[i]);
    ++i;
  }
  return out;
}

}  // namespace kestro::network
