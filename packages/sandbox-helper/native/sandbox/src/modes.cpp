#include "modes.hpp"

#include "network/proxy.hpp"
#include "os/os.hpp"
#include "text.hpp"

namespace kestro {

void run_proxy_only_mode(const Cli& cli) {
  // The parent reads the first stdout line as the start-up handshake.
  if (!cli.policy_json) {
    os::write_stdout("ERR missing_policy\n");
    os::write_stderr("Error: --policy-json is required in proxy mode\n");
    os::exit_process(1);
  }
  const auto served = network::run_proxy_mode(*cli.policy_json);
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
