/*
 * Checks the JSON layer from text to typed fields and back to text. Parsing is compared with
 * nlohmann's, both for the values it yields and for the place each refusal names, and a tree's
 * size limit is tested to the byte. Record tests then open parsed values against a list of field
 * names and read them by index, while writer tests go the other way and compare exact output.
 * Results carry either a value or an error text, so most refusals are pinned by their wording, and
 * changing a message breaks these tests.
 */
#include "core/text/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace kav::json {
namespace {

// A failed parse is recorded and the test goes on with an empty Value. EXPECT is used because
// gtest's ASSERT macros return without a value and so can't stand in a function that returns one.
// The error text is evaluated only when the check fails.
Value parsed(std::string_view text) {
  auto value = parse(text);
  EXPECT_TRUE(value.has_value()) << text << ": " << value.error().text();
  return value.value_or(Value{});
}

// nested(2) is "[[]]", so depth equals the number of levels open at once.
std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(JsonParse, KeepsEveryMemberInDocumentOrder) {
  // The key "b" stands twice and the keys are out of alphabetical order, so merging or sorting
  // would show up in the size or the positions below.
  const Value value = parsed(R"({"b":1,"a":[true,null,"x"],"b":-2,"c":{"d":1.5}})");
  const Object& members = *value.object();
  ASSERT_EQ(members.size(), 4u);
  EXPECT_EQ(members[0].first, "b");
  // The alternative held depends on the sign: 1 is stored as uint64_t and -2 as int64_t. std::get
  // throws if the parser picks another one.
  EXPECT_EQ(std::get<std::uint64_t>(members[0].second.v), 1u);
  EXPECT_EQ(members[2].first, "b");
  EXPECT_EQ(std::get<std::int64_t>(members[2].second.v), -2);
  // Comparing addresses shows that find gives the first "b" itself, not an equal copy or the later
  // one.
  EXPECT_EQ(value.find("b"), &members[0].second);
  EXPECT_EQ(value.find("zz"), nullptr);
  EXPECT_EQ(std::get<double>(value.find("c")->find("d")->v), 1.5);
  const Array& items = *value.find("a")->array();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_TRUE(std::get<bool>(items[0].v));
  EXPECT_TRUE(items[1].is_null());
  EXPECT_EQ(*items[2].string(), "x");
  // nlohmann's tree keeps the last of the repeated key.
  EXPECT_EQ(to_nlohmann(value)["b"], -2);
}

TEST(JsonParse, AcceptsJsonWhiteSpaceAroundTheDocument) {
  EXPECT_TRUE(parse(" \t\r\n{}\r\n\t ").has_value());
  EXPECT_TRUE(parse("\"\xE2\x82\xAC\"").has_value());
  // Exactly max_depth levels are allowed. On the next line the object takes one level, which
  // leaves max_depth - 1 for the arrays inside it.
  EXPECT_TRUE(parse(nested(max_depth)).has_value());
  EXPECT_TRUE(parse(R"({"a":)" + nested(max_depth - 1) + "}").has_value());
}

TEST(JsonParse, RefusesWhatNlohmannWouldLetThrough) {
  // Each text is an owning std::string because some are built at run time and some hold a NUL,
  // which needs an explicit length: std::string("0\0", 2) keeps both bytes, where a plain literal
  // would end at the 0. The second member is only a fragment of the expected error.
  const std::pair<std::string, std::string_view> refused[] = {
      {"\xEF\xBB\xBF{}", "invalid JSON: byte-order mark"},
      {" \xEF\xBB\xBF{}", "syntax error"},
      {"\xC2\xA0{}", "syntax error"},  // U+00A0 is not JSON white space
      {"\f{}", "syntax error"},
      {"{}\v", "syntax error"},
      {"{} {}", "expected end of input"},
      {"{}x", "expected end of input"},
      {"1 2", "expected end of input"},
      {"\"\xC3\"", "invalid JSON: not valid UTF-8"},
      {"\"\xED\xA0\x80\"", "invalid JSON: not valid UTF-8"},  // surrogate
      {"[1,]", "syntax error"},
      {"{\"a\":1,}", "syntax error"},
      {"// c\n{}", "syntax error"},
      {"", "unexpected end of input"},
      {"NaN", "syntax error"},
      {"[1e400]", "number overflow"},
      {std::string("0\0", 2), "invalid JSON: a NUL byte"},
      {std::string("{\"a\":1}\0 not JSON }}}", 20), "invalid JSON: a NUL byte"},
      {std::string("42[\"x\"]\0y", 10), "invalid JSON: a NUL byte"},
      {std::string("\"a\0b\"", 5), "invalid JSON: a NUL byte"},
      {nested(max_depth + 1), "invalid JSON: nesting deeper than 128 levels"},
      {R"({"a":)" + nested(max_depth) + "}", "invalid JSON: nesting deeper than 128 levels"},
  };
  // A syntax error never quotes the document.
  EXPECT_EQ(parse(R"({"token":"secret)").error().text(),
            "invalid JSON at line 1, column 17: syntax error while parsing value - invalid string: "
            "missing closing quote");
  // Columns count from 1, so the x after "{} " is column 4.
  EXPECT_EQ(parse("{} xy").error().text(),
            "invalid JSON at line 1, column 4: syntax error while parsing value - invalid literal; "
            "expected end of input");
  // An overflowing number is named by its place only, however long it is.
  EXPECT_EQ(parse("[1e400]").error().text(), "invalid JSON at line 1, column 6: number overflow");
  EXPECT_EQ(parse("{\"a\":\n " + std::string(1'000'000, '9') + "e999}").error().text(),
            "invalid JSON at line 2, column 1000005: number overflow");
  for (const auto& [text, error] : refused) {
    auto result = parse(text);
    // The loop must stop here on an unexpected success, since error() is read next.
    ASSERT_FALSE(result.has_value()) << testing::PrintToString(text);
    EXPECT_NE(result.error().text().find(error), std::string::npos)
        << testing::PrintToString(text) << " gave " << result.error().text();
    EXPECT_TRUE(result.error().text().starts_with("invalid JSON")) << result.error().text();
  }
}

// Long texts (a file chunk's base64) are taken out of the document before the lexer and put
// back: the values, the refusals and the places named stay what the lexer alone gives.
TEST(JsonParse, LongStringsReadAsTheLexerReadsThem) {
  // The three strings cover different hazards: plain is long ASCII, wide begins and ends with a
  // multi-byte character right beside the quotes, and escaped has a \" in the middle that must not
  // be taken for the closing quote.
  const std::string plain(5000, 'A');
  const std::string wide = "\xC3\xA9" + std::string(100, 'b') + "\xE2\x82\xAC";
  const std::string escaped = std::string(100, 'c') + "\\\"" + std::string(100, 'd');
  // Long strings appear as a member's value, as a key, as an array item and as the whole document,
  // next to short and empty ones.
  const std::string documents[] = {
      R"({"type":"file_chunk","chunkIndex":3,"dataBase64":")" + plain + R"("})",
      R"({")" + plain + R"(":[")" + wide + R"(","x",")" + escaped + R"(",{")" + plain + R"(":")" +
          plain + R"("}],"z":"")" + "}",
      "[\"" + plain + "\"]",
      "\"" + wide + "\"",
  };
  for (const std::string& text : documents) {
    const Value value = parsed(text);
    // nlohmann's own parse of the same text is the reference. The message is cut to 80 bytes to
    // keep a failure readable.
    EXPECT_EQ(to_nlohmann(value), nlohmann::json::parse(text)) << text.substr(0, 80);
  }
  const Value chunk = parsed(documents[0]);
  EXPECT_EQ(*chunk.find("dataBase64")->string(), plain);

  // The columns count the long string at its full length. In the first case {"a":" takes 6
  // columns, the 5000 letters end at 5006, the quote and comma are 5007 and 5008, and the stray
  // brace is 5009. The unterminated string is reported at 5003, one past its last byte. A wrong
  // offset after putting a string back would shift these numbers.
  const std::pair<std::string, std::string_view> refused[] = {
      {"{\"a\":\"" + plain + "\",}", "invalid JSON at line 1, column 5009: syntax error"},
      {"[\"" + plain + "\"] x", "invalid JSON at line 1, column 5006: syntax error"},
      {"[\"" + plain + "\x01\"]", "invalid JSON at line 1, column 5003: syntax error"},
      {"[\"" + plain + "\\q\"]", "invalid JSON at line 1, column 5004: syntax error"},
      {"[\"" + plain, "invalid JSON at line 1, column 5003: syntax error"},
      {"[\"" + plain + "\",\n1e400]", "invalid JSON at line 2, column 5: number overflow"},
      // Ill-formed UTF-8 (a lone continuation byte, an overlong form) inside a long string.
      {"[\"" + plain + "\x80\"]", "invalid JSON: not valid UTF-8"},
      {"[\"" + plain + "\xC0\xAF" + plain + "\"]", "invalid JSON: not valid UTF-8"},
  };
  for (const auto& [text, error] : refused) {
    auto result = parse(text);
    ASSERT_FALSE(result.has_value()) << text.substr(0, 80);
    // The match is at the start of the message, so the line and column are pinned along with the
    // kind of error.
    EXPECT_TRUE(result.error().text().starts_with(error)) << result.error().text();
  }
}

