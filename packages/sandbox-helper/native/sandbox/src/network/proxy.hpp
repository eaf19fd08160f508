// The filtering proxy child.
#pragma once

#include <cstdint>
#include <string>

#include <boost/system/result.hpp>

namespace kestro::network {

struct ProxyError {
  enum class Kind : std::uint8_t { Io, Startup, Policy, Request };
  Kind kind;
  std::string message;

  std::string display() const;
};

// Serves the proxy for the inline network policy; returns only when start-up fails or the
// server stops with an error.
boost::system::result<void, ProxyError> run_proxy_mode(const std::string& policy_json);

}  // namespace kestro::network
