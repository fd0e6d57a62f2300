// Finder Sync: the controller's facts in the state folder, the extension's entry serving the
// Finder stand-in, and the menu text the stand-in shows.
#include "platform/finder_sync.h"

#include <signal.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <limits>

#include "base/io.h"
#include "platform/notifications.h"
#include "platform/process.h"
#include "platform/runloop.h"
#include "platform/state.h"

namespace platform::finder_sync {

namespace {

constexpr const char* kArea = "finder";

std::vector<std::string> stringList(const nivola::json::Value& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const auto& entry : value)
    if (entry.is_string() && !entry.get<std::string>().empty()) out.push_back(entry.get<std::string>());
  return out;
}

// Another account's process or one killed but not yet reaped is none of ours; a stopped one may
// go on and keeps its place.
bool processRuns(std::int64_t pid) {
  return pid <= std::numeric_limits<pid_t>::max() &&
         process::ownProcessState(static_cast<pid_t>(pid)) != process::ProcessState::gone;
}

}  // namespace

FinderSyncController& FinderSyncController::defaultController() {
  static FinderSyncController controller;
  return controller;
}

std::optional<std::string> FinderSyncController::targetedURL() const {
  const auto target = nivola::json::stringValue(state::value(kArea, "target"));
  if (!target || target->empty()) return std::nullopt;
  return target;
}

std::optional<std::vector<std::string>> FinderSyncController::selectedItemURLs() const {
  std::vector<std::string> items = stringList(state::value(kArea, "selection"));
  if (items.empty()) return std::nullopt;
  return items;
}

std::vector<std::string> FinderSyncController::directoryURLs() const {
  return stringList(state::value(kArea, "watched"));
}

void FinderSyncController::setDirectoryURLs(const std::vector<std::string>& urls) {
  try {
    state::setValue(kArea, "watched", nivola::json::Value(urls));
  } catch (const std::exception&) {
    // The Finder keeps watching what it watched.
  }
}

bool FinderSyncController::isExtensionEnabled() {
  return nivola::json::boolValue(state::value(kArea, "enabled")).value_or(false);
}

namespace {

void dumpItems(const appkit::Menu& menu, int depth, const std::function<std::string(const appkit::MenuItem&)>& annotate,
               std::string& out) {
  for (const auto& item : menu.items()) {
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
    if (item->isSeparatorItem()) {
      out += "---\n";
      continue;
    }
    out += item->title();
    if (const auto& image = item->image(); image && !image->symbolName().empty())
      out += " [" + image->symbolName() + "]";
    if (const auto visibility = item->preferredImageVisibility()) {
      out += " (visibility " + std::to_string(*visibility) + ")";
    }
    if (annotate) {
      const std::string note = annotate(*item);
      if (!note.empty()) out += " " + note;
    }
    if (item->tag() != 0) out += " #" + std::to_string(item->tag());
    if (!item->isEnabled()) out += " (disabled)";
    out += '\n';
    if (item->submenu()) dumpItems(*item->submenu(), depth + 1, annotate, out);
  }
}

// The Finder's side of one request: {"id", "kind", "choose": [titles...]} or {"id", "toolbar": true}.
nivola::json::Value serve(FinderSync& principal, const nivola::json::Value& request) {
  nivola::json::Value reply = {{"id", request.value("id", nivola::json::Value())},
                               {"pid", static_cast<int>(::getpid())}};
  if (request.value("toolbar", false)) {
    reply["name"] = principal.toolbarItemName();
    reply["toolTip"] = principal.toolbarItemToolTip();
    if (auto image = principal.toolbarItemImage()) {
      reply["image"] = image->symbolName();
      reply["imageDescription"] = image->accessibilityDescription()
                                      ? nivola::json::Value(*image->accessibilityDescription())
                                      : nivola::json::Value();
    }
    return reply;
  }
  const auto kind = nivola::json::integerValue(request.value("kind", nivola::json::Value(0))).value_or(0);
  const auto menu = principal.menu(static_cast<MenuKind>(kind));
  if (!menu) {
    reply["error"] = "no menu";
    return reply;
  }
  reply["menu"] = dumpMenu(*menu);
  if (const auto choose = request.find("choose"); choose != request.end() && choose->is_array()) {
    std::vector<std::string> titles;
    for (const auto& title : *choose)
      if (title.is_string()) titles.push_back(title.get<std::string>());
    const auto item = itemAtPath(*menu, titles);
    if (!item || item->submenu() || !item->hasAction() || !item->isEnabled()) {
      reply["error"] = "no such item";
      return reply;
    }
    item->perform();
    reply["chosen"] = true;
  }
  return reply;
}

}  // namespace

