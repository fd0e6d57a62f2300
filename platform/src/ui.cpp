#include "platform/ui.h"

#include <exception>

#include "base/codec.h"
#include "base/json.h"
#include "base/utf8.h"
#include "platform/state.h"

namespace platform::ui {

// ---- pasteboard ---------------------------------------------------------------------------

namespace {

constexpr const char* kPasteboardArea = "pasteboard";

std::int64_t changeCountIn(const nivola::json::Value& board) {
  auto it = board.find("changeCount");
  auto n = it != board.end() ? nivola::json::integerValue(*it) : std::nullopt;
  return n && *n >= 0 ? *n : 0;
}

}  // namespace

Pasteboard Pasteboard::general() { return Pasteboard(); }

std::optional<std::string> Pasteboard::string() const {
  nivola::json::Value board = state::read(kPasteboardArea);
  auto it = board.find("string");
  if (it == board.end()) return std::nullopt;
  return nivola::json::stringValue(*it);
}

std::int64_t Pasteboard::clearContents() {
  try {
    nivola::json::Value board = state::update(kPasteboardArea, [](nivola::json::Value& v) {
      std::int64_t next = changeCountIn(v) + 1;
      v = nivola::json::Value::object();
      v["changeCount"] = next;
    });
    return changeCountIn(board);
  } catch (const std::exception&) {
    return changeCount();
  }
}

bool Pasteboard::setString(std::string_view text) {
  if (text.size() > kMaxStringBytes || !nivola::utf8::isValid(text)) return false;
  try {
    state::update(kPasteboardArea, [&](nivola::json::Value& v) { v["string"] = std::string(text); });
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool Pasteboard::writeImage(std::string_view png) {
  if (png.size() > kMaxImageBytes || png.substr(0, 8) != "\x89PNG\r\n\x1a\n") return false;
  try {
    state::update(kPasteboardArea, [&](nivola::json::Value& v) { v["png"] = nivola::codec::toBase64(png); });
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<std::string> Pasteboard::image() const {
  nivola::json::Value board = state::read(kPasteboardArea);
  auto it = board.find("png");
  if (it == board.end()) return std::nullopt;
  const std::optional<std::string> text = nivola::json::stringValue(*it);
  if (!text) return std::nullopt;
  const auto bytes = nivola::codec::fromBase64(*text);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

std::int64_t Pasteboard::changeCount() const { return changeCountIn(state::read(kPasteboardArea)); }

}  // namespace platform::ui
