/*
 * Turns client-supplied host text into a host and port, resolves it to a list of distinct
 * addresses, and connects to one of exactly those addresses. Parse failures come back as
 * Request-kind ProxyError values and are never thrown. The coroutines run on the calling
 * coroutine's executor and read failures from use_nothrow error codes: a failed lookup gives an
 * empty list, and connect_to_any turns an empty list into its own message. connect_to_any never
 * looks a name up again, so the list a caller passes in is exactly what gets dialed.
 */
#include "network/util.hpp"

#include <algorithm>
#include <array>
#include <memory>

#include <boost/url/parse.hpp>

#include "text.hpp"

namespace kestro::network {
namespace {

ProxyError request_error(std::string message) {
  return ProxyError{ProxyError::Kind::Request, std::move(message)};
}

// When parse_u16 refuses the text, it writes its reason into complaint, and that reason becomes
// the error message.
ProxyResult<std::uint16_t> read_port(std::string_view text) {
  std::string complaint;
  if (auto port = parse_u16(text, &complaint)) return *port;
  return request_error(complaint);
}

}  // namespace

// The return after the switch runs only for a kind outside the four enumerators, and gives the
// bare message.
std::string ProxyError::display() const {
  switch (kind) {
    case Kind::Io:
      return "proxy io error: " + message;
    case Kind::Startup:
      return "proxy startup failed: " + message;
    case Kind::Policy:
      return "proxy policy error: " + message;
    case Kind::Request:
      return "proxy request error: " + message;
  }
  return message;
}

// The port goes in as a decimal service string. Addresses are kept in the resolver's order,
// duplicates included, and any lookup error gives an empty list.
asio::awaitable<std::vector<IpAddress>> system_resolve(std::string host, std::uint16_t port) {
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, results] = co_await resolver.async_resolve(host, std::to_string(port), use_nothrow);
  std::vector<IpAddress> addresses;
  if (ec) co_return addresses;
  for (const auto& entry : results) addresses.push_back(entry.endpoint().address());
  co_return addresses;
}

// Any colon marks an IPv6 literal, which needs brackets to keep the port colon apart: ("::1", 443)
// gives "[::1]:443".
std::string format_host_port(std::string_view host, std::uint16_t port) {
  const std::string p = std::to_string(port);
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + p;
  return std::string(host) + ":" + p;
}

ProxyResult<std::pair<std::string, std::uint16_t>> parse_authority(std::string_view text,
                                                                   std::uint16_t default_port) {
  text = trim_white_space(text);
  // The last '@' is the one used, so "a@b@host:80" leaves "host:80".
  if (const std::size_t at = text.rfind('@'); at != std::string_view::npos) {
    text.remove_prefix(at + 1);
  }
  if (text.empty()) return std::pair{std::string(), default_port};
  if (text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return request_error("invalid IPv6 host");
    std::string host(text.substr(1, close - 1));
    const std::string_view rest = text.substr(close + 1);
    // Text after ']' that does not start with ':' is ignored: "[::1]x" gives host "::1" with the
    // default port.
    if (!rest.starts_with(':')) return std::pair{std::move(host), default_port};
    auto port = read_port(rest.substr(1));
    if (!port) return port.error();
    return std::pair{std::move(host), *port};
  }
  // The last colon splits host from port; if the text after it is not all digits, as in "host:8x",
  // the whole text is the host and the default port is used.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::pair{std::string(text), default_port};
  const std::string_view digits = text.substr(colon + 1);
  if (digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::pair{std::string(text), default_port};
  }
  // Only digit strings reach this point, including an empty one after a trailing colon. A refusal
  // from read_port is returned as an error and does not fall back to the default port.
  auto port = read_port(digits);
  if (!port) return port.error();
  return std::pair{std::string(text.substr(0, colon)), *port};
}