// A document of small values costs many times its text as a tree. The limit stops the
// build as soon as the tree passes it, counting exactly what tree_bytes counts.
TEST(JsonParse, TheTreeIsBoundedWhileItIsBuilt) {
  // The loop adds 10,000 more zeros to the first, giving 10,001 elements in 20,003 bytes of text.
  std::string zeros = "[0";
  for (int i = 0; i < 10000; ++i) zeros += ",0";
  zeros += "]";
  const std::string documents[] = {
      zeros,
      R"({"a":[1,-2,3.5,true,null,"a text too long to stay inside the string"],"b":{"c":{}}})",
      // a long string cut out of the document, and one the lexer reads (it has an escape)
      "[\"" + std::string(5000, 'p') + "\",\"" + std::string(300, 'e') + "\\n\"]",
      R"("a lone string of some length")",
      "7",
  };
  for (const std::string& text : documents) {
    SCOPED_TRACE(text.substr(0, 60));
    auto whole = parse(text);  // as parsed: a copy would have no spare room
    ASSERT_TRUE(whole.has_value());
    const std::size_t bytes = tree_bytes(*whole);
    // The limit is inclusive: a tree of exactly `bytes` passes, and one byte less is refused. Any
    // difference between the running count and tree_bytes would fail one of these two checks.
    EXPECT_TRUE(parse(text, {bytes}).has_value());
    auto refused = parse(text, {bytes - 1});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), "invalid JSON: the document takes more than " +
                                          std::to_string(bytes - 1) + " bytes as a value tree");
  }
  // 2 bytes of text, a 40-byte value and its share of the array's spare room.
  EXPECT_GT(tree_bytes(*parse(zeros)), 20 * zeros.size());
}

