/*
 * Checks the JSON reader. Document::parse validates the whole text and reports an error as a
 * message with a line and column. Each parsed Value records its kind and byte offsets into the
 * text, which raw, string, for_each_item and for_each_member read back. The typed readers and
 * check_ functions turn a Value into data or into a type error naming the value found and its
 * position, and write_sorted_compact reprints a raw value with its keys sorted.
 */
#include "json_reader.hpp"

#include <gtest/gtest.h>

namespace kestro::json {
namespace {

// Collapses a parse into "ok" or its error message, so cases can be listed as plain string pairs.
std::string parse_error(std::string_view text) {
  auto doc = Document::parse(text);
  return doc ? std::string("ok") : doc.error().message;
}

// Collects each array element. The callback returns an empty Result to keep going, and the EXPECT
// fails if iteration reports an error.
std::vector<Value> items_of(const Document& doc, const Value& array) {
  std::vector<Value> items;
  EXPECT_TRUE(doc.for_each_item(array, [&](const Value& item) -> Result<void> {
    items.push_back(item);
    return {};
  }));
  return items;
}

TEST(JsonReader, SyntaxErrorsNameTheProblemAndItsPlace) {
  // The column counts the characters consumed on the line, including the offending one, so an
  // end-of-file error reports the line's length (0 on an empty line). A byte-order mark is not
  // skipped but is an unexpected value at column 1, and a NUL after the value counts as trailing
  // characters.
  const std::pair<std::string, std::string> cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n", "EOF while parsing a value at line 2 column 0"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"{}\nx", "trailing characters at line 2 column 1"},
      {"{\"a\": x}", "expected value at line 1 column 7"},
      {"{\"a\": 1 \"b\": 2}", "expected `,` or `}` at line 1 column 9"},
      {"{1: 2}", "key must be a string at line 1 column 2"},
      {"{\"a\": 1", "EOF while parsing an object at line 1 column 7"},
      {"[1, 2", "EOF while parsing a list at line 1 column 5"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
      {std::string("{}\0", 3), "trailing characters at line 1 column 3"},
      {" \t\r\n{}\r\n ", "ok"},
      // Surrogate escapes stand only in pairs, whichever half is alone.
      {R"(["\ud800"])", "lone leading surrogate in hex escape at line 1 column 3"},
      {R"(["\udc00"])", "lone leading surrogate in hex escape at line 1 column 3"},
      {R"({"a": "x\\\udfff"})", "lone leading surrogate in hex escape at line 1 column 11"},
      {R"({"\"\udc00": 1})", "lone leading surrogate in hex escape at line 1 column 5"},
      {R"(["\ud83d\ude00", "\ud83d\udca9\udca9"])",
       "lone leading surrogate in hex escape at line 1 column 31"},
      {R"(["\ud83d\ude00"])", "ok"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(parse_error(text), message) << text;
}

TEST(JsonReader, NestingStopsAtTheHundredAndTwentyEighthLevel) {
  // Depth 127 parses, while the 128th opening bracket fails at its own column, and that column
  // stays 128 however deep the input goes.
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  EXPECT_EQ(parse_error(nested(127)), "ok");
  EXPECT_EQ(parse_error(nested(128)), "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(parse_error(nested(100000)), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonReader, NumbersOfAnySizeAreWellFormed) {
  // Numbers are checked for grammar only, so values beyond double range and a 400-digit integer
  // parse. The typed readers below are what refuse them.
  const std::string huge(400, '9');
  for (const std::string& text : std::vector<std::string>{"1e400", "-1e400", "1e-400", "-0",
                                                          "0.5E+3", huge, "[" + huge + "]"}) {
    EXPECT_EQ(parse_error(text), "ok") << text;
  }
  // A leading zero ends the number, so the next digit becomes trailing text. A bare '-', '.' or
  // '+', and a dot or exponent with no digits after it, are refused. At top level "1." runs into
  // end of input, while inside a list "1.]" is an invalid number at the ']'.
  const std::pair<std::string, std::string> cases[] = {
      {"01", "trailing characters at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"[-x]", "expected value at line 1 column 3"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"[1.]", "invalid number at line 1 column 4"},
      {"[1e+]", "invalid number at line 1 column 5"},
      {"[.5]", "expected value at line 1 column 2"},
      {"[+1]", "expected value at line 1 column 2"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(parse_error(text), message) << text;
}

TEST(JsonReader, ValuesKeepTheirOrderPositionsAndText) {
  // The object repeats key b. for_each_member yields both in document order without merging them,
  // and find_last returns the later value, true.
  const std::string text =
      "{\"b\": [1, -2, 2.50, \"x\\u00e9\\ud83d\\ude00\\n\"],\n \"a\": {\"k\": null}, \"b\": true}";
  auto doc = Document::parse(text);
  ASSERT_TRUE(doc.has_value());
  std::vector<Member> members;
  ASSERT_TRUE(doc->for_each_member(doc->root(), [&](const Member& m) -> Result<void> {
    members.push_back(m);
    return {};
  }));
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].key, "b");
  EXPECT_EQ(members[2].key, "b");
  // key_end is the offset of the key's closing quote, and a Value's begin and end span its text
  // with end one past the last byte.
  EXPECT_EQ(text[members[1].key_end], '"');
  const Value& list = members[0].value;
  EXPECT_EQ(text[list.begin], '[');
  EXPECT_EQ(text[list.end - 1], ']');
  const std::vector<Value> items = items_of(*doc, list);
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].kind, Value::Kind::Number);
  // raw keeps number text exactly as written, so 2.50 keeps its trailing zero.
  EXPECT_EQ(doc->raw(items[1]).text, "-2");
  EXPECT_EQ(doc->raw(items[2]).text, "2.50");
  // string decodes the escapes, joining the surrogate pair into one code point.
  EXPECT_EQ(doc->string(items[3]), "x\u00e9\U0001F600\n");
  const auto k = find_last(*doc, members[1].value, "k");
  ASSERT_TRUE(k.has_value());
  EXPECT_TRUE(k->is_null());
  EXPECT_EQ(find_last(*doc, doc->root(), "b")->kind, Value::Kind::Bool);
  EXPECT_FALSE(find_last(*doc, doc->root(), "c").has_value());
}

TEST(JsonReader, SortedCompactOutputKeepsNumbersAsWritten) {
  const std::string text =
      "{ \"b\" : [1e400, -0, 2.50, \"\\u0041\\t\"],\n \"a\": {\"y\": 1, \"x\": 2}, \"b\": [true, "
      "null] }";
  auto doc = Document::parse(text);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(write_sorted_compact(doc->raw(doc->root())), R"({"a":{"x":2,"y":1},"b":[true,null]})");
  EXPECT_EQ(write_sorted_compact(RawValue{"[1e400,-0,2.50,\"\\u0041\\t\"]"}),
            R"([1e400,-0,2.50,"A\t"])");
}

TEST(JsonReader, TypedReadersReportWhatTheyFound) {
  const std::string text =
      R"([null, true, 5, 2.5, "x", [], {}, -1, 4294967296, 4294967295, 1e2, -0, 1e400, )"
      R"(18446744073709551616])";
  auto doc = Document::parse(text);
  ASSERT_TRUE(doc.has_value());
  const std::vector<Value> v = items_of(*doc, doc->root());
  EXPECT_EQ(read_bool(*doc, v[0]).error().message,
            "invalid type: null, expected a boolean at line 1 column 5");
  EXPECT_EQ(read_string(*doc, v[1]).error().message,
            "invalid type: boolean `true`, expected a string at line 1 column 11");
  EXPECT_EQ(read_bool(*doc, v[2]).error().message,
            "invalid type: integer `5`, expected a boolean at line 1 column 14");
  EXPECT_EQ(read_u32(*doc, v[3]).error().message,
            "invalid type: floating point `2.5`, expected u32 at line 1 column 19");
  EXPECT_EQ(read_string_list(*doc, v[4]).error().message,
            "invalid type: string \"x\", expected a sequence at line 1 column 24");
  EXPECT_EQ(check_string_list_map(*doc, v[5]).error().message,
            "invalid type: sequence, expected a map at line 1 column 27");
  EXPECT_EQ(read_string_list(*doc, v[6]).error().message,
            "invalid type: map, expected a sequence at line 1 column 31");
  EXPECT_EQ(read_u32(*doc, v[7]).error().message,
            "invalid value: integer `-1`, expected u32 at line 1 column 36");
  // 4294967296 is one past the u32 maximum and is refused, while 4294967295 itself is accepted.
  EXPECT_EQ(read_u32(*doc, v[8]).error().message,
            "invalid value: integer `4294967296`, expected u32 at line 1 column 48");
  EXPECT_EQ(read_u32(*doc, v[9]).value(), 4294967295u);
  // Numbers are shown as written.
  EXPECT_EQ(read_bool(*doc, v[10]).error().message,
            "invalid type: floating point `1e2`, expected a boolean at line 1 column 65");
  // -0 is refused for u32 even though it equals zero.
  EXPECT_EQ(read_u32(*doc, v[11]).error().message,
            "invalid value: integer `-0`, expected u32 at line 1 column 69");
  // A number no reader can hold is refused wherever it is read, at its first byte.
  EXPECT_EQ(read_u32(*doc, v[12]).error().message, "number out of range at line 1 column 72");
  EXPECT_EQ(read_bool(*doc, v[12]).error().message, "number out of range at line 1 column 72");
  // One past the largest 64-bit unsigned value, yet this is reported as an invalid u32 value
  // rather than out of range like 1e400.
  EXPECT_EQ(read_u32(*doc, v[13]).error().message,
            "invalid value: integer `18446744073709551616`, expected u32 at line 1 column 98");
}

TEST(JsonReader, ShapeChecksKeepNothingAndDecodingGivesTheTexts) {
  auto doc =
      Document::parse(R"([["a", "b\u00e9"], {"k": ["x"], "k": ["y", "z"]}, ["a", 1], {"k": "x"}])");
  ASSERT_TRUE(doc.has_value());
  const std::vector<Value> v = items_of(*doc, doc->root());
  ASSERT_TRUE(check_string_list(*doc, v[0]));
  EXPECT_EQ(string_list(doc->raw(v[0])), (std::vector<std::string>{"a", "b\u00e9"}));
  ASSERT_TRUE(check_string_list_map(*doc, v[1]));
  EXPECT_EQ(string_list_map(doc->raw(v[1])).at("k"), (std::vector<std::string>{"y", "z"}));
  EXPECT_EQ(check_string_list(*doc, v[2]).error().message,
            "invalid type: integer `1`, expected a string at line 1 column 57");
  EXPECT_EQ(check_string_list_map(*doc, v[3]).error().message,
            "invalid type: string \"x\", expected a sequence at line 1 column 69");
}

TEST(JsonReader, VariantNamesAreListedByCount) {
  auto doc = Document::parse(R"(["Bad", 1])");
  ASSERT_TRUE(doc.has_value());
  const std::vector<Value> items = items_of(*doc, doc->root());
  const Value& bad = items[0];
  constexpr std::string_view one[] = {"jsonl"};
  constexpr std::string_view two[] = {"system", "workspace"};
  constexpr std::string_view three[] = {"a", "b", "c"};
  // Expected names are phrased by count: one is named alone, two are joined by "or", and three or
  // more follow "one of". A non-string gets a type error naming the given label.
  EXPECT_EQ(read_variant(*doc, bad, "enum X", one).error().message,
            "unknown variant `Bad`, expected `jsonl` at line 1 column 6");
  EXPECT_EQ(read_variant(*doc, bad, "enum X", two).error().message,
            "unknown variant `Bad`, expected `system` or `workspace` at line 1 column 6");
  EXPECT_EQ(read_variant(*doc, bad, "enum X", three).error().message,
            "unknown variant `Bad`, expected one of `a`, `b`, `c` at line 1 column 6");
  EXPECT_EQ(read_variant(*doc, items[1], "enum X", one).error().message,
            "invalid type: integer `1`, expected enum X at line 1 column 9");
}

TEST(JsonReader, ObjectReaderFindsDuplicatesAndMissingFields) {
  // Each Field pairs a key with whether it is required: a is required and b is optional.
  constexpr Field fields[] = {{"a", true}, {"b", false}};
  const auto read = [&](std::string_view text) {
    auto doc = Document::parse(text);
    EXPECT_TRUE(doc.has_value());
    std::vector<std::string> seen;
    auto r = read_object(*doc, doc->root(), "struct T", fields,
                         [&](std::size_t i, const Value&) -> Result<void> {
                           seen.emplace_back(fields[i].key);
                           return {};
                         });
    return r ? "ok:" + std::to_string(seen.size()) : r.error().message;
  };
  // Unknown keys, even repeated ones, are ignored, and the callback runs only for the two known
  // fields.
  EXPECT_EQ(read(R"({"x": 1, "x": 2, "b": 0, "a": 0})"), "ok:2");
  // Whatever an unknown member holds is skipped unread.
  EXPECT_EQ(read(R"({"x": 1e400, "y": [-1e400, {"z": 123456789012345678901234567890}], "a": 0})"),
            "ok:1");
  // A repeated known key fails at the second key's closing quote, column 12.
  EXPECT_EQ(read(R"({"a": 0, "a": 0})"), "duplicate field `a` at line 1 column 12");
  // A missing required field is reported at the object's closing brace.
  EXPECT_EQ(read("{\"b\": 0\n}"), "missing field `a` at line 2 column 1");
  // A non-object gets a type error naming the struct label, at the value's first column.
  EXPECT_EQ(read("[]"), "invalid type: sequence, expected struct T at line 1 column 1");
}

}  // namespace
}  // namespace kestro::json
