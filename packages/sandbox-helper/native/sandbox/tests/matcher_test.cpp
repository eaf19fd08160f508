/*
 * Tests compiling allow and deny patterns into exact-host, wildcard or address-range rules, and
 * building rule sets from lists of them. It also tests matching a host and its resolved addresses
 * against a set. Host text and rules meet in punycode (xn--) form, each label is lower-cased on
 * its own, and match_rule can optionally let IPv4 and IPv4-mapped IPv6 forms meet each other's
 * ranges. describe turns a compiled rule into one string, so each table row compares a single
 * value.
 */
#include "network/matcher.hpp"
#include "network/punycode.hpp"

#include <gtest/gtest.h>

namespace kestro::network {
namespace {

// An error gives its reason; an exact rule gives its normalised text; a wildcard also gives the
// suffix after "*."; a range gives its family, the pattern as written and the prefix length.
std::string describe(std::string_view pattern) {
  auto rule = compile_pattern(pattern);
  if (!rule) return "error: " + rule.error().reason;
  if (std::holds_alternative<ExactRule>(rule->kind)) return "exact " + rule->text;
  if (const auto* w = std::get_if<WildcardRule>(&rule->kind)) {
    return "wildcard " + rule->text + " suffix " + w->suffix;
  }
  const AddressRange& r = std::get<NetworkRule>(rule->kind).range;
  return std::string(r.v6 ? "v6 " : "v4 ") + rule->text + " /" + std::to_string(r.prefix);
}

TEST(Patterns, CompileIntoTheirKindOrFailWithTheirReason) {
  // Whitespace-only input is empty. Stripping a scheme, path, port, brackets or a dot can leave an
  // empty domain. Two wildcards or a '*' inside a label are invalid, and any '*' that is not a
  // leading "*." is unsupported.
  const std::pair<std::string, std::string> cases[] = {
      // Errors.
      {"", "error: empty pattern"},
      {" \t ", "error: empty pattern"},
      {"ftp://", "error: empty domain pattern"},
      {"/", "error: empty domain pattern"},
      {":80", "error: empty domain pattern"},
      {".", "error: empty domain pattern"},
      {"[]", "error: empty domain pattern"},
      {"*.*", "error: invalid wildcard pattern"},
      {"*.*.", "error: invalid wildcard pattern"},
      {"*.a*b.com", "error: invalid wildcard pattern"},
      {"*", "error: unsupported wildcard pattern"},
      {"a*.com", "error: unsupported wildcard pattern"},
      {"**.com", "error: unsupported wildcard pattern"},
      {"exa?mple.com", "error: unsupported wildcard pattern"},
      {"*.", "error: unsupported wildcard pattern"},  // the dot goes first, leaving "*"
      // Hosts, normalised.
      {"*.exa?mple.com", "wildcard *.exa?mple.com suffix exa?mple.com"},
      {"*.*.example.com", "wildcard *.*.example.com suffix example.com"},
      {" Example.COM. ", "exact example.com"},
      {"FTP://Example.COM/path", "exact example.com"},
      {"ftp://Example.com:8443/x", "exact example.com"},
      {"user@example.com", "exact user@example.com"},
      {"example.com:http", "exact example.com:http"},
      {"[example.com](ftp://example.com)", "exact example.com"},
      {"*.[example.com](ftp://x)", "wildcard *.example.com suffix example.com"},
      {"[example.com]", "exact example.com"},  // no "(" after "]": not a link
      {"10.0.0.1:8080", "exact 10.0.0.1"},
      {"[::1]", "exact ::1"},
      {"[::1]:8080", "exact ::1"},
      {"\xc3\x84PFEL.de", "exact \xc3\xa4pfel.de"},
      {"\xc4\xb0x.com", "exact i\xcc\x87x.com"},  // U+0130 lowers to two characters
      // Address ranges.
      {"10.0.0.0/8", "v4 10.0.0.0/8 /8"},
      {"10.0.0.0/255.0.0.0", "v4 10.0.0.0/255.0.0.0 /8"},
      {"10.1.2.3/8", "v4 10.1.2.3/8 /8"},
      {"10.1.2.3/+8", "v4 10.1.2.3/+8 /8"},
      {"10.0.0.1", "v4 10.0.0.1 /32"},
      {"0.0.0.0/0", "v4 0.0.0.0/0 /0"},
      {"::1", "v6 ::1 /128"},
      {"FE80::/10", "v6 FE80::/10 /10"},
      {" [fe80::/+64](x) ", "v6 fe80::/+64 /64"},
      {"127.0.0.0/0008", "v4 127.0.0.0/0008 /8"},  // leading zeros are decimal zeros
      {"::/00064", "v6 ::/00064 /64"},
      {"10.0.0.0/+0000000000000000000032", "v4 10.0.0.0/+0000000000000000000032 /32"},
      // Malformed ranges go on as hosts.
      {"10.0.0.1/33", "exact 10.0.0.1"},
      {"10.0.0.0/255.0.255.0", "exact 10.0.0.0"},
      {"10.0.0.0/8/9", "exact 10.0.0.0"},
      {"::1/129", "exact ::1"},
      {"fe80::1%eth0", "exact fe80::1%eth0"},
  };
  for (const auto& [pattern, expected] : cases) EXPECT_EQ(describe(pattern), expected) << pattern;
}

TEST(Patterns, RuleSetStopsAtTheFirstBadPattern) {
  const std::vector<std::string> good = {"a.com", "*.b.com", "10.0.0.0/8", "c.com"};
  // The two plain hosts go to exact, the wildcard is keyed by its suffix, and each range is paired
  // with its pattern text.
  const auto set = build_rule_set(good);
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(set->exact.size(), 2u);
  EXPECT_EQ(set->wildcard.front().key, "b.com");
  EXPECT_EQ(set->network.front().second, "10.0.0.0/8");
  const std::vector<std::string> bad = {"a.com", "*", ""};
  // "*" is the first bad pattern, so its reason is returned and the empty pattern after it is
  // never reached.
  EXPECT_EQ(build_rule_set(bad).error().reason, "unsupported wildcard pattern");
}

TEST(Patterns, MatchHostsAndAddresses) {
  const std::vector<std::string> patterns = {"example.com", "*.example.org", "::1",
                                             "[::2]",       "10.0.0.0/8",    "192.168.1.0/24"};
  const RuleSet set = build_rule_set(patterns).value();
  const auto ip = [](const char* text) { return boost::asio::ip::make_address(text); };
  struct Case {
    std::string host;
    std::vector<IpAddress> addresses;
    std::optional<std::string> rule;
  };
  // A trailing dot is dropped only at the very end, so "example.com.:443" keeps it and misses. A
  // wildcard also matches its bare suffix, but "badexample.org" misses because the suffix must
  // start a label.
  const Case cases[] = {
      {"Example.COM.", {}, "example.com"},
      {"example.com:443", {}, "example.com"},
      {"example.com.:443", {}, std::nullopt},
      {"example.org", {}, "*.example.org"},
      {"a.b.example.org", {}, "*.example.org"},
      {"badexample.org", {}, std::nullopt},
      {"example.com", {ip("10.1.1.1")}, "example.com"},  // host rules before ranges
      {"other.test", {ip("10.1.1.1")}, "10.0.0.0/8"},
      {"other.test", {ip("8.8.8.8"), ip("192.168.1.7"), ip("10.0.0.1")}, "192.168.1.0/24"},
      {"other.test", {ip("::ffff:10.0.0.1")}, std::nullopt},  // mapped is IPv6
      {"[::1]", {}, std::nullopt},                            // ranges never match host text
      {"localhost", {ip("::1")}, "::1"},
      {"[::2]:80", {}, "::2"},
      {"10.9.9.9", {}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(match_host(set, c.host, c.addresses), c.rule) << c.host;
}

// Both rules and hosts are turned into punycode before they are compared. A label that fails to
// decode is kept as written, and one whose decoding is not the canonical form of its text stays a
// name of its own.
TEST(Patterns, HostsAndRulesMeetInAsciiCompatibleForm) {
  // "b\u00fccher" is "xn--bcher-kva"; "m\u00fcnchen" is "xn--mnchen-3ya".
  const std::vector<std::string> patterns = {
      "*.b\xc3\xbc"
      "cher.example",
      "xn--mnchen-3ya.test"};
  const RuleSet set = build_rule_set(patterns).value();
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"xn--bcher-kva.example",
       "*.b\xc3\xbc"
       "cher.example"},
      {"www.XN--BCHER-KVA.example.",
       "*.b\xc3\xbc"
       "cher.example"},
      {"b\xc3\xbc"
       "cher.example",
       "*.b\xc3\xbc"
       "cher.example"},
      {"m\xc3\xbc"
       "nchen.test",
       "xn--mnchen-3ya.test"},
      {"M\xc3\x9c"
       "NCHEN.test",
       "xn--mnchen-3ya.test"},  // the decoded text is lower-cased
      {"xn--mnchen-3ya.test", "xn--mnchen-3ya.test"},
      // Labels that do not decode stay as written.
      {"xn--bcher-kv.example", std::nullopt},
      {"xn--.example", std::nullopt},
      // DNS resolves a label that is not the canonical form of its text as a name of its own:
      // "b\u00dccher" (capital) and KELVIN SIGN + "ey" must not meet the rules of what they
      // lower to.
      {"xn--bcher-2pa.example", std::nullopt},
      {"xn--bcher-kva-.example", std::nullopt},
      {"xn--bcher-.example", std::nullopt},
  };
  for (const auto& [host, rule] : cases) EXPECT_EQ(match_host(set, host, {}), rule) << host;

  // This second set checks the other direction: the encoded form of KELVIN SIGN + "ey" misses
  // "key.test", while the raw text lowers to "key" and matches. An upper-case ASCII label is
  // simply lower-cased. The lowercase text encodes to "kva", not "2pa", so it misses.
  const std::vector<std::string> ascii = {"key.test", "xn--bcher-2pa.test"};
  const RuleSet ascii_set = build_rule_set(ascii).value();
  EXPECT_EQ(match_host(ascii_set, "xn--ey-0qu.test", {}), std::nullopt);
  EXPECT_EQ(match_host(ascii_set, "\u212Aey.test", {}), "key.test");  // the text itself lowers
  EXPECT_EQ(match_host(ascii_set, "XN--BCHER-2PA.test", {}), "xn--bcher-2pa.test");
  EXPECT_EQ(match_host(ascii_set, "b\u00fccher.test", {}), std::nullopt);
}

TEST(Patterns, EachLabelIsLowerCasedOnItsOwn) {
  // A capital sigma ends a word at the end of a label, whatever follows the dot.
  const std::vector<std::string> patterns = {"*.\u03A3", "\u039F\u0394\u039F\u03A3.gr"};
  const RuleSet set = build_rule_set(patterns).value();
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"a.\u03A3", "*.\u03C3"},
      {"a.\u03C3", "*.\u03C3"},
      {"\u039F\u0394\u039F\u03A3.GR", "\u03BF\u03B4\u03BF\u03C2.gr"},
      {"\u03BF\u03B4\u03BF\u03C2.gr", "\u03BF\u03B4\u03BF\u03C2.gr"},
      {"\u03BF\u03B4\u03BF\u03C3.gr", std::nullopt},  // σ and ς are different names
  };
  for (const auto& [host, rule] : cases) EXPECT_EQ(match_host(set, host, {}), rule) << host;
}

