#include "network/fuzz_targets.hpp"

#include <array>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "network/client_hello.hpp"
#include "network/http2_proxy.hpp"
#include "network/http_proxy.hpp"
#include "network/logging.hpp"
#include "network/matcher.hpp"
#include "network/policy.hpp"
#include "network/proxy.hpp"
#include "network/socks.hpp"
#include "os/os.hpp"
#include "policy_file.hpp"
#include "text.hpp"

namespace kestro::network {
namespace {

namespace http = boost::beast::http;

// The functions take UTF-8 text, as everything that reaches them has been checked to be.
std::optional<std::string_view> as_text(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

// The HTTP listener's limit on a request head.
constexpr std::uint32_t header_limit = 64 * 1024;

// Far more handler runs than any input of a fuzzer's size needs: a connection that keeps its
// handlers busy beyond this never ends, which is a hang of its own.
constexpr std::size_t max_steps = 1'000'000;

// No rules and a default of deny: every destination is refused, so nothing is connected to.
CompiledPolicy deny_everything() {
  CompiledPolicy policy;
  policy.default_action = DefaultAction::Deny;
  return policy;
}

asio::awaitable<std::vector<IpAddress>> resolve_nothing(std::string, std::uint16_t) {
  co_return std::vector<IpAddress>{};
}

asio::awaitable<void> serve_socks5(tcp::socket client, std::shared_ptr<const ServerState> state) {
  (void)co_await handle_socks5_client(std::move(client), std::move(state));
}

asio::awaitable<void> send_and_end(tcp::socket& socket, std::string_view bytes) {
  // The proxy may end the connection before it has read everything.
  (void)co_await asio::async_write(socket, asio::buffer(bytes), use_nothrow);
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

// Reads until the proxy ends the connection, so that its writes never wait on this side.
asio::awaitable<void> drain(tcp::socket& socket) {
  std::array<char, 4096> buffer;
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), use_nothrow);
    if (ec) co_return;
  }
}

// An exception that escapes a handler is a fault of its own, not to be dropped silently.
constexpr auto rethrow = [](std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
};

}  // namespace

void fuzz_compile_pattern(const std::uint8_t* data, std::size_t size) {
  if (const auto text = as_text(data, size)) (void)compile_pattern(*text);
}

void fuzz_match_host(const std::uint8_t* data, std::size_t size) {
  const auto text = as_text(data, size);
  if (!text) return;
  std::vector<std::string> patterns;
  std::string_view rest = *text;
  for (;;) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty()) break;
    patterns.emplace_back(line);
  }
  const auto set = build_rule_set(patterns);
  if (!set) return;
  const IpAddress addresses[] = {boost::asio::ip::make_address("10.1.2.3"),
                                 boost::asio::ip::make_address("2001:db8::1")};
  (void)match_host(*set, rest, addresses);
}

void fuzz_client_hello(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const FirstMessage whole_kind = classify_first_message(bytes);
  const ClientHello whole = read_client_hello(bytes);
  if (size == 0) return;
  const std::string_view cut = bytes.substr(0, data[0] % size);
  const FirstMessage cut_kind = classify_first_message(cut);
  if (cut_kind != FirstMessage::Incomplete && cut_kind != whole_kind) std::abort();
  const ClientHello early = read_client_hello(cut);
  if (early.status != ClientHello::Status::Incomplete &&
      (early.status != whole.status || early.server_name != whole.server_name)) {
    std::abort();
  }
}

void fuzz_load_network_policy(const std::uint8_t* data, std::size_t size) {
  if (const auto text = as_text(data, size)) (void)load_network_policy(*text);
}

void fuzz_parse_policy_file(const std::uint8_t* data, std::size_t size) {
  if (const auto text = as_text(data, size)) (void)parse_policy_file(*text);
}

void fuzz_http_request_head(const std::uint8_t* data, std::size_t size) {
  http::request_parser<http::empty_body> parser;
  parser.header_limit(header_limit);
  asio::const_buffer input(data, size);
  boost::system::error_code ec;
  while (!parser.is_header_done()) {
    const std::size_t used = parser.put(input, ec);
    if (ec || used == 0) return;  // not a complete head
    input += used;
  }
  const auto& request = parser.get();
  std::optional<std::string_view> host;
  if (const auto it = request.find(http::field::host); it != request.end()) host = it->value();
  const std::string_view target = request.target();
  (void)extract_target(target, host);
  (void)parse_authority(target, 443);
  if (host) (void)parse_authority(*host, 80);
}

struct FuzzProxy::Impl {
  asio::io_context io{1};
  tcp::acceptor acceptor = listen_on_loopback(io.get_executor()).value();
  std::shared_ptr<const ServerState> state = std::make_shared<const ServerState>(ServerState{
      .policy = deny_everything(),
      .logger = DecisionLogger::open(std::nullopt, "fuzz"),
      .session_id = "fuzz",
      .debug = false,
      .resolver = resolve_nothing,
  });

  using Handler = asio::awaitable<void> (*)(tcp::socket, std::shared_ptr<const ServerState>);

  asio::awaitable<void> accept_and_serve(Handler serve) {
    tcp::socket server = co_await acceptor.async_accept(asio::use_awaitable);
    co_await serve(std::move(server), state);
  }

  // Asynchronous, as the fuzzer's timer signal interrupts a blocking connect.
  asio::awaitable<void> send_and_drain(tcp::socket& client, std::string_view bytes) {
    co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    // Closing with a reset leaves no TIME_WAIT behind, which thousands of connections a second
    // would otherwise pile up until the ports run out. (Asio drops the option when a socket is
    // destroyed open, hence the explicit close.)
    client.set_option(asio::socket_base::linger(true, 0));
    asio::co_spawn(io, send_and_end(client, bytes), rethrow);
    co_await drain(client);
  }

  void exchange(Handler serve, std::string_view bytes) {
    tcp::socket client(io);
    asio::co_spawn(io, accept_and_serve(serve), rethrow);
    asio::co_spawn(io, send_and_drain(client, bytes), rethrow);
    io.restart();
    for (std::size_t steps = 0; io.run_one() != 0;) {
      if (++steps == max_steps) {
        os::write_stderr("fuzz: the connection did not finish\n");
        std::abort();
      }
    }
    boost::system::error_code ignored;
    client.close(ignored);
  }
};

FuzzProxy::FuzzProxy() : impl_(std::make_unique<Impl>()) {}
FuzzProxy::~FuzzProxy() = default;

void FuzzProxy::socks5(const std::uint8_t* data, std::size_t size) {
  impl_->exchange(serve_socks5, std::string_view(reinterpret_cast<const char*>(data), size));
}

void FuzzProxy::http_connection(const std::uint8_t* data, std::size_t size) {
  impl_->exchange(serve_http_connection,
                  std::string_view(reinterpret_cast<const char*>(data), size));
}

void FuzzProxy::http2_frames(const std::uint8_t* data, std::size_t size) {
  std::string bytes(http2_preface);
  bytes.append(reinterpret_cast<const char*>(data), size);
  impl_->exchange(serve_http_connection, bytes);
}

}  // namespace kestro::network
