/*
 * Text helpers over UTF-8. They validate through RapidJSON's UTF-8 validator, encode single code
 * points, and trim and split Unicode white space using for_each_code_point and is_white_space.
 * They also offer ASCII-only case changes and comparisons, a bounded decimal parser and a token
 * sanitiser. The trimming and splitting helpers return views into the caller's text, so their
 * results live only as long as that text.
 */
#include "text.hpp"

#include <rapidjson/encodings.h>
#include <algorithm>

#include "unicode.hpp"

namespace kestro {
namespace {

// Adapts a byte range to RapidJSON's stream concept, reading NUL bytes like any other.
struct ByteStream {
  using Ch = char;
  std::string_view bytes;
  std::size_t pos = 0;
  // Past the end, Peek and Take return NUL without advancing, but is_valid_utf8 stops on pos, so a
  // NUL byte inside the text is validated like any other character.
  Ch Peek() const { return pos < bytes.size() ? bytes[pos] : '\0'; }
  Ch Take() { return pos < bytes.size() ? bytes[pos++] : '\0'; }
  std::size_t Tell() const { return pos; }
};

// Takes the bytes Validate copies out and drops them; only the verdict is wanted.
struct Discard {
  void Put(char) {}
};

// True for bytes of the form 10xxxxxx, which never start a UTF-8 character.
bool is_continuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

bool keeps(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
         c == '-' || c == '.' || c == '_';
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  ByteStream in{text};
  Discard out;
  while (in.pos < text.size()) {
    // Each call consumes one whole character, so the loop ends at the first invalid sequence or at
    // the end of the text.
    if (!rapidjson::UTF8<char>::Validate(in, out)) return false;
  }
  return true;
}

// Example: U+00E9 gives 0xC0|0x03 = 0xC3, then 0x80|0x29 = 0xA9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

namespace {

// The length of the white space at the start (forward) or end (backward) of the text.
std::size_t leading_white_space(std::string_view text) {
  std::size_t n = 0;
  bool done = false;
  for_each_code_point(text, [&](char32_t c) {
    // for_each_code_point cannot stop early, so this flag makes every character after the first
    // non-space count for nothing.
    if (done) return;
    if (!is_white_space(c)) {
      done = true;
      return;
    }
    // The encoded length is recomputed from the value; for valid UTF-8 it equals the number of
    // bytes read.
    n += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
  });
  return n;
}

std::size_t trailing_white_space(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size()) {
    // Step back over one character.
    std::size_t start = text.size() - n - 1;
    while (start > 0 && is_continuation(static_cast<unsigned char>(text[start]))) --start;
    // Example: for "a" followed by U+00A0 (bytes C2 A0), the scan backs up from A0 to C2 and the
    // slice holds both bytes. That slice is white space, so n becomes 2; the next step reaches "a"
    // and stops.
    const std::string_view ch = text.substr(start, text.size() - n - start);
    bool space = false;
    for_each_code_point(ch, [&](char32_t c) { space = is_white_space(c); });
    if (!space) break;
    n += ch.size();
  }
  return n;
}

// Only ASCII letters change; every byte of a multibyte character is 0x80 or above and passes
// through unchanged.
char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
char upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  text.remove_prefix(leading_white_space(text));
  // This is measured on what remains after the prefix, so text that is all white space is already
  // empty here and nothing more is removed.
  text.remove_suffix(trailing_white_space(text));
  return text;
}

bool contains_white_space(std::string_view text) {
  bool found = false;
  for_each_code_point(text, [&](char32_t c) { found = found || is_white_space(c); });
  return found;
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  std::size_t at = 0;
  for_each_code_point(text, [&](char32_t c) {
    const std::size_t length = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    if (is_white_space(c)) {
      if (at > start) pieces.push_back(text.substr(start, at - start));
      // Runs of white space produce no empty pieces. For "a  b", the second space finds at equal
      // to start and pushes nothing, so the result is "a" and "b".
      start = at + length;
    }
    at += length;
  });
  if (text.size() > start) pieces.push_back(text.substr(start));
  return pieces;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = upper(c);
  return out;
}

bool is_host_name(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
  });
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // Bytes are compared, so non-ASCII characters must match exactly.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::optional<std::uint16_t> parse_u16(std::string_view text, std::string* complaint) {
  const auto fail = [&](const char* why) -> std::optional<std::uint16_t> {
    if (complaint != nullptr) *complaint = why;
    return std::nullopt;
  };
  if (text.empty()) return fail("cannot parse integer from empty string");
  if (text.front() == '+') text.remove_prefix(1);
  // A lone "+" is reported as an invalid digit, not as empty; a leading "-" fails the digit check
  // below.
  if (text.empty()) return fail("invalid digit found in string");
  std::uint32_t value = 0;
  bool too_large = false;
  for (const char c : text) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Example: "70000" passes 7000 and then reaches 70000, so it is too large. A non-digit that
    // comes later still reports an invalid digit instead.
    if (value > 65535) {
      too_large = true;
      value = 65536;  // keeps reading digits without overflow
    }
  }
  if (too_large) return fail("number too large to fit in target type");
  return static_cast<std::uint16_t>(value);
}

std::string safe_token(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // Example: "é/x" (bytes C3 A9 2F 78) gives "__x": C3 yields one "_", A9 is skipped and "/"
    // yields another.
    if (keeps(c)) {
      out.push_back(ch);
    } else if (!is_continuation(c)) {
      out.push_back('_');  // one per character: continuation bytes add nothing
    }
  }
  if (out.empty()) out.push_back('_');
  return out;
}

}  // namespace kestro
