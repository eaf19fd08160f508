// Running the command: its environment, the command log, the launch and the wait.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "network/env.hpp"
#include "network_mode.hpp"
#include "policy_file.hpp"
#include "text_error.hpp"

namespace kestro {

// The arguments joined with spaces, unquoted, cut to at most 200 bytes without splitting a
// character.
std::string command_summary(const std::vector<std::string>& command);

// Appends "{line}\n" to sandbox_commands.native.log in `folder` when the folder exists. Never
// fails.
void append_command_log(const std::string& folder, std::string_view line);

// With SBX_DEBUG present: "DEBUG: {message}" to the command log and the message to stderr.
void debug_log(const std::string& folder, std::string_view message);

// Returns the command's exit code, or the error that stopped the run before or at the launch.
TextResult<std::int32_t> run_sandboxed_command(const network::EnvContext& context,
                                               const SandboxPolicy& policy,
                                               const std::vector<std::string>& command,
                                               bool preflight_only, NetworkMode mode,
                                               const std::optional<ProxyPorts>& ports);

}  // namespace kestro
