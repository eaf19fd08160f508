// Turning a command into what Windows' CreateProcessW takes: one quoted command line and a
// sorted UTF-16 environment block. Portable, so that both builds test the rules.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kestro {

// Quotes one argument by the rules the Windows C runtime uses to split a command line.
std::string quote_argument(std::string_view argument);
std::string build_command_line(const std::vector<std::string>& command);

// "NAME=value\0" per entry, sorted by the upper-case form of the name (ties by the name's own
// bytes), then one more NUL.
std::u16string build_environment_block(const std::map<std::string, std::string>& env);

std::u16string to_utf16(std::string_view utf8);

}  // namespace kestro
