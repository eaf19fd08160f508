/*
 * Checks and reads JSON text without building a tree. Document::parse first runs Checker over the
 * whole text once, and turns the first problem into a message with a line and column. After that,
 * a Document keeps the text and finds values by offset, and the skip functions walk it assuming it
 * is well formed. The typed readers (read_bool, read_u32, read_variant, read_object and others)
 * turn a Value into a result, or into an error worded and placed as a typed JSON reader would.
 * write_sorted_compact writes a checked value back out through rapidjson with object keys sorted.
 */
#include "json_reader.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <rapidjson/writer.h>

#include "text.hpp"

namespace kestro::json {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
// Only the four white-space characters JSON allows are skipped; a form feed or vertical tab is an
// error.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The length of the well-formed UTF-8 sequence at `at` (no overlong forms, no surrogates,
// nothing above U+10FFFF), or 0.
std::size_t utf8_length(std::string_view text, std::size_t at) {
  // A byte past the end reads as 0, which is below every continuation range, so a truncated
  // sequence fails its tail check.
  const auto byte = [&](std::size_t i) {
    return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0u;
  };
  const unsigned lead = byte(0);
  const auto tail = [&](std::size_t i, unsigned low = 0x80, unsigned high = 0xBF) {
    return byte(i) >= low && byte(i) <= high;
  };
  // ASCII, including NUL and control bytes, is one byte here; string() rejects control bytes
  // before it asks for a length.
  if (lead < 0x80) return 1;
  // The leads 0xC0 and 0xC1 are left out because they could only encode overlong forms of ASCII.
  if (lead >= 0xC2 && lead <= 0xDF) return tail(1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    // After 0xE0 the second byte must be at least 0xA0 to rule out overlong forms. After 0xED it
    // must be at most 0x9F, which excludes the surrogates: ED A0 80 (U+D800) returns 0.
    const unsigned low = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned high = lead == 0xED ? 0x9F : 0xBF;
    return tail(1, low, high) && tail(2) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    // After 0xF0 the second byte must be at least 0x90 (no overlong forms). After 0xF4 it must be
    // at most 0x8F, which keeps the result at or below U+10FFFF.
    const unsigned low = lead == 0xF0 ? 0x90 : 0x80;
    const unsigned high = lead == 0xF4 ? 0x8F : 0xBF;
    return tail(1, low, high) && tail(2) && tail(3) ? 4 : 0;
  }
  return 0;
}

// What the check found wrong, in the words typed JSON readers use. Where a reader stops at the
// end of the input it says what it was parsing instead.
enum class Problem : std::uint8_t {
  Empty,
  Trailing,
  KeyNotString,
  MissingColon,
  MissingCommaOrBrace,
  MissingCommaOrBracket,
  BadEscape,
  BadHexEscape,
  LoneSurrogate,
  UnclosedString,
  BadEncoding,
  MissingFraction,
  MissingExponent,
  BadValue,
  TooDeep,
};

// At the end of the input, most problems are worded by what was open. For example `{"a"` fails
// with MissingColon at offset 4, which is the size, so it reads "EOF while parsing an object".
// Surrogate and depth problems keep their own wording.
std::string problem_message(Problem problem, bool at_end) {
  if (at_end) {
    switch (problem) {
      case Problem::KeyNotString:
      case Problem::MissingColon:
      case Problem::MissingCommaOrBrace:
        return "EOF while parsing an object";
      case Problem::MissingCommaOrBracket:
        return "EOF while parsing a list";
      case Problem::UnclosedString:
      case Problem::BadEscape:
      case Problem::BadHexEscape:
        return "EOF while parsing a string";
      case Problem::LoneSurrogate:
      case Problem::TooDeep:
        break;
      default:
        return "EOF while parsing a value";
    }
  }
  switch (problem) {
    case Problem::Empty:
      return "EOF while parsing a value";
    case Problem::Trailing:
      return "trailing characters";
    case Problem::KeyNotString:
      return "key must be a string";
    case Problem::MissingColon:
      return "expected `:`";
    case Problem::MissingCommaOrBrace:
      return "expected `,` or `}`";
    case Problem::MissingCommaOrBracket:
      return "expected `,` or `]`";
    case Problem::BadEscape:
    case Problem::BadHexEscape:
      return "invalid escape";
    case Problem::LoneSurrogate:
      return "lone leading surrogate in hex escape";
    case Problem::UnclosedString:
      return "EOF while parsing a string";
    case Problem::BadEncoding:
      return "control character (\\u0000-\\u001F) or invalid UTF-8 found while parsing a string";
    case Problem::MissingFraction:
    case Problem::MissingExponent:
      return "invalid number";
    case Problem::TooDeep:
      return "recursion limit exceeded";
    // A value that starts with no known byte falls through to "expected value".
    case Problem::BadValue:
      break;
  }
  return "expected value";
}

struct Failure {
  Problem problem;
  std::size_t offset;
};

// The syntax check: one pass over the text that keeps nothing. Offsets name the byte where the
// problem shows; end of input is an offset past the last byte. A NUL byte inside the text is an
// ordinary (invalid) character, never the end.
class Checker {
 public:
  explicit Checker(std::string_view text) : text_(text) {}

