#include "json_reader.hpp"

#include <charconv>
#include <optional>

#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "text.hpp"

namespace kestro::json {
namespace {

// Feeds RapidJSON from a byte range. RapidJSON takes a NUL byte for the end of its input; an
// embedded NUL is handed over as another control character so that it is rejected like one
// instead of silently ending the document.
class TextStream {
 public:
  using Ch = char;
  explicit TextStream(std::string_view text) : text_(text) {}
  Ch Peek() const { return pos_ < text_.size() ? visible(text_[pos_]) : '\0'; }
  Ch Take() { return pos_ < text_.size() ? visible(text_[pos_++]) : '\0'; }
  std::size_t Tell() const { return pos_; }
  std::string_view text() const { return text_; }
  // Only used by in-place parsing, which we never ask for.
  Ch* PutBegin() { return nullptr; }
  void Put(Ch) {}
  void Flush() {}
  std::size_t PutEnd(Ch*) { return 0; }

 private:
  static Ch visible(Ch c) { return c == '\0' ? '\x01' : c; }
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Builds the positioned tree from RapidJSON's events. At each event the stream stands just past
// the value's last byte, so that byte is at Tell() - 1.
class TreeBuilder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, TreeBuilder> {
 public:
  explicit TreeBuilder(const TextStream& stream) : stream_(stream) {}

  bool Null() { return add(Value{}); }
  bool Bool(bool b) {
    Value v;
    v.kind = Value::Kind::Bool;
    v.boolean = b;
    return add(std::move(v));
  }
  bool Int(int i) { return Int64(i); }
  bool Uint(unsigned u) { return Uint64(u); }
  bool Int64(std::int64_t i) {
    Value v;
    v.kind = Value::Kind::Int;
    v.int_value = i;
    return add(std::move(v));
  }
  bool Uint64(std::uint64_t u) {
    Value v;
    v.kind = Value::Kind::Uint;
    v.uint_value = u;
    return add(std::move(v));
  }
  bool Double(double d) {
    Value v;
    v.kind = Value::Kind::Double;
    v.double_value = d;
    return add(std::move(v));
  }
  bool String(const char* s, rapidjson::SizeType length, bool) {
    if (!escapes_are_whole(s, length)) return false;
    Value v;
    v.kind = Value::Kind::String;
    v.string.assign(s, length);
    return add(std::move(v));
  }
  bool Key(const char* s, rapidjson::SizeType length, bool) {
    if (!escapes_are_whole(s, length)) return false;
    open_.back().members.push_back(Member{std::string(s, length), last_byte(), Value{}});
    return true;
  }
  bool StartObject() { return open(Value::Kind::Object); }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool StartArray() { return open(Value::Kind::Array); }
  bool EndArray(rapidjson::SizeType) { return close(); }

  Value take_root() { return std::move(root_); }
  // Where the builder itself stopped the parse, if it did.
  std::optional<std::size_t> too_deep_at() const { return too_deep_at_; }
  std::optional<std::size_t> lone_surrogate_at() const { return lone_surrogate_at_; }

 private:
  std::size_t last_byte() const { return stream_.Tell() - 1; }

  // RapidJSON refuses a lone leading surrogate escape but encodes a lone trailing one ("\udc00")
  // as bytes that are no UTF-8. The input itself is validated, so such bytes can only come from
  // that escape.
  bool escapes_are_whole(const char* s, rapidjson::SizeType length) {
    if (is_valid_utf8(std::string_view(s, length))) return true;
    lone_surrogate_at_ = lone_trailing_escape(stream_.text(), last_byte());
    return false;
  }

  // The backslash of the first "\uDC00".."\uDFFF" escape that no leading one precedes, in
  // the string whose closing quote stands at `close`.
  static std::size_t lone_trailing_escape(std::string_view text, std::size_t close) {
    std::size_t open = close;
    for (;;) {
      open = text.rfind('"', open - 1);
      std::size_t backslashes = 0;
      while (open > backslashes && text[open - 1 - backslashes] == '\\') ++backslashes;
      if (backslashes % 2 == 0) break;
    }
    const auto hex = [&](std::size_t at) {
      unsigned value = 0;
      std::from_chars(text.data() + at, text.data() + at + 4, value, 16);
      return value;
    };
    bool after_leading = false;
    for (std::size_t i = open + 1; i < close; ++i) {
      if (text[i] != '\\') {
        after_leading = false;
        continue;
      }
      if (text[i + 1] != 'u') {
        after_leading = false;
        ++i;
        continue;
      }
      const unsigned unit = hex(i + 2);
      if (unit >= 0xDC00 && unit <= 0xDFFF && !after_leading) return i;
      after_leading = unit >= 0xD800 && unit <= 0xDBFF;
      i += 5;
    }
    return close;
  }

