// The command line of kestrosandbox.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/system/result.hpp>

namespace kestro {

struct Cli {
  std::optional<std::string> policy;
  std::optional<std::string> policy_json;
  bool run_proxy = false;
  bool run_socket_forwarder = false;
  std::optional<std::string> forwarder_socket;
  std::optional<std::string> forwarder_socks_socket;  // accepted, no effect
  std::optional<std::uint16_t> forwarder_http_port;
  std::optional<std::uint16_t> forwarder_socks_port;  // accepted, no effect
  bool run_linux_inner = false;                       // accepted, no effect
  std::optional<std::string> linux_network_mode;      // accepted, no effect
  std::vector<std::string> command;
  bool preflight_only = false;
};

// What to do instead of running a mode: print help (status 0) or a usage error (status 2).
struct CliExit {
  int status = 0;
  std::string out;
  std::string err;
};

// `args` starts with the program path.
boost::system::result<Cli, CliExit> parse_cli(const std::vector<std::string>& args);

}  // namespace kestro
