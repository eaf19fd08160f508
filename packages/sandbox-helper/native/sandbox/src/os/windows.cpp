/*
 * Implements the Windows side of the os layer: files, paths, environment, time, hashing and child
 * processes, converting between the UTF-8 strings callers pass and the UTF-16 the wide Win32 calls
 * take. Each path goes through wide_path before any call, and a failed call becomes an OsError
 * through last_error, which must run before anything else can reset the thread's last error. Raw
 * handles are owned either by UniqueHandle or by the handle_ field of AppendFile, ChildProcess,
 * ReadPipe and WritePipe, whose destructors close them. run_command starts a command on this
 * process's own standard streams and waits for it. start_with_pipes instead starts a program on
 * two pipes and hands the caller this process's ends.
 */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

// These need windows.h first.
#include <bcrypt.h>
#include <knownfolders.h>
#include <shellapi.h>
#include <shlobj.h>

#include <algorithm>
#include <map>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "command_line.hpp"
#include "os/os.hpp"

namespace kestro::os {
namespace {

// What a Win32 call returns instead of a handle when it fails: the calls disagree.
enum class HandleFailure { Null, InvalidHandleValue };

// Owns a HANDLE, knowing which failure value its call uses.
template <HandleFailure Failure>
class UniqueHandle {
 public:
  // Takes ownership of whatever the call returned, including its failure value; valid() is then
  // false and the destructor closes nothing.
  explicit UniqueHandle(HANDLE h) : h_(h) {}
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() {
    if (valid()) ::CloseHandle(h_);
  }
  bool valid() const {
    return Failure == HandleFailure::Null ? h_ != nullptr : h_ != INVALID_HANDLE_VALUE;
  }
  HANDLE get() const { return h_; }
  // Drops ownership without closing by storing this type's failure value, so the caller must take
  // get() first and then owns the handle.
  void release() { h_ = Failure == HandleFailure::Null ? nullptr : INVALID_HANDLE_VALUE; }

 private:
  HANDLE h_;
};

using FileHandle = UniqueHandle<HandleFailure::InvalidHandleValue>;  // CreateFileW
using ProcessHandle = UniqueHandle<HandleFailure::Null>;             // CreateProcessW

// The deleters let std::unique_ptr free each Win32 allocation with the call that matches its
// allocator; using the wrong one would corrupt the heap.
struct EnvironmentStringsDeleter {
  void operator()(wchar_t* p) const { ::FreeEnvironmentStringsW(p); }
};

struct AlgorithmCloser {
  void operator()(void* h) const { ::BCryptCloseAlgorithmProvider(h, 0); }
};

struct HashDestroyer {
  void operator()(void* h) const { ::BCryptDestroyHash(h); }
};

struct CoTaskMemDeleter {
  void operator()(void* p) const { ::CoTaskMemFree(p); }
};

struct LocalFreeDeleter {
  void operator()(void* p) const { ::LocalFree(p); }
};

// Removes leading and trailing spaces, tabs, CR and LF, for example "  text\r\n" becomes "text";
// an empty or all-blank string gives "".
std::string trim_ascii_space(std::string s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

// UTF-16 to UTF-8; nullopt when the text holds an unpaired surrogate.
std::optional<std::string> to_utf8(std::wstring_view wide) {
  if (wide.empty()) return std::string();
  // The first call, with no output buffer, only measures the byte count, and the second fills a
  // string of that size; empty input is handled before this because a zero size would read as a
  // failure.
  const int size =
      ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(),
                            static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  if (size <= 0) return std::nullopt;
  std::string out(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), static_cast<int>(wide.size()),
                        out.data(), size, nullptr, nullptr);
  return out;
}

// UTF-8 to UTF-16; nullopt when the text is not valid UTF-8, never a silent U+FFFD.
std::optional<std::wstring> to_wide(std::string_view utf8) {
  if (utf8.empty()) return std::wstring();
  // Same two-pass measure-then-fill as to_utf8, in the other direction; MB_ERR_INVALID_CHARS makes
  // bad input return 0 instead of converting it.
  const int size = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                                         static_cast<int>(utf8.size()), nullptr, 0);
  if (size <= 0) return std::nullopt;
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                        out.data(), size);
  return out;
}

