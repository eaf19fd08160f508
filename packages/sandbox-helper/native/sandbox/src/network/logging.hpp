// The decision log: one JSON line per destination decision, plus debug records. Destinations
// appear only reduced to a safe token next to SHA-256 digests of their exact text.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "network/address_text.hpp"
#include "network/matcher.hpp"
#include "network/policy.hpp"
#include "os/os.hpp"

namespace kestro::network {

// "sbx-{pid}-{milliseconds since 1970}".
std::string new_session_id();

// 64 lower-case hex digits.
std::string sha256_hex(std::string_view text);

// RFC 3339 in UTC with "+00:00"; a fraction of 3, 6 or 9 digits only when it is not zero.
std::string rfc3339(const os::UnixTime& time);

// The host as the log shows it: user info, port and trailing dots removed, lower-cased, reduced
// to a safe token.
std::string log_host(std::string_view host);

class DecisionLogger {
 public:
  // Never fails: a log that cannot be opened is reported on stderr (never naming the path) and
  // every later write is skipped.
  static DecisionLogger open(const std::optional<std::string>& path, std::string session_id);

  void debug(std::string_view message) const;
  void record_decision(std::string_view protocol, std::string_view host, std::uint16_t port,
                       std::span<const IpAddress> addresses, const Decision& decision) const;

  const std::string& session_id() const { return session_id_; }

 private:
  struct Sink {
    explicit Sink(os::AppendFile f) : file(std::move(f)) {}
    std::mutex lock;
    os::AppendFile file;
  };

  DecisionLogger(std::string session_id, std::shared_ptr<Sink> sink);
  void write_line(std::string line) const;

  std::string session_id_;
  std::uint32_t pid_;
  std::shared_ptr<Sink> sink_;
};

}  // namespace kestro::network
