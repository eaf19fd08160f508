// Entry points for fuzzers: each takes arbitrary bytes and must neither crash nor hang.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace kestro::network {

void fuzz_compile_pattern(const std::uint8_t* data, std::size_t size);
// The first line is the pattern list (one per "\n"-separated line up to an empty one), the
// rest the host.
void fuzz_match_host(const std::uint8_t* data, std::size_t size);
void fuzz_load_network_policy(const std::uint8_t* data, std::size_t size);
void fuzz_parse_policy_file(const std::uint8_t* data, std::size_t size);
// An HTTP/1 request head, then its destination read the ways the HTTP proxy reads it.
void fuzz_http_request_head(const std::uint8_t* data, std::size_t size);

// The first bytes of a tunnel, read whole and cut at a point the first byte picks: a result the
// reader reached on the cut bytes must not change when the rest arrives.
void fuzz_client_hello(const std::uint8_t* data, std::size_t size);

// The proxy's connection handlers behind a loopback listener, with a policy that refuses every
// destination and a resolver that knows no name, so that nothing is ever connected to. Each call
// opens one connection, sends the bytes, ends the sending side, reads every reply and returns
// once everything of that connection has finished. Building one is costly: keep one per process.
class FuzzProxy {
 public:
  FuzzProxy();
  ~FuzzProxy();
  FuzzProxy(const FuzzProxy&) = delete;
  FuzzProxy& operator=(const FuzzProxy&) = delete;

  void socks5(const std::uint8_t* data, std::size_t size);
  // The HTTP listener's bytes as they come (HTTP/1, or HTTP/2 when they open with its preface).
  void http_connection(const std::uint8_t* data, std::size_t size);
  // HTTP/2 frames: the preface goes first.
  void http2_frames(const std::uint8_t* data, std::size_t size);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestro::network
