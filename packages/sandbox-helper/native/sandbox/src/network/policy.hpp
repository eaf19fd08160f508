// The network policy document, its compiled form and the admit/refuse decision.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/result.hpp>

#include "network/matcher.hpp"

namespace kestro::network {

enum class DefaultAction : std::uint8_t { Allow = 0, Deny = 1 };
enum class LogFormat : std::uint8_t { Jsonl };

struct LoggingConfig {
  LogFormat log_format = LogFormat::Jsonl;
  std::optional<std::string> decision_log_path;
};

struct NetworkPolicy {
  std::uint32_t version = 1;
  DefaultAction default_action = DefaultAction::Deny;
  std::vector<std::string> allow;  // after loading: the normalised rule texts
  std::vector<std::string> deny;
  LoggingConfig logging;
};

struct NetworkPolicyError {
  enum class Kind : std::uint8_t { Parse, Validation };
  Kind kind;
  std::string detail;

  std::string display() const;
};

[[noreturn]] inline void throw_exception_from_error(const NetworkPolicyError& e,
                                                    const boost::source_location&) {
  throw std::runtime_error(e.display());
}

// Parses and validates; the kept lists hold the normalised rule texts.
boost::system::result<NetworkPolicy, NetworkPolicyError> load_network_policy(std::string_view text);

struct CompiledPolicy {
  RuleSet deny;
  RuleSet allow;
  DefaultAction default_action = DefaultAction::Deny;
  bool has_allow_rules = false;
};

PatternResult<CompiledPolicy> compile_policy(const NetworkPolicy& policy);

enum class DecisionReason : std::uint8_t {
  DenyList = 0,
  AllowList = 1,
  DefaultDeny = 2,
  DefaultAllow = 3,
  PolicyInvalid = 4,
  UnsupportedProtocol = 5,
};

std::string_view log_name(DecisionReason reason);
std::string_view display_label(DecisionReason reason);

struct Decision {
  bool denied = true;
  DecisionReason reason = DecisionReason::DefaultDeny;
  std::optional<std::string> matched_rule;
  bool by_address = false;  // an allow network rule admitted it (not logged)
};

// Deny list first, then the allow list; a non-empty allow list refuses everything it does not
// match, whatever the default. The port plays no part.
Decision evaluate(const CompiledPolicy& policy, std::string_view host,
                  std::span<const IpAddress> addresses);

// The evaluated addresses that may be connected to, in their order: for a destination admitted
// by an allow range only those the allow ranges match, otherwise all of them; never an
// unspecified address (0.0.0.0, ::), which the system takes for the local host. (None matches a
// deny range: one that did would have refused the destination.)
std::vector<IpAddress> admitted_addresses(const CompiledPolicy& policy, const Decision& decision,
                                          std::span<const IpAddress> addresses);

}  // namespace kestro::network
