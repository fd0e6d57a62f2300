#include "base/json.h"

#include <cmath>
#include <cstdlib>
#include <string>

#include "platform/files.h"
#include "platform/state.h"

#include <gtest/gtest.h>

using namespace nivola::json;

TEST(Json, StrictNumbers) {
  const Value number = 3, fraction = 2.5, big = 18446744073709551615ull, boolean = true, text = "1";
  EXPECT_TRUE(isNumber(number));
  EXPECT_TRUE(isNumber(fraction));
  EXPECT_FALSE(isNumber(boolean));
  EXPECT_TRUE(isNumber(boolean, true));
  EXPECT_FALSE(isNumber(text));
  EXPECT_FALSE(numberValue(boolean).has_value());
  EXPECT_EQ(numberValue(boolean, true).value_or(-1), 1.0);
  EXPECT_EQ(numberValue(fraction).value_or(-1), 2.5);

  EXPECT_EQ(integerValue(number).value_or(-1), 3);
  EXPECT_EQ(integerValue(Value(4.0)).value_or(-1), 4);
  EXPECT_FALSE(integerValue(fraction).has_value());
  EXPECT_FALSE(integerValue(big).has_value());
  EXPECT_FALSE(integerValue(Value(9.3e18)).has_value());
  EXPECT_FALSE(integerValue(boolean).has_value());
  EXPECT_FALSE(boolValue(number).has_value());
  EXPECT_EQ(boolValue(boolean).value_or(false), true);
  EXPECT_EQ(stringValue(text).value_or(""), "1");
}

TEST(Json, ParseIsStrict) {
  EXPECT_TRUE(parse(" {\"a\": [1, 2]} \n").has_value());
  EXPECT_FALSE(parse("{\"a\":1} x").has_value());
  EXPECT_FALSE(parse("{\"a\":1} // note").has_value());
  EXPECT_FALSE(parse("{\"a\":1,}").has_value());
  EXPECT_FALSE(parse("").has_value());
  EXPECT_TRUE(parse("[1]").has_value());
  EXPECT_FALSE(parseObject("[1]").has_value());
  EXPECT_TRUE(parseObject("{}").has_value());
}

TEST(Json, CompactSortedRawUtf8) {
  Value v = {{"zeta", 1}, {"alpha", {{"b", true}, {"a", nullptr}}}, {"text", "已完成 ok"}};
  EXPECT_EQ(dumpCompact(v), "{\"alpha\":{\"a\":null,\"b\":true},\"text\":\"已完成 ok\",\"zeta\":1}");
  Value bad = std::string("\xff\xfe");
  EXPECT_THROW(dumpCompact(bad), Value::type_error);
  EXPECT_FALSE(tryDumpCompact(Value{{"k", bad}}).has_value());
}

// Copies and dumps of a parsed value recurse once per level: a file of 80,000 levels written by
// another process must be refused, never read.
TEST(Json, DeepNestingAndNulAreRefused) {
  std::string deep;
  for (int i = 0; i < 40000; ++i) deep += "{\"a\":[";
  for (int i = 0; i < 40000; ++i) deep += "]}";
  EXPECT_FALSE(parse(deep).has_value());
  EXPECT_FALSE(parse(std::string("{\"a\":1}\0{\"b\":", 13)).has_value());
  EXPECT_FALSE(parse(std::string("{\"a\":\"x\0y\"}", 12)).has_value());

  // A state area holding such a file reads as empty.
  const std::string file = platform::state::ensureDirectory() + "/system.json";
  platform::files::writeFileAtomic(file, deep);
  EXPECT_EQ(platform::state::read("system"), Value::object());
  EXPECT_EQ(platform::state::osMajorVersion(), 15);
}

// The object writer's text must read back as the members written, whatever they hold; a member
// that has no JSON text fails the whole object.
TEST(Json, ObjectWriterReadsBack) {
  nivola::json::ObjectWriter writer;
  const std::string awkward = std::string("quote\" back\\ tab\t nul") + '\0' + "\x1f 已完成";
  writer.add("text", awkward)
      .add("half", 640.5)
      .add("whole", 3.0)
      .add("zero", 0.0)
      .add("negativeZero", -0.0)
      .add("tiny", 1e-300)
      .add("huge", 1e300)
      .add("beyondExact", 9007199254740993.0)
      .add("stamp", 1765632000000.123)
      .add("binaryFraction", -1234.0009765625)
      .add("quarter", 1765632000123.25)
      .add("count", std::int64_t{-42})
      .add("flag", true)
      .add("off", false);
  const auto text = writer.finish();
  ASSERT_TRUE(text.has_value());
  const auto value = parseObject(*text);
  ASSERT_TRUE(value.has_value()) << *text;
  EXPECT_EQ(value->at("text"), awkward);
  EXPECT_EQ(value->at("half"), 640.5);
  EXPECT_EQ(value->at("whole"), 3);
  EXPECT_EQ(value->at("zero"), 0);
  // A negative zero stays one for JavaScript's reader (nlohmann reads "-0" as the integer 0).
  EXPECT_NE(text->find("\"negativeZero\":-0,"), std::string::npos) << *text;
  EXPECT_EQ(value->at("tiny"), 1e-300);
  EXPECT_EQ(value->at("huge"), 1e300);
  EXPECT_EQ(value->at("beyondExact").get<double>(), 9007199254740993.0);
  EXPECT_EQ(value->at("stamp").get<double>(), 1765632000000.123);
  EXPECT_EQ(value->at("binaryFraction").get<double>(), -1234.0009765625);
  EXPECT_EQ(value->at("quarter").get<double>(), 1765632000123.25);
  EXPECT_NE(text->find("\"quarter\":1765632000123.25,"), std::string::npos) << *text;
  EXPECT_EQ(value->at("count"), -42);
  EXPECT_EQ(value->at("flag"), true);
  EXPECT_EQ(value->at("off"), false);
  EXPECT_EQ(value->size(), 14u);
  EXPECT_EQ(text->find(' ', text->find("已完成") + 1), std::string::npos) << "compact";

  nivola::json::ObjectWriter empty;
  EXPECT_EQ(empty.finish(), "{}");
  // Larger than the first buffer.
  nivola::json::ObjectWriter large;
  large.add("long", std::string(1000, 'x')).add("after", true);
  EXPECT_EQ(parseObject(large.finish().value())->at("long").get<std::string>().size(), 1000u);
}

