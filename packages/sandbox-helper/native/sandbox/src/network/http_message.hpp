// An HTTP/1 message read with Beast's parser into a head that keeps its fields exactly in the
// order they came. (Beast's own field container files a repeated name next to its first
// occurrence, which reorders what the proxy passes on.)
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/verb.hpp>

namespace kestro::network {

namespace http = boost::beast::http;

struct HeaderField {
  std::string name;
  std::string value;
};
using HeaderFields = std::vector<HeaderField>;

template <bool IsRequest>
class MessageParser final : public http::basic_parser<IsRequest> {
 public:
  MessageParser();

  // The start line.
  http::verb method() const { return method_; }
  const std::string& method_string() const { return method_string_; }
  const std::string& target() const { return target_; }
  void target(std::string target) { target_ = std::move(target); }
  unsigned version() const { return version_; }
  void version(unsigned version) { version_ = version; }
  unsigned status() const { return status_; }
  const std::string& reason() const { return reason_; }

  // The head's fields, in order; trailer fields of a chunked body follow them once read.
  const HeaderFields& fields() const { return fields_; }
  std::size_t head_fields() const { return head_fields_; }
  // Head fields by name, ignoring case.
  std::optional<std::string_view> find(std::string_view name) const;
  std::size_t count(std::string_view name) const;
  void erase(std::string_view name);
  // Takes the place of the first field of that name (others are removed), or goes last.
  void set(std::string_view name, std::string value);

  // Where the next body bytes go, as with Beast's buffer_body: reading stops with need_buffer
  // once `size` bytes have landed.
  void body_buffer(char* data, std::size_t size) {
    body_data_ = data;
    body_room_ = size;
  }
  std::size_t body_room() const { return body_room_; }

 private:
  void on_request_impl(http::verb method, boost::beast::string_view method_string,
                       boost::beast::string_view target, int version,
                       boost::beast::error_code& ec) override;
  void on_response_impl(int status, boost::beast::string_view reason, int version,
                        boost::beast::error_code& ec) override;
  void on_field_impl(http::field, boost::beast::string_view name, boost::beast::string_view value,
                     boost::beast::error_code& ec) override;
  void on_header_impl(boost::beast::error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>&,
                         boost::beast::error_code& ec) override;
  std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view,
                            boost::beast::error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                 boost::beast::error_code& ec) override;
  void on_finish_impl(boost::beast::error_code& ec) override;

  http::verb method_ = http::verb::unknown;
  std::string method_string_;
  std::string target_;
  unsigned version_ = 11;
  unsigned status_ = 0;
  std::string reason_;
  HeaderFields fields_;
  std::size_t head_fields_ = 0;
  bool head_done_ = false;
  char* body_data_ = nullptr;
  std::size_t body_room_ = 0;
};

extern template class MessageParser<true>;
extern template class MessageParser<false>;

using RequestReader = MessageParser<true>;
using ResponseReader = MessageParser<false>;

// "name: value\r\n" for each field.
void append_fields(std::string& out, const HeaderField* begin, const HeaderField* end);

// The head as it goes on: start line, the head's fields in order, the empty line.
std::string serialize_head(const RequestReader& request);
std::string serialize_head(const ResponseReader& response);

}  // namespace kestro::network
