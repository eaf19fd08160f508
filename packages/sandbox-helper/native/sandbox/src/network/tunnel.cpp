#include "network/tunnel.hpp"

// GCC 12 takes Asio's own frame allocator for a mismatch when a coroutine frame grows large
// (a known false positive of -Wmismatched-new-delete on coroutines).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>

#include "network/client_hello.hpp"
#include "network/http_proxy.hpp"
#include "network/http_relay.hpp"
#include "network/relay.hpp"
#include "network/signal.hpp"
#include "text.hpp"

namespace kestro::network {
namespace {

// What the client side has made of the tunnel so far.
enum class Mode : std::uint8_t {
  Undecided,  // the first message is still being read
  Raw,        // bytes go through as they are
  Http,       // plain HTTP/1: every request is read, decided and written out again
  Closed,     // refused or failed: both sockets are closed
};

// A request written to the destination whose final response has not come back yet.
struct Outstanding {
  bool head = false;     // its response has no body
  bool connect = false;  // a 2xx response makes the connection a tunnel
  bool upgrade = false;  // a 101 response switches protocols
};

// How the last request that could switch protocols was answered.
enum class Switch : std::uint8_t { Waiting, Switched, NotSwitched };

// Tunnels opened inside a tunnel, one within another, before it is refused.
constexpr unsigned max_nested = 8;

// Whether every protocol a message's Upgrade fields name is WebSocket.
template <bool IsRequest>
bool offers_only_websocket(const MessageParser<IsRequest>& message) {
  for (std::size_t i = 0; i < message.head_fields(); ++i) {
    const HeaderField& field = message.fields()[i];
    if (!equals_ignoring_ascii_case(field.name, "upgrade")) continue;
    const std::string_view list = field.value;
    for (std::size_t start = 0; start <= list.size();) {
      const std::size_t comma = std::min(list.find(',', start), list.size());
      const std::string_view token = trim_white_space(list.substr(start, comma - start));
      if (!equals_ignoring_ascii_case(token.substr(0, token.find('/')), "websocket")) return false;
      start = comma + 1;
    }
  }
  return true;
}

bool is_parse_error(const boost::system::error_code& ec) {
  return ec.category() == make_error_code(http::error::end_of_stream).category();
}

class Tunnel {
 public:
  Tunnel(const ServerState& state, tcp::socket& client, tcp::socket& upstream,
         const std::string& host, std::uint16_t port)
      : state_(state),
        client_(client),
        upstream_(upstream),
        host_(host),
        port_(port),
        changed_(client.get_executor()) {}

  asio::awaitable<void> from_client(std::string held);
  asio::awaitable<void> to_client();
  std::optional<std::string> error;

 private:
  struct Name {
    std::string host;
    std::uint16_t port;
  };

  asio::awaitable<std::optional<Decision>> refusal_of(const Name& name, std::string_view protocol);
  asio::awaitable<void> pass_through(std::string held);
  // Returns the bytes that follow a CONNECT the destination accepted: the first message of a
  // tunnel inside this one.
  asio::awaitable<std::optional<std::string>> serve_requests(std::string held);
  asio::awaitable<void> answer_and_close(http::status status, std::string text, unsigned version);
  // True when a CONNECT was accepted and a tunnel inside this one begins.
  asio::awaitable<bool> relay_responses();
  // Reads the names a request carries into `names`; returns what is wrong with it, if anything.
  std::string names_of(const RequestReader& request, std::vector<Name>& names) const;

  void close_all() {
    mode_ = Mode::Closed;
    boost::system::error_code ignored;
    client_.close(ignored);
    upstream_.close(ignored);
    changed_.notify();
  }
  void fail(std::string text) {
    if (mode_ == Mode::Closed) return;
    if (!error) error = std::move(text);
    close_all();
  }
  void fail(const boost::system::error_code& ec) {
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
      close_all();
      return;
    }
    fail(error_text(ec));
  }

