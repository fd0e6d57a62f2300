#pragma once
// Shared by the session's sources.
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace orvane {
class QKInputSession;
}

namespace orvane::detail {

std::weak_ptr<QKInputSession>& activeSlot();
std::uint64_t& serialSlot();
// Secure event input (a password field has focus).
bool secureInput();
// A string member decoded strictly to UTF-16; absent, not a string or invalid UTF-8 gives "".
std::u16string textOf(const nlohmann::json& object, const char* key);
// The view's "input" is present and non-empty.
bool composing(const nlohmann::json& view);

}  // namespace orvane::detail