std::string dumpMenu(const appkit::Menu& menu, const std::function<std::string(const appkit::MenuItem&)>& annotate) {
  std::string out = menu.title() + "\n";
  dumpItems(menu, 1, annotate, out);
  return out;
}

std::shared_ptr<appkit::MenuItem> itemAtPath(const appkit::Menu& menu, const std::vector<std::string>& titles) {
  const appkit::Menu* level = &menu;
  std::shared_ptr<appkit::MenuItem> item;
  for (const std::string& title : titles) {
    if (!level) return nullptr;
    item = nullptr;
    for (const auto& candidate : level->items()) {
      if (!candidate->isSeparatorItem() && candidate->title() == title) {
        item = candidate;
        break;
      }
    }
    if (!item) return nullptr;
    level = item->submenu().get();
  }
  return item;
}

int extensionMain(int argc, char** argv, const std::function<std::shared_ptr<FinderSync>()>& principalFactory) {
  auto& loop = runloop::RunLoop::main();
  runloop::setTerminateHandler([&loop] { loop.stop(); });
  // An extension that cannot reach the state folder or the notifications serves nobody: it says
  // why in one line and ends.
  const auto cannotStart = [&](const std::string& why) {
    const std::string program = argc > 0 && argv[0] ? std::filesystem::path(argv[0]).filename().string() : "extension";
    const std::string line = program + ": cannot start: " + why + "\n";
    nivola::io::writeAll(STDERR_FILENO, line);
    return 1;
  };
  std::shared_ptr<FinderSync> principal;
  auto& center = notifications::DistributedNotificationCenter::defaultCenter();
  // The stand-in may send a request again when its answer is slow; each is carried out once.
  std::deque<std::pair<std::string, nivola::json::Value>> answered;
  notifications::ObserverId observer = 0;
  try {
    principal = principalFactory ? principalFactory() : nullptr;
    if (!principal) return cannotStart("no principal object");
    // Every running extension is listed, oldest first; the Finder talks to the last one alive.
    state::update(kArea, [](nivola::json::Value& v) {
      nivola::json::Value running = nivola::json::Value::array();
      if (const auto listed = v.find("extensions"); listed != v.end() && listed->is_array())
        for (const auto& pid : *listed)
          if (const auto p = nivola::json::integerValue(pid); p && *p > 0 && *p != ::getpid() && processRuns(*p))
            running.push_back(*p);
      running.push_back(static_cast<int>(::getpid()));
      v["extensions"] = std::move(running);
    });
    observer = center.addObserver(kFinderRequestNotification, [&](const notifications::Notification& note) {
      if (!note.object.is_string()) return;
      const auto request = nivola::json::parseObject(note.object.get<std::string>());
      if (!request || nivola::json::integerValue(request->value("pid", nivola::json::Value())) != ::getpid()) return;
      const std::string id = nivola::json::dumpCompact(request->value("id", nivola::json::Value()));
      nivola::json::Value reply;
      for (const auto& [seen, answer] : answered)
        if (seen == id) reply = answer;
      if (reply.is_null()) {
        reply = serve(*principal, *request);
        answered.emplace_back(id, reply);
        if (answered.size() > 16) answered.pop_front();
      }
      try {
        center.post(kFinderReplyNotification, nivola::json::dumpCompact(reply));
      } catch (const std::exception&) {
        // A menu that cannot be written as text is not shown.
      }
    });
  } catch (const std::exception& error) {
    return cannotStart(error.what());
  }
  loop.run();
  center.removeObserver(observer);
  try {
    state::update(kArea, [](nivola::json::Value& v) {
      const auto listed = v.find("extensions");
      if (listed == v.end() || !listed->is_array()) return;
      nivola::json::Value others = nivola::json::Value::array();
      for (const auto& pid : *listed)
        if (nivola::json::integerValue(pid) != ::getpid()) others.push_back(pid);
      *listed = std::move(others);
    });
  } catch (const std::exception&) {
    // A listed extension that has ended is passed over.
  }
  return 0;
}

}  // namespace platform::finder_sync
