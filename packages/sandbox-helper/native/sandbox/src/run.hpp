// The sandbox run: policy file in, command run, exit code out.
#pragma once

#include <string>
#include <vector>

namespace kestro {

[[noreturn]] void run_sandbox(const std::string& policy_path,
                              const std::vector<std::string>& command, bool preflight_only);

}  // namespace kestro
