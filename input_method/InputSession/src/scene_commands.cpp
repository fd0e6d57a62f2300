// The active session's side of the exchanges with the desktop application and the input tools:
// scene metadata, scene commands, symbols and tool actions.
#include <cmath>

#include "base/utf8.h"
#include "input_session/input_session.h"
#include "platform/appkit.h"
#include "platform/clock.h"
#include "platform/notifications.h"
#include "platform/ui.h"
#include "scene_files/scene_metadata.h"
#include "session_internal.h"

namespace orvane {

using nlohmann::json;
using platform::imk::Ability;
using platform::imk::kNoRange;
using platform::imk::kNotFound;
using platform::imk::Range;
using platform::imk::Rect;
namespace modifier = platform::imk::modifier;

namespace {

// Where tools open when the client gives no caret: the mouse, 1 x 20.
Rect mouseRect() {
  const platform::appkit::Point mouse = platform::appkit::mouseLocation();
  return Rect{mouse.x, mouse.y, 1, 20};
}

std::optional<std::u16string> pasteboardText() {
  const std::optional<std::string> text = platform::ui::Pasteboard::general().string();
  if (!text) return std::nullopt;
  return nivola::utf8::toUtf16(*text);
}

}  // namespace

bool QKInputSession::chinesePunctuationInEffect() const {
  if (punctuation_ >= 0) return punctuation_ == 1;
  const json* value = preference("punctuation");
  return !value || (value->is_string() && value->get_ref<const std::string&>() == "chinese");
}

json QKInputSession::sceneMetadata() {
  const bool allowed = mayShow();
  // Tools never outlive the session's right to the screen.
  if (!allowed && tools_) tools_->close();
  const json* statusBar = preference("statusBar");
  const bool visible = allowed && (!statusBar || (statusBar->is_boolean() && statusBar->get<bool>()));
  scene::SceneMetadata metadata;
  metadata.visible = visible;
  metadata.time = static_cast<double>(platform::clock::wallClockMillis());
  metadata.status = scene::kStatusAlways;
  if (fullWidth_) metadata.status |= scene::kStatusFullWidth;
  if (visible) metadata.status |= scene::kStatusVisible;
  if (chinesePunctuationInEffect()) metadata.status |= scene::kStatusChinesePunctuation;
  if (chinese_) metadata.status |= scene::kStatusChinese;
  metadata.pulse = pulse_;
  metadata.group = group_;
  metadata.zone = zone_;
  metadata.context = context_;
  metadata.commitCount = visible ? commitCount_ : 0;
  return scene::sceneMetadataJson(metadata);
}

void QKInputSession::sceneCommand(const std::string& command) {
  if (!mayShow()) return;
  const Client client = client_.lock();
  if (command == "mode") {
    // A failed commit abandons the composition; the switch still happens.
    guarded(client, [&] { commit(client); });
    chinese_ = !chinese_;
    lastDigit_ = false;
  } else if (command == "width") {
    fullWidth_ = !fullWidth_;
  } else if (command == "punctuation") {
    if (punctuation_ < 0) {
      const json* value = preference("punctuation");
      const bool chinese = !value || (value->is_string() && value->get_ref<const std::string&>() == "chinese");
      punctuation_ = chinese ? 0 : 1;
    } else {
      punctuation_ = punctuation_ == 0 ? 1 : 0;
    }
  } else if (command == "keyboard" || command == "clipboard") {
    QKInputTools& tools = inputTools();
    if (tools.showing(command, context_)) {
      tools.close();
    } else {
      tools.show(command, context_, toolAnchor());
    }
  } else if (command == "symbols") {
    platform::appkit::orderFrontCharacterPalette();
  } else if (command == "menu") {
    platform::notifications::Notification note;
    note.name = kMenuRequestedNotification;
    note.sender = this;
    platform::notifications::NotificationCenter::defaultCenter().post(note);
  }
}

void QKInputSession::symbol(const std::u16string& title) {
  if (!mayShow()) return;
  const Client client = client_.lock();
  // A failed commit abandons the composition; the symbol is still typed.
  guarded(client, [&] { commit(client); });
  client->insertText(title, kNoRange);
}

Rect QKInputSession::toolAnchor() {
  if (!panelEnabled_) return Rect{};
  const Client client = client_.lock();
  if (client && client->respondsTo(Ability::caretRect)) {
    try {
      if (const auto rect = client->attributesForCharacterIndex(0);
          rect && std::isfinite(rect->x) && std::isfinite(rect->y) && std::isfinite(rect->height)) {
        return *rect;
      }
    } catch (...) {
      // A client that fails to answer gets the mouse location.
    }
  }
  return mouseRect();
}

bool QKInputSession::validToolContext(std::uint64_t context) const {
  return context != 0 && context == context_ && mayShow();
}

QKInputTools& QKInputSession::inputTools() {
  if (!tools_) {
    QKInputTools::ClipboardProvider clipboard = pasteboardText;
    // Without panels the tools never show the clipboard.
    if (!panelEnabled_) clipboard = []() -> std::optional<std::u16string> { return std::nullopt; };
    std::weak_ptr<QKInputSession> weak = weak_from_this();
    tools_ = std::make_unique<QKInputTools>(
        panelEnabled_, std::move(clipboard),
        [weak](const std::string& action, const std::optional<std::u16string>& value, std::uint16_t keyCode,
               std::uint64_t modifiers, std::uint64_t context) {
          const auto self = weak.lock();
          return self && self->applyToolAction(action, value, keyCode, modifiers, context);
        });
  }
  return *tools_;
}

bool QKInputSession::applyToolAction(const std::string& action, const std::optional<std::u16string>& value,
                                     std::uint16_t keyCode, std::uint64_t modifiers, std::uint64_t context) {
  if (!validToolContext(context)) return false;
  if (action == "validate") return true;
  const Client client = client_.lock();
  try {
    if (action == "paste") {
      if (!value || value->empty() || value->size() > kPasteCap) return false;
      guarded(client, [&] { commit(client); });
      // Committing may have ended the activation or changed the client.
      if (!validToolContext(context) || client_.lock() != client) return false;
      client->insertText(*value, kNoRange);
      return true;
    }
    if (action != "key") return false;
    if (!value || value->empty() || value->size() > 2) return false;
    if (modifiers & ~(modifier::shift | modifier::capsLock)) return false;
    platform::imk::KeyEvent event;
    event.type = platform::imk::event_type::keyDown;
    event.keyCode = keyCode;
    event.modifierFlags = modifiers;
    event.characters = *value;
    event.charactersIgnoringModifiers = *value;
    event.timestamp = platform::clock::uptimeSeconds();
    event.isRepeat = false;
    if (handleEvent(event, client)) return true;
    if (!validToolContext(context) || client_.lock() != client) return false;
    if (keyCode == 36) {
      if (client->respondsTo(Ability::commands)) {
        client->doCommandBySelector("insertNewline:");
      } else {
        client->insertText(u"\n", kNoRange);
      }
      return true;
    }
    if (keyCode == 51) return deleteBackwardInClient(client);
    if (value->size() == 1 && (*value)[0] >= 0x20 && (*value)[0] <= 0x7E) {
      client->insertText(*value, kNoRange);
      return true;
    }
    return false;
  } catch (...) {
    // A client that fails mid-action: the action did not happen.
    return false;
  }
}

bool QKInputSession::deleteBackwardInClient(const Client& client) {
  if (!client) return false;
  try {
    if (client->respondsTo(Ability::commands)) {
      client->doCommandBySelector("deleteBackward:");
      return true;
    }
    if (!client->respondsTo(Ability::selectedRange)) return false;
    const Range selection = client->selectedRange();
    if (selection.location == kNotFound) return false;
    if (selection.length > 0) {
      client->insertText(u"", selection);
      return true;
    }
    if (selection.location == 0) return true;
    // Without the text before the caret the character to delete is unknown.
    if (!client->respondsTo(Ability::substring)) return false;
    const std::int64_t location = selection.location;
    const std::int64_t start = std::max<std::int64_t>(location - 256, 0);
    const auto text = client->attributedSubstringFromRange(Range{start, location - start});
    if (!text || static_cast<std::int64_t>(text->size()) != location - start) return false;
    const Range last = platform::imk::composedCharacterSequence(*text, location - start - 1);
    // A sequence reaching the start of a clipped window may reach further back: leave it whole.
    if (start != 0 && last.location == 0) return false;
    client->insertText(u"", Range{start + last.location, last.length});
    return true;
  } catch (...) {
    return false;
  }
}

json QKInputSession::diagnostics() const {
  return json{{"expanded", expanded_},
              {"expandedOffset", expandedOffset_},
              {"expandedCount", expandedCount_},
              {"expandedMore", expandedMore_},
              {"chinese", chinese_},
              {"composing", engineView_.composing()},
              {"revision", revision()},
              {"candidateCount", engineView_.candidates.size()},
              {"learning", engineView_.learningEnabled},
              {"toolsOpen", tools_ && !tools_->mode().empty()}};
}

json QKSceneMetadata() {
  if (const auto session = activeSession()) return session->sceneMetadata();
  scene::SceneMetadata none;
  none.time = static_cast<double>(platform::clock::wallClockMillis());
  return scene::sceneMetadataJson(none);
}

void QKSceneCommand(const std::string& command) {
  if (const auto session = activeSession()) session->sceneCommand(command);
}

}  // namespace orvane
