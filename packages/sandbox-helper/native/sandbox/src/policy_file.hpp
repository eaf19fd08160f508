// The unified policy file the editor writes for one command run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json_reader.hpp"

namespace kestro {

enum class ReadBoundary : std::uint8_t { System, Workspace };

struct InsecureNone {};

// Of the file-system members only `cwd` and `network_access` take effect; the others are checked,
// so that a malformed document is still refused, and kept as the JSON text they were written as:
// a policy file may carry long path lists, and nothing here needs them decoded
// (json::string_list and json::string_list_map decode them).
inline constexpr json::RawValue no_paths{"[]"};

struct WorkspaceReadwrite {
  std::string cwd;
  ReadBoundary read_boundary = ReadBoundary::System;
  json::RawValue hardcoded_read_paths = no_paths;           // an array of strings
  json::RawValue additional_readwrite_paths = no_paths;     // an array of strings
  std::optional<json::RawValue> additional_readonly_paths;  // an object of string arrays
  bool network_access = false;
  bool disable_tmp_write = false;
  bool block_git_writes = false;
  std::optional<json::RawValue> ignore_mapping;  // an object of string arrays
};

struct WorkspaceReadonly {
  std::string cwd;
  ReadBoundary read_boundary = ReadBoundary::System;
  json::RawValue hardcoded_read_paths = no_paths;
  std::optional<json::RawValue> additional_readonly_paths;
  bool network_access = false;
  std::optional<json::RawValue> ignore_mapping;
};

using SandboxPolicy = std::variant<InsecureNone, WorkspaceReadwrite, WorkspaceReadonly>;

// The working directory of a workspace variant; nullptr for InsecureNone.
const std::string* workspace_cwd(const SandboxPolicy& policy);
// `networkAccess` of a workspace variant; nullopt for InsecureNone, which has none.
std::optional<bool> workspace_network_access(const SandboxPolicy& policy);

// It refers to the text it was parsed from, which must outlive it.
struct PolicyFile {
  SandboxPolicy sandbox;
  std::optional<json::RawValue> network_policy;  // as written; JSON null counts as absent
  bool network_policy_strict = true;
};

// The reader's message (with its position) on failure.
json::Result<PolicyFile> parse_policy_file(std::string_view text);

}  // namespace kestro
