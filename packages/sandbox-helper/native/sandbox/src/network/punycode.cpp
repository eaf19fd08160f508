/*
 * Rewrites each non-ASCII label of a dot-separated host as "xn--" plus Punycode, and leaves ASCII,
 * overlong and invalid UTF-8 labels as they are. encode_ace_host splits the host at dots and
 * decodes each label to code points for encode. encode writes the ASCII characters first, then one
 * digit run for each other code point, taken in ascending order. After each run, adapt resets the
 * bias that threshold turns into digit cut-offs.
 */
#include "network/punycode.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

#include "text.hpp"

// Written here rather than taken from a library: Debian's IDN libraries (libidn2) are not built
// for MinGW, and both builds must give the same answers.
namespace kestro::network {
namespace {

constexpr std::uint32_t base = 36, t_min = 1, t_max = 26, skew = 38, damp = 700;
constexpr std::uint32_t initial_bias = 72, initial_n = 0x80;
constexpr std::uint32_t max_int = 0xFFFFFFFF;
constexpr std::size_t max_label_bytes = 255;

// Shrinks delta (by damp on the first point, otherwise by half), then counts base steps until it
// is small enough; the result is the next bias.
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

char digit_char(std::uint32_t d) {
  // 0 to 25 give 'a' to 'z' and 26 to 35 give '0' to '9'; callers pass only values below base.
  return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26));
}

std::uint32_t threshold(std::uint32_t k, std::uint32_t bias) {
  // Clamps k - bias into [t_min, t_max]. With bias 72, k 36 gives 1 and k 108 gives 26.
  return k <= bias ? t_min : k >= bias + t_max ? t_max : k - bias;
}

// RFC 3492 section 6.3.
std::string encode(const std::u32string& input) {
  std::string output;
  for (const char32_t c : input) {
    if (c < 0x80) output.push_back(static_cast<char>(c));
  }
  const std::size_t basic = output.size();
  std::size_t handled = basic;
  // The delimiter is written only after basic characters, so a label with no ASCII starts straight
  // with digits.
  if (basic > 0) output.push_back('-');
  std::uint32_t n = initial_n, delta = 0, bias = initial_bias;
  while (handled < input.size()) {
    std::uint32_t m = max_int;
    for (const char32_t c : input) {
      if (c >= n && c < m) m = c;
    }
    // Skips delta over every insertion slot of the code points between n and m. With 3 handled, n
    // 0x80 and m 0xE9, this adds 105 × 4 = 420.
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

std::string encode_ace_host(std::string_view host) {
  std::string out;
  out.reserve(host.size());
  for (std::size_t start = 0;;) {
    const std::size_t dot = host.find('.', start);
    // When there is no further dot, dot - start wraps and substr takes the rest, so the last label
    // needs no special case.
    const std::string_view label = host.substr(start, dot - start);
    const bool ascii = std::all_of(label.begin(), label.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // No name that long resolves; encoding one would only cost time (the encoder is quadratic).
    if (ascii || label.size() > max_label_bytes || !is_valid_utf8(label)) {
      out += label;
    } else {
      std::u32string points;
      for_each_code_point(label, [&](char32_t c) { points.push_back(c); });
      out += "xn--";
      out += encode(points);
    }
    if (dot == std::string_view::npos) return out;
    out += '.';
    start = dot + 1;
  }
}

}  // namespace kestro::network
