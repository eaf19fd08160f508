/*
 * Tests parse_policy_file, which reads the JSON policy document into one of three sandbox variants
 * together with an optional network policy and a strict flag. The network policy is kept as its
 * raw JSON text for a later reader, while the sandbox members are read and type-checked. Unknown
 * members and members that the chosen variant does not read are skipped whatever they hold. Errors
 * carry a message in a fixed wording with a line and column.
 */
#include "policy_file.hpp"

#include <gtest/gtest.h>

namespace kestro {
namespace {

// Returns "ok" or the parser's error message, so table rows compare one string.
std::string error_of(std::string_view text) {
  auto file = parse_policy_file(text);
  return file ? std::string("ok") : file.error().message;
}

TEST(PolicyFile, MinimalDocumentsTakeTheDefaults) {
  // insecure_none does not read cwd, so a number there is accepted. networkPolicyStrict defaults
  // to true, and the accessors give null and nullopt for this variant.
  auto none = parse_policy_file(R"({"sandbox": {"type": "insecure_none", "cwd": 5}})");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(std::holds_alternative<InsecureNone>(none->sandbox));
  EXPECT_FALSE(none->network_policy.has_value());
  EXPECT_TRUE(none->network_policy_strict);
  EXPECT_EQ(workspace_cwd(none->sandbox), nullptr);
  EXPECT_EQ(workspace_network_access(none->sandbox), std::nullopt);

  // type may come after cwd. Unset members take the defaults: the System read boundary, empty path
  // lists, absent optional maps and false flags.
  auto rw = parse_policy_file(R"({"sandbox": {"cwd": "C:\\w", "type": "workspace_readwrite"}})");
  ASSERT_TRUE(rw.has_value());
  const auto& w = std::get<WorkspaceReadwrite>(rw->sandbox);
  EXPECT_EQ(w.cwd, "C:\\w");
  EXPECT_EQ(w.read_boundary, ReadBoundary::System);
  EXPECT_TRUE(json::string_list(w.hardcoded_read_paths).empty());
  EXPECT_TRUE(json::string_list(w.additional_readwrite_paths).empty());
  EXPECT_FALSE(w.additional_readonly_paths.has_value());
  EXPECT_FALSE(w.ignore_mapping.has_value());
  EXPECT_FALSE(w.network_access);
  EXPECT_FALSE(w.disable_tmp_write);
  EXPECT_FALSE(w.block_git_writes);
  EXPECT_EQ(*workspace_cwd(rw->sandbox), "C:\\w");
  EXPECT_EQ(workspace_network_access(rw->sandbox), false);
}

TEST(PolicyFile, ReadsEveryMember) {
  // Unknown members are ignored even when repeated. The readonly variant does not read
  // disableTmpWrite or additionalReadwritePaths, so values of the wrong type there are accepted.
  auto file = parse_policy_file(R"({
    "unknown": [1, {"x": null}], "unknown": 2,
    "networkPolicy": {"allow": ["example.com"]},
    "networkPolicyStrict": false,
    "sandbox": {
      "type": "workspace_readonly", "cwd": "/w", "readBoundary": "workspace",
      "hardcodedReadPaths": ["/a", "/b"], "additionalReadonlyPaths": {"/r": ["x", "y"]},
      "networkAccess": true, "ignoreMapping": null,
      "disableTmpWrite": "ignored for this variant", "additionalReadwritePaths": 7
    }})");
  ASSERT_TRUE(file.has_value()) << file.error().message;
  EXPECT_FALSE(file->network_policy_strict);
  ASSERT_TRUE(file->network_policy.has_value());
  // The network policy's text is kept exactly as written, spaces included.
  EXPECT_EQ(file->network_policy->text, R"({"allow": ["example.com"]})");
  const auto& w = std::get<WorkspaceReadonly>(file->sandbox);
  EXPECT_EQ(w.read_boundary, ReadBoundary::Workspace);
  EXPECT_EQ(json::string_list(w.hardcoded_read_paths), (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(json::string_list_map(*w.additional_readonly_paths).at("/r"),
            (std::vector<std::string>{"x", "y"}));
  EXPECT_FALSE(w.ignore_mapping.has_value());
  EXPECT_TRUE(w.network_access);
}

TEST(PolicyFile, NetworkPolicyIsKeptUnreadAndNullIsAbsent) {
  // Any JSON value counts as a network policy; only null makes it absent.
  for (const char* value : {"5", "\"text\"", "[1]"}) {
    auto file = parse_policy_file(std::string(R"({"sandbox": {"type": "insecure_none"}, )") +
                                  R"("networkPolicy": )" + value + "}");
    ASSERT_TRUE(file.has_value()) << value;
    EXPECT_TRUE(file->network_policy.has_value());
  }
  auto file = parse_policy_file(R"({"networkPolicy": null, "sandbox": {"type": "insecure_none"}})");
  ASSERT_TRUE(file.has_value());
  EXPECT_FALSE(file->network_policy.has_value());
}

TEST(PolicyFile, IgnoredMembersMayHoldAnyNumberAndReadMembersKeepTheRangeErrors) {
  // A 400-digit integer and 1e400 overflow any number type, but members that are never read are
  // not converted, so they pass.
  const std::string huge(400, '9');
  for (const std::string& doc : std::vector<std::string>{
           R"({"sandbox": {"type": "insecure_none"}, "x": 1e400})",
           R"({"x": [-1e400, )" + huge + R"(], "sandbox": {"type": "insecure_none", "y": 1e400}})",
           R"({"sandbox": {"type": "workspace_readonly", "cwd": "a", "disableTmpWrite": 1e400}})",
           // The network policy is kept as written; the proxy child reads it.
           R"({"sandbox": {"type": "insecure_none"}, "networkPolicy": {"version": 1e400}})",
       }) {
    EXPECT_EQ(error_of(doc), "ok") << doc;
  }
  // networkPolicyStrict is read, so its overflow is reported.
  EXPECT_EQ(error_of(R"({"sandbox": {"type": "insecure_none"}, "networkPolicyStrict": 1e400})"),
            "number out of range at line 1 column 63");
  // Here the huge number is a string inside a path list, so it is plain text and passes.
  EXPECT_EQ(error_of(R"({"sandbox": {"type": "workspace_readonly", "cwd": "a",
      "hardcodedReadPaths": [")" +
                     huge + R"("]}})"),
            "ok");
  // -0 is read as an integer, and an integer is not accepted as a boolean.
  EXPECT_EQ(
      error_of(R"({"sandbox": {"type": "workspace_readwrite", "cwd": "a", "networkAccess": -0}})"),
      "invalid type: integer `-0`, expected a boolean at line 1 column 75");
}

TEST(PolicyFile, MalformedDocumentsAreRefusedWithTheReadersMessage) {
  // The document is syntax-checked in full: a lone surrogate escape is refused even inside the
  // unread network policy. Duplicate members are refused at every level, and variant names must
  // match exactly in case and spelling. A document that starts with three bytes outside JSON is
  // refused at column 1.
  const std::pair<std::string, std::string> cases[] = {
      {R"({})", "missing field `sandbox` at line 1 column 2"},
      {R"({"sandbox": {"type": "insecure_none"}, "networkPolicy": {"deny": ["\udc00"]}})",
       "lone leading surrogate in hex escape at line 1 column 68"},
      {R"({"sandbox": {}})", "missing field `type` at line 1 column 14"},
      {R"({"sandbox": {"type": "workspace_readwrite"}})",
       "missing field `cwd` at line 1 column 43"},
      {R"({"sandbox": {"type": "workspace_readonly", "cwd": "a", "cwd": "b"}})",
       "duplicate field `cwd` at line 1 column 60"},
      {R"({"sandbox": {"type": "insecure_none", "type": "insecure_none"}})",
       "duplicate field `type` at line 1 column 44"},
      {R"({"sandbox": {"type": "insecure_none"}, "sandbox": {"type": "insecure_none"}})",
       "duplicate field `sandbox` at line 1 column 48"},
      {R"({"sandbox": {"type": "Insecure_none"}})",
       "unknown variant `Insecure_none`, expected one of `insecure_none`, `workspace_readwrite`, "
       "`workspace_readonly` at line 1 column 36"},
      {R"({"sandbox": {"type": "insecure-none"}})",
       "unknown variant `insecure-none`, expected one of `insecure_none`, `workspace_readwrite`, "
       "`workspace_readonly` at line 1 column 36"},
      {R"({"sandbox": {"type": "workspace_readonly", "cwd": "a", "readBoundary": "System"}})",
       "unknown variant `System`, expected `system` or `workspace` at line 1 column 79"},
      {R"({"sandbox": {"type": "insecure_none"}, "networkPolicyStrict": null})",
       "invalid type: null, expected a boolean at line 1 column 66"},
      {R"({"sandbox": {"type": "workspace_readonly", "cwd": "a", "hardcodedReadPaths": null}})",
       "invalid type: null, expected a sequence at line 1 column 81"},
      {R"({"sandbox": {"type": "workspace_readonly", "cwd": "a", "networkAccess": null}})",
       "invalid type: null, expected a boolean at line 1 column 76"},
      {R"({"sandbox": {"type": "workspace_readwrite", "cwd": "a", "ignoreMapping": {"k": [1]}}})",
       "invalid type: integer `1`, expected a string at line 1 column 81"},
      {R"({"sandbox": []})",
       "invalid type: sequence, expected internally tagged enum SandboxPolicy at line 1 column 13"},
      {R"([])", "invalid type: sequence, expected struct PolicyFile at line 1 column 1"},
      {R"({"sandbox": {"type": "insecure_none"}} {})", "trailing characters at line 1 column 40"},
      {"\xef\xbb\xbf{\"sandbox\": {\"type\": \"insecure_none\"}}",
       "expected value at line 1 column 1"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(error_of(text), message) << text;
}

// Optional path maps accept null as absent, and type is found even as the last member.
TEST(PolicyFile, TypeMayStandAfterTheOtherMembersAndMappingsTakeNull) {
  EXPECT_EQ(error_of(R"({"sandbox": {"cwd": "a", "networkAccess": true,
      "additionalReadonlyPaths": null, "ignoreMapping": null, "type": "workspace_readwrite"}})"),
            "ok");
}

}  // namespace
}  // namespace kestro
