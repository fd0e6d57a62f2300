#pragma once
// InputMethodKit stand-in, client side: key event records and the text client an input
// controller talks to. The in-process client keeps a real UTF-16 text buffer with a selection
// and marked text, so insert, mark, replace and delete edit text for real. Its optional
// abilities (caret rectangle, selected range, substring, commands, bundle identifier) are
// declared per client; a declared ability may give no answer or throw. Every call is logged.
// Main thread only, as in InputMethodKit.
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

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
// code point (both units of a pair) with the combining marks, vowel signs, variation selectors,
// skin tones and tags that follow, emoji joined by U+200D, a flag's two regional indicators, and
// the conjoining jamo of one Hangul syllable.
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

// ---- server side ----------------------------------------------------------------------------
// IMKServer and IMKInputController. The server listens on a per-user Unix stream socket in the
// platform state folder (0600, peers of another user refused) named after the connection name,
// and makes one controller per client connection. A connected client speaks JSON lines: one
// request object, one reply object. The text it types into is held here, in a TextClient per
// connection, and every reply carries that client's text, marked text and selection, so the
// remote side sees exactly what an application would hold.
//
// Requests ("op"):
//   "ping"                                    {"ok": true}
//   "activate" | "deactivate" | "commit"      activateServer / deactivateServer / commitComposition;
//                                             "activate" may carry the client application's
//                                             "bundleIdentifier"
//   "key"  type, keyCode, characters, charactersIgnoringModifiers, modifierFlags, isRepeat
//                                             handleEvent (only event types the controller
//                                             recognises); "handled" in the reply. A key-down
//                                             left unhandled is the application's: Return and
//                                             Delete become text commands, printable characters
//                                             are inserted
//   "state"                                   the client's state only
//   "set-text" text, selection [location, length]
//   "windows" folder, scale                   PNGs of the process's visible windows, front to
//                                             back, as "window-<n>.png" in the folder; "files"
// Replies: {"ok": true, "text", "markedText", "selection": [l, n], "marked": [l, n] or null, ...}
// or {"ok": false, "error": "<code>"} for a request that could not be understood.

// The event mask bit of an event type (NSEventMaskFromType).
constexpr std::uint64_t eventMask(int type) { return std::uint64_t{1} << type; }

class InputController {
 public:
  virtual ~InputController() = default;
  // The event types the controller wants (a mask of eventMask bits).
  virtual std::uint64_t recognizedEvents() { return eventMask(event_type::keyDown); }
  virtual bool handleEvent(const KeyEvent& event, const std::shared_ptr<TextClient>& client) = 0;
  virtual void activateServer(const std::shared_ptr<TextClient>& sender) { (void)sender; }
  virtual void deactivateServer(const std::shared_ptr<TextClient>& sender) { (void)sender; }
  virtual void commitComposition(const std::shared_ptr<TextClient>& sender) { (void)sender; }

  // The client this controller serves (IMKInputController's client).
  std::shared_ptr<TextClient> client() const { return client_; }
  void setClient(std::shared_ptr<TextClient> client) { client_ = std::move(client); }

 private:
  std::shared_ptr<TextClient> client_;
};

// Makes the controller of a new connection, given its text client.
using ControllerFactory = std::function<std::unique_ptr<InputController>(const std::shared_ptr<TextClient>& client)>;

class IMKServer {
 public:
  // initWithName:bundleIdentifier:. Nothing when the server cannot be made: an empty name, a
  // name another live server of the user already serves, or a socket that cannot be set up.
  // Connections are served on the main run loop while it runs; at most 64 at once. A further one
  // takes the place of the connection that holds no activated client (no "activate", or a
  // "deactivate" after it) and has sent nothing for the longest time; it is closed unanswered
  // when every connection holds an activated client.
  static std::unique_ptr<IMKServer> create(const std::string& connectionName, const std::string& bundleIdentifier,
                                           ControllerFactory factory);
  ~IMKServer();
  IMKServer(const IMKServer&) = delete;
  IMKServer& operator=(const IMKServer&) = delete;

  const std::string& connectionName() const;
  const std::string& bundleIdentifier() const;
  // Client connections open now.
  std::size_t connectionCount() const;

  struct Impl;

 private:
  explicit IMKServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// What the server does with one request line of a connection: the reply line (without its
// newline). Tests and fuzzers drive it directly.
std::string serveRequest(InputController& controller, const std::shared_ptr<TextClient>& client, std::string_view line);

// The socket of a connection name in the state folder.
std::string serverSocketPath(const std::string& connectionName);
// Whether a live server of the user serves the connection name now, so that no second one can
// take it. A socket left by a server that ended does not count.
bool serverRunning(const std::string& connectionName);
// The server sockets in the state folder (of servers running or gone), in name order.
std::vector<std::string> serverSocketPaths();

// The key event a US keyboard sends for one character (letters, digits, punctuation, space,
// "\n" for Return, "\t" for Tab, "\b" for Delete); nothing for a character no key types.
std::optional<KeyEvent> keyEventForCharacter(char16_t character);

}  // namespace platform::imk
