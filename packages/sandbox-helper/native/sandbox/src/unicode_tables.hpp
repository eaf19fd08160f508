// The Unicode tables generated at build time (tools/unicode_tables.py); unicode.hpp reads them.
#pragma once

#include <span>

namespace kestro::unicode_tables {

struct CodePointRange {
  char32_t first;
  char32_t last;  // inclusive
};

// A character's full case mapping: one to three characters, the unused ones zero.
struct CaseMapping {
  char32_t from;
  char32_t to[3];
};

// Each sorted by code point.
extern const std::span<const CodePointRange> white_space;
extern const std::span<const CodePointRange> cased;
extern const std::span<const CodePointRange> case_ignorable;
extern const std::span<const CaseMapping> lower;
extern const std::span<const CaseMapping> upper;

}  // namespace kestro::unicode_tables
