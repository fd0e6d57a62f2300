// The desktop icon geometry: Finder's desktop icons read through Accessibility on a worker thread.
#include "addon.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "platform/accessibility.h"
#include "platform/appkit.h"
#include "platform/clock.h"
#include "platform/workspace.h"

namespace nivola::addon {

namespace {

namespace NivolaDesktopIcons {

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

enum Kind { other = 0, scrollArea = 1, group = 2, list = 3, layoutArea = 4, layoutItem = 5, image = 6 };

struct Node {
  int kind = other;
  bool hasSubrole = false;
  bool hasFrame = false;
  Rect frame;
};

struct Layout {
  bool available = false;
  std::vector<Rect> rects;
};

constexpr size_t kMaxWindows = 256;
constexpr size_t kMaxVisited = 4096;
constexpr size_t kMaxDepth = 6;
constexpr size_t kMaxRects = 512;
constexpr double kMaxIconSide = 1024;

bool validRect(const Rect& r) {
  return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) && std::isfinite(r.height) &&
         std::fabs(r.x) <= 1'000'000 && std::fabs(r.y) <= 1'000'000 && r.width > 0 && r.width <= 100'000 &&
         r.height > 0 && r.height <= 100'000;
}

bool intersects(const Rect& a, const Rect& b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

bool visibleOnScreen(const Rect& r, const std::vector<Rect>& displays) {
  return std::any_of(displays.begin(), displays.end(), [&](const Rect& d) { return intersects(r, d); });
}

bool sameRect(const Rect& a, const Rect& b) {
  return std::fabs(a.x - b.x) < 0.25 && std::fabs(a.y - b.y) < 0.25 && std::fabs(a.width - b.width) < 0.25 &&
         std::fabs(a.height - b.height) < 0.25;
}

// Finder's desktop icons, depth-first in the order of its Accessibility tree. Refuses the whole
// answer rather than give a partial or doubtful one.
template <typename Source>
Layout collect(Source& source, const std::vector<Rect>& displays) {
  using Element = typename Source::Element;
  struct Pending {
    Element element;
    size_t depth;
  };
  const Layout unavailable{};
  if (displays.empty()) return unavailable;
  std::vector<Element> windows;
  if (!source.windows(windows) || windows.size() > kMaxWindows) return unavailable;
  size_t visited = 0;
  bool desktopFound = false;
  std::vector<Rect> rects;
  // Entries deeper in the stack than the visits still allowed can never be reached: the walk ends
  // first, unavailable or with 512 icons. They are dropped, and remembered, so that the stack stays
  // within the visit limit instead of growing with every list read.
  bool beyondLimit = false;
  const auto trim = [&](std::vector<Pending>& stack) {
    const size_t left = kMaxVisited - std::min(visited, kMaxVisited);
    if (stack.size() <= left) return;
    stack.erase(stack.begin(), stack.begin() + static_cast<std::ptrdiff_t>(stack.size() - left));
    beyondLimit = true;
  };
  for (const auto& window : windows) {
    Node node;
    if (!source.current() || !source.read(window, node)) return unavailable;
    if (node.kind != scrollArea || node.hasSubrole || !node.hasFrame || !validRect(node.frame) ||
        !visibleOnScreen(node.frame, displays)) {
      continue;
    }
    desktopFound = true;
    const Rect desktop = node.frame;
    std::vector<Element> children;
    if (!source.children(window, children)) return unavailable;
    std::vector<Pending> stack;
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back({*it, 1});
    trim(stack);
    while (!stack.empty()) {
      if (!source.current()) return unavailable;
      if (++visited > kMaxVisited) return unavailable;
      Pending pending = std::move(stack.back());
      stack.pop_back();
      Node item;
      if (!source.read(pending.element, item)) return unavailable;
      if (item.kind == image) {
        if (!item.hasFrame || !validRect(item.frame)) return unavailable;
        if (item.frame.width > kMaxIconSide || item.frame.height > kMaxIconSide) continue;
        if (!intersects(item.frame, desktop) || !visibleOnScreen(item.frame, displays)) continue;
        if (std::any_of(rects.begin(), rects.end(), [&](const Rect& kept) { return sameRect(kept, item.frame); }))
          continue;
        rects.push_back(item.frame);
        if (rects.size() == kMaxRects) return Layout{true, std::move(rects)};
      } else if (item.kind != other) {
        if (pending.depth >= kMaxDepth) return unavailable;
        std::vector<Element> inner;
        if (!source.children(pending.element, inner)) return unavailable;
        for (auto it = inner.rbegin(); it != inner.rend(); ++it) stack.push_back({*it, pending.depth + 1});
        trim(stack);
      }
    }
    // What was dropped would have been visited next, past the limit.
    if (beyondLimit) return unavailable;
  }
  return Layout{desktopFound, std::move(rects)};
}

}  // namespace NivolaDesktopIcons

// Reads Finder's tree through Accessibility within a budget that starts when it is made.
class FinderDesktopIconSource {
 public:
  using Element = platform::accessibility::ElementRef;
  static constexpr double kBudget = 0.4;
  static constexpr double kMessageLimit = 0.08;
  static constexpr size_t kMaxList = 4096;

