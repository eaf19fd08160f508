#include "network/matcher.hpp"

#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>

#include "network/punycode.hpp"
#include "os/os.hpp"
#include "text.hpp"
#include "unicode.hpp"

namespace kestro::network {
namespace {

IpAddress asio_v4(const boost::asio::ip::address_v6& v6) {
  return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6);
}

bool all_digits(std::string_view text) {
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A decimal prefix length with one optional leading "+"; leading zeros are only zeros.
std::optional<unsigned> parse_prefix(std::string_view text, unsigned max) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !all_digits(text)) return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > max) return std::nullopt;
  }
  return value;
}

// A dotted-quad netmask whose set bits are contiguous from the top.
std::optional<unsigned> netmask_prefix(std::string_view text) {
  const auto mask = parse_ip_address(text);
  if (!mask || !mask->is_v4()) return std::nullopt;
  const std::uint32_t bits = mask->to_v4().to_uint();
  const std::uint32_t inverted = ~bits;
  // Contiguous from the top when the inverted mask is of the form 0...01...1.
  if ((inverted & (inverted + 1)) != 0) return std::nullopt;
  unsigned prefix = 0;
  for (std::uint32_t b = bits; b != 0; b <<= 1) ++prefix;
  return prefix;
}

// Host text normalisation shared by patterns and matching: the port is cut off a bracketed host
// or one "host:digits" form.
std::string_view strip_port(std::string_view text) {
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    return close == std::string_view::npos ? text : text.substr(1, close - 1);
  }
  const std::size_t colon = text.find(':');
  if (colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos &&
      all_digits(text.substr(colon + 1))) {
    return text.substr(0, colon);
  }
  return text;
}

std::string_view strip_trailing_dots(std::string_view text) {
  while (text.ends_with('.')) text.remove_suffix(1);
  return text;
}

// "[text](link)" becomes "text", keeping what stood before the "[".
std::string unwrap_link(std::string_view text) {
  const std::size_t open = text.find('[');
  const std::size_t close = text.find(']');
  if (open == std::string_view::npos || close == std::string_view::npos || open > close ||
      close + 1 >= text.size() || text[close + 1] != '(') {
    return std::string(text);
  }
  return std::string(text.substr(0, open)) + std::string(text.substr(open + 1, close - open - 1));
}

// Lower case, one label at a time. The final-sigma rule looks past a dot (a dot is
// case-ignorable), so over the whole text a label's form would depend on the next label, and a
// wildcard's suffix would lower differently alone than at the end of a host.
std::string lower_host(std::string_view host) {
  // Only a capital sigma lowers by its context: without one, the whole text lowers alike.
  if (host.find("\u03A3") == std::string_view::npos) return to_lower(host);
  std::string out;
  out.reserve(host.size());
  for (std::size_t start = 0;;) {
    const std::size_t dot = host.find('.', start);
    out += to_lower(host.substr(start, dot - start));
    if (dot == std::string_view::npos) return out;
    out.push_back('.');
    start = dot + 1;
  }
}

// The one form a normalised host is compared in: labels that are not plain ASCII in their
// ASCII-compatible form, which is what clients send and DNS resolves.
std::string canonical_form(std::string_view host) {
  return encode_ace_host(host);
}

bool is_wildcard_match(std::string_view name, std::string_view suffix) {
  if (suffix.empty()) return false;
  return name == suffix || (name.size() > suffix.size() && name.ends_with(suffix) &&
                            name[name.size() - suffix.size() - 1] == '.');
}

bool range_matches(const AddressRange& range, const IpAddress& address, MappedAddresses mapped) {
  if (range.contains(address)) return true;
  if (mapped == MappedAddresses::AsWritten) return false;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return range.contains(asio_v4(address.to_v6()));
  }
  if (address.is_v4()) {
    return range.contains(
        boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, address.to_v4()));
  }
  return false;
}

}  // namespace

// Boost.URL's readers follow the RFC 3986 grammar exactly; the platform's inet_pton, behind
// Asio, would also take ports and brackets on Windows.
std::optional<IpAddress> parse_ip_address(std::string_view text) {
  if (const auto v4 = boost::urls::parse_ipv4_address(text)) {
    return IpAddress(boost::asio::ip::address_v4(v4->to_bytes()));
  }
  if (const auto v6 = boost::urls::parse_ipv6_address(text)) {
    return IpAddress(boost::asio::ip::address_v6(v6->to_bytes()));
  }
  return std::nullopt;
}

bool AddressRange::contains(const IpAddress& address) const {
  if (address.is_v6() != v6) return false;
  std::array<std::uint8_t, 16> other{};
  if (v6) {
    other = address.to_v6().to_bytes();
  } else {
    const auto b = address.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), other.begin());
  }
  const unsigned whole = prefix / 8;
  for (unsigned i = 0; i < whole; ++i) {
    if (bytes[i] != other[i]) return false;
  }
  const unsigned rest = prefix % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
  return (bytes[whole] & mask) == (other[whole] & mask);
}

