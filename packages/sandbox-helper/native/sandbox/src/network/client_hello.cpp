#include "network/client_hello.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "text.hpp"

namespace kestro::network {
namespace {

constexpr std::uint8_t handshake_record = 0x16;
constexpr std::uint8_t client_hello_type = 0x01;
constexpr std::size_t record_header = 5;
constexpr std::size_t max_fragment = 16 * 1024;  // a plaintext record's limit
constexpr std::uint16_t server_name_extension = 0;
constexpr std::uint8_t host_name_type = 0;

bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool contains_ignoring_ascii_case(std::string_view text, std::string_view part) {
  const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
  return std::search(text.begin(), text.end(), part.begin(), part.end(),
                     [&](char a, char b) { return lower(a) == lower(b); }) != text.end();
}

// Reads big-endian fields off the front of a byte range; any read past its end fails the rest.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  bool ok() const { return ok_; }
  bool empty() const { return bytes_.empty(); }
  std::uint32_t number(std::size_t width) {
    if (!take(width)) return 0;
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value = (value << 8) | byte(last_[i]);
    return value;
  }
  std::string_view bytes(std::size_t count) { return take(count) ? last_ : std::string_view(); }
  // A field of `count` bytes preceded by its length in `width` bytes.
  std::string_view vector(std::size_t width) { return bytes(number(width)); }

 private:
  static std::uint8_t byte(char c) { return static_cast<std::uint8_t>(c); }
  bool take(std::size_t count) {
    if (!ok_ || count > bytes_.size()) {
      ok_ = false;
      last_ = {};
      return false;
    }
    last_ = bytes_.substr(0, count);
    bytes_.remove_prefix(count);
    return true;
  }
  std::string_view bytes_;
  std::string_view last_;
  bool ok_ = true;
};

ClientHello malformed(std::string_view problem) {
  return ClientHello{ClientHello::Status::Malformed, std::nullopt, problem};
}

// RFC 6066: a list of names, of which a client sends one host_name.
ClientHello read_server_name(std::string_view data) {
  Reader extension(data);
  Reader list(extension.vector(2));
  if (!extension.ok() || !extension.empty() || list.empty()) {
    return malformed("malformed server_name extension");
  }
  std::optional<std::string> name;
  while (!list.empty()) {
    const std::uint32_t type = list.number(1);
    const std::string_view host = list.vector(2);
    if (!list.ok()) return malformed("malformed server_name extension");
    if (type != host_name_type || name) return malformed("more than one server name");
    // A front that reads a colon or a slash as the end of the name would route by a name never
    // decided.
    if (!is_host_name(host)) return malformed("invalid server name");
    name.emplace(host);
  }
  return ClientHello{ClientHello::Status::Complete, std::move(name), {}};
}

// The body of a ClientHello handshake message (RFC 8446 section 4.1.2, RFC 5246 section 7.4.1.2).
ClientHello read_hello_body(std::string_view body) {
  Reader hello(body);
  const std::uint32_t version = hello.number(2);
  hello.bytes(32);  // random
  const std::string_view session_id = hello.vector(1);
  const std::string_view ciphers = hello.vector(2);
  const std::string_view compression = hello.vector(1);
  if (!hello.ok() || (version >> 8) != 3 || session_id.size() > 32 || ciphers.size() < 2 ||
      ciphers.size() % 2 != 0 || compression.empty()) {
    return malformed("malformed ClientHello");
  }
  ClientHello result{ClientHello::Status::Complete, std::nullopt, {}};
  if (hello.empty()) return result;  // a hello without extensions
  Reader extensions(hello.vector(2));
  if (!hello.ok() || !hello.empty()) return malformed("malformed ClientHello");
  std::vector<std::uint16_t> seen;
  while (!extensions.empty()) {
    const auto type = static_cast<std::uint16_t>(extensions.number(2));
    const std::string_view data = extensions.vector(2);
    if (!extensions.ok()) return malformed("malformed ClientHello extensions");
    // A server reads the first or the last of two; a front and its backend may read different
    // ones.
    if (std::find(seen.begin(), seen.end(), type) != seen.end()) {
      return malformed("an extension given twice");
    }
    seen.push_back(type);
    if (type == server_name_extension) {
      ClientHello name = read_server_name(data);
      if (name.status != ClientHello::Status::Complete) return name;
      result.server_name = std::move(name.server_name);
    }
  }
  return result;
}

}  // namespace

