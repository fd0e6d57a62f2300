#pragma once
// InputMethodKit stand-in, client side: key event records and the text client an input
// controller talks to. The in-process client keeps a real UTF-16 text buffer with a selection
// and marked text, so insert, mark, replace and delete edit text for real. Its optional
// abilities (caret rectangle, selected range, substring, commands, bundle identifier) are
// declared per client; a declared ability may give no answer or throw. Every call is logged.
// Main thread only, as in InputMethodKit.
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform::imk {

// NSNotFound.
inline constexpr std::int64_t kNotFound = std::numeric_limits<std::int64_t>::max();

// NSRange, in UTF-16 units.
struct Range {
  std::int64_t location = kNotFound;
  std::int64_t length = 0;
  bool operator==(const Range&) const = default;
};
inline constexpr Range kNoRange{kNotFound, kNotFound};

// NSRect, Cocoa coordinates.
struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const Rect&) const = default;
};

// NSEvent types the input method sees.
namespace event_type {
inline constexpr int keyDown = 10;
inline constexpr int keyUp = 11;
inline constexpr int flagsChanged = 12;
}  // namespace event_type

// NSEventModifierFlags bits.
namespace modifier {
inline constexpr std::uint64_t capsLock = 0x10000;
inline constexpr std::uint64_t shift = 0x20000;
inline constexpr std::uint64_t control = 0x40000;
inline constexpr std::uint64_t option = 0x80000;
inline constexpr std::uint64_t command = 0x100000;
// Control, Option and Command.
inline constexpr std::uint64_t commandGroup = control | option | command;
}  // namespace modifier

// An NSEvent of the keyboard: key down, key up or a modifier change.
struct KeyEvent {
  int type = event_type::keyDown;
  std::uint16_t keyCode = 0;
  std::uint64_t modifierFlags = 0;
  std::u16string characters;
  std::u16string charactersIgnoringModifiers;
  double timestamp = 0;  // seconds of system uptime
  bool isRepeat = false;
};

// NSString rangeOfComposedCharacterSequenceAtIndex: the character holding the unit at index: a
// code point (both units of a pair) with the combining marks, variation selectors, skin tones
// and tags that follow, emoji joined by U+200D, and a flag's two regional indicators.
// {kNotFound, 0} when index is outside the text.
Range composedCharacterSequence(std::u16string_view text, std::int64_t index);

// A client's optional abilities, by the selector that stands for each.
enum class Ability {
  caretRect,         // attributesForCharacterIndex:lineHeightRectangle:
  selectedRange,     // selectedRange
  substring,         // attributedSubstringFromRange:
  commands,          // doCommandBySelector:
  bundleIdentifier,  // bundleIdentifier
  supportsUnicode,   // supportsUnicode
};

// How a declared ability answers.
enum class Answer {
  normal,    // from the text buffer (or the configured value)
  noAnswer,  // nil / NSNotFound, as a client that has nothing to say
  fails,     // throws ClientError
};

// What a misbehaving client throws (an Objective-C exception raised in the client).
class ClientError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One call the client received: the selector and a short rendering of its arguments.
struct Call {
  std::string selector;
  std::string arguments;
};

// An in-process text client (IMKTextInput). A client without an ability does not respond to
// its selector: respondsTo() says false, and calling it throws ClientError as an unrecognised
// selector would.
class TextClient {
 public:
  TextClient() = default;
  TextClient(const TextClient&) = delete;
  TextClient& operator=(const TextClient&) = delete;

  // ---- setting up (tests) ----
  // Declares an ability (or changes how it answers).
  void declare(Ability ability, Answer answer = Answer::normal);
  void withdraw(Ability ability);
  bool respondsTo(Ability ability) const;
  // Text and selection; marked text is dropped.
  void setText(const std::u16string& text, Range selection);
  void setCaretRect(Rect rect) { caretRect_ = rect; }
  void setBundleIdentifier(std::string identifier) { bundleIdentifier_ = std::move(identifier); }
  void setSupportsUnicode(bool supports) { supportsUnicode_ = supports; }
  // The commands doCommandBySelector: performs on the buffer; others are only logged.
  // "deleteBackward:" and "insertNewline:" are understood.

  // ---- state (tests) ----
  const std::u16string& text() const { return text_; }
  Range selection() const { return selection_; }
  // Marked range in the buffer; location kNotFound when there is no marked text.
  Range markedRange() const { return marked_; }
  std::u16string markedText() const;
  const std::vector<Call>& calls() const { return calls_; }
  void clearCalls() { calls_.clear(); }
  // Number of calls of a selector.
  int callCount(const std::string& selector) const;

  // ---- IMKTextInput (always present) ----
  // Replaces the replacement range, or the marked text, or the selection, with the text; the
  // caret ends after it and the marked text is gone.
  void insertText(const std::u16string& text, Range replacement);
  // Replaces as insertText does, then marks the new text (nothing when empty) and selects
  // selection relative to its start.
  void setMarkedText(const std::u16string& text, Range selection, Range replacement);

  // ---- optional abilities ----
  // The caret rectangle at a character index; nothing for no answer.
  std::optional<Rect> attributesForCharacterIndex(std::int64_t index);
  // The selection; {kNotFound, 0} for no answer.
  Range selectedRange();
  // The text of the range, clipped to the buffer; nothing for no answer or a range outside it.
  std::optional<std::u16string> attributedSubstringFromRange(Range range);
  // Performs a command of the text system ("deleteBackward:", "insertNewline:").
  void doCommandBySelector(const std::string& selector);
  // The client application's bundle identifier; nothing for no answer.
  std::optional<std::string> bundleIdentifier();
  // Whether the client takes Unicode text (yes unless set otherwise); nothing for no answer.
  std::optional<bool> supportsUnicode();

 private:
  // Checks that the ability is declared and logs the call; false for no answer.
  bool enter(Ability ability, const std::string& selector, const std::string& arguments);
  void log(const std::string& selector, const std::string& arguments);
  // The range insertText/setMarkedText replace, clipped to the buffer.
  Range target(Range replacement) const;

  std::u16string text_;
  Range selection_{0, 0};
  Range marked_{kNotFound, 0};
  std::map<Ability, Answer> abilities_;
  Rect caretRect_{0, 0, 1, 20};
  std::string bundleIdentifier_;
  bool supportsUnicode_ = true;
  std::vector<Call> calls_;
};

}  // namespace platform::imk
