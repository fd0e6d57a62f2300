#pragma once
// AppKit's user-facing services that are not windows: the general pasteboard (and, below it,
// the dialogs).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::ui {

// ---- pasteboard ---------------------------------------------------------------------------
// The general pasteboard (NSPasteboard generalPasteboard), one per user, kept in the platform
// state folder (area "pasteboard") so every process of the user and platform-sim see the same
// one. It holds at most one plain-text string; the change count goes up on every clear, as
// readers use it to tell a new copy from an old one.

class Pasteboard {
 public:
  // Longest string the stand-in keeps, in UTF-8 bytes (the state file has a size cap).
  static constexpr std::size_t kMaxStringBytes = 2 * 1024 * 1024;

  static Pasteboard general();

  // The plain-text string, or nothing when the pasteboard holds none (or cannot be read).
  std::optional<std::string> string() const;
  // clearContents: drops the string and returns the new change count (the old one when the
  // pasteboard cannot be written).
  std::int64_t clearContents();
  // setString:forType: with the plain-text type. False, changing nothing, for text that is not
  // valid UTF-8 or longer than kMaxStringBytes, or when the pasteboard cannot be written.
  bool setString(std::string_view text);
  std::int64_t changeCount() const;

 private:
  Pasteboard() = default;
};

}  // namespace platform::ui
