// The relay of every tunnel (CONNECT, HTTP/2 CONNECT, SOCKS5) once its destination has been
// admitted and connected. Servers that share an address route by the name a connection carries
// inside it, so the client's first message is read before any of it goes on: a TLS ClientHello's
// server_name, or the Host of each plain HTTP request, is decided as a destination of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "network/proxy.hpp"

namespace kestro::network {

// Relays until both directions have ended. The destination's bytes go to the client at once;
// the client's are held back until its first message has been read, and none of them goes on
// when a name it carries is refused. `host` and `port` are the tunnel's own, as decided;
// `early` holds client bytes already read. Returns the first error's text, if any (a refused
// name is no error: its decision record tells).
asio::awaitable<std::optional<std::string>> relay_tunnel(const ServerState& state,
                                                         tcp::socket& client, tcp::socket& upstream,
                                                         const std::string& host,
                                                         std::uint16_t port,
                                                         std::string_view early = {});

// Two ends of a fresh loopback connection, for a tunnel whose client side is no socket (an
// HTTP/2 stream), so that it passes through the same relay. None when the system has none.
asio::awaitable<std::optional<std::pair<tcp::socket, tcp::socket>>> loopback_pair();

}  // namespace kestro::network
