// Destination patterns: compiling allow/deny entries into rules and matching a host and its
// resolved addresses against them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/system/result.hpp>

namespace kestro::network {

using IpAddress = boost::asio::ip::address;

struct AddressRange {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // network order; IPv4 uses the first 4
  unsigned prefix = 0;                   // bits beyond it are ignored when matching

  bool contains(const IpAddress& address) const;
};

struct ExactRule {
  std::string domain;
};
struct WildcardRule {
  std::string suffix;  // the domain after the leading "*." prefixes
};
struct NetworkRule {
  AddressRange range;
};

struct CompiledRule {
  std::string text;  // the normalised rule text, reported as the matched rule
  std::variant<ExactRule, WildcardRule, NetworkRule> kind;
};

struct PatternError {
  std::string reason;  // "empty pattern", "empty domain pattern", ...
  std::string display() const { return "invalid pattern: " + reason; }
};

[[noreturn]] inline void throw_exception_from_error(const PatternError& e,
                                                    const boost::source_location&) {
  throw std::runtime_error(e.display());
}

template <class T>
using PatternResult = boost::system::result<T, PatternError>;

PatternResult<CompiledRule> compile_pattern(std::string_view pattern);

// An IPv4 address in dotted-quad form or an IPv6 address in its standard text forms, the whole
// text (no brackets, no zone, no port). The same strict reading in every build.
std::optional<IpAddress> parse_ip_address(std::string_view text);

// Reads an address or range ("10.0.0.0/8", "10.0.0.0/255.0.0.0", "::1", "fe80::/+10").
std::optional<AddressRange> parse_address_range(std::string_view text);

struct RuleSet {
  struct Entry {
    std::string key;  // the exact domain or the wildcard suffix, in canonical form
    std::string text;
  };
  std::vector<Entry> exact;
  std::vector<Entry> wildcard;
  std::vector<std::pair<AddressRange, std::string>> network;
};

PatternResult<RuleSet> build_rule_set(std::span<const std::string> patterns);

// How an IPv4-mapped IPv6 address (::ffff:a.b.c.d) and its IPv4 address meet each other's
// ranges. A socket that connects to the one reaches the other, so deny rules test an address in
// both forms; allow rules keep the written family, so that nothing refused becomes allowed.
enum class MappedAddresses : std::uint8_t { AsWritten, BothForms };

struct RuleMatch {
  std::string text;
  bool by_address = false;  // a network rule matched one of the addresses
};

// The first rule that matches: exact rules, then wildcards, then address ranges against the
// addresses in the order given. Hosts and rules meet in canonical form (see canonical_host).
std::optional<RuleMatch> match_rule(const RuleSet& set, std::string_view host,
                                    std::span<const IpAddress> addresses, MappedAddresses mapped);

// A host as the rules see it: white space, trailing dots and a port cut off, lower case (full
// Unicode mapping), labels that are not plain ASCII in ASCII-compatible form. Two hosts with the
// same canonical form are one destination to the policy.
std::string canonical_host(std::string_view host);

// The text of the first rule that matches, mapped addresses as written.
std::optional<std::string> match_host(const RuleSet& set, std::string_view host,
                                      std::span<const IpAddress> addresses);

// Whether any network rule of the set matches the address.
bool matches_address(const RuleSet& set, const IpAddress& address, MappedAddresses mapped);

}  // namespace kestro::network
