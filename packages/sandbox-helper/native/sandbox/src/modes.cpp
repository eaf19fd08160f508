#include "modes.hpp"

#include <array>
#include <vector>

#include "network/proxy.hpp"
#include "os/os.hpp"
#include "text.hpp"

namespace kestro {
namespace {

// Standard input up to its first line feed, where "--policy-json -" finds the policy. Read in
// pieces and joined once: a string grown by doubling would take up to twice the text, and more
// while it moves.
network::ProxyResult<std::string> read_policy_line() {
  std::vector<std::string> pieces;
  std::size_t total = 0;
  std::array<char, 65536> buffer;
  for (;;) {
    const auto n = os::read_stdin(buffer.data(), buffer.size());
    if (!n) return network::ProxyError{network::ProxyError::Kind::Io, n.error().text()};
    if (*n == 0) break;
    const std::string_view got(buffer.data(), *n);
    const std::size_t newline = got.find('\n');
    pieces.emplace_back(got.substr(0, newline));
    total += pieces.back().size();
    if (newline != std::string_view::npos) break;
  }
  std::string line;
  line.reserve(total);
  for (const std::string& piece : pieces) line += piece;
  return line;
}

}  // namespace

void run_proxy_only_mode(const Cli& cli) {
  // The parent reads the first stdout line as the start-up handshake.
  if (!cli.policy_json) {
    os::write_stdout("ERR missing_policy\n");
    os::write_stderr("Error: --policy-json is required in proxy mode\n");
    os::exit_process(1);
  }
  network::ProxyResult<void> served;
  if (*cli.policy_json == "-") {
    auto line = read_policy_line();
    if (line) {
      served = network::run_proxy_mode(std::move(*line));
    } else {
      served = line.error();
    }
  } else {
    served = network::run_proxy_mode(*cli.policy_json);
  }
  if (served) os::exit_process(0);
  const std::string error = served.error().display();
  os::write_stdout("ERR " + safe_token(error) + "\n");
  os::write_stderr("Error: Failed to start proxy: " + error + "\n");
  os::exit_process(1);
}

void run_socket_forwarder_mode(const Cli& cli) {
  if (!cli.forwarder_socket) {
    os::write_stderr("Error: --forwarder-socket is required in socket forwarder mode\n");
    os::exit_process(1);
  }
  if (!cli.forwarder_http_port) {
    os::write_stderr("Error: --forwarder-http-port is required in socket forwarder mode\n");
    os::exit_process(1);
  }
  os::write_stderr(
      "Error: Socket forwarder failed: Socket forwarder is only supported on Unix platforms\n");
  os::exit_process(1);
}

}  // namespace kestro
