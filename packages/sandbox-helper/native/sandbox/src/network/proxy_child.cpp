#include "network/proxy_child.hpp"

#include <future>
#include <memory>
#include <system_error>
#include <thread>

#include "text.hpp"

namespace kestro::network {
namespace {

ProxyError startup(std::string message) {
  return ProxyError{ProxyError::Kind::Startup, std::move(message)};
}

// The first line, or the read error's text.
struct FirstLine {
  bool read = false;
  std::string text;
};

FirstLine read_first_line(os::ReadPipe& pipe) {
  std::string line;
  char buffer[8192];
  for (;;) {
    auto n = pipe.read(buffer, sizeof buffer);
    if (!n) return {false, n.error().text()};
    if (*n == 0) break;
    line.append(buffer, *n);
    if (const std::size_t newline = line.find('\n'); newline != std::string::npos) {
      line.resize(newline + 1);
      break;
    }
  }
  if (!is_valid_utf8(line)) return {false, "stream did not contain valid UTF-8"};
  return {true, std::move(line)};
}

}  // namespace

ProxyResult<ProxyPorts> parse_handshake(std::string_view line) {
  const std::string_view trimmed = trim_white_space(line);
  if (trimmed.starts_with("OK ")) {
    const auto tokens = split_white_space(trimmed.substr(3));
    ProxyPorts ports;
    std::string complaint;
    const auto http = parse_u16(tokens.empty() ? std::string_view() : tokens[0], &complaint);
    if (!http) return startup(complaint);
    ports.http_port = *http;
    if (tokens.size() >= 2) {
      const auto socks = parse_u16(tokens[1], &complaint);
      if (!socks) return startup(complaint);
      ports.socks_port = *socks;
    }
    return ports;
  }
  if (trimmed.starts_with("ERR ")) return startup(safe_token(trimmed.substr(4)));
  return startup("proxy startup handshake failed");
}

ProxyResult<ProxyChild> start_proxy_process(const std::string& program,
                                            const std::vector<std::string>& args,
                                            const std::string& session_id,
                                            std::chrono::milliseconds deadline,
                                            std::string input_line) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  const bool pass_stderr = os::get_env("SBX_DEBUG").has_value();
  auto started =
      os::start_with_pipes(program, args, {{"KESTRO_SANDBOX_SESSION_ID", session_id}}, pass_stderr);
  if (!started) return startup(started.error().text());
  os::ChildProcess process = std::move(started->process);
  os::WritePipe lifeline = std::move(started->input);

  // The command may run for long after a failed start: the child is not left behind meanwhile.
  const auto fail = [&](ProxyError error) -> ProxyResult<ProxyChild> {
    process.terminate();
    process.wait();
    return error;
  };

  // The reader owns the pipe and outlives this call when the deadline passes first; the channel
  // is shared, so a late answer lands in a channel nobody waits on.
  auto channel = std::make_shared<std::promise<FirstLine>>();
  auto answer = channel->get_future();
  // The line is written beside the wait, since the child reads all of it before it answers.
  // Declared after the lifeline, so that it is joined before the lifeline closes: by then the
  // child has taken the line, or has been terminated, which ends the write.
  std::future<os::Result<void>> sent;
  try {
    std::thread([pipe = std::move(started->output), channel]() mutable {
      channel->set_value(read_first_line(pipe));
    }).detach();
    if (!input_line.empty()) {
      sent = std::async(std::launch::async, [&lifeline, line = std::move(input_line)] {
        auto written = lifeline.write(line);
        return written ? lifeline.write("\n") : written;
      });
    }
  } catch (const std::system_error& e) {
    return fail(startup(e.code().message()));
  }

  if (answer.wait_until(until) != std::future_status::ready) {
    return fail(startup("proxy startup timeout"));
  }
  const FirstLine first = answer.get();
  if (!first.read) return fail(startup(first.text));
  auto ports = parse_handshake(first.text);
  if (!ports) return fail(ports.error());
  if (sent.valid()) {
    if (sent.wait_until(until) != std::future_status::ready) {
      return fail(startup("proxy startup timeout"));
    }
    if (auto written = sent.get(); !written) return fail(startup(written.error().text()));
  }
  return ProxyChild{std::move(process), *ports, std::move(lifeline)};
}

ProxyResult<ProxyChild> start_proxy_child(std::string policy_json, const std::string& session_id) {
  auto program = os::program_path();
  if (!program) return ProxyError{ProxyError::Kind::Io, program.error().text()};
  if (policy_json.size() <= max_policy_argument) {
    return start_proxy_process(*program, {"--run-proxy", "--policy-json", policy_json}, session_id,
                               handshake_deadline);
  }
  return start_proxy_process(*program, {"--run-proxy", "--policy-json", "-"}, session_id,
                             handshake_deadline, std::move(policy_json));
}

}  // namespace kestro::network
