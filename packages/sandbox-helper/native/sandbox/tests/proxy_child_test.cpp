/*
 * Checks how a proxy child's one-line startup handshake is read: first `parse_handshake` on fixed
 * lines, then `start_proxy_process` on real shell commands that print a line, exit, print garbage,
 * hang or cannot start. Both tests turn a success into "http socks" text and a failure into its
 * display string. That way a single expected column covers ports and errors alike.
 */
#include "network/proxy_child.hpp"

#include <gtest/gtest.h>

namespace kestro::network {
namespace {

// A port that is not given reads as zero, so "OK 8080" yields "8080 0".
std::string outcome(std::string_view line) {
  auto ports = parse_handshake(line);
  if (!ports) return ports.error().display();
  return std::to_string(ports->http_port) + " " + std::to_string(ports->socks_port);
}

// As the table shows, leading spaces, a trailing CR LF, words after the two ports and a leading
// '+' are all tolerated, while lowercase "ok", a tab separator or a bare "OK " fail the handshake.
// After "ERR", spaces in the reason become underscores, so "a b" comes back as "a_b".
TEST(Handshake, LinesGiveThePortsOrTheStartupError) {
  const std::pair<std::string, std::string> cases[] = {
      {"OK 8080 1080\n", "8080 1080"},
      {"OK 8080", "8080 0"},
      {"OK 8080 1080 extra", "8080 1080"},
      {"  OK 8080 1080\r\n", "8080 1080"},
      {"OK +8080 1080", "8080 1080"},
      {"OK 8080 70000", "proxy startup failed: number too large to fit in target type"},
      {"OK x", "proxy startup failed: invalid digit found in string"},
      {"OK +", "proxy startup failed: invalid digit found in string"},
      {"ok 8080 1080", "proxy startup failed: proxy startup handshake failed"},
      {"OK\t8080 1080", "proxy startup failed: proxy startup handshake failed"},
      {"OK ", "proxy startup failed: proxy startup handshake failed"},
      {"", "proxy startup failed: proxy startup handshake failed"},
      {"ERR missing_policy\n", "proxy startup failed: missing_policy"},
      {"ERR a b", "proxy startup failed: a_b"},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(outcome(line), expected) << line;
}

#ifdef _WIN32
// `shell` and `script` pick the platform's shell and its run-one-command flag, so each case is a
// single command string. `hang` lasts about 30 seconds, far beyond the 1500 ms the test allows.
const std::string shell = "C:\\windows\\system32\\cmd.exe";
std::vector<std::string> script(const std::string& s) {
  return {"/c", s};
}
const std::string hang = "ping -n 30 127.0.0.1 >NUL";
#else
const std::string shell = "/bin/sh";
std::vector<std::string> script(const std::string& s) {
  return {"-c", s};
}
const std::string hang = "sleep 30";
#endif

TEST(Handshake, ChildrenThatMisbehaveEndInTheirError) {
  using namespace std::chrono_literals;
  const std::pair<std::string, std::string> cases[] = {
      {"echo OK 4321 1234", "4321 1234"},
      {"exit 0", "proxy startup failed: proxy startup handshake failed"},
      {"echo garbage", "proxy startup failed: proxy startup handshake failed"},
      {"echo ERR proxy policy error: x", "proxy startup failed: proxy_policy_error__x"},
      {hang, "proxy startup failed: proxy startup timeout"},
  };
  for (const auto& [command, expected] : cases) {
    // Every child gets 1500 ms to answer, so only the `hang` command should end in the timeout
    // error.
    auto child = start_proxy_process(shell, script(command), "sbx-test", 1500ms);
    const std::string got = child ? std::to_string(child->ports.http_port) + " " +
                                        std::to_string(child->ports.socks_port)
                                  : child.error().display();
    EXPECT_EQ(got, expected) << command;
    // A successful start hands back the process, which is ended and waited on before the next case
    // runs.
    if (child) {
      child->process.terminate();
      child->process.wait();
    }
  }
  // For a program that does not exist, only the "proxy startup failed: " prefix is fixed; the rest
  // of the message is left open.
  auto missing = start_proxy_process("/no/such/program", {}, "s", 1500ms);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().display().starts_with("proxy startup failed: "))
      << missing.error().display();
}

}  // namespace
}  // namespace kestro::network
