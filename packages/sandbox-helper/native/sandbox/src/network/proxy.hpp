// The filtering proxy child: its shared state and its entry.
#pragma once

#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <string>

#include "network/logging.hpp"
#include "network/policy.hpp"
#include "network/proxy_error.hpp"
#include "network/util.hpp"

namespace kestro::network {

// Built once at start-up and shared read-only by every connection.
struct ServerState {
  CompiledPolicy policy;
  DecisionLogger logger;
  std::string session_id;
  bool debug = false;
  Resolver resolver = system_resolve;
};

struct Destination {
  std::vector<IpAddress> addresses;  // what the policy was evaluated on, and the log shows
  Decision decision;
  std::vector<IpAddress> admitted;  // the only addresses that may be connected to
};

// Resolves, evaluates and records one destination, the same way for every protocol.
asio::awaitable<Destination> decide_destination(const ServerState& state, std::string_view protocol,
                                                const std::string& host, std::uint16_t port);

// Reports a CONNECT target that could not be reached on stderr and returns the 502 body.
std::string connect_failure(const ServerState& state, const std::string& error);

// Serves the proxy for the inline network policy; returns only when start-up fails or the
// server stops with an error. It serves while its standard input stays open, and ends the
// process when that input ends: the parent holds the other end.
ProxyResult<void> run_proxy_mode(std::string policy_json);

// A listener on 127.0.0.1 with a port the system chooses, already listening.
boost::system::result<tcp::acceptor, boost::system::error_code> listen_on_loopback(
    const asio::any_io_executor& executor, int backlog = asio::socket_base::max_listen_connections);

// One io_context per thread. A connection stays on one of them for its whole life, so its
// handlers never hand off between threads and it needs no strand.
class Workers {
 public:
  explicit Workers(unsigned threads);
  // Where listeners live.
  asio::io_context& first() { return *contexts_.front(); }
  // The context for the next connection, in turn. Only the first context's thread calls it.
  asio::io_context& next();
  // Runs every context, each on a thread of its own (this one included), for as long as they
  // have work.
  void run();

 private:
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::size_t next_ = 0;
};

// Accepts connections on `acceptor` forever, each served by `serve` as a coroutine of its own on
// the next worker.
using ConnectionHandler =
    std::function<asio::awaitable<void>(tcp::socket, std::shared_ptr<const ServerState>)>;
asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, Workers& workers,
                                  std::shared_ptr<const ServerState> state, ConnectionHandler serve,
                                  std::string_view accept_error_prefix);

}  // namespace kestro::network
