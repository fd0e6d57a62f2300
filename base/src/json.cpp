#include "base/json.h"

namespace nivola::json {

namespace {

struct TooDeep {};

Value parseChecked(std::string_view text, std::size_t maxDepth) {
  if (text.find('\0') != std::string_view::npos) throw ParseError("JSON text holds a NUL byte");
  auto limit = [maxDepth](int depth, Value::parse_event_t event, Value&) {
    if ((event == Value::parse_event_t::object_start || event == Value::parse_event_t::array_start) &&
        static_cast<std::size_t>(depth) >= maxDepth) {
      throw TooDeep{};
    }
    return true;
  };
  try {
    return Value::parse(text.begin(), text.end(), limit, /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (const TooDeep&) {
    throw ParseError("JSON text nested too deeply");
  } catch (const Value::exception& e) {
    throw ParseError(e.what());
  }
}

}  // namespace

std::optional<Value> parse(std::string_view text, std::size_t maxDepth) {
  try {
    return parseChecked(text, maxDepth);
  } catch (const ParseError&) {
    return std::nullopt;
  }
}

std::optional<Value> parseObject(std::string_view text, std::size_t maxDepth) {
  auto value = parse(text, maxDepth);
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

Value parseOrThrow(std::string_view text, std::size_t maxDepth) { return parseChecked(text, maxDepth); }

std::string dumpCompact(const Value& value) {
  return value.dump(-1, ' ', /*ensure_ascii=*/false, Value::error_handler_t::strict);
}

std::optional<std::string> tryDumpCompact(const Value& value) {
  try {
    return dumpCompact(value);
  } catch (const Value::type_error&) {
    return std::nullopt;
  }
}

}  // namespace nivola::json
