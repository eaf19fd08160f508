// Typed reading of JSON documents with positioned error messages.
//
// A document is first read into a tree whose every value knows where it stands in the text;
// typed readers then walk the tree and report problems in the common vocabulary of typed JSON
// readers ("missing field `cwd`", "invalid type: null, expected a boolean", ...), each followed
// by " at line {line} column {column}" of the place where the problem was detected.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/result.hpp>

namespace kestro::json {

struct Member;

struct Value {
  enum class Kind : std::uint8_t { Null, Bool, Int, Uint, Double, String, Array, Object };

  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t int_value = 0;    // Int: the negative integers
  std::uint64_t uint_value = 0;  // Uint: the non-negative integers
  double double_value = 0;
  std::string string;
  std::vector<Value> items;
  std::vector<Member> members;  // in document order, repeated keys kept
  std::size_t begin = 0;        // byte offset of the value's first byte
  std::size_t end = 0;          // byte offset of its last byte

  bool is_null() const { return kind == Kind::Null; }
  bool is_object() const { return kind == Kind::Object; }
  // The first member of that name, or nullptr.
  const Value* find(std::string_view key) const;
};

struct Member {
  std::string key;
  std::size_t key_end = 0;  // byte offset of the key's closing quote
  Value value;
};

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

// A parsed document. It refers to the text it was parsed from, which must outlive it.
class Document {
 public:
  // Exactly one JSON value with only JSON white space around it.
  static Result<Document> parse(std::string_view text);

  const Value& root() const { return root_; }
  Value take_root() { return std::move(root_); }

  // An error at a byte offset of the text.
  Error error_at(std::string_view message, std::size_t offset) const;

 private:
  Document(std::string_view text, Value root) : text_(text), root_(std::move(root)) {}
  std::string_view text_;
  Value root_;
};

// Compact JSON (no white space) with the members of every object in ascending byte order of their
// keys; of a key given twice the last value counts, as in any map.
std::string write_sorted_compact(const Value& value);

// The last member of that name, as a map built from the object would hold it; or nullptr.
const Value* find_last(const Value& object, std::string_view key);

// What a typed reader says it found, e.g. "boolean `true`", "string \"x\"", "map".
std::string describe(const Value& value);

Error invalid_type(const Document& doc, const Value& value, std::string_view expected);

Result<bool> read_bool(const Document& doc, const Value& value);
Result<std::string> read_string(const Document& doc, const Value& value);
Result<std::vector<std::string>> read_string_list(const Document& doc, const Value& value);
Result<std::map<std::string, std::vector<std::string>>> read_string_list_map(const Document& doc,
                                                                             const Value& value);
Result<std::uint32_t> read_u32(const Document& doc, const Value& value);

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
// members are ignored. Afterwards the first required field not seen is reported as missing at
// the closing brace. `expected` names the record for the invalid-type message.
Result<void> read_object(const Document& doc, const Value& value, std::string_view expected,
                         std::span<const Field> fields,
                         const std::function<Result<void>(std::size_t, const Value&)>& read);

}  // namespace kestro::json
