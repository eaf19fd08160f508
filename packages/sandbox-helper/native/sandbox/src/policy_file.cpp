/*
 * Reads a policy file's JSON into a PolicyFile. parse_policy_file reads the top-level object,
 * passes the "sandbox" member to read_sandbox and keeps "networkPolicy" only as raw text.
 * read_sandbox first scans the object for its "type" tag and picks the variant from it. It then
 * reads the same object a second time through read_workspace, using the field table of that
 * variant. Path lists and mappings are checked by the json reader but stored as the JSON text of
 * their values, not decoded.
 */
#include "policy_file.hpp"

#include <array>
#include <type_traits>

namespace kestro {
namespace {

using json::Document;
using json::Field;
using json::Value;

// The position of each name is the index read_variant returns, and read_sandbox's switch depends
// on it: 0 is InsecureNone, 1 WorkspaceReadwrite, 2 WorkspaceReadonly.
constexpr std::array<std::string_view, 3> variant_names = {"insecure_none", "workspace_readwrite",
                                                           "workspace_readonly"};
// read_workspace_member maps index 0 to ReadBoundary::System and anything else to Workspace, so
// the order must stay as written.
constexpr std::array<std::string_view, 2> read_boundary_names = {"system", "workspace"};

// read_object reports a member by its index here, and read_workspace turns that index back into
// the key, so each key must match a string compared in read_workspace_member exactly.
constexpr std::array<Field, 9> readwrite_fields = {{
    {"cwd", true},
    {"readBoundary"},
    {"hardcodedReadPaths"},
    {"additionalReadwritePaths"},
    {"additionalReadonlyPaths"},
    {"networkAccess"},
    {"disableTmpWrite"},
    {"blockGitWrites"},
    {"ignoreMapping"},
}};

// Keys that only the readwrite variant has are missing from this table, so they never reach
// read_workspace_member as fields[i].key.
constexpr std::array<Field, 6> readonly_fields = {{
    {"cwd", true},
    {"readBoundary"},
    {"hardcodedReadPaths"},
    {"additionalReadonlyPaths"},
    {"networkAccess"},
    {"ignoreMapping"},
}};

// Serves plain fields and optional destinations alike, such as the optional sandbox in
// parse_policy_file; on error the destination is left untouched.
template <class T, class Dest>
json::Result<void> assign(json::Result<T> r, Dest& dest) {
  if (!r) return r.error();
  dest = std::move(*r);
  return {};
}

// The value is checked as a list of strings, but only its JSON text is stored.
json::Result<void> keep_list(const Document& doc, const Value& v, json::RawValue& dest) {
  if (auto r = json::check_string_list(doc, v); !r) return r;
  dest = doc.raw(v);
  return {};
}

// The mapping members take null for "absent".
json::Result<void> keep_mapping(const Document& doc, const Value& v,
                                std::optional<json::RawValue>& dest) {
  // Null clears any earlier value and skips the list-map check.
  if (v.is_null()) {
    dest.reset();
    return {};
  }
  if (auto r = json::check_string_list_map(doc, v); !r) return r;
  dest = doc.raw(v);
  return {};
}

template <class W>
json::Result<void> read_workspace_member(const Document& doc, std::string_view key, const Value& v,
                                         W& w) {
  if (key == "cwd") return assign(json::read_string(doc, v), w.cwd);
  if (key == "readBoundary") {
    auto index = json::read_variant(doc, v, "enum ReadBoundary", read_boundary_names);
    if (!index) return index.error();
    w.read_boundary = *index == 0 ? ReadBoundary::System : ReadBoundary::Workspace;
    return {};
  }
  if (key == "hardcodedReadPaths") return keep_list(doc, v, w.hardcoded_read_paths);
  if (key == "additionalReadonlyPaths") return keep_mapping(doc, v, w.additional_readonly_paths);
  if (key == "networkAccess") return assign(json::read_bool(doc, v), w.network_access);
  if (key == "ignoreMapping") return keep_mapping(doc, v, w.ignore_mapping);
  // Compiled only for WorkspaceReadwrite, because WorkspaceReadonly has none of these members; for
  // it every such key falls through to the empty success below.
  if constexpr (std::is_same_v<W, WorkspaceReadwrite>) {
    if (key == "additionalReadwritePaths") return keep_list(doc, v, w.additional_readwrite_paths);
    if (key == "disableTmpWrite") return assign(json::read_bool(doc, v), w.disable_tmp_write);
    if (key == "blockGitWrites") return assign(json::read_bool(doc, v), w.block_git_writes);
  }
  return {};
}

template <class W, std::size_t N>
json::Result<SandboxPolicy> read_workspace(const Document& doc, const Value& object,
                                           const std::array<Field, N>& fields) {
  // Starts from the struct's defaults, so members missing from the object keep them; for example
  // hardcoded_read_paths stays "[]".
  W w;
  auto r = json::read_object(doc, object, "internally tagged enum SandboxPolicy", fields,
                             [&](std::size_t i, const Value& v) {
                               return read_workspace_member(doc, fields[i].key, v, w);
                             });
  if (!r) return r.error();
  return SandboxPolicy(std::move(w));
}

// "type" selects the variant and may stand anywhere among the members, so it is found first.
json::Result<SandboxPolicy> read_sandbox(const Document& doc, const Value& object) {
  constexpr std::string_view expected = "internally tagged enum SandboxPolicy";
  if (!object.is_object()) return json::invalid_type(doc, object, expected);
  std::optional<Value> tag;
  // This pass only records the tag; every other member is skipped here and read later by
  // read_workspace.
  auto found = doc.for_each_member(object, [&](const json::Member& m) -> json::Result<void> {
    if (m.key != "type") return {};
    if (tag) return doc.error_at("duplicate field `type`", m.key_end);
    tag = m.value;
    return {};
  });
  if (!found) return found.error();
  // The error is placed one position before object.end, at the object's last character.
  if (!tag) return doc.error_at("missing field `type`", object.end - 1);
  auto variant = json::read_variant(doc, *tag, "variant identifier", variant_names);
  if (!variant) return variant.error();
  switch (*variant) {
    case 1:
      return read_workspace<WorkspaceReadwrite>(doc, object, readwrite_fields);
    case 2:
      return read_workspace<WorkspaceReadonly>(doc, object, readonly_fields);
    // Index 0, insecure_none, reads none of the other members, so they are neither stored nor
    // checked.
    default:
      return SandboxPolicy(InsecureNone{});
  }
}

}  // namespace

// The pointer points into policy and stays valid only while policy lives and holds the same
// variant.
const std::string* workspace_cwd(const SandboxPolicy& policy) {
  if (const auto* rw = std::get_if<WorkspaceReadwrite>(&policy)) return &rw->cwd;
  if (const auto* ro = std::get_if<WorkspaceReadonly>(&policy)) return &ro->cwd;
  return nullptr;
}

std::optional<bool> workspace_network_access(const SandboxPolicy& policy) {
  if (const auto* rw = std::get_if<WorkspaceReadwrite>(&policy)) return rw->network_access;
  if (const auto* ro = std::get_if<WorkspaceReadonly>(&policy)) return ro->network_access;
  return std::nullopt;
}

json::Result<PolicyFile> parse_policy_file(std::string_view text) {
  auto doc = json::Document::parse(text);
  if (!doc) return doc.error();

  constexpr std::array<Field, 3> fields = {{
      {"sandbox", true},
      {"networkPolicy"},
      {"networkPolicyStrict"},
  }};
  // Optional because the sandbox is read inside the callback and only moved into file after the
  // whole object has been read.
  std::optional<SandboxPolicy> sandbox;
  PolicyFile file;
  auto r =
      json::read_object(*doc, doc->root(), "struct PolicyFile", fields,
                        [&](std::size_t i, const Value& v) -> json::Result<void> {
                          switch (i) {
                            case 0:
                              return assign(read_sandbox(*doc, v), sandbox);
                            case 1:
                              if (v.is_null()) {
                                file.network_policy.reset();
                              } else {
                                file.network_policy = doc->raw(v);
                              }
                              return {};
                            // Index 2 is networkPolicyStrict; when it is absent the field keeps
                            // its default of true.
                            default:
                              return assign(json::read_bool(*doc, v), file.network_policy_strict);
                          }
                        });
  if (!r) return r.error();
  file.sandbox = std::move(*sandbox);
  return file;
}

}  // namespace kestro
