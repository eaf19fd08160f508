/*
 * Checks build_child_environment and its helpers, which derive a child process's environment from
 * an inherited map according to the network mode and the platform conventions. Each test builds an
 * EnvContext through Fixture, whose temporary home directory serves as profile_dir, so deny-mode
 * shims land under it in .sbx-denybin. The tests cover direct mode's Windows-only edits, deny
 * mode's offline settings and shims, proxy mode's variables and restore script, and the PATH,
 * PATHEXT, NO_PROXY and entry-splitting helpers.
 */
#include "network/env.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "temp_dir.hpp"

namespace kestro::network {
namespace {

using testing::TempDir;

// context keeps a pointer to the conventions argument, so that object must outlive the fixture.
struct Fixture {
  TempDir home;
  EnvContext context;

  explicit Fixture(const EnvConventions& conventions, ChildEnvironment inherited = {}) {
    context.conventions = &conventions;
    context.inherited = std::move(inherited);
    context.profile_dir = home.str();
  }
  std::filesystem::path shims() const { return home / ".sbx-denybin"; }
  // Unwraps the result, so callers of build expect success. Failure cases call
  // build_child_environment directly and read error() instead.
  ChildEnvironment build(NetworkMode mode, std::optional<ProxyPorts> ports = std::nullopt) const {
    return build_child_environment(context, mode, ports).value();
  }
};

// Returns null for a missing name, so a test can tell an absent variable from an empty one.
const char* value_of(const ChildEnvironment& env, const std::string& name) {
  const auto it = env.find(name);
  return it == env.end() ? nullptr : it->second.c_str();
}

TEST(ChildEnvironment, DirectModeAddsOnlyTheWindowsFixes) {
  // On Windows, any value naming the null device, in any case, with surrounding spaces or doubled
  // backslashes, is replaced by NUL. A near miss such as /dev/null2 is kept. GIT_PAGER and LESS
  // are added, giving exactly two more entries than were inherited.
  const ChildEnvironment inherited = {{"GIT_CONFIG_GLOBAL", " /Dev/Null "},
                                      {"OTHER", "/dev/null2"},
                                      {"BACKSLASHES", R"(\\\\DEV\\\\null)"},
                                      {"PAGER", "less"}};
  Fixture windows(EnvConventions::windows(), inherited);
  const ChildEnvironment env = windows.build(NetworkMode::Direct);
  EXPECT_STREQ(value_of(env, "GIT_CONFIG_GLOBAL"), "NUL");
  EXPECT_STREQ(value_of(env, "BACKSLASHES"), "NUL");
  EXPECT_STREQ(value_of(env, "OTHER"), "/dev/null2");
  EXPECT_STREQ(value_of(env, "PAGER"), "less");
  EXPECT_STREQ(value_of(env, "GIT_PAGER"), "more.com");
  EXPECT_STREQ(value_of(env, "LESS"), "");
  EXPECT_EQ(env.size(), inherited.size() + 2);
  EXPECT_FALSE(std::filesystem::exists(windows.shims()));

  // POSIX direct mode returns the inherited map unchanged, and neither platform creates a shim
  // directory in direct mode.
  Fixture posix(EnvConventions::posix(), inherited);
  EXPECT_EQ(posix.build(NetworkMode::Direct), inherited);
  EXPECT_FALSE(std::filesystem::exists(posix.shims()));
}

TEST(ChildEnvironment, DenyModeSetsAndFills) {
  for (const EnvConventions* conventions : {&EnvConventions::windows(), &EnvConventions::posix()}) {
    // Deny mode fills in proxy and offline variables only where they are missing: an inherited
    // HTTP_PROXY, GIT_SSH_COMMAND and even an empty GIT_ALLOW_PROTOCOLS survive. SBX_NONET_ACTIVE
    // is the exception, forced to 1 over the inherited 0.
    Fixture f(*conventions, {{"HTTP_PROXY", "http://corp:3128"},
                             {"SBX_NONET_ACTIVE", "0"},
                             {"GIT_SSH_COMMAND", "ssh -i key"},
                             {"GIT_ALLOW_PROTOCOLS", ""}});
    const ChildEnvironment env = f.build(NetworkMode::Deny);
    const std::pair<const char*, const char*> expected[] = {
        {"SBX_NONET_ACTIVE", "1"},
        {"HTTP_PROXY", "http://corp:3128"},
        {"HTTPS_PROXY", "http://127.0.0.1:9"},
        {"ALL_PROXY", "http://127.0.0.1:9"},
        {"NO_PROXY", "localhost,127.0.0.1,::1"},
        {"PIP_NO_INDEX", "1"},
        {"PIP_DISABLE_PIP_VERSION_CHECK", "1"},
        {"NPM_CONFIG_OFFLINE", "true"},
        {"CARGO_NET_OFFLINE", "true"},
        {"GIT_HTTP_PROXY", "http://127.0.0.1:9"},
        {"GIT_HTTPS_PROXY", "http://127.0.0.1:9"},
        {"GIT_SSH_COMMAND", "ssh -i key"},
        {"GIT_ALLOW_PROTOCOLS", ""},
    };
    for (const auto& [name, value] : expected) EXPECT_STREQ(value_of(env, name), value) << name;
    // Deny mode creates no lower-case proxy names, no SOCKS variables and no restore script.
    for (const char* absent :
         {"http_proxy", "SOCKS_PROXY", "all_proxy", "__KESTRO_SANDBOX_ENV_RESTORE"}) {
      EXPECT_EQ(value_of(env, absent), nullptr) << absent;
    }
  }
}

TEST(ChildEnvironment, ProxyModePointsEveryClientAtTheProxy) {
  Fixture f(EnvConventions::windows(), {{"GIT_SSH_COMMAND", "mine"}});
  // The first port feeds every HTTP-style name and ALL_PROXY, both here and when a SOCKS port is
  // given below. A zero second port leaves all four SOCKS variables unset.
  ChildEnvironment env = f.build(NetworkMode::Proxy, ProxyPorts{51000, 0});
  for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy",
                           "GIT_HTTP_PROXY", "GIT_HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
    EXPECT_STREQ(value_of(env, name), "http://127.0.0.1:51000") << name;
  }
  for (const char* name : {"SOCKS_PROXY", "SOCKS5_PROXY", "socks_proxy", "socks5_proxy"}) {
    EXPECT_EQ(value_of(env, name), nullptr) << name;
  }
  EXPECT_STREQ(value_of(env, "NO_PROXY"), "127.0.0.1,::1,localhost");
  EXPECT_STREQ(value_of(env, "no_proxy"), "127.0.0.1,::1,localhost");
  // The inherited GIT_SSH_COMMAND is kept, and GIT_ALLOW_PROTOCOLS becomes http,https when none
  // was inherited.
  EXPECT_STREQ(value_of(env, "GIT_SSH_COMMAND"), "mine");
  EXPECT_STREQ(value_of(env, "GIT_ALLOW_PROTOCOLS"), "http,https");
  // The restore variable holds "builtin export" statements that re-set the proxy variables,
  // beginning with HTTP_PROXY and ending with no_proxy.
  const std::string restore = value_of(env, "__KESTRO_SANDBOX_ENV_RESTORE");
  EXPECT_TRUE(restore.starts_with("builtin export HTTP_PROXY='http://127.0.0.1:51000'; "));
  EXPECT_TRUE(restore.ends_with("; builtin export no_proxy='127.0.0.1,::1,localhost'"));
  // Counts occurrences of "builtin export ". Without SOCKS there are 10: eight HTTP-style names
  // plus NO_PROXY and no_proxy. With a SOCKS port the four SOCKS names make 14.
  const auto forms = [](const std::string& text) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = text.find("builtin export ", at)) != std::string::npos; ++at)
      ++n;
    return n;
  };
  EXPECT_EQ(forms(restore), 10u);

  env = f.build(NetworkMode::Proxy, ProxyPorts{51000, 51001});
  EXPECT_STREQ(value_of(env, "SOCKS5_PROXY"), "socks5://127.0.0.1:51001");
  EXPECT_STREQ(value_of(env, "ALL_PROXY"), "http://127.0.0.1:51000");
  EXPECT_EQ(forms(value_of(env, "__KESTRO_SANDBOX_ENV_RESTORE")), 14u);

  // Proxy mode without ports is an error rather than a fallback to some default.
  EXPECT_EQ(build_child_environment(f.context, NetworkMode::Proxy, std::nullopt).error().message,
            "Proxy ports missing for network policy");
}

