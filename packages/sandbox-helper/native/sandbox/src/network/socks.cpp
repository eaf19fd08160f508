/*
 * Serves SOCKS5 clients on a loopback listener. start_socks5_server binds the listener and spawns
 * the accept loop on the first worker, and each accepted socket runs handle_socks5_client through
 * serve, which logs any failed exchange to stderr. An exchange reads the greeting and accepts only
 * the no-authentication method, reads the request with read_request, refuses any command but
 * CONNECT, asks decide_destination about the host, and connects only to the addresses it admits.
 * Each outcome after the method choice is sent to the client as one reply, and on success both
 * sockets go to relay_tunnel.
 */
#include "network/socks.hpp"

// GCC 12 takes Asio's own frame allocator for a mismatch when a coroutine frame grows large
// (a known false positive of -Wmismatched-new-delete on coroutines).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "network/logging.hpp"
#include "network/relay.hpp"
#include "network/tunnel.hpp"
#include "os/os.hpp"
#include "text.hpp"

namespace kestro::network {
namespace {

using Result = boost::system::result<void, SocksError>;

// These are the only reply codes this server sends; send_socks5_reply writes one of them as the
// second byte of a reply.
enum Reply : std::uint8_t {
  succeeded = 0x00,
  general_failure = 0x01,
  not_allowed = 0x02,
  host_unreachable = 0x04,
  connection_refused = 0x05,
  command_not_supported = 0x07,
};

// BND.ADDR 0.0.0.0, BND.PORT 0.
const std::vector<std::uint8_t> unspecified = {0x01, 0, 0, 0, 0, 0, 0};

SocksError protocol(std::string message) {
  return SocksError{SocksError::Kind::Protocol, std::move(message)};
}

// A clean end of stream becomes "early eof", because every read in this exchange still expects
// bytes of the current field.
SocksError io(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return SocksError{SocksError::Kind::Io, "early eof"};
  return SocksError{SocksError::Kind::Io, error_text(ec)};
}

// Reads exactly `size` bytes: one read is never taken for one message.
asio::awaitable<boost::system::error_code> read_exactly(tcp::socket& s, std::uint8_t* data,
                                                        std::size_t size) {
  // async_read keeps reading until the buffer is full, so a clear error code means all `size`
  // bytes arrived. A peer that closes partway through a field yields eof, and the partial count is
  // dropped.
  auto [ec, n] = co_await asio::async_read(s, asio::buffer(data, size), use_nothrow);
  co_return ec;
}

asio::awaitable<boost::system::error_code> write_all(tcp::socket& s, const std::uint8_t* data,
                                                     std::size_t size) {
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(data, size), use_nothrow);
  co_return ec;
}

// One write for the whole reply.
asio::awaitable<boost::system::error_code> send_socks5_reply(
    tcp::socket& s, std::uint8_t code, const std::vector<std::uint8_t>& address) {
  // The layout is VER, REP, RSV and then the address field, so a reply carrying `unspecified` is 3
  // + 7 = 10 bytes.
  std::vector<std::uint8_t> reply;
  reply.reserve(3 + address.size());
  reply.push_back(0x05);
  reply.push_back(code);
  reply.push_back(0x00);
  reply.insert(reply.end(), address.begin(), address.end());
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(reply), use_nothrow);
  co_return ec;
}

struct Request {
  std::uint8_t command = 0;
  std::string host;
  std::uint16_t port = 0;
  std::vector<std::uint8_t> address;  // as received, for the replies
};

