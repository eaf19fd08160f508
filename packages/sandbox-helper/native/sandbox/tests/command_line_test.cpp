/*
 * Checks the text helpers used to launch a Windows process: quoting single arguments and joining
 * them into a command line, the exact set of code points treated as white space, turning an
 * environment map into a sorted, NUL-separated UTF-16 block, and UTF-8 to UTF-16 conversion.
 */
#include "command_line.hpp"

#include <gtest/gtest.h>

#include "os/os.hpp"
#include "text.hpp"
#include "unicode.hpp"

namespace kestro {
namespace {

using namespace std::string_literals;

TEST(CommandLine, QuotesArgumentsForTheWindowsRuntime) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"a b", R"("a b")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\My Dir\)", R"("C:\My Dir\\")"},
      {R"(a\\b)", R"(a\\b)"},
      {"", R"("")"},
      {"tab\there", "\"tab\there\""},
      {"nbsp\xc2\xa0x", "\"nbsp\xc2\xa0x\""},          // U+00A0
      {"ideo\xe3\x80\x80x", "\"ideo\xe3\x80\x80x\""},  // U+3000
      {"zwsp\xe2\x80\x8bx", "zwsp\xe2\x80\x8bx"},      // U+200B is not white space
      {R"(a\"b)", R"("a\\\"b")"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(quote_argument(in), out) << in;
  EXPECT_EQ(build_command_line({"cmd.exe", "/c", "echo a b", ""}), R"(cmd.exe /c "echo a b" "")");
}

TEST(CommandLine, WhiteSpaceIsExactlyTheUnicodeSet) {
  const char32_t white[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,  0x1680,
                            0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  const char32_t other[] = {0x00, 0x08, 0x1C, 0x1F, 0x41, 0x180E, 0x200B, 0xFEFF, 0x1F600};
  for (const char32_t c : white)
    EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
  for (const char32_t c : other)
    EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
  EXPECT_EQ(trim_white_space("\xe3\x80\x80 a b\t\xc2\x85"), "a b");
  EXPECT_EQ(trim_white_space(" \t "), "");
}

TEST(CommandLine, EnvironmentBlockIsSortedByUpperCaseName) {
  // Names compare in upper case, and '=' sorts before letters, so the drive entry "=C:" comes
  // first. "PATH" and "Path" tie but both entries are kept, with "PATH" first. Each entry ends in
  // NUL and the block adds one more NUL, so an empty map gives a single NUL.
  const std::map<std::string, std::string> env = {
      {"Path", "inherited"}, {"PATH", "added"}, {"b", ""}, {"A", "1"}, {"=C:", "C:\\w"}};
  EXPECT_EQ(build_environment_block(env), u"=C:=C:\\w\0A=1\0b=\0PATH=added\0Path=inherited\0\0"s);
  EXPECT_EQ(build_environment_block({}), u"\0"s);
  // The full mapping: "straße" sorts as "STRASSE", before "STRASSF" and after its own upper form.
  EXPECT_EQ(build_environment_block({{"STRASSF", ""}, {"stra\u00DFe", ""}, {"STRASSE", ""}}),
            u"STRASSE=\0stra\u00DFe=\0STRASSF=\0\0"s);
  EXPECT_EQ(to_utf16("\xc3\xa9\xf0\x9f\x98\x80"), u"\u00e9\U0001F600");
}

}  // namespace
}  // namespace kestro
