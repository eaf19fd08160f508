/*
 * Tests how the proxy decides where a request goes. It covers `parse_authority` splitting host and
 * port, `extract_target` choosing between the request target and the Host header, the text of
 * `blocked_body` refusals, and a CONNECT tunnel driven end to end through `serve_http_connection`.
 * Small helpers flatten each result or error into one string, so tables of input and expected text
 * cover both outcomes. The tunnel test runs the proxy accept, the proxied connection and the
 * client as coroutines on one `io_context`, with a resolver that counts its calls.
 */
#include "network/util.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "network/http_proxy.hpp"

namespace kestro::network {
namespace {

// Returns "host port" with a default port of 80, or the error's display text.
std::string authority(std::string_view text, std::uint16_t default_port = 80) {
  auto r = parse_authority(text, default_port);
  if (!r) return r.error().display();
  return r->first + " " + std::to_string(r->second);
}

// As the table shows, userinfo is dropped up to the last '@', and a bracketed IPv6 host ignores
// anything after ']' that is not ":port". Unbracketed text splits at its last colon only when
// digits or nothing follow, so "fe80::1" gives host "fe80:" and port 1, while "fe80::a" and
// "host:http" stay whole hosts on port 80.
TEST(Destinations, AuthoritiesSplitIntoHostAndPort) {
  const std::pair<std::string, std::string> cases[] = {
      {"192.0.2.1:8080", "192.0.2.1 8080"},
      {"example.com", "example.com 80"},
      {" u@192.0.2.1:81 ", "192.0.2.1 81"},
      {"a@b@host:82", "host 82"},
      {"u@", " 80"},
      {"[::1]:8080", "::1 8080"},
      {"[::1]", "::1 80"},
      {"[::1]x", "::1 80"},
      {"[]:5", " 5"},
      {"[::1]:+5", "::1 5"},
      {"[::1]:+", "proxy request error: invalid digit found in string"},
      {"[::1]:", "proxy request error: cannot parse integer from empty string"},
      {"[::1", "proxy request error: invalid IPv6 host"},
      {"fe80::a", "fe80::a 80"},
      {"fe80::1", "fe80: 1"},
      {"host:http", "host:http 80"},
      {"192.0.2.1:", "proxy request error: cannot parse integer from empty string"},
      {"192.0.2.1:99999", "proxy request error: number too large to fit in target type"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(authority(text), expected) << text;
  // Only an IPv6 host is wrapped in brackets.
  EXPECT_EQ(format_host_port("::1", 8080), "[::1]:8080");
  EXPECT_EQ(format_host_port("example.com", 80), "example.com:80");
}

std::string target_of(std::string_view request_target, std::optional<std::string_view> host) {
  auto t = extract_target(request_target, host);
  if (!t) return t.error().display();
  return t->scheme + " " + t->host + " " + std::to_string(t->port) + " " + t->path;
}

// An absolute URI outranks the Host header, and an origin-form path takes its host from the
// header. The scheme is matched case-insensitively while the host keeps its case. "h.test:8080"
// reads as an authority with path "/", and "//h.test/p" stays a path.
TEST(Destinations, ForwardTargetsComeFromTheUriOrTheHostHeader) {
  EXPECT_EQ(target_of("http://192.0.2.1/a?b=1", "other.test"), "http 192.0.2.1 80 /a?b=1");
  EXPECT_EQ(target_of("/x", "192.0.2.1:8080"), "http 192.0.2.1 8080 /x");
  EXPECT_EQ(target_of("/x", std::nullopt), "proxy request error: missing host header");
  EXPECT_EQ(target_of("/x", "h\x01st"), "proxy request error: failed to convert header to a str");
  EXPECT_EQ(target_of("https://192.0.2.1", std::nullopt), "https 192.0.2.1 443 /");
  EXPECT_EQ(target_of("HTTP://Example.com:8080", std::nullopt), "http Example.com 8080 /");
  EXPECT_EQ(target_of("//h.test/p", "192.0.2.1"), "http 192.0.2.1 80 //h.test/p");
  EXPECT_EQ(target_of("h.test:8080", "other.test"), "http h.test 8080 /");
  EXPECT_EQ(target_of("http://[::1]:8080/", std::nullopt), "http ::1 8080 /");
  // The line that goes upstream is always origin form.
  EXPECT_EQ(target_of("http://h:1?q=1", std::nullopt), "http h 1 /?q=1");
  // A target that does not read is refused, never sent to the "host" header's host.
  for (const char* bad :
       {"http://127.0.0.3:8080/{x}", "http://h/a\\b", "/a b", "/{x}", "h/x", "http://h:99x/"}) {
    // Each malformed target fails on its own, even though a usable Host header is present.
    EXPECT_EQ(target_of(bad, "127.0.0.2:80"), "proxy request error: invalid request target") << bad;
  }
}

// The destination and the matched rule both pass through `safe_token`, so "::1" shows as "__1" and
// "a b/c" shows as "a_b_c".
TEST(Destinations, RefusalBodiesNameTheDestinationAsATokenAndTheReason) {
  EXPECT_EQ(blocked_body("192.0.2.1", 443, {true, DecisionReason::UnsupportedProtocol, {}}),
            "Blocked by sandbox network policy\nDestination: 192.0.2.1:443\n"
            "Reason: unsupported protocol\n");
  EXPECT_EQ(blocked_body("::1", 8080, {true, DecisionReason::DenyList, "*.test"}),
            "Blocked by sandbox network policy\nDestination: __1:8080\nReason: deny list\n"
            "Matched rule: *.test\n");
  EXPECT_TRUE(blocked_body("x", 1, {true, DecisionReason::DenyList, "a b/c"})
                  .ends_with("\nReason: deny list\nMatched rule: a_b_c\n"));
}

// A name answered differently by a second lookup (DNS rebinding) must never be reached: the
// tunnel connects only to the addresses the policy was evaluated on.
TEST(Destinations, TunnelsReachOnlyTheEvaluatedAddresses) {
  asio::io_context io;
  // Both acceptors bind port 0 and so get free loopback ports; `target` stands for the real
  // destination.
  tcp::acceptor target(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::acceptor proxy(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t target_port = target.local_endpoint().port();

  int lookups = 0;
  ServerState state{
      compile_policy(load_network_policy(R"({"allow": ["name.test"]})").value()).value(),
      DecisionLogger::open(std::nullopt, "s"), "s", false,
      [&lookups](std::string, std::uint16_t) -> asio::awaitable<std::vector<IpAddress>> {
        // First the loopback address that listens; any later answer points elsewhere.
        co_return std::vector<IpAddress>{
            asio::ip::make_address(lookups++ == 0 ? "127.0.0.1" : "127.0.0.9")};
      }};
  const auto shared = std::make_shared<const ServerState>(std::move(state));

  // Accepts a single proxy connection and hands it to `serve_http_connection`, detached; the
  // accept error is not checked.
  auto test = [&]() -> asio::awaitable<std::string> {
    auto [accept_ec, proxied] = co_await proxy.async_accept(use_nothrow);
    asio::co_spawn(io, serve_http_connection(std::move(proxied), shared), asio::detached);
    co_return "";
  };
  asio::co_spawn(io, test(), asio::detached);
  auto client_side = [&]() -> asio::awaitable<std::string> {
    tcp::socket client(io);
    co_await client.async_connect(proxy.local_endpoint(), asio::use_awaitable);
    // "hello\r\n" travels in the same write as the CONNECT header, so the proxy must forward bytes
    // already read past the header into the tunnel.
    const std::string request = "CONNECT name.test:" + std::to_string(target_port) +
                                " HTTP/1.1\r\nHost: name.test\r\n\r\nhello\r\n";
    co_await asio::async_write(client, asio::buffer(request), asio::use_awaitable);
    tcp::socket reached = co_await target.async_accept(asio::use_awaitable);
    std::string got(7, '\0');
    co_await asio::async_read(reached, asio::buffer(got), asio::use_awaitable);
    // 19 bytes is exactly "HTTP/1.1 200 OK\r\n\r\n" (15 plus 4).
    std::string reply(19, '\0');
    co_await asio::async_read(client, asio::buffer(reply), asio::use_awaitable);
    co_return reply + got;
  };
  auto result = asio::co_spawn(io, client_side(), asio::use_future);
  // `run_for` bounds the test at ten seconds, because a tunnel that never reaches the target would
  // otherwise block forever.
  io.run_for(std::chrono::seconds(10));
  ASSERT_EQ(result.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(result.get(), "HTTP/1.1 200 OK\r\n\r\nhello\r\n");
  // A single lookup shows that the policy check and the connect used the same addresses.
  EXPECT_EQ(lookups, 1);
}

}  // namespace
}  // namespace kestro::network
