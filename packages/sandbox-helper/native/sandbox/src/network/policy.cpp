/*
 * Reads the network policy JSON, checks it and compiles it into the rule sets that decide each
 * destination. load_network_policy parses each known field through json::read_object, whose
 * callback picks a reader by the field's index, then requires version 1 and rewrites deny and
 * allow entries into their normalised rule text. compile_policy builds one RuleSet per list.
 * evaluate consults deny, then allow, then the default, and admitted_addresses filters the
 * resolved addresses an allowed decision may use.
 */
#include "network/policy.hpp"

#include <array>

#include "json_reader.hpp"

namespace kestro::network {
namespace {

using json::Document;
using json::Field;
using json::Value;

// Index order matters: index 0 is read as Allow.
constexpr std::array<std::string_view, 2> default_names = {"allow", "deny"};
constexpr std::array<std::string_view, 1> log_format_names = {"jsonl"};

// Dest may differ from T, such as an optional string filled from a string result.
template <class T, class Dest>
json::Result<void> assign(json::Result<T> r, Dest& dest) {
  if (!r) return r.error();
  dest = std::move(*r);
  return {};
}

json::Result<LoggingConfig> read_logging(const Document& doc, const Value& value) {
  constexpr std::array<Field, 2> fields = {{{"logFormat"}, {"decisionLogPath"}}};
  LoggingConfig logging;
  auto r = json::read_object(doc, value, "struct LoggingConfig", fields,
                             [&](std::size_t i, const Value& v) -> json::Result<void> {
                               // Only "jsonl" is accepted; the value is read to reject others and
                               // nothing is stored.
                               if (i == 0) {
                                 auto format =
                                     json::read_variant(doc, v, "enum LogFormat", log_format_names);
                                 if (!format) return format.error();
                                 return {};
                               }
                               // An explicit null leaves no log path.
                               if (v.is_null()) {
                                 logging.decision_log_path.reset();
                                 return {};
                               }
                               return assign(json::read_string(doc, v), logging.decision_log_path);
                             });
  if (!r) return r.error();
  return logging;
}

json::Result<NetworkPolicy> parse(std::string_view text) {
  auto doc = Document::parse(text);
  if (!doc) return doc.error();
  constexpr std::array<Field, 5> fields = {
      {{"version"}, {"default"}, {"allow"}, {"deny"}, {"logging"}}};
  NetworkPolicy policy;
  auto r = json::read_object(
      *doc, doc->root(), "struct NetworkPolicy", fields,
      [&](std::size_t i, const Value& v) -> json::Result<void> {
        // Indices follow the fields array, so the default case is "logging".
        switch (i) {
          case 0:
            return assign(json::read_u32(*doc, v), policy.version);
          case 1: {
            auto action = json::read_variant(*doc, v, "enum DefaultAction", default_names);
            if (!action) return action.error();
            policy.default_action = *action == 0 ? DefaultAction::Allow : DefaultAction::Deny;
            return {};
          }
          case 2:
            return assign(json::read_string_list(*doc, v), policy.allow);
          case 3:
            return assign(json::read_string_list(*doc, v), policy.deny);
          default:
            return assign(read_logging(*doc, v), policy.logging);
        }
      });
  if (!r) return r.error();
  return policy;
}

// Replaces each entry by its normalised rule text; the first bad entry is the error.
boost::system::result<void, PatternError> normalise(std::vector<std::string>& patterns) {
  for (std::string& pattern : patterns) {
    auto rule = compile_pattern(pattern);
    if (!rule) return rule.error();
    // " *.Example.COM. " becomes "*.example.com": trimmed, trailing dot dropped, lower-cased.
    pattern = std::move(rule->text);
  }
  return {};
}

}  // namespace

std::string NetworkPolicyError::display() const {
  return (kind == Kind::Parse ? "policy parse error (" : "policy validation error (") + detail +
         ")";
}

boost::system::result<NetworkPolicy, NetworkPolicyError> load_network_policy(
    std::string_view text) {
  auto policy = parse(text);
  // Parse errors keep the reader's message as their detail.
  if (!policy) return NetworkPolicyError{NetworkPolicyError::Kind::Parse, policy.error().message};
  const auto invalid = [](std::string detail) {
    return NetworkPolicyError{NetworkPolicyError::Kind::Validation, std::move(detail)};
  };
  if (policy->version != 1) {
    return invalid("unsupported policy version " + std::to_string(policy->version));
  }
  // Deny is checked first, so a policy bad in both lists reports its deny entry.
  if (auto deny = normalise(policy->deny); !deny) {
    return invalid("deny invalid: " + deny.error().display());
  }
  if (auto allow = normalise(policy->allow); !allow) {
    return invalid("allow invalid: " + allow.error().display());
  }
  return std::move(*policy);
}

PatternResult<CompiledPolicy> compile_policy(const NetworkPolicy& policy) {
  auto deny = build_rule_set(policy.deny);
  if (!deny) return deny.error();
  auto allow = build_rule_set(policy.allow);
  if (!allow) return allow.error();
  // has_allow_rules is true whenever the allow list has any entry, matched or not.
  return CompiledPolicy{std::move(*deny), std::move(*allow), policy.default_action,
                        !policy.allow.empty()};
}

// AllowList and DefaultDeny share one display label, because AllowList with denied set means allow
// rules existed and none matched.
std::string_view log_name(DecisionReason reason) {
  switch (reason) {
    case DecisionReason::DenyList:
      return "deny_list";
    case DecisionReason::AllowList:
      return "allow_list";
    case DecisionReason::DefaultDeny:
      return "default_deny";
    case DecisionReason::DefaultAllow:
      return "default_allow";
    case DecisionReason::PolicyInvalid:
      return "policy_invalid";
    case DecisionReason::UnsupportedProtocol:
      return "unsupported_protocol";
  }
  // A value outside the enumerators falls through to "unknown".
  return "unknown";
}

std::string_view display_label(DecisionReason reason) {
  switch (reason) {
    case DecisionReason::DenyList:
      return "deny list";
    case DecisionReason::AllowList:
    case DecisionReason::DefaultDeny:
      return "not on allow list";
    case DecisionReason::DefaultAllow:
      return "allowed by default";
    case DecisionReason::PolicyInvalid:
      return "policy invalid";
    case DecisionReason::UnsupportedProtocol:
      return "unsupported protocol";
  }
  return "unknown";
}

Decision evaluate(const CompiledPolicy& policy, std::string_view host,
                  std::span<const IpAddress> addresses) {
  if (auto rule = match_rule(policy.deny, host, addresses, MappedAddresses::BothForms)) {
    return {true, DecisionReason::DenyList, std::move(rule->text)};
  }
  if (auto rule = match_rule(policy.allow, host, addresses, MappedAddresses::AsWritten)) {
    // by_address travels with the decision so admitted_addresses can narrow the addresses.
    return {false, DecisionReason::AllowList, std::move(rule->text), rule->by_address};
  }
  // Once any allow rule exists, an unmatched destination is denied whatever the default action.
  if (policy.has_allow_rules) return {true, DecisionReason::AllowList, std::nullopt};
  if (policy.default_action == DefaultAction::Deny) {
    return {true, DecisionReason::DefaultDeny, std::nullopt};
  }
  return {false, DecisionReason::DefaultAllow, std::nullopt};
}

std::vector<IpAddress> admitted_addresses(const CompiledPolicy& policy, const Decision& decision,
                                          std::span<const IpAddress> addresses) {
  std::vector<IpAddress> admitted;
  // A denied decision admits nothing.
  if (decision.denied) return admitted;
  for (const IpAddress& address : addresses) {
    if (address.is_unspecified()) continue;
    if (address.is_v6() && address.to_v6().is_v4_mapped() &&
        make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).is_unspecified()) {
      continue;
    }
    if (decision.by_address &&
        !matches_address(policy.allow, address, MappedAddresses::AsWritten)) {
      continue;
    }
    admitted.push_back(address);
  }
  return admitted;
}

}  // namespace kestro::network
