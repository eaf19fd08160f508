// The HTTP listener's connections: forward requests for "http" destinations and CONNECT tunnels.
#pragma once

#include <memory>

#include "network/proxy.hpp"

namespace kestro::network {

// Serves one client connection: HTTP/1.x requests, persistent, until the client goes away or a
// CONNECT turns the connection into a tunnel.
asio::awaitable<void> serve_http_connection(tcp::socket client,
                                            std::shared_ptr<const ServerState> state);

// Fields that never travel from a client to the destination as they came: the proxy's own,
// and "host", which the proxy sets. Trailers included.
bool is_replaced_on_the_way(std::string_view name);

struct ProxyTarget {
  std::string scheme;
  std::string host;
  std::uint16_t port = 80;
  std::string path;
};

// The destination of a forward request from its target and "host" header.
ProxyResult<ProxyTarget> extract_target(std::string_view request_target,
                                        const std::optional<std::string_view>& host_header);

}  // namespace kestro::network