// The order matters: getters name a field by its index here (0 is "name", 1 "count", 2 "flag"),
// and the array form takes its values in the same order.
constexpr std::string_view fields[] = {"name", "count", "flag"};

// "ok", or the error text of opening the record.
std::string open_result(std::string_view text) {
  const Value value = parsed(text);
  auto record = RecordReader::open(value, fields);
  return record.has_value() ? "ok" : record.error().text();
}

TEST(JsonRecord, ObjectFormIgnoresUnknownKeysAndRefusesRepeatedKnownOnes) {
  // The unknown key "extra" is repeated on purpose; only a repeat of a listed field is an error.
  const Value value = parsed(R"({"extra":1,"count":3,"extra":2,"name":"n"})");
  auto record = RecordReader::open(value, fields);
  ASSERT_TRUE(record.has_value()) << record.error().text();
  EXPECT_EQ(record->required_string(0).value(), "n");
  EXPECT_EQ(record->required_u64(1).value(), 3u);
  EXPECT_EQ(record->field(2), nullptr);
  // There are two layers: value() shows that the getter did not fail, and the nullopt inside says
  // the field is absent. The required getter turns the same absence into an error.
  EXPECT_EQ(record->optional_bool(2).value(), std::nullopt);
  EXPECT_EQ(record->required_bool(2).error().text(), "missing key \"flag\"");

  // The repeats are equal and not adjacent, and are still refused.
  const Value twice = parsed(R"({"count":1,"name":"a","count":1})");
  auto repeated = RecordReader::open(twice, fields);
  ASSERT_FALSE(repeated.has_value());
  EXPECT_EQ(repeated.error().text(), "repeated key \"count\"");
  // Also when the first one is null.
  EXPECT_EQ(open_result(R"({"flag":null,"flag":true})"), "repeated key \"flag\"");
}

TEST(JsonRecord, ArrayFormTakesValuesInFieldOrderWithTheExactLength) {
  // Array form can't skip a field, so an absent "flag" is written as null, which the optional
  // getter reads as nullopt, just like a missing key.
  const Value value = parsed(R"(["n", 7, null])");
  auto record = RecordReader::open(value, fields);
  ASSERT_TRUE(record.has_value()) << record.error().text();
  EXPECT_EQ(record->required_string(0).value(), "n");
  EXPECT_EQ(record->required_u32(1).value(), 7u);
  EXPECT_EQ(record->optional_bool(2).value(), std::nullopt);

  // Two values, four and none: a short array is not filled up with nulls, and a spare null at the
  // end is not ignored.
  for (std::string_view text : {R"(["n", 7])", R"(["n", 7, null, null])", "[]"}) {
    EXPECT_NE(open_result(text), "ok") << text;
  }
  EXPECT_EQ(open_result("[1]"), "expected an array of 3 values, found 1");
  EXPECT_EQ(open_result("\"x\""), "expected an object or an array");
}

