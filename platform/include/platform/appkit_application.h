#pragma once
// AppKit stand-in, the application: appearance, activation, key window, modal loops, the main
// queue, the character palette, the activation policy, the ordered windows (appkit.h).
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace platform::appkit {

class Window;

// NSAppearance names the windows use.
enum class Appearance { aqua, darkAqua };
// The system's appearance (System Settings, Appearance).
Appearance systemAppearance();
// accessibilityDisplayShouldReduceMotion.
bool reduceMotion();

// NSApplication: whether the application is active, and its key window (null: none).
bool applicationIsActive();
std::shared_ptr<Window> keyWindow();

// NSApplication runModalForWindow: shows the window in front as the key window and runs the
// main run loop until stopModal() is called (a window delegate usually calls it when the window
// closes) or a quit stops the main loop. Simulated: the test's modal-window responder acts as
// the user while the loop runs; the headless one closes the window at once. Main thread only.
void runModalForWindow(const std::shared_ptr<Window>& window);
// NSApplication stopModal: the innermost modal loop ends once its current pass is done.
void stopModal();

// dispatch_async on the main queue: runs the block later on the main thread, in posting order.
// Callable from any thread.
void dispatchToMainQueue(std::function<void()> block);

// ---- character palette ----
// NSApplication orderFrontCharacterPalette:. Simulated: the requests are counted.
void orderFrontCharacterPalette();
std::uint64_t characterPaletteRequests();

// ---- NSApplication activation policy ----
// An accessory application (an input method) has no Dock icon and no menu bar of its own.
enum class ActivationPolicy { regular = 0, accessory = 1, prohibited = 2 };
void setActivationPolicy(ActivationPolicy policy);
ActivationPolicy activationPolicy();

// ---- the application's windows (NSApp.orderedWindows) ----
// The windows on screen now, front to back.
std::vector<std::shared_ptr<Window>> orderedWindows();

}  // namespace platform::appkit
