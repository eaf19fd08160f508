#include "text.hpp"

#include <rapidjson/encodings.h>

namespace kestro {
namespace {

// Adapts a byte range to RapidJSON's stream concept, reading NUL bytes like any other.
struct ByteStream {
  using Ch = char;
  std::string_view bytes;
  std::size_t pos = 0;
  Ch Peek() const { return pos < bytes.size() ? bytes[pos] : '\0'; }
  Ch Take() { return pos < bytes.size() ? bytes[pos++] : '\0'; }
  std::size_t Tell() const { return pos; }
};

struct Discard {
  void Put(char) {}
};

bool is_continuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

bool keeps(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
         c == '-' || c == '.' || c == '_';
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  ByteStream in{text};
  Discard out;
  while (in.pos < text.size()) {
    if (!rapidjson::UTF8<char>::Validate(in, out)) return false;
  }
  return true;
}

std::string safe_token(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (keeps(c)) {
      out.push_back(ch);
    } else if (!is_continuation(c)) {
      out.push_back('_');  // one per character: continuation bytes add nothing
    }
  }
  if (out.empty()) out.push_back('_');
  return out;
}

}  // namespace kestro
