#pragma once
// The scene metadata: the record the active input session gives out on every scene tick, which
// the status bar, the key bubble, the controller and the scene command reader look at and the
// scene state file carries. It is built by one writer and read by one reader, so every field
// means the same to every component.
#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"

namespace orvane::scene {

namespace json = nivola::json;

// Keys of the scene metadata (the JSON object of the state file).
namespace key {
// From the session.
inline constexpr const char* visible = "visible";          // boolean
inline constexpr const char* time = "time";                // double, wall-clock ms since 1970
inline constexpr const char* status = "status";            // integer, the status bits below
inline constexpr const char* pulse = "pulse";              // unsigned: keys but Space/Return
inline constexpr const char* group = "group";              // unsigned: Space and Return
inline constexpr const char* zone = "zone";                // unsigned: keyboard zone of "pulse"
inline constexpr const char* context = "context";          // unsigned: activation context
inline constexpr const char* commitCount = "commitCount";  // unsigned: code points committed
// Added by currentSceneMetadata.
inline constexpr const char* processIdentifier = "processIdentifier";
inline constexpr const char* desktopAllowed = "desktopAllowed";
inline constexpr const char* statusOwnerProtocol = "statusOwnerProtocol";
inline constexpr const char* keyBubbleProtocol = "keyBubbleProtocol";
// Added by the scene loop and the key bubble.
inline constexpr const char* statusOwner = "statusOwner";
inline constexpr const char* keyBubbleVisible = "keyBubbleVisible";
inline constexpr const char* keyBubbleShown = "keyBubbleShown";
}  // namespace key

inline constexpr int kStatusOwnerProtocol = 2;
inline constexpr int kKeyBubbleProtocol = 3;

// Bits of "status".
inline constexpr std::uint64_t kStatusAlways = 128;
inline constexpr std::uint64_t kStatusFullWidth = 64;
inline constexpr std::uint64_t kStatusVisible = 8;
inline constexpr std::uint64_t kStatusChinesePunctuation = 2;
inline constexpr std::uint64_t kStatusChinese = 1;

// The fields the session gives, and the ones the completion adds that other components read.
struct SceneMetadata {
  bool visible = false;
  double time = 0;
  std::uint64_t status = 0;
  std::optional<std::uint64_t> pulse, group, zone;
  // The activation context; no activation has 0.
  std::optional<std::uint64_t> context;
  std::optional<std::uint64_t> commitCount;
  std::optional<std::uint64_t> processIdentifier;
  bool desktopAllowed = false;

  bool has(std::uint64_t statusBit) const { return (status & statusBit) != 0; }
  // The context, 0 when there is none.
  std::uint64_t contextOrZero() const { return context.value_or(0); }
};

// The one reader. Flags count only as the boolean true. Every integer field is a JSON number
// holding a whole value from 0 to 2^64 - 1, written 5 or 5.0 alike (JSON has one kind of
// number); a negative, fractional, non-finite or larger number, a boolean or a string reads as
// absent, and so does a missing key ("status" then 0, "time" 0). Nothing throws; a value that is
// not an object reads as all absent.
SceneMetadata readSceneMetadata(const json::Value& metadata);

// The activation context another record (a renderer lease, a key-bubble lease, a scene command)
// names in its "context": read by the rule of the metadata's own, so the two compare as the same
// unsigned number, never through a double that rounds above 2^53. 0, which no activation has,
// names none; so does a missing or odd value.
std::optional<std::uint64_t> namedContext(const json::Value& record);

// The one writer. Every member of the record is written here, each integer as the reader takes
// it (an unsigned number), so what is written reads back the same.

// The session's part: "visible", "time" and "status" always, "pulse" to "commitCount" when
// present. Members are added one by one: the tick builds a record ten times a second, and a
// braced list builds an array for every pair first.
json::Value sceneMetadataJson(const SceneMetadata& metadata);

// The completion for the desktop application (`metadata` an object): when not selected,
// "visible" false and the visible bit cleared from "status"; then "processIdentifier",
// "desktopAllowed", "statusOwnerProtocol" and "keyBubbleProtocol". A member it adds moves its
// node over from `donor` where that has one.
void completeSceneMetadata(json::Value& metadata, bool selected, std::uint64_t processIdentifier, bool desktopAllowed,
                           json::Value& donor);
// "statusOwner": the owner of the renderer lease accepted this tick (`metadata` an object).
void setStatusOwner(json::Value& metadata, const std::string& owner);
// "keyBubbleVisible" true, and "keyBubbleShown" when an activity is recorded (`metadata` an
// object).
void setKeyBubblePresentation(json::Value& metadata, const std::optional<json::Value>& shown);

}  // namespace orvane::scene