  // White space may surround the one value. Anything else after the value is reported as Trailing
  // at its first byte.
  std::optional<Failure> run() {
    skip_space();
    if (at_end()) return Failure{Problem::Empty, pos_};
    // value() returns false only after fail() has set failure_.
    if (!value(0)) return failure_;
    skip_space();
    if (!at_end()) return Failure{Problem::Trailing, pos_};
    return std::nullopt;
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  // At the end, peek gives NUL, so value() falls to number(), which fails with BadValue at the end
  // offset. parse then words this as "EOF while parsing a value".
  char peek() const { return at_end() ? '\0' : text_[pos_]; }
  bool consume(char c) {
    if (at_end() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  void skip_space() {
    while (!at_end() && is_space(text_[pos_])) ++pos_;
  }
  // Returns false so that callers can write `return fail(...)`.
  bool fail(Problem problem, std::size_t offset) {
    failure_ = Failure{problem, offset};
    return false;
  }

  // Dispatches on the first byte. depth counts the containers around this value, and only object()
  // and array() look at it.
  bool value(std::size_t depth) {
    switch (peek()) {
      case 'n':
        return literal("null");
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case '"':
        return string();
      case '{':
        return object(depth);
      case '[':
        return array(depth);
      default:
        return number();
    }
  }

  // value() matched the first letter already. For example "nulx" fails with BadValue at offset 3
  // ("expected value"), while "nul" fails at the end ("EOF while parsing a value").
  bool literal(std::string_view word) {
    ++pos_;
    for (const char c : word.substr(1)) {
      if (!consume(c)) return fail(Problem::BadValue, pos_);
    }
    return true;
  }

  // A lone trailing surrogate escape is reported once the string is complete, at its backslash,
  // so that any other problem inside the string comes first.
  bool string() {
    ++pos_;
    std::optional<std::size_t> lone;
    for (;;) {
      if (at_end()) return fail(Problem::UnclosedString, pos_);
      const char c = text_[pos_];
      if (c == '"') {
        ++pos_;
        return lone ? fail(Problem::LoneSurrogate, *lone) : true;
      }
      if (c == '\\') {
        // Errors in an escape are reported at its backslash, not at the bad character.
        const std::size_t escape = pos_++;
        const char e = peek();
        if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' ||
            e == 't') {
          ++pos_;
          continue;
        }
        // peek gives NUL at the end, so a backslash as the last byte is a BadEscape at its own
        // offset.
        if (e != 'u') return fail(Problem::BadEscape, escape);
        ++pos_;
        unsigned unit = 0;
        if (!hex4(unit)) return fail(Problem::BadHexEscape, escape);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          unsigned second = 0;
          if (!consume('\\') || !consume('u')) return fail(Problem::LoneSurrogate, escape);
          if (!hex4(second)) return fail(Problem::BadHexEscape, escape);
          if (second < 0xDC00 || second > 0xDFFF) return fail(Problem::LoneSurrogate, escape);
        } else if (unit >= 0xDC00 && unit <= 0xDFFF && !lone) {
          lone = escape;
        }
        continue;
      }
      // A raw control byte inside a string is reported as BadEscape at that byte.
      if (static_cast<unsigned char>(c) < 0x20) return fail(Problem::BadEscape, pos_);
      const std::size_t length = utf8_length(text_, pos_);
      if (length == 0) return fail(Problem::BadEncoding, pos_);
      pos_ += length;
    }
  }

  // Shifts each digit into unit, so the caller must pass 0. For example "00e9" gives 0xE9. At the
  // end, peek's NUL stops it with false.
  bool hex4(unsigned& unit) {
    for (int i = 0; i < 4; ++i) {
      const char c = peek();
      unsigned digit = 0;
      if (c >= '0' && c <= '9') {
        digit = static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<unsigned>(c - 'A' + 10);
      } else {
        return false;
      }
      unit = unit << 4 | digit;
      ++pos_;
    }
    return true;
  }

  // The grammar only: a number of any size is well formed here; readers that take one decide
  // whether it fits.
  bool number() {
    // A leading '0' takes no more digits, so in "01" the '1' is left for the caller, which reports
    // it as Trailing or as a missing separator.
    consume('-');
    if (consume('0')) {
    } else if (peek() >= '1' && peek() <= '9') {
      while (is_digit(peek())) ++pos_;
    } else {
      // Anything else that cannot start a value lands here, such as '+', '.', a stray ']' or a
      // letter.
      return fail(Problem::BadValue, pos_);
    }
    if (consume('.')) {
      if (!is_digit(peek())) return fail(Problem::MissingFraction, pos_);
      while (is_digit(peek())) ++pos_;
    }
    if (consume('e') || consume('E')) {
      // An exponent takes at most one sign, and then needs a digit: "1e" and "1e+" fail with
      // MissingExponent.
      if (!consume('+')) consume('-');
      if (!is_digit(peek())) return fail(Problem::MissingExponent, pos_);
      while (is_digit(peek())) ++pos_;
    }
    return true;
  }

  bool object(std::size_t depth) {
    // The depth is checked before the bracket is taken, so the error points at the bracket. The
    // top-level container has depth 0.
    if (depth >= max_depth) return fail(Problem::TooDeep, pos_);
    ++pos_;
    skip_space();
    if (consume('}')) return true;
    for (;;) {
      // Once a comma has been taken, a key must follow: in `{"a":1,}` the '}' fails with
      // KeyNotString.
      if (peek() != '"') return fail(Problem::KeyNotString, pos_);
      if (!string()) return false;
      skip_space();
      if (!consume(':')) return fail(Problem::MissingColon, pos_);
      skip_space();
      if (!value(depth + 1)) return false;
      skip_space();
      if (consume(',')) {
        skip_space();
      } else if (consume('}')) {
        return true;
      } else {
        return fail(Problem::MissingCommaOrBrace, pos_);
      }
    }
  }

  bool array(std::size_t depth) {
    if (depth >= max_depth) return fail(Problem::TooDeep, pos_);
    ++pos_;
    skip_space();
    if (consume(']')) return true;
    for (;;) {
      // A trailing comma, as in `[1,]`, sends ']' into value(), where number() reports BadValue.
      if (!value(depth + 1)) return false;
      skip_space();
      if (consume(',')) {
        skip_space();
      } else if (consume(']')) {
        return true;
      } else {
        return fail(Problem::MissingCommaOrBracket, pos_);
      }
    }
  }

  // A view only: the caller's text must outlive the Checker.
  std::string_view text_;
  std::size_t pos_ = 0;
  // Holds only the first failure, because every fail() is returned straight up.
  Failure failure_{Problem::BadValue, 0};
};

// Movement inside checked text, which needs no more checks.

std::size_t skip_space(std::string_view text, std::size_t at) {
  while (at < text.size() && is_space(text[at])) ++at;
  return at;
}

// From an opening quote to just past the closing one: the first quote after it that no odd run
// of backslashes escapes.
std::size_t skip_string(std::string_view text, std::size_t at) {
  // The checked text always holds a closing quote. The backward count stops at the opening quote
  // at the latest. For example, in `"a\\"` the quote at 4 follows two backslashes, so 5 is
  // returned.
  for (;;) {
    at = text.find('"', at + 1);
    std::size_t backslashes = 0;
    while (text[at - 1 - backslashes] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return at + 1;
  }
}

// Assumes `at` is the first byte of a checked value; it returns the offset just past it.
std::size_t skip_value(std::string_view text, std::size_t at) {
  switch (text[at]) {
    case '"':
      return skip_string(text, at);
    case '{':
    case '[': {
      // Both kinds of bracket share one counter, which works because checked text nests them
      // properly.
      std::size_t depth = 0;
      for (;; ++at) {
        const char c = text[at];
        if (c == '"') {
          // Strings are jumped over so that brackets inside them don't count. The -1 makes up for
          // the loop's ++at.
          at = skip_string(text, at) - 1;
        } else if (c == '{' || c == '[') {
          ++depth;
        } else if ((c == '}' || c == ']') && --depth == 0) {
          return at + 1;
        }
      }
    }
    case 'n':
    case 't':
      // In checked text a value starting with 'n' or 't' can only be null or true (4 bytes), and
      // one starting with 'f' can only be false (5 bytes).
      return at + 4;
    case 'f':
      return at + 5;
    default:
      // A number runs to the first byte that cannot belong to one, or to the end of the text.
      while (at < text.size() && (is_digit(text[at]) || text[at] == '-' || text[at] == '+' ||
                                  text[at] == '.' || text[at] == 'e' || text[at] == 'E')) {
        ++at;
      }
      return at;
  }
}

unsigned hex4_at(std::string_view text, std::size_t at) {
  unsigned unit = 0;
  // The four bytes are hex digits the Checker has already seen, so the parse reads all of them.
  std::from_chars(text.data() + at, text.data() + at + 4, unit, 16);
  return unit;
}

// The text of the checked string whose opening quote stands at `at`, escapes decoded.
void decode_string(std::string_view text, std::size_t at, std::string& out) {
  // The output is cleared first, so a caller can reuse one buffer; for_each_member reuses m.key
  // this way.
  out.clear();
  for (++at;;) {
    // Copies each run of plain bytes in one append, up to the next quote or backslash.
    const std::size_t stop = text.find_first_of("\"\\", at);
    out.append(text.substr(at, stop - at));
    at = stop;
    if (text[at] == '"') return;
    const char e = text[at + 1];
    at += 2;
    switch (e) {
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        char32_t c = hex4_at(text, at);
        at += 4;
        if (c >= 0xD800 && c <= 0xDBFF) {
          c = 0x10000 + ((c - 0xD800) << 10) + (hex4_at(text, at + 2) - 0xDC00);
          at += 6;
        }
        append_utf8(out, c);
        break;
      }
      default:  // '"', '\\', '/'
        out.push_back(e);
    }
  }
}

bool is_integer(std::string_view number) {
  // Any fraction or exponent makes it non-integer, so "1e2" and "1.0" are floating point.
  return number.find_first_of(".eE") == number.npos;
}

// Whether a number fits the widest type a reader takes it as (a double for anything beyond the
// 64-bit integers). The text is short, and strtod needs it terminated.
bool fits_a_reader(std::string_view number) {
  // Copied to get a terminated string. A number beyond double's range, such as "1e400", gives
  // infinity and does not fit, while "1e-400" becomes 0 and does fit.
  const std::string copy(number);
  return !std::isinf(std::strtod(copy.c_str(), nullptr));
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    // Only quotes and backslashes are escaped; this text goes into error messages only.
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Where a wrong type is detected: a reader refuses a container at its opening bracket and a
// scalar once it has read the whole of it.
std::size_t detection_offset(const Value& value) {
  // For a scalar this is its last byte: a string at 10 with end 15 is reported at 14, its closing
  // quote.
  return value.kind == Value::Kind::Array || value.kind == Value::Kind::Object ? value.begin
                                                                               : value.end - 1;
}

std::string expected_names(std::span<const std::string_view> names) {
  // One name gives `a`, two give `a` or `b`, and more give one of `a`, `b`, `c`.
  if (names.size() == 1) return "`" + std::string(names[0]) + "`";
  if (names.size() == 2) {
    return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  }
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += "`" + std::string(names[i]) + "`";
  }
  return out;
}

// A rapidjson output stream into a string the caller sized. (A StringBuffer grows by
// copying itself and its text is copied once more at the end: with a long policy that briefly
// takes several times its size.)
struct StringOutput {
  using Ch = char;
  // The caller owns and sizes the string; Put appends one byte at a time.
  std::string& text;
  void Put(char c) { text.push_back(c); }
  // Nothing is buffered, so there is nothing to flush.
  void Flush() {}
};

using JsonWriter = rapidjson::Writer<StringOutput>;

void write_value(JsonWriter& w, const Document& doc, const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null:
      w.Null();
      break;
    case Value::Kind::Bool:
      // Checked text spells a boolean as true or false, so the text decides it.
      w.Bool(doc.raw(v).text == "true");
      break;
    case Value::Kind::Number: {
      const std::string_view number = doc.raw(v).text;
      // The number's text is written as it stands, so "1.50" or "1E2" keep their spelling rather
      // than going through a double.
      w.RawValue(number.data(), number.size(), rapidjson::kNumberType);
      break;
    }
    case Value::Kind::String: {
      // Escapes are decoded first and rapidjson escapes the result again as it needs.
      const std::string s = doc.string(v);
      w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
      break;
    }
    case Value::Kind::Array:
      // The visitor never fails, so the walk's result is dropped.
      w.StartArray();
      (void)doc.for_each_item(v, [&](const Value& item) -> Result<void> {
        write_value(w, doc, item);
        return {};
      });
      w.EndArray();
      break;
    case Value::Kind::Object: {
      // std::map orders the keys by their bytes. insert_or_assign keeps the last of any
      // duplicates: {"b":1,"a":2,"b":3} is written as {"a":2,"b":3}.
      std::map<std::string, Value> sorted;
      (void)doc.for_each_member(v, [&](const Member& m) -> Result<void> {
        sorted.insert_or_assign(m.key, m.value);
        return {};
      });
      w.StartObject();
      for (const auto& [key, member] : sorted) {
        w.Key(key.data(), static_cast<rapidjson::SizeType>(key.size()));
        write_value(w, doc, member);
      }
      w.EndObject();
      break;
    }
  }
}

}  // namespace