std::optional<AddressRange> parse_address_range(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash != std::string_view::npos && text.find('/', slash + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string address(text.substr(0, slash));
  const std::optional<std::string_view> suffix =
      slash == std::string_view::npos ? std::nullopt : std::optional(text.substr(slash + 1));

  const auto parsed = parse_ip_address(address);
  if (!parsed) return std::nullopt;
  AddressRange range;
  range.v6 = parsed->is_v6();
  if (range.v6) {
    range.bytes = parsed->to_v6().to_bytes();
  } else {
    const auto b = parsed->to_v4().to_bytes();
    std::copy(b.begin(), b.end(), range.bytes.begin());
  }
  const unsigned full = range.v6 ? 128 : 32;
  if (!suffix) {
    range.prefix = full;
  } else if (auto prefix = parse_prefix(*suffix, full)) {
    range.prefix = *prefix;
  } else if (auto mask = range.v6 ? std::nullopt : netmask_prefix(*suffix)) {
    range.prefix = *mask;
  } else {
    return std::nullopt;
  }
  return range;
}

PatternResult<CompiledRule> compile_pattern(std::string_view pattern) {
  const std::string unwrapped = unwrap_link(trim_white_space(pattern));
  const std::string_view text = trim_white_space(unwrapped);
  if (text.empty()) return PatternError{"empty pattern"};

  if (auto range = parse_address_range(text)) {
    return CompiledRule{std::string(text), NetworkRule{*range}};
  }

  std::string_view host = text;
  if (const std::size_t scheme = host.find("://"); scheme != std::string_view::npos) {
    host.remove_prefix(scheme + 3);
  }
  if (const std::size_t path = host.find('/'); path != std::string_view::npos) {
    host = host.substr(0, path);
  }
  host = strip_port(host);
  const std::string normalised = lower_host(strip_trailing_dots(trim_white_space(host)));
  if (normalised.empty()) return PatternError{"empty domain pattern"};

  if (normalised.size() >= 2 && normalised.starts_with("*.")) {
    std::string_view suffix = normalised;
    while (suffix.starts_with("*.")) suffix.remove_prefix(2);
    if (suffix.empty() || suffix.find('*') != std::string_view::npos) {
      return PatternError{"invalid wildcard pattern"};
    }
    return CompiledRule{normalised, WildcardRule{std::string(suffix)}};
  }
  if (normalised.find_first_of("*?") != std::string::npos) {
    return PatternError{"unsupported wildcard pattern"};
  }
  return CompiledRule{normalised, ExactRule{normalised}};
}

PatternResult<RuleSet> build_rule_set(std::span<const std::string> patterns) {
  RuleSet set;
  for (const std::string& pattern : patterns) {
    auto rule = compile_pattern(pattern);
    if (!rule) return rule.error();
    if (auto* exact = std::get_if<ExactRule>(&rule->kind)) {
      set.exact.push_back({canonical_form(exact->domain), std::move(rule->text)});
    } else if (auto* wildcard = std::get_if<WildcardRule>(&rule->kind)) {
      set.wildcard.push_back({canonical_form(wildcard->suffix), std::move(rule->text)});
    } else {
      set.network.emplace_back(std::get<NetworkRule>(rule->kind).range, std::move(rule->text));
    }
  }
  return set;
}

std::optional<RuleMatch> match_rule(const RuleSet& set, std::string_view host,
                                    std::span<const IpAddress> addresses, MappedAddresses mapped) {
  // Unlike patterns, the dots go before the port: "example.com.:443" keeps its dot.
  const std::string name = canonical_host(host);
  for (const auto& rule : set.exact) {
    if (rule.key == name) return RuleMatch{rule.text, false};
  }
  for (const auto& rule : set.wildcard) {
    if (is_wildcard_match(name, rule.key)) return RuleMatch{rule.text, false};
  }
  for (const IpAddress& address : addresses) {
    for (const auto& [range, text] : set.network) {
      if (range_matches(range, address, mapped)) return RuleMatch{text, true};
    }
  }
  return std::nullopt;
}

std::string canonical_host(std::string_view host) {
  // Unlike patterns, the dots go before the port: "example.com.:443" keeps its dot.
  const std::string lowered = lower_host(strip_trailing_dots(trim_white_space(host)));
  return canonical_form(strip_port(lowered));
}

std::optional<std::string> match_host(const RuleSet& set, std::string_view host,
                                      std::span<const IpAddress> addresses) {
  auto match = match_rule(set, host, addresses, MappedAddresses::AsWritten);
  if (!match) return std::nullopt;
  return std::move(match->text);
}

bool matches_address(const RuleSet& set, const IpAddress& address, MappedAddresses mapped) {
  for (const auto& [range, text] : set.network) {
    if (range_matches(range, address, mapped)) return true;
  }
  return false;
}

}  // namespace kestro::network
