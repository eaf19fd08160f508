// The process tree below given roots: a portable walk over a snapshot of the process table, and
// the narrow interface each platform implements to take the snapshot and read usage.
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

class ProcessSnapshot {
 public:
  // Builds the maps; entries with id 0 are left out.
  explicit ProcessSnapshot(std::vector<ProcessEntry> entries);
  const ProcessEntry* find(std::uint32_t pid) const;
  const std::vector<std::uint32_t>* children(std::uint32_t pid) const;

 private:
  std::unordered_map<std::uint32_t, ProcessEntry> processes_;
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> children_;
};

inline constexpr std::size_t max_ids_per_root = 4096;

// Roots and descendants, breadth-first, in the order first reached; each id once across all
// roots; at most 4096 ids per root; id 0 never.
std::vector<std::uint32_t> collect_process_tree(const ProcessSnapshot& snapshot,
                                                std::span<const std::uint32_t> roots);

// --- What each platform provides (snapshot_linux.cc, snapshot_windows.cc).

// The whole process table, or nullopt when it cannot be taken.
std::optional<std::vector<ProcessEntry>> take_process_table();
// CPU time and memory of a process, given its table entry (null when it is not in the table);
// nullopt when it cannot be opened.
std::optional<Usage> read_usage(std::uint32_t pid, const ProcessEntry* entry);
std::uint32_t current_process_id();

using UsageReader = std::function<std::optional<Usage>(std::uint32_t, const ProcessEntry*)>;

// One record per id that read opens, in the order of ids. Whatever is thrown while one record
// is handled drops just that record.
std::vector<ProcessRecord> read_records(const ProcessSnapshot& snapshot,
                                        std::span<const std::uint32_t> ids,
                                        const UsageReader& read);

// Takes a snapshot of its own (so concurrent scans never share one), walks it and reads each
// process found with read_usage. May throw std::bad_alloc.
std::vector<ProcessRecord> scan_processes(std::span<const std::uint32_t> roots);

}  // namespace kestro::proclist
