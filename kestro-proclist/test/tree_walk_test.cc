// The walk from the roots against the whole table, on real process trees.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "scan.hpp"

extern char** environ;

namespace kestro::proclist {
namespace {

// A record as compared: every field the scan fills.
struct Row {
  std::uint32_t pid, ppid;
  std::string name;
  std::uint64_t cpu_ms, memory_mb;
  bool operator==(const Row&) const = default;
};

void PrintTo(const Row& row, std::ostream* out) {
  *out << row.pid << "<-" << row.ppid << " " << row.name << " " << row.cpu_ms << "ms "
       << row.memory_mb << "MiB";
}

std::vector<Row> scan(std::vector<std::uint32_t> roots, ScanScope scope) {
  std::vector<Row> rows;
  for (const ProcessRecord& r : scan_processes(roots, scope))
    rows.push_back({r.pid, r.ppid, r.name, r.cpu_ms, r.memory_mb});
  return rows;
}

// Kills a test's processes, the whole process group each leads, when the test ends.
class Group {
 public:
  explicit Group(pid_t leader) : leader_(leader) {}
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;
  ~Group() {
    if (leader_ <= 0) return;
    ::kill(-leader_, SIGKILL);
    ::waitpid(leader_, nullptr, 0);
  }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(leader_); }

 private:
  pid_t leader_;
};

// depth, fan-out, sleepers: each shell starts fan-out copies of itself one level down (none at
// depth 0) and that many sleepers, then waits. Processes: (1 + sleepers) * shells.
constexpr const char* tree_script = R"(d=$1 f=$2 s=$3 i=0
while [ "$d" -gt 0 ] && [ $i -lt "$f" ]; do sh -c "$KESTRO_TREE" sh $((d - 1)) "$f" "$s" & i=$((i + 1)); done
i=0
while [ $i -lt "$s" ]; do sleep 120 & i=$((i + 1)); done
wait)";

// Twenty sleepers that stay, beside two shells that start short-lived processes without end.
constexpr const char* churn_script = R"(i=0
while [ $i -lt 20 ]; do sleep 120 & i=$((i + 1)); done
(while :; do sleep 0.01 & sleep 0.01 & sleep 0.02 & wait; done) &
(while :; do /bin/true; done) &
wait)";

