/*
 * Builds the text a Windows process launch takes from portable inputs. build_command_line quotes
 * each argument with quote_argument and joins them with single spaces. build_environment_block
 * sorts the variables case-insensitively and encodes each "NAME=value" through to_utf16.
 */
#include "command_line.hpp"

#include <algorithm>

#include "os/os.hpp"
#include "text.hpp"
#include "unicode.hpp"

namespace kestro {

std::string quote_argument(std::string_view argument) {
  // An argument that is non-empty and has no quote or white space is passed as is; the empty
  // argument becomes "" so that it still counts as an argument.
  const bool plain = !argument.empty() && argument.find('"') == std::string_view::npos &&
                     !contains_white_space(argument);
  if (plain) return std::string(argument);
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (const char c : argument) {
    if (c == '\\') {
      ++backslashes;
    } else if (c == '"') {
      // Backslashes count only before a quote: each is doubled and one more escapes the quote. For
      // example a\"b becomes "a\\\"b".
      out.append(2 * backslashes + 1, '\\');
      out.push_back('"');
      backslashes = 0;
    } else {
      out.append(backslashes, '\\');
      out.push_back(c);
      backslashes = 0;
    }
  }
  out.append(2 * backslashes, '\\');
  out.push_back('"');
  return out;
}

std::string build_command_line(const std::vector<std::string>& command) {
  std::string line;
  for (const std::string& argument : command) {
    if (!line.empty()) line.push_back(' ');
    line += quote_argument(argument);
  }
  return line;
}

std::u16string to_utf16(std::string_view utf8) {
  std::u16string out;
  // A UTF-16 string never has more units than the UTF-8 text has bytes, so this reserve is enough.
  out.reserve(utf8.size());
  for_each_code_point(utf8, [&](char32_t c) {
    // Code points above U+FFFF become a surrogate pair. For example U+1F600 minus 0x10000 is
    // 0xF600, giving 0xD800+0x3D = 0xD83D and 0xDC00+0x200 = 0xDE00.
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  });
  return out;
}

std::u16string build_environment_block(const std::map<std::string, std::string>& env) {
  struct Entry {
    std::string upper;
    const std::string* name;
    const std::string* value;
  };
  std::vector<Entry> entries;
  entries.reserve(env.size());
  // The entries point into the caller's map, which outlives this function, so names and values are
  // not copied for sorting.
  for (const auto& [name, value] : env) entries.push_back({to_upper(name), &name, &value});
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    // Names that differ only in case, such as "Path" and "PATH", compare equal upper-cased, and
    // the raw bytes then order them: "PATH" before "Path".
    return a.upper != b.upper ? a.upper < b.upper : *a.name < *b.name;
  });
  std::u16string block;
  for (const Entry& e : entries) {
    block += to_utf16(*e.name);
    block.push_back(u'=');
    block += to_utf16(*e.value);
    block.push_back(u'\0');
  }
  // This final NUL ends the block; an empty map gives a block holding only this NUL.
  block.push_back(u'\0');
  return block;
}

}  // namespace kestro
