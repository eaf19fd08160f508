// Starting the proxy child and reading its one-line start-up handshake.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "network/proxy_error.hpp"
#include "network_mode.hpp"
#include "os/os.hpp"

namespace kestro::network {

struct ProxyChild {
  os::ChildProcess process;
  ProxyPorts ports;
};

inline constexpr std::chrono::seconds handshake_deadline{5};

// "OK {http} [{socks}]", "ERR {token}", anything else: the ports or the start-up error.
ProxyResult<ProxyPorts> parse_handshake(std::string_view line);

// Starts `kestrosandbox --run-proxy --policy-json {json}` and waits for its handshake. On every
// failure after the start the child is terminated.
ProxyResult<ProxyChild> start_proxy_child(const std::string& policy_json,
                                          const std::string& session_id);

// The same for any program and deadline (tests start programs that misbehave).
ProxyResult<ProxyChild> start_proxy_process(const std::string& program,
                                            const std::vector<std::string>& args,
                                            const std::string& session_id,
                                            std::chrono::milliseconds deadline);

}  // namespace kestro::network
