#pragma once
// NivolaFinder's principal object: keeps the last valid menu snapshot (cached in its user
// defaults), builds Finder's context menus, remembers the request behind every item by tag, and
// forwards a chosen request to the tools application that holds the extension, as a tool
// request URL.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "finder_tools/menu_builder.h"
#include "finder_tools/menu_snapshot.h"
#include "finder_tools/records.h"
#include "platform/appkit.h"
#include "platform/finder_sync.h"
#include "platform/notifications.h"

namespace finder_extension {

// The JSON of a forwarded request stays below this many bytes.
inline constexpr std::size_t maxRequestJSONBytes = 80'000;
// Menus whose items stay choosable.
inline constexpr std::size_t rememberedMenus = 8;

class FinderMenuRequestStore final {
 public:
  // Tags are given out from firstTag on (a store near the largest tag shows what happens there).
  explicit FinderMenuRequestStore(std::int64_t firstTag = 1) : nextTag_(firstTag) {}

  // Moves the requests out of a freshly built menu's items and tags those items.
  void registerMenu(const platform::appkit::Menu& menu);
  // A copy of the request under the tag; it stays stored.
  std::optional<finder_tools::FinderRequest> request(std::int64_t tag) const;

  std::int64_t nextTag() const { return nextTag_; }
  std::size_t size() const { return requests_.size(); }
  std::size_t menuCount() const { return menuTags_.size(); }

 private:
  void registerItems(const platform::appkit::Menu& menu, std::vector<std::int64_t>& tags);

  std::int64_t nextTag_;
  // Kept as the items carried them (sharing their menu's selection); whole when looked up.
  std::map<std::int64_t, finder_tools::FinderItemRequest> requests_;
  std::vector<std::vector<std::int64_t>> menuTags_;
};

// The tool request URL of a request: nivola-finder://action?request=<base64 of its JSON>.
// Nothing when it cannot be encoded or its JSON is 80,000 bytes or longer (`encodingFailed`
// then tells which).
std::optional<std::string> toolRequestURL(const finder_tools::FinderRequest& request, bool* encodingFailed = nullptr);

class FinderSync final : public platform::finder_sync::FinderSync {
 public:
  // Takes the cached snapshot, watches the whole file system, observes snapshots and asks
  // NivolaTools for one.
  FinderSync();
  ~FinderSync() override;
  FinderSync(const FinderSync&) = delete;
  FinderSync& operator=(const FinderSync&) = delete;

  std::string toolbarItemName() const override;
  std::string toolbarItemToolTip() const override;
  std::shared_ptr<platform::appkit::Image> toolbarItemImage() const override;
  std::shared_ptr<platform::appkit::Menu> menu(platform::finder_sync::MenuKind kind) override;
  // The action of every tool item.
  void performTool(const std::shared_ptr<platform::appkit::MenuItem>& item);
  // The snapshot notification's observer.
  void receiveSnapshot(const platform::notifications::Notification& notification);

  const finder_tools::FinderMenuSnapshot& snapshot() const { return snapshot_; }
  const FinderMenuRequestStore& requests() const { return requests_; }

 private:
  finder_tools::FinderMenuSnapshot snapshot_;
  FinderMenuRequestStore requests_;
  platform::notifications::ObserverId observer_ = 0;
};

}  // namespace finder_extension
