#include "network/http_proxy.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/grammar/parse.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/authority_rule.hpp>

#include "network/http2_proxy.hpp"
#include "network/http_relay.hpp"
#include "network/relay.hpp"
#include "network/tunnel.hpp"
#include "os/os.hpp"
#include "text.hpp"

namespace kestro::network {
namespace {

// What one client connection owns while it lasts. An idle one holds only its head buffer.
struct Connection {
  tcp::socket client;
  beast::flat_buffer buffer;
  std::shared_ptr<const ServerState> state;
};

bool is_valid_header_value(std::string_view value) {
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

// A text answer the handler decided on instead of relaying one.
struct TextAnswer {
  http::status status;
  std::string text;
  bool keep_alive;
};

// Writes a plain-text response; returns whether the connection may carry another request.
//
// GCC 12 can destroy a temporary of a co_await expression twice, so the callers in this file
// pass named values only, and no co_await stands in a condition.
asio::awaitable<bool> answer(Connection& c, const TextAnswer& a, unsigned version) {
  auto response = text_response(a.status, a.text, version, a.keep_alive);
  auto [ec, n] = co_await http::async_write(c.client, response, use_nothrow);
  co_return !ec && a.keep_alive;
}

TextAnswer refusal(std::string_view host, std::uint16_t port, const Decision& decision,
                   bool can_continue) {
  return {http::status::forbidden, blocked_body(host, port, decision), can_continue};
}

// How sending the request went, for the side that relays the response.
struct RequestProgress {
  bool sent = false;
  boost::system::error_code error;
};

// Streams the destination's responses (interim ones first) to the client; whether the client
// connection may go on.
asio::awaitable<bool> relay_response(Connection& c, tcp::socket& upstream, http::verb method,
                                     bool client_keep_alive, unsigned version,
                                     const RequestProgress& request) {
  beast::flat_buffer upstream_buffer;
  upstream_buffer.reserve(head_buffer_size);
  for (;;) {
    ResponseReader response;
    response.body_limit(boost::none);
    response.header_limit(header_limit);
    if (method == http::verb::head) response.skip(true);
    auto [ec, n] =
        co_await http::async_read_header(upstream, upstream_buffer, response, use_nothrow);
    if (ec) {
      // A request that could not be sent closed the connection this read was waiting on.
      const std::string text = request.error ? "error sending request: " + error_text(request.error)
                                             : "error reading response: " + error_text(ec);
      const TextAnswer failed{http::status::bad_request, text, false};
      co_return co_await answer(c, failed, version);
    }
    const auto status = response.status();
    if (status == 101) {
      // After a switch, the bytes on both sides are no longer HTTP, and the forward path would
      // read the client's as further requests. Clients tunnel upgraded protocols with CONNECT.
      const TextAnswer refused{http::status::bad_gateway,
                               "error reading response: a protocol switch is relayed only "
                               "through CONNECT",
                               false};
      co_return co_await answer(c, refused, version);
    }
    const bool interim = status >= 100 && status < 200;
    const auto relayed =
        co_await relay_message(response, upstream, upstream_buffer, c.client, Trailers::AsReceived);
    if (relayed) co_return false;
    if (!interim) {
      co_return client_keep_alive&& response.keep_alive() && !response.need_eof();
    }
  }
}

// Reads the client while its response is awaited and relayed: a client that goes away ends the
// request and its upstream connection at once. The first bytes of a next request end the watch
// and wait in the connection's buffer, where its parser finds them; bytes already there mean
// there is nothing to watch. Nothing here cancels the read: a cancelled read may drop what it
// had received (seen under Wine), so the watch ends only by those bytes, the client's end, or
// the socket being closed. Returns whether the client is still there: a client seen to end must
// not be read again, as a second read would wait for an event that never comes.
asio::awaitable<bool> watch_client(Connection& c, tcp::socket& upstream) {
  // Pipelined bytes already wait: the client is there, and reading on would wait for nothing.
  if (c.buffer.size() > 0) co_return true;
  auto [ec, n] = co_await c.client.async_read_some(c.buffer.prepare(4096), use_nothrow);
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return false;
  // After a whole request, an end of stream is a half close: the client still reads its answer,
  // which the destination may already have acted on. A client that has gone fails the write.
  if (ec == asio::error::eof) co_return false;
  if (ec) {
    boost::system::error_code ignored;
    upstream.close(ignored);
    co_return false;
  }
  c.buffer.commit(n);
  co_return true;
}

// The request goes up while the response comes down: a destination may answer before the body
// has ended (100 Continue, or an early refusal). Once the request is sent, the client is watched.
asio::awaitable<bool> exchange(Connection& c, RequestReader& parser, tcp::socket& upstream,
                               bool client_keep_alive) {
  using namespace asio::experimental::awaitable_operators;
  const RequestReader& request = parser;
  const http::verb method = request.method();
  const unsigned version = request.version();
  RequestProgress progress;
  bool client_there = false;
  const auto send = [&]() -> asio::awaitable<void> {
    const auto sent =
        co_await relay_message(parser, c.client, c.buffer, upstream, Trailers::OfRequest);
    if (sent) {
      progress.error = sent;
      boost::system::error_code ignored;
      upstream.close(ignored);
      co_return;
    }
    progress.sent = true;
    client_there = co_await watch_client(c, upstream);
  };
  const auto receive = [&]() -> asio::awaitable<bool> {
    bool again = co_await relay_response(c, upstream, method, client_keep_alive, version, progress);
    // The rest of an unsent body still stands between this request and the next.
    if (!progress.sent) again = false;
    // A connection that carries no further request ends here, and with it the watch.
    if (!again) {
      boost::system::error_code ignored;
      c.client.shutdown(tcp::socket::shutdown_both, ignored);
      c.client.close(ignored);
    }
    co_return again;
  };
  auto both = receive() && send();
  const bool again = co_await std::move(both);
  co_return (again && client_there);
}

asio::awaitable<bool> forward(Connection& c, RequestReader& parser) {
  RequestReader& request = parser;
  const ServerState& state = *c.state;
  const unsigned version = request.version();
  // A request whose body was not read cannot be followed by another on this connection.
  const bool client_keep_alive = request.keep_alive();
  const bool can_continue = client_keep_alive && parser.is_done();

  std::optional<std::string_view> host_header;
  if (const auto host = request.find("host")) host_header = *host;
  auto target = extract_target(request.target(), host_header);
  if (!target) {
    const TextAnswer bad{http::status::bad_request, target.error().display(), can_continue};
    co_return co_await answer(c, bad, version);
  }
  const std::string host = target->host;
  const std::uint16_t port = target->port;
  if (target->scheme != "http") {
    const Decision decision{true, DecisionReason::UnsupportedProtocol, std::nullopt};
    state.logger.record_decision(target->scheme, host, port, {}, decision);
    const TextAnswer refused = refusal(host, port, decision, can_continue);
    co_return co_await answer(c, refused, version);
  }

  const Destination destination = co_await decide_destination(state, "http", host, port);
  const Decision& decision = destination.decision;
  if (decision.denied) {
    const TextAnswer refused = refusal(host, port, decision, can_continue);
    co_return co_await answer(c, refused, version);
  }

  const std::string host_value = format_host_port(host, port);
  std::optional<TextAnswer> unbuildable;
  if (!boost::urls::grammar::parse(host_value, boost::urls::authority_rule)) {
    unbuildable = TextAnswer{http::status::bad_request,
                             "proxy request error: failed to access request headers", can_continue};
  } else if (!is_valid_header_value(host_value)) {
    unbuildable = TextAnswer{http::status::bad_request,
                             "proxy request error: failed to parse header value", can_continue};
  }
  if (unbuildable) co_return co_await answer(c, *unbuildable, version);
  request.target(target->path);
  request.version(11);
  request.erase("proxy-authorization");
  request.erase("proxy-connection");
  request.set("Host", host_value);

  // A new upstream connection for every request, to exactly the addresses the policy admitted.
  auto upstream = co_await connect_to_any(destination.admitted, port);
  if (!upstream.socket) {
    const TextAnswer failed{http::status::bad_request,
                            "error trying to connect: " + upstream.error_message, can_continue};
    co_return co_await answer(c, failed, version);
  }
  co_return co_await exchange(c, parser, *upstream.socket, client_keep_alive);
}

// The authority of a CONNECT request target, when it has one.
std::optional<std::string_view> connect_authority(std::string_view target) {
  if (target.empty() || target.front() == '/' || target == "*") return std::nullopt;
  if (target.find("://") != std::string_view::npos) {
    const auto url = boost::urls::parse_uri(target);
    if (!url || !url->has_authority()) return std::nullopt;
    return url->encoded_authority();
  }
  return target;
}

asio::awaitable<bool> tunnel(Connection& c, RequestReader& parser) {
  const ServerState& state = *c.state;
  const RequestReader& request = parser;
  const unsigned version = request.version();
  const bool can_continue = request.keep_alive() && parser.is_done();
  const auto authority = connect_authority(request.target());
  if (!authority) {
    const TextAnswer bad{http::status::bad_request, "Missing CONNECT authority", can_continue};
    co_return co_await answer(c, bad, version);
  }
  auto authority_parts = parse_authority(*authority, 443);
  if (!authority_parts) {
    const TextAnswer bad{http::status::bad_request, authority_parts.error().display(),
                         can_continue};
    co_return co_await answer(c, bad, version);
  }
  const std::string host = authority_parts->first;
  const std::uint16_t port = authority_parts->second;
  const Destination destination = co_await decide_destination(state, "connect", host, port);
  const Decision& decision = destination.decision;
  if (decision.denied) {
    const TextAnswer refused = refusal(host, port, decision, can_continue);
    co_return co_await answer(c, refused, version);
  }

  auto target = co_await connect_to_any(destination.admitted, port);
  if (!target.socket) {
    const TextAnswer failed{http::status::bad_gateway, connect_failure(state, target.error_message),
                            can_continue};
    co_return co_await answer(c, failed, version);
  }

  static constexpr std::string_view established = "HTTP/1.1 200 OK\r\n\r\n";
  auto [ec, n] = co_await asio::async_write(c.client, asio::buffer(established), use_nothrow);
  std::optional<std::string> error;
  if (ec) {
    error = error_text(ec);
  } else {
    // Bytes the client sent right behind its request head go first.
    const auto pending = c.buffer.cdata();
    const std::string_view early(static_cast<const char*>(pending.data()), pending.size());
    error = co_await relay_tunnel(state, c.client, *target.socket, host, port, early);
  }
  if (error) {
    os::write_stderr("sandbox: CONNECT tunnel error (session=" + state.session_id +
                     "): proxy request error: " + *error + "\n");
  }
  co_return false;
}

}  // namespace

bool is_replaced_on_the_way(std::string_view name) {
  return equals_ignoring_ascii_case(name, "proxy-authorization") ||
         equals_ignoring_ascii_case(name, "proxy-connection") ||
         equals_ignoring_ascii_case(name, "host");
}

ProxyResult<ProxyTarget> extract_target(std::string_view request_target,
                                        const std::optional<std::string_view>& host_header) {
  ProxyTarget target{"http", "", 80, "/"};
  std::optional<std::string> authority;
  // A target that cannot be read is refused: falling back to the "host" header would send the
  // raw line to a host that the line does not name.
  const auto invalid_target = [] {
    return ProxyError{ProxyError::Kind::Request, "invalid request target"};
  };
  const auto path_and_query = [](const boost::urls::url_view& url) {
    std::string path(url.encoded_path());
    if (!path.starts_with('/')) path.insert(0, "/");
    if (url.has_query()) path += "?" + std::string(url.encoded_query());
    return path;
  };
  if (request_target.starts_with('/')) {
    const auto origin = boost::urls::parse_origin_form(request_target);
    if (!origin) return invalid_target();
    target.path = path_and_query(*origin);
  } else if (request_target == "*") {
    target.path = "*";
  } else if (request_target.find("://") != std::string_view::npos) {
    const auto url = boost::urls::parse_uri(request_target);
    // Boost.URL lets a path without its "/" follow an authority ("http://h:1x/").
    if (!url || (url->has_authority() && !url->encoded_path().empty() &&
                 !url->encoded_path().starts_with('/'))) {
      return invalid_target();
    }
    target.scheme = ascii_lower(url->scheme());
    if (url->has_authority()) authority = std::string(url->encoded_authority());
    target.path = path_and_query(*url);
  } else {
    // Authority form: a destination without a scheme or a path.
    if (!boost::urls::grammar::parse(request_target, boost::urls::authority_rule)) {
      return invalid_target();
    }
    authority = std::string(request_target);
  }
  if (!authority) {
    if (!host_header) return ProxyError{ProxyError::Kind::Request, "missing host header"};
    for (const char ch : *host_header) {
      const auto c = static_cast<unsigned char>(ch);
      if (c != '\t' && (c < 32 || c > 126)) {
        return ProxyError{ProxyError::Kind::Request, "failed to convert header to a str"};
      }
    }
    authority = std::string(*host_header);
  }
  auto destination = parse_authority(*authority, target.scheme == "https" ? 443 : 80);
  if (!destination) return destination.error();
  target.host = std::move(destination->first);
  target.port = destination->second;
  return target;
}

asio::awaitable<void> serve_http_connection(tcp::socket client,
                                            std::shared_ptr<const ServerState> state) {
  Connection c{std::move(client), beast::flat_buffer(), std::move(state)};
  // Beast reads no more than the buffer's free capacity (at least 512 bytes) at a time.
  c.buffer.reserve(head_buffer_size);
  // Reads until the bytes either are the HTTP/2 preface or cannot be; HTTP/1 reads them again
  // from the buffer.
  for (;;) {
    const auto data = c.buffer.cdata();
    const std::string_view seen(static_cast<const char*>(data.data()), data.size());
    const std::size_t compared = std::min(seen.size(), http2_preface.size());
    if (seen.substr(0, compared) != http2_preface.substr(0, compared)) break;
    if (compared == http2_preface.size()) {
      const std::string received(seen);
      co_await serve_http2_connection(std::move(c.client), received, std::move(c.state));
      co_return;
    }
    auto [ec, n] =
        co_await c.client.async_read_some(c.buffer.prepare(head_buffer_size), use_nothrow);
    if (ec) co_return;
    c.buffer.commit(n);
  }
  for (;;) {
    RequestReader parser;
    parser.body_limit(boost::none);
    parser.header_limit(header_limit);
    auto [ec, n] = co_await http::async_read_header(c.client, c.buffer, parser, use_nothrow);
    if (ec) co_return;  // the client went away, or did not speak HTTP
    bool again = false;
    if (parser.method() == http::verb::connect) {
      again = co_await tunnel(c, parser);
    } else {
      again = co_await forward(c, parser);
    }
    if (!again) co_return;
  }
}

}  // namespace kestro::network
