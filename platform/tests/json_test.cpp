#include "platform/json.h"

#include <string>

#include "platform/files.h"
#include "platform/state.h"

#include <gtest/gtest.h>

using namespace platform::json;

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
  EXPECT_THROW(dumpCompact(bad), std::invalid_argument);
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
