#include "network/punycode.hpp"

#include <cstdint>
#include <string>

#include "text.hpp"

// Written here rather than taken from a library: Debian's IDN libraries (libidn2) are not built
// for MinGW, and both builds must give the same answers.
namespace kestro::network {
namespace {

constexpr std::uint32_t base = 36, t_min = 1, t_max = 26, skew = 38, damp = 700;
constexpr std::uint32_t initial_bias = 72, initial_n = 0x80;
constexpr std::uint32_t max_code_point = 0x10FFFF;
constexpr std::uint32_t max_int = 0xFFFFFFFF;

std::uint32_t adapt(std::uint32_t delta, std::uint32_t points, bool first) {
  delta = first ? delta / damp : delta / 2;
  delta += delta / points;
  std::uint32_t k = 0;
  while (delta > ((base - t_min) * t_max) / 2) {
    delta /= base - t_min;
    k += base;
  }
  return k + (base - t_min + 1) * delta / (delta + skew);
}

std::optional<std::uint32_t> digit_value(char c) {
  if (c >= 'a' && c <= 'z') return static_cast<std::uint32_t>(c - 'a');
  if (c >= 'A' && c <= 'Z') return static_cast<std::uint32_t>(c - 'A');
  if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c - '0' + 26);
  return std::nullopt;
}

char digit_char(std::uint32_t d) {
  return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26));
}

std::uint32_t threshold(std::uint32_t k, std::uint32_t bias) {
  return k <= bias ? t_min : k >= bias + t_max ? t_max : k - bias;
}

// RFC 3492 section 6.2.
std::optional<std::u32string> decode(std::string_view input) {
  std::u32string output;
  const std::size_t delimiter = input.rfind('-');
  std::size_t pos = 0;
  if (delimiter != std::string_view::npos) {
    for (const char c : input.substr(0, delimiter)) {
      if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
      output.push_back(static_cast<unsigned char>(c));
    }
    pos = delimiter + 1;
  }
  std::uint32_t n = initial_n, i = 0, bias = initial_bias;
  while (pos < input.size()) {
    const std::uint32_t old_i = i;
    std::uint32_t w = 1;
    for (std::uint32_t k = base;; k += base) {
      if (pos >= input.size()) return std::nullopt;
      const auto digit = digit_value(input[pos++]);
      if (!digit) return std::nullopt;
      if (*digit > (max_int - i) / w) return std::nullopt;
      i += *digit * w;
      const std::uint32_t t = threshold(k, bias);
      if (*digit < t) break;
      if (w > max_int / (base - t)) return std::nullopt;
      w *= base - t;
    }
    const auto points = static_cast<std::uint32_t>(output.size() + 1);
    bias = adapt(i - old_i, points, old_i == 0);
    if (i / points > max_int - n) return std::nullopt;
    n += i / points;
    i %= points;
    if (n < initial_n || n > max_code_point || (n >= 0xD800 && n <= 0xDFFF)) return std::nullopt;
    output.insert(output.begin() + i, static_cast<char32_t>(n));
    ++i;
  }
  return output;
}

// RFC 3492 section 6.3, for the round trip that proves an encoding canonical.
std::string encode(const std::u32string& input) {
  std::string output;
  for (const char32_t c : input) {
    if (c < 0x80) output.push_back(static_cast<char>(c));
  }
  const std::size_t basic = output.size();
  std::size_t handled = basic;
  if (basic > 0) output.push_back('-');
  std::uint32_t n = initial_n, delta = 0, bias = initial_bias;
  while (handled < input.size()) {
    std::uint32_t m = max_int;
    for (const char32_t c : input) {
      if (c >= n && c < m) m = c;
    }
    delta += (m - n) * static_cast<std::uint32_t>(handled + 1);
    n = m;
    for (const char32_t c : input) {
      if (c < n) ++delta;
      if (c != n) continue;
      std::uint32_t q = delta;
      for (std::uint32_t k = base;; k += base) {
        const std::uint32_t t = threshold(k, bias);
        if (q < t) break;
        output.push_back(digit_char(t + (q - t) % (base - t)));
        q = (q - t) / (base - t);
      }
      output.push_back(digit_char(q));
      bias = adapt(delta, static_cast<std::uint32_t>(handled + 1), handled == basic);
      delta = 0;
      ++handled;
    }
    ++delta;
    ++n;
  }
  return output;
}

}  // namespace

std::optional<std::string> decode_ace_label(std::string_view label) {
  if (label.size() <= 4 || !equals_ignoring_ascii_case(label.substr(0, 4), "xn--")) {
    return std::nullopt;
  }
  const std::string_view encoded = label.substr(4);
  const auto decoded = decode(encoded);
  if (!decoded) return std::nullopt;
  bool extended = false;
  for (const char32_t c : *decoded) extended = extended || c >= 0x80;
  // A plain-ASCII result, or a second spelling of the same text, is no ACE label: it would let
  // one name stand for another that the resolver sees differently.
  if (!extended || !equals_ignoring_ascii_case(encode(*decoded), encoded)) return std::nullopt;
  std::string text;
  for (const char32_t c : *decoded) append_utf8(text, c);
  return text;
}

std::optional<std::string> decode_ace_host(std::string_view host) {
  std::string out;
  bool changed = false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = host.find('.', start);
    const std::string_view label = host.substr(start, dot - start);
    if (auto decoded = decode_ace_label(label)) {
      out += *decoded;
      changed = true;
    } else {
      out += label;
    }
    if (dot == std::string_view::npos) break;
    out += '.';
    start = dot + 1;
  }
  if (!changed) return std::nullopt;
  return out;
}

}  // namespace kestro::network