  explicit FinderDesktopIconSource(pid_t pid) : pid_(pid), deadline_(platform::clock::uptimeSeconds() + kBudget) {}

  bool current() const { return platform::clock::uptimeSeconds() < deadline_; }

  bool timeout(const Element& element) const {
    const double remaining = deadline_ - platform::clock::uptimeSeconds();
    if (!(remaining > 0)) return false;
    return platform::accessibility::setMessagingTimeout(element, std::min(remaining, kMessageLimit)) ==
           platform::accessibility::error::success;
  }

  bool elements(const Element& element, const char* attribute, std::vector<Element>& out) const {
    namespace ax = platform::accessibility;
    if (!timeout(element)) return false;
    ax::Value value;
    if (ax::copyAttributeValue(element, attribute, value) != ax::error::success) return false;
    const auto* list = std::get_if<ax::ElementList>(&value);
    if (!list || list->size() > kMaxList) return false;
    if (std::any_of(list->begin(), list->end(), [](const Element& e) { return !e; })) return false;
    out.insert(out.end(), list->begin(), list->end());
    return true;
  }

  bool windows(std::vector<Element>& out) {
    application_ = platform::accessibility::createApplication(pid_);
    return elements(application_, "AXWindows", out);
  }

  bool children(const Element& element, std::vector<Element>& out) const {
    return elements(element, "AXChildren", out);
  }

  bool read(const Element& element, NivolaDesktopIcons::Node& node) const {
    namespace ax = platform::accessibility;
    if (!timeout(element)) return false;
    std::vector<ax::Value> values;
    if (ax::copyMultipleAttributeValues(element, {"AXRole", "AXSubrole", "AXPosition", "AXSize"}, false, values) !=
            ax::error::success ||
        values.size() != 4) {
      return false;
    }
    const auto* role = std::get_if<std::string>(&values[0]);
    if (!role) return false;
    using namespace NivolaDesktopIcons;
    static const std::pair<const char*, int> kKinds[] = {
        {"AXScrollArea", scrollArea}, {"AXGroup", group},           {"AXList", list},
        {"AXLayoutArea", layoutArea}, {"AXLayoutItem", layoutItem}, {"AXImage", image}};
    node = Node{};
    for (const auto& [name, kind] : kKinds)
      if (*role == name) node.kind = kind;
    const auto* subrole = std::get_if<std::string>(&values[1]);
    node.hasSubrole = subrole && !subrole->empty();
    const auto* position = std::get_if<ax::PointValue>(&values[2]);
    const auto* size = std::get_if<ax::SizeValue>(&values[3]);
    if (position && size) {
      node.hasFrame = true;
      node.frame = {position->x, position->y, size->width, size->height};
    }
    return true;
  }