TEST(JsonRecord, TypedGettersRefuseWrongKindsFractionsSignsAndOverflow) {
  constexpr std::string_view one[] = {"v"};
  // Wraps the literal in brackets, so it is read as an array-form record with the single field
  // "v". The getter is a generic parameter because the getters return different result types; each
  // is reduced to "ok" or its error text.
  auto get = [&](std::string_view json_value, auto getter) {
    const Value value = parsed(std::string("[") + std::string(json_value) + "]");
    auto record = RecordReader::open(value, one);
    EXPECT_TRUE(record.has_value());
    auto result = getter(*record);
    return result.has_value() ? std::string("ok") : result.error().text();
  };
  auto u64 = [](const RecordReader& r) { return r.required_u64(0); };
  auto u32 = [](const RecordReader& r) { return r.required_u32(0); };
  auto i64 = [](const RecordReader& r) { return r.required_i64(0); };
  auto i32 = [](const RecordReader& r) { return r.required_i32(0); };
  auto f64 = [](const RecordReader& r) { return r.required_f64(0); };
  auto str = [](const RecordReader& r) { return r.required_string(0); };
  auto opt_str = [](const RecordReader& r) { return r.optional_string(0); };

  EXPECT_EQ(get("18446744073709551615", u64), "ok");
  // 2^64 fits no 64-bit integer, yet it is reported as out of range, while 1.0 and 1e2 below are
  // refused for their form although their values are whole. The reader must therefore tell an
  // oversized integer from a number written with a fraction or exponent.
  EXPECT_EQ(get("18446744073709551616", u64), "\"v\" is out of range");
  EXPECT_EQ(get("1.0", u64), "\"v\" must be an integer");
  EXPECT_EQ(get("1e2", u64), "\"v\" must be an integer");
  EXPECT_EQ(get("0.5", u64), "\"v\" must be an integer");
  EXPECT_EQ(get("-1", u64), "\"v\" must not be negative");
  EXPECT_EQ(get("\"1\"", u64), "\"v\" must be an integer");
  EXPECT_EQ(get("true", u64), "\"v\" must be an integer");
  EXPECT_EQ(get("null", u64), "\"v\" must be an integer");
  EXPECT_EQ(get("4294967295", u32), "ok");
  EXPECT_EQ(get("4294967296", u32), "\"v\" is out of range");
  EXPECT_EQ(get("-9223372036854775808", i64), "ok");
  EXPECT_EQ(get("9223372036854775807", i64), "ok");
  // 2^63 fits uint64_t but not int64_t, so the signed getter has to check the range of a value
  // stored as unsigned.
  EXPECT_EQ(get("9223372036854775808", i64), "\"v\" is out of range");
  EXPECT_EQ(get("-9223372036854775809", i64), "\"v\" is out of range");
  EXPECT_EQ(get("-2147483648", i32), "ok");
  EXPECT_EQ(get("2147483648", i32), "\"v\" is out of range");
  EXPECT_EQ(get("-2147483649", i32), "\"v\" is out of range");
  EXPECT_EQ(get("-1.5", i32), "\"v\" must be an integer");
  // Integers are accepted as f64 whether they are stored as unsigned (3) or signed (-3).
  EXPECT_EQ(get("3", f64), "ok");
  EXPECT_EQ(get("-3", f64), "ok");
  EXPECT_EQ(get("\"3\"", f64), "\"v\" must be a number");
  EXPECT_EQ(get("1", str), "\"v\" must be a string");
  EXPECT_EQ(get("null", str), "\"v\" must be a string");
  EXPECT_EQ(get("null", opt_str), "ok");
  EXPECT_EQ(get("false", opt_str), "\"v\" must be a string or null");
}