std::string system_message(DWORD code) {
  wchar_t* buffer = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the call allocates the text itself and stores its address
  // through &buffer, which is why that address is cast; the owner created next frees it with
  // LocalFree on every path.
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::unique_ptr<void, LocalFreeDeleter> owner(buffer);
  if (length == 0 || buffer == nullptr) {
    // The fallback shows the code as a signed 32-bit number, so codes with the top bit set print
    // as negative.
    return "Win32 error " + std::to_string(static_cast<std::int32_t>(code));
  }
  // Text that does not convert gives an empty message rather than an error.
  return trim_ascii_space(to_utf8(std::wstring_view(buffer, length)).value_or(""));
}

// Copies each UTF-16 unit into a wchar_t unchanged; this relies on wchar_t being 16 bits on
// Windows.
std::wstring from_utf16(std::u16string_view text) {
  return std::wstring(text.begin(), text.end());
}

// Reads the code before system_message runs, since FormatMessageW can overwrite the thread's last
// error.
OsError last_error() {
  const DWORD code = ::GetLastError();
  return OsError{static_cast<std::int64_t>(code), system_message(code)};
}

// A path as the wide calls take it; nullopt when it holds a NUL (every call would read it only up
// to the NUL, which names another file) or is not valid UTF-8.
std::optional<std::wstring> wide_path(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::nullopt;
  return to_wide(path);
}

// Reports a path that wide_path rejected as ERROR_INVALID_NAME with its system text.
OsError invalid_path() {
  return OsError{ERROR_INVALID_NAME, system_message(ERROR_INVALID_NAME)};
}

