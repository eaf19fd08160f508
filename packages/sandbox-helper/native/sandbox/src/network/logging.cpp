/*
 * Builds the decision log's JSON lines and the values that go into them: a session id from process
 * id and clock, hex SHA-256 digests, RFC 3339 timestamps and a reduced host text.
 * DecisionLogger::open turns an optional path into a logger whose shared sink is an append file or
 * null. debug and record_decision each serialise one object with an encoding-validating rapidjson
 * writer and pass it to write_line, which adds the newline and writes under the sink's mutex. A
 * logger with a null sink returns before serialising, and copies of a logger share one sink and
 * its lock.
 */
#include "network/logging.hpp"

#include <chrono>
#include <cstdio>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "text.hpp"
#include "unicode.hpp"

namespace kestro::network {
namespace {

using JsonWriter =
    rapidjson::Writer<rapidjson::StringBuffer, rapidjson::UTF8<>, rapidjson::UTF8<>,
                      rapidjson::CrtAllocator, rapidjson::kWriteValidateEncodingFlag>;

// Lengths are passed explicitly, so views that are not NUL-terminated are written whole.
void put(JsonWriter& w, std::string_view key, std::string_view value) {
  w.Key(key.data(), static_cast<rapidjson::SizeType>(key.size()));
  w.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
}

// The last component of a path, when it has one.
std::optional<std::string_view> file_name(std::string_view path) {
  // On Windows both slash and backslash separate components; elsewhere only slash does.
  constexpr std::string_view separators =
#ifdef _WIN32
      "/\\\\";
#else
      "/";
#endif
  // Trailing separators go first, so "logs/" yields "logs" rather than an empty name.
  while (!path.empty() && separators.find(path.back()) != std::string_view::npos) {
    path.remove_suffix(1);
  }
  // With no separator the whole remaining text is the name.
  const std::size_t at = path.find_last_of(separators);
  std::string_view name = at == std::string_view::npos ? path : path.substr(at + 1);
#ifdef _WIN32
  // A drive ("Z:", also after a "\\?\" prefix) names no file; "Z:x" names x on that drive.
  const bool drive = name.size() >= 2 && name[1] == ':' &&
                     ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
  // "Z:" loses its drive and becomes empty, so it yields no name; "dir\Z:x" keeps "Z:x", since the
  // drive check only strips the two-character form after a separator.
  if (drive && (at == std::string_view::npos || name.size() == 2)) name.remove_prefix(2);
#endif
  // "." and ".." name directories, not a file; the caller then falls back to a fixed label.
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

}  // namespace

std::string new_session_id() {
  const os::UnixTime time = os::now();
  // Times before 1970 clamp to 0; seconds 1 and nanoseconds 500000000 give 1500.
  const std::int64_t millis =
      time.seconds < 0 ? 0 : time.seconds * 1000 + time.nanoseconds / 1000000;
  return "sbx-" + std::to_string(os::current_pid()) + "-" + std::to_string(millis);
}

std::string sha256_hex(std::string_view text) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(64);
  // Two digits per byte, high nibble first: 0x3f becomes "3f".
  for (const std::uint8_t byte : os::sha256(text)) {
    hex.push_back(digits[byte >> 4]);
    hex.push_back(digits[byte & 0xF]);
  }
  return hex;
}

std::string rfc3339(const os::UnixTime& time) {
  using namespace std::chrono;
  // floor keeps the time of day within one day even for negative seconds, since it rounds toward
  // the earlier midnight.
  const sys_seconds instant{seconds{time.seconds}};
  const sys_days day = floor<days>(instant);
  const year_month_day date{day};
  const hh_mm_ss clock{instant - day};
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  std::string out = text;
  const std::uint32_t ns = time.nanoseconds;
  if (ns != 0) {
    // The shortest exact fraction wins: 250000000 gives ".250", 123456000 gives ".123456".
    if (ns % 1000000 == 0) {
      std::snprintf(text, sizeof text, ".%03u", ns / 1000000);
    } else if (ns % 1000 == 0) {
      std::snprintf(text, sizeof text, ".%06u", ns / 1000);
    } else {
      std::snprintf(text, sizeof text, ".%09u", ns);
    }
    out += text;
  }
  return out + "+00:00";
}

std::string log_host(std::string_view host) {
  std::string_view text = trim_white_space(host);
  if (const std::size_t at = text.rfind('@'); at != std::string_view::npos) {
    text.remove_prefix(at + 1);
  }
  if (text.starts_with('[')) {
    // Without a closing "]" the text keeps its "[".
    const std::size_t close = text.find(']');
    if (close != std::string_view::npos) text = text.substr(1, close - 1);
  } else if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    // Colons are not counted: an IPv6 host whose last group is all digits loses it.
    const std::string_view after = text.substr(colon + 1);
    // An empty port also matches here, so "host:" loses its colon.
    if (after.find_first_not_of("0123456789") == std::string_view::npos) {
      text = text.substr(0, colon);
    }
  }
  // Trimmed again, since white space may have stood before the port or inside the brackets.
  text = trim_white_space(text);
  while (text.ends_with('.')) text.remove_suffix(1);
  return safe_token(to_lower(text));
}

