/*
 * Checks how parse_cli turns an argument vector into its options and the trailing command. The
 * tests cover where the command starts, how each option and its value are read, which usage
 * mistakes fail with status 2 and a message naming the option, and that help comes back as
 * status-0 output rather than a parse result. Every case goes through with_program, so parse_cli
 * sees a full argv whose first entry is the program name.
 */
#include "cli.hpp"

#include <gtest/gtest.h>

namespace kestro {
namespace {

using Args = std::vector<std::string>;

// Mirrors a real argv, whose first entry is the program name rather than an argument, so the case
// tables can list only the words after it.
Args with_program(Args args) {
  args.insert(args.begin(), "kestrosandbox");
  return args;
}

// One argument list paired with the command words parse_cli is expected to leave over once its
// options are consumed.
struct CommandCase {
  Args args;
  Args command;
};

TEST(Cli, CommandBeginsAtFirstWordThatIsNotAnOption) {
  // The first bare "--" ends the options and is dropped, but any later "--" or option-like word
  // belongs to the command. A misspelt option such as "--polcy" is not an error: it starts the
  // command and takes everything after it. No arguments, or options alone, give an empty command.
  const CommandCase cases[] = {
      {{"--policy", "p.json", "cmd.exe", "/c", "dir"}, {"cmd.exe", "/c", "dir"}},
      {{"--policy", "p.json", "--", "--run-proxy"}, {"--run-proxy"}},
      {{"--policy", "p.json", "cmd", "--", "x"}, {"cmd", "--", "x"}},
      {{"--polcy", "p.json", "--", "x"}, {"--polcy", "p.json", "--", "x"}},
      {{"--polcy", "--policy", "p.json"}, {"--polcy", "--policy", "p.json"}},
      {{"--policy", "p.json", "git-ssh-dial"}, {"git-ssh-dial"}},
      {{"--policy", "p.json", "--", "-h", "--policy", "x"}, {"-h", "--policy", "x"}},
      {{"--policy", "p.json", "--"}, {}},
      {{"--policy", "p.json"}, {}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    auto cli = parse_cli(with_program(c.args));
    // The streamed first argument labels which case failed.
    ASSERT_TRUE(cli.has_value()) << c.args.front();
    EXPECT_EQ(cli->command, c.command);
  }
}

TEST(Cli, ReadsEveryField) {
  // Every option is set once, mixing the --name=value form with separate values. Ports 0 and 65535
  // show both ends of the accepted range, and the trailing "x" is the first non-option word, so it
  // becomes the whole command.
  auto cli = parse_cli(
      with_program({"--policy=p.json", "--policy-json", "-{}", "--run-proxy",
                    "--run-socket-forwarder", "--forwarder-socket", "s", "--forwarder-socks-socket",
                    "t", "--forwarder-http-port", "0", "--forwarder-socks-port", "65535",
                    "--run-linux-inner", "--linux-network-mode", "m", "--preflight-only", "x"}));
  ASSERT_TRUE(cli.has_value());
  EXPECT_EQ(cli->policy, "p.json");
  EXPECT_EQ(cli->policy_json, "-{}");  // a value may begin with "-"
  EXPECT_TRUE(cli->run_proxy);
  EXPECT_TRUE(cli->run_socket_forwarder);
  EXPECT_EQ(cli->forwarder_socket, "s");
  EXPECT_EQ(cli->forwarder_socks_socket, "t");
  EXPECT_EQ(cli->forwarder_http_port, 0);
  EXPECT_EQ(cli->forwarder_socks_port, 65535);
  EXPECT_TRUE(cli->run_linux_inner);
  EXPECT_EQ(cli->linux_network_mode, "m");
  EXPECT_TRUE(cli->preflight_only);
  EXPECT_EQ(cli->command, Args{"x"});
}

TEST(Cli, AnEqualsSignAlwaysGivesTheValueEvenAnEmptyOne) {
  auto cli = parse_cli(with_program({"--policy=", "--preflight-only", "--", "echo"}));
  // gtest evaluates the streamed error text only when the assertion fails, so error() is read only
  // on a failed parse.
  ASSERT_TRUE(cli.has_value()) << cli.error().err;
  EXPECT_EQ(cli->policy, "");
  EXPECT_TRUE(cli->preflight_only);
  EXPECT_EQ(cli->command, Args{"echo"});

  cli = parse_cli(with_program({"--policy-json=", "--run-proxy"}));
  ASSERT_TRUE(cli.has_value()) << cli.error().err;
  EXPECT_EQ(cli->policy_json, "");
  EXPECT_TRUE(cli->run_proxy);

  // All text after the first '=' is the value, taken whole. "--run-proxy" is therefore a policy
  // path, not a flag, so run_proxy stays false, and "==x" yields the mode "=x".
  cli = parse_cli(with_program({"--policy=--run-proxy", "--linux-network-mode==x", "x"}));
  ASSERT_TRUE(cli.has_value()) << cli.error().err;
  EXPECT_EQ(cli->policy, "--run-proxy");
  EXPECT_FALSE(cli->run_proxy);
  EXPECT_EQ(cli->linux_network_mode, "=x");
  EXPECT_EQ(cli->command, Args{"x"});
}

TEST(Cli, UsageErrorsExitWithTwoAndNameTheOption) {
  // [arguments, first line of the message]
  const std::pair<Args, std::string> cases[] = {
      {{"--policy"}, "--policy: 1 required POLICY missing"},
      {{"--policy", "--run-proxy"}, "--policy: 1 required POLICY missing"},
      {{"--policy", "--", "x"}, "--policy: 1 required POLICY missing"},
      {{"--policy", "a.json", "--policy", "b.json", "--", "x"},
       "--policy: At Most 1 required but received 2"},
      {{"--run-proxy", "--run-proxy"}, "--run-proxy: At Most 1 required but received 2"},
      {{"--forwarder-http-port", "65536"},
       "--forwarder-http-port: '65536' is not a port number (0-65535)"},
      {{"--forwarder-http-port", "abc"},
       "--forwarder-http-port: 'abc' is not a port number (0-65535)"},
      {{"--forwarder-socks-port", "0x10"},
       "--forwarder-socks-port: '0x10' is not a port number (0-65535)"},
      {{"--forwarder-http-port="}, "--forwarder-http-port: '' is not a port number (0-65535)"},
      {{"--preflight-only=false", "--policy", "p", "--", "x"},
       "--preflight-only: takes no value, but 'false' was given"},
      {{"--run-proxy=0"}, "--run-proxy: takes no value, but '0' was given"},
      {{"--run-linux-inner="}, "--run-linux-inner: takes no value, but '' was given"},
  };
  for (const auto& [args, message] : cases) {
    auto cli = parse_cli(with_program(args));
    ASSERT_FALSE(cli.has_value()) << args.front() << " " << args.back();
    EXPECT_EQ(cli.error().status, 2);
    // Only the first line of err is compared, so any text after its first newline is not pinned
    // here.
    EXPECT_EQ(cli.error().err.substr(0, cli.error().err.find('\n')), message);
  }
}

TEST(Cli, HelpGoesToStdoutWithStatusZero) {
  // --help takes effect even after valid options: parse_cli returns it through the error path with
  // status 0 and the text in out rather than err.
  auto cli = parse_cli(with_program({"--policy", "p", "--help"}));
  ASSERT_FALSE(cli.has_value());
  EXPECT_EQ(cli.error().status, 0);
  const std::string& help = cli.error().out;
  EXPECT_NE(help.find("Sandboxing helper for Halvenstone shell-exec"), std::string::npos);
  EXPECT_NE(help.find("--policy"), std::string::npos);
  EXPECT_NE(help.find("--preflight-only"), std::string::npos);
  // The help text lists only some options; --run-proxy and --policy-json must not appear in it.
  EXPECT_EQ(help.find("--run-proxy"), std::string::npos);
  EXPECT_EQ(help.find("--policy-json"), std::string::npos);
}

}  // namespace
}  // namespace kestro