// A log is a file on disk, or unavailable: a pipe or a device never takes one.
HANDLE open_log(const std::string& path) {
  const auto wide = wide_path(path);
  if (!wide) {
    ::SetLastError(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  // FILE_APPEND_DATA without FILE_WRITE_DATA makes every write land at the end of the file.
  // OPEN_ALWAYS creates a missing file, and the share flags let other processes read, write,
  // delete or rename it while it is open.
  const HANDLE h = ::CreateFileW(wide->c_str(), FILE_APPEND_DATA,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  // A pipe or device name opens successfully, so the type is checked afterwards and the handle
  // closed if it is not a disk file.
  if (h != INVALID_HANDLE_VALUE && ::GetFileType(h) != FILE_TYPE_DISK) {
    ::CloseHandle(h);
    ::SetLastError(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  return h;
}

// Loops until every byte is taken, because WriteFile may accept fewer than asked. It stops
// silently on an error or a zero-byte write, which would otherwise loop forever, and a missing
// standard handle drops the text.
void write_all(DWORD which, std::string_view text) {
  const HANDLE h = ::GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  while (!text.empty()) {
    DWORD written = 0;
    if (!::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
        written == 0) {
      return;
    }
    text.remove_prefix(written);
  }
}

}  // namespace

// Ignores argc and argv and re-parses the process's UTF-16 command line instead; the parsed array
// is one LocalAlloc block freed by owner. If any argument fails to convert, the whole list fails.
std::optional<std::vector<std::string>> arguments(int, char**) {
  int count = 0;
  std::unique_ptr<void, LocalFreeDeleter> owner;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  owner.reset(wide);
  if (wide == nullptr) return std::nullopt;
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    auto arg = to_utf8(wide[i]);
    if (!arg) return std::nullopt;
    args.push_back(std::move(*arg));
  }
  return args;
}

// Opens an existing file with all share modes and reads it in 16 KiB chunks until ReadFile reports
// zero bytes. The size is only a reservation hint, so a file that grows or shrinks meanwhile is
// still read to its actual end.
Result<std::string> read_file(const std::string& path) {
  const auto wide = wide_path(path);
  if (!wide) return invalid_path();
  FileHandle file(::CreateFileW(wide->c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return last_error();
  std::string content;
  // Room for the whole file up front: a string that grows by doubling copies itself, which
  // briefly takes up to twice the file's size.
  LARGE_INTEGER size{};
  // A failed size query or an empty file skips the reservation and just appends.
  if (::GetFileSizeEx(file.get(), &size) && size.QuadPart > 0) {
    content.reserve(static_cast<std::size_t>(size.QuadPart));
  }
  char buffer[16384];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr)) return last_error();
    if (n == 0) return content;
    content.append(buffer, n);
  }
}

void write_stdout(std::string_view text) {
  write_all(STD_OUTPUT_HANDLE, text);
}
void write_stderr(std::string_view text) {
  write_all(STD_ERROR_HANDLE, text);
}

// ExitProcess does not return.
void exit_process(std::uint32_t status) {
  ::ExitProcess(status);
}

// The block holds NUL-terminated "name=value" entries and ends with an empty one, so the loop
// stops at a NUL where an entry would start. Entries that do not convert to UTF-8 are skipped
// without notice.
std::vector<std::string> environment_entries() {
  std::vector<std::string> entries;
  const std::unique_ptr<wchar_t, EnvironmentStringsDeleter> block(::GetEnvironmentStringsW());
  if (!block) return entries;
  for (const wchar_t* p = block.get(); *p != L'\0';) {
    const std::wstring_view entry(p);
    if (auto text = to_utf8(entry)) entries.push_back(std::move(*text));
    p += entry.size() + 1;
  }
  return entries;
}

// owner frees whatever the call stored in path, including on failure, so the early return does not
// leak.
std::optional<std::string> profile_dir() {
  wchar_t* path = nullptr;
  const HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &path);
  const std::unique_ptr<wchar_t, CoTaskMemDeleter> owner(path);
  if (hr != S_OK || path == nullptr) return std::nullopt;
  return to_utf8(path);
}

// Any failure to read attributes, including a rejected path, a missing file or denied access,
// reads as false.
bool is_directory(const std::string& path) {
  const auto wide = wide_path(path);
  if (!wide) return false;
  const DWORD attributes = ::GetFileAttributesW(wide->c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool exists(const std::string& path) {
  const auto wide = wide_path(path);
  return wide && ::GetFileAttributesW(wide->c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Creates parents first by recursing on the text before the last slash. Recursion stops at a root,
// meaning a slash at index 0 or right after a drive colon. Example "C:\a\b": the slash is at index
// 4 and path[3] is 'a', so it recurses on "C:\a"; there the slash is at 2 and path[1] is ':', so
// "C:\a" is created, then "C:\a\b".
Result<void> create_directories(const std::string& path) {
  const auto wide = wide_path(path);
  if (!wide) return invalid_path();
  if (is_directory(path)) return {};
  const std::size_t slash = path.find_last_of("\\/");
  if (slash != std::string::npos && slash > 0 && path[slash - 1] != ':') {
    if (auto parent = create_directories(path.substr(0, slash)); !parent) return parent;
  }
  if (!::CreateDirectoryW(wide->c_str(), nullptr)) {
    const OsError error = last_error();
    // A failed create still succeeds if the directory exists now, for example when another process
    // made it in between.
    if (!is_directory(path)) return error;
  }
  return {};
}

// The bool is ignored. CREATE_ALWAYS replaces and truncates an existing file, and the loop writes
// the rest until the content is used up.
Result<void> write_new_file(const std::string& path, std::string_view content, bool) {
  const auto wide = wide_path(path);
  if (!wide) return invalid_path();
  FileHandle file(::CreateFileW(wide->c_str(), GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return last_error();
  while (!content.empty()) {
    DWORD written = 0;
    if (!::WriteFile(file.get(), content.data(), static_cast<DWORD>(content.size()), &written,
                     nullptr)) {
      return last_error();
    }
    content.remove_prefix(written);
  }
  return {};
}

Result<void> remove_file(const std::string& path) {
  const auto wide = wide_path(path);
  if (!wide) return invalid_path();
  if (!::DeleteFileW(wide->c_str())) return last_error();
  return {};
}

// Opens, writes and closes on each call, returning false on any failure or short write.
bool append_to_file(const std::string& path, std::string_view bytes) {
  FileHandle file(open_log(path));
  if (!file.valid()) return false;
  // One write: with append access the whole line lands at the end in one piece.
  DWORD written = 0;
  return ::WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                     nullptr) &&
         written == bytes.size();
}

// Stores the handle as an integer and uses INVALID_HANDLE_VALUE as its empty marker; last_error
// works here because open_log sets the error on its own rejections too.
Result<AppendFile> AppendFile::open(const std::string& path) {
  const HANDLE h = open_log(path);
  if (h == INVALID_HANDLE_VALUE) return last_error();
  return AppendFile(reinterpret_cast<std::intptr_t>(h));
}

// The source gets the empty marker so its destructor closes nothing.
AppendFile::AppendFile(AppendFile&& other) noexcept : handle_(other.handle_) {
  other.handle_ = reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE);
}

// Swapping hands this object's old handle to other, which closes it when it is destroyed.
AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  std::swap(handle_, other.handle_);
  return *this;
}

AppendFile::~AppendFile() {
  const HANDLE h = reinterpret_cast<HANDLE>(handle_);
  if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
}

// A single WriteFile call, true only if every byte was written.
bool AppendFile::write(std::string_view bytes) {
  DWORD written = 0;
  return ::WriteFile(reinterpret_cast<HANDLE>(handle_), bytes.data(),
                     static_cast<DWORD>(bytes.size()), &written, nullptr) &&
         written == bytes.size();
}

std::uint32_t current_pid() {
  return ::GetCurrentProcessId();
}

UnixTime now() {
  FILETIME ft{};
  ::GetSystemTimePreciseAsFileTime(&ft);
  // 100-nanosecond intervals since 1601-01-01.
  const std::int64_t ticks =
      static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) |
                                ft.dwLowDateTime) -
      116444736000000000LL;
  // Floors rather than truncating, so the nanosecond part stays non-negative. Example: ticks
  // -15000000 gives seconds -1 and rest -5000000, adjusted to -2 s plus 500000000 ns, which is
  // -1.5 s.
  std::int64_t seconds = ticks / 10000000;
  std::int64_t rest = ticks % 10000000;
  if (rest < 0) {
    rest += 10000000;
    --seconds;
  }
  return UnixTime{seconds, static_cast<std::uint32_t>(rest * 100)};
}

// If the provider or the hash object cannot be created, the zero-filled array is returned.
// hash_owner is declared after algorithm_owner so the hash is destroyed before its provider is
// closed.
std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
  std::array<std::uint8_t, 32> digest{};
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  if (::BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0) {
    return digest;
  }
  const std::unique_ptr<void, AlgorithmCloser> algorithm_owner(algorithm);
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (::BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) != 0) return digest;
  const std::unique_ptr<void, HashDestroyer> hash_owner(hash);
  ::BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())),
                   static_cast<ULONG>(bytes.size()), 0);
  ::BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0);
  return digest;
}

