// A folder of its own for one test, removed afterwards.
#pragma once

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace kestro::testing {

// Each instance owns one new directory and deletes it on destruction. Copying is disabled so that
// two objects never remove the same path.
class TempDir {
 public:
  TempDir() {
    std::random_device random;
    // A `random_device` value plus a process-wide atomic counter keeps names distinct even when
    // two random values repeat within one run.
    path_ = std::filesystem::temp_directory_path() /
            ("kestro-test-" + std::to_string(random()) + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(path_);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    // The `error_code` overload keeps the destructor from throwing if removal fails.
    std::filesystem::remove_all(path_, ignored);
  }
  std::string str() const { return path_.string(); }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  static inline std::atomic<int> counter_{0};
  std::filesystem::path path_;
};

// Binary mode hands back the file's exact bytes, with CR LF left unchanged.
inline std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace kestro::testing
