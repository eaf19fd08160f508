// Destination helpers shared by the HTTP proxy paths and the SOCKS5 server.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "network/matcher.hpp"
#include "network/policy.hpp"
#include "network/proxy_error.hpp"

namespace kestro::network {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Completion token that hands back the error code instead of throwing.
inline constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

// Looks a name up; failures give no addresses. Tests put a resolver of their own in its place.
using Resolver =
    std::function<asio::awaitable<std::vector<IpAddress>>(std::string host, std::uint16_t port)>;

// The system resolver, through Asio's asynchronous lookup (run off the worker threads).
asio::awaitable<std::vector<IpAddress>> system_resolve(std::string host, std::uint16_t port);

// "[host]:port" when the host has a colon, else "host:port".
std::string format_host_port(std::string_view host, std::uint16_t port);

ProxyResult<std::pair<std::string, std::uint16_t>> parse_authority(std::string_view text,
                                                                   std::uint16_t default_port);

// A Host field as servers read it: a host and an optional decimal port, nothing else (no user
// information, no second colon), so that the name decided is the one a server routes by.
ProxyResult<std::pair<std::string, std::uint16_t>> parse_host_field(std::string_view value,
                                                                    std::uint16_t default_port);

// Whether the system resolver reads the host exactly as the policy does. It cuts a name at a
// NUL, and on Windows maps non-ASCII text (full-width letters, say) onto other names, so only
// visible ASCII without spaces is ever handed to it.
bool resolver_reads_as_written(std::string_view host);

// The host itself when it is an address literal, else every address the resolver gives; no
// duplicates. An empty host, or one the resolver would read differently, has no address. Never
// fails.
asio::awaitable<std::vector<IpAddress>> resolve_destination_ips(const Resolver& resolver,
                                                                std::string host,
                                                                std::uint16_t port);

// The plain-text refusal shown to clients.
std::string blocked_body(std::string_view host, std::uint16_t port, const Decision& decision);

// "{message} (os error {code})" for a system error, or the message alone for others.
std::string error_text(const boost::system::error_code& ec);

// Connects to the addresses in order and keeps the first connection that succeeds. Only these
// addresses are tried: the name is never looked up again, so the policy always saw the address
// that is reached.
struct Connected {
  std::optional<tcp::socket> socket;
  boost::system::error_code error;  // the last attempt's, when none succeeded
  std::string error_message;        // its text, or "could not resolve to any address"
};
asio::awaitable<Connected> connect_to_any(const std::vector<IpAddress>& addresses,
                                          std::uint16_t port);

}  // namespace kestro::network
