/*
 * Checks the portable walk and record reading on hand-built tables through ProcessSnapshot, where
 * walk snapshots a table and walks it and p makes an entry named "p". It then runs one live scan
 * of this test process through the platform code.
 */
#include "scan.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <system_error>

namespace kestro::proclist {
namespace {

std::vector<std::uint32_t> walk(std::vector<ProcessEntry> table, std::vector<std::uint32_t> roots) {
  ProcessSnapshot snapshot(std::move(table));
  return collect_process_tree(snapshot, roots);
}

ProcessEntry p(std::uint32_t pid, std::uint32_t ppid) {
  return {pid, ppid, "p", 0};
}

TEST(ProcessTree, BreadthFirstFromEachRootInOrder) {
  const std::vector<ProcessEntry> table = {p(1, 0), p(2, 1), p(3, 1), p(4, 2), p(5, 3), p(6, 4)};
  EXPECT_EQ(walk(table, {1}), (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6}));
  // From 2 the walk gives 2, 4, then 6; root 3 then adds 3 and 5.
  EXPECT_EQ(walk(table, {2, 3}), (std::vector<std::uint32_t>{2, 4, 6, 3, 5}));
  // B below A: reported once, where A's walk reached it.
  EXPECT_EQ(walk(table, {1, 4}), (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6}));
  // A root that is not in the table still has its children walked.
  EXPECT_EQ(walk({p(7, 99), p(8, 99)}, {99}), (std::vector<std::uint32_t>{99, 7, 8}));
}

TEST(ProcessTree, IdZeroCyclesAndSelfParentsEndTheWalk) {
  // The pid 0 entry is dropped by the snapshot and root 0 is skipped. 1's parent is 0 and nothing
  // lists 1 as its parent, so only 1 is reported.
  EXPECT_EQ(walk({p(0, 0), p(1, 0)}, {0, 1}), (std::vector<std::uint32_t>{1}));
  // A process listed as its own child is already seen.
  EXPECT_EQ(walk({p(5, 5)}, {5}), (std::vector<std::uint32_t>{5}));
  EXPECT_EQ(walk({p(1, 2), p(2, 1)}, {1}), (std::vector<std::uint32_t>{1, 2}));
  // The repeated root 1 and root 2, already reached from 1, are both skipped.
  EXPECT_EQ(walk({p(1, 2), p(2, 1)}, {1, 2, 1}), (std::vector<std::uint32_t>{1, 2}));
}

TEST(ProcessTree, EachRootIsCutAfter4096Ids) {
  std::vector<ProcessEntry> table;
  for (std::uint32_t i = 0; i < 5000; ++i) table.push_back(p(10 + i, 1));
  for (std::uint32_t i = 0; i < 5000; ++i) table.push_back(p(20000 + i, 2));
  const auto ids = walk(table, {1, 2});
  ASSERT_EQ(ids.size(), 2 * max_ids_per_root);
  EXPECT_EQ(ids[0], 1u);
  // Root 1 takes index 0 and its first 4095 children indices 1 to 4095, so the last one is 10 +
  // 4094 and the 4096 cap is reached.
  EXPECT_EQ(ids[4095], 10u + 4094);
  // The count restarts for root 2.
  EXPECT_EQ(ids[4096], 2u);
  EXPECT_EQ(ids.back(), 20000u + 4094);
}

std::vector<std::uint32_t> pids(const std::vector<ProcessRecord>& records) {
  std::vector<std::uint32_t> out;
  for (const ProcessRecord& r : records) out.push_back(r.pid);
  return out;
}

TEST(ProcessRecords, ParentAndNameComeFromTheTableUsageFromTheReader) {
  ProcessSnapshot snapshot({p(1, 0), {2, 1, "", 0}});
  // Id 9 is not in the table, yet the reader is still called with a null entry, and the record
  // keeps ppid 0 and the default name.
  const auto records =
      read_records(snapshot, std::vector<std::uint32_t>{1, 2, 9, 4},
                   [](std::uint32_t pid, const ProcessEntry*) -> std::optional<Usage> {
                     if (pid == 4) return std::nullopt;  // cannot be opened: left out
                     return Usage{pid * 1000, pid};
                   });
  ASSERT_EQ(pids(records), (std::vector<std::uint32_t>{1, 2, 9}));
  EXPECT_EQ(records[0].ppid, 0u);
  EXPECT_EQ(records[0].name, "p");
  EXPECT_EQ(records[1].ppid, 1u);
  EXPECT_EQ(records[1].name, "<unknown>");  // an empty name
  EXPECT_EQ(records[2].ppid, 0u);           // not in the table
  EXPECT_EQ(records[2].name, "<unknown>");
  EXPECT_EQ(records[2].cpu_ms, 9000u);
  EXPECT_EQ(records[2].memory_mb, 9u);
}

TEST(ProcessRecords, WhateverOneRecordThrowsDropsOnlyThatRecord) {
  ProcessSnapshot snapshot({p(1, 0), p(2, 1), p(3, 1)});
  const std::vector<std::pair<const char*, std::function<void()>>> failures = {
      {"bad_alloc", [] { throw std::bad_alloc(); }},
      {"length_error", [] { throw std::length_error("too long"); }},
      {"runtime_error", [] { throw std::runtime_error("failed"); }},
      {"system_error", [] { throw std::system_error(make_error_code(std::errc::io_error)); }},
      {"not an exception", [] { throw 7; }},
  };
  // Each kind is thrown for id 2 only, and ids 1 and 3 must still come through.
  for (const auto& [kind, fail] : failures) {
    const auto records =
        read_records(snapshot, std::vector<std::uint32_t>{1, 2, 3},
                     [&](std::uint32_t pid, const ProcessEntry*) -> std::optional<Usage> {
                       if (pid == 2) fail();
                       return Usage{pid, pid};
                     });
    EXPECT_EQ(pids(records), (std::vector<std::uint32_t>{1, 3})) << kind;
  }
}

TEST(ProcessTree, ThisProcessIsScanned) {
  const std::uint32_t self = current_process_id();
  const auto records = scan_processes(std::vector<std::uint32_t>{self});
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.front().pid, self);
  EXPECT_NE(records.front().name, "<unknown>");
  // Memory is whole MiB rounded down by the platform readers, so this needs at least one MiB
  // resident.
  EXPECT_GT(records.front().memory_mb, 0u);
  // The walk still lists this root, but its usage cannot be read, so read_records drops it and
  // nothing is returned.
  EXPECT_TRUE(scan_processes(std::vector<std::uint32_t>{0xFFFFFFF0u}).empty());
}

}  // namespace
}  // namespace kestro::proclist
