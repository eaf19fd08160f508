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
  // The child's standard input, never written to once the policy is in: the child serves until
  // it closes, so it ends with this process however this process ends.
  os::WritePipe lifeline;
};

inline constexpr std::chrono::seconds handshake_deadline{5};

// A longer policy goes to the child as the first line of its standard input ("--policy-json -").
// A Windows command line holds 32,767 UTF-16 units in all, and quoting can double a JSON text.
inline constexpr std::size_t max_policy_argument = 8192;

// "OK {http} [{socks}]", "ERR {token}", anything else: the ports or the start-up error.
ProxyResult<ProxyPorts> parse_handshake(std::string_view line);

// Starts `kestrosandbox --run-proxy --policy-json {json}` and waits for its handshake. On every
// failure after the start the child is terminated.
ProxyResult<ProxyChild> start_proxy_child(std::string policy_json, const std::string& session_id);

// The same for any program and deadline (tests start programs that misbehave). A non-empty
// `input_line` is written to the child's standard input, followed by a line feed, while the
// handshake is awaited; the start succeeds only once all of it is written.
ProxyResult<ProxyChild> start_proxy_process(const std::string& program,
                                            const std::vector<std::string>& args,
                                            const std::string& session_id,
                                            std::chrono::milliseconds deadline,
                                            std::string input_line = {});

}  // namespace kestro::network
