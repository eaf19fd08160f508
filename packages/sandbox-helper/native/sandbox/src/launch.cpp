/*
 * Runs one sandboxed command and logs it to a .kestro-sandbox folder under the profile directory.
 * run_sandboxed_command builds the child environment, makes that folder, logs START, launches and
 * waits, then logs SUCCESS or FAILURE with the exit code. command_summary shortens each logged
 * command, and debug_log writes only when SBX_DEBUG is set.
 */
#include "launch.hpp"

#include "os/os.hpp"

namespace kestro {
namespace {

constexpr std::size_t summary_limit = 200;
constexpr std::string_view log_name = "sandbox_commands.native.log";

bool is_continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

std::string command_summary(const std::vector<std::string>& command) {
  std::string summary;
  for (const std::string& argument : command) {
    if (!summary.empty()) summary.push_back(' ');
    summary += argument;
  }
  if (summary.size() > summary_limit) {
    // Steps back over continuation bytes so that a character crossing the limit is dropped whole:
    // with a two-byte character at bytes 199 and 200, summary[200] is a continuation byte, so cut
    // becomes 199.
    std::size_t cut = summary_limit;
    while (cut > 0 && is_continuation(summary[cut])) --cut;
    summary.resize(cut);
  }
  return summary;
}

void append_command_log(const std::string& folder, std::string_view line) {
  // A missing folder or a failed append is ignored, so logging never stops a run.
  if (!os::is_directory(folder)) return;
  std::string text(line);
  text.push_back('\n');
  (void)os::append_to_file(os::join_path(folder, log_name), text);
}

void debug_log(const std::string& folder, std::string_view message) {
  if (!os::get_env("SBX_DEBUG")) return;
  append_command_log(folder, "DEBUG: " + std::string(message));
  os::write_stderr(std::string(message) + "\n");
}

TextResult<std::int32_t> run_sandboxed_command(const network::EnvContext& context,
                                               const SandboxPolicy& policy,
                                               const std::vector<std::string>& command,
                                               bool preflight_only, NetworkMode mode,
                                               const std::optional<ProxyPorts>& ports) {
  auto env = network::build_child_environment(context, mode, ports);
  // Environment errors return before anything is logged.
  if (!env) return env.error();
  const std::string* cwd = workspace_cwd(policy);
  const std::string working_dir = cwd != nullptr ? *cwd : ".";
  if (!context.profile_dir) return TextError{"Could not determine home directory"};
  const std::string log_dir = os::join_path(*context.profile_dir, ".kestro-sandbox");
  if (auto made = os::create_directories(log_dir); !made) return TextError{made.error().text()};

  append_command_log(log_dir, "START: " + command_summary(command));
  if (mode == NetworkMode::Proxy) {
    debug_log(log_dir,
              "sandbox: note - on Windows, network filtering is via proxy env vars only (no "
              "kernel egress block)");
  }
  // Preflight stops after the START line and reports 0 without launching anything.
  if (preflight_only) return 0;

  auto code = os::run_command(command, *env, working_dir);
  // A failed launch leaves only START in the log.
  if (!code) {
    if (!code.error().debug_detail.empty()) debug_log(log_dir, code.error().debug_detail);
    return TextError{code.error().message};
  }
  const std::string summary = command_summary(command);
  append_command_log(
      log_dir, *code == 0 ? "SUCCESS: " + summary
                          : "FAILURE: " + summary + " (exit code " + std::to_string(*code) + ")");
  return *code;
}

}  // namespace kestro