Result<Document> Document::parse(std::string_view text) {
  if (const auto failure = Checker(text).run()) {
    // A Document with an empty root, used only so that error_at can count lines and columns in the
    // text.
    const Document positions(text, Value{});
    // An error at the end counts only when there was text: for empty input Problem::Empty already
    // has its own wording.
    const bool at_end = failure->offset >= text.size() && !text.empty();
    return positions.error_at(problem_message(failure->problem, at_end), failure->offset);
  }
  const Document partial(text, Value{});
  // value_at is a member, so a temporary Document finds the root, which starts at the first byte
  // that is not white space.
  return Document(text, partial.value_at(skip_space(text, 0)));
}

Document Document::of(RawValue raw) {
  // Reads the value at offset 0, so raw.text must start with the value itself, with no white space
  // before it.
  const Document partial(raw.text, Value{});
  return Document(raw.text, partial.value_at(0));
}

Value Document::value_at(std::size_t offset) const {
  Value v;
  v.begin = offset;
  v.end = skip_value(text_, offset);
  // Checked text lets the first byte fix the kind; anything that is not a literal, string or
  // container starts a number.
  switch (text_[offset]) {
    case 'n':
      v.kind = Value::Kind::Null;
      break;
    case 't':
    case 'f':
      v.kind = Value::Kind::Bool;
      break;
    case '"':
      v.kind = Value::Kind::String;
      break;
    case '[':
      v.kind = Value::Kind::Array;
      break;
    case '{':
      v.kind = Value::Kind::Object;
      break;
    default:
      v.kind = Value::Kind::Number;
  }
  return v;
}