  bool open(Value::Kind kind) {
    if (open_.size() >= max_depth) {
      too_deep_at_ = last_byte();
      return false;
    }
    Value v;
    v.kind = kind;
    v.begin = last_byte();
    open_.push_back(std::move(v));
    return true;
  }

  bool close() {
    Value v = std::move(open_.back());
    open_.pop_back();
    v.end = last_byte();
    return attach(std::move(v));
  }

  bool add(Value v) {
    v.begin = v.end = last_byte();
    return attach(std::move(v));
  }

  bool attach(Value v) {
    if (open_.empty()) {
      root_ = std::move(v);
    } else if (open_.back().kind == Value::Kind::Array) {
      open_.back().items.push_back(std::move(v));
    } else {
      open_.back().members.back().value = std::move(v);
    }
    return true;
  }

  const TextStream& stream_;
  std::vector<Value> open_;
  Value root_;
  std::optional<std::size_t> too_deep_at_;
  std::optional<std::size_t> lone_surrogate_at_;
};

// The message of a syntax error, in the words typed JSON readers use.
std::string syntax_message(rapidjson::ParseErrorCode code, bool at_end) {
  using namespace rapidjson;
  if (at_end) {
    switch (code) {
      case kParseErrorObjectMissName:
      case kParseErrorObjectMissColon:
      case kParseErrorObjectMissCommaOrCurlyBracket:
        return "EOF while parsing an object";
      case kParseErrorArrayMissCommaOrSquareBracket:
        return "EOF while parsing a list";
      case kParseErrorStringMissQuotationMark:
      case kParseErrorStringEscapeInvalid:
      case kParseErrorStringUnicodeEscapeInvalidHex:
        return "EOF while parsing a string";
      default:
        return "EOF while parsing a value";
    }
  }
  switch (code) {
    case kParseErrorDocumentEmpty:
      return "EOF while parsing a value";
    case kParseErrorDocumentRootNotSingular:
      return "trailing characters";
    case kParseErrorObjectMissName:
      return "key must be a string";
    case kParseErrorObjectMissColon:
      return "expected `:`";
    case kParseErrorObjectMissCommaOrCurlyBracket:
      return "expected `,` or `}`";
    case kParseErrorArrayMissCommaOrSquareBracket:
      return "expected `,` or `]`";
    case kParseErrorStringUnicodeEscapeInvalidHex:
    case kParseErrorStringEscapeInvalid:
      return "invalid escape";
    case kParseErrorStringUnicodeSurrogateInvalid:
      return "lone leading surrogate in hex escape";
    case kParseErrorStringMissQuotationMark:
      return "EOF while parsing a string";
    case kParseErrorStringInvalidEncoding:
      return "control character (\\u0000-\\u001F) or invalid UTF-8 found while parsing a string";
    case kParseErrorNumberTooBig:
      return "number out of range";
    case kParseErrorNumberMissFraction:
    case kParseErrorNumberMissExponent:
      return "invalid number";
    default:
      return "expected value";
  }
}

std::string format_double(double d) {
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, d);
  std::string text(buffer, ec == std::errc() ? end : buffer);
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Where a wrong type is detected: a reader refuses a container at its opening bracket and a
// scalar once it has read the whole of it.
std::size_t detection_offset(const Value& value) {
  return value.kind == Value::Kind::Array || value.kind == Value::Kind::Object ? value.begin
                                                                               : value.end;
}

std::string expected_names(std::span<const std::string_view> names) {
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

}  // namespace

const Value* Value::find(std::string_view key) const {
  for (const Member& m : members) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

Result<Document> Document::parse(std::string_view text) {
  TextStream stream(text);
  TreeBuilder builder(stream);
  rapidjson::Reader reader;
  const rapidjson::ParseResult ok =
      reader.Parse<rapidjson::kParseValidateEncodingFlag>(stream, builder);
  if (ok) return Document(text, builder.take_root());

  const Document positions(text, Value{});
  if (const auto at = builder.lone_surrogate_at()) {
    return positions.error_at("lone leading surrogate in hex escape", *at);
  }
  if (const auto at = builder.too_deep_at()) {
    return positions.error_at("recursion limit exceeded", *at);
  }
  const bool at_end = ok.Offset() >= text.size();
  return positions.error_at(syntax_message(ok.Code(), at_end && !text.empty()), ok.Offset());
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

namespace {

void write_value(rapidjson::Writer<rapidjson::StringBuffer>& w, const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null:
      w.Null();
      break;
    case Value::Kind::Bool:
      w.Bool(v.boolean);
      break;
    case Value::Kind::Int:
      w.Int64(v.int_value);
      break;
    case Value::Kind::Uint:
      w.Uint64(v.uint_value);
      break;
    case Value::Kind::Double:
      w.Double(v.double_value);
      break;
    case Value::Kind::String:
      w.String(v.string.data(), static_cast<rapidjson::SizeType>(v.string.size()));
      break;
    case Value::Kind::Array:
      w.StartArray();
      for (const Value& item : v.items) write_value(w, item);
      w.EndArray();
      break;
    case Value::Kind::Object: {
      std::map<std::string_view, const Value*> sorted;
      for (const Member& m : v.members) sorted.insert_or_assign(m.key, &m.value);
      w.StartObject();
      for (const auto& [key, member] : sorted) {
        w.Key(key.data(), static_cast<rapidjson::SizeType>(key.size()));
        write_value(w, *member);
      }
      w.EndObject();
      break;
    }
  }
}

}  // namespace

std::string write_sorted_compact(const Value& value) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  write_value(writer, value);
  return std::string(buffer.GetString(), buffer.GetSize());
}

const Value* find_last(const Value& object, std::string_view key) {
  const Value* found = nullptr;
  for (const Member& m : object.members) {
    if (m.key == key) found = &m.value;
  }
  return found;
}

std::string describe(const Value& value) {
  switch (value.kind) {
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Bool:
      return value.boolean ? "boolean `true`" : "boolean `false`";
    case Value::Kind::Int:
      return "integer `" + std::to_string(value.int_value) + "`";
    case Value::Kind::Uint:
      return "integer `" + std::to_string(value.uint_value) + "`";
    case Value::Kind::Double:
      return "floating point `" + format_double(value.double_value) + "`";
    case Value::Kind::String:
      return "string " + quote(value.string);
    case Value::Kind::Array:
      return "sequence";
    case Value::Kind::Object:
      return "map";
  }
  return "value";
}

Error invalid_type(const Document& doc, const Value& value, std::string_view expected) {
  return doc.error_at("invalid type: " + describe(value) + ", expected " + std::string(expected),
                      detection_offset(value));
}

Result<bool> read_bool(const Document& doc, const Value& value) {
  if (value.kind != Value::Kind::Bool) return invalid_type(doc, value, "a boolean");
  return value.boolean;
}

Result<std::string> read_string(const Document& doc, const Value& value) {
  if (value.kind != Value::Kind::String) return invalid_type(doc, value, "a string");
  // A text converts to Error as well, so the value is named as such.
  return Result<std::string>(boost::system::in_place_value, value.string);
}

Result<std::vector<std::string>> read_string_list(const Document& doc, const Value& value) {
  if (value.kind != Value::Kind::Array) return invalid_type(doc, value, "a sequence");
  std::vector<std::string> out;
  out.reserve(value.items.size());
  for (const Value& item : value.items) {
    auto s = read_string(doc, item);
    if (!s) return s.error();
    out.push_back(std::move(*s));
  }
  return out;
}

Result<std::map<std::string, std::vector<std::string>>> read_string_list_map(const Document& doc,
                                                                             const Value& value) {
  if (value.kind != Value::Kind::Object) return invalid_type(doc, value, "a map");
  std::map<std::string, std::vector<std::string>> out;
  for (const Member& m : value.members) {
    auto list = read_string_list(doc, m.value);
    if (!list) return list.error();
    out[m.key] = std::move(*list);
  }
  return out;
}

Result<std::uint32_t> read_u32(const Document& doc, const Value& value) {
  const bool in_range = value.kind == Value::Kind::Uint && value.uint_value <= UINT32_MAX;
  if (in_range) return static_cast<std::uint32_t>(value.uint_value);
  if (value.kind == Value::Kind::Uint || value.kind == Value::Kind::Int) {
    return doc.error_at("invalid value: " + describe(value) + ", expected u32", value.end);
  }
  return invalid_type(doc, value, "u32");
}

Result<std::size_t> read_variant(const Document& doc, const Value& value,
                                 std::string_view enum_name,
                                 std::span<const std::string_view> names) {
  if (value.kind != Value::Kind::String) return invalid_type(doc, value, enum_name);
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (value.string == names[i]) return i;
  }
  return doc.error_at("unknown variant `" + value.string + "`, expected " + expected_names(names),
                      value.end);
}

Result<void> read_object(const Document& doc, const Value& value, std::string_view expected,
                         std::span<const Field> fields,
                         const std::function<Result<void>(std::size_t, const Value&)>& read) {
  if (!value.is_object()) return invalid_type(doc, value, expected);
  std::vector<bool> seen(fields.size(), false);
  for (const Member& m : value.members) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (m.key != fields[i].key) continue;
      if (seen[i]) {
        return doc.error_at("duplicate field `" + std::string(fields[i].key) + "`", m.key_end);
      }
      seen[i] = true;
      if (auto r = read(i, m.value); !r) return r.error();
      break;
    }
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen[i]) {
      return doc.error_at("missing field `" + std::string(fields[i].key) + "`", value.end);
    }
  }
  return {};
}

}  // namespace kestro::json
