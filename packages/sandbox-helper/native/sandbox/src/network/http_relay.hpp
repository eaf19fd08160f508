// Streaming one HTTP/1 message from one socket to another: the head at once, the body as it
// arrives, re-framed by what the proxy read of it, so that the receiver never frames it
// differently from the proxy.
#pragma once

#include <cstddef>
#include <cstdint>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <string>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "network/http_message.hpp"

namespace kestro::network {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

inline constexpr std::uint32_t header_limit = 64 * 1024;
// What a read buffer keeps between messages: enough for a usual head. Bodies of a known length
// bypass it; a chunked body borrows more for as long as it flows.
inline constexpr std::size_t head_buffer_size = 4 * 1024;

// Which trailer fields of a chunked body travel on.
enum class Trailers : std::uint8_t {
  AsReceived,
  // A request's lose what the proxy drops from its head, and never add a second "host".
  OfRequest,
};

// Returns a read buffer that grew for a body to its usual size.
void settle(beast::flat_buffer& buffer);

// Streams the message whose head `p` has read from `input` (and `buffer`, which holds what was
// read past the head) to `output`: chunked bodies re-chunked and ended once, with their trailers
// as trailers; other bodies from socket to socket untouched.
// A plain-text answer of the proxy's own.
http::response<http::string_body> text_response(http::status status, std::string text,
                                                unsigned version, bool keep_alive);

// Fields go on in the order they came.
template <bool IsRequest>
asio::awaitable<boost::system::error_code> relay_message(MessageParser<IsRequest>& p,
                                                         tcp::socket& input,
                                                         beast::flat_buffer& buffer,
                                                         tcp::socket& output, Trailers trailers);

extern template asio::awaitable<boost::system::error_code> relay_message<true>(
    MessageParser<true>&, tcp::socket&, beast::flat_buffer&, tcp::socket&, Trailers);
extern template asio::awaitable<boost::system::error_code> relay_message<false>(
    MessageParser<false>&, tcp::socket&, beast::flat_buffer&, tcp::socket&, Trailers);

}  // namespace kestro::network
