#include "network/client_hello.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestro::network {
namespace {

std::string u16(std::size_t n) {
  return {static_cast<char>(n >> 8), static_cast<char>(n & 0xFF)};
}

std::string extension(int type, const std::string& data) {
  return u16(type) + u16(data.size()) + data;
}

std::string server_name(const std::vector<std::string>& names, char type = 0) {
  std::string entries;
  for (const auto& name : names) entries += std::string(1, type) + u16(name.size()) + name;
  return extension(0, u16(entries.size()) + entries);
}

std::string hello(const std::vector<std::string>& extensions) {
  std::string body = "\x03\x03" + std::string(32, 'r') + std::string(1, '\0') + u16(2) +
                     std::string("\x13\x01", 2) + std::string("\x01\x00", 2);
  std::string joined;
  for (const auto& e : extensions) joined += e;
  if (!extensions.empty()) body += u16(joined.size()) + joined;
  return std::string(1, '\x01') + std::string(1, '\0') + u16(body.size()) + body;
}

// The handshake in records, cut before each offset in `cuts`.
std::string records(const std::string& handshake, std::vector<std::size_t> cuts = {}) {
  std::string out;
  std::size_t start = 0;
  cuts.push_back(handshake.size());
  for (const std::size_t end : cuts) {
    out += std::string("\x16\x03\x01", 3) + u16(end - start) + handshake.substr(start, end - start);
    start = end;
  }
  return out;
}

TEST(ClientHello, ReadsTheServerNameHoweverItIsSplit) {
  const std::string named = hello({extension(43, "\x02\x03\x04"), server_name({"Example.COM."})});
  for (const std::string& stream : {records(named), records(named, {1, 2, 3, 40})}) {
    // Every prefix is incomplete, and the whole reads the same however records cut it.
    for (std::size_t n = 0; n < stream.size(); ++n) {
      ASSERT_EQ(read_client_hello(stream.substr(0, n)).status, ClientHello::Status::Incomplete)
          << n;
    }
    const ClientHello whole = read_client_hello(stream);
    EXPECT_EQ(whole.status, ClientHello::Status::Complete);
    EXPECT_EQ(whole.server_name, "Example.COM.");
  }
  EXPECT_EQ(read_client_hello(records(hello({}))).server_name, std::nullopt);
  EXPECT_EQ(read_client_hello(records(hello({extension(43, "\x02\x03\x04")}))).status,
            ClientHello::Status::Complete);
  // Bytes behind the hello (early data, a second message) are not its business.
  EXPECT_EQ(read_client_hello(records(named) + "\x17\x03\x03").server_name, "Example.COM.");
}

TEST(ClientHello, RefusesWhatAFrontAndItsBackendMightReadDifferently) {
  const std::string ok = server_name({"a.test"});
  const std::string cases[] = {
      records(hello({server_name({"a.test", "b.test"})})),
      records(hello({ok, server_name({"b.test"})})),
      records(hello({server_name({"a.test"}, 1)})),  // a name type other than host_name
      records(hello({server_name({""})})),
      records(hello({server_name({std::string("a.test\0b.test", 13)})})),
      records(hello({server_name({"a test"})})),
      records(hello({server_name({"refused.test:1.allowed.test"})})),  // routed by "refused.test"
      records(hello({server_name({"b\xc3\xbc"
                                  "cher.test"})})),
      records(hello({extension(0, u16(0))})),  // an empty list
      records(hello({ok, extension(43, "\x02\x03\x04"), extension(43, "\x02\x03\x04")})),
      [&] {
        std::string h = hello({ok}) + "x";
        ++h[3];
        return records(h);
      }(),                                         // a byte behind the extensions
      records("\x02" + hello({ok}).substr(1)),     // a handshake message other than a hello
      std::string("\x16\x03\x01\x00\x00", 5),      // an empty record
      std::string("\x16\x02\x00\x00\x01\x01", 6),  // not a TLS record version
      records(hello({ok}).substr(0, 10)) + std::string("\x17\x03\x03\x00\x01x", 6),
      std::string("\x16\x03\x01\x40\x01", 5),  // a record longer than TLS allows
      records(hello({}) + hello({ok})),        // a second hello in the first one's record
  };
  for (const auto& stream : cases) {
    EXPECT_EQ(read_client_hello(stream).status, ClientHello::Status::Malformed)
        << testing::PrintToString(stream);
  }
}

TEST(FirstMessage, TellsTlsHttpAndOtherProtocolsApart) {
  const std::pair<std::string, FirstMessage> cases[] = {
      {"", FirstMessage::Incomplete},
      {"\x16", FirstMessage::Tls},
      {"GET / HTTP/1.1\r\n", FirstMessage::Http},
      {"\r\n\r\nPOST ", FirstMessage::Http},  // servers skip empty lines first
      {"GE", FirstMessage::Incomplete},
      {"CUSTOM /x HTTP/1.1\r\n", FirstMessage::Http},
      {"custom /x http/1.0\n", FirstMessage::Http},
      {"CUSTOM /x", FirstMessage::Incomplete},  // a request line needs its end
      {"SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n", FirstMessage::Other},
      {"SSH-2.0-OpenSSH_9.2p1\r\n", FirstMessage::Other},
      {"*1\r\n$4\r\nPING\r\n", FirstMessage::Other},
      {std::string("\0\0\0\x08\x04\xd2\x16\x2f", 8), FirstMessage::Other},
      {"hello\r\n", FirstMessage::Other},
      {" GET / HTTP/1.1\r\n", FirstMessage::Other},
      {std::string("\x14\x03\x01\x00\x01\x01", 6), FirstMessage::Tls},  // any record type
      {"PROXY TCP4 1.1.1.1 2.2.2.2 1 2\r\n", FirstMessage::ProxyHeader},
      {std::string("\r\n\r\n\0\r\nQUIT\n\x21", 13), FirstMessage::ProxyHeader},
      {std::string("\r\n\r\n\0\r", 6), FirstMessage::Incomplete},
  };
  for (const auto& [bytes, kind] : cases) {
    EXPECT_EQ(classify_first_message(bytes), kind) << testing::PrintToString(bytes);
  }
}

}  // namespace
}  // namespace kestro::network
