#include "json_reader.hpp"

#include <gtest/gtest.h>

namespace kestro::json {
namespace {

std::string parse_error(std::string_view text) {
  auto doc = Document::parse(text);
  return doc ? std::string("ok") : doc.error().message;
}

TEST(JsonReader, SyntaxErrorsNameTheProblemAndItsPlace) {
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
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  EXPECT_EQ(parse_error(nested(127)), "ok");
  EXPECT_EQ(parse_error(nested(128)), "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(parse_error(nested(100000)), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonReader, TreeKeepsValuesOrderAndPositions) {
  const std::string text = "{\"b\": [1, -2, 2.5, \"x\"],\n \"a\": {\"k\": null}, \"b\": true}";
  auto doc = Document::parse(text);
  ASSERT_TRUE(doc.has_value());
  const Value& root = doc->root();
  ASSERT_EQ(root.members.size(), 3u);
  EXPECT_EQ(root.members[0].key, "b");
  EXPECT_EQ(root.members[2].key, "b");
  const Value& list = root.members[0].value;
  ASSERT_EQ(list.items.size(), 4u);
  EXPECT_EQ(list.items[0].kind, Value::Kind::Uint);
  EXPECT_EQ(list.items[1].int_value, -2);
  EXPECT_EQ(list.items[2].double_value, 2.5);
  EXPECT_EQ(list.items[3].string, "x");
  EXPECT_EQ(text[list.begin], '[');
  EXPECT_EQ(text[list.end], ']');
  EXPECT_EQ(text[root.members[1].key_end], '"');
  EXPECT_EQ(root.find("a")->find("k")->kind, Value::Kind::Null);
}

TEST(JsonReader, TypedReadersReportWhatTheyFound) {
  const std::string text = R"([null, true, 5, 2.5, "x", [], {}, -1, 4294967296, 4294967295, 1e2])";
  auto doc = Document::parse(text);
  ASSERT_TRUE(doc.has_value());
  const auto& v = doc->root().items;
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
  EXPECT_EQ(read_string_list_map(*doc, v[5]).error().message,
            "invalid type: sequence, expected a map at line 1 column 27");
  EXPECT_EQ(read_string_list(*doc, v[6]).error().message,
            "invalid type: map, expected a sequence at line 1 column 31");
  EXPECT_EQ(read_u32(*doc, v[7]).error().message,
            "invalid value: integer `-1`, expected u32 at line 1 column 36");
  EXPECT_EQ(read_u32(*doc, v[8]).error().message,
            "invalid value: integer `4294967296`, expected u32 at line 1 column 48");
  EXPECT_EQ(read_u32(*doc, v[9]).value(), 4294967295u);
  EXPECT_EQ(read_bool(*doc, v[10]).error().message,
            "invalid type: floating point `100.0`, expected a boolean at line 1 column 65");
}

TEST(JsonReader, VariantNamesAreListedByCount) {
  auto doc = Document::parse(R"(["Bad", 1])");
  ASSERT_TRUE(doc.has_value());
  const Value& bad = doc->root().items[0];
  constexpr std::string_view one[] = {"jsonl"};
  constexpr std::string_view two[] = {"system", "workspace"};
  constexpr std::string_view three[] = {"a", "b", "c"};
  EXPECT_EQ(read_variant(*doc, bad, "enum X", one).error().message,
            "unknown variant `Bad`, expected `jsonl` at line 1 column 6");
  EXPECT_EQ(read_variant(*doc, bad, "enum X", two).error().message,
            "unknown variant `Bad`, expected `system` or `workspace` at line 1 column 6");
  EXPECT_EQ(read_variant(*doc, bad, "enum X", three).error().message,
            "unknown variant `Bad`, expected one of `a`, `b`, `c` at line 1 column 6");
  EXPECT_EQ(read_variant(*doc, doc->root().items[1], "enum X", one).error().message,
            "invalid type: integer `1`, expected enum X at line 1 column 9");
}

TEST(JsonReader, ObjectReaderFindsDuplicatesAndMissingFields) {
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
  EXPECT_EQ(read(R"({"x": 1, "x": 2, "b": 0, "a": 0})"), "ok:2");
  EXPECT_EQ(read(R"({"a": 0, "a": 0})"), "duplicate field `a` at line 1 column 12");
  EXPECT_EQ(read("{\"b\": 0\n}"), "missing field `a` at line 2 column 1");
  EXPECT_EQ(read("[]"), "invalid type: sequence, expected struct T at line 1 column 1");
}

}  // namespace
}  // namespace kestro::json