DecisionLogger::DecisionLogger(std::string session_id, std::shared_ptr<Sink> sink)
    : session_id_(std::move(session_id)), pid_(os::current_pid()), sink_(std::move(sink)) {}

DecisionLogger DecisionLogger::open(const std::optional<std::string>& path,
                                    std::string session_id) {
  // Without a path the sink is null and every later write returns early.
  if (!path) return DecisionLogger(std::move(session_id), nullptr);
  auto file = os::AppendFile::open(*path);
  if (!file) {
    const auto name = file_name(*path);
    // Only the file name, reduced to a safe token, and a digest of the full path are printed.
    os::write_stderr("sandbox: network decision log unavailable (label=" +
                     safe_token(name ? *name : "decision.log") + ", hash=" + sha256_hex(*path) +
                     ", err=" + file.error().text() + ")\n");
    return DecisionLogger(std::move(session_id), nullptr);
  }
  return DecisionLogger(std::move(session_id), std::make_shared<Sink>(std::move(*file)));
}

void DecisionLogger::write_line(std::string line) const {
  line.push_back('\n');
  // A std::mutex cannot be left poisoned, so taking it cannot fail.
  const std::lock_guard guard(sink_->lock);
  // A failed write is reported, not thrown; that entry is lost.
  if (!sink_->file.write(line)) {
    os::write_stderr("sandbox: failed to write network decision log entry\n");
  }
}

void DecisionLogger::debug(std::string_view message) const {
  const std::string timestamp = rfc3339(os::now());
  // This early return is what lets write_line use sink_ without checking it.
  if (!sink_) return;
  rapidjson::StringBuffer buffer;
  JsonWriter w(buffer);
  w.StartObject();
  put(w, "event", "debug");
  put(w, "timestamp", timestamp);
  put(w, "session_id", session_id_);
  w.Key("pid");
  w.Uint(pid_);
  put(w, "message", message);
  // EndObject fails when the writer rejected invalid UTF-8; the entry is dropped and stderr gets
  // no part of its text.
  if (!w.EndObject()) {
    os::write_stderr("sandbox: failed to serialize decision log entry: invalid UTF-8\n");
    return;
  }
  write_line(buffer.GetString());
}

void DecisionLogger::record_decision(std::string_view protocol, std::string_view host,
                                     std::uint16_t port, std::span<const IpAddress> addresses,
                                     const Decision& decision) const {
  const std::string timestamp = rfc3339(os::now());
  if (!sink_) return;
  const std::string port_text = std::to_string(port);
  const std::string shown_host = log_host(host);
  rapidjson::StringBuffer buffer;
  JsonWriter w(buffer);
  w.StartObject();
  put(w, "timestamp", timestamp);
  put(w, "session_id", session_id_);
  w.Key("pid");
  w.Uint(pid_);
  put(w, "url", std::string(protocol) + "://" + shown_host + ":" + port_text);
  // The URL shows the reduced host, while its digest is taken over the host exactly as given.
  put(w, "url_hash",
      sha256_hex(std::string(protocol) + "://" + std::string(host) + ":" + port_text));
  put(w, "host", shown_host);
  put(w, "host_hash", sha256_hex(host));
  w.Key("port");
  w.Uint(port);
  put(w, "protocol", protocol);
  w.Key("resolved_ips");
  w.StartArray();
  for (const IpAddress& address : addresses) {
    // Resolved addresses appear only as digests of their text form.
    const std::string digest = sha256_hex(address_text(address));
    w.String(digest.data(), static_cast<rapidjson::SizeType>(digest.size()));
  }
  w.EndArray();
  put(w, "decision", decision.denied ? "deny" : "allow");
  put(w, "reason", log_name(decision.reason));
  if (decision.matched_rule) {
    put(w, "matched_rule", safe_token(*decision.matched_rule));
    put(w, "matched_rule_hash", sha256_hex(*decision.matched_rule));
  } else {
    // Without a matched rule both keys are still written, as null.
    w.Key("matched_rule");
    w.Null();
    w.Key("matched_rule_hash");
    w.Null();
  }
  if (!w.EndObject()) {
    os::write_stderr("sandbox: failed to serialize decision log entry: invalid UTF-8\n");
    return;
  }
  write_line(buffer.GetString());
}

}  // namespace kestro::network