 private:
  pid_t pid_;
  double deadline_;
  Element application_;
};

struct DesktopIconRead {
  napi_async_work work = nullptr;
  napi_deferred deferred = nullptr;
  pid_t pid = 0;
  std::vector<NivolaDesktopIcons::Rect> displays;
  NivolaDesktopIcons::Layout layout;
};

napi_value desktopIconResult(napi_env env, const NivolaDesktopIcons::Layout& layout) {
  napi_value result = nullptr;
  napi_value rects = nullptr;
  napi_create_object(env, &result);
  field(env, result, "available", layout.available);
  napi_create_array_with_length(env, layout.rects.size(), &rects);
  for (size_t i = 0; i < layout.rects.size(); ++i) {
    const auto& r = layout.rects[i];
    napi_value item = nullptr;
    napi_create_object(env, &item);
    napi_set_named_property(env, item, "x", number(env, r.x));
    napi_set_named_property(env, item, "y", number(env, r.y));
    napi_set_named_property(env, item, "width", number(env, r.width));
    napi_set_named_property(env, item, "height", number(env, r.height));
    napi_set_element(env, rects, static_cast<uint32_t>(i), item);
  }
  napi_set_named_property(env, result, "rects", rects);
  return result;
}

void resolveUnavailable(napi_env env, napi_deferred deferred) {
  napi_resolve_deferred(env, deferred, desktopIconResult(env, NivolaDesktopIcons::Layout{}));
}

void executeDesktopIconRead(napi_env, void* data) {
  auto* read = static_cast<DesktopIconRead*>(data);
  if (!platform::accessibility::isProcessTrusted()) return;
  FinderDesktopIconSource source(read->pid);
  read->layout = NivolaDesktopIcons::collect(source, read->displays);
}

// Also runs while the environment is being torn down, with any status: the read and its work are
// freed in every case and the promise gets what can still be given to it.
void completeDesktopIconRead(napi_env env, napi_status status, void* data) {
  std::unique_ptr<DesktopIconRead> read(static_cast<DesktopIconRead*>(data));
  if (status != napi_ok || !platform::accessibility::isProcessTrusted()) read->layout = {};
  napi_resolve_deferred(env, read->deferred, desktopIconResult(env, read->layout));
  napi_delete_async_work(env, read->work);
}

}  // namespace

napi_value readDesktopIconLayout(napi_env env, napi_callback_info) {
  napi_value promise = nullptr;
  napi_deferred deferred = nullptr;
  if (napi_create_promise(env, &deferred, &promise) != napi_ok) return undefined(env);
  if (!onMainThread() || !platform::accessibility::isProcessTrusted()) {
    resolveUnavailable(env, deferred);
    return promise;
  }
  const auto finders = platform::workspace::runningApplicationsWithBundleIdentifier(kFinder);
  if (finders.empty() || finders.front().isTerminated()) {
    resolveUnavailable(env, deferred);
    return promise;
  }
  auto read = std::make_unique<DesktopIconRead>();
  read->deferred = deferred;
  read->pid = finders.front().processIdentifier();
  const auto count = appkit::activeDisplayCount();
  const auto bounds = count && *count >= 1 && *count <= 32 ? appkit::activeDisplayBounds(*count) : std::nullopt;
  if (!bounds) {
    resolveUnavailable(env, deferred);
    return promise;
  }
  for (const auto& b : *bounds) read->displays.push_back({b.x, b.y, b.width, b.height});
  napi_value name = string(env, "Nivola desktop icon geometry");
  if (napi_create_async_work(env, nullptr, name, executeDesktopIconRead, completeDesktopIconRead, read.get(),
                             &read->work) != napi_ok) {
    resolveUnavailable(env, deferred);
    return promise;
  }
  if (napi_queue_async_work(env, read->work) != napi_ok) {
    napi_delete_async_work(env, read->work);
    resolveUnavailable(env, deferred);
    return promise;
  }
  read.release();  // the work owns it until its completion
  return promise;
}

}  // namespace nivola::addon