pid_t spawn_shell(const char* script, std::vector<std::string> args) {
  std::vector<std::string> env = {std::string("KESTRO_TREE=") + script};
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  std::vector<std::string> argv = {"sh", "-c", script, "sh"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto pointers = [](std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (std::string& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
  };
  auto argv_p = pointers(argv);
  auto env_p = pointers(env);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = 0;
  const int error = posix_spawnp(&pid, "sh", nullptr, &attr, argv_p.data(), env_p.data());
  posix_spawnattr_destroy(&attr);
  return error == 0 ? pid : -1;
}

pid_t spawn_sleeper() {
  const char* argv[] = {"sleep", "120", nullptr};
  pid_t pid = 0;
  return posix_spawnp(&pid, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ) == 0 ? pid
                                                                                               : -1;
}

// A copy of this process whose second thread starts three sleepers and its first thread two: a
// child's parent is the thread that started it. Returns the copy and that second thread's id.
std::pair<pid_t, pid_t> spawn_threaded_parent() {
  int ready[2];
  if (::pipe(ready) != 0) return {-1, -1};
  const pid_t pid = ::fork();
  if (pid != 0) {
    ::close(ready[1]);
    pid_t tid = -1;
    if (pid < 0 || ::read(ready[0], &tid, sizeof tid) != sizeof tid) tid = -1;
    ::close(ready[0]);
    return {pid, tid};
  }
  ::setpgid(0, 0);
  std::thread second([&] {
    for (int i = 0; i < 3; ++i) spawn_sleeper();
    const pid_t tid = ::gettid();
    if (::write(ready[1], &tid, sizeof tid) != sizeof tid) ::_exit(1);
    for (;;) ::pause();
  });
  for (int i = 0; i < 2; ++i) spawn_sleeper();
  for (;;) ::pause();
}

// The walk's records once the tree below roots has count processes and two scans in a row
// agree: every process has started, and none is still becoming the program it runs.
std::vector<Row> settled(const std::vector<std::uint32_t>& roots, std::size_t count) {
  std::vector<Row> last;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    auto rows = scan(roots, ScanScope::tree);
    if (rows.size() == count && rows == last) return rows;
    last = std::move(rows);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ADD_FAILURE() << "the tree below " << roots.front() << " has " << last.size()
                << " processes, not " << count;
  return last;
}

bool have_children_files() {
  return ::access("/proc/thread-self/children", R_OK) == 0;
}

TEST(TreeWalk, GivesWhatTheWholeTableGivesOnRealTrees) {
  if (!have_children_files()) GTEST_SKIP() << "no children files: every scan reads the table";
  const Group chain(spawn_shell(tree_script, {"30", "1", "1"}));
  const Group wide(spawn_shell(tree_script, {"0", "0", "300"}));
  const Group bushy(spawn_shell(tree_script, {"3", "3", "2"}));
  const auto [copy, thread] = spawn_threaded_parent();
  const Group threaded(copy);
  ASSERT_GT(thread, 0);
  const std::uint32_t tid = static_cast<std::uint32_t>(thread);

  const auto chain_rows = settled({chain.pid()}, 62);
  settled({wide.pid()}, 301);
  const auto bushy_rows = settled({bushy.pid()}, 120);
  settled({threaded.pid()}, 6);
  ASSERT_FALSE(HasFailure());

  const std::vector<std::vector<std::uint32_t>> cases = {
      {chain.pid()},
      {wide.pid()},
      {bushy.pid()},
      {threaded.pid()},
      // A thread's id is no root; an id met again, or never there, adds nothing.
      {tid, chain.pid(), chain_rows[5].pid, wide.pid(), 0xFFFFFFF0u, threaded.pid(), chain.pid()},
      // A subtree first: its processes stay where that walk reached them.
      {bushy_rows[7].pid, bushy_rows[1].pid, bushy.pid()},
  };
  for (const auto& roots : cases) {
    SCOPED_TRACE(testing::PrintToString(roots));
    const auto walked = scan(roots, ScanScope::tree);
    EXPECT_EQ(walked, scan(roots, ScanScope::machine));
    EXPECT_FALSE(walked.empty());
  }
  EXPECT_TRUE(scan({tid}, ScanScope::tree).empty());

  // Killed processes are gone from both, once their parent has reaped them.
  const auto before = scan({wide.pid()}, ScanScope::tree);
  for (std::size_t i = 1; i <= 100; ++i) ::kill(static_cast<pid_t>(before[i].pid), SIGKILL);
  const auto left = settled({wide.pid()}, 201);
  EXPECT_EQ(left, scan({wide.pid()}, ScanScope::machine));
  for (std::size_t i = 1; i <= 100; ++i) {
    EXPECT_EQ(std::count(left.begin(), left.end(), before[i]), 0);
  }
}

TEST(TreeWalk, ProcessesThatEndDuringTheScanLeaveTheRestIntact) {
  if (!have_children_files()) GTEST_SKIP() << "no children files: every scan reads the table";
  const Group churn(spawn_shell(churn_script, {}));
  const std::uint32_t root = churn.pid();
  // The root and its sleepers, once all have started and two scans in a row agree on them.
  std::map<std::uint32_t, Row> steady, last;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    last = std::exchange(steady, {});
    for (const Row& row : scan({root}, ScanScope::tree)) {
      if (row.pid == root || (row.ppid == root && row.name == "sleep"))
        steady.emplace(row.pid, row);
    }
    if (steady.size() == 21 && steady == last) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(steady.size(), 21u);

  for (int round = 0; round < 100; ++round) {
    for (const ScanScope scope : {ScanScope::tree, ScanScope::machine}) {
      SCOPED_TRACE(scope == ScanScope::tree ? "tree" : "machine");
      const auto rows = scan({root}, scope);
      ASSERT_FALSE(rows.empty());
      EXPECT_EQ(rows.front().pid, root);
      std::set<std::uint32_t> before;
      std::size_t steady_seen = 0;
      for (const Row& row : rows) {
        // Each once, below one reported before it, read in full.
        EXPECT_TRUE(before.insert(row.pid).second) << row.pid;
        if (row.pid != root) {
          EXPECT_TRUE(before.contains(row.ppid)) << row.pid << "<-" << row.ppid;
        }
        EXPECT_NE(row.name, "<unknown>");
        const auto it = steady.find(row.pid);
        if (it != steady.end()) {
          EXPECT_EQ(row, it->second);
          ++steady_seen;
        }
      }
      EXPECT_EQ(steady_seen, steady.size());
    }
  }
}

}  // namespace
}  // namespace kestro::proclist
