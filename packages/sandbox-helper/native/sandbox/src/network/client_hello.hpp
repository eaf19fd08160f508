// The first bytes a client sends into a tunnel, read for the name they carry: shared fronts
// route a connection by the TLS server_name or by the Host of a plain HTTP request, whatever
// name the tunnel was opened for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestro::network {

// What the first bytes of a tunnel hold.
enum class FirstMessage : std::uint8_t {
  Incomplete,  // too few bytes to tell
  Tls,         // a TLS handshake record
  Http,        // an HTTP/1 request line
  Other,       // anything else (SSH, databases, unknown protocols)
  // A PROXY protocol header: a front strips it and routes by what follows, which a proxy
  // reading it as "anything else" would pass on unread. No client of a sandbox sends one.
  ProxyHeader,
};

// Looks no further than the first line; a request line counts as HTTP when it names an HTTP
// version or opens with a common method, so that a line the proxy cannot read is refused rather
// than passed on unread.
FirstMessage classify_first_message(std::string_view bytes);

// The most bytes held back while the first message is read; a longer one is refused.
inline constexpr std::size_t first_message_limit = 16 * 1024;

struct ClientHello {
  enum class Status : std::uint8_t { Incomplete, Complete, Malformed };
  Status status = Status::Incomplete;
  std::optional<std::string> server_name;  // the one host_name, when the hello carries one
  std::string_view problem;                // what is wrong with a malformed hello
};

// Reads the ClientHello from the start of a TLS stream, reassembled across handshake records
// however the records and the reads split it. A hello that carries the server_name extension
// twice, names more than one host, or holds anything but a DNS name is malformed; so is a stream
// that opens with another record, or whose record carries more handshake bytes behind the hello,
// where a lenient front might find a second name.
ClientHello read_client_hello(std::string_view bytes);

}  // namespace kestro::network
