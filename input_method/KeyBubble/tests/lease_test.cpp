// The key-bubble lease rules and the small helpers of the field check.
#include <gtest/gtest.h>

#include "key_bubble/key_bubble.h"

using namespace orvane;
using nlohmann::json;
namespace ax = platform::accessibility;

namespace {

json versionOne() {
  return json{{"version", 1}, {"context", 42}, {"x", 100}, {"y", 100}, {"scale", 1}, {"style", "standard"}};
}
json versionTwo() {
  return json{{"version", 2}, {"context", 42}, {"x", 100}, {"y", 100}, {"scale", 1}, {"style", "nubi"}, {"width", 50}};
}

}  // namespace

TEST(KeyBubbleLease, FieldTable) {
  struct Case {
    const char* name;
    json lease;
    bool accepted;
  };
  const auto with = [](json lease, const char* key, json value) {
    lease[key] = std::move(value);
    return lease;
  };
  const auto without = [](json lease, const char* key) {
    lease.erase(key);
    return lease;
  };
  const std::vector<Case> cases = {
      {"version 1", versionOne(), true},
      {"version 2", versionTwo(), true},
      {"version 1 artwork", with(versionOne(), "style", "nubi"), true},
      {"not an object", json::array({1, 2}), false},
      {"version 3", with(versionOne(), "version", 3), false},
      {"version 1.5", with(versionOne(), "version", 1.5), false},
      {"version true", with(versionOne(), "version", true), false},
      {"version as text", with(versionOne(), "version", "1"), false},
      {"context 0", with(versionOne(), "context", 0), false},
      {"context -1", with(versionOne(), "context", -1), false},
      {"context 2^53 - 1", with(versionOne(), "context", 9007199254740991ull), true},
      {"context 2^53", with(versionOne(), "context", 9007199254740992ull), false},
      {"context 2^53 + 1", with(versionOne(), "context", 9007199254740993ull), false},
      {"context 1.5", with(versionOne(), "context", 1.5), false},
      {"context 7.0", with(versionOne(), "context", 7.0), true},
      {"context 2^53 - 1 written as a double", with(versionOne(), "context", 9007199254740991.0), true},
      {"context 2^64 - 1", with(versionOne(), "context", 18446744073709551615ull), false},
      {"context -0.0", with(versionOne(), "context", -0.0), false},
      {"context 1e300", with(versionOne(), "context", 1e300), false},
      {"context as text", with(versionOne(), "context", "42"), false},
      {"context true", with(versionOne(), "context", true), false},
      {"no context", without(versionOne(), "context"), false},
      {"x 200000", with(versionOne(), "x", 200000), true},
      {"x -200000", with(versionOne(), "x", -200000), true},
      {"x 200001", with(versionOne(), "x", 200001), false},
      {"y -200001", with(versionOne(), "y", -200001), false},
      {"x 3.5", with(versionOne(), "x", 3.5), false},
      {"x 200000.0", with(versionOne(), "x", 200000.0), true},
      {"x -0.0", with(versionOne(), "x", -0.0), true},
      {"x 2^63", with(versionOne(), "x", 9223372036854775808ull), false},
      {"y 2^64 - 1", with(versionOne(), "y", 18446744073709551615ull), false},
      {"y -2^63", with(versionOne(), "y", INT64_MIN), false},
      {"x 1e300", with(versionOne(), "x", 1e300), false},
      {"y false", with(versionOne(), "y", false), false},
      {"no y", without(versionOne(), "y"), false},
      {"scale 0.25", with(versionOne(), "scale", 0.25), true},
      {"scale 1.5", with(versionOne(), "scale", 1.5), true},
      {"scale 0.24", with(versionOne(), "scale", 0.24), false},
      {"scale 1.51", with(versionOne(), "scale", 1.51), false},
      {"scale true", with(versionOne(), "scale", true), false},
      {"style other", with(versionOne(), "style", "fancy"), false},
      {"style a number", with(versionOne(), "style", 1), false},
      {"no style", without(versionOne(), "style"), false},
      {"version 1 with width", with(versionOne(), "width", 50), false},
      {"version 1 with another key", with(versionOne(), "colour", "red"), false},
      {"version 2 standard", with(versionTwo(), "style", "standard"), false},
      {"version 2 without width", without(versionTwo(), "width"), false},
      {"version 2 with another key instead of width", with(without(versionTwo(), "width"), "w", 50), false},
      {"version 2 with an eighth key", with(versionTwo(), "colour", "red"), false},
      {"width 39", with(versionTwo(), "width", 39), true},
      {"width 58", with(versionTwo(), "width", 58), true},
      {"width 38.9", with(versionTwo(), "width", 38.9), false},
      {"width 58.1", with(versionTwo(), "width", 58.1), false},
      {"width true", with(versionTwo(), "width", true), false},
      {"width at scale 0.5", with(with(versionTwo(), "scale", 0.5), "width", 19.5), true},
      {"width past scale 0.5", with(with(versionTwo(), "scale", 0.5), "width", 29.5), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.lease.dump());
    EXPECT_EQ(QKKeyBubbleLeaseAnchor(c.lease).has_value(), c.accepted);
  }
}

