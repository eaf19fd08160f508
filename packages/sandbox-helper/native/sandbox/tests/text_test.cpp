/*
 * Checks `safe_token` and `is_valid_utf8`. As the cases show, `safe_token` keeps letters, digits,
 * '*', '.', '-' and '_', turns each other character into one '_' (even a multi-byte one), and maps
 * empty input to "_". UTF-8 checks reject truncated, overlong and surrogate sequences.
 */
#include "text.hpp"

#include <gtest/gtest.h>

namespace kestro {
namespace {

TEST(SafeToken, KeepsWordCharactersAndReplacesEachOtherCharacter) {
  const std::pair<std::string, std::string> cases[] = {
      {"proxy startup timeout", "proxy_startup_timeout"},
      {"*.example-1_a.com", "*.example-1_a.com"},
      {"a: \xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80", "a___t___"},
      {"::1", "__1"},
      {"", "_"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(safe_token(in), out) << in;
}

TEST(Utf8, ValidatesWholeText) {
  EXPECT_TRUE(is_valid_utf8(""));
  // The length-3 constructor keeps the embedded NUL, which a plain literal would cut off; a NUL
  // byte counts as valid.
  EXPECT_TRUE(is_valid_utf8(std::string("a\0b", 3)));
  EXPECT_TRUE(is_valid_utf8("\xc3\xa9\xf0\x9f\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xff"));
  EXPECT_FALSE(is_valid_utf8("\xc3"));          // cut short
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));      // overlong
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // surrogate
}

}  // namespace
}  // namespace kestro
