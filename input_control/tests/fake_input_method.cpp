// A stand-in for OrvaneInput in fixture bundles: placed as Contents/MacOS/<executable>, it does
// what Contents/Resources/fake.json asks:
//   {"heartbeat": true|false,   write the scene state heartbeat every 0.1 s (default true)
//    "onTerm": "quit"|"ignore", what a termination request does (default "quit")
//    "lifetime": seconds}       end by itself after this long (default 120)
#include <csignal>
#include <string>

#include "base/fd.h"
#include "base/json.h"
#include "platform/bundle.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/runloop.h"

namespace files = platform::files;

int main() {
  nivola::reserveStandardDescriptors();
  nivola::json::Value behaviour = nivola::json::Value::object();
  if (auto main = platform::bundle::Bundle::main()) {
    auto r =
        files::readBounded(files::joinPath(main->resourcesPath(), "fake.json"), {65536, false, files::OwnerCheck::any});
    if (r) behaviour = nivola::json::parseObject(r.data).value_or(behaviour);
  }
  const bool heartbeat = behaviour.value("heartbeat", true);
  const bool ignoreTerm = behaviour.value("onTerm", std::string("quit")) == "ignore";
  const double lifetime = behaviour.value("lifetime", 120.0);

  auto& loop = platform::runloop::RunLoop::main();
  if (ignoreTerm) {
    std::signal(SIGTERM, SIG_IGN);
  } else {
    platform::runloop::setTerminateHandler([&loop] { loop.stop(); });
  }
  const std::string folder = files::joinPath(files::userFolder(files::UserFolder::applicationSupport), "OrvaneInput");
  auto beat = [&] {
    try {
      files::createDirectories(folder, 0700);
      nivola::json::Value state = {{"processIdentifier", static_cast<int>(::getpid())},
                                   {"time", platform::clock::wallClockMillis()},
                                   {"visible", false},
                                   {"status", 128}};
      files::writeFileAtomic(files::joinPath(folder, "scene-state.json"), nivola::json::dumpCompact(state),
                             {.mode = 0600});
    } catch (const std::exception&) {
    }
  };
  if (heartbeat) {
    beat();
    loop.addTimer(0.1, true, beat);
  }
  loop.addTimer(lifetime, false, [&loop] { loop.stop(); });
  loop.run();
  return 0;
}