TEST(JsonFormatF32, WritesTheShortestTextThatReadsBack) {
  // Whole numbers keep a ".0", and digits are chosen for float precision: 1.1f widened to double
  // would need many more digits than "1.1".
  const std::pair<float, std::string_view> table[] = {
      {1.0f, "1.0"},
      {1.1f, "1.1"},
      {0.1f, "0.1"},
      {100.0f, "100.0"},
      {1.25f, "1.25"},
      {1e20f, "1e+20"},
      {-2.0f, "-2.0"},
      {-0.0f, "-0.0"},
      {0.0f, "0.0"},
      {1.5e-7f, "1.5e-07"},
      {16777216.0f, "16777216.0"},
      {std::numeric_limits<float>::max(), "3.4028235e+38"},
  };
  for (auto [value, text] : table) {
    auto out = format_f32(value);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, text);
    // -0.0f == 0.0f holds, so this comparison can't see a lost sign; the text check above does.
    EXPECT_EQ(std::strtof(out->c_str(), nullptr), value) << text;
  }
  // JSON has no spelling for infinities or NaN, so there is no text to return. The writer puts
  // null in their place.
  EXPECT_EQ(format_f32(std::numeric_limits<float>::infinity()), std::nullopt);
  EXPECT_EQ(format_f32(-std::numeric_limits<float>::infinity()), std::nullopt);
  EXPECT_EQ(format_f32(std::numeric_limits<float>::quiet_NaN()), std::nullopt);
}

// Both layout tests use this one sequence of calls, so they differ only in white space. The keys
// are not in alphabetical order, which would expose any sorting.
void write_sample(Writer& w) {
  w.begin_object();
  w.key("z").string("a\"b\\c\n\x01");
  w.key("a").u64(18446744073709551615u);
  // The f32 and f64 calls differ in precision: 1.1f must come out as 1.1, not as the longer
  // decimal of its double value.
  w.key("list").begin_array().i64(-1).f32(1.1f).f64(0.1).boolean(true).null().end_array();
  w.key("empty_object").begin_object().end_object();
  w.key("empty_list").begin_array().end_array();
  w.key("inner").begin_object().key("x").f32(NAN).key("y").f64(INFINITY).end_object();
  w.end_object();
}

TEST(JsonWriter, CompactKeepsFieldOrder) {
  Writer w;
  write_sample(w);
  EXPECT_EQ(w.text(),
            R"({"z":"a\"b\\c\n\u0001","a":18446744073709551615,"list":[-1,1.1,0.1,true,null],)"
            R"("empty_object":{},"empty_list":[],"inner":{"x":null,"y":null}})");
}

TEST(JsonWriter, PrettyIsLaidOutAsNlohmannsDumpWithIndentTwo) {
  Writer w(true);
  write_sample(w);
  const std::string expected = R"({
  "z": "a\"b\\c\n\u0001",
  "a": 18446744073709551615,
  "list": [
    -1,
    1.1,
    0.1,
    true,
    null
  ],
  "empty_object": {},
  "empty_list": [],
  "inner": {
    "x": null,
    "y": null
  }
})";
  EXPECT_EQ(w.text(), expected);
  // Checks the expected literal itself against nlohmann's layout. ordered_json is needed because
  // plain nlohmann::json would sort the keys.
  EXPECT_EQ(w.text(), nlohmann::ordered_json::parse(expected).dump(2));
}

TEST(JsonWriter, CommaOnlyAfterAMemberAndValueTreesCompactAndSorted) {
  Writer w(true);
  w.begin_object();
  EXPECT_FALSE(w.has_member());
  // The inserted tree stays on one line even in a pretty writer, and its keys come out sorted
  // because nlohmann::json stores them that way. The writer must still count it as a member, so
  // that "n" gets its comma.
  w.key("tree").value(nlohmann::json::parse(R"({"b":[1,{"d":1,"c":2}],"a":1.5})"));
  EXPECT_TRUE(w.has_member());
  w.key("n").u64(1).end_object();
  EXPECT_EQ(w.text(), "{\n  \"tree\": {\"a\":1.5,\"b\":[1,{\"c\":2,\"d\":1}]},\n  \"n\": 1\n}");
}

TEST(JsonWriter, InvalidUtf8IsReplacedNeverThrown) {
  // E2 82 starts a three-byte sequence that z cuts off, and FF can never start one. Each becomes
  // one U+FFFD (EF BF BD) and the z is kept.
  const std::string bad = "a\xE2\x82z\xFF";  // two maximal invalid subparts
  const std::string cleaned = "\"a\xEF\xBF\xBDz\xEF\xBF\xBD\"";

  Writer w;
  w.begin_object().key(bad).string(bad).end_object();
  EXPECT_EQ(w.text(), "{" + cleaned + ":" + cleaned + "}");

  // The same bytes now go through a tree, as key and as value. nlohmann's dump throws on invalid
  // UTF-8 by default, so dump_tree has to replace it as the writer does.
  nlohmann::json tree = nlohmann::json::object();
  tree[bad] = bad;
  EXPECT_EQ(dump_tree(tree), "{" + cleaned + ":" + cleaned + "}");
  Writer v;
  v.value(tree);
  EXPECT_EQ(v.text(), dump_tree(tree));
}

}  // namespace
}  // namespace kav::json
