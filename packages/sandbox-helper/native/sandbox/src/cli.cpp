#include "cli.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <sstream>
#include <string_view>

#include <CLI/CLI.hpp>

#include "text.hpp"

namespace kestro {
namespace {

struct OptionName {
  std::string_view name;
  bool takes_value;
};

constexpr std::array<OptionName, 11> option_names = {{
    {"--policy", true},
    {"--policy-json", true},
    {"--run-proxy", false},
    {"--run-socket-forwarder", false},
    {"--forwarder-socket", true},
    {"--forwarder-socks-socket", true},
    {"--forwarder-http-port", true},
    {"--forwarder-socks-port", true},
    {"--run-linux-inner", false},
    {"--linux-network-mode", true},
    {"--preflight-only", false},
}};

const OptionName* find_option(std::string_view arg) {
  if (!arg.starts_with("--")) return nullptr;
  const std::string_view name = arg.substr(0, arg.find('='));
  const auto it = std::find_if(option_names.begin(), option_names.end(),
                               [&](const OptionName& o) { return o.name == name; });
  return it == option_names.end() ? nullptr : &*it;
}

bool is_own_option(std::string_view arg) {
  return arg == "-h" || arg == "--help" || find_option(arg) != nullptr;
}

// The arguments for the option parser and, separately, the command.
//
// Done here rather than by CLI11 alone because CLI11 takes an option's value even when the next
// argument is one of our own options, and goes on reading options after an unknown one; here the
// first word that is not one of our options (or a "--") starts the command, and the command is
// handed to the parser only behind a "--", where nothing is interpreted.
struct Split {
  std::vector<std::string> options;
  std::vector<std::string> command;
};

Split split_arguments(const std::vector<std::string>& args) {
  Split split;
  split.options.push_back(args.empty() ? std::string() : args[0]);
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      split.command.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (arg == "-h" || arg == "--help") {
      split.options.push_back(arg);
      continue;
    }
    const OptionName* option = find_option(arg);
    if (option == nullptr) {
      split.command.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    const std::size_t equals = arg.find('=');
    if (equals != std::string::npos) {
      const std::string value = arg.substr(equals + 1);
      // CLI11 would take "--flag=0" for a false flag, so a value on a flag is refused here.
      if (!option->takes_value) {
        throw CLI::ArgumentMismatch(std::string(option->name) + ": takes no value, but '" + value +
                                    "' was given");
      }
      // CLI11 reads "--opt=" as "--opt" and takes the next argument; the value is the empty text.
      split.options.push_back(std::string(option->name));
      split.options.push_back(value);
      continue;
    }
    split.options.push_back(arg);
    if (!option->takes_value) continue;
    if (i + 1 < args.size() && args[i + 1] != "--" && !is_own_option(args[i + 1])) {
      split.options.push_back(args[++i]);
      continue;
    }
    // The option has no value: end the list here so that the parser reports it.
    split.command.clear();
    break;
  }
  return split;
}

// The internal options stay out of the help. (An empty group would hide them as well, but CLI11
// then names such an option by the empty text in its usage errors.)
constexpr std::string_view internal_group = "Internal";

class HelpFormatter : public CLI::Formatter {
 public:
  std::string make_group(std::string group, bool is_positional,
                         std::vector<const CLI::Option*> options) const override {
    if (group == internal_group) return {};
    return CLI::Formatter::make_group(std::move(group), is_positional, std::move(options));
  }
};

const CLI::Validator port_number(
    [](std::string& value) {
      return parse_u16(value) ? std::string() : "'" + value + "' is not a port number (0-65535)";
    },
    "PORT");

}  // namespace

boost::system::result<Cli, CliExit> parse_cli(const std::vector<std::string>& args) {
  Cli cli;
  std::string http_port;
  std::string socks_port;

  CLI::App app("Sandboxing helper for Halvenstone shell-exec", "kestrosandbox");
  app.set_help_flag("-h,--help", "Print help");
  app.formatter(std::make_shared<HelpFormatter>());
  const std::string hidden(internal_group);

  app.add_option("--policy", cli.policy,
                 "Path to the unified policy file (JSON). The file contains the sandbox filesystem "
                 "policy, optional network filtering policy, and the network-strict flag")
      ->type_name("POLICY");
  app.add_option("--policy-json", cli.policy_json,
                 "Network policy as inline JSON string, or - for the first line of standard "
                 "input (internal, used by --run-proxy)")
      ->type_name("POLICY_JSON")
      ->group(hidden);
  app.add_flag("--run-proxy", cli.run_proxy, "Run in proxy-only mode (internal)")->group(hidden);
  app.add_flag("--run-socket-forwarder", cli.run_socket_forwarder,
               "Run as socket forwarder (internal, runs inside sandbox)")
      ->group(hidden);
  app.add_option("--forwarder-socket", cli.forwarder_socket,
                 "UNIX socket path to forward to (for socket forwarder mode)")
      ->type_name("FORWARDER_SOCKET")
      ->group(hidden);
  app.add_option("--forwarder-socks-socket", cli.forwarder_socks_socket,
                 "UNIX SOCKS socket path to forward to (for socket forwarder mode)")
      ->type_name("FORWARDER_SOCKS_SOCKET")
      ->group(hidden);
  auto* http_port_option =
      app.add_option("--forwarder-http-port", http_port,
                     "HTTP port to listen on inside sandbox (for socket forwarder mode)")
          ->type_name("FORWARDER_HTTP_PORT")
          ->check(port_number)
          ->group(hidden);
  auto* socks_port_option =
      app.add_option("--forwarder-socks-port", socks_port,
                     "SOCKS port to listen on inside sandbox (for socket forwarder mode)")
          ->type_name("FORWARDER_SOCKS_PORT")
          ->check(port_number)
          ->group(hidden);
  app.add_flag("--run-linux-inner", cli.run_linux_inner,
               "Run as the Bubblewrap inner helper stage (internal)")
      ->group(hidden);
  app.add_option("--linux-network-mode", cli.linux_network_mode,
                 "Linux network mode for the inner helper stage (internal)")
      ->type_name("LINUX_NETWORK_MODE")
      ->group(hidden);
  auto* command_option = app.add_option("COMMAND", cli.command,
                                        "Command to execute under sandbox (everything after --)")
                             ->type_name("");
  app.add_flag("--preflight-only", cli.preflight_only,
               "Only perform sandbox preflight (no exec); exits 0 on success, 2 if unsupported");
  // Every option and flag may be given once.
  for (CLI::Option* option : app.get_options()) {
    if (option != command_option) option->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  }

  try {
    Split split = split_arguments(args);
    std::vector<std::string> parser_args = std::move(split.options);
    if (!split.command.empty()) {
      parser_args.push_back("--");
      parser_args.insert(parser_args.end(), split.command.begin(), split.command.end());
    }
    // CLI11 takes the arguments last-first, without the program path.
    std::vector<std::string> reversed(parser_args.rbegin(), parser_args.rend() - 1);
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    std::ostringstream out;
    std::ostringstream err;
    const int status = app.exit(e, out, err);
    return CliExit{status == 0 ? 0 : 2, out.str(), err.str()};
  }
  if (*http_port_option) cli.forwarder_http_port = parse_u16(http_port);
  if (*socks_port_option) cli.forwarder_socks_port = parse_u16(socks_port);
  return cli;
}

}  // namespace kestro