// Reads the request after the method choice; every failure is its own error.
asio::awaitable<boost::system::result<Request, SocksError>> read_request(tcp::socket& s) {
  boost::system::error_code ec;
  std::uint8_t head[4];
  ec = co_await read_exactly(s, head, 4);
  if (ec) co_return io(ec);
  if (head[0] != 5)
    co_return protocol("unsupported SOCKS version in request: " + std::to_string(head[0]));
  Request request;
  request.command = head[1];
  // `address` starts with the ATYP byte and then collects the raw address and port bytes, so the
  // failure replies repeat exactly what the client sent.
  request.address.push_back(head[3]);
  switch (head[3]) {
    case 1: {
      std::array<std::uint8_t, 4> bytes{};
      ec = co_await read_exactly(s, bytes.data(), 4);
      if (ec) co_return io(ec);
      request.address.insert(request.address.end(), bytes.begin(), bytes.end());
      request.host = asio::ip::address_v4(bytes).to_string();
      break;
    }
    // A domain name is one length byte followed by that many bytes. A length of 0 reads nothing
    // more before the port.
    case 3: {
      std::uint8_t length = 0;
      ec = co_await read_exactly(s, &length, 1);
      if (ec) co_return io(ec);
      std::string name(length, '\0');
      if (length > 0) {
        ec = co_await read_exactly(s, reinterpret_cast<std::uint8_t*>(name.data()), length);
        if (ec) {
          co_return io(ec);
        }
      }
      // A name that is not valid UTF-8 is refused here, before any policy decision sees it.
      if (!is_valid_utf8(name)) co_return protocol("invalid domain encoding");
      request.address.push_back(length);
      request.address.insert(request.address.end(), name.begin(), name.end());
      request.host = std::move(name);
      break;
    }
    case 4: {
      std::array<std::uint8_t, 16> bytes{};
      ec = co_await read_exactly(s, bytes.data(), 16);
      if (ec) co_return io(ec);
      request.address.insert(request.address.end(), bytes.begin(), bytes.end());
      request.host = address_text(asio::ip::address_v6(bytes));
      break;
    }
    default:
      co_return protocol("unsupported address type: " + std::to_string(head[3]));
  }
  std::uint8_t port[2];
  ec = co_await read_exactly(s, port, 2);
  if (ec) co_return io(ec);
  request.address.push_back(port[0]);
  request.address.push_back(port[1]);
  // The port is big-endian: the bytes 0x01 0xBB give 443.
  request.port = static_cast<std::uint16_t>((port[0] << 8) | port[1]);
  co_return request;
}

asio::awaitable<void> serve(tcp::socket client, std::shared_ptr<const ServerState> state) {
  auto result = co_await handle_socks5_client(std::move(client), std::move(state));
  // serve owns the outcome of one connection, so an error goes no further than this log line.
  if (!result) os::write_stderr("sandbox: SOCKS5 client error: " + result.error().display() + "\n");
}

// The accept loop owns its listener.
asio::awaitable<void> socks_accept_loop(tcp::acceptor acceptor, Workers& workers,
                                        std::shared_ptr<const ServerState> state) {
  co_await accept_loop(acceptor, workers, std::move(state), serve,
                       "sandbox: SOCKS5 accept error: ");
}

}  // namespace

std::string SocksError::display() const {
  switch (kind) {
    case Kind::Io:
      return "SOCKS IO error: " + message;
    case Kind::Protocol:
      return "SOCKS protocol error: " + message;
    case Kind::PolicyDenial:
      return "SOCKS policy denied: " + message;
  }
  // This is reached only when `kind` holds a value outside the three enumerators.
  return message;
}

