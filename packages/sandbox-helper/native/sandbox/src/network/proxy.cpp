#include "network/proxy.hpp"

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "network/http_proxy.hpp"
#include "network/socks.hpp"
#include "os/os.hpp"
#include "text.hpp"

namespace kestro::network {
namespace {

ProxyError io_error(std::string message) {
  return ProxyError{ProxyError::Kind::Io, std::move(message)};
}

}  // namespace

Workers::Workers(unsigned threads) {
  for (unsigned i = 0; i < std::max(1u, threads); ++i) {
    contexts_.push_back(std::make_unique<asio::io_context>(1));
  }
}

asio::io_context& Workers::next() {
  asio::io_context& context = *contexts_[next_];
  next_ = (next_ + 1) % contexts_.size();
  return context;
}

void Workers::run() {
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
  std::vector<Guard> guards;
  for (const auto& context : contexts_) guards.push_back(asio::make_work_guard(*context));
  std::vector<std::jthread> threads;
  for (std::size_t i = 1; i < contexts_.size(); ++i) {
    threads.emplace_back([&context = *contexts_[i]] { context.run(); });
  }
  first().run();
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, Workers& workers,
                                  std::shared_ptr<const ServerState> state, ConnectionHandler serve,
                                  std::string_view accept_error_prefix) {
  asio::steady_timer pause(acceptor.get_executor());
  int failures_in_a_row = 0;
  for (;;) {
    asio::io_context& worker = workers.next();
    auto [ec, socket] = co_await acceptor.async_accept(worker, use_nothrow);
    if (ec) {
      os::write_stderr(std::string(accept_error_prefix) + error_text(ec) + "\n");
      // The same error again and again (out of descriptors, say) must not burn a core: after
      // the first retry, back off a little before the next accept.
      if (++failures_in_a_row > 1) {
        pause.expires_after(std::chrono::milliseconds(std::min(failures_in_a_row, 50)));
        co_await pause.async_wait(use_nothrow);
      }
      continue;
    }
    failures_in_a_row = 0;
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(worker, serve(std::move(socket), state), asio::detached);
  }
}

asio::awaitable<Destination> decide_destination(const ServerState& state, std::string_view protocol,
                                                const std::string& host, std::uint16_t port) {
  Destination destination;
  destination.addresses = co_await resolve_destination_ips(state.resolver, host, port);
  destination.decision = evaluate(state.policy, host, destination.addresses);
  state.logger.record_decision(protocol, host, port, destination.addresses, destination.decision);
  destination.admitted =
      admitted_addresses(state.policy, destination.decision, destination.addresses);
  co_return destination;
}

std::string connect_failure(const ServerState& state, const std::string& error) {
  os::write_stderr("sandbox: CONNECT target connection failed (session=" + state.session_id +
                   "): " + error + "\n");
  return "Failed to connect to target: " + error;
}

boost::system::result<tcp::acceptor, boost::system::error_code> listen_on_loopback(
    const asio::any_io_executor& executor, int backlog) {
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  acceptor.open(loopback.protocol(), ec);
  if (!ec) acceptor.bind(loopback, ec);
  if (!ec) acceptor.listen(backlog, ec);
  if (!ec) acceptor.local_endpoint(ec);
  if (ec) return ec;
  return acceptor;
}

namespace {

ProxyResult<void> serve(const NetworkPolicy& policy);

}  // namespace

ProxyResult<void> run_proxy_mode(std::string policy_json) {
  auto policy = load_network_policy(policy_json);
  if (!policy) return ProxyError{ProxyError::Kind::Policy, policy.error().display()};
  // A long policy's text is not needed again: its memory goes back before the rules are compiled.
  std::string().swap(policy_json);
  os::ignore_broken_pipe();
  // Asio reports a runtime it cannot build (no descriptor left for epoll, say) only by throwing.
  try {
    return serve(*policy);
  } catch (const boost::system::system_error& e) {
    return io_error(error_text(e.code()));
  } catch (const std::exception& e) {
    return io_error(e.what());
  }
}

namespace {

ProxyResult<void> serve(const NetworkPolicy& policy) {
  Workers workers(std::thread::hardware_concurrency());

  const bool debug = os::get_env("SBX_DEBUG").has_value();
  // The parent's id, so that both processes log under one; an empty one is kept as it is.
  auto inherited_id = os::get_env("KESTRO_SANDBOX_SESSION_ID");
  if (inherited_id && !is_valid_utf8(*inherited_id)) inherited_id.reset();
  std::string session_id = inherited_id ? *inherited_id : new_session_id();
  auto compiled = compile_policy(policy);
  if (!compiled) return ProxyError{ProxyError::Kind::Policy, compiled.error().display()};
  auto logger = DecisionLogger::open(policy.logging.decision_log_path, session_id);
  if (debug) {
    logger.debug("proxy server starting (session_id=" + session_id +
                 ", allow_rules=" + std::to_string(policy.allow.size()) +
                 ", deny_rules=" + std::to_string(policy.deny.size()) + ")");
  }
  const auto state = std::make_shared<const ServerState>(
      ServerState{std::move(*compiled), std::move(logger), session_id, debug, system_resolve});

  // The SOCKS listener is bound first, so that both ports are accepting when the line goes out.
  const auto socks = start_socks5_server(workers, state);
  if (!socks) return io_error(socks.error().display());
  const std::uint16_t socks_port = *socks;

  auto listener = listen_on_loopback(workers.first().get_executor());
  if (!listener) return io_error(error_text(listener.error()));
  tcp::acceptor& acceptor = *listener;
  const std::uint16_t http_port = acceptor.local_endpoint().port();

  os::write_stdout("OK " + std::to_string(http_port) + " " + std::to_string(socks_port) + "\n");
  // Tied once the parent has its answer: on Windows that takes a thread, whose start would hold
  // the answer up. A parent already gone is seen all the same; a proxy that cannot be tied ends.
  if (auto tied = os::exit_when_stdin_ends(); !tied) return io_error(tied.error().text());
  if (debug) {
    state->logger.debug("proxy server ready (http_port=" + std::to_string(http_port) +
                        ", socks_port=" + std::to_string(socks_port) + ")");
  }

  asio::co_spawn(
      workers.first(),
      accept_loop(acceptor, workers, state, serve_http_connection, "sandbox: HTTP accept error: "),
      asio::detached);
  workers.run();
  return {};
}

}  // namespace
}  // namespace kestro::network
