#include "network/proxy.hpp"

namespace kestro::network {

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

boost::system::result<void, ProxyError> run_proxy_mode(const std::string&) {
  return ProxyError{ProxyError::Kind::Io, "the filtering proxy is not available in this build"};
}

}  // namespace kestro::network
