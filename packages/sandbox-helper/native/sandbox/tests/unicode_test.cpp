#include "unicode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace kestro {
namespace {

// Both builds run these against the same generated tables; each row is one that a platform's own
// case tables (Windows' LCMapStringEx under Wine among them) answer differently.
TEST(Unicode, LowerCaseIsTheFullMappingWithFinalSigma) {
  const std::pair<std::string, std::string> cases[] = {
      {"Example.COM", "example.com"},
      {"\u212A", "k"},                                           // KELVIN SIGN
      {"\u2126", "\u03C9"},                                      // OHM SIGN
      {"\u1E9E", "\u00DF"},                                      // CAPITAL SHARP S
      {"\u01C5", "\u01C6"},                                      // title-case DŽ
      {"\u0130", "i\u0307"},                                     // İ becomes two characters
      {"\u03A3", "\u03C3"},                                      // a sigma alone is not final
      {"\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C2"},  // ΟΔΟΣ
      {"\u03A3\u0391\u03A3-gr", "\u03C3\u03B1\u03C2-gr"},        // final before a hyphen
      {"\u03A3\u0391\u03A3.gr", "\u03C3\u03B1\u03C3.gr"},        // a dot is skipped: not final
      {"A\u03A3'A", "a\u03C3'a"},          // the apostrophe is skipped both ways
      {"A\u0301\u03A3", "a\u0301\u03C2"},  // so is a combining mark
      {"1\u03A3", "1\u03C3"},              // a digit is not cased
      {"\U00010400", "\U00010428"},        // beyond the BMP (Deseret)
      {"\u00DF\u4E2D", "\u00DF\u4E2D"},    // nothing to lower
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(to_lower(in), out) << in;
}

TEST(Unicode, UpperCaseIsTheFullMapping) {
  const std::pair<std::string, std::string> cases[] = {
      {"path", "PATH"},
      {"stra\u00DFe", "STRASSE"},        // ß becomes two letters
      {"\uFB01le", "FILE"},              // the ligature fi
      {"\u01C5", "\u01C4"},              // title-case DŽ
      {"\u03C2\u03C3", "\u03A3\u03A3"},  // both sigmas
      {"\u0149", "\u02BCN"},             // ŉ
      {"\U00010428", "\U00010400"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(to_upper(in), out) << in;
}

}  // namespace
}  // namespace kestro
