// The SOCKS5 server of the proxy child: CONNECT only, no authentication (RFC 1928).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/system/result.hpp>

#include "network/proxy.hpp"

namespace kestro::network {

struct SocksError {
  enum class Kind : std::uint8_t { Io = 0, Protocol = 1, PolicyDenial = 2 };
  Kind kind;
  std::string message;

  std::string display() const;
};

// Binds 127.0.0.1 with a port the system chooses, starts accepting and returns the port.
boost::system::result<std::uint16_t, SocksError> start_socks5_server(
    Workers& workers, std::shared_ptr<const ServerState> state);

// One client's exchange and relay.
asio::awaitable<boost::system::result<void, SocksError>> handle_socks5_client(
    tcp::socket client, std::shared_ptr<const ServerState> state);

// ATYP 1 or 4, the address, the port in network order.
std::vector<std::uint8_t> encode_socks5_address(const tcp::endpoint& endpoint);

}  // namespace kestro::network
