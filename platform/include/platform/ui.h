#pragma once
// AppKit's user-facing services that are not windows: the general pasteboard (and, below it,
// the dialogs).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::ui {

// ---- pasteboard ---------------------------------------------------------------------------
// The general pasteboard (NSPasteboard generalPasteboard), one per user, kept in the platform
// state folder (area "pasteboard") so every process of the user and platform-sim see the same
// one. It holds at most one plain-text string and one image; the change count goes up on every clear, as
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

  // Longest image the stand-in keeps, in encoded bytes.
  static constexpr std::size_t kMaxImageBytes = 4 * 1024 * 1024;
  // writeObjects: with one image, kept as its PNG bytes beside any string. False, changing
  // nothing, for bytes that are not a PNG or longer than kMaxImageBytes, or when the pasteboard
  // cannot be written.
  bool writeImage(std::string_view png);
  // The PNG bytes of the image on the pasteboard, or nothing.
  std::optional<std::string> image() const;

 private:
  Pasteboard() = default;
};

// ---- dialogs ------------------------------------------------------------------------------
// Alerts and open panels (NSAlert, NSOpenPanel) run modally. Each one is a request record
// appended to the process's dialog transcript and answered by the process's responder: tests
// script one (platform/testing.h). Without one, the headless responder takes the first answer
// scripted in the state folder for any process (`platform-sim dialogs answer`, area "dialogs",
// which also notes every dialog it sees) that names no dialog or names this one by its message
// text ("title"), and otherwise cancels (no button pressed, nothing chosen). Main thread only.

enum class DialogKind { alert, openPanel };

// One control of an alert's accessory view; frames in points, origin bottom-left.
struct DialogControl {
  enum class Kind { textField, popUpButton, label, textView };
  Kind kind = Kind::textField;
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  std::string text;                // field, label or text-view text
  std::vector<std::string> items;  // pop-up entries (the first selected)
  bool editable = true;
  bool initialFirstResponder = false;
  std::string font;  // text views: "monospaced 12 regular"; empty: the system font
};

struct DialogRequest {
  DialogKind kind = DialogKind::alert;
  std::string messageText;           // alert: message text; open panel: title
  std::string informativeText;       // alert only
  std::vector<std::string> buttons;  // alert: in the order added; the first is the default
  double accessoryWidth = 0;
  double accessoryHeight = 0;
  bool accessoryScrolls = false;  // the accessory is a scroll view with a vertical scroller
  std::vector<DialogControl> accessory;
  // Open panel.
  bool canChooseFiles = true;
  bool canChooseDirectories = false;
  bool allowsMultipleSelection = false;
  bool treatsPackagesAsDirectories = false;
  std::optional<std::vector<std::string>> allowedContentTypes;
};

struct DialogResponse {
  // Alert: index of the pressed button (0: the first added); -1: dismissed without one.
  // Open panel: 0 for OK, -1 for Cancel.
  int button = -1;
  // The accessory controls' texts after editing, in control order; empty: left as shown.
  std::vector<std::string> texts;
  int selectedItem = 0;           // the pop-up's chosen entry
  std::vector<std::string> urls;  // the open panel's chosen paths (OK only)
};

// Activates the application (ignoring other applications), records the request and asks the
// responder; returns its answer.
DialogResponse runModal(const DialogRequest& request);
// NSApplication hide: (recorded, and told to the workspace's observers as
// NSWorkspaceDidHideApplicationNotification).
void hideApplication();

}  // namespace platform::ui
