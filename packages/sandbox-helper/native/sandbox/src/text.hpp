// Small text helpers shared across the helper. Texts are valid UTF-8 unless said otherwise.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestro {

bool is_valid_utf8(std::string_view text);
// Appends one Unicode scalar value as UTF-8.
void append_utf8(std::string& out, char32_t c);

// Calls f(char32_t) for each character of valid UTF-8 text.
template <class F>
void for_each_code_point(std::string_view text, F&& f) {
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t c = length == 1   ? lead
                 : length == 2 ? lead & 0x1F
                 : length == 3 ? lead & 0x0F
                               : lead & 0x07;
    for (std::size_t k = 1; k < length && i + k < text.size(); ++k) {
      c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    f(c);
    i += length;
  }
}

// Unicode White_Space at both ends removed.
std::string_view trim_white_space(std::string_view text);
bool contains_white_space(std::string_view text);
// The pieces between runs of Unicode White_Space.
std::vector<std::string_view> split_white_space(std::string_view text);

std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

// Letters, digits, hyphens, dots and underscores only: what a DNS name may hold (underscores
// included, which some names carry). Empty text is none.
bool is_host_name(std::string_view text);

// A decimal unsigned 16-bit number with one optional leading "+", or the reader's complaint:
// "cannot parse integer from empty string", "invalid digit found in string" or "number too large
// to fit in target type".
std::optional<std::uint16_t> parse_u16(std::string_view text, std::string* complaint = nullptr);

// Reduces a text to one word: ASCII letters, digits and "*-._" stay, every other character
// (not byte) becomes "_"; an empty result becomes "_".
std::string safe_token(std::string_view text);

}  // namespace kestro