ProxyResult<std::pair<std::string, std::uint16_t>> parse_host_field(std::string_view value,
                                                                    std::uint16_t default_port) {
  const auto authority = boost::urls::parse_authority(value);
  if (!authority || authority->has_userinfo() || authority->encoded_host().empty()) {
    return request_error("invalid host header");
  }
  // A name is letters, digits, hyphens, dots and underscores: a server that decodes "%2e" or
  // picks one name of a list would route by a name never decided.
  if (authority->host_type() == boost::urls::host_type::name &&
      !is_host_name(authority->encoded_host())) {
    return request_error("invalid host header");
  }
  // The host address comes without IPv6 brackets, so "[::1]:8080" gives host "::1" and port 8080.
  std::string host(authority->encoded_host_address());
  // A port that is present but empty, as in "host:", is treated like a missing port and gets the
  // default.
  if (!authority->has_port() || authority->port().empty()) return std::pair{host, default_port};
  auto port = read_port(authority->port());
  if (!port) return port.error();
  return std::pair{std::move(host), *port};
}

bool resolver_reads_as_written(std::string_view host) {
  if (host.empty()) return false;
  for (const char ch : host) {
    const auto c = static_cast<unsigned char>(ch);
    // A byte is accepted only if it lies in 0x21..0x7E. A NUL, a space, a control byte, DEL, or
    // any byte of a multi-byte UTF-8 sequence refuses the host.
    if (c <= 0x20 || c >= 0x7F) return false;
  }
  return true;
}

asio::awaitable<std::vector<IpAddress>> resolve_destination_ips(const Resolver& resolver,
                                                                std::string host,
                                                                std::uint16_t port) {
  std::vector<IpAddress> addresses;
  // Asked for no name at all, the resolver answers with the local host.
  if (!resolver_reads_as_written(host)) co_return addresses;
  // A literal is its own and only address: asking the resolver would only cost a thread hop.
  if (auto literal = parse_ip_address(host)) {
    addresses.push_back(*literal);
    co_return addresses;
  }
  // Duplicates from the resolver are dropped and first-seen order is kept, so each distinct
  // address is tried once.
  const std::vector<IpAddress> resolved = co_await resolver(std::move(host), port);
  for (const IpAddress& address : resolved) {
    if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) {
      addresses.push_back(address);
    }
  }
  co_return addresses;
}

std::string blocked_body(std::string_view host, std::uint16_t port, const Decision& decision) {
  std::string body = "Blocked by sandbox network policy\nDestination: " + safe_token(host) + ":" +
                     std::to_string(port) +
                     "\nReason: " + std::string(display_label(decision.reason)) + "\n";
  // The rule line appears only when the decision names a rule; both the host and the rule pass
  // through safe_token.
  if (decision.matched_rule) body += "Matched rule: " + safe_token(*decision.matched_rule) + "\n";
  return body;
}

std::string error_text(const boost::system::error_code& ec) {
  // Only system_category codes carry an OS error number worth showing; other categories give their
  // message alone.
  if (ec.category() == boost::system::system_category()) {
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
  }
  return ec.message();
}

asio::awaitable<Connected> connect_to_any(const std::vector<IpAddress>& addresses,
                                          std::uint16_t port) {
  Connected result;
  if (addresses.empty()) {
    result.error_message = "could not resolve to any address";
    co_return result;
  }
  const auto executor = co_await asio::this_coro::executor;
  for (const IpAddress& address : addresses) {
    tcp::socket socket(executor);
    auto [ec] = co_await socket.async_connect(tcp::endpoint(address, port), use_nothrow);
    if (!ec) {
      // A failure to set TCP_NODELAY only overwrites ec, which is then discarded; the connection
      // is kept.
      socket.set_option(tcp::no_delay(true), ec);
      result.socket.emplace(std::move(socket));
      // Clears whatever an earlier failed address left behind, so a success never carries an
      // error.
      result.error = {};
      result.error_message.clear();
      co_return result;
    }
    // Each failure overwrites the one before it, so after the loop only the last address's error
    // remains.
    result.error = ec;
    result.error_message = error_text(ec);
  }
  co_return result;
}

}  // namespace kestro::network
