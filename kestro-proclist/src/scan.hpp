// The process tree below given roots: a portable walk over a source of processes (a snapshot of
// the whole table, or the system asked process by process), and the narrow interface each
// platform implements to take the snapshot, walk from the roots and read usage.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace kestro::proclist {

struct ProcessRecord {
  std::uint32_t pid = 0;
  std::uint32_t ppid = 0;
  std::string name = "<unknown>";
  std::vector<std::string> texts;  // never filled on these platforms
  std::uint64_t cpu_ms = 0;
  std::uint64_t memory_mb = 0;
  std::string text1, text2, text3;  // never filled on these platforms
};

struct Usage {
  std::uint64_t cpu_ms = 0;
  std::uint64_t memory_mb = 0;
};

struct ProcessEntry {
  std::uint32_t pid = 0;
  std::uint32_t ppid = 0;
  std::string name;
  // CPU time, where the table holds it (Linux); read_usage takes it from here.
  std::uint64_t cpu_ms = 0;
};

// What a walk learns about processes. Not const: a source may read the system as it is asked.
class ProcessSource {
 public:
  virtual ~ProcessSource() = default;
  // Null when the id names no process the source knows.
  virtual const ProcessEntry* find(std::uint32_t pid) = 0;
  // In snapshot order; valid until the next call on this source.
  virtual std::span<const std::uint32_t> children(std::uint32_t pid) = 0;
};

// The whole table at once.
class ProcessSnapshot final : public ProcessSource {
 public:
  // Builds the maps; entries with id 0 are left out.
  explicit ProcessSnapshot(std::vector<ProcessEntry> entries);
  const ProcessEntry* find(std::uint32_t pid) override;
  std::span<const std::uint32_t> children(std::uint32_t pid) override;

 private:
  std::unordered_map<std::uint32_t, ProcessEntry> processes_;
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> children_;
};

inline constexpr std::size_t max_ids_per_root = 4096;

// Roots and descendants, breadth-first, in the order first reached; each id once across all
// roots; at most 4096 ids per root; id 0 never.
std::vector<std::uint32_t> collect_process_tree(ProcessSource& source,
                                                std::span<const std::uint32_t> roots);

// --- What each platform provides (snapshot_linux.cc, snapshot_windows.cc).

// The whole process table, or nullopt when it cannot be taken.
std::optional<std::vector<ProcessEntry>> take_process_table();
// The records below the roots, reading only the processes reached; nullopt where the system
// cannot list a process's children, and the whole table must be read instead.
std::optional<std::vector<ProcessRecord>> scan_from_roots(std::span<const std::uint32_t> roots);
// CPU time and memory of a process, given its table entry (null when it is not in the table);
// nullopt when it cannot be opened.
std::optional<Usage> read_usage(std::uint32_t pid, const ProcessEntry* entry);
std::uint32_t current_process_id();

using UsageReader = std::function<std::optional<Usage>(std::uint32_t, const ProcessEntry*)>;

// One record per id that read opens, in the order of ids. Whatever is thrown while one record
// is handled drops just that record.
std::vector<ProcessRecord> read_records(ProcessSource& source, std::span<const std::uint32_t> ids,
                                        const UsageReader& read);

// How much of the system a scan reads: the processes below the roots where the system can list
// children (falling back to the whole table where it cannot), or always the whole table, which
// stays reachable to compare the two.
enum class ScanScope { tree, machine };

// Each scan reads the system on its own (so concurrent scans never share a snapshot), walks it
// and reads each process found. May throw std::bad_alloc.
std::vector<ProcessRecord> scan_processes(std::span<const std::uint32_t> roots,
                                          ScanScope scope = ScanScope::tree);

}  // namespace kestro::proclist
