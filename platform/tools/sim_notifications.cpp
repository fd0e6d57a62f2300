// platform-sim's post and listen: distributed notifications.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/json.h"
#include "platform/notifications.h"
#include "platform/runloop.h"

#include "sim_commands.h"

namespace platform_sim {

namespace notifications = platform::notifications;

int runNotifications(const std::vector<std::string>& args) {
  const std::string& cmd = args[0];
  const std::size_t n = args.size();
  if (cmd == "post" && n >= 2 && n <= 4) {
    nivola::json::Value object = n >= 3 ? nivola::json::Value(args[2]) : nivola::json::Value();
    nivola::json::Value userInfo;
    if (n == 4) {
      auto parsed = nivola::json::parseObject(args[3]);
      if (!parsed) {
        std::fputs("platform-sim: user info must be a JSON object\n", stderr);
        return 1;
      }
      userInfo = *parsed;
    }
    notifications::DistributedNotificationCenter::defaultCenter().post(args[1], object, userInfo);
  } else if (cmd == "listen") {
    std::string name;
    double seconds = 1e9;
    long count = -1;
    for (std::size_t i = 1; i < n; ++i) {
      if (args[i] == "--seconds" && i + 1 < n) {
        seconds = std::atof(args[++i].c_str());
      } else if (args[i] == "--count" && i + 1 < n) {
        count = std::atol(args[++i].c_str());
      } else if (name.empty() && args[i].rfind("--", 0) != 0) {
        name = args[i];
      } else {
        return usage();
      }
    }
    long received = 0;
    auto& loop = platform::runloop::RunLoop::main();
    notifications::DistributedNotificationCenter::defaultCenter().addObserver(
        name, [&](const notifications::Notification& note) {
          print({{"name", note.name}, {"object", note.object}, {"userInfo", note.userInfo}, {"pid", note.senderPid}});
          ++received;
        });
    // A line on standard error tells a waiting test that the socket is ready.
    std::fputs("listening\n", stderr);
    std::fflush(stderr);
    loop.runUntil([&] { return count >= 0 && received >= count; }, seconds, 0.1);
  } else {
    return usage();
  }
  return 0;
}

}  // namespace platform_sim
