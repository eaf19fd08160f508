// Processes from /proc. A scan walks from its roots: a process is read when the walk first meets
// it, its stat line (its parent, its name (comm), its CPU time and thread count), its resident
// set from statm and its children from the children file of each of its threads. Where the
// kernel has no children files, the whole table is read instead, one stat line per process of
// the machine, and statm only for the processes the scan reports.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "scan.hpp"

namespace kestro::proclist {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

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
  int release() { return std::exchange(fd_, -1); }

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

// A file of any length into out; false when it cannot be opened or read.
bool read_whole_file(int dir, const char* path, std::string& out) {
  out.clear();
  const FileDescriptor file(::openat(dir, path, O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return false;
  // Each read returns at most a page of a generated file.
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

// One file of a process: relative to an open /proc, or with AT_FDCWD from the root.
std::optional<std::string> read_process_file(int proc, std::uint32_t pid, const char* file) {
  char path[64];
  std::snprintf(path, sizeof path, proc == AT_FDCWD ? "/proc/%u/%s" : "%u/%s", pid, file);
  return read_small_file(proc, path);
}

// Every whole number among the names of a folder, in listing order.
template <typename Visit>
void for_each_id(DIR* dir, Visit visit) {
  while (const dirent* d = ::readdir(dir)) {
    std::uint32_t id = 0;
    const char* name = d->d_name;
    const char* name_end = name + std::char_traits<char>::length(name);
    if (std::from_chars(name, name_end, id).ptr != name_end || id == 0) continue;
    visit(id);
  }
}

struct StatLine {
  ProcessEntry entry;
  std::uint64_t threads = 0;
};

// "pid (comm) state ppid ... utime stime ... num_threads ...": comm may hold spaces and
// parentheses, so the fields are counted from the last ")".
std::optional<StatLine> parse_stat(std::uint32_t pid, const std::string& stat) {
  const std::size_t open = stat.find('(');
  const std::size_t close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  StatLine line;
  line.entry.pid = pid;
  line.entry.name = stat.substr(open + 1, close - open - 1);
  // Fields after ")", numbered from 3 (state).
  std::uint64_t fields[21] = {};
  const char* p = stat.data() + close + 2;
  const char* end = stat.data() + stat.size();
  for (int field = 3; field <= 20 && p < end; ++field) {
    const char* space = std::find(p, end, ' ');
    if (field > 3) std::from_chars(p, space, fields[field]);
    p = space + 1;
  }
  static const long ticks = ::sysconf(_SC_CLK_TCK);
  line.entry.ppid = static_cast<std::uint32_t>(fields[4]);
  const std::uint64_t cpu_ticks = fields[14] + fields[15];
  line.entry.cpu_ms = cpu_ticks * 1000 / static_cast<std::uint64_t>(ticks);
  line.threads = fields[20];
  return line;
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
bool is_process_id(int proc, std::uint32_t pid) {
  // Tgid is among the first lines, well inside what one read returns.
  const auto status = read_process_file(proc, pid, "status");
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

// The stat line of a process, or nullopt when it has ended or the id names no process. An id
// that no listing named (a root) is checked first: it may be a thread's.
std::optional<StatLine> read_stat(int proc, std::uint32_t pid, bool listed) {
  if (!listed && !is_process_id(proc, pid)) return std::nullopt;
  const auto stat = read_process_file(proc, pid, "stat");
  if (!stat) return std::nullopt;
  return parse_stat(pid, *stat);
}

std::optional<Usage> read_usage_at(int proc, std::uint32_t pid, const ProcessEntry& entry) {
  // A process whose statm cannot be read has ended since its stat line was read.
  const auto statm = read_process_file(proc, pid, "statm");
  if (!statm) return std::nullopt;
  return Usage{entry.cpu_ms, resident_mib(*statm).value_or(0)};
}

// A process as a walk first meets it, read whole: it will be reported, and its children walked.
struct ProcessRead {
  ProcessEntry entry;
  std::optional<Usage> usage;           // none when it ended before its statm was read
  std::vector<std::uint32_t> children;  // as the files list them
};

// A thread that has ended has none left: its children have moved to another thread, or to a
// reaper when it was the last.
void read_children(int proc, std::uint32_t pid, std::uint32_t tid, std::string& text,
                   std::vector<std::uint32_t>& children) {
  char path[64];
  std::snprintf(path, sizeof path, "%u/task/%u/children", pid, tid);
  if (!read_whole_file(proc, path, text)) return;
  // "id id ... id " with a space after each.
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    std::uint32_t child = 0;
    const auto [next, error] = std::from_chars(p, end, child);
    if (error != std::errc()) break;
    children.push_back(child);
    p = next + 1;
  }
}

Dir open_folder(int proc, std::uint32_t pid, const char* name) {
  char path[64];
  std::snprintf(path, sizeof path, "%u/%s", pid, name);
  FileDescriptor folder(::openat(proc, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return nullptr;
  Dir dir(::fdopendir(folder.get()));
  if (dir) folder.release();
  return dir;
}

std::optional<ProcessRead> read_process(int proc, std::uint32_t pid, bool listed) {
  auto line = read_stat(proc, pid, listed);
  if (!line) return std::nullopt;
  ProcessRead process{std::move(line->entry), std::nullopt, {}};
  process.usage = read_usage_at(proc, pid, process.entry);
  // A child's parent is the thread that started it, so every thread's file is read; with a
  // single thread, that is the process's own id and the task folder need not be listed.
  std::string text;
  if (line->threads <= 1) {
    read_children(proc, pid, pid, text, process.children);
  } else if (const Dir tasks = open_folder(proc, pid, "task")) {
    for_each_id(tasks.get(),
                [&](std::uint32_t tid) { read_children(proc, pid, tid, text, process.children); });
  }
  return process;
}

// Runs work(i) for every i below count, on this thread and, for a batch worth it, on helper
// threads. Reading a process is a handful of system calls that cost the kernel far more than
// they cost us, so a tree of thousands reads faster on every core there is.
template <typename Work>
void run_on_each_core(std::size_t count, Work work) {
  // Starting a thread costs about what reading a process does.
  constexpr std::size_t per_thread = 16;
  constexpr std::size_t max_threads = 4;
  std::size_t threads_wanted = count / per_thread;
  if (threads_wanted > 1) {
    cpu_set_t cores;
    const bool known = ::sched_getaffinity(0, sizeof cores, &cores) == 0;
    threads_wanted = std::min(
        {threads_wanted, max_threads, known ? static_cast<std::size_t>(CPU_COUNT(&cores)) : 1});
  }
  std::atomic<std::size_t> next{0};
  const auto take = [&] {
    for (std::size_t i = next++; i < count; i = next++) work(i);
  };
  std::vector<std::jthread> helpers;
  try {
    for (std::size_t k = 1; k < threads_wanted; ++k) helpers.emplace_back(take);
  } catch (const std::system_error&) {
    // No more threads to be had: the ones started and this one do it all.
  }
  take();
}

// The processes a walk reaches, each read whole when first met, relative to one open /proc.
class ProcTree final : public ProcessSource {
 public:
  explicit ProcTree(int proc) : proc_(proc) {}

  const ProcessEntry* find(std::uint32_t pid) override {
    const ProcessRead* process = reach(pid);
    return process == nullptr ? nullptr : &process->entry;
  }

  // Ascending, as the children of one parent come in the listing of /proc that the whole table
  // is read from, so that both give the same order.
  std::span<const std::uint32_t> children(std::uint32_t pid) override {
    children_.clear();
    const ProcessRead* parent = reach(pid);
    if (parent == nullptr) return {};
    children_ = parent->children;
    std::sort(children_.begin(), children_.end());
    children_.erase(std::unique(children_.begin(), children_.end()), children_.end());
    reach_all(children_);
    // What the whole table would hold: a child that has ended since is left out, and one that
    // has since moved to another parent (or whose id now names another process) is not this
    // parent's.
    std::erase_if(children_, [&](std::uint32_t child) {
      const ProcessRead* process = met(child);
      return process == nullptr || process->entry.ppid != pid;
    });
    return children_;
  }

  std::optional<Usage> read_usage(std::uint32_t pid) const {
    const ProcessRead* process = met(pid);
    return process == nullptr ? std::nullopt : process->usage;
  }

 private:
  const ProcessRead* met(std::uint32_t pid) const {
    const auto it = met_.find(pid);
    return it == met_.end() || !it->second ? nullptr : &*it->second;
  }

  // An id that no children file named (a root) may be a thread's: read checks it first.
  const ProcessRead* reach(std::uint32_t pid) {
    auto [it, first] = met_.try_emplace(pid);
    if (first) it->second = read_process(proc_, pid, false);
    return it->second ? &*it->second : nullptr;
  }

  // Ids a children file named, which are processes: those not met yet are read side by side.
  void reach_all(std::span<const std::uint32_t> ids) {
    std::vector<std::uint32_t> unmet;
    for (const std::uint32_t id : ids) {
      if (!met_.contains(id)) unmet.push_back(id);
    }
    std::vector<std::optional<ProcessRead>> read(unmet.size());
    run_on_each_core(unmet.size(), [&](std::size_t i) {
      try {
        read[i] = read_process(proc_, unmet[i], true);
      } catch (...) {
        // Left unread, as a process that has ended: the rest of the tree is still walked.
      }
    });
    for (std::size_t i = 0; i < unmet.size(); ++i) met_.emplace(unmet[i], std::move(read[i]));
  }

  int proc_;
  // nullopt for an id read that named no process, or one that had ended.
  std::unordered_map<std::uint32_t, std::optional<ProcessRead>> met_;
  std::vector<std::uint32_t> children_;  // of the last call
};

}  // namespace

std::optional<std::vector<ProcessEntry>> take_process_table() {
  const Dir proc(::opendir("/proc"));
  if (!proc) return std::nullopt;
  std::vector<ProcessEntry> entries;
  entries.reserve(512);
  const int dir = ::dirfd(proc.get());
  // Listing /proc shows processes only, never their other threads. A process whose stat line
  // cannot be read (it just ended) is left out.
  for_each_id(proc.get(), [&](std::uint32_t pid) {
    if (auto line = read_stat(dir, pid, true)) entries.push_back(std::move(line->entry));
  });
  // The listing comes in id order; made certain, since the walk from the roots orders each
  // parent's children the same way.
  std::sort(entries.begin(), entries.end(),
            [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
  return entries;
}

std::optional<Usage> read_usage(std::uint32_t pid, const ProcessEntry* entry) {
  std::optional<StatLine> outside_table;
  if (entry == nullptr) {
    outside_table = read_stat(AT_FDCWD, pid, false);
    if (!outside_table) return std::nullopt;
    entry = &outside_table->entry;
  }
  return read_usage_at(AT_FDCWD, pid, *entry);
}

std::optional<std::vector<ProcessRecord>> scan_from_roots(std::span<const std::uint32_t> roots) {
  const FileDescriptor proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc.valid()) return std::nullopt;
  // Kernels built without CONFIG_PROC_CHILDREN have no children files.
  if (::faccessat(proc.get(), "thread-self/children", R_OK, 0) != 0) return std::nullopt;
  ProcTree tree(proc.get());
  const auto ids = collect_process_tree(tree, roots);
  return read_records(
      tree, ids, [&tree](std::uint32_t pid, const ProcessEntry*) { return tree.read_usage(pid); });
}

std::uint32_t current_process_id() {
  return static_cast<std::uint32_t>(::getpid());
}

}  // namespace kestro::proclist