// Builds the command line and a UTF-16 environment block, marks the three standard handles
// inheritable, starts the command with inheritance on, waits with no timeout and returns its exit
// code.
boost::system::result<std::int32_t, LaunchError> run_command(
    const std::vector<std::string>& command, const Environment& env, const std::string& cwd) {
  // Failures before the start carry only "call failed: code", with an empty second field; a failed
  // CreateProcessW instead fills that field with the cwd, command line and block length.
  const auto fail = [](std::string_view call, DWORD code) {
    return LaunchError{std::string(call) + " failed: " + std::to_string(code), {}};
  };
  const auto wide_cwd = wide_path(cwd);
  if (!wide_cwd) return fail("CreateProcessW", ERROR_INVALID_NAME);
  const std::string command_line = build_command_line(command);
  // CREATE_UNICODE_ENVIRONMENT below tells CreateProcessW to read this block as UTF-16.
  const std::wstring env_block = from_utf16(build_environment_block(env));
  auto wide_command_line = to_wide(command_line);
  if (!wide_command_line) return fail("CreateProcessW", ERROR_NO_UNICODE_TRANSLATION);

  for (const DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    const HANDLE h = ::GetStdHandle(which);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return fail("GetStdHandle", ::GetLastError());
    // The command gets the helper's own console and streams, so they must be inheritable.
    if (!::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
      return fail("SetHandleInformation", ::GetLastError());
    }
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);

  PROCESS_INFORMATION info{};
  // With no application name, the program is taken from the first token of the command line.
  // CreateProcessW may write into that buffer, which is why it gets a mutable data() pointer
  // rather than c_str().
  if (!::CreateProcessW(nullptr, wide_command_line->data(), nullptr, nullptr, TRUE,
                        CREATE_UNICODE_ENVIRONMENT, const_cast<wchar_t*>(env_block.c_str()),
                        wide_cwd->c_str(), &startup, &info)) {
    const DWORD code = ::GetLastError();
    const std::string signed_code = std::to_string(static_cast<std::int32_t>(code));
    return LaunchError{"CreateProcessW failed: " + signed_code,
                       "CreateProcessW failed: " + signed_code + " (" + system_message(code) +
                           ") | cwd=" + cwd + " | cmd=" + command_line +
                           " | env_u16_len=" + std::to_string(env_block.size()) +
                           " | si_flags=" + std::to_string(startup.dwFlags)};
  }
  // Declared in this order so that the thread handle is closed before the process handle.
  const ProcessHandle process(info.hProcess);
  const ProcessHandle thread(info.hThread);
  if (::WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0) {
    return fail("WaitForSingleObject", ::GetLastError());
  }
  DWORD exit_code = 0;
  if (!::GetExitCodeProcess(process.get(), &exit_code)) {
    return fail("GetExitCodeProcess", ::GetLastError());
  }
  // Exit codes above INT32_MAX come out negative.
  return static_cast<std::int32_t>(exit_code);
}

