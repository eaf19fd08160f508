/*
 * Copies one HTTP/1 message from one socket to another once its head has been read. The head is
 * serialized again from the parser; a body of known length, or one that lasts to the end of the
 * stream, is copied byte for byte; a chunked body is read through the parser into a pooled buffer
 * and sent again as chunks, closed by a last chunk that carries the trailers. The caller must
 * already have read the head into the parser through the same buffer, which may also hold the
 * start of the body. text_response builds the proxy's own plain-text answers, and settle returns a
 * read buffer that a body grew to its usual size.
 */
#include "network/http_relay.hpp"

#include <array>

#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>

#include "network/http_proxy.hpp"
#include "network/relay.hpp"
#include "network/util.hpp"

namespace kestro::network {
namespace {

// The rest of a body of a known length, or of one that lasts to the end of the stream, goes from
// socket to socket untouched.
asio::awaitable<boost::system::error_code> relay_plain_body(std::optional<std::uint64_t> remaining,
                                                            tcp::socket& input,
                                                            tcp::socket& output) {
  // An empty declared body needs no copy; with no declared length the body runs to the end of the
  // input, so copy_bytes gets no_limit.
  if (remaining == std::uint64_t{0}) co_return boost::system::error_code{};
  const std::uint64_t limit = remaining ? *remaining : no_limit;
  const Copied copied = co_await copy_bytes(input, output, limit);
  if (copied.error) co_return copied.error;
  // The input ended before the declared length, e.g. Content-Length 100 with only 60 bytes copied,
  // which is reported as partial_message.
  if (remaining && copied.bytes < limit) co_return http::error::partial_message;
  co_return boost::system::error_code{};
}

}  // namespace

http::response<http::string_body> text_response(http::status status, std::string text,
                                                unsigned version, bool keep_alive) {
  http::response<http::string_body> response{status, version};
  response.set(http::field::content_type, "text/plain");
  response.body() = std::move(text);
  response.keep_alive(keep_alive);
  // prepare_payload sets Content-Length from the text body.
  response.prepare_payload();
  return response;
}

// Returns a read buffer that grew for a body to its usual size.
void settle(beast::flat_buffer& buffer) {
  // shrink_to_fit followed by reserve brings a grown buffer back to head_buffer_size; a buffer at
  // or below that size is left alone.
  if (buffer.capacity() > head_buffer_size) {
    buffer.shrink_to_fit();
    buffer.reserve(head_buffer_size);
  }
}

template <bool IsRequest>
asio::awaitable<boost::system::error_code> relay_message(MessageParser<IsRequest>& p,
                                                         tcp::socket& input,
                                                         beast::flat_buffer& buffer,
                                                         tcp::socket& output, Trailers trailers) {
  const bool has_body = !p.is_done();
  // Chunked bodies go through the parser; every other body is copied without parsing.
  const bool plain = has_body && !p.chunked();
  std::optional<std::uint64_t> remaining;
  if (const auto declared = p.content_length()) remaining = *declared;
  // What the read buffer already holds of a plain body leaves with the head, in one write.
  std::size_t held = 0;
  // held is capped by the declared length: with 300 bytes buffered and Content-Length 100, held is
  // 100, and the other 200 bytes stay in the buffer for the next message.
  if (plain)
    held = static_cast<std::size_t>(
        std::min<std::uint64_t>(buffer.size(), remaining.value_or(no_limit)));
  {
    const std::string head = serialize_head(p);
    const std::array<asio::const_buffer, 2> parts = {asio::buffer(head),
                                                     asio::buffer(buffer.cdata().data(), held)};
    auto [ec, n] = co_await asio::async_write(output, parts, use_nothrow);
    if (ec) co_return ec;
  }
  if (!has_body) co_return boost::system::error_code{};
  if (plain) {
    // The held bytes are consumed only after the write has succeeded.
    buffer.consume(held);
    if (remaining) *remaining -= held;
    co_return co_await relay_plain_body(remaining, input, output);
  }
  // Beast reads no more than the buffer's free capacity at a time.
  buffer.reserve(PooledBuffer::size);
  PooledBuffer storage(input.get_executor());
  while (!p.is_done()) {
    p.body_buffer(storage.data(), PooledBuffer::size);
    auto [read_ec, n] = co_await http::async_read_some(input, buffer, p, use_nothrow);
    if (read_ec && read_ec != http::error::need_buffer) co_return read_ec;
    // body_room shrinks as the parser fills storage, so the difference is what this read produced;
    // need_buffer only means storage is full.
    const std::size_t got = PooledBuffer::size - p.body_room();
    // A read may consume only chunk headers or trailers and produce no body bytes, so nothing is
    // written.
    if (got == 0) continue;
    const auto chunk = http::make_chunk(asio::buffer(storage.data(), got));
    auto [write_ec, written] = co_await asio::async_write(output, chunk, use_nothrow);
    if (write_ec) co_return write_ec;
  }
  settle(buffer);
  // The last chunk, with the trailer fields in the order they came.
  std::string last = "0\r\n";
  // Fields past head_fields are the trailers the parser appended after the chunked body ended.
  for (std::size_t i = p.head_fields(); i < p.fields().size(); ++i) {
    const HeaderField& field = p.fields()[i];
    // Requests lose the same fields from their trailers that the proxy drops or replaces in the
    // head.
    if (trailers == Trailers::OfRequest && is_replaced_on_the_way(field.name)) continue;
    append_fields(last, &field, &field + 1);
  }
  last += "\r\n";
  auto [ec, n] = co_await asio::async_write(output, asio::buffer(last), use_nothrow);
  co_return ec;
}

template asio::awaitable<boost::system::error_code> relay_message<true>(MessageParser<true>&,
                                                                        tcp::socket&,
                                                                        beast::flat_buffer&,
                                                                        tcp::socket&, Trailers);
template asio::awaitable<boost::system::error_code> relay_message<false>(MessageParser<false>&,
                                                                         tcp::socket&,
                                                                         beast::flat_buffer&,
                                                                         tcp::socket&, Trailers);

}  // namespace kestro::network