// Every multiple of 1/1024 is written as its exact decimal: it reads back as the same double,
// with at most ten fraction digits and no trailing zero.
TEST(Json, ObjectWriterWritesBinaryFractionsExactly) {
  for (double whole : {0.0, 7.0, 1797171378784.0, 4398046511103.0}) {
    for (int k = 1; k < 1024; ++k) {
      for (double sign : {1.0, -1.0}) {
        const double number = sign * (whole + k / 1024.0);
        nivola::json::ObjectWriter writer;
        writer.add("n", number);
        const std::string text = writer.finish().value();
        const std::string digits = text.substr(5, text.size() - 6);
        ASSERT_EQ(std::strtod(digits.c_str(), nullptr), number) << text;
        const auto point = digits.find('.');
        ASSERT_NE(point, std::string::npos) << text;
        EXPECT_LE(digits.size() - point - 1, 10u) << text;
        EXPECT_NE(digits.back(), '0') << text;
        EXPECT_EQ(digits.find_first_not_of("-0123456789."), std::string::npos) << text;
      }
    }
  }
}

TEST(Json, ObjectWriterRefusesWhatHasNoText) {
  for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    nivola::json::ObjectWriter writer;
    writer.add("ok", 1.0).add("bad", bad);
    EXPECT_FALSE(writer.finish().has_value());
  }
  nivola::json::ObjectWriter writer;
  writer.add("text", std::string_view("\xff\xfe"));
  EXPECT_FALSE(writer.finish().has_value());
}

// The exact bytes of texts and keys, on the plain path and the escaping one, and at the buffer's
// edge; close() gives the same bytes as finish().
TEST(Json, ObjectWriterExactTexts) {
  const std::string longKey(300, 'k');
  struct Case {
    std::string key;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"kind", "pointer", R"({"kind":"pointer"})"},
      {"empty", "", R"({"empty":""})"},
      {"del",
       "a\x7f"
       "b",
       "{\"del\":\"a\x7f"
       "b\"}"},
      {"quote", "say \"hi\"", R"({"quote":"say \"hi\""})"},
      {"slash", "a\\b", R"({"slash":"a\\b"})"},
      {"control", std::string("a\nb") + '\0', R"({"control":"a\u000ab\u0000"})"},
      {"wide", "已完成", R"({"wide":"已完成"})"},
      {longKey, std::string(300, 't'), "{\"" + longKey + "\":\"" + std::string(300, 't') + "\"}"},
  };
  for (const auto& c : cases) {
    nivola::json::ObjectWriter first;
    first.add(c.key, c.text);
    EXPECT_EQ(first.finish(), c.expected) << c.key;
    nivola::json::ObjectWriter second;
    second.add(c.key, c.text).add("n", std::int64_t{1});
    const auto closed = second.close();
    ASSERT_TRUE(closed.has_value()) << c.key;
    EXPECT_EQ(*closed, c.expected.substr(0, c.expected.size() - 1) + ",\"n\":1}") << c.key;
  }
  nivola::json::ObjectWriter invalid;
  invalid.add("bad", std::string_view("\xff", 1));
  EXPECT_FALSE(invalid.close().has_value());
}

TEST(Json, SetMemberTakesTheDonorsMember) {
  Value donor = Value::parse(R"({"kept":1,"moved":"old","other":true})");
  Value object = Value::parse(R"({"kept":0})");
  setMember(object, "kept", 2, donor);  // already there: assigned, the donor keeps its own
  setMember(object, "moved", "new", donor);
  setMember(object, "fresh", 3, donor);  // the donor has none: made
  EXPECT_EQ(object, Value::parse(R"({"kept":2,"moved":"new","fresh":3})"));
  EXPECT_EQ(donor, Value::parse(R"({"kept":1,"other":true})"));
  Value notAnObject = 5;
  setMember(object, "late", false, notAnObject);
  EXPECT_EQ(object["late"], false);
  EXPECT_EQ(notAnObject, 5);
}
