// Unicode properties and case mappings from our own tables, so that both builds answer alike
// whatever the platform's tables say.
#pragma once

#include <string>
#include <string_view>

namespace kestro {

// Unicode White_Space.
bool is_white_space(char32_t c);

// Full case mappings of valid UTF-8 text, independent of any locale. Lower case applies the
// final-sigma rule; no language-specific rule applies.
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);

}  // namespace kestro
