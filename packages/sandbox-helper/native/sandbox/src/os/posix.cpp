/*
 * Implements the OS layer for POSIX with raw system calls: file input and output, the environment
 * and arguments, spawning commands, child processes joined by pipes, exiting when standard input
 * ends, and splice-based socket copying. Descriptors are owned by small move-only wrappers that
 * close them on destruction and hold -1 once moved from. Most path-taking calls reject an embedded
 * NUL before any system call sees the path. Failures are reported as OsError built from errno, and
 * most loops retry calls interrupted with EINTR. pipe2, splice, F_SETPIPE_SZ and /proc/self/exe
 * tie it to Linux.
 */
#include <fcntl.h>
// The low-level digest calls are deprecated in OpenSSL 3 but still the lean way in; see sha256().
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "os/os.hpp"
#include "text.hpp"

namespace kestro::os {
namespace {

// Owns a file descriptor; -1 is "none".
class UniqueFd {
 public:
  // The wrapper may receive -1 from a failed open; only a value other than -1 is ever closed.
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() {
    if (fd_ != -1) ::close(fd_);
  }
  int get() const { return fd_; }
  // Gives up ownership without closing, for a descriptor handed on to a new owner.
  void release() { fd_ = -1; }

 private:
  int fd_;
};

OsError last_error() {
  // errno is copied before anything else runs, so the code and its text describe the same failure.
  const int code = errno;
  return OsError{code, std::strerror(code)};
}

// Every call would read such a path only up to its NUL, which names another file.
bool holds_nul(const std::string& path) {
  return path.find('\0') != std::string::npos;
}

OsError invalid_path() {
  return OsError{EINVAL, std::strerror(EINVAL)};
}

// Opens for appending without ever blocking (a FIFO would wait for a reader), and keeps only
// regular files: a log is a file, or unavailable.
int open_log(const std::string& path) {
  // Sets errno as a failed open would, so AppendFile::open can report it through last_error.
  if (holds_nul(path)) {
    errno = EINVAL;
    return -1;
  }
  // O_NONBLOCK keeps open from waiting on a FIFO. The 0644 mode applies only when the file is
  // created.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd == -1) return -1;
  struct stat st {};
  // Anything other than a regular file, such as a FIFO or a device, is closed and reported as
  // EINVAL.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

// Retries after EINTR. Any other failure, or a write of zero bytes, silently drops the rest, since
// the void return has nothing to report.
void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to an executable regular file counts as executable.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The program the command names, searched in the command's own PATH (posix_spawnp would search
// the helper's PATH instead, which lacks the deny shims).
std::optional<std::string> find_program(const std::string& name, const Environment& env) {
  // A name containing a slash is used as written, with no PATH search. With no PATH in env, the
  // program is not found.
  if (name.find('/') != std::string::npos) return name;
  const auto path = env.find("PATH");
  if (path == env.end()) return std::nullopt;
  std::string_view rest = path->second;
  for (;;) {
    const std::size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    // An empty PATH element means the current directory: for "/bin::/usr/bin", the directories
    // tried are "/bin", ".", then "/usr/bin".
    const std::string candidate = join_path(dir.empty() ? "." : dir, name);
    if (is_executable_file(candidate)) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

// Pairs init with destroy, so the action list is freed on every return path.
class SpawnActions {
 public:
  SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

}  // namespace

std::optional<std::vector<std::string>> arguments(int argc, char** argv) {
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) {
    std::string arg = argv[i];
    // One argument that is not valid UTF-8 refuses the whole list; it is not simply dropped.
    if (!is_valid_utf8(arg)) return std::nullopt;
    args.push_back(std::move(arg));
  }
  return args;
}

Result<std::string> read_file(const std::string& path) {
  if (holds_nul(path)) return invalid_path();
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() == -1) return last_error();
  std::string content;
  // Room for the whole file up front: a string that grows by doubling copies itself, which
  // briefly takes up to twice the file's size.
  struct stat st {};
  // The size is only a hint. Pipes report none, and the loop reads to the end of the stream either
  // way, so a file that grows meanwhile is still read whole.
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    content.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_error();
    if (n == 0) return content;
    content.append(buffer, static_cast<std::size_t>(n));
  }
}

void write_stdout(std::string_view text) {
  write_all(STDOUT_FILENO, text);
}
void write_stderr(std::string_view text) {
  write_all(STDERR_FILENO, text);
}

void exit_process(std::uint32_t status) {
  ::_exit(static_cast<int>(status));
}

std::optional<std::string> get_env(std::string_view name) {
  // getenv needs a NUL-terminated name, hence the copy.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::vector<std::string> environment_entries() {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    if (is_valid_utf8(text)) entries.push_back(std::move(text));
  }
  return entries;
}

std::optional<std::string> profile_dir() {
  // An empty HOME counts as unset, and the password database entry for the real user id is used
  // instead.
  if (auto home = get_env("HOME"); home && !home->empty()) return home;
  // 16 KiB holds the entry's strings; a lookup that needs more makes getpwuid_r fail, giving
  // nullopt.
  std::vector<char> buffer(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_dir == nullptr) {
    return std::nullopt;
  }
  return std::string(found->pw_dir);
}

Result<void> create_directories(const std::string& path) {
  if (holds_nul(path)) return invalid_path();
  if (is_directory(path)) return {};
  const std::size_t slash = path.find_last_of('/');
  // Recurses until an existing directory is found, then creates each level on the way back: for
  // "a/b/c" with only "a" present, "a/b" is made, then "a/b/c". A lone leading slash has no parent
  // to create.
  if (slash != std::string::npos && slash > 0) {
    if (auto parent = create_directories(path.substr(0, slash)); !parent) return parent;
  }
  // EEXIST is accepted only if the path is now a directory, which covers another process creating
  // it in between. An existing file of that name is an error.
  if (::mkdir(path.c_str(), 0777) != 0 && !(errno == EEXIST && is_directory(path))) {
    return last_error();
  }
  return {};
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return !holds_nul(path) && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st {};
  // Uses lstat, so a dangling symbolic link still counts as existing.
  return !holds_nul(path) && ::lstat(path.c_str(), &st) == 0;
}

Result<void> write_new_file(const std::string& path, std::string_view content, bool executable) {
  if (holds_nul(path)) return invalid_path();
  // O_TRUNC empties an existing file. The mode applies only when the file is created, and the
  // umask narrows it further.
  UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, executable ? 0755 : 0644));
  if (fd.get() == -1) return last_error();
  while (!content.empty()) {
    const ssize_t n = ::write(fd.get(), content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_error();
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> remove_file(const std::string& path) {
  if (holds_nul(path)) return invalid_path();
  if (::unlink(path.c_str()) != 0) return last_error();
  return {};
}

bool append_to_file(const std::string& path, std::string_view bytes) {
  // Opens, writes and closes on every call. A short write counts as failure, though the bytes it
  // did write stay in the file.
  UniqueFd fd(open_log(path));
  if (fd.get() == -1) return false;
  // One write: with O_APPEND the whole line lands at the end in one piece.
  const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
  return n == static_cast<ssize_t>(bytes.size());
}

Result<AppendFile> AppendFile::open(const std::string& path) {
  const int fd = open_log(path);
  if (fd == -1) return last_error();
  return AppendFile(fd);
}

AppendFile::AppendFile(AppendFile&& other) noexcept : handle_(other.handle_) {
  other.handle_ = -1;
}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  // Swapping hands the old descriptor to other, whose destructor then closes it.
  std::swap(handle_, other.handle_);
  return *this;
}

AppendFile::~AppendFile() {
  if (handle_ != -1) ::close(static_cast<int>(handle_));
}

bool AppendFile::write(std::string_view bytes) {
  for (;;) {
    // Retries only after EINTR. A short write returns false and the rest is never written.
    const ssize_t n = ::write(static_cast<int>(handle_), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    return n == static_cast<ssize_t>(bytes.size());
  }
}

std::uint32_t current_pid() {
  return static_cast<std::uint32_t>(::getpid());
}

UnixTime now() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return UnixTime{ts.tv_sec, static_cast<std::uint32_t>(ts.tv_nsec)};
}

std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
  std::array<std::uint8_t, 32> digest{};
  // Deliberately the low-level calls, not SHA256() or EVP: those go through OpenSSL's providers,
  // which link every algorithm's tables into the program, and every start pays to relocate them.
  SHA256_CTX context;
  ::SHA256_Init(&context);
  ::SHA256_Update(&context, bytes.data(), bytes.size());
  ::SHA256_Final(digest.data(), &context);
  return digest;
}

