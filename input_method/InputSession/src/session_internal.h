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

}  // namespace orvane::detail
