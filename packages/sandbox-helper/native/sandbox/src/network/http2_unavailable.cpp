// Builds without nghttp2 serve HTTP/1 only; a connection that opens with the HTTP/2 preface then
// fails as a malformed HTTP/1 request.
#include "network/http2_proxy.hpp"

namespace kestro::network {

bool http2_available() {
  return false;
}

asio::awaitable<void> serve_http2_connection(tcp::socket, std::string,
                                             std::shared_ptr<const ServerState>) {
  co_return;
}

}  // namespace kestro::network