FirstMessage classify_first_message(std::string_view bytes) {
  if (bytes.empty()) return FirstMessage::Incomplete;
  // Every TLS record type (change_cipher_spec, alert, handshake, application_data, heartbeat):
  // a stream that opens with any of them is read as TLS, and refused unless a hello comes first.
  const auto first = static_cast<std::uint8_t>(bytes.front());
  if (first >= 0x14 && first <= 0x18) return FirstMessage::Tls;
  static constexpr std::string_view proxy_v2("\r\n\r\n\0\r\nQUIT\n", 12);
  if (bytes.substr(0, proxy_v2.size()) == proxy_v2.substr(0, bytes.size())) {
    return bytes.size() >= proxy_v2.size() ? FirstMessage::ProxyHeader : FirstMessage::Incomplete;
  }
  // Servers skip empty lines before a request line.
  const std::size_t start = bytes.find_first_not_of("\r\n");
  if (start == std::string_view::npos) return FirstMessage::Incomplete;
  std::size_t end = start;
  while (end < bytes.size() && is_tchar(bytes[end])) ++end;
  if (end == bytes.size()) return FirstMessage::Incomplete;
  if (end == start || (bytes[end] != ' ' && bytes[end] != '\t')) return FirstMessage::Other;
  static constexpr std::array<std::string_view, 9> methods = {
      "GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"};
  const std::string_view method = bytes.substr(start, end - start);
  if (equals_ignoring_ascii_case(method, "PROXY")) return FirstMessage::ProxyHeader;
  if (std::find(methods.begin(), methods.end(), method) != methods.end()) {
    return FirstMessage::Http;
  }
  const std::size_t line_end = bytes.find('\n', end);
  if (line_end == std::string_view::npos) return FirstMessage::Incomplete;
  return contains_ignoring_ascii_case(bytes.substr(end, line_end - end), "HTTP/")
             ? FirstMessage::Http
             : FirstMessage::Other;
}

ClientHello read_client_hello(std::string_view bytes) {
  std::string handshake;
  Reader records(bytes);
  for (;;) {
    if (handshake.size() >= 4) {
      if (static_cast<std::uint8_t>(handshake[0]) != client_hello_type) {
        return malformed("not a ClientHello");
      }
      const std::uint32_t length = Reader(std::string_view(handshake).substr(1, 3)).number(3);
      if (length > first_message_limit) return malformed("ClientHello too large");
      if (handshake.size() >= 4 + length) {
        // The client's next handshake message comes only after the server's answer: the
        // record that ends the hello ends with it.
        if (handshake.size() > 4 + length) {
          return malformed("more handshake data behind the ClientHello");
        }
        return read_hello_body(std::string_view(handshake).substr(4, length));
      }
    }
    Reader header(records.bytes(record_header));
    if (!records.ok()) return ClientHello{};
    const std::uint32_t type = header.number(1);
    const std::uint32_t version = header.number(2);
    const std::uint32_t length = header.number(2);
    if (type != handshake_record) return malformed("a record other than a handshake");
    if ((version >> 8) != 3) return malformed("not a TLS record");
    if (length == 0 || length > max_fragment) return malformed("invalid record length");
    const std::string_view fragment = records.bytes(length);
    if (!records.ok()) return ClientHello{};
    handshake.append(fragment);
  }
}

}  // namespace kestro::network