std::string Document::string(const Value& value) const {
  std::string out;
  decode_string(text_, value.begin, out);
  return out;
}

Result<void> Document::for_each_member(
    const Value& object, const std::function<Result<void>(const Member&)>& visit) const {
  // Each walk assumes checked text. After the brace comes either '}' or a key's opening quote.
  std::size_t at = skip_space(text_, object.begin + 1);
  if (text_[at] == '}') return {};
  Member m;
  for (;;) {
    decode_string(text_, at, m.key);
    const std::size_t key_stop = skip_string(text_, at);
    // key_end is the key's closing quote, where read_object reports a duplicate field.
    m.key_end = key_stop - 1;
    // Skips the space after the key, the colon and the space before the value.
    m.value = value_at(skip_space(text_, skip_space(text_, key_stop) + 1));
    // The first error from the visitor stops the walk and is returned.
    if (auto r = visit(m); !r) return r;
    at = skip_space(text_, m.value.end);
    if (text_[at] == '}') return {};
    // After a value comes either '}' or a comma; this skips the comma and the space after it.
    at = skip_space(text_, at + 1);
  }
}

Result<void> Document::for_each_item(const Value& array,
                                     const std::function<Result<void>(const Value&)>& visit) const {
  std::size_t at = skip_space(text_, array.begin + 1);
  if (text_[at] == ']') return {};
  for (;;) {
    const Value item = value_at(at);
    if (auto r = visit(item); !r) return r;
    at = skip_space(text_, item.end);
    // Same steps as for_each_member, without keys: each item is followed by ']' or by a comma.
    if (text_[at] == ']') return {};
    at = skip_space(text_, at + 1);
  }
}

