/*
 * Portable half of a scan: ProcessSnapshot indexes a whole table by id and by parent,
 * collect_process_tree walks any ProcessSource breadth-first from the roots, and read_records
 * turns the ids found into records through a usage reader. scan_processes tries the platform's own
 * walk first and falls back to snapshotting the whole table.
 */
#include "scan.hpp"

#include <deque>
#include <unordered_set>

namespace kestro::proclist {

// Each entry's id goes under its parent's list in table order. A duplicate id keeps its last entry
// but is listed once per copy, and the walk's seen set drops the repeat.
ProcessSnapshot::ProcessSnapshot(std::vector<ProcessEntry> entries) {
  processes_.reserve(entries.size());
  children_.reserve(entries.size());
  for (ProcessEntry& entry : entries) {
    if (entry.pid == 0) continue;
    children_[entry.ppid].push_back(entry.pid);
    // Copied first, so the key is never read from the entry being moved.
    const std::uint32_t pid = entry.pid;
    processes_.insert_or_assign(pid, std::move(entry));
  }
}

const ProcessEntry* ProcessSnapshot::find(std::uint32_t pid) {
  const auto it = processes_.find(pid);
  return it == processes_.end() ? nullptr : &it->second;
}

std::span<const std::uint32_t> ProcessSnapshot::children(std::uint32_t pid) {
  const auto it = children_.find(pid);
  if (it == children_.end()) return {};
  return it->second;
}

std::vector<std::uint32_t> collect_process_tree(ProcessSource& source,
                                                std::span<const std::uint32_t> roots) {
  std::vector<std::uint32_t> ids;
  ids.reserve(128);
  // One seen set for all roots: a process reached from an earlier root is not reported again,
  // and cycles through reused ids end the walk.
  std::unordered_set<std::uint32_t> seen;
  std::deque<std::uint32_t> queue;
  for (const std::uint32_t root : roots) {
    if (root == 0 || !seen.insert(root).second) continue;
    ids.push_back(root);
    // Reset for each root, so the count limits each root's walk, not the total.
    queue.assign(1, root);
    std::size_t count = 1;
    while (!queue.empty() && count < max_ids_per_root) {
      const std::uint32_t parent = queue.front();
      queue.pop_front();
      for (const std::uint32_t child : source.children(parent)) {
        if (child == 0 || !seen.insert(child).second) continue;
        ids.push_back(child);
        queue.push_back(child);
        // Stops mid-list once this root reaches its cap, and the while condition then ends this
        // root.
        if (++count >= max_ids_per_root) break;
      }
    }
  }
  return ids;
}

std::vector<ProcessRecord> read_records(ProcessSource& source, std::span<const std::uint32_t> ids,
                                        const UsageReader& read) {
  std::vector<ProcessRecord> records;
  records.reserve(ids.size());
  for (const std::uint32_t id : ids) {
    try {
      ProcessRecord record;
      record.pid = id;
      const ProcessEntry* entry = source.find(id);
      if (entry != nullptr) {
        record.ppid = entry->ppid;
        // An empty name keeps the default "<unknown>", and a null entry also keeps ppid 0.
        if (!entry->name.empty()) record.name = entry->name;
      }
      const auto usage = read(id, entry);
      // A process that cannot be opened (gone, or not ours to read) is left out.
      if (!usage) continue;
      record.cpu_ms = usage->cpu_ms;
      record.memory_mb = usage->memory_mb;
      records.push_back(std::move(record));
    } catch (...) {
      // Only this record is dropped, whatever failed; the scan goes on.
    }
  }
  return records;
}

std::vector<ProcessRecord> scan_processes(std::span<const std::uint32_t> roots, ScanScope scope) {
  if (scope == ScanScope::tree) {
    if (auto records = scan_from_roots(roots)) return std::move(*records);
  }
  auto table = take_process_table();
  // With no table either, the scan yields nothing rather than failing.
  if (!table) return {};
  ProcessSnapshot snapshot(std::move(*table));
  const auto ids = collect_process_tree(snapshot, roots);
  return read_records(snapshot, ids, read_usage);
}

}  // namespace kestro::proclist
