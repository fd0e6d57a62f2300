// platform-sim's finder: the Finder stand-in and the running Finder Sync extension.
#include <unistd.h>

#include <cstdint>
#include <iostream>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json.h"
#include "platform/clock.h"
#include "platform/finder_sync.h"
#include "platform/notifications.h"
#include "platform/process.h"
#include "platform/runloop.h"
#include "platform/state.h"
#include "platform/workspace.h"

#include "sim_commands.h"

namespace platform_sim {

namespace notifications = platform::notifications;
namespace state = platform::state;
namespace workspace = platform::workspace;

namespace {

std::optional<int> menuKind(const std::string& word) {
  if (word == "items") return 0;
  if (word == "container") return 1;
  if (word == "sidebar") return 2;
  if (word == "toolbar") return 3;
  return std::nullopt;
}

// How long `finder choose --wait` waits for NivolaTools (it may be started for the request, and
// its dialogs are answered at once by scripted answers or cancelled).
constexpr double kChooseWaitSeconds = 120;

// One request to the running extension and its reply; the request is sent again while no reply
// comes (the extension carries each out once).
nivola::json::Value askExtension(nivola::json::Value request) {
  // The extension loaded last that still runs: one that ended (a zombie too) or is stopped
  // leaves the others serving.
  const auto serving = [](std::int64_t pid) {
    return pid > 0 && pid <= std::numeric_limits<pid_t>::max() &&
           platform::process::ownProcessState(static_cast<pid_t>(pid)) == platform::process::ProcessState::running;
  };
  std::int64_t pid = 0;
  const nivola::json::Value running = state::value("finder", "extensions");
  for (auto it = running.rbegin(); it != running.rend() && pid == 0; ++it) {
    const auto listed = nivola::json::integerValue(*it).value_or(0);
    if (serving(listed)) pid = listed;
  }
  if (pid == 0) throw std::runtime_error("no Finder Sync extension runs");
  request["pid"] = pid;
  request["id"] = std::to_string(::getpid()) + "-" + std::to_string(platform::clock::wallClockMillis());
  auto& center = notifications::DistributedNotificationCenter::defaultCenter();
  std::optional<nivola::json::Value> reply;
  // It hears only this request's wait: the run loop goes on (choose --wait) after it returns.
  const notifications::ObserverId observer =
      center.addObserver(platform::finder_sync::kFinderReplyNotification, [&](const notifications::Notification& note) {
        if (!note.object.is_string()) return;
        auto parsed = nivola::json::parseObject(note.object.get<std::string>());
        if (parsed && parsed->value("id", nivola::json::Value()) == request["id"]) reply = std::move(*parsed);
      });
  auto& loop = platform::runloop::RunLoop::main();
  const std::string text = nivola::json::dumpCompact(request);
  for (int attempt = 0; attempt < 30 && !reply && serving(pid); ++attempt) {
    center.post(platform::finder_sync::kFinderRequestNotification, text);
    loop.runUntil([&] { return reply.has_value(); }, 1.0, 0.02);
  }
  center.removeObserver(observer);
  if (!reply) throw std::runtime_error("the Finder Sync extension did not answer");
  return *reply;
}

}  // namespace

int runFinder(const std::vector<std::string>& args) {
  const std::string& verb = args[1];
  const std::size_t n = args.size();
  if (verb == "select") {
    state::setValue("finder", "selection", std::vector<std::string>(args.begin() + 2, args.end()));
  } else if (verb == "target" && n == 3) {
    state::setValue("finder", "target", args[2] == "none" ? std::string() : args[2]);
  } else if ((verb == "enable" || verb == "disable") && n == 2) {
    state::setValue("finder", "enabled", verb == "enable");
  } else if (verb == "menu" && n <= 3) {
    const auto kind = menuKind(n == 3 ? args[2] : "items");
    if (!kind) throw UsageError();
    const nivola::json::Value reply = askExtension({{"kind", *kind}});
    if (!reply.contains("menu")) throw std::runtime_error(reply.value("error", std::string("no menu")));
    std::cout << reply["menu"].get<std::string>() << std::flush;
  } else if (verb == "choose" && n >= 4) {
    const bool wait = args[2] == "--wait";
    const std::size_t first = wait ? 3 : 2;
    if (n < first + 2) throw UsageError();
    const auto kind = menuKind(args[first]);
    if (!kind) throw UsageError();
    // A request from Finder ends with NivolaTools hiding itself: listen before choosing.
    std::optional<pid_t> done;
    std::optional<notifications::ObserverId> observer;
    std::int64_t before = 0;
    if (wait) {
      before = nivola::json::integerValue(state::value("dialogs", "count")).value_or(0);
      observer = workspace::addWorkspaceObserver(workspace::NSWorkspaceDidHideApplicationNotification,
                                                 [&](const notifications::Notification& note) {
                                                   if (!done) done = note.senderPid;
                                                 });
    }
    const nivola::json::Value reply =
        askExtension({{"kind", *kind},
                      {"choose", std::vector<std::string>(args.begin() + static_cast<long>(first) + 1, args.end())}});
    if (!reply.value("chosen", false)) throw std::runtime_error(reply.value("error", std::string("not chosen")));
    if (!wait) return 0;
    platform::runloop::RunLoop::main().runUntil([&] { return done.has_value(); }, kChooseWaitSeconds, 0.1);
    workspace::removeWorkspaceObserver(*observer);
    if (!done) throw std::runtime_error("NivolaTools did not finish the request");
    bool failed = false;
    for (const auto& dialog : state::value("dialogs", "shown")) {
      if (nivola::json::integerValue(dialog.value("number", nivola::json::Value(0))).value_or(0) <= before) continue;
      if (nivola::json::integerValue(dialog.value("pid", nivola::json::Value(0))).value_or(0) != *done) continue;
      if (dialog.value("messageText", std::string()) == "操作未完成") failed = true;
      print({{"messageText", dialog.value("messageText", nivola::json::Value(""))},
             {"informativeText", dialog.value("informativeText", nivola::json::Value(""))},
             {"buttons", dialog.value("buttons", nivola::json::Value::array())},
             {"answer", dialog.value("answer", nivola::json::Value())}});
    }
    return failed ? 1 : 0;
  } else if (verb == "toolbar" && n == 2) {
    nivola::json::Value reply = askExtension({{"toolbar", true}});
    reply.erase("id");
    reply.erase("pid");
    print(reply);
  } else {
    return usage();
  }
  return 0;
}

}  // namespace platform_sim