Error Document::error_at(std::string_view message, std::size_t offset) const {
  // The position counts the bytes read up to and including the offending one; an offset past
  // the end (an error at the end of the input) counts every byte.
  const std::size_t read = std::min(offset + 1, text_.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < read; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return Error{std::string(message) + " at line " + std::to_string(line) + " column " +
               std::to_string(read - line_start)};
}

std::string write_sorted_compact(RawValue raw) {
  const Document doc = Document::of(raw);
  // The compact text is never longer than the checked text: white space goes, escapes only get
  // shorter.
  std::string text;
  text.reserve(raw.text.size());
  StringOutput output{text};
  JsonWriter writer(output);
  // The root is written recursively; duplicate keys in any object collapse to the last one.
  write_value(writer, doc, doc.root());
  return text;
}

std::optional<Value> find_last(const Document& doc, const Value& object, std::string_view key) {
  // Every member is visited, so with a duplicate key the last value wins, as in
  // write_sorted_compact. No match gives nullopt.
  std::optional<Value> found;
  (void)doc.for_each_member(object, [&](const Member& m) -> Result<void> {
    if (m.key == key) found = m.value;
    return {};
  });
  return found;
}

// Names the value for an error, as in integer `5`, floating point `1.5` or string "a".
std::string describe(const Document& doc, const Value& value) {
  switch (value.kind) {
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Bool:
      return "boolean `" + std::string(doc.raw(value).text) + "`";
    case Value::Kind::Number: {
      const std::string_view number = doc.raw(value).text;
      return (is_integer(number) ? "integer `" : "floating point `") + std::string(number) + "`";
    }
    case Value::Kind::String:
      return "string " + quote(doc.string(value));
    case Value::Kind::Array:
      return "sequence";
    case Value::Kind::Object:
      return "map";
  }
  return "value";
}

Error invalid_type(const Document& doc, const Value& value, std::string_view expected) {
  // A number too large even for a double is reported as out of range at its first byte, before any
  // type mismatch: "1e999" where a string is expected.
  if (value.kind == Value::Kind::Number && !fits_a_reader(doc.raw(value).text)) {
    return doc.error_at("number out of range", value.begin);
  }
  return doc.error_at(
      "invalid type: " + describe(doc, value) + ", expected " + std::string(expected),
      detection_offset(value));
}

Result<bool> read_bool(const Document& doc, const Value& value) {
  if (value.kind != Value::Kind::Bool) return invalid_type(doc, value, "a boolean");
  return doc.raw(value).text == "true";
}

Result<std::string> read_string(const Document& doc, const Value& value) {
  if (value.kind != Value::Kind::String) return invalid_type(doc, value, "a string");
  // A text converts to Error as well, so the value is named as such.
  return Result<std::string>(boost::system::in_place_value, doc.string(value));
}

// The first item that is not a string stops the walk, and its error, placed at that item, is
// returned.
Result<std::vector<std::string>> read_string_list(const Document& doc, const Value& value) {
  if (value.kind != Value::Kind::Array) return invalid_type(doc, value, "a sequence");
  std::vector<std::string> out;
  auto r = doc.for_each_item(value, [&](const Value& item) -> Result<void> {
    auto s = read_string(doc, item);
    if (!s) return s.error();
    out.push_back(std::move(*s));
    return {};
  });
  if (!r) return r.error();
  return out;
}

// Does the same checks as read_string_list without keeping the strings.
Result<void> check_string_list(const Document& doc, const Value& value) {
  if (value.kind != Value::Kind::Array) return invalid_type(doc, value, "a sequence");
  return doc.for_each_item(value, [&](const Value& item) -> Result<void> {
    if (item.kind != Value::Kind::String) return invalid_type(doc, item, "a string");
    return {};
  });
}

// Every member's value must be a list of strings; the keys themselves are not checked.
Result<void> check_string_list_map(const Document& doc, const Value& value) {
  if (value.kind != Value::Kind::Object) return invalid_type(doc, value, "a map");
  return doc.for_each_member(
      value, [&](const Member& m) -> Result<void> { return check_string_list(doc, m.value); });
}

std::vector<std::string> string_list(RawValue raw) {
  // Lenient: a value that is not a list, or a list with a non-string item, gives an empty vector
  // and the error is dropped.
  const Document doc = Document::of(raw);
  auto list = read_string_list(doc, doc.root());
  return list ? std::move(*list) : std::vector<std::string>();
}

std::map<std::string, std::vector<std::string>> string_list_map(RawValue raw) {
  const Document doc = Document::of(raw);
  std::map<std::string, std::vector<std::string>> out;
  // A root that is not an object gives an empty map. A member whose value is not a string list
  // maps to an empty list, and with a duplicate key the last one wins.
  if (!doc.root().is_object()) return out;
  (void)doc.for_each_member(doc.root(), [&](const Member& m) -> Result<void> {
    out[m.key] = string_list(doc.raw(m.value));
    return {};
  });
  return out;
}

Result<std::uint32_t> read_u32(const Document& doc, const Value& value) {
  const std::string_view number = doc.raw(value).text;
  // Only an integer spelling is accepted: "5.0" is refused as floating point `5.0`, expected u32.
  if (value.kind != Value::Kind::Number || !is_integer(number)) {
    return invalid_type(doc, value, "u32");
  }
  std::uint32_t n = 0;
  // from_chars fails on values beyond 32 bits, such as 4294967296, and on a leading '-'. These
  // then report an invalid value, not an invalid type.
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
  // "-0" is a negative integer to a reader, not zero.
  if (ec == std::errc() && end == number.data() + number.size() && number[0] != '-') return n;
  // An integer too long even for a double, with hundreds of digits, is out of range at its first
  // byte.
  if (!fits_a_reader(number)) return doc.error_at("number out of range", value.begin);
  return doc.error_at("invalid value: " + describe(doc, value) + ", expected u32",
                      detection_offset(value));
}

Result<std::size_t> read_variant(const Document& doc, const Value& value,
                                 std::string_view enum_name,
                                 std::span<const std::string_view> names) {
  // Matching is exact and case-sensitive, and the index of the first equal name is returned. With
  // names {"a","b"}, "c" gives unknown variant `c`, expected `a` or `b`.
  if (value.kind != Value::Kind::String) return invalid_type(doc, value, enum_name);
  const std::string name = doc.string(value);
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (name == names[i]) return i;
  }
  return doc.error_at("unknown variant `" + name + "`, expected " + expected_names(names),
                      detection_offset(value));
}

Result<void> read_object(const Document& doc, const Value& value, std::string_view expected,
                         std::span<const Field> fields,
                         const std::function<Result<void>(std::size_t, const Value&)>& read) {
  if (!value.is_object()) return invalid_type(doc, value, expected);
  // seen has one flag per field, so a repeated key is caught even when its values are the same.
  std::vector<bool> seen(fields.size(), false);
  auto r = doc.for_each_member(value, [&](const Member& m) -> Result<void> {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // A key that names no field is skipped: unknown fields are allowed.
      if (m.key != fields[i].key) continue;
      if (seen[i]) {
        return doc.error_at("duplicate field `" + std::string(fields[i].key) + "`", m.key_end);
      }
      seen[i] = true;
      // The callback gets the field's index, and its first error stops the walk.
      return read(i, m.value);
    }
    return {};
  });
  if (!r) return r;
  // Missing fields are checked only after every member has been read, so an error in a member is
  // reported first. The error points at the closing brace.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen[i]) {
      return doc.error_at("missing field `" + std::string(fields[i].key) + "`", value.end - 1);
    }
  }
  return {};
}

}  // namespace kestro::json