TEST(ChildEnvironment, NoProxyMergeAndRestoreQuoting) {
  EXPECT_EQ(merged_no_proxy(std::nullopt), "127.0.0.1,::1,localhost");
  EXPECT_EQ(merged_no_proxy(" buildhost , ,localhost,\t10.0.0.1 "),
            "10.0.0.1,127.0.0.1,::1,buildhost,localhost");
  const std::pair<std::string, std::string> vars[] = {{"NO_PROXY", "a'b"}, {"X", ""}};
  // Each value is single-quoted, an embedded quote is written as '\'' (close, escaped quote,
  // reopen), and the statements are joined by "; ".
  EXPECT_EQ(restore_text(vars), R"(builtin export NO_PROXY='a'\''b'; builtin export X='')");
}

TEST(ChildEnvironment, DenyShimsAreMadeOnceAndStaleOnesRemoved) {
  Fixture windows(EnvConventions::windows());
  // The pre-existing files test both sides of the cleanup. ssh.bat is a shim name, so its content
  // "mine" is left as it is. curl.cmd is not a shim name and is deleted as stale. The missing
  // ssh.cmd, scp.bat and scp.cmd are written fresh.
  std::filesystem::create_directories(windows.shims());
  { std::ofstream(windows.shims() / "ssh.bat") << "mine"; }
  { std::ofstream(windows.shims() / "curl.cmd") << "old"; }
  const ChildEnvironment env = windows.build(NetworkMode::Deny);
  EXPECT_EQ(testing::read_all(windows.shims() / "ssh.bat"), "mine");
  for (const char* name : {"ssh.cmd", "scp.bat", "scp.cmd"}) {
    EXPECT_EQ(testing::read_all(windows.shims() / name), "@echo off\r\nexit /b 1\r\n") << name;
  }
  EXPECT_FALSE(std::filesystem::exists(windows.shims() / "curl.cmd"));
  // With nothing inherited, PATH is just the shim directory, and PATHEXT puts the batch extensions
  // first.
  EXPECT_EQ(value_of(env, "PATH"), windows.shims().string());
  EXPECT_STREQ(value_of(env, "PATHEXT"), ".BAT;.CMD;.COM;.EXE");

  // POSIX shims are shell scripts with owner execute permission, prepended to PATH with ':', and
  // no PATHEXT is set.
  Fixture posix(EnvConventions::posix(), {{"PATH", "/usr/bin:/bin"}});
  const ChildEnvironment posix_env = posix.build(NetworkMode::Deny);
  for (const char* name : {"ssh", "scp"}) {
    EXPECT_EQ(testing::read_all(posix.shims() / name), "#!/bin/sh\nexit 1\n") << name;
#ifndef _WIN32
    const auto perms = std::filesystem::status(posix.shims() / name).permissions();
    EXPECT_NE(perms & std::filesystem::perms::owner_exec, std::filesystem::perms::none);
#endif
  }
  EXPECT_EQ(value_of(posix_env, "PATH"), posix.shims().string() + ":/usr/bin:/bin");
  EXPECT_EQ(value_of(posix_env, "PATHEXT"), nullptr);

  // Without a profile directory there is nowhere to put the shims, so deny mode fails.
  posix.context.profile_dir.reset();
  EXPECT_EQ(build_child_environment(posix.context, NetworkMode::Deny, {}).error().message,
            "no home dir");
}