std::vector<std::uint8_t> encode_socks5_address(const tcp::endpoint& endpoint) {
  std::vector<std::uint8_t> out;
  const auto address = endpoint.address();
  if (address.is_v4()) {
    out.push_back(0x01);
    const auto bytes = address.to_v4().to_bytes();
    out.insert(out.end(), bytes.begin(), bytes.end());
  } else {
    out.push_back(0x04);
    const auto bytes = address.to_v6().to_bytes();
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  out.push_back(static_cast<std::uint8_t>(endpoint.port() >> 8));
  out.push_back(static_cast<std::uint8_t>(endpoint.port() & 0xFF));
  return out;
}

boost::system::result<std::uint16_t, SocksError> start_socks5_server(
    Workers& workers, std::shared_ptr<const ServerState> state) {
  auto listener = listen_on_loopback(workers.first().get_executor());
  if (!listener) return io(listener.error());
  // The port is read back from the bound listener so the caller learns which one the system
  // picked.
  const std::uint16_t port = listener->local_endpoint().port();
  // The loop is detached, so its later errors never reach this caller. Only a failure to listen is
  // returned.
  asio::co_spawn(workers.first(),
                 socks_accept_loop(std::move(*listener), workers, std::move(state)),
                 asio::detached);
  return port;
}

asio::awaitable<Result> handle_socks5_client(tcp::socket client,
                                             std::shared_ptr<const ServerState> state) {
  // GCC 12 mishandles temporaries inside co_await expressions (conditions, arguments), so every
  // awaited call here stands alone and takes named values.
  boost::system::error_code ec;
  std::uint8_t greeting[2];
  ec = co_await read_exactly(client, greeting, 2);
  if (ec) co_return io(ec);
  // A reply cannot be sent yet, because the method negotiation has not finished.
  if (greeting[0] != 5)
    co_return protocol("unsupported SOCKS version: " + std::to_string(greeting[0]));
  if (greeting[1] == 0) co_return protocol("no authentication methods");
  // After VER and NMETHODS come NMETHODS method bytes. The zero case is refused just above, so
  // this read always asks for at least one byte.
  std::vector<std::uint8_t> methods(greeting[1]);
  ec = co_await read_exactly(client, methods.data(), methods.size());
  if (ec) co_return io(ec);
  const bool no_auth = std::find(methods.begin(), methods.end(), 0x00) != methods.end();
  // The choice is written even when it is 0xFF, so the client learns of the refusal before the
  // connection ends.
  const std::uint8_t choice[2] = {0x05, static_cast<std::uint8_t>(no_auth ? 0x00 : 0xFF)};
  ec = co_await write_all(client, choice, sizeof choice);
  if (ec) co_return io(ec);
  if (!no_auth) co_return protocol("no acceptable authentication method");

  auto request = co_await read_request(client);
  if (!request) {
    ec = co_await send_socks5_reply(client, general_failure, unspecified);
    if (ec) co_return io(ec);
    co_return request.error();
  }
  // The command is looked at only once the whole request has been read.
  if (request->command != 1) {
    // The rest of the request was read first, so the reply echoes the client's own address field.
    ec = co_await send_socks5_reply(client, command_not_supported, request->address);
    if (ec) {
      co_return io(ec);
    }
    co_return protocol("unsupported command: " + std::to_string(request->command));
  }

  const std::string host = request->host;
  const std::uint16_t port = request->port;
  const Destination destination = co_await decide_destination(*state, "socks5", host, port);
  const Decision& decision = destination.decision;
  if (decision.denied) {
    // A denied destination is answered with not_allowed and then reported as PolicyDenial, not as
    // an IO or protocol error.
    ec = co_await send_socks5_reply(client, not_allowed, request->address);
    if (ec) co_return io(ec);
    co_return SocksError{SocksError::Kind::PolicyDenial,
                         host + ":" + std::to_string(port) + " denied by policy"};
  }

  // Only the admitted addresses are tried: the name is never looked up a second time.
  auto target = co_await connect_to_any(destination.admitted, port);
  if (!target.socket) {
    // Only a refused connection maps to connection_refused. Every other connect failure, such as a
    // timeout or no admitted address, is reported as host_unreachable.
    const std::uint8_t code =
        target.error == asio::error::connection_refused ? connection_refused : host_unreachable;
    ec = co_await send_socks5_reply(client, code, request->address);
    if (ec) co_return io(ec);
    co_return SocksError{
        SocksError::Kind::Io,
        "failed to connect to " + format_host_port(host, port) + ": " + target.error_message};
  }
  boost::system::error_code local_ec;
  const auto local = target.socket->local_endpoint(local_ec);
  const std::vector<std::uint8_t> bound = local_ec ? unspecified : encode_socks5_address(local);
  ec = co_await send_socks5_reply(client, succeeded, bound);
  if (ec) {
    co_return io(ec);
  }
  // Relay errors are no failure of the exchange.
  (void)co_await relay_tunnel(*state, client, *target.socket, host, port);
  // Once the success reply is out, the exchange counts as complete, however the tunnel ends.
  co_return Result{};
}

}  // namespace kestro::network
