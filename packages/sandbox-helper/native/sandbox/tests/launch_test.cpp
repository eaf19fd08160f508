/*
 * Tests the launcher helpers. command_summary joins the arguments with single spaces and cuts the
 * result to at most 200 bytes without splitting a UTF-8 character. append_command_log adds whole
 * lines, but only inside a folder that already exists. run_sandboxed_command in preflight mode
 * writes only the START line under the profile's .kestro-sandbox folder, and it fails when no
 * profile directory is set.
 */
#include "launch.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "temp_dir.hpp"

namespace kestro {
namespace {

TEST(CommandSummary, JoinsAndCutsAtTwoHundredBytesWithoutSplittingACharacter) {
  EXPECT_EQ(command_summary({"git", "commit", "-m", "a b"}), "git commit -m a b");
  // 150 + 1 space + 149 = 300 bytes, so the result is cut to exactly 200.
  EXPECT_EQ(command_summary({std::string(150, 'a'), std::string(149, 'b')}).size(), 200u);
  // 199 ASCII bytes, then a 2-byte character that straddles the limit.
  const std::string straddling = std::string(199, 'x') + "\xc3\xa9" + "tail";
  // 199 + 2 = 201 bytes would pass the limit, so the whole character is dropped and 199 bytes
  // remain.
  EXPECT_EQ(command_summary({straddling}), std::string(199, 'x'));
  const std::string fits = std::string(198, 'x') + "\xc3\xa9" + "tail";
  // With 198 bytes in front, the character ends exactly at byte 200 and is kept.
  EXPECT_EQ(command_summary({fits}), fits.substr(0, 200));
}

TEST(CommandLog, AppendsWholeLinesOnlyToAnExistingFolder) {
  testing::TempDir dir;
  // The folder does not exist, so the call writes nothing and does not create it.
  append_command_log((dir / "missing").string(), "START: x");
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
  append_command_log(dir.str(), "START: x");
  append_command_log(dir.str(), "SUCCESS: x");
  EXPECT_EQ(testing::read_all(dir / "sandbox_commands.native.log"), "START: x\nSUCCESS: x\n");
}

TEST(RunSandboxedCommand, PreflightWritesStartAndLaunchesNothing) {
  testing::TempDir home;
  network::EnvContext context;
  context.profile_dir = home.str();
  // The program does not exist, yet the result is 0, which shows that preflight launches nothing.
  const auto code = run_sandboxed_command(context, InsecureNone{}, {"no-such-program", "a"}, true,
                                          NetworkMode::Deny, std::nullopt);
  ASSERT_TRUE(code.has_value()) << code.error().message;
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(testing::read_all(home / ".kestro-sandbox" / "sandbox_commands.native.log"),
            "START: no-such-program a\n");

  // Without a profile directory the call fails with this message.
  context.profile_dir.reset();
  EXPECT_EQ(run_sandboxed_command(context, InsecureNone{}, {"x"}, true, NetworkMode::Direct, {})
                .error()
                .message,
            "Could not determine home directory");
}

}  // namespace
}  // namespace kestro