// Clears the last error first so that a zero result means "not set" only when the error is
// ERROR_ENVVAR_NOT_FOUND; any other zero result reads as an empty value.
std::optional<std::string> get_env(std::string_view name) {
  const auto wide_name = to_wide(name);
  if (!wide_name) return std::nullopt;
  ::SetLastError(ERROR_SUCCESS);
  DWORD size = ::GetEnvironmentVariableW(wide_name->c_str(), nullptr, 0);
  if (size == 0) {
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  // The first call counts the terminating NUL and the second returns the length without it, so the
  // resize drops the NUL.
  std::wstring value(size, L'\0');
  size = ::GetEnvironmentVariableW(wide_name->c_str(), value.data(), size);
  value.resize(size);
  return to_utf8(value);
}

}  // namespace kestro::os

namespace kestro::os {

// Wraps raw handles as the integer-handled ChildProcess, ReadPipe and WritePipe, which then own
// them.
struct ChildAccess {
  static ChildProcess process(HANDLE h) { return ChildProcess(reinterpret_cast<std::intptr_t>(h)); }
  static ReadPipe pipe(HANDLE h) { return ReadPipe(reinterpret_cast<std::intptr_t>(h)); }
  static WritePipe input(HANDLE h) { return WritePipe(reinterpret_cast<std::intptr_t>(h)); }
};

Result<std::string> program_path() {
  // 32768 wide characters covers the longest extended path; a result equal to the buffer size
  // means the name was cut off and is treated as an error.
  std::wstring path(32768, L'\0');
  const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  if (n == 0 || n >= path.size()) return last_error();
  path.resize(n);
  auto utf8 = to_utf8(path);
  if (!utf8) return OsError{ERROR_NO_UNICODE_TRANSLATION, "invalid Unicode in the program path"};
  return std::move(*utf8);
}

// Zero is the empty marker for ChildProcess and both pipes, unlike AppendFile's
// INVALID_HANDLE_VALUE; the moved-from object then closes nothing.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept : handle_(other.handle_) {
  other.handle_ = 0;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  std::swap(handle_, other.handle_);
  return *this;
}

