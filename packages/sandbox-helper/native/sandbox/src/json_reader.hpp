// Typed reading of JSON documents with positioned error messages.
//
// A document is first checked whole (syntax, nesting depth, escapes, encoding) without keeping
// anything of it. Typed readers then walk the checked text and read the members they know
// straight into their records; everything else is skipped, never stored or converted, so an
// ignored member may hold any valid JSON (a number of any size included) and a large document
// costs little more than its text. Problems are reported in the common vocabulary of typed JSON
// readers ("missing field `cwd`", "invalid type: null, expected a boolean", ...), each followed
// by " at line {line} column {column}" of the place where the problem was detected.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/result.hpp>

namespace kestro::json {

struct Error {
  std::string message;  // ends with " at line {line} column {column}"
};

// Lets Result::value() throw on an error.
[[noreturn]] inline void throw_exception_from_error(const Error& e, const boost::source_location&) {
  throw std::runtime_error(e.message);
}

template <class T>
using Result = boost::system::result<T, Error>;

// Objects and arrays may nest this deep, the outermost counting as the first level.
inline constexpr std::size_t max_depth = 127;

// One value of a checked text: what it is and where it stands. Nothing of it is decoded until a
// reader asks for it.
struct Value {
  enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

  Kind kind = Kind::Null;
  std::size_t begin = 0;  // byte offset of its first byte
  std::size_t end = 0;    // byte offset just past its last byte

  bool is_null() const { return kind == Kind::Null; }
  bool is_object() const { return kind == Kind::Object; }
};

struct Member {
  std::string key;          // decoded
  std::size_t key_end = 0;  // byte offset of the key's closing quote
  Value value;
};

// The JSON text of one value exactly as a checked document holds it (no white space around it).
// It refers to that document's text.
struct RawValue {
  std::string_view text;
};

// A checked document. It refers to the text it was made from, which must outlive it.
class Document {
 public:
  // Exactly one JSON value with only JSON white space around it.
  static Result<Document> parse(std::string_view text);
  // A value taken from a checked document, which is not checked again.
  static Document of(RawValue raw);

  const Value& root() const { return root_; }
  RawValue raw(const Value& value) const {
    return {text_.substr(value.begin, value.end - value.begin)};
  }
  // The decoded text of a string value.
  std::string string(const Value& value) const;
  // The members of an object in document order, repeated keys included, or the items of an
  // array; the first error `visit` returns ends the walk and is returned.
  Result<void> for_each_member(const Value& object,
                               const std::function<Result<void>(const Member&)>& visit) const;
  Result<void> for_each_item(const Value& array,
                             const std::function<Result<void>(const Value&)>& visit) const;

  // An error at a byte offset of the text.
  Error error_at(std::string_view message, std::size_t offset) const;

 private:
  Document(std::string_view text, Value root) : text_(text), root_(root) {}
  Value value_at(std::size_t offset) const;

  std::string_view text_;
  Value root_;
};

// Compact JSON (no white space) with the members of every object in ascending byte order of their
// keys; of a key given twice the last value counts, as in any map. Numbers stay as written.
std::string write_sorted_compact(RawValue raw);

// The last member of that name, as a map built from the object would hold it.
std::optional<Value> find_last(const Document& doc, const Value& object, std::string_view key);

// What a typed reader says it found, e.g. "boolean `true`", "integer `-0`", "string \"x\"",
// "map". Numbers are shown as written.
std::string describe(const Document& doc, const Value& value);

// The wrong-type error for a member that is read; for a number too large for any reader this is
// "number out of range" instead.
Error invalid_type(const Document& doc, const Value& value, std::string_view expected);

Result<bool> read_bool(const Document& doc, const Value& value);
Result<std::string> read_string(const Document& doc, const Value& value);
Result<std::vector<std::string>> read_string_list(const Document& doc, const Value& value);
Result<std::uint32_t> read_u32(const Document& doc, const Value& value);
// Check the shape (an array of strings; an object of such arrays) without keeping anything.
Result<void> check_string_list(const Document& doc, const Value& value);
Result<void> check_string_list_map(const Document& doc, const Value& value);

// The decoded forms of values that passed those checks. Of a key given twice the last counts.
std::vector<std::string> string_list(RawValue raw);
std::map<std::string, std::vector<std::string>> string_list_map(RawValue raw);

// One of the names of a unit-variant enum; returns the index of the name.
Result<std::size_t> read_variant(const Document& doc, const Value& value,
                                 std::string_view enum_name,
                                 std::span<const std::string_view> names);

struct Field {
  std::string_view key;
  bool required = false;
};

// Walks the members of an object in document order. Members with a key from `fields` go to
// `read` with the field's index; a field given twice is a duplicate at its second key; unknown
// members are skipped. Afterwards the first required field not seen is reported as missing at
// the closing brace. `expected` names the record for the invalid-type message.
Result<void> read_object(const Document& doc, const Value& value, std::string_view expected,
                         std::span<const Field> fields,
                         const std::function<Result<void>(std::size_t, const Value&)>& read);

}  // namespace kestro::json
