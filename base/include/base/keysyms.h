#pragma once
// The X keysyms the engine protocol carries (the "key" values of its requests).
#include <cstdint>

namespace nivola::keysym {

inline constexpr std::int32_t kBackSpace = 0xff08;
inline constexpr std::int32_t kTab = 0xff09;
inline constexpr std::int32_t kReturn = 0xff0d;
inline constexpr std::int32_t kEscape = 0xff1b;
inline constexpr std::int32_t kHome = 0xff50;
inline constexpr std::int32_t kLeft = 0xff51;
inline constexpr std::int32_t kUp = 0xff52;
inline constexpr std::int32_t kRight = 0xff53;
inline constexpr std::int32_t kDown = 0xff54;
inline constexpr std::int32_t kPageUp = 0xff55;
inline constexpr std::int32_t kPageDown = 0xff56;
inline constexpr std::int32_t kEnd = 0xff57;
inline constexpr std::int32_t kDelete = 0xffff;
inline constexpr std::int32_t kSpace = 0x20;
inline constexpr std::int32_t kKeypad0 = 0xffb0;
inline constexpr std::int32_t kKeypad9 = 0xffb9;
inline constexpr std::int32_t kShiftLeft = 0xffe1;

// Home through End: the caret and paging keys.
inline constexpr std::int32_t kNavigationFirst = kHome;
inline constexpr std::int32_t kNavigationLast = kEnd;

}  // namespace nivola::keysym
