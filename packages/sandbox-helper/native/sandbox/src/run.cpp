#include "run.hpp"

#include <variant>

#include "launch.hpp"
#include "network_decision.hpp"
#include "os/os.hpp"
#include "policy_file.hpp"
#include "text.hpp"

namespace kestro {
namespace {

[[noreturn]] void fail(const std::string& line) {
  os::write_stderr(line + "\n");
  os::exit_process(1);
}

NetworkMode initial_mode(const SandboxPolicy& sandbox) {
  const std::optional<bool> access = workspace_network_access(sandbox);
  return !access || *access ? NetworkMode::Direct : NetworkMode::Deny;
}

}  // namespace

void run_sandbox(const std::string& policy_path, const std::vector<std::string>& command,
                 bool preflight_only) {
  auto text = os::read_file(policy_path);
  if (!text) fail("Error: Failed to read policy file " + policy_path + ": " + text.error().text());
  if (!is_valid_utf8(*text)) {
    fail("Error: Failed to read policy file " + policy_path +
         ": stream did not contain valid UTF-8");
  }
  auto policy = parse_policy_file(*text);
  if (!policy) fail("Error: Failed to parse policy file: " + policy.error().message);
  const bool debug = os::get_env("SBX_DEBUG").has_value();

  auto network = decide_network(*policy, preflight_only, debug, initial_mode(policy->sandbox));
  std::optional<ProxyPorts> ports;
  if (network.proxy) ports = network.proxy->ports;

  const auto context = network::EnvContext::of_this_process();
  const auto code =
      run_sandboxed_command(context, policy->sandbox, command, preflight_only, network.mode, ports);

  // Every way out is an immediate exit, so the clean-up happens here, explicitly. The proxy is
  // not waited for: this process ends next, and waiting for a killed process to be torn down
  // costs more than all the rest of this step.
  if (network.proxy) network.proxy->process.terminate();
  if (!debug) (void)os::remove_file(policy_path);
  if (!code) fail("Error: Failed to apply sandbox: " + code.error().message);
  os::exit_process(static_cast<std::uint32_t>(*code));
}

}  // namespace kestro
