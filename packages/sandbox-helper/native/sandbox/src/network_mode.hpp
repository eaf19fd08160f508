// How the command may reach the network, and where the filtering proxy listens.
#pragma once

#include <cstdint>

namespace kestro {

enum class NetworkMode : std::uint8_t { Direct = 0, Deny = 1, Proxy = 2 };

struct ProxyPorts {
  std::uint16_t http_port = 0;
  std::uint16_t socks_port = 0;  // 0: the proxy child has no SOCKS listener
};

}  // namespace kestro