ChildProcess::~ChildProcess() {
  if (handle_ != 0) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

// Forces exit code 1. terminate and wait do nothing on an empty object, and wait blocks until the
// process ends.
void ChildProcess::terminate() {
  if (handle_ != 0) ::TerminateProcess(reinterpret_cast<HANDLE>(handle_), 1);
}

void ChildProcess::wait() {
  if (handle_ != 0) ::WaitForSingleObject(reinterpret_cast<HANDLE>(handle_), INFINITE);
}

ReadPipe::ReadPipe(ReadPipe&& other) noexcept : handle_(other.handle_) {
  other.handle_ = 0;
}

ReadPipe& ReadPipe::operator=(ReadPipe&& other) noexcept {
  std::swap(handle_, other.handle_);
  return *this;
}

ReadPipe::~ReadPipe() {
  if (handle_ != 0) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

// One ReadFile call, which may return fewer bytes than asked; 0 means the stream has ended.
Result<std::size_t> ReadPipe::read(char* buffer, std::size_t size) {
  DWORD n = 0;
  if (!::ReadFile(reinterpret_cast<HANDLE>(handle_), buffer, static_cast<DWORD>(size), &n,
                  nullptr)) {
    // The writer has gone: the end of the stream.
    if (::GetLastError() == ERROR_BROKEN_PIPE) return std::size_t{0};
    return last_error();
  }
  return static_cast<std::size_t>(n);
}

WritePipe::WritePipe(WritePipe&& other) noexcept : handle_(other.handle_) {
  other.handle_ = 0;
}

WritePipe& WritePipe::operator=(WritePipe&& other) noexcept {
  std::swap(handle_, other.handle_);
  return *this;
}

WritePipe::~WritePipe() {
  if (handle_ != 0) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

Result<void> WritePipe::write(std::string_view bytes) {
  while (!bytes.empty()) {
    // Writes at most 1 << 20 = 1048576 bytes per call and loops over the rest.
    const DWORD size = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 20));
    DWORD written = 0;
    if (!::WriteFile(reinterpret_cast<HANDLE>(handle_), bytes.data(), size, &written, nullptr)) {
      return last_error();
    }
    bytes.remove_prefix(written);
  }
  return {};
}

// Makes one pipe for the child's output and one for its input, each with only the child's end
// inheritable. Standard error goes to NUL unless inherit_stderr is set. The environment is this
// process's own plus extra_env, which overrides it. This process's copies of the child's ends
// close when the handles here go out of scope, so a later read sees the end of the stream once the
// child exits.
Result<ChildWithPipes> start_with_pipes(
    const std::string& program, const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::string>>& extra_env, bool inherit_stderr) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_raw = nullptr;
  HANDLE write_raw = nullptr;
  if (!::CreatePipe(&read_raw, &write_raw, &inheritable, 0)) return last_error();
  ProcessHandle read_end(read_raw);
  // ProcessHandle is used because CreatePipe signals nothing through INVALID_HANDLE_VALUE; null is
  // the empty value here.
  const ProcessHandle write_end(write_raw);
  // Only the write end goes to the child.
  ::SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0);
  // The child's standard input. This process's end is never inheritable, not even for a moment:
  // the command, started later with inheritance on, must not get a copy that keeps it open.
  HANDLE input_read_raw = nullptr;
  HANDLE input_write_raw = nullptr;
  if (!::CreatePipe(&input_read_raw, &input_write_raw, nullptr, 0)) return last_error();
  const ProcessHandle child_input(input_read_raw);
  ProcessHandle input(input_write_raw);
  if (!::SetHandleInformation(child_input.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
    return last_error();
  }

  // Opened with the inheritable attributes so the child can get it as its error stream.
  const FileHandle null_err(::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                          &inheritable, OPEN_EXISTING, 0, nullptr));
  HANDLE err = null_err.get();
  if (inherit_stderr) {
    err = ::GetStdHandle(STD_ERROR_HANDLE);
    ::SetHandleInformation(err, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  }

  std::map<std::string, std::string> env;
  for (const std::string& entry : environment_entries()) {
    // Searching from index 1 keeps names that themselves start with '=' intact; the map sorts
    // names, and a repeated name keeps its last value.
    const std::size_t equals = entry.find('=', 1);
    if (equals != std::string::npos) env[entry.substr(0, equals)] = entry.substr(equals + 1);
  }
  for (const auto& [name, value] : extra_env) env[name] = value;
  const std::wstring env_block = from_utf16(build_environment_block(env));
  std::vector<std::string> command{program};
  command.insert(command.end(), args.begin(), args.end());
  auto command_line = to_wide(build_command_line(command));
  const auto wide_program = to_wide(program);
  if (!command_line || !wide_program) {
    return OsError{ERROR_NO_UNICODE_TRANSLATION, system_message(ERROR_NO_UNICODE_TRANSLATION)};
  }

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = child_input.get();
  startup.hStdOutput = write_end.get();
  startup.hStdError = err;
  PROCESS_INFORMATION info{};
  // The program is passed as the application name, so it is used as given. A null directory makes
  // the child start in this process's current directory.
  if (!::CreateProcessW(wide_program->c_str(), command_line->data(), nullptr, nullptr, TRUE,
                        CREATE_UNICODE_ENVIRONMENT, const_cast<wchar_t*>(env_block.c_str()),
                        nullptr, &startup, &info)) {
    return last_error();
  }
  ::CloseHandle(info.hThread);
  HANDLE read_handle = read_end.get();
  // Released so the destructors do not close the ends handed to the caller, who now owns them
  // through ReadPipe and WritePipe.
  read_end.release();
  HANDLE input_handle = input.get();
  input.release();
  return ChildWithPipes{ChildAccess::process(info.hProcess), ChildAccess::input(input_handle),
                        ChildAccess::pipe(read_handle)};
}

