/*
 * Builds the sandboxed command's environment from a copy of the inherited one. On Windows
 * conventions it first rewrites null-device values and fills pager variables. The network mode
 * then decides the rest: Direct returns at that point; Deny points proxy variables at a dead
 * loopback address and turns on offline switches; Proxy points every proxy variable at the
 * helper's loopback ports. After Deny or Proxy, the ssh/scp shims are written into the profile
 * directory, stale shims are deleted, that directory goes first on PATH, and on Windows PATHEXT is
 * reordered. All process inputs come through EnvContext, so tests can pass both platforms'
 * conventions and their own values.
 */
#include "network/env.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "text.hpp"

namespace kestro::network {
namespace {

// Both shim bodies only exit with status 1, so a command that finds them on PATH fails.
constexpr std::string_view batch_shim = "@echo off\r\nexit /b 1\r\n";
constexpr std::string_view sh_shim = "#!/bin/sh\nexit 1\n";

// The batch shims are not marked executable, because Windows picks what to run by the file's
// extension.
constexpr std::array<ShimFile, 4> batch_shims = {{
    {"ssh.bat", batch_shim, false},
    {"ssh.cmd", batch_shim, false},
    {"scp.bat", batch_shim, false},
    {"scp.cmd", batch_shim, false},
}};
constexpr std::array<ShimFile, 2> sh_shims = {{
    {"ssh", sh_shim, true},
    {"scp", sh_shim, true},
}};
// Shims of earlier versions that are no longer made.
constexpr std::array<std::string_view, 4> stale = {"curl.bat", "curl.cmd", "wget.bat", "wget.cmd"};

constexpr std::string_view dead_proxy = "http://127.0.0.1:9";
constexpr std::string_view git_ssh_refusal = "cmd /c exit 1";

void set(ChildEnvironment& env, std::string_view name, std::string_view value) {
  env.insert_or_assign(std::string(name), std::string(value));
}

// Stores the value only when no entry of that exact name exists, even an empty one.
void fill(ChildEnvironment& env, std::string_view name, std::string_view value) {
  env.try_emplace(std::string(name), value);
}

// Always yields at least one piece: "" gives {""}, "a,,b" gives {"a","","b"}, and "a," gives
// {"a",""}. prepend_path_entry relies on this when it calls front().
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const std::size_t at = text.find(separator);
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

// Only SBX_NONET_ACTIVE is forced. Every other variable goes through fill, so a value the user
// already has, even an empty one, is kept.
void apply_deny_variables(ChildEnvironment& env) {
  set(env, "SBX_NONET_ACTIVE", "1");
  fill(env, "HTTP_PROXY", dead_proxy);
  fill(env, "HTTPS_PROXY", dead_proxy);
  fill(env, "ALL_PROXY", dead_proxy);
  fill(env, "NO_PROXY", "localhost,127.0.0.1,::1");
  fill(env, "PIP_NO_INDEX", "1");
  fill(env, "PIP_DISABLE_PIP_VERSION_CHECK", "1");
  fill(env, "NPM_CONFIG_OFFLINE", "true");
  fill(env, "CARGO_NET_OFFLINE", "true");
  fill(env, "GIT_HTTP_PROXY", dead_proxy);
  fill(env, "GIT_HTTPS_PROXY", dead_proxy);
  fill(env, "GIT_SSH_COMMAND", git_ssh_refusal);
  fill(env, "GIT_ALLOW_PROTOCOLS", "");
}

// Unlike deny mode, the proxy variables are overwritten in both upper and lower case. The SOCKS
// names are added only when a SOCKS port is nonzero.
void apply_proxy_variables(ChildEnvironment& env, const ProxyPorts& ports) {
  const std::string http = "http://127.0.0.1:" + std::to_string(ports.http_port);
  const std::string socks = "socks5://127.0.0.1:" + std::to_string(ports.socks_port);
  const auto no_proxy = env.find("NO_PROXY");
  const std::string exclusions =
      merged_no_proxy(no_proxy == env.end() ? std::nullopt : std::optional(no_proxy->second));

  std::vector<std::pair<std::string, std::string>> variables;
  for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy",
                           "GIT_HTTP_PROXY", "GIT_HTTPS_PROXY"}) {
    variables.emplace_back(name, http);
  }
  if (ports.socks_port != 0) {
    for (const char* name : {"SOCKS_PROXY", "SOCKS5_PROXY", "socks_proxy", "socks5_proxy"}) {
      variables.emplace_back(name, socks);
    }
  }
  // ALL_PROXY names the HTTP proxy even when there is a SOCKS listener.
  variables.emplace_back("ALL_PROXY", http);
  variables.emplace_back("all_proxy", http);
  variables.emplace_back("NO_PROXY", exclusions);
  variables.emplace_back("no_proxy", exclusions);
  // Built from the entries gathered so far, so it restores every proxy variable except itself.
  variables.emplace_back("__KESTRO_SANDBOX_ENV_RESTORE", restore_text(variables));
  for (const auto& [name, value] : variables) set(env, name, value);

