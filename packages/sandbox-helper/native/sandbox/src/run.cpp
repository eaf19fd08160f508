#include "run.hpp"

#include "os/os.hpp"
#include "policy_file.hpp"
#include "text.hpp"

namespace kestro {

void run_sandbox(const std::string& policy_path, const std::vector<std::string>&, bool) {
  auto text = os::read_file(policy_path);
  if (text && !is_valid_utf8(*text)) {
    os::write_stderr("Error: Failed to read policy file " + policy_path +
                     ": stream did not contain valid UTF-8\n");
    os::exit_process(1);
  }
  if (!text) {
    os::write_stderr("Error: Failed to read policy file " + policy_path + ": " +
                     text.error().text() + "\n");
    os::exit_process(1);
  }
  auto policy = parse_policy_file(*text);
  if (!policy) {
    os::write_stderr("Error: Failed to parse policy file: " + policy.error().message + "\n");
    os::exit_process(1);
  }
  os::exit_process(0);
}

}  // namespace kestro
