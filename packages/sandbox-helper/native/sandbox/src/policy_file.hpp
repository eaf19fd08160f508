// The unified policy file the editor writes for one command run.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json_reader.hpp"

namespace kestro {

enum class ReadBoundary : std::uint8_t { System, Workspace };

using PathMapping = std::map<std::string, std::vector<std::string>>;

struct InsecureNone {};

// Of the file-system members only `cwd` and `network_access` take effect; the others are read
// and checked so that a malformed document is still refused.
struct WorkspaceReadwrite {
  std::string cwd;
  ReadBoundary read_boundary = ReadBoundary::System;
  std::vector<std::string> hardcoded_read_paths;
  std::vector<std::string> additional_readwrite_paths;
  std::optional<PathMapping> additional_readonly_paths;
  bool network_access = false;
  bool disable_tmp_write = false;
  bool block_git_writes = false;
  std::optional<PathMapping> ignore_mapping;
};

struct WorkspaceReadonly {
  std::string cwd;
  ReadBoundary read_boundary = ReadBoundary::System;
  std::vector<std::string> hardcoded_read_paths;
  std::optional<PathMapping> additional_readonly_paths;
  bool network_access = false;
  std::optional<PathMapping> ignore_mapping;
};

using SandboxPolicy = std::variant<InsecureNone, WorkspaceReadwrite, WorkspaceReadonly>;

// The working directory of a workspace variant; nullptr for InsecureNone.
const std::string* workspace_cwd(const SandboxPolicy& policy);
// `networkAccess` of a workspace variant; nullopt for InsecureNone, which has none.
std::optional<bool> workspace_network_access(const SandboxPolicy& policy);

struct PolicyFile {
  SandboxPolicy sandbox;
  std::optional<json::Value> network_policy;  // kept as written; JSON null counts as absent
  bool network_policy_strict = true;
};

// The reader's message (with its position) on failure.
json::Result<PolicyFile> parse_policy_file(std::string_view text);

}  // namespace kestro