  // The Git settings still use fill, so a user's own GIT_SSH_COMMAND or protocol list survives.
  fill(env, "GIT_SSH_COMMAND", git_ssh_refusal);
  fill(env, "GIT_ALLOW_PROTOCOLS", "http,https");
}

}  // namespace

// A function-local static, so the returned reference stays valid for the whole program, as
// EnvContext's pointer needs.
const EnvConventions& EnvConventions::windows() {
  static constexpr EnvConventions conventions{';', true, batch_shims, stale};
  return conventions;
}

const EnvConventions& EnvConventions::posix() {
  static constexpr EnvConventions conventions{':', false, sh_shims, stale};
  return conventions;
}

const EnvConventions& EnvConventions::native() {
#ifdef _WIN32
  return windows();
#else
  return posix();
#endif
}

EnvContext EnvContext::of_this_process() {
  EnvContext context;
  context.inherited = environment_from_entries(os::environment_entries());
  context.own_path = os::get_env("PATH");
  context.own_pathext = os::get_env("PATHEXT");
  context.profile_dir = os::profile_dir();
  return context;
}

ChildEnvironment environment_from_entries(std::span<const std::string> entries) {
  ChildEnvironment env;
  for (const std::string& entry : entries) {
    // Entries such as "=C:=C:\work" keep their leading "=" in the name.
    const std::size_t equals = entry.find('=', 1);
    if (entry.empty() || equals == std::string::npos) continue;
    // A later entry with the same name replaces an earlier one. "=C:=C:\work" gives the name "=C:"
    // and the value "C:\work".
    env.insert_or_assign(entry.substr(0, equals), entry.substr(equals + 1));
  }
  return env;
}

void map_null_device_values(ChildEnvironment& env) {
  for (auto& [name, value] : env) {
    // Values are trimmed and lowercased before the comparison, so " /DEV/NULL " also becomes
    // "NUL".
    const std::string folded = ascii_lower(trim_white_space(value));
    if (folded == "/dev/null" || folded == R"(\\\\dev\\\\null)") value = "NUL";
  }
}

std::string merged_no_proxy(const std::optional<std::string>& inherited) {
  std::set<std::string> hosts = {"localhost", "127.0.0.1", "::1"};
  if (inherited) {
    for (const std::string_view piece : split(*inherited, ',')) {
      const std::string_view host = trim_white_space(piece);
      if (!host.empty()) hosts.emplace(host);
    }
  }
  std::string joined;
  for (const std::string& host : hosts) {
    if (!joined.empty()) joined.push_back(',');
    joined += host;
  }
  return joined;
}

// Produces shell commands joined by "; ". Each single quote in a value is closed, escaped and
// reopened: NAME with value a'b gives builtin export NAME='a'\''b'.
std::string restore_text(std::span<const std::pair<std::string, std::string>> variables) {
  std::string text;
  for (const auto& [name, value] : variables) {
    if (!text.empty()) text += "; ";
    text += "builtin export " + name + "='";
    for (const char c : value) {
      if (c == '\'') {
        text += R"('\'')";
      } else {
        text.push_back(c);
      }
    }
    text += "'";
  }
  return text;
}

