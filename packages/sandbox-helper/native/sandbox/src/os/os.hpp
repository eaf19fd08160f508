// The OS layer: the only place that talks to the operating system. posix.cpp and windows.cpp
// implement it; no other file includes an OS header.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/result.hpp>

namespace kestro::os {

// An operating-system failure: the platform's error code and its system text.
struct OsError {
  std::int64_t code = 0;
  std::string message;

  // "{message} (os error {code})"
  std::string text() const;
};

template <class T>
using Result = boost::system::result<T, OsError>;

// The process's arguments as UTF-8, the program path first; nullopt when one of them is not
// valid Unicode. On Windows they come from the wide command line, not from argv.
std::optional<std::vector<std::string>> arguments(int argc, char** argv);

// The whole content of a file, as bytes.
Result<std::string> read_file(const std::string& path);

// Each call is one write, so that a line is never split between concurrent writers.
void write_stdout(std::string_view text);
void write_stderr(std::string_view text);

// Ends the process at once with the given status; nothing is torn down first. On Windows all
// 32 bits of the status are kept.
[[noreturn]] void exit_process(std::uint32_t status);

// The value of an environment variable of this process, or nullopt when it is absent (an
// empty value is present). Case-insensitive names on Windows.
std::optional<std::string> get_env(std::string_view name);

}  // namespace kestro::os