TEST(KeyBubbleLease, AnchorValues) {
  const auto one = QKKeyBubbleLeaseAnchor(versionOne());
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, (QKKeyBubbleAnchor{42, {100, 100}, 1, false, 0}));
  json artwork = versionOne();
  artwork["style"] = "nubi";
  artwork["scale"] = 0.5;
  const auto oneNubi = QKKeyBubbleLeaseAnchor(artwork);
  ASSERT_TRUE(oneNubi);
  EXPECT_TRUE(oneNubi->nubi);
  EXPECT_DOUBLE_EQ(oneNubi->width, 55.9 * 0.5);
  const auto two = QKKeyBubbleLeaseAnchor(versionTwo());
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, (QKKeyBubbleAnchor{42, {100, 100}, 1, true, 50}));
}

TEST(KeyBubbleLease, NumberHelperRefusesBooleans) {
  EXPECT_TRUE(QKKeyBubbleNumber(json(1)));
  EXPECT_TRUE(QKKeyBubbleNumber(json(-1)));
  EXPECT_TRUE(QKKeyBubbleNumber(json(1.5)));
  EXPECT_TRUE(QKKeyBubbleNumber(json(18446744073709551615ull)));
  EXPECT_FALSE(QKKeyBubbleNumber(json(true)));
  EXPECT_FALSE(QKKeyBubbleNumber(json(false)));
  EXPECT_FALSE(QKKeyBubbleNumber(json("1")));
  EXPECT_FALSE(QKKeyBubbleNumber(json()));
}

TEST(KeyBubbleLease, OptionalAccessibilityAttribute) {
  struct Case {
    const char* name;
    std::optional<ax::Value> value;  // nothing: a nil input
    bool result;
    bool hasValue;
  };
  const std::vector<Case> cases = {
      {"text", ax::Value{std::string("AXSecureTextField")}, true, true},
      {"number", ax::Value{1.0}, true, true},
      {"null", ax::Value{std::monostate{}}, true, false},
      {"unsupported", ax::Value{ax::ErrorValue{ax::error::attributeUnsupported}}, true, false},
      {"no value", ax::Value{ax::ErrorValue{ax::error::noValue}}, true, false},
      {"cannot complete", ax::Value{ax::ErrorValue{ax::error::cannotComplete}}, false, false},
      {"failure", ax::Value{ax::ErrorValue{ax::error::failure}}, false, false},
      {"nil input", std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ax::Value> out = ax::Value{std::string("stale")};
    EXPECT_EQ(QKKeyBubbleReadOptionalAXAttribute(c.value ? &*c.value : nullptr, out), c.result);
    EXPECT_EQ(out.has_value(), c.hasValue);
    if (c.hasValue && out) {
      EXPECT_EQ(out->index(), c.value->index());
      EXPECT_EQ(std::get_if<std::string>(&*out) != nullptr, std::get_if<std::string>(&*c.value) != nullptr);
    }
  }
}

TEST(KeyBubbleLease, OrdinaryRoleTable) {
  struct Case {
    const char* role;
    std::optional<std::string> subrole;
    bool ordinary;
  };
  const std::vector<Case> cases = {
      {"AXTextField", std::nullopt, true},
      {"AXTextArea", std::nullopt, true},
      {"AXTextField", "AXUnknown", true},
      {"AXTextField", "AXSearchField", true},
      {"AXTextArea", "AXSearchField", true},
      {"AXTextField", "AXSecureTextField", false},
      {"AXTextArea", "AXSecureTextField", false},
      {"AXTextField", "", false},
      {"AXComboBox", std::nullopt, false},
      {"AXStaticText", std::nullopt, false},
      {"", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.role) + " / " + c.subrole.value_or("(none)"));
    EXPECT_EQ(QKKeyBubbleOrdinaryRole(c.role, c.subrole), c.ordinary);
  }
}
