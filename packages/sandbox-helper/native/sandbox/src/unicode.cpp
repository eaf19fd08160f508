/*
 * Answers Unicode questions from the generated tables by binary search: in tests membership in a
 * range, and find looks up a case mapping. to_lower and to_upper leave the tables aside for ASCII
 * text. Otherwise they decode code points and append each mapping's non-zero characters, and
 * to_lower also applies the final-sigma rule, which needs the decoded text on both sides of each
 * sigma.
 */
#include "unicode.hpp"

#include <algorithm>
#include <vector>

#include "text.hpp"
#include "unicode_tables.hpp"

namespace kestro {
namespace {

namespace tables = unicode_tables;

bool in(std::span<const tables::CodePointRange> ranges, char32_t c) {
  // upper_bound finds the first range starting after c, so only the range before it can hold c.
  // With ranges 9–13 and 32–32, c = 10 lands in 9–13, while c = 20 lies past 13 and is not found.
  const auto it = std::upper_bound(ranges.begin(), ranges.end(), c,
                                   [](char32_t v, const auto& range) { return v < range.first; });
  return it != ranges.begin() && c <= std::prev(it)->last;
}

const tables::CaseMapping* find(std::span<const tables::CaseMapping> mappings, char32_t c) {
  const auto it =
      std::lower_bound(mappings.begin(), mappings.end(), c,
                       [](const auto& mapping, char32_t v) { return mapping.from < v; });
  // Null when no mapping has exactly c as its from; append_mapped then copies the character
  // unchanged.
  return it != mappings.end() && it->from == c ? &*it : nullptr;
}

void append_mapped(std::string& out, std::span<const tables::CaseMapping> mappings, char32_t c) {
  const tables::CaseMapping* mapping = find(mappings, c);
  if (mapping == nullptr) return append_utf8(out, c);
  for (const char32_t to : mapping->to) {
    if (to != 0) append_utf8(out, to);
  }
}

// Final_Sigma: a cased letter comes before, and none after, skipping case-ignorable characters
// both ways. The letters may be ASCII: only the sigma itself is outside it.
bool is_final_sigma(const std::vector<char32_t>& text, std::size_t at) {
  const auto cased_next = [&](auto first, auto last) {
    const auto it =
        std::find_if(first, last, [](char32_t c) { return !in(tables::case_ignorable, c); });
    return it != last && in(tables::cased, *it);
  };
  const auto pos = text.begin() + static_cast<std::ptrdiff_t>(at);
  // The reverse iterator made from pos starts at the character before the sigma, so the sigma
  // itself is checked on neither side.
  return cased_next(std::make_reverse_iterator(pos), text.rend()) &&
         !cased_next(pos + 1, text.end());
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

bool is_white_space(char32_t c) {
  return in(tables::white_space, c);
}

std::string to_lower(std::string_view text) {
  if (is_ascii(text)) return ascii_lower(text);
  // The whole text is decoded because the final-sigma test looks both before and after each
  // capital sigma.
  std::vector<char32_t> chars;
  for_each_code_point(text, [&](char32_t c) { chars.push_back(c); });
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < chars.size(); ++i) {
    if (chars[i] == U'\u03A3' && is_final_sigma(chars, i)) {
      append_utf8(out, U'\u03C2');
    } else {
      append_mapped(out, tables::lower, chars[i]);
    }
  }
  return out;
}

std::string to_upper(std::string_view text) {
  if (is_ascii(text)) return ascii_upper(text);
  std::string out;
  out.reserve(text.size());
  for_each_code_point(text, [&](char32_t c) { append_mapped(out, tables::upper, c); });
  return out;
}

}  // namespace kestro
