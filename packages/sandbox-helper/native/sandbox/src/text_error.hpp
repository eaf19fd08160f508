// An error that is one line of text, for the steps of a sandbox run.
#pragma once

#include <stdexcept>
#include <string>

#include <boost/system/result.hpp>

namespace kestro {

struct TextError {
  std::string message;
};

[[noreturn]] inline void throw_exception_from_error(const TextError& e,
                                                    const boost::source_location&) {
  throw std::runtime_error(e.message);
}

template <class T>
using TextResult = boost::system::result<T, TextError>;

}  // namespace kestro
