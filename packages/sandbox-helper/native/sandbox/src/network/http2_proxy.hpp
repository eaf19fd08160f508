// HTTP/2 on the HTTP listener: a connection that opens with the HTTP/2 preface is served with
// nghttp2; each stream gets the same treatment as an HTTP/1 request (forward or CONNECT).
#pragma once

#include <memory>
#include <string_view>

#include "network/proxy.hpp"

namespace kestro::network {

inline constexpr std::string_view http2_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Serves the connection as HTTP/2; `received` holds what was read of it so far.
asio::awaitable<void> serve_http2_connection(tcp::socket client, std::string received,
                                             std::shared_ptr<const ServerState> state);

}  // namespace kestro::network
