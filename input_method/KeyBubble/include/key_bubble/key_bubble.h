#pragma once
// The key bubble: echoes the last typed key in a small bubble at a point the desktop application
// chooses through its renderer lease. Two looks: a plain drawn bubble and an artwork bubble whose
// background picture and rounded font the desktop application installs (pinned by digest).
// Everything runs on the main thread, except the Accessibility check of the focused field.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/accessibility.h"
#include "platform/appkit.h"
#include "platform/graphics.h"
#include "platform/images.h"
#include "platform/imk.h"

namespace orvane {

using Client = std::shared_ptr<platform::imk::TextClient>;

// ---- artwork ---------------------------------------------------------------------------------

inline constexpr std::string_view kKeyBubbleArtworkFolder = "key-bubble-artwork";
inline constexpr std::string_view kKeyBubbleBackgroundName = "typing-bubble.png";
inline constexpr std::string_view kKeyBubbleFontName = "nubi-rounded.woff2";
inline constexpr std::size_t kKeyBubbleBackgroundBytes = 10973;
inline constexpr std::size_t kKeyBubbleFontBytes = 31360;
inline constexpr std::uint32_t kKeyBubbleBackgroundWidth = 447;
inline constexpr std::uint32_t kKeyBubbleBackgroundHeight = 451;
// The SHA-256 digests (64 lowercase hexadecimal characters) of the shipped artwork files.
extern const std::string_view kKeyBubbleBackgroundDigest;
extern const std::string_view kKeyBubbleFontDigest;

// The bytes of `name` below the open folder `folderFd` when it is a private regular file of the
// effective user of exactly `exactSize` bytes whose SHA-256 is `expectedDigest`; nothing
// otherwise. Never follows a link and never blocks on a special file.
std::optional<std::string> QKReadPinnedKeyBubbleAsset(int folderFd, std::string_view name, std::size_t exactSize,
                                                      std::string_view expectedDigest);

// The artwork look's picture and font, read once from the artwork folder.
class QKNubiKeyBubbleArtwork {
 public:
  // Nothing on any defect of the folder or its files. The digests default to the shipped ones;
  // tests pass their own.
  static std::shared_ptr<const QKNubiKeyBubbleArtwork> initWithDirectory(
      const std::string& path, std::string_view backgroundDigest = kKeyBubbleBackgroundDigest,
      std::string_view fontDigest = kKeyBubbleFontDigest);

  // The artwork font at that size; nothing when it cannot be made.
  std::optional<platform::graphics::Font> fontOfSize(double size) const;
  const platform::images::Bitmap& background() const { return background_; }
  const platform::graphics::Font& font() const { return font_; }

 private:
  QKNubiKeyBubbleArtwork(platform::images::Bitmap background, platform::graphics::Font font)
      : background_(std::move(background)), font_(std::move(font)) {}
  platform::images::Bitmap background_;
  platform::graphics::Font font_;
};

// The bubble's content view (flipped).
class QKKeyBubbleView : public platform::appkit::View {
 public:
  static std::shared_ptr<QKKeyBubbleView> create() { return make<QKKeyBubbleView>(); }

  bool isFlipped() const override { return true; }
  void draw(platform::graphics::Canvas& canvas) override;  // drawRect:
  void drawNubiBubble(platform::graphics::Canvas& canvas) const;

  // The label's font size in points, before the backing scale, for the artwork look.
  static double nubiFontSize(std::string_view label, double innerWidth, double scale);

  std::string label;
  std::shared_ptr<const QKNubiKeyBubbleArtwork> nubiArtwork;
  double scale = 1;

