// Small text helpers shared across the helper.
#pragma once

#include <string>
#include <string_view>

namespace kestro {

bool is_valid_utf8(std::string_view text);

// Reduces a text to one word: ASCII letters, digits and "*-._" stay, every other character
// (not byte) becomes "_"; an empty result becomes "_". Expects valid UTF-8.
std::string safe_token(std::string_view text);

}  // namespace kestro
