/*
 * Tests the network decision log: the SHA-256 and RFC 3339 helpers, session ids, and how hosts are
 * reduced before they are written. It also checks the member order of decision and debug records,
 * that several openers append to one file, and that lines from many threads never interleave. Each
 * record is one JSON line, so the tests split the file into lines and parse each with RapidJSON.
 * The last test checks that a path that cannot be opened is reported on stderr only by a label and
 * a digest, never as the path itself.
 */
#include "network/logging.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>

#include <rapidjson/document.h>

#include "temp_dir.hpp"

namespace kestro::network {
namespace {

// getline drops the final newline without adding an empty element, so the count equals the number
// of records written.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// RapidJSON keeps members in parse order, so comparing this list checks the order in which the
// logger writes them.
std::vector<std::string> keys_of(const rapidjson::Document& doc) {
  std::vector<std::string> keys;
  for (const auto& m : doc.GetObject()) keys.emplace_back(m.name.GetString());
  return keys;
}

TEST(DecisionLog, DigestsTimestampsAndSessionIds) {
  // These are the standard SHA-256 test vectors for the empty input and "abc", written as
  // lowercase hex.
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The fraction takes the shortest of 3, 6 or 9 digits that holds the nanoseconds exactly:
  // 500000000 gives .500, 123456000 gives .123456 and 1 gives .000000001; zero gives no fraction.
  // The last two rows are 86401 seconds apart, so the day between them must be February 29, which
  // checks the leap-year rule for 2000.
  const std::pair<os::UnixTime, std::string> times[] = {
      {{1714564800, 0}, "2024-05-01T12:00:00+00:00"},
      {{0, 0}, "1970-01-01T00:00:00+00:00"},
      {{1714564800, 500000000}, "2024-05-01T12:00:00.500+00:00"},
      {{1714564800, 123456000}, "2024-05-01T12:00:00.123456+00:00"},
      {{1714564800, 1}, "2024-05-01T12:00:00.000000001+00:00"},
      {{951782399, 999000000}, "2000-02-28T23:59:59.999+00:00"},
      {{951868800, 0}, "2000-03-01T00:00:00+00:00"},
  };
  for (const auto& [time, text] : times) EXPECT_EQ(rfc3339(time), text);
  // A session id is "sbx-", the current pid, a hyphen and exactly 13 digits.
  EXPECT_TRUE(std::regex_match(
      new_session_id(), std::regex("sbx-" + std::to_string(os::current_pid()) + "-\\d{13}")));
}

TEST(DecisionLog, HostsAreReducedForTheLog) {
  // Per the table, reduction lower-cases the host and drops surrounding spaces, anything up to
  // '@', a trailing dot and a numeric or empty port. Each other character outside letters, digits
  // and dots becomes one '_', so "2001:db8::1" loses ":1" and becomes "2001_db8_", and a two-byte
  // character becomes a single '_'. "fe80::a" keeps its tail because "a" is not a number.
  const std::pair<std::string, std::string> hosts[] = {
      {"Example.COM", "example.com"},
      {" u@Host.test:80 ", "host.test"},
      {"[::1]:8080", "__1"},
      {"2001:db8::1", "2001_db8_"},
      {"fe80::a", "fe80__a"},
      {"example.com.", "example.com"},
      {"a b@c:", "c"},
      {"[::1", "___1"},
      {"\xc3\x84pfel.de", "_pfel.de"},
  };
  for (const auto& [host, shown] : hosts) EXPECT_EQ(log_host(host), shown) << host;
}

TEST(DecisionLog, DecisionAndDebugRecordsHoldTheirMembersInOrder) {
  testing::TempDir dir;
  const std::string path = (dir / "d.jsonl").string();
  const DecisionLogger logger = DecisionLogger::open(path, "sbx-1-2");
  // Decision's first member is whether the request is denied, so this record logs "deny" with no
  // matched rule.
  logger.record_decision("connect", "Example.COM", 443, {},
                         Decision{true, DecisionReason::DefaultDeny, {}});
  // Resolved addresses appear in the log only as digests of their text form.
  const IpAddress addresses[] = {boost::asio::ip::make_address("192.0.2.1")};
  logger.record_decision("socks5", "2001:db8::1", 80, addresses,
                         Decision{false, DecisionReason::AllowList, "*.example.com"});
  logger.debug("proxy server ready (http_port=1, socks_port=2)");

  const auto lines = lines_of(testing::read_all(dir / "d.jsonl"));
  ASSERT_EQ(lines.size(), 3u);
  rapidjson::Document first;
  first.Parse(lines[0].c_str());
  ASSERT_FALSE(first.HasParseError());
  // Members come in this fixed order, and the ones without a value, such as matched_rule here, are
  // still written as null.
  EXPECT_EQ(keys_of(first),
            (std::vector<std::string>{"timestamp", "session_id", "pid", "url", "url_hash", "host",
                                      "host_hash", "port", "protocol", "resolved_ips", "decision",
                                      "reason", "matched_rule", "matched_rule_hash"}));
  EXPECT_TRUE(std::regex_match(
      first["timestamp"].GetString(),
      std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")));
  EXPECT_STREQ(first["session_id"].GetString(), "sbx-1-2");
  EXPECT_EQ(first["pid"].GetUint(), os::current_pid());
  // url is built from the protocol, the reduced host and the port, while url_hash and host_hash
  // digest the host exactly as given, capitals included.
  EXPECT_STREQ(first["url"].GetString(), "connect://example.com:443");
  EXPECT_EQ(first["url_hash"].GetString(), sha256_hex("connect://Example.COM:443"));
  EXPECT_STREQ(first["host"].GetString(), "example.com");
  EXPECT_EQ(first["host_hash"].GetString(), sha256_hex("Example.COM"));
  EXPECT_EQ(first["port"].GetUint(), 443u);
  EXPECT_STREQ(first["protocol"].GetString(), "connect");
  EXPECT_TRUE(first["resolved_ips"].IsArray() && first["resolved_ips"].Empty());
  EXPECT_STREQ(first["decision"].GetString(), "deny");
  EXPECT_STREQ(first["reason"].GetString(), "default_deny");
  EXPECT_TRUE(first["matched_rule"].IsNull());
  EXPECT_TRUE(first["matched_rule_hash"].IsNull());

  rapidjson::Document second;
  second.Parse(lines[1].c_str());
  // The IPv6 host is reduced inside the url as well, so no colon from the address reaches it.
  EXPECT_STREQ(second["url"].GetString(), "socks5://2001_db8_:80");
  EXPECT_EQ(second["host_hash"].GetString(), sha256_hex("2001:db8::1"));
  EXPECT_EQ(second["resolved_ips"][0].GetString(), sha256_hex("192.0.2.1"));
  EXPECT_STREQ(second["decision"].GetString(), "allow");
  EXPECT_STREQ(second["matched_rule"].GetString(), "*.example.com");
  EXPECT_EQ(second["matched_rule_hash"].GetString(), sha256_hex("*.example.com"));

  rapidjson::Document debug;
  debug.Parse(lines[2].c_str());
  // A debug record starts with "event" and holds only the common members plus the message.
  EXPECT_EQ(keys_of(debug),
            (std::vector<std::string>{"event", "timestamp", "session_id", "pid", "message"}));
  EXPECT_STREQ(debug["event"].GetString(), "debug");
  EXPECT_STREQ(debug["message"].GetString(), "proxy server ready (http_port=1, socks_port=2)");
}

TEST(DecisionLog, AppendsAndNeverTruncates) {
  testing::TempDir dir;
  const std::string path = (dir / "d.jsonl").string();
  // Two loggers opened in turn on one path both append, so neither truncates what the other wrote.
  DecisionLogger::open(path, "a").debug("one");
  DecisionLogger::open(path, "b").debug("two");
  EXPECT_EQ(lines_of(testing::read_all(dir / "d.jsonl")).size(), 2u);
  // No path: nothing is written anywhere, and nothing is said.
  ::testing::internal::CaptureStderr();
  // With no path the logger drops records silently and prints nothing to stderr.
  DecisionLogger::open(std::nullopt, "c").debug("three");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(DecisionLog, ManyThreadsWriteOnlyWholeLines) {
  testing::TempDir dir;
  const DecisionLogger logger = DecisionLogger::open((dir / "d.jsonl").string(), "s");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&logger, t] {
      for (int i = 0; i < 200; ++i) {
        logger.record_decision("http", "host" + std::to_string(t) + ".test", 80, {},
                               Decision{true, DecisionReason::DefaultDeny, {}});
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const auto lines = lines_of(testing::read_all(dir / "d.jsonl"));
  // 8 threads × 200 records = 1600 lines, and each one must parse on its own, which shows that no
  // two writes interleave.
  ASSERT_EQ(lines.size(), 1600u);
  for (const std::string& line : lines) {
    rapidjson::Document doc;
    doc.Parse(line.c_str());
    ASSERT_FALSE(doc.HasParseError()) << line;
  }
}

// Only a label derived from the last path component and the digest of the whole path are printed.
// When no component names a file, the label falls back to "decision.log", and a space in the name
// becomes '_'.
TEST(DecisionLog, AnUnopenablePathIsReportedByLabelAndDigestOnly) {
  testing::TempDir dir;
  const std::string missing = (dir / "missing").string();
  // [path, label, whether the folder is what is missing]
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {missing + "/decision.log", "decision.log", true},
      {missing + "/my log.jsonl", "my_log.jsonl", true},
      {missing + "/d.jsonl/", "d.jsonl", true},
      // No last component that names a file. (Windows reads the dots away, so what is left
      // must be missing as well.)
      {missing + "/sub/.", "decision.log", true},
      {missing + "/sub/x/..", "decision.log", true},
#ifdef _WIN32
      {"Q:", "decision.log", false},
      {"Q:\\", "decision.log", false},
      {"\\\\?\\Q:", "decision.log", false},
      {"Q:d.jsonl", "d.jsonl", false},
#endif
  };
  for (const auto& [path, label, in_missing_folder] : cases) {
    ::testing::internal::CaptureStderr();
    const DecisionLogger logger = DecisionLogger::open(path, "s");
    logger.debug("dropped");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(err.starts_with("sandbox: network decision log unavailable (label=" + label +
                                ", hash=" + sha256_hex(path) + ", err="))
        << path << ": " << err;
    // The Windows drive-only rows check only the prefix, because their error is not a missing
    // folder.
    if (!in_missing_folder) continue;
    // 2 and 3 are the operating system's not-found codes (ENOENT on POSIX; file not found and path
    // not found on Windows).
    EXPECT_TRUE(err.ends_with(" (os error 2))\n") || err.ends_with(" (os error 3))\n")) << err;
    // The temporary folder's path must never leak into the message.
    EXPECT_EQ(err.find(dir.str()), std::string::npos);
  }
}

}  // namespace
}  // namespace kestro::network
