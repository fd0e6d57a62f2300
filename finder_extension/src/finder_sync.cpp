// The extension's principal object: menus, their tags and the road of a chosen tool to
// NivolaTools. Every outcome is a routing log line; nothing is shown.
#include "finder_extension/finder_sync.h"

#include <limits>

#include "base/codec.h"
#include "finder_extension/location.h"
#include "finder_extension/routing.h"
#include "finder_tools/actions.h"
#include "finder_tools/menu_builder.h"
#include "platform/bundle.h"
#include "platform/defaults.h"
#include "platform/workspace.h"

namespace finder_extension {

using finder_tools::FinderMenuSnapshot;
using finder_tools::FinderRequest;
using platform::appkit::Menu;
using platform::appkit::MenuItem;
using platform::finder_sync::FinderSyncController;
using platform::finder_sync::MenuKind;
namespace notifications = platform::notifications;

namespace {

const platform::log::Logger& routing() { return FinderRoutingDiagnostics::logger(); }

// The error domains the log names; any other is "other".
std::string reducedDomain(const std::string& domain) {
  for (const char* known :
       {"NSOSStatusErrorDomain", "NSCocoaErrorDomain", "NSPOSIXErrorDomain", "NSWorkspaceErrorDomain"})
    if (domain == known) return domain;
  return "other";
}

}  // namespace

void FinderMenuRequestStore::registerItems(const Menu& menu, std::vector<std::int64_t>& tags) {
  for (const auto& item : menu.items()) {
    if (finder_tools::carriedRequest(*item)) {
      std::int64_t tag = nextTag_;
      if (nextTag_ == std::numeric_limits<std::int64_t>::max()) {
        requests_.clear();
        menuTags_.clear();
        tags.clear();
        tag = 1;
      }
      nextTag_ = tag + 1;
      requests_[tag] = std::any_cast<finder_tools::FinderItemRequest>(item->takeRepresentedValue());
      tags.push_back(tag);
      item->setTag(tag);
    }
    if (item->submenu()) registerItems(*item->submenu(), tags);
  }
}

void FinderMenuRequestStore::registerMenu(const Menu& menu) {
  std::vector<std::int64_t> tags;
  registerItems(menu, tags);
  menuTags_.push_back(std::move(tags));
  while (menuTags_.size() > rememberedMenus) {
    for (const std::int64_t tag : menuTags_.front()) requests_.erase(tag);
    menuTags_.erase(menuTags_.begin());
  }
}

std::optional<FinderRequest> FinderMenuRequestStore::request(std::int64_t tag) const {
  const auto it = requests_.find(tag);
  if (it == requests_.end()) return std::nullopt;
  return it->second.request();
}

std::optional<std::string> toolRequestURL(const FinderRequest& request, bool* encodingFailed) {
  if (encodingFailed) *encodingFailed = true;
  std::string json;
  try {
    json = request.encode();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (json.size() >= maxRequestJSONBytes) return std::nullopt;
  if (encodingFailed) *encodingFailed = false;
  // The base64 alphabet and "=" need no escaping in a query.
  return "nivola-finder://action?request=" + nivola::codec::toBase64(json);
}

FinderSync::FinderSync() {
  const auto cached = platform::defaults::UserDefaults::standard().string(FinderMenuSnapshot::cacheKey());
  if (cached) {
    if (auto snapshot = FinderMenuSnapshot::decode(*cached)) snapshot_ = std::move(*snapshot);
  }
  FinderSyncController::defaultController().setDirectoryURLs({"/"});
  auto& center = notifications::DistributedNotificationCenter::defaultCenter();
  observer_ = center.addObserver(FinderMenuSnapshot::changed(),
                                 [this](const notifications::Notification& note) { receiveSnapshot(note); });
  try {
    center.post(FinderMenuSnapshot::requested(), "v1");
  } catch (const std::exception&) {
    // Without an answer the cached or default snapshot serves.
  }
}

FinderSync::~FinderSync() { notifications::DistributedNotificationCenter::defaultCenter().removeObserver(observer_); }

std::string FinderSync::toolbarItemName() const { return "Nivola 工具"; }
std::string FinderSync::toolbarItemToolTip() const { return "Nivola 右键工具"; }
std::shared_ptr<platform::appkit::Image> FinderSync::toolbarItemImage() const {
  return platform::appkit::Image::systemSymbol("cursorarrow.click.2", "Nivola 工具");
}

std::shared_ptr<Menu> FinderSync::menu(MenuKind kind) {
  const auto& controller = FinderSyncController::defaultController();
  const std::optional<std::string> target = controller.targetedURL();
  std::vector<std::string> paths;
  if (kind == MenuKind::contextualMenuForSidebar) {
    if (target) paths.push_back(*target);
  } else if (kind != MenuKind::contextualMenuForContainer) {
    paths = controller.selectedItemURLs().value_or(std::vector<std::string>{});
  }
  const auto context = finder_tools::FinderMenuContext::inspect(paths, target);
  std::weak_ptr<platform::finder_sync::FinderSync> self = weak_from_this();
  finder_tools::FinderMenuBuilder builder(snapshot_, context, shared_from_this(),
                                          [self](const std::shared_ptr<MenuItem>& sender) {
                                            if (auto me = self.lock())
                                              static_cast<FinderSync&>(*me).performTool(sender);
                                          });
  auto menu = builder.menu();
  requests_.registerMenu(*menu);
  routing().notice("menu_registered");
  return menu;
}

void FinderSync::performTool(const std::shared_ptr<MenuItem>& item) {
  routing().notice("perform_received");
  const std::optional<FinderRequest> request = item ? requests_.request(item->tag()) : std::nullopt;
  if (!request || !finder_tools::isToolAction(request->action)) {
    routing().error("perform_failed_unknown_tag");
    return;
  }
  routing().notice("perform_request action=" + request->action);
  bool encodingFailed = false;
  const std::optional<std::string> url = toolRequestURL(*request, &encodingFailed);
  if (!url) {
    routing().error(encodingFailed ? "perform_failed_encoding" : "perform_failed_url");
    return;
  }
  const auto bundle = platform::bundle::Bundle::main();
  const std::optional<std::string> application =
      FinderToolHostLocation::resolve(bundle ? fileURLOfPath(bundle->path()) : std::string());
  if (!application) {
    routing().error("perform_failed_host");
    return;
  }
  routing().notice("host_open_requested");
  // The completion may come on another thread: it writes its line and touches nothing else.
  platform::workspace::openURLs(
      {*url}, *application, platform::workspace::OpenConfiguration{},
      [](std::optional<platform::workspace::RunningApplication>, std::optional<platform::workspace::Error> error) {
        if (!error) {
          routing().notice("host_open_succeeded");
          return;
        }
        routing().error("host_open_failed domain=" + reducedDomain(error->domain) +
                        " code=" + std::to_string(error->code));
      });
}

void FinderSync::receiveSnapshot(const notifications::Notification& notification) {
  std::optional<FinderMenuSnapshot> snapshot = FinderMenuSnapshot::decode(notification.object);
  if (!snapshot) return;
  snapshot_ = std::move(*snapshot);
  platform::defaults::UserDefaults::standard().set(FinderMenuSnapshot::cacheKey(), notification.object);
}

}  // namespace finder_extension
