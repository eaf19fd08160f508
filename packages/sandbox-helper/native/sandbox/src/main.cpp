/*
 * Turns the command line into arguments, refuses two Unix-only subcommands and parses the options.
 * It then enters a never-returning internal mode, or runs the sandboxed command, which needs a
 * command and --policy.
 */
#include "cli.hpp"
#include "modes.hpp"
#include "os/os.hpp"
#include "run.hpp"

int main(int argc, char** argv) {
  using namespace kestro;
  const auto args = os::arguments(argc, argv);
  if (!args) {
    os::write_stderr("Error: the command line is not valid Unicode\n");
    os::exit_process(1);
  }
  // Refused before any option is looked at, so "git-ssh-dial --help" still gets the error.
  if (args->size() >= 2) {
    const std::string& first = (*args)[1];
    if (first == "git-ssh-dial" || first == "socks-connect") {
      os::write_stderr("Error: " + first + " is only supported on macOS and Linux\n");
      os::exit_process(1);
    }
  }

  auto cli = parse_cli(*args);
  // A parse failure brings its own stdout text, stderr text and exit status, which are written as
  // given.
  if (!cli) {
    os::write_stdout(cli.error().out);
    os::write_stderr(cli.error().err);
    os::exit_process(static_cast<std::uint32_t>(cli.error().status));
  }

  // Proxy mode is checked first, so with both mode flags set the forwarder never runs.
  if (cli->run_proxy) run_proxy_only_mode(*cli);
  if (cli->run_socket_forwarder) run_socket_forwarder_mode(*cli);
  if (cli->command.empty()) {
    os::write_stderr("Error: No command specified to execute\n");
    os::exit_process(1);
  }
  if (!cli->policy) {
    os::write_stderr("Error: --policy is required\n");
    os::exit_process(1);
  }
  run_sandbox(*cli->policy, cli->command, cli->preflight_only);
}