boost::system::result<std::int32_t, LaunchError> run_command(
    const std::vector<std::string>& command, const Environment& env, const std::string& cwd) {
  const auto fail = [](std::string_view call, int code) {
    return LaunchError{std::string(call) + " failed: " + std::to_string(code), {}};
  };
  // command must not be empty, because front() is read without a check. A program not found in
  // env's PATH is reported as posix_spawn failing with ENOENT.
  const auto program = find_program(command.front(), env);
  if (!program) return fail("posix_spawn", ENOENT);

  std::vector<std::string> env_entries;
  env_entries.reserve(env.size());
  for (const auto& [name, value] : env) env_entries.push_back(name + "=" + value);
  std::vector<char*> envp;
  // The char* arrays point into env_entries and args, which stay alive until posix_spawn returns;
  // the copies supply the mutable char* the call expects.
  for (std::string& e : env_entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args(command);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  if (holds_nul(cwd)) return fail("posix_spawn_file_actions_addchdir_np", EINVAL);
  SpawnActions actions;
  // A cwd of "." adds no chdir action, so the child keeps the helper's working directory.
  if (cwd != ".") {
    if (const int rc = ::posix_spawn_file_actions_addchdir_np(actions.get(), cwd.c_str());
        rc != 0) {
      return fail("posix_spawn_file_actions_addchdir_np", rc);
    }
  }
  pid_t pid = 0;
  if (const int rc =
          ::posix_spawn(&pid, program->c_str(), actions.get(), nullptr, argv.data(), envp.data());
      rc != 0) {
    return fail("posix_spawn", rc);
  }
  int status = 0;
  // waitpid is retried after EINTR; any other error ends the wait and is reported.
  while (::waitpid(pid, &status, 0) == -1) {
    if (errno != EINTR) return fail("waitpid", errno);
  }
  // A signal maps to 128 plus its number, so SIGKILL (9) gives 137; a normal exit gives its low
  // eight bits.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

}  // namespace kestro::os

namespace kestro::os {

// The only friend able to build the handle classes from a raw pid or descriptor; start_with_pipes
// uses it.
struct ChildAccess {
  static ChildProcess process(pid_t pid) { return ChildProcess(pid); }
  static ReadPipe pipe(int fd) { return ReadPipe(fd); }
  static WritePipe input(int fd) { return WritePipe(fd); }
};

Result<std::string> program_path() {
  std::string path(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  if (n < 0) return last_error();
  // readlink writes no terminating NUL, so its returned length trims the 4096-byte buffer.
  path.resize(static_cast<std::size_t>(n));
  return path;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : handle_(other.handle_) {
  other.handle_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  std::swap(handle_, other.handle_);
  return *this;
}

// Destruction neither kills nor waits, so a child never waited for stays unreaped.
ChildProcess::~ChildProcess() = default;

void ChildProcess::terminate() {
  // kill with a pid of 0 or below would signal a whole process group, so only positive handles are
  // signalled.
  if (handle_ > 0) ::kill(static_cast<pid_t>(handle_), SIGKILL);
}

void ChildProcess::wait() {
  if (handle_ <= 0) return;
  while (::waitpid(static_cast<pid_t>(handle_), nullptr, 0) < 0 && errno == EINTR) {
  }
  // The handle is cleared, so a later wait or terminate does nothing instead of acting on a pid
  // that may have been reused.
  handle_ = -1;
}

ReadPipe::ReadPipe(ReadPipe&& other) noexcept : handle_(other.handle_) {
  other.handle_ = -1;
}

ReadPipe& ReadPipe::operator=(ReadPipe&& other) noexcept {
  std::swap(handle_, other.handle_);
  return *this;
}

ReadPipe::~ReadPipe() {
  if (handle_ != -1) ::close(static_cast<int>(handle_));
}

Result<std::size_t> ReadPipe::read(char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(handle_), buffer, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_error();
    return static_cast<std::size_t>(n);
  }
}

WritePipe::WritePipe(WritePipe&& other) noexcept : handle_(other.handle_) {
  other.handle_ = -1;
}

WritePipe& WritePipe::operator=(WritePipe&& other) noexcept {
  std::swap(handle_, other.handle_);
  return *this;
}

WritePipe::~WritePipe() {
  if (handle_ != -1) ::close(static_cast<int>(handle_));
}

Result<void> WritePipe::write(std::string_view bytes) {
  while (!bytes.empty()) {
    // A socket, so that a reader that has gone is an error here and not SIGPIPE for the helper.
    const ssize_t n = ::send(static_cast<int>(handle_), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_error();
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<ChildWithPipes> start_with_pipes(
    const std::string& program, const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::string>>& extra_env, bool inherit_stderr) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return last_error();
  // On every early return, all four ends are closed by their UniqueFd owners.
  UniqueFd read_end(out[0]);
  UniqueFd write_end(out[1]);
  // The child's standard input: a socket pair rather than a pipe only for MSG_NOSIGNAL. Both ends
  // are close-on-exec, so that only the child's standard input (a copy made for it alone) and
  // this process ever hold them; the command started later gets neither.
  int in[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) return last_error();
  UniqueFd child_input(in[0]);
  UniqueFd input(in[1]);

  std::vector<std::string> env_entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    // An inherited entry is dropped when its name matches an extra_env name, and every extra pair
    // is then appended. With FOO=1 inherited and {FOO, 2} given, only FOO=2 reaches the child.
    const bool replaced = std::any_of(extra_env.begin(), extra_env.end(), [&](const auto& kv) {
      return text.starts_with(kv.first + "=");
    });
    if (!replaced) env_entries.emplace_back(text);
  }
  for (const auto& [name, value] : extra_env) env_entries.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& e : env_entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> all_args{program};
  all_args.insert(all_args.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all_args) argv.push_back(a.data());
  argv.push_back(nullptr);

  SpawnActions actions;
  ::posix_spawn_file_actions_adddup2(actions.get(), child_input.get(), STDIN_FILENO);
  ::posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), STDOUT_FILENO);
  // Without inherit_stderr, descriptor 2 is reopened on /dev/null in the child.
  if (!inherit_stderr) {
    ::posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = 0;
  if (const int rc =
          ::posix_spawn(&pid, program.c_str(), actions.get(), nullptr, argv.data(), envp.data());
      rc != 0) {
    // posix_spawn returns its error number rather than setting errno.
    return OsError{rc, std::strerror(rc)};
  }
  // The parent's ends are released only after a successful spawn. child_input and write_end still
  // close on return, so the child holds the only copies.
  const int output_fd = read_end.get();
  read_end.release();
  const int input_fd = input.get();
  input.release();
  return ChildWithPipes{ChildAccess::process(pid), ChildAccess::input(input_fd),
                        ChildAccess::pipe(output_fd)};
}

Result<std::size_t> read_stdin(char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_error();
    return static_cast<std::size_t>(n);
  }
}

namespace {

// Async-signal-safe: only poll, read and _exit. Bytes are dropped until the input would block;
// its end, or an error, ends the process.
void exit_if_stdin_ended(int) {
  // The handler can interrupt code that is about to read errno, so errno is restored on the way
  // out.
  const int saved = errno;
  for (;;) {
    pollfd input{STDIN_FILENO, POLLIN, 0};
    // A zero timeout means poll only reports and never waits. When nothing is readable, or poll
    // fails, the loop stops and the process carries on.
    if (::poll(&input, 1, 0) != 1) break;
    if ((input.revents & (POLLERR | POLLNVAL)) != 0) ::_exit(1);
    char buffer[512];
    // Pending bytes are discarded 512 at a time until the end is reached. A hung-up input reads as
    // 0 here, which also ends the process.
    if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) ::_exit(1);
  }
  errno = saved;
}

}  // namespace

// Signal-driven rather than a thread blocked on the input, whose start a run pays for on a busy
// machine. The end of a pipe and the close of a socket's peer both raise SIGIO.
Result<void> exit_when_stdin_ends() {
  struct sigaction action {};
  action.sa_handler = exit_if_stdin_ended;
  action.sa_flags = SA_RESTART;
  ::sigemptyset(&action.sa_mask);
  if (::sigaction(SIGIO, &action, nullptr) != 0) return last_error();
  // F_SETOWN sends standard input's SIGIO to this process, and O_ASYNC turns that signal on; both
  // are needed.
  const int flags = ::fcntl(STDIN_FILENO, F_GETFL);
  if (flags == -1 || ::fcntl(STDIN_FILENO, F_SETOWN, ::getpid()) == -1 ||
      ::fcntl(STDIN_FILENO, F_SETFL, flags | O_ASYNC) == -1) {
    return last_error();
  }
  // An end that came before the signal was armed raises none.
  exit_if_stdin_ended(SIGIO);
  return {};
}

namespace {

// Large enough that a busy tunnel moves a lot per call, small enough that many pipes stay under
// the per-user pipe quota.
constexpr int splice_pipe_size = 256 * 1024;

boost::system::error_code errno_code(int error) {
  return {error, boost::system::system_category()};
}

}  // namespace

std::optional<SplicePipe> SplicePipe::open() {
  int ends[2];
  // A failure to make the pipe, such as reaching the descriptor limit, gives nullopt.
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return std::nullopt;
  // A smaller pipe than asked for still works, only with more calls.
  (void)::fcntl(ends[1], F_SETPIPE_SZ, splice_pipe_size);
  return SplicePipe(ends[0], ends[1]);
}

SplicePipe::SplicePipe(SplicePipe&& other) noexcept
    : read_end_(std::exchange(other.read_end_, -1)),
      write_end_(std::exchange(other.write_end_, -1)),
      held_(std::exchange(other.held_, 0)) {}

SplicePipe& SplicePipe::operator=(SplicePipe&& other) noexcept {
  // The destructor call closes this object's own ends before it takes other's; self-assignment is
  // skipped.
  if (this != &other) {
    this->~SplicePipe();
    read_end_ = std::exchange(other.read_end_, -1);
    write_end_ = std::exchange(other.write_end_, -1);
    held_ = std::exchange(other.held_, 0);
  }
  return *this;
}

SplicePipe::~SplicePipe() {
  if (read_end_ >= 0) ::close(read_end_);
  if (write_end_ >= 0) ::close(write_end_);
}

// held_ counts the bytes sitting in the pipe. fill adds what moved in and drain subtracts what
// moved out, so drain never asks for more than the pipe holds. Would-block comes back as EAGAIN.
SplicePipe::Moved SplicePipe::fill(std::intptr_t socket, std::size_t size) {
  for (;;) {
    const ssize_t n = ::splice(static_cast<int>(socket), nullptr, write_end_, nullptr, size,
                               SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n >= 0) {
      held_ += static_cast<std::size_t>(n);
      return {{}, static_cast<std::size_t>(n)};
    }
    if (errno != EINTR) return {errno_code(errno), 0};
  }
}

SplicePipe::Moved SplicePipe::drain(std::intptr_t socket) {
  for (;;) {
    const ssize_t n = ::splice(read_end_, nullptr, static_cast<int>(socket), nullptr, held_,
                               SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n >= 0) {
      // After a partial drain, the rest stays counted in held_ for the next call.
      held_ -= static_cast<std::size_t>(n);
      return {{}, static_cast<std::size_t>(n)};
    }
    if (errno != EINTR) return {errno_code(errno), 0};
  }
}

void ignore_broken_pipe() {
  ::signal(SIGPIPE, SIG_IGN);
}

}  // namespace kestro::os