// A single read of up to size bytes; a broken pipe also reads as the end of input.
Result<std::size_t> read_stdin(char* buffer, std::size_t size) {
  const HANDLE h = ::GetStdHandle(STD_INPUT_HANDLE);
  // No standard input at all reads as one that has ended.
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return std::size_t{0};
  DWORD n = 0;
  if (!::ReadFile(h, buffer, static_cast<DWORD>(size), &n, nullptr)) {
    if (::GetLastError() == ERROR_BROKEN_PIPE) return std::size_t{0};
    return last_error();
  }
  return static_cast<std::size_t>(n);
}

// Starts a detached thread that reads and discards standard input and ends the whole process with
// code 1 once input ends or fails. Constructing std::thread throws std::system_error when no
// thread can be started, and that is returned as an OsError.
Result<void> exit_when_stdin_ends() {
  try {
    std::thread([] {
      char buffer[512];
      for (;;) {
        const auto n = read_stdin(buffer, sizeof buffer);
        // Not ExitProcess: the other threads stop wherever they are, and detaching DLLs under
        // them can hang.
        if (!n || *n == 0) ::TerminateProcess(::GetCurrentProcess(), 1);
      }
    }).detach();
  } catch (const std::system_error& e) {
    return OsError{e.code().value(), e.code().message()};
  }
  return {};
}

// Windows has no splice: relays copy through buffers.
std::optional<SplicePipe> SplicePipe::open() {
  return std::nullopt;
}

// Moving leaves the source at -1, -1 and 0; on Windows nothing is ever opened, so the destructor
// stays default.
SplicePipe::SplicePipe(SplicePipe&& other) noexcept
    : read_end_(std::exchange(other.read_end_, -1)),
      write_end_(std::exchange(other.write_end_, -1)),
      held_(std::exchange(other.held_, 0)) {}

SplicePipe& SplicePipe::operator=(SplicePipe&& other) noexcept {
  read_end_ = std::exchange(other.read_end_, -1);
  write_end_ = std::exchange(other.write_end_, -1);
  held_ = std::exchange(other.held_, 0);
  return *this;
}

SplicePipe::~SplicePipe() = default;

// fill and drain always report not_supported with zero bytes moved.
SplicePipe::Moved SplicePipe::fill(std::intptr_t, std::size_t) {
  return {make_error_code(boost::system::errc::not_supported), 0};
}

SplicePipe::Moved SplicePipe::drain(std::intptr_t) {
  return {make_error_code(boost::system::errc::not_supported), 0};
}

// Winsock reports a broken connection as an error; there is no signal to ignore.
void ignore_broken_pipe() {}

}  // namespace kestro::os
