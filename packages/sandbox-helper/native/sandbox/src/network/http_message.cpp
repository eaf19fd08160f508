/*
 * Gathers an HTTP message's start line, fields and body through Beast's parser hooks, then writes
 * its head back out as text. Each field is appended to one list. The head's count stops growing
 * once the header is complete, so chunked trailers sit after the head fields, and find, count,
 * erase, set and serialize_head work only on the head part. Body bytes go straight into a buffer
 * the caller supplies, which never grows.
 */
#include "network/http_message.hpp"

#include <algorithm>
#include <cstring>

#include <boost/beast/http/error.hpp>

#include "text.hpp"

namespace kestro::network {
namespace {

// Copies as much of the body as fits, then advances the caller's pointer and shrinks its room. For
// example, with room 10 and 25 bytes offered, it copies 10, leaves room at 0, sets need_buffer and
// returns 10, so the parser pauses and the other 15 bytes wait for a new buffer.
std::size_t take_body(char*& data, std::size_t& room, boost::beast::string_view body,
                      boost::beast::error_code& ec) {
  const std::size_t n = std::min(room, body.size());
  if (n > 0) std::memcpy(data, body.data(), n);
  data += n;
  room -= n;
  if (n < body.size()) ec = http::error::need_buffer;
  return n;
}

}  // namespace

template <bool IsRequest>
MessageParser<IsRequest>::MessageParser() {
  fields_.reserve(16);
}

template <bool IsRequest>
std::optional<std::string_view> MessageParser<IsRequest>::find(std::string_view name) const {
  // Returns only the first matching value. A repeated field's later values are not seen here.
  for (std::size_t i = 0; i < head_fields_; ++i) {
    if (equals_ignoring_ascii_case(fields_[i].name, name)) return fields_[i].value;
  }
  return std::nullopt;
}

template <bool IsRequest>
std::size_t MessageParser<IsRequest>::count(std::string_view name) const {
  return static_cast<std::size_t>(std::count_if(
      fields_.begin(), fields_.begin() + static_cast<std::ptrdiff_t>(head_fields_),
      [&](const HeaderField& f) { return equals_ignoring_ascii_case(f.name, name); }));
}

template <bool IsRequest>
void MessageParser<IsRequest>::erase(std::string_view name) {
  // remove_if runs only up to the head's end, so trailers with the same name stay where they are.
  const auto head_end = fields_.begin() + static_cast<std::ptrdiff_t>(head_fields_);
  const auto kept = std::remove_if(fields_.begin(), head_end, [&](const HeaderField& f) {
    return equals_ignoring_ascii_case(f.name, name);
  });
  head_fields_ -= static_cast<std::size_t>(head_end - kept);
  fields_.erase(kept, head_end);
}

template <bool IsRequest>
void MessageParser<IsRequest>::set(std::string_view name, std::string value) {
  // Keeps the first match in its place with the new value and drops any later duplicates in the
  // head. For example, with head [A, B, a] and a trailer T, set("a", v) gives [A=v, B] plus T, and
  // head_fields_ goes from 3 to 2.
  for (std::size_t i = 0; i < head_fields_; ++i) {
    if (!equals_ignoring_ascii_case(fields_[i].name, name)) continue;
    fields_[i].value = std::move(value);
    const auto rest = fields_.begin() + static_cast<std::ptrdiff_t>(i + 1);
    const auto head_end = fields_.begin() + static_cast<std::ptrdiff_t>(head_fields_);
    const auto kept = std::remove_if(rest, head_end, [&](const HeaderField& f) {
      return equals_ignoring_ascii_case(f.name, name);
    });
    head_fields_ -= static_cast<std::size_t>(head_end - kept);
    fields_.erase(kept, head_end);
    return;
  }
  // With no match, the new field goes at the head's end, ahead of any trailers, so it counts as
  // part of the head.
  fields_.insert(fields_.begin() + static_cast<std::ptrdiff_t>(head_fields_),
                 HeaderField{std::string(name), std::move(value)});
  ++head_fields_;
}

template <bool IsRequest>
void MessageParser<IsRequest>::on_request_impl(http::verb method,
                                               boost::beast::string_view method_string,
                                               boost::beast::string_view target, int version,
                                               boost::beast::error_code&) {
  method_ = method;
  // The parser's views are copied into owned strings so they stay valid after this hook returns.
  method_string_.assign(method_string.data(), method_string.size());
  target_.assign(target.data(), target.size());
  version_ = static_cast<unsigned>(version);
}

template <bool IsRequest>
void MessageParser<IsRequest>::on_response_impl(int status, boost::beast::string_view reason,
                                                int version, boost::beast::error_code&) {
  status_ = static_cast<unsigned>(status);
  reason_.assign(reason.data(), reason.size());
  version_ = static_cast<unsigned>(version);
}

template <bool IsRequest>
void MessageParser<IsRequest>::on_field_impl(http::field, boost::beast::string_view name,
                                             boost::beast::string_view value,
                                             boost::beast::error_code&) {
  fields_.push_back(
      {std::string(name.data(), name.size()), std::string(value.data(), value.size())});
  // Fields that come after on_header_impl are trailers. They are stored but leave head_fields_
  // unchanged.
  if (!head_done_) head_fields_ = fields_.size();
}

template <bool IsRequest>
void MessageParser<IsRequest>::on_header_impl(boost::beast::error_code&) {
  head_done_ = true;
}

template <bool IsRequest>
void MessageParser<IsRequest>::on_body_init_impl(const boost::optional<std::uint64_t>&,
                                                 boost::beast::error_code&) {}

template <bool IsRequest>
std::size_t MessageParser<IsRequest>::on_body_impl(boost::beast::string_view body,
                                                   boost::beast::error_code& ec) {
  // Plain and chunked bodies both land in the same caller buffer, with the chunk framing already
  // removed.
  return take_body(body_data_, body_room_, body, ec);
}

template <bool IsRequest>
void MessageParser<IsRequest>::on_chunk_header_impl(std::uint64_t, boost::beast::string_view,
                                                    boost::beast::error_code&) {}

template <bool IsRequest>
std::size_t MessageParser<IsRequest>::on_chunk_body_impl(std::uint64_t,
                                                         boost::beast::string_view body,
                                                         boost::beast::error_code& ec) {
  return take_body(body_data_, body_room_, body, ec);
}

template <bool IsRequest>
void MessageParser<IsRequest>::on_finish_impl(boost::beast::error_code&) {}

template class MessageParser<true>;
template class MessageParser<false>;

void append_fields(std::string& out, const HeaderField* begin, const HeaderField* end) {
  for (const HeaderField* f = begin; f != end; ++f) {
    out += f->name;
    out += ": ";
    out += f->value;
    out += "\r\n";
  }
}

namespace {

template <bool IsRequest>
void finish_head(std::string& out, const MessageParser<IsRequest>& message) {
  const HeaderField* first = message.fields().data();
  append_fields(out, first, first + message.head_fields());
  out += "\r\n";
}

std::string version_text(unsigned version) {
  // Beast encodes HTTP/1.1 as 11, so 11 becomes "HTTP/1.1" and 10 becomes "HTTP/1.0".
  return "HTTP/" + std::to_string(version / 10) + "." + std::to_string(version % 10);
}

}  // namespace

// Only the head fields are written, ending with the blank line. Trailers are never included.
std::string serialize_head(const RequestReader& request) {
  std::string out = request.method_string() + " " + request.target() + " " +
                    version_text(request.version()) + "\r\n";
  finish_head(out, request);
  return out;
}

std::string serialize_head(const ResponseReader& response) {
  std::string out = version_text(response.version()) + " " + std::to_string(response.status()) +
                    " " + response.reason() + "\r\n";
  finish_head(out, response);
  return out;
}

}  // namespace kestro::network
