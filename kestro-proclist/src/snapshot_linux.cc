// The process table from /proc: one pass reads each process's stat line, which holds its parent,
// its name (comm) and its CPU time; the resident set comes from statm, read only for the
// processes a scan reports.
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

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (valid()) ::close(fd_);
  }
  bool valid() const { return fd_ != -1; }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The head of a small file, read at once; with an open /proc as dir there is no path walk from
// the root each time.
std::optional<std::string> read_small_file(int dir, const char* path) {
  const FileDescriptor file(::openat(dir, path, O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return std::nullopt;
  char buffer[1024];
  const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
  if (n <= 0) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
}

// One file of a process: relative to an open /proc, or with AT_FDCWD from the root.
std::optional<std::string> read_process_file(int proc, std::uint32_t pid, const char* file) {
  char path[64];
  std::snprintf(path, sizeof path, proc == AT_FDCWD ? "/proc/%u/%s" : "%u/%s", pid, file);
  return read_small_file(proc, path);
}

// "pid (comm) state ppid ... utime stime ...": comm may hold spaces and parentheses, so the
// fields are counted from the last ")".
std::optional<ProcessEntry> parse_stat(std::uint32_t pid, const std::string& stat) {
  const std::size_t open = stat.find('(');
  const std::size_t close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ProcessEntry entry;
  entry.pid = pid;
  entry.name = stat.substr(open + 1, close - open - 1);
  // Fields after ")", numbered from 3 (state).
  std::uint64_t fields[16] = {};
  const char* p = stat.data() + close + 2;
  const char* end = stat.data() + stat.size();
  for (int field = 3; field <= 15 && p < end; ++field) {
    const char* space = std::find(p, end, ' ');
    if (field > 3) std::from_chars(p, space, fields[field]);
    p = space + 1;
  }
  static const long ticks = ::sysconf(_SC_CLK_TCK);
  entry.ppid = static_cast<std::uint32_t>(fields[4]);
  const std::uint64_t cpu_ticks = fields[14] + fields[15];
  entry.cpu_ms = cpu_ticks * 1000 / static_cast<std::uint64_t>(ticks);
  return entry;
}

// "size resident shared ...", in pages. The rss field of stat is not used: the kernel keeps it
// as a per-CPU approximation that runs low, where statm's resident pages are the exact figure
// that status shows as VmRSS.
std::optional<std::uint64_t> resident_mib(const std::string& statm) {
  const char* p = statm.data();
  const char* end = p + statm.size();
  p = std::find(p, end, ' ');
  std::uint64_t pages = 0;
  if (p == end || std::from_chars(p + 1, end, pages).ec != std::errc()) return std::nullopt;
  static const long page = ::sysconf(_SC_PAGESIZE);
  return (pages * static_cast<std::uint64_t>(page)) >> 20;
}

// /proc/<id> answers for a thread id too, with its whole process's figures, though listing /proc
// shows only processes. An id is a process id when it leads its thread group.
bool is_process_id(std::uint32_t pid) {
  // Tgid is among the first lines, well inside what one read returns.
  const auto status = read_process_file(AT_FDCWD, pid, "status");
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
  while (const dirent* d = ::readdir(proc.get())) {
    std::uint32_t pid = 0;
    const char* name = d->d_name;
    const char* name_end = name + std::char_traits<char>::length(name);
    if (std::from_chars(name, name_end, pid).ptr != name_end || pid == 0) continue;
    // Listing /proc shows processes only, never their other threads. A process whose stat
    // line cannot be read (it just ended) is left out.
    const auto stat = read_process_file(dir, pid, "stat");
    if (!stat) continue;
    if (auto entry = parse_stat(pid, *stat)) entries.push_back(std::move(*entry));
  }
  return entries;
}

std::optional<Usage> read_usage(std::uint32_t pid, const ProcessEntry* entry) {
  std::optional<ProcessEntry> outside_table;
  if (entry == nullptr) {
    if (!is_process_id(pid)) return std::nullopt;
    const auto stat = read_process_file(AT_FDCWD, pid, "stat");
    if (stat) outside_table = parse_stat(pid, *stat);
    if (!outside_table) return std::nullopt;
    entry = &*outside_table;
  }
  // A process whose statm cannot be read has ended since the table was taken.
  const auto statm = read_process_file(AT_FDCWD, pid, "statm");
  if (!statm) return std::nullopt;
  return Usage{entry->cpu_ms, resident_mib(*statm).value_or(0)};
}

std::uint32_t current_process_id() {
  return static_cast<std::uint32_t>(::getpid());
}

}  // namespace kestro::proclist
