// The process table from a Toolhelp snapshot; usage from the process itself, opened with the
// limited query right.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

// These need windows.h first.
#include <psapi.h>
#include <tlhelp32.h>

#include "scan.hpp"

namespace kestro::proclist {
namespace {

// Owns a HANDLE, knowing its call's failure value: CreateToolhelp32Snapshot fails with
// INVALID_HANDLE_VALUE, OpenProcess with NULL.
template <bool NullOnFailure>
class UniqueHandle {
 public:
  explicit UniqueHandle(HANDLE h) : h_(h) {}
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() {
    if (valid()) ::CloseHandle(h_);
  }
  bool valid() const { return NullOnFailure ? h_ != nullptr : h_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

using SnapshotHandle = UniqueHandle<false>;
using ProcessHandle = UniqueHandle<true>;

std::string to_utf8(const wchar_t* wide) {
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return std::string();
  std::string out(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, out.data(), size, nullptr, nullptr);
  out.resize(static_cast<std::size_t>(size - 1));
  return out;
}

std::uint64_t ticks(const FILETIME& t) {
  return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

}  // namespace

std::optional<std::vector<ProcessEntry>> take_process_table() {
  const SnapshotHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.valid()) return std::nullopt;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  if (!::Process32FirstW(snapshot.get(), &entry)) return std::nullopt;
  std::vector<ProcessEntry> entries;
  do {
    if (entry.th32ProcessID == 0) continue;
    entries.push_back(
        {entry.th32ProcessID, entry.th32ParentProcessID, to_utf8(entry.szExeFile), 0});
  } while (::Process32NextW(snapshot.get(), &entry));
  return entries;
}

// The table holds no usage here: each process is opened.
std::optional<Usage> read_usage(std::uint32_t pid, const ProcessEntry* /*entry*/) {
  const ProcessHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.valid()) return std::nullopt;
  Usage usage;
  FILETIME created{}, exited{}, kernel{}, user{};
  if (::GetProcessTimes(process.get(), &created, &exited, &kernel, &user)) {
    usage.cpu_ms = (ticks(kernel) + ticks(user)) / 10000;
  }
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (::K32GetProcessMemoryInfo(process.get(), &counters, sizeof counters)) {
    usage.memory_mb = static_cast<std::uint64_t>(counters.WorkingSetSize) >> 20;
  }
  return usage;
}

// Toolhelp lists no process's children on their own: every scan reads the whole table.
std::optional<std::vector<ProcessRecord>> scan_from_roots(std::span<const std::uint32_t>) {
  return std::nullopt;
}

std::uint32_t current_process_id() {
  return ::GetCurrentProcessId();
}

}  // namespace kestro::proclist
