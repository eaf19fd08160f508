// The OS layer: the only place that talks to the operating system. posix.cpp and windows.cpp
// implement it; no other file includes an OS header.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/result.hpp>

namespace kestro::os {

// An operating-system failure: the platform's error code and its system text.
struct OsError {
  // Not an aggregate, so that no number converts to an error.
  OsError() = default;
  OsError(std::int64_t c, std::string m) : code(c), message(std::move(m)) {}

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

// The process environment as "NAME=value" entries in UTF-8, in the platform's order. Entries
// that are not valid Unicode are left out.
std::vector<std::string> environment_entries();

// The user's profile folder (Windows: FOLDERID_Profile; POSIX: $HOME, else the password
// database).
std::optional<std::string> profile_dir();

// The separator of path components.
inline constexpr char path_separator =
#ifdef _WIN32
    '\\';
#else
    '/';
#endif

inline std::string join_path(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/' && out.back() != path_separator) out += path_separator;
  out += name;
  return out;
}

// Creates a folder and any missing parents; an existing folder is no error.
Result<void> create_directories(const std::string& path);
bool is_directory(const std::string& path);
bool exists(const std::string& path);
// Creates (truncating) a file holding `content`; `executable` matters on POSIX only.
Result<void> write_new_file(const std::string& path, std::string_view content, bool executable);
Result<void> remove_file(const std::string& path);
// Appends `bytes` with one write to a file opened for appending (created when missing, shared
// with every other writer). Returns false on any failure.
bool append_to_file(const std::string& path, std::string_view bytes);

// A file opened for appending: created when missing, never truncated, every write at the current
// end, shared with other readers, writers and deleters.
class AppendFile {
 public:
  static Result<AppendFile> open(const std::string& path);
  AppendFile(AppendFile&& other) noexcept;
  AppendFile& operator=(AppendFile&& other) noexcept;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile();
  // One write call, so that what one call writes is never interleaved with other writers.
  bool write(std::string_view bytes);

 private:
  explicit AppendFile(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_;  // a file descriptor or a HANDLE
};

std::uint32_t current_pid();

// The current time, as precisely as the platform tells it.
struct UnixTime {
  std::int64_t seconds = 0;  // since 1970-01-01T00:00:00Z; negative before it
  std::uint32_t nanoseconds = 0;
};
UnixTime now();

std::array<std::uint8_t, 32> sha256(std::string_view bytes);

// The environment of a command, name to value.
using Environment = std::map<std::string, std::string>;

// A launch failure: the one-line error, and on Windows the detail line for the debug log.
struct LaunchError {
  std::string message;
  std::string debug_detail;
};

// Runs a command with the helper's own standard streams, in `cwd`, with exactly `env`, and waits
// for it without limit. Returns its exit code (Windows: all 32 bits; POSIX: the exit status, or
// 128 + the signal number when a signal ended it).
boost::system::result<std::int32_t, LaunchError> run_command(
    const std::vector<std::string>& command, const Environment& env, const std::string& cwd);

// The path of the running program.
Result<std::string> program_path();

// A started child process. Dropping it leaves the process running.
class ChildProcess {
 public:
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // Ends the process at once with exit code 1 (POSIX: SIGKILL), without waiting for it to be
  // gone; a process that already ended is no error, and nothing is reported.
  void terminate();
  // Waits until the process has ended (POSIX: and reaps it, so that no zombie stays behind).
  void wait();

 private:
  friend struct ChildAccess;
  explicit ChildProcess(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_;  // a pid or a process HANDLE
};

// The read end of a pipe.
class ReadPipe {
 public:
  ReadPipe(ReadPipe&& other) noexcept;
  ReadPipe& operator=(ReadPipe&& other) noexcept;
  ReadPipe(const ReadPipe&) = delete;
  ReadPipe& operator=(const ReadPipe&) = delete;
  ~ReadPipe();

  // Up to `size` bytes; 0 at the end of the stream.
  Result<std::size_t> read(char* buffer, std::size_t size);

 private:
  friend struct ChildAccess;
  explicit ReadPipe(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_;
};

// The write end of a child's standard input. No child started later ever gets a copy of it, so
// the child sees the end of its input exactly when this end is closed, also when this process is
// killed.
class WritePipe {
 public:
  WritePipe(WritePipe&& other) noexcept;
  WritePipe& operator=(WritePipe&& other) noexcept;
  WritePipe(const WritePipe&) = delete;
  WritePipe& operator=(const WritePipe&) = delete;
  ~WritePipe();

  // All of `bytes`, blocking while the reader is behind; fails once the reader has gone.
  Result<void> write(std::string_view bytes);

 private:
  friend struct ChildAccess;
  explicit WritePipe(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_;
};

struct ChildWithPipes {
  ChildProcess process;
  WritePipe input;
  ReadPipe output;
};

// Starts `program` with `args` (after the program itself), the helper's environment plus
// `extra_env`, standard input from a new pipe whose write end the caller keeps, standard output
// into a new pipe, and standard error inherited or discarded.
Result<ChildWithPipes> start_with_pipes(
    const std::string& program, const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::string>>& extra_env, bool inherit_stderr);

// Up to `size` bytes of this process's standard input; 0 at its end.
Result<std::size_t> read_stdin(char* buffer, std::size_t size);

// From now on, without holding up the caller: ends the process at once with status 1 when
// standard input reaches its end or cannot be read (POSIX: on SIGIO; Windows: from a thread).
// Whoever holds the other end decides how long this process lives.
Result<void> exit_when_stdin_ends();

// A kernel pipe that moves socket bytes without copying them through user space (Linux
// splice). Both sockets must be in non-blocking mode; "would block" comes back as an error.
class SplicePipe {
 public:
  // nullopt where the platform has no such pipe, or when none can be made now.
  static std::optional<SplicePipe> open();
  SplicePipe(SplicePipe&& other) noexcept;
  SplicePipe& operator=(SplicePipe&& other) noexcept;
  SplicePipe(const SplicePipe&) = delete;
  SplicePipe& operator=(const SplicePipe&) = delete;
  ~SplicePipe();

  struct Moved {
    boost::system::error_code error;
    std::size_t bytes = 0;  // 0 without an error: the socket's end of stream
  };
  // From the socket into the pipe, up to `size` bytes.
  Moved fill(std::intptr_t socket, std::size_t size);
  // From the pipe to the socket, up to what the pipe holds.
  Moved drain(std::intptr_t socket);
  std::size_t held() const { return held_; }

 private:
  SplicePipe(int read_end, int write_end) : read_end_(read_end), write_end_(write_end) {}
  int read_end_ = -1;
  int write_end_ = -1;
  std::size_t held_ = 0;
};

// A write to a socket whose peer has gone fails with an error instead of ending the process.
void ignore_broken_pipe();

}  // namespace kestro::os