TEST(ChildEnvironment, PathEntryGoesFirstOnce) {
  struct Case {
    ChildEnvironment env;
    std::optional<std::string> own_path;
    std::optional<std::string> expected_path;
  };
  // An entry already first, compared without regard to case, leaves the map untouched, even under
  // the key "Path", which value_of("PATH") then misses. Otherwise the value is rewritten under
  // PATH with the entry prepended. A later copy of the entry further down is kept, not removed.
  const Case cases[] = {
      {{{"Path", "c:\\users\\u\\.sbx-denybin;C:\\bin"}},
       "c:\\users\\u\\.sbx-denybin;C:\\bin",
       std::nullopt},
      {{{"Path", "C:\\bin"}}, "C:\\bin", "C:\\Users\\U\\.sbx-denybin;C:\\bin"},
      {{{"PATH", "C:\\USERS\\U\\.SBX-DENYBIN"}}, "ignored", "C:\\USERS\\U\\.SBX-DENYBIN"},
      {{{"PATH", "x;C:\\Users\\U\\.sbx-denybin"}},
       std::nullopt,
       "C:\\Users\\U\\.sbx-denybin;x;C:\\Users\\U\\.sbx-denybin"},
      {{}, std::nullopt, "C:\\Users\\U\\.sbx-denybin"},
  };
  for (const Case& c : cases) {
    EnvContext context;
    context.conventions = &EnvConventions::windows();
    context.own_path = c.own_path;
    ChildEnvironment env = c.env;
    prepend_path_entry(context, env, "C:\\Users\\U\\.sbx-denybin");
    const char* path = value_of(env, "PATH");
    EXPECT_EQ(path ? std::optional<std::string>(path) : std::nullopt, c.expected_path);
  }
}

