// The environment of the sandboxed command: proxy variables, offline switches, Git settings and
// the ssh/scp deny shims, by network mode.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "network_mode.hpp"
#include "os/os.hpp"
#include "text_error.hpp"

namespace kestro::network {

using ChildEnvironment = os::Environment;

struct ShimFile {
  std::string_view name;
  std::string_view content;
  bool executable;
};

// What differs between the platforms. Both sets are unit-tested in both builds.
struct EnvConventions {
  char path_list_separator;
  // Null device values to "NUL", pagers to more.com, and PATHEXT ordering.
  bool windows_fixes;
  std::span<const ShimFile> shims;
  std::span<const std::string_view> stale_shims;  // deleted when present

  static const EnvConventions& windows();
  static const EnvConventions& posix();
  static const EnvConventions& native();
};

// Everything the build reads from the helper's process, so that tests can supply it.
struct EnvContext {
  const EnvConventions* conventions = &EnvConventions::native();
  ChildEnvironment inherited;
  // The helper's own PATH and PATHEXT, looked up as the platform looks them up.
  std::optional<std::string> own_path;
  std::optional<std::string> own_pathext;
  std::optional<std::string> profile_dir;

  static EnvContext of_this_process();
};

// Splits "NAME=value" entries at the first "=" after the first character; entries without one
// are skipped.
ChildEnvironment environment_from_entries(std::span<const std::string> entries);

TextResult<ChildEnvironment> build_child_environment(const EnvContext& context, NetworkMode mode,
                                                     const std::optional<ProxyPorts>& ports);

// The steps, exposed for tests.
void map_null_device_values(ChildEnvironment& env);
std::string merged_no_proxy(const std::optional<std::string>& inherited);
std::string restore_text(std::span<const std::pair<std::string, std::string>> variables);
TextResult<std::string> ensure_deny_shims(const EnvContext& context);
void prepend_path_entry(const EnvContext& context, ChildEnvironment& env, const std::string& dir);
void prefer_batch_extensions(const EnvContext& context, ChildEnvironment& env);

}  // namespace kestro::network
