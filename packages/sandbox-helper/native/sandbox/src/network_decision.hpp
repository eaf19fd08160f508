// How the command may reach the network, once the file's network policy has been applied.
#pragma once

#include <optional>
#include <string>

#include "network/proxy_child.hpp"
#include "network_mode.hpp"
#include "policy_file.hpp"

namespace kestro {

struct NetworkDecision {
  NetworkMode mode = NetworkMode::Direct;
  std::optional<network::ProxyChild> proxy;  // running when the mode is Proxy
};

// Never fails: every problem is reported on stderr and folded into the mode.
NetworkDecision decide_network(const PolicyFile& file, bool preflight_only, bool debug,
                               NetworkMode initial);

}  // namespace kestro