 protected:
  QKKeyBubbleView() = default;
  friend class platform::appkit::View;
};

// ---- lease, anchoring and display -----------------------------------------------------------

// True for a JSON number that is not a boolean.
bool QKKeyBubbleNumber(const nlohmann::json& value);
// One entry of a multiple-attribute read: true with the value (none for a null), true with none
// for "attribute unsupported" and "no value", false for any other error.
bool QKKeyBubbleReadOptionalAXAttribute(const platform::accessibility::Value* value,
                                        std::optional<platform::accessibility::Value>& out);
// An ordinary editable text field: "AXTextField" or "AXTextArea" with no subrole, "AXUnknown"
// or "AXSearchField".
bool QKKeyBubbleOrdinaryRole(std::string_view role, const std::optional<std::string>& subrole);

struct QKKeyBubbleAnchor {
  std::uint64_t context = 0;
  platform::graphics::Point point;  // desktop coordinates: top left of the primary screen, y down
  double scale = 1;
  bool nubi = false;
  double width = 0;  // the artwork width; 0 for the plain look
  bool operator==(const QKKeyBubbleAnchor&) const = default;
};

// The "keyBubble" object of a renderer lease as an anchor, or nothing when a rule fails.
std::optional<QKKeyBubbleAnchor> QKKeyBubbleLeaseAnchor(const nlohmann::json& keyBubble);

// The one key bubble of the process.
class QKNativeKeyBubble : public std::enable_shared_from_this<QKNativeKeyBubble> {
 public:
  explicit QKNativeKeyBubble(std::string sharedDirectory);  // initWithSharedDirectory:
  ~QKNativeKeyBubble();
  QKNativeKeyBubble(const QKNativeKeyBubble&) = delete;
  QKNativeKeyBubble& operator=(const QKNativeKeyBubble&) = delete;

  void clear();
  void hideBubble();
  bool hasAnchor() const;
  bool matchesContext(std::uint64_t context) const;
  // A key typed into the client during the activation `context`. The bubble must be held by a
  // shared_ptr: the field check holds it weakly.
  void showEvent(const platform::imk::KeyEvent& event, const Client& client, std::uint64_t context,
                 const std::optional<nlohmann::json>& activity, std::function<bool()> stillCurrent);
  void drawEvent(const platform::imk::KeyEvent& event, pid_t frontPID, const std::optional<nlohmann::json>& activity);
  // The presentation lease given by the status bar (or null) and the scene metadata.
  void update(const nlohmann::json& lease, const nlohmann::json& metadata);  // update:metadata:
  void addPresentationToMetadata(nlohmann::json& metadata) const;
  void drainFieldChecks();

  // ---- state (tests and the scene loop) ----
  const std::optional<QKKeyBubbleAnchor>& anchor() const { return anchor_; }
  const std::string& owner() const { return owner_; }
  const std::shared_ptr<const QKNubiKeyBubbleArtwork>& nubiArtwork() const { return nubiArtwork_; }
  const std::shared_ptr<platform::appkit::Window>& panel() const { return panel_; }
  const std::shared_ptr<QKKeyBubbleView>& view() const { return view_; }
  pid_t shownPID() const { return shownPID_; }
  std::uint64_t generation() const { return generation_; }
  bool checkingField() const { return checkingField_; }
  bool hasPendingFieldCheck() const { return static_cast<bool>(pendingFieldCheck_); }

 private:
  void clearIfShowing();
  void queueFieldCheck(const platform::imk::KeyEvent& event, std::uint64_t context, pid_t frontPID,
                       const std::optional<nlohmann::json>& activity, std::function<bool()> stillCurrent);
  void createPanel();

  std::optional<QKKeyBubbleAnchor> anchor_;
  std::string artworkDirectory_;
  std::shared_ptr<const QKNubiKeyBubbleArtwork> nubiArtwork_;
  double nextArtworkRead_ = 0;
  std::string owner_;
  double leaseTime_ = 0;
  pid_t shownPID_ = 0;
  std::optional<nlohmann::json> shownActivity_;
  std::uint64_t generation_ = 0;
  bool checkingField_ = false;
  std::function<void()> pendingFieldCheck_;
  std::shared_ptr<platform::appkit::Window> panel_;
  std::shared_ptr<QKKeyBubbleView> view_;
  std::uint64_t expiry_ = 0;  // run-loop timer; 0: none
};

}  // namespace orvane
