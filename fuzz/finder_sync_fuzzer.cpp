// libFuzzer target over what the Finder extension reads from outside: its user-defaults file (the
// cached snapshot) and a snapshot notification's text. The input is the defaults file's bytes, a
// NUL byte, then the notification text. Besides crashes it checks the snapshot rules: only a
// snapshot that validates is adopted; one that does not changes neither the live snapshot nor
// the file; an adopted one is cached exactly as received; and whatever is adopted builds a menu
// whose every item can be registered and looked up again.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "finder_extension/finder_sync.h"
#include "platform/defaults.h"
#include "platform/files.h"
#include "platform/finder_sync.h"
#include "platform/state.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::string fileBytes(const std::string& path) {
  platform::files::BoundedReadOptions options;
  options.cap = platform::defaults::kMaxDefaultsBytes + 1;
  const auto read = platform::files::readBounded(path, options);
  return read ? read.data : std::string("<none>");
}

int countTags(const platform::appkit::Menu& menu, const finder_extension::FinderMenuRequestStore& store) {
  int tagged = 0;
  for (const auto& item : menu.items()) {
    if (item->tag() != 0) {
      check(store.request(item->tag()).has_value());
      ++tagged;
    }
    if (item->submenu()) tagged += countTags(*item->submenu(), store);
  }
  return tagged;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\0');
  const std::string_view stored = input.substr(0, split);
  const std::string_view posted = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);

  static const bool once = [] {
    platform::state::setValue("finder", "selection", std::vector<std::string>{"/tmp/a.png", "/tmp/b.zip"});
    platform::state::setValue("finder", "target", "/tmp");
    return true;
  }();
  (void)once;
  const auto defaults = platform::defaults::UserDefaults::standard();
  const std::string path = defaults.path();
  platform::files::createDirectories(platform::files::parentPath(path), 0700);
  platform::files::writeFileAtomic(path, stored, {.mode = 0600});

  const auto cached = defaults.string(finder_tools::FinderMenuSnapshot::cacheKey());
  const auto fromCache = cached ? finder_tools::FinderMenuSnapshot::decode(*cached) : std::nullopt;
  auto sync = std::make_shared<finder_extension::FinderSync>();
  check(sync->snapshot() == fromCache.value_or(finder_tools::FinderMenuSnapshot()));

  const std::string before = fileBytes(path);
  platform::notifications::Notification note;
  note.name = finder_tools::FinderMenuSnapshot::changed();
  note.object = std::string(posted);
  const auto decoded = finder_tools::FinderMenuSnapshot::decode(note.object);
  const auto previous = sync->snapshot();
  sync->receiveSnapshot(note);
  if (decoded) {
    check(sync->snapshot() == *decoded);
    check(defaults.string(finder_tools::FinderMenuSnapshot::cacheKey()) == std::string(posted));
  } else {
    check(sync->snapshot() == previous);
    check(fileBytes(path) == before);
  }
  try {
    sync->snapshot().validated();
  } catch (...) {
    std::abort();
  }

  const auto menu = sync->menu(platform::finder_sync::MenuKind::contextualMenuForItems);
  check(menu && countTags(*menu, sync->requests()) == static_cast<int>(sync->requests().size()));
  return 0;
}
