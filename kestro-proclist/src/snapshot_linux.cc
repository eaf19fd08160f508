// The process table from /proc: one pass reads each process's stat line, which holds its parent,
// its name (comm) and its CPU time and resident set.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <memory>
#include <string_view>

#include "scan.hpp"

namespace kestro::proclist {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Reads a /proc file relative to an open /proc (no path walk from the root each time).
std::optional<std::string> read_small_file(int dir, const char* path) {
  const int fd = ::openat(dir, path, O_RDONLY | O_CLOEXEC);
  if (fd == -1) return std::nullopt;
  char buffer[1024];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
}

// "pid (comm) state ppid ... utime stime ... rss ...": comm may hold spaces and parentheses,
// so the fields are counted from the last ")".
std::optional<ProcessEntry> parse_stat(std::uint32_t pid, const std::string& stat) {
  const std::size_t open = stat.find('(');
  const std::size_t close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ProcessEntry entry;
  entry.pid = pid;
  entry.name = stat.substr(open + 1, close - open - 1);
  // Fields after ")", numbered from 3 (state).
  std::uint64_t fields[25] = {};
  const char* p = stat.data() + close + 2;
  const char* end = stat.data() + stat.size();
  for (int field = 3; field <= 24 && p < end; ++field) {
    const char* space = std::find(p, end, ' ');
    if (field > 3) std::from_chars(p, space, fields[field]);
    p = space + 1;
  }
  static const long ticks = ::sysconf(_SC_CLK_TCK);
  static const long page = ::sysconf(_SC_PAGESIZE);
  entry.ppid = static_cast<std::uint32_t>(fields[4]);
  const std::uint64_t cpu_ticks = fields[14] + fields[15];
  entry.usage = Usage{cpu_ticks * 1000 / static_cast<std::uint64_t>(ticks),
                      (fields[24] * static_cast<std::uint64_t>(page)) >> 20};
  return entry;
}

// /proc/<id> answers for a thread id too, with its whole process's figures, though listing /proc
// shows only processes. An id is a process id when it leads its thread group.
bool is_process_id(std::uint32_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%u/status", pid);
  // Tgid is among the first lines, well inside what one read returns.
  const auto status = read_small_file(AT_FDCWD, path);
  if (!status) return false;
  constexpr std::string_view key = "\nTgid:";
  const std::size_t at = status->find(key);
  if (at == std::string::npos) return false;
  const char* p = status->data() + at + key.size();
  const char* end = status->data() + status->size();
  while (p < end && (*p == ' ' || *p == '\t')) ++p;
  std::uint32_t tgid = 0;
  return std::from_chars(p, end, tgid).ec == std::errc() && tgid == pid;
}

}  // namespace

std::optional<std::vector<ProcessEntry>> take_process_table() {
  const std::unique_ptr<DIR, DirCloser> proc(::opendir("/proc"));
  if (!proc) return std::nullopt;
  std::vector<ProcessEntry> entries;
  entries.reserve(512);
  const int dir = ::dirfd(proc.get());
  char path[32];
  while (const dirent* d = ::readdir(proc.get())) {
    std::uint32_t pid = 0;
    const char* name = d->d_name;
    const char* name_end = name + std::char_traits<char>::length(name);
    if (std::from_chars(name, name_end, pid).ptr != name_end || pid == 0) continue;
    std::snprintf(path, sizeof path, "%u/stat", pid);
    // A process whose entry cannot be read (it just ended) is left out.
    const auto stat = read_small_file(dir, path);
    if (!stat) continue;
    if (auto entry = parse_stat(pid, *stat)) entries.push_back(std::move(*entry));
  }
  return entries;
}

std::optional<Usage> read_usage(std::uint32_t pid) {
  if (!is_process_id(pid)) return std::nullopt;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
  const auto stat = read_small_file(AT_FDCWD, path);
  if (!stat) return std::nullopt;
  const auto entry = parse_stat(pid, *stat);
  if (!entry) return std::nullopt;
  return entry->usage;
}

std::uint32_t current_process_id() {
  return static_cast<std::uint32_t>(::getpid());
}

}  // namespace kestro::proclist
