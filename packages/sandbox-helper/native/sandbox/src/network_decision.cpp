/*
 * Picks the command's network mode from the policy file. It may start the filtering proxy child;
 * if that start fails, it falls back to Deny or Direct depending on the file's strict flag. A
 * decision logger is opened only when the policy's logging section names a path, and it receives
 * debug notes; the proxy child is given the same session id. Problems are written to stderr and
 * folded into the returned mode, never raised as errors.
 */
#include "network_decision.hpp"

#include "network/logging.hpp"
#include "os/os.hpp"

namespace kestro {
namespace {

// networkPolicy → logging → decisionLogPath, read from the value as written, whether or not the
// policy itself is valid.
std::optional<std::string> decision_log_path(const PolicyFile& file) {
  if (!file.network_policy) return std::nullopt;
  const json::Document doc = json::Document::of(*file.network_policy);
  if (!doc.root().is_object()) return std::nullopt;
  // find_last takes the last occurrence of a repeated key. Any missing member or wrong type gives
  // no path.
  const auto logging = json::find_last(doc, doc.root(), "logging");
  if (!logging || !logging->is_object()) return std::nullopt;
  const auto path = json::find_last(doc, *logging, "decisionLogPath");
  if (!path || path->kind != json::Value::Kind::String) return std::nullopt;
  return doc.string(*path);
}

}  // namespace

NetworkDecision decide_network(const PolicyFile& file, bool preflight_only, bool debug,
                               NetworkMode initial) {
  // The logger and the proxy child share this one id, so their records carry the same session.
  const std::string session_id = network::new_session_id();
  std::optional<network::DecisionLogger> logger;
  if (auto path = decision_log_path(file)) logger = network::DecisionLogger::open(path, session_id);
  // Notes are written only when debug is on and a logger was opened; otherwise they are dropped.
  const auto note = [&](const std::string& message) {
    if (debug && logger) logger->debug(message);
  };

  NetworkDecision decision{initial, std::nullopt};
  const std::optional<bool> access = workspace_network_access(file.sandbox);
  // A missing network_access setting counts as allowed; only an explicit false stops the proxy
  // from starting.
  const bool network_allowed = !access || *access;
  // A preflight run, a file without a network policy, or network access turned off leaves the
  // initial mode unchanged. The child receives the policy re-serialized as sorted compact JSON.
  if (!preflight_only && file.network_policy && network_allowed) {
    auto child =
        network::start_proxy_child(json::write_sorted_compact(*file.network_policy), session_id);
    if (child) {
      note("network proxy started (http_port=" + std::to_string(child->ports.http_port) +
           ", socks_port=" + std::to_string(child->ports.socks_port) + ")");
      decision.mode = NetworkMode::Proxy;
      decision.proxy = std::move(*child);
    } else {
      const std::string error = child.error().display();
      note("failed to start network proxy: " + error);
      os::write_stderr("Error: Failed to start network proxy: " + error + "\n");
      // In strict mode a failed start means Deny; otherwise the command gets Direct access without
      // the proxy.
      if (file.network_policy_strict) {
        os::write_stderr("sandbox: policy strict enabled; network access disabled\n");
        note("policy strict enabled; forcing network mode to deny");
        decision.mode = NetworkMode::Deny;
      } else {
        note("policy strict disabled; falling back to direct network access");
        decision.mode = NetworkMode::Direct;
      }
    }
  }
  // This warning is given even on preflight runs, whenever a policy is present while network
  // access is off.
  if (access && !*access && file.network_policy) {
    os::write_stderr("sandbox: network policy provided but network_access is false\n");
    note("network policy provided while sandbox network_access=false");
  }
  return decision;
}

}  // namespace kestro
