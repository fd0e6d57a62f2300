#pragma once
// Accessibility stand-in (simulated in memory): AXIsProcessTrusted and the element trees of other
// applications, read with per-message timeouts. Every function may be called from any thread.
#include <sys/types.h>

#include <atomic>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace platform::accessibility {

// AXIsProcessTrusted: whether the user allowed this process to use Accessibility. Off by default.
bool isProcessTrusted();

// AXError values the system code names.
namespace error {
inline constexpr int success = 0;
inline constexpr int failure = -25200;
inline constexpr int illegalArgument = -25201;
inline constexpr int invalidUIElement = -25202;
inline constexpr int cannotComplete = -25204;
inline constexpr int attributeUnsupported = -25205;
inline constexpr int noValue = -25212;
}  // namespace error

struct Node;
// An AXUIElementRef: an application, or one element of its tree. Copies name the same element.
struct Element {
  Element(pid_t pid, std::shared_ptr<const Node> node) : pid(pid), node(std::move(node)) {}
  pid_t pid = 0;
  std::shared_ptr<const Node> node;  // null for the application element
  // The messaging timeout in seconds; 0: the default.
  mutable std::atomic<double> timeout{0};
};
using ElementRef = std::shared_ptr<const Element>;

struct PointValue {
  double x = 0;
  double y = 0;
};
struct SizeValue {
  double width = 0;
  double height = 0;
};
// The error entry of a multiple-attribute answer (an AXValue of the error type).
struct ErrorValue {
  int code = error::failure;
};
// A list attribute; an entry that is not an element is null.
using ElementList = std::vector<ElementRef>;
// An attribute value: none, text, number (booleans are 0 or 1, as CFBoolean is a number), AXValue
// point or size, a list, an error entry, or one element (the focused element, for example).
using Value =
    std::variant<std::monostate, std::string, double, PointValue, SizeValue, ElementList, ErrorValue, ElementRef>;

// AXUIElementCreateApplication.
ElementRef createApplication(pid_t pid);
// AXUIElementSetMessagingTimeout: later messages to the element give up after `seconds`
// (0: the default of 6 s). Illegal argument for a negative or non-finite time.
int setMessagingTimeout(const ElementRef& element, double seconds);
// AXUIElementCopyAttributeValue: one message to the element's application.
int copyAttributeValue(const ElementRef& element, const std::string& attribute, Value& value);
// AXUIElementCopyMultipleAttributeValues: one message for every attribute. Without stopOnError
// an attribute that fails is an ErrorValue in its place.
int copyMultipleAttributeValues(const ElementRef& element, const std::vector<std::string>& attributes, bool stopOnError,
                                std::vector<Value>& values);

// ---- the focused element ------------------------------------------------------------------

// Attribute names the key bubble reads.
inline constexpr const char* kFocusedUIElementAttribute = "AXFocusedUIElement";
inline constexpr const char* kContainsProtectedContentAttribute = "AXContainsProtectedContent";

// AXUIElementIsAttributeSettable: one message to the element's application. Attribute
// unsupported when the element neither has the attribute nor lets it be set.
int isAttributeSettable(const ElementRef& element, const std::string& attribute, bool& settable);
// AXUIElementGetPid.
inline pid_t processIdentifier(const ElementRef& element) { return element ? element->pid : 0; }

}  // namespace platform::accessibility
