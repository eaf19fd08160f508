#include "network/fuzz_targets.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "network/matcher.hpp"
#include "network/policy.hpp"
#include "text.hpp"

namespace kestro::network {
namespace {

// The functions take UTF-8 text, as everything that reaches them has been checked to be.
std::optional<std::string_view> as_text(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace

void fuzz_compile_pattern(const std::uint8_t* data, std::size_t size) {
  if (const auto text = as_text(data, size)) (void)compile_pattern(*text);
}

void fuzz_match_host(const std::uint8_t* data, std::size_t size) {
  const auto text = as_text(data, size);
  if (!text) return;
  std::vector<std::string> patterns;
  std::string_view rest = *text;
  for (;;) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty()) break;
    patterns.emplace_back(line);
  }
  const auto set = build_rule_set(patterns);
  if (!set) return;
  const IpAddress addresses[] = {boost::asio::ip::make_address("10.1.2.3"),
                                 boost::asio::ip::make_address("2001:db8::1")};
  (void)match_host(*set, rest, addresses);
}

void fuzz_load_network_policy(const std::uint8_t* data, std::size_t size) {
  if (const auto text = as_text(data, size)) (void)load_network_policy(*text);
}

}  // namespace kestro::network