  const ServerState& state_;
  tcp::socket& client_;
  tcp::socket& upstream_;
  std::string host_;  // the name the tunnel was decided for (an inner CONNECT's, once accepted)
  std::uint16_t port_;
  unsigned nested_ = 0;
  Mode mode_ = Mode::Undecided;
  std::vector<Outstanding> outstanding_;  // allocates nothing until plain HTTP is seen
  std::uint64_t requests_sent_ = 0;
  std::uint64_t responses_done_ = 0;
  bool responses_ended_ = false;
  Switch switch_ = Switch::Waiting;
  Signal changed_;  // wakes the client side when the destination side has moved on
};

// None when the name is the tunnel's own or the policy admits it; else the refusal.
asio::awaitable<std::optional<Decision>> Tunnel::refusal_of(const Name& name,
                                                            std::string_view protocol) {
  if (canonical_host(name.host) == canonical_host(host_)) co_return std::nullopt;
  const Destination destination =
      co_await decide_destination(state_, protocol, name.host, name.port);
  if (!destination.decision.denied) co_return std::nullopt;
  co_return destination.decision;
}

asio::awaitable<void> Tunnel::from_client(std::string held) {
  for (;;) {
    const FirstMessage kind = classify_first_message(held);
    if (kind == FirstMessage::Other) co_return co_await pass_through(std::move(held));
    if (kind == FirstMessage::ProxyHeader) co_return fail("refused a PROXY protocol header");
    if (kind == FirstMessage::Http) {
      auto inner = co_await serve_requests(std::move(held));
      if (!inner) co_return;
      held = std::move(*inner);
      continue;
    }
    if (kind == FirstMessage::Tls) {
      const ClientHello hello = read_client_hello(held);
      if (hello.status == ClientHello::Status::Malformed) {
        co_return fail("refused TLS ClientHello: " + std::string(hello.problem));
      }
      if (hello.status == ClientHello::Status::Complete) {
        if (hello.server_name) {
          const Name name{*hello.server_name, port_};
          const auto refused = co_await refusal_of(name, "tls");
          if (refused) co_return close_all();
        }
        co_return co_await pass_through(std::move(held));
      }
    }
    if (held.size() >= first_message_limit) {
      co_return fail("refused a first message longer than " + std::to_string(first_message_limit) +
                     " bytes");
    }
    // A silent client holds no buffer while it waits.
    auto [wait_ec] = co_await client_.async_wait(tcp::socket::wait_read, use_nothrow);
    if (wait_ec) co_return fail(wait_ec);
    boost::system::error_code ec;
    const std::size_t ready = client_.available(ec);
    const std::size_t room = first_message_limit - held.size();
    const std::size_t wanted = std::clamp<std::size_t>(ec ? 1 : ready, 1, room);
    const std::size_t old_size = held.size();
    held.resize(old_size + wanted);
    auto [read_ec, n] =
        co_await client_.async_read_some(asio::buffer(held.data() + old_size, wanted), use_nothrow);
    held.resize(old_size + n);
    if (read_ec == asio::error::eof && held.empty()) {
      // Nothing was said at all: the end goes on as a half close.
      mode_ = Mode::Raw;
      boost::system::error_code ignored;
      upstream_.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    if (read_ec == asio::error::eof) {
      // A hello cut short never goes on: a front may route by the name already in it. A request
      // line needs its end before any server acts on it, so other bytes go on as they are.
      if (kind == FirstMessage::Tls) co_return close_all();
      std::string rest = std::move(held);
      co_await pass_through(std::move(rest));
      co_return;
    }
    if (read_ec) co_return fail(read_ec);
  }
}

asio::awaitable<void> Tunnel::pass_through(std::string held) {
  mode_ = Mode::Raw;
  changed_.notify();
  if (!held.empty()) {
    auto [ec, n] = co_await asio::async_write(upstream_, asio::buffer(held), use_nothrow);
    if (ec) co_return fail(ec);
    std::string().swap(held);
  }
  co_await relay_one_way(client_, upstream_, {}, error);
}

asio::awaitable<void> Tunnel::to_client() {
  for (;;) {
    switch (mode_) {
      case Mode::Raw:
        co_return co_await relay_one_way(upstream_, client_, {}, error);
      case Mode::Http: {
        const bool inner_tunnel = co_await relay_responses();
        if (!inner_tunnel) co_return;
        continue;
      }
      case Mode::Closed:
        co_return;
      case Mode::Undecided:
        break;
    }
    // Server-first protocols (SSH, SMTP) greet before the client says anything.
    auto [ec] = co_await upstream_.async_wait(tcp::socket::wait_read, use_nothrow);
    if (ec) co_return fail(ec);
    if (mode_ != Mode::Undecided) continue;
    const Copied copied = co_await copy_ready_bytes(upstream_, client_);
    if (copied.error) co_return fail(copied.error);
    if (copied.ended) {
      boost::system::error_code ignored;
      client_.shutdown(tcp::socket::shutdown_send, ignored);
      responses_ended_ = true;
      changed_.notify();
      co_return;
    }
  }
}

asio::awaitable<void> Tunnel::answer_and_close(http::status status, std::string text,
                                               unsigned version) {
  // The answers to earlier requests go first.
  while (mode_ != Mode::Closed && !responses_ended_ && responses_done_ < requests_sent_) {
    co_await changed_.wait();
  }
  if (mode_ == Mode::Closed) co_return;
  auto response = text_response(status, std::move(text), version, false);
  // Written or not, the tunnel ends here.
  (void)co_await http::async_write(client_, response, use_nothrow);
  close_all();
}

asio::awaitable<std::optional<std::string>> Tunnel::serve_requests(std::string held) {
  mode_ = Mode::Http;
  changed_.notify();
  beast::flat_buffer buffer;
  buffer.reserve(std::max(head_buffer_size, held.size()));
  buffer.commit(asio::buffer_copy(buffer.prepare(held.size()), asio::buffer(held)));
  std::string().swap(held);
  for (;;) {
    RequestReader request;
    request.body_limit(boost::none);
    request.header_limit(header_limit);
    auto [ec, n] = co_await http::async_read_header(client_, buffer, request, use_nothrow);
    if (ec == http::error::end_of_stream) {
      boost::system::error_code ignored;
      upstream_.shutdown(tcp::socket::shutdown_send, ignored);
      co_return std::nullopt;
    }
    if (ec && !is_parse_error(ec)) {
      fail(ec);
      co_return std::nullopt;
    }
    const unsigned version = request.version() == 10 ? 10 : 11;
    std::vector<Name> names;
    const std::string problem = ec ? "invalid request in tunnel" : names_of(request, names);
    if (!problem.empty()) {
      std::string text = "proxy request error: " + problem;
      co_await answer_and_close(http::status::bad_request, std::move(text), version);
      co_return std::nullopt;
    }
    for (const Name& name : names) {
      const auto refused = co_await refusal_of(name, "http");
      if (refused) {
        std::string body = blocked_body(name.host, name.port, *refused);
        co_await answer_and_close(http::status::forbidden, std::move(body), version);
        co_return std::nullopt;
      }
    }

    // After a switch to any protocol but WebSocket (h2c above all) the bytes would carry names
    // nobody reads here; without the offer the server answers in HTTP/1.
    if (request.count("upgrade") > 0 && !offers_only_websocket(request)) {
      request.erase("upgrade");
      request.erase("http2-settings");
    }
    const bool connect = request.method() == http::verb::connect;
    const Outstanding sent{request.method() == http::verb::head, connect,
                           request.count("upgrade") > 0};
    outstanding_.push_back(sent);
    ++requests_sent_;
    const auto relayed =
        co_await relay_message(request, client_, buffer, upstream_, Trailers::OfRequest);
    if (relayed) {
      fail(relayed);
      co_return std::nullopt;
    }
    if (!sent.connect && !sent.upgrade) continue;

    // Whatever follows is read as requests only if the destination did not switch.
    while (mode_ != Mode::Closed && !responses_ended_ && switch_ == Switch::Waiting) {
      co_await changed_.wait();
    }
    if (mode_ == Mode::Closed) co_return std::nullopt;
    const bool switched = switch_ == Switch::Switched;
    switch_ = Switch::Waiting;
    if (!switched) {
      if (responses_ended_) co_return std::nullopt;
      continue;
    }
    const auto rest = buffer.cdata();
    std::string pending(static_cast<const char*>(rest.data()), rest.size());
    if (!connect) {
      co_await relay_one_way(client_, upstream_, pending, error);
      co_return std::nullopt;
    }
    // A tunnel inside the tunnel, to the destination just decided: its first message is read
    // as this one's was, whatever the server that accepted it does with the bytes.
    if (++nested_ > max_nested) {
      fail("too many tunnels inside a tunnel");
      co_return std::nullopt;
    }
    host_ = names.back().host;
    port_ = names.back().port;
    mode_ = Mode::Undecided;
    co_return pending;
  }
}

std::string Tunnel::names_of(const RequestReader& request, std::vector<Name>& names) const {
  if (request.version() != 10 && request.version() != 11) {
    return "only HTTP/1 is read inside a tunnel";
  }
  // Every name the request carries is one a server may route by.
  if (request.count("host") > 1) return "more than one host";
  // A server frames a body whose last coding is not chunked in ways that differ; RFC 9112 has a
  // server refuse it.
  if (request.count("transfer-encoding") > 0 && !request.chunked()) {
    return "a transfer coding other than chunked";
  }
  if (const auto host = request.find("host")) {
    auto authority = parse_host_field(*host, port_);
    if (!authority) return authority.error().message;
    names.push_back({std::move(authority->first), authority->second});
  }
  const std::string_view target = request.target();
  if (request.method() == http::verb::connect) {
    auto authority = parse_authority(target, 443);
    if (!authority) return authority.error().message;
    names.push_back({std::move(authority->first), authority->second});
  } else if (!target.starts_with('/') && target != "*") {
    auto destination = extract_target(target, std::nullopt);
    if (!destination) return destination.error().message;
    names.push_back({std::move(destination->host), destination->port});
  }
  return {};
}

asio::awaitable<bool> Tunnel::relay_responses() {
  beast::flat_buffer buffer;
  buffer.reserve(head_buffer_size);
  for (;;) {
    // The request a response answers is known before its head is read: a HEAD's has no body.
    if (buffer.size() == 0) {
      auto [ec] = co_await upstream_.async_wait(tcp::socket::wait_read, use_nothrow);
      if (ec) {
        fail(ec);
        co_return false;
      }
    }
    const std::optional<Outstanding> answered =
        outstanding_.empty() ? std::nullopt : std::optional(outstanding_.front());
    ResponseReader response;
    response.body_limit(boost::none);
    response.header_limit(header_limit);
    if (answered && (answered->head || answered->connect)) response.skip(true);
    auto [ec, n] = co_await http::async_read_header(upstream_, buffer, response, use_nothrow);
    if (ec == http::error::end_of_stream) {
      boost::system::error_code ignored;
      client_.shutdown(tcp::socket::shutdown_send, ignored);
      responses_ended_ = true;
      changed_.notify();
      co_return false;
    }
    if (ec) {
      fail(ec);
      co_return false;
    }
    if (!answered) {
      fail("a response to no request");
      co_return false;
    }
    const unsigned status = response.status();
    const bool switches =
        answered->connect ? status / 100 == 2 : (status == 101 && answered->upgrade);
    // A switch goes raw only to the WebSocket that was offered.
    if (status == 101 &&
        (!switches || response.count("upgrade") == 0 || !offers_only_websocket(response))) {
      fail("a protocol switch nobody asked for");
      co_return false;
    }
    const auto relayed =
        co_await relay_message(response, upstream_, buffer, client_, Trailers::AsReceived);
    if (relayed) {
      fail(relayed);
      co_return false;
    }
    if (!switches && status >= 100 && status < 200) continue;  // interim: the final one follows
    outstanding_.erase(outstanding_.begin());
    ++responses_done_;
    if (answered->connect || answered->upgrade) {
      switch_ = switches ? Switch::Switched : Switch::NotSwitched;
    }
    // After a CONNECT the bytes belong to a tunnel whose first message is still to be read.
    if (switches && answered->connect) mode_ = Mode::Undecided;
    changed_.notify();
    if (!switches) continue;
    const auto rest = buffer.cdata();
    const std::string_view pending(static_cast<const char*>(rest.data()), rest.size());
    if (!answered->connect) {
      co_await relay_one_way(upstream_, client_, pending, error);
      co_return false;
    }
    if (!pending.empty()) {
      const std::string copy(pending);
      auto [write_ec, written] =
          co_await asio::async_write(client_, asio::buffer(copy), use_nothrow);
      if (write_ec) {
        fail(write_ec);
        co_return false;
      }
    }
    co_return true;
  }
}

}  // namespace

asio::awaitable<std::optional<std::string>> relay_tunnel(const ServerState& state,
                                                         tcp::socket& client, tcp::socket& upstream,
                                                         const std::string& host,
                                                         std::uint16_t port,
                                                         std::string_view early) {
  using namespace asio::experimental::awaitable_operators;
  Tunnel tunnel(state, client, upstream, host, port);
  std::string held(early);
  auto both = tunnel.from_client(std::move(held)) && tunnel.to_client();
  co_await std::move(both);
  co_return tunnel.error;
}

asio::awaitable<std::optional<std::pair<tcp::socket, tcp::socket>>> loopback_pair() {
  const auto executor = co_await asio::this_coro::executor;
  auto listener = listen_on_loopback(executor, 1);
  if (!listener) co_return std::nullopt;
  tcp::acceptor& acceptor = *listener;
  boost::system::error_code ec;
  const tcp::endpoint listening = acceptor.local_endpoint(ec);
  if (ec) co_return std::nullopt;
  tcp::socket own_end(executor);
  auto [connect_ec] = co_await own_end.async_connect(listening, use_nothrow);
  if (connect_ec) co_return std::nullopt;
  const tcp::endpoint own = own_end.local_endpoint(ec);
  if (ec) co_return std::nullopt;
  // Another local process may connect to the port first: only this connection is taken.
  for (;;) {
    auto [accept_ec, other_end] = co_await acceptor.async_accept(use_nothrow);
    if (accept_ec) co_return std::nullopt;
    if (other_end.remote_endpoint(ec) == own && !ec) {
      other_end.set_option(tcp::no_delay(true), ec);
      own_end.set_option(tcp::no_delay(true), ec);
      co_return std::pair{std::move(own_end), std::move(other_end)};
    }
  }
}

}  // namespace kestro::network