// AsWritten compares each address only in its own family. BothForms also tries the IPv4 form of a
// mapped address against IPv4 ranges, and the mapped form of a plain IPv4 address against IPv6
// ranges.
TEST(Patterns, MappedAndIpv4FormsMeetEachOthersRangesOnlyWhenAsked) {
  const std::vector<std::string> patterns = {"127.0.0.0/8", "::ffff:0:0/96"};
  const RuleSet v4 = build_rule_set(std::span(patterns).first(1)).value();
  const RuleSet v6 = build_rule_set(std::span(patterns).last(1)).value();
  const auto mapped = boost::asio::ip::make_address("::ffff:127.0.0.1");
  const IpAddress one[] = {mapped};
  EXPECT_FALSE(match_rule(v4, "h", one, MappedAddresses::AsWritten));
  EXPECT_EQ(match_rule(v4, "h", one, MappedAddresses::BothForms)->text, "127.0.0.0/8");
  // by_address tells a match by a resolved address from a match by host text.
  EXPECT_TRUE(match_rule(v4, "h", one, MappedAddresses::BothForms)->by_address);
  // A range written in the mapped form meets the IPv4 address only when asked.
  const IpAddress plain[] = {boost::asio::ip::make_address("127.0.0.1")};
  EXPECT_FALSE(match_rule(v6, "h", plain, MappedAddresses::AsWritten));
  EXPECT_EQ(match_rule(v6, "h", plain, MappedAddresses::BothForms)->text, "::ffff:0:0/96");
  const IpAddress other6[] = {boost::asio::ip::make_address("::1")};
  // ::1 has no IPv4 form, so it never meets an IPv4 range.
  EXPECT_FALSE(match_rule(v4, "h", other6, MappedAddresses::BothForms));
}

}  // namespace
}  // namespace kestro::network
