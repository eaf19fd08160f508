// The error of the network proxy: a kind and one message.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include <boost/system/result.hpp>

namespace kestro::network {

struct ProxyError {
  enum class Kind : std::uint8_t { Io, Startup, Policy, Request };
  Kind kind;
  std::string message;

  std::string display() const;
};

[[noreturn]] inline void throw_exception_from_error(const ProxyError& e,
                                                    const boost::source_location&) {
  throw std::runtime_error(e.display());
}

template <class T>
using ProxyResult = boost::system::result<T, ProxyError>;

}  // namespace kestro::network
