#pragma once
// Checks a property list before libplist builds its tree. libplist asserts (an abort nobody can
// catch) on some hostile input, follows the shared references of a binary list copy by copy (a
// list of a few hundred bytes can stand for billions of objects), builds and frees its tree
// recursively, and replaces XML escapes in time that grows with their number times the length of
// their text. A list passes only when the tree libplist would build is bounded in depth, object
// count and text size, and none of its strings or keys can hold U+0000.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace platform::plist_check {

struct Limits {
  std::size_t depth = 512;    // nested arrays and dictionaries
  std::uint64_t objects = 0;  // values and keys, a shared one counted every time it is used
  std::uint64_t bytes = 0;    // text and data bytes, counted the same way
  // XML: bytes libplist moves to replace references such as "&amp;", each over the rest of its
  // text (many references in a long text take time that grows with their product).
  std::uint64_t escapeWork = std::uint64_t{1} << 30;
};

// The limits for a list of `size` bytes. Each use of an object takes a reference of at least one
// byte, so a list that shares no container never holds more objects than bytes (and never more
// than 2^20 in all); text shared by many references may grow to 16 MiB, or to a few times the
// list's own size.
Limits limitsFor(std::size_t size);

// A "bplist00" list: every object reachable from the root is well formed and in bounds, no
// reference forms a cycle, strings hold no U+0000 and no bad UTF-8 or UTF-16, keys are strings.
bool binaryIsSafe(std::string_view data, const Limits& limits);
// An XML list: no NUL byte, no character reference to U+0000, a surrogate or beyond U+10FFFF,
// elements properly nested, and nesting, element count and reference replacement within limits.
bool xmlIsSafe(std::string_view data, const Limits& limits);

}  // namespace platform::plist_check