TEST(ChildEnvironment, BatchExtensionsComeFirst) {
  // .BAT and .CMD move to the front, keeping the case they were written in. Empty items and
  // duplicates that differ only in case are dropped. A map without PATHEXT falls back to
  // own_pathext, and with neither the default .BAT;.CMD;.COM;.EXE is used. For example,
  // ".com;.exe;;.bat" becomes ".bat;.com;.exe".
  const std::tuple<std::optional<std::string>, std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, std::nullopt, ".BAT;.CMD;.COM;.EXE"},
      {".com;.exe;;.bat", std::nullopt, ".bat;.com;.exe"},
      {".BAT;.bat;.CMD", std::nullopt, ".BAT;.CMD"},
      {std::nullopt, ".EXE;.cmd", ".cmd;.EXE"},
      {".BAT;.CMD;.EXE", ".X", ".BAT;.CMD;.EXE"},
  };
  for (const auto& [in_map, own, expected] : cases) {
    EnvContext context;
    context.own_pathext = own;
    ChildEnvironment env;
    if (in_map) env["PATHEXT"] = *in_map;
    prefer_batch_extensions(context, env);
    EXPECT_EQ(env["PATHEXT"], expected);
  }
}

TEST(ChildEnvironment, EntriesSplitAtTheFirstEqualsAfterTheFirstCharacter) {
  // Splitting starts after the first character, so "=C:=C:\w" keeps its leading '=' in the name.
  // Any later '=' belongs to the value. Entries with no '=', or empty ones, are dropped.
  const std::string entries[] = {"A=1", "=C:=C:\\w", "B==x", "NOEQUALS", "", "C="};
  const ChildEnvironment env = environment_from_entries(entries);
  EXPECT_EQ(env, (ChildEnvironment{{"A", "1"}, {"=C:", "C:\\w"}, {"B", "=x"}, {"C", ""}}));
}

}  // namespace
}  // namespace kestro::network
