#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <shellapi.h>
#include <windows.h>

#include <memory>

#include "os/os.hpp"

namespace kestro::os {
namespace {

// Owns a HANDLE. Win32 calls disagree on their failure value (NULL or INVALID_HANDLE_VALUE),
// so each owner is told which one its call uses.
template <HANDLE (*Invalid)()>
class UniqueHandle {
 public:
  explicit UniqueHandle(HANDLE h) : h_(h) {}
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() {
    if (valid()) ::CloseHandle(h_);
  }
  bool valid() const { return h_ != Invalid() && h_ != nullptr; }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

HANDLE invalid_handle_value() {
  return INVALID_HANDLE_VALUE;
}
using FileHandle = UniqueHandle<invalid_handle_value>;

struct LocalFreeDeleter {
  void operator()(void* p) const { ::LocalFree(p); }
};

std::string trim_ascii_space(std::string s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

// UTF-16 to UTF-8; nullopt when the text holds an unpaired surrogate.
std::optional<std::string> to_utf8(std::wstring_view wide) {
  if (wide.empty()) return std::string();
  const int size =
      ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(),
                            static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  if (size <= 0) return std::nullopt;
  std::string out(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), static_cast<int>(wide.size()),
                        out.data(), size, nullptr, nullptr);
  return out;
}

std::wstring to_wide(std::string_view utf8) {
  if (utf8.empty()) return std::wstring();
  const int size =
      ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), size);
  return out;
}

std::string system_message(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::unique_ptr<void, LocalFreeDeleter> owner(buffer);
  if (length == 0 || buffer == nullptr) {
    return "Win32 error " + std::to_string(static_cast<std::int32_t>(code));
  }
  return trim_ascii_space(to_utf8(std::wstring_view(buffer, length)).value_or(""));
}

OsError last_error() {
  const DWORD code = ::GetLastError();
  return OsError{static_cast<std::int64_t>(code), system_message(code)};
}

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

Result<std::string> read_file(const std::string& path) {
  FileHandle file(::CreateFileW(to_wide(path).c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return last_error();
  std::string content;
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

void exit_process(std::uint32_t status) {
  ::ExitProcess(status);
}

std::optional<std::string> get_env(std::string_view name) {
  const std::wstring wide_name = to_wide(name);
  ::SetLastError(ERROR_SUCCESS);
  DWORD size = ::GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (size == 0) {
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(size, L'\0');
  size = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), size);
  value.resize(size);
  return to_utf8(value);
}

}  // namespace kestro::os
