#include "scan.hpp"

#include <gtest/gtest.h>

namespace kestro::proclist {
namespace {

std::vector<std::uint32_t> walk(std::vector<ProcessEntry> table, std::vector<std::uint32_t> roots) {
  const ProcessSnapshot snapshot(std::move(table));
  return collect_process_tree(snapshot, roots);
}

ProcessEntry p(std::uint32_t pid, std::uint32_t ppid) {
  return {pid, ppid, "p", 0};
}

TEST(ProcessTree, BreadthFirstFromEachRootInOrder) {
  const std::vector<ProcessEntry> table = {p(1, 0), p(2, 1), p(3, 1), p(4, 2), p(5, 3), p(6, 4)};
  EXPECT_EQ(walk(table, {1}), (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(walk(table, {2, 3}), (std::vector<std::uint32_t>{2, 4, 6, 3, 5}));
  // B below A: reported once, where A's walk reached it.
  EXPECT_EQ(walk(table, {1, 4}), (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6}));
  // A root that is not in the table still has its children walked.
  EXPECT_EQ(walk({p(7, 99), p(8, 99)}, {99}), (std::vector<std::uint32_t>{99, 7, 8}));
}

TEST(ProcessTree, IdZeroCyclesAndSelfParentsEndTheWalk) {
  EXPECT_EQ(walk({p(0, 0), p(1, 0)}, {0, 1}), (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(walk({p(5, 5)}, {5}), (std::vector<std::uint32_t>{5}));
  EXPECT_EQ(walk({p(1, 2), p(2, 1)}, {1}), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(walk({p(1, 2), p(2, 1)}, {1, 2, 1}), (std::vector<std::uint32_t>{1, 2}));
}

TEST(ProcessTree, EachRootIsCutAfter4096Ids) {
  std::vector<ProcessEntry> table;
  for (std::uint32_t i = 0; i < 5000; ++i) table.push_back(p(10 + i, 1));
  for (std::uint32_t i = 0; i < 5000; ++i) table.push_back(p(20000 + i, 2));
  const auto ids = walk(table, {1, 2});
  ASSERT_EQ(ids.size(), 2 * max_ids_per_root);
  EXPECT_EQ(ids[0], 1u);
  EXPECT_EQ(ids[4095], 10u + 4094);
  EXPECT_EQ(ids[4096], 2u);
  EXPECT_EQ(ids.back(), 20000u + 4094);
}

TEST(ProcessTree, ThisProcessIsScanned) {
  const std::uint32_t self = current_process_id();
  const auto records = scan_processes(std::vector<std::uint32_t>{self});
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.front().pid, self);
  EXPECT_NE(records.front().name, "<unknown>");
  EXPECT_GT(records.front().memory_mb, 0u);
  EXPECT_TRUE(scan_processes(std::vector<std::uint32_t>{0xFFFFFFF0u}).empty());
}

}  // namespace
}  // namespace kestro::proclist