// Fails when there is no profile directory. On success it returns the shim directory, which
// build_child_environment puts on PATH and uses to delete stale shims.
TextResult<std::string> ensure_deny_shims(const EnvContext& context) {
  if (!context.profile_dir) return TextError{"no home dir"};
  const std::string dir = os::join_path(*context.profile_dir, ".sbx-denybin");
  if (auto made = os::create_directories(dir); !made) return TextError{made.error().text()};
  for (const ShimFile& shim : context.conventions->shims) {
    const std::string path = os::join_path(dir, shim.name);
    // An existing shim is left as it is, whatever it holds.
    if (os::exists(path)) continue;
    if (auto written = os::write_new_file(path, shim.content, shim.executable); !written) {
      return TextError{written.error().text()};
    }
  }
  return TextResult<std::string>(boost::system::in_place_value, dir);
}

void prepend_path_entry(const EnvContext& context, ChildEnvironment& env, const std::string& dir) {
  const char separator = context.conventions->path_list_separator;
  const auto path = env.find("PATH");
  // An entry in the child environment takes precedence over the helper's own PATH. When neither
  // exists, PATH becomes just the directory.
  const std::string current =
      path != env.end() ? path->second : context.own_path.value_or(std::string());
  // A PATH that already starts with the directory, compared without regard to ASCII case, is left
  // alone, so repeated builds do not stack the entry.
  if (equals_ignoring_ascii_case(split(current, separator).front(), dir)) return;
  set(env, "PATH", current.empty() ? dir : dir + separator + current);
}

// Moves .BAT and then .CMD to the front, keeping the first spelling of each. It drops their later
// duplicates and any empty pieces, and keeps the other entries in order. ".COM;.EXE;.bat;;.CMD"
// becomes ".bat;.CMD;.COM;.EXE".
void prefer_batch_extensions(const EnvContext& context, ChildEnvironment& env) {
  const auto pathext = env.find("PATHEXT");
  const std::string current =
      pathext != env.end() ? pathext->second : context.own_pathext.value_or(".COM;.EXE;.BAT;.CMD");
  std::vector<std::string_view> pieces;
  for (const std::string_view piece : split(current, ';')) {
    if (!piece.empty()) pieces.push_back(piece);
  }
  const auto is = [](std::string_view piece, std::string_view ext) {
    return ascii_upper(piece) == ext;
  };
  std::vector<std::string_view> ordered;
  for (const std::string_view ext : {".BAT", ".CMD"}) {
    const auto first =
        std::find_if(pieces.begin(), pieces.end(), [&](std::string_view p) { return is(p, ext); });
    if (first != pieces.end()) ordered.push_back(*first);
  }
  for (const std::string_view piece : pieces) {
    if (!is(piece, ".BAT") && !is(piece, ".CMD")) ordered.push_back(piece);
  }
  std::string joined;
  for (const std::string_view piece : ordered) {
    if (!joined.empty()) joined.push_back(';');
    joined += piece;
  }
  set(env, "PATHEXT", joined);
}

TextResult<ChildEnvironment> build_child_environment(const EnvContext& context, NetworkMode mode,
                                                     const std::optional<ProxyPorts>& ports) {
  ChildEnvironment env = context.inherited;
  const bool windows = context.conventions->windows_fixes;
  if (windows) {
    map_null_device_values(env);
    fill(env, "GIT_PAGER", "more.com");
    fill(env, "PAGER", "more.com");
    fill(env, "LESS", "");
  }
  switch (mode) {
    case NetworkMode::Direct:
      // Direct mode gets no shims, no stale-shim cleanup and no PATH change.
      return env;
    case NetworkMode::Deny:
      apply_deny_variables(env);
      break;
    case NetworkMode::Proxy:
      if (!ports) return TextError{"Proxy ports missing for network policy"};
      apply_proxy_variables(env, *ports);
      break;
  }
  // A failure to create the directory or write a shim fails the whole build, in both Deny and
  // Proxy modes.
  auto dir = ensure_deny_shims(context);
  if (!dir) return dir.error();
  for (const std::string_view name : context.conventions->stale_shims) {
    const std::string path = os::join_path(*dir, name);
    if (os::exists(path)) (void)os::remove_file(path);  // a failure leaves the file; no harm
  }
  prepend_path_entry(context, env, *dir);
  if (windows) prefer_batch_extensions(context, env);
  return env;
}

}  // namespace kestro::network
