/*
 * Tests load_network_policy, which parses a JSON network policy, checks its version and stores its
 * allow and deny patterns in normalised form, and compile_policy, which builds rule sets from it.
 * evaluate decides a host and its addresses: the deny list wins, then a non-empty allow list, then
 * the default action. admitted_addresses narrows the resolved addresses to those a connection may
 * use, and log_name and display_label give each reason its names. Matching of deny ranges uses
 * both address forms, while allow ranges match addresses only as written.
 */
#include "network/policy.hpp"

#include <gtest/gtest.h>

namespace kestro::network {
namespace {

// display() prefixes the message with "policy parse error" or "policy validation error".
std::string load_error(std::string_view text) {
  auto policy = load_network_policy(text);
  return policy ? std::string("ok") : policy.error().display();
}

TEST(NetworkPolicy, EmptyObjectTakesEveryDefault) {
  // Every member is optional: version 1, default deny, empty lists, JSON Lines format and no
  // decision log.
  const NetworkPolicy policy = load_network_policy("{}").value();
  EXPECT_EQ(policy.version, 1u);
  EXPECT_EQ(policy.default_action, DefaultAction::Deny);
  EXPECT_TRUE(policy.allow.empty());
  EXPECT_TRUE(policy.deny.empty());
  EXPECT_EQ(policy.logging.log_format, LogFormat::Jsonl);
  EXPECT_FALSE(policy.logging.decision_log_path.has_value());
}

TEST(NetworkPolicy, KeepsNormalisedRulesAndTheLogPath) {
  // Unknown members are skipped even when they hold numbers that overflow. The patterns are stored
  // in normalised form, as the matcher would write them.
  const NetworkPolicy policy =
      load_network_policy(R"({"version": 1, "default": "allow", "x": [null, 1e400, -0],
        "allow": ["FTP://Example.COM/path", " *.Test. "], "deny": ["10.0.0.0/8"],
        "logging": {"logFormat": "jsonl", "decisionLogPath": "/tmp/d.jsonl", "y": 1e400}})")
          .value();
  EXPECT_EQ(policy.default_action, DefaultAction::Allow);
  EXPECT_EQ(policy.allow, (std::vector<std::string>{"example.com", "*.test"}));
  EXPECT_EQ(policy.deny, (std::vector<std::string>{"10.0.0.0/8"}));
  EXPECT_EQ(policy.logging.decision_log_path, "/tmp/d.jsonl");
  EXPECT_FALSE(load_network_policy(R"({"logging": {"decisionLogPath": null}})")
                   .value()
                   .logging.decision_log_path.has_value());
  // A null or missing decisionLogPath both leave the path absent.
  EXPECT_FALSE(load_network_policy(R"({"logging": {}})").value().logging.decision_log_path);
}

TEST(NetworkPolicy, RefusedDocumentsSayWhy) {
  // version must be an integer that fits in u32 and equals 1. It is checked before the patterns,
  // so version 2 with a bad deny entry reports the version. Deny patterns are checked before allow
  // patterns, so the last row reports "." from deny although "*" in allow is bad too.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"version": 0})", "policy validation error (unsupported policy version 0)"},
      {R"({"version": 2, "deny": [""]})", "policy validation error (unsupported policy version 2)"},
      {R"({"version": -1})",
       "policy parse error (invalid value: integer `-1`, expected u32 at line 1 column 14)"},
      {R"({"version": 4294967296})",
       "policy parse error (invalid value: integer `4294967296`, expected u32 at line 1 column "
       "22)"},
      {R"({"version": -0})",
       "policy parse error (invalid value: integer `-0`, expected u32 at line 1 column 14)"},
      {R"({"version": 1.0})",
       "policy parse error (invalid type: floating point `1.0`, expected u32 at line 1 column 15)"},
      {R"({"version": 1e400})", "policy parse error (number out of range at line 1 column 13)"},
      {R"({"version": "1"})",
       "policy parse error (invalid type: string \"1\", expected u32 at line 1 column 15)"},
      {R"({"default": "Deny"})",
       "policy parse error (unknown variant `Deny`, expected `allow` or `deny` at line 1 column "
       "18)"},
      {R"({"logging": {"logFormat": "json"}})",
       "policy parse error (unknown variant `json`, expected `jsonl` at line 1 column 32)"},
      {R"({"logging": null})",
       "policy parse error (invalid type: null, expected struct LoggingConfig at line 1 column "
       "16)"},
      {R"({"allow": [1]})",
       "policy parse error (invalid type: integer `1`, expected a string at line 1 column 12)"},
      {R"({"deny": [], "deny": []})",
       "policy parse error (duplicate field `deny` at line 1 column 19)"},
      {R"({} x)", "policy parse error (trailing characters at line 1 column 4)"},
      {R"({"deny": ["a\udc00"]})",
       "policy parse error (lone leading surrogate in hex escape at line 1 column 13)"},
      {R"({"deny": [""]})",
       "policy validation error (deny invalid: invalid pattern: empty pattern)"},
      {R"({"allow": ["*.*"]})",
       "policy validation error (allow invalid: invalid pattern: invalid wildcard pattern)"},
      {R"({"allow": ["*"], "deny": ["."]})",
       "policy validation error (deny invalid: invalid pattern: empty domain pattern)"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(load_error(text), message) << text;
}

TEST(Evaluate, DenyBeatsAllowAndAnAllowListBeatsTheDefault) {
  // value() throws when loading or compiling fails, so each policy here must be valid.
  const auto compile = [](std::string_view text) {
    return compile_policy(load_network_policy(text).value()).value();
  };
  const auto ip = [](const char* text) { return boost::asio::ip::make_address(text); };
  struct Case {
    std::string policy;
    std::string host;
    std::vector<IpAddress> addresses;
    bool denied;
    DecisionReason reason;
    std::optional<std::string> rule;
  };
  // Rows in order: each default alone; a deny wildcard also refusing its bare suffix; a non-empty
  // allow list refusing an unlisted host under default allow with reason AllowList and no rule;
  // deny beating allow on the same name; a range allow needing resolved addresses; deny ranges
  // meeting mapped and plain forms; allow ranges meeting only the form as written.
  const Case cases[] = {
      {"{}", "example.com", {}, true, DecisionReason::DefaultDeny, std::nullopt},
      {R"({"default": "allow"})",
       "example.com",
       {},
       false,
       DecisionReason::DefaultAllow,
       std::nullopt},
      {R"({"default": "allow", "deny": ["*.example.com"]})",
       "api.example.com",
       {},
       true,
       DecisionReason::DenyList,
       "*.example.com"},
      {R"({"default": "allow", "deny": ["*.example.com"]})",
       "example.com",
       {},
       true,
       DecisionReason::DenyList,
       "*.example.com"},
      {R"({"default": "allow", "deny": ["*.example.com"]})",
       "example.org",
       {},
       false,
       DecisionReason::DefaultAllow,
       std::nullopt},
      {R"({"default": "allow", "allow": ["example.com"]})",
       "example.org",
       {},
       true,
       DecisionReason::AllowList,
       std::nullopt},
      {R"({"allow": ["example.com"], "deny": ["example.com"]})",
       "example.com",
       {},
       true,
       DecisionReason::DenyList,
       "example.com"},
      {R"({"allow": ["10.0.0.0/8"]})",
       "h.test",
       {ip("10.2.3.4")},
       false,
       DecisionReason::AllowList,
       "10.0.0.0/8"},
      {R"({"allow": ["10.0.0.0/8"]})", "h.test", {}, true, DecisionReason::AllowList, std::nullopt},
      {R"({"allow": ["::ffff:0:0/96"], "deny": ["127.0.0.0/8"]})",
       "h",
       {ip("::ffff:127.0.0.1")},
       true,
       DecisionReason::DenyList,
       "127.0.0.0/8"},
      {R"({"default": "allow", "deny": ["::ffff:127.0.0.1"]})",
       "h",
       {ip("127.0.0.1")},
       true,
       DecisionReason::DenyList,
       "::ffff:127.0.0.1"},
      {R"({"allow": ["::ffff:127.0.0.0/104"]})",
       "h",
       {ip("127.0.0.1")},
       true,
       DecisionReason::AllowList,
       std::nullopt},
      {R"({"allow": ["127.0.0.0/8"]})",
       "h",
       {ip("::ffff:127.0.0.1")},
       true,
       DecisionReason::AllowList,
       std::nullopt},
      {R"({"allow": [" Example.COM "]})",
       "example.com",
       {},
       false,
       DecisionReason::AllowList,
       "example.com"},
  };
  for (const Case& c : cases) {
    const Decision d = evaluate(compile(c.policy), c.host, c.addresses);
    EXPECT_EQ(d.denied, c.denied) << c.policy << " " << c.host;
    EXPECT_EQ(d.reason, c.reason) << c.policy << " " << c.host;
    EXPECT_EQ(d.matched_rule, c.rule) << c.policy << " " << c.host;
  }
}

TEST(Evaluate, OnlyAdmittedAddressesAreConnectedTo) {
  const auto ip = [](const char* text) { return boost::asio::ip::make_address(text); };
  struct Case {
    std::string policy;
    std::string host;
    std::vector<IpAddress> addresses;
    std::vector<IpAddress> admitted;
  };
  const Case cases[] = {
      // A deny range written for IPv4 refuses the mapped form too.
      {R"({"default": "allow", "deny": ["127.0.0.0/8"]})", "h", {ip("::ffff:127.0.0.1")}, {}},
      {R"({"default": "allow", "deny": ["169.254.169.254"]})",
       "h",
       {ip("::ffff:169.254.169.254")},
       {}},
      // Allowed by a range: only the addresses the range matches, in their order.
      {R"({"allow": ["192.0.2.0/24"]})",
       "h",
       {ip("127.0.0.1"), ip("192.0.2.7"), ip("10.0.0.1"), ip("192.0.2.8")},
       {ip("192.0.2.7"), ip("192.0.2.8")}},
      // A mapped address meets only IPv6 allow ranges.
      {R"({"allow": ["192.0.2.0/24"]})",
       "h",
       {ip("192.0.2.7"), ip("::ffff:192.0.2.9")},
       {ip("192.0.2.7")}},
      // Allowed by name or by default: every address, in order.
      {R"({"allow": ["h"]})",
       "h",
       {ip("10.0.0.1"), ip("192.0.2.7")},
       {ip("10.0.0.1"), ip("192.0.2.7")}},
      {R"({"default": "allow", "deny": ["10.0.0.0/8"]})",
       "h",
       {ip("192.0.2.7"), ip("::ffff:192.0.2.8")},
       {ip("192.0.2.7"), ip("::ffff:192.0.2.8")}},
      // The system takes an unspecified address for the local host.
      {R"({"default": "allow"})",
       "h",
       {ip("0.0.0.0"), ip("::"), ip("::ffff:0.0.0.0"), ip("192.0.2.7")},
       {ip("192.0.2.7")}},
      {R"({"default": "deny"})", "h", {ip("192.0.2.7")}, {}},
  };
  for (const Case& c : cases) {
    const CompiledPolicy policy = compile_policy(load_network_policy(c.policy).value()).value();
    const Decision decision = evaluate(policy, c.host, c.addresses);
    EXPECT_EQ(admitted_addresses(policy, decision, c.addresses), c.admitted) << c.policy;
  }
}

// AllowList and DefaultDeny share one display label but keep distinct log names.
TEST(Evaluate, ReasonsHaveLogNamesAndLabels) {
  const std::tuple<DecisionReason, const char*, const char*> cases[] = {
      {DecisionReason::DenyList, "deny_list", "deny list"},
      {DecisionReason::AllowList, "allow_list", "not on allow list"},
      {DecisionReason::DefaultDeny, "default_deny", "not on allow list"},
      {DecisionReason::DefaultAllow, "default_allow", "allowed by default"},
      {DecisionReason::PolicyInvalid, "policy_invalid", "policy invalid"},
      {DecisionReason::UnsupportedProtocol, "unsupported_protocol", "unsupported protocol"},
  };
  for (const auto& [reason, name, label] : cases) {
    EXPECT_EQ(log_name(reason), name);
    EXPECT_EQ(display_label(reason), label);
  }
}

}  // namespace
}  // namespace kestro::network
