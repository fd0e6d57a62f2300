// Sharing services: AirDrop where the simulated machine has it, each share recorded.
#include "platform/sharing.h"

#include <unistd.h>

#include "platform/clock.h"
#include "platform/state.h"

namespace platform::sharing {

namespace {

constexpr const char* kArea = "sharing";
constexpr std::size_t kRecordCap = 200;

}  // namespace

std::optional<SharingService> SharingService::named(const std::string& name) {
  if (name == NSSharingServiceNameSendViaAirDrop &&
      nivola::json::boolValue(state::value("system", "airDrop")).value_or(false))
    return SharingService(name);
  return std::nullopt;
}

void SharingService::perform(const std::vector<std::string>& fileURLs) const {
  nivola::json::Value entry = {{"service", name_},
                               {"items", fileURLs},
                               {"pid", static_cast<int>(::getpid())},
                               {"time", clock::wallClockMillis()}};
  try {
    state::update(kArea, [&](nivola::json::Value& v) {
      nivola::json::Value& list = v["performed"];
      if (!list.is_array()) list = nivola::json::Value::array();
      list.push_back(std::move(entry));
      while (list.size() > kRecordCap) list.erase(list.begin());
    });
  } catch (const std::exception&) {
    // performWithItems: gives no answer; a share the system could not take is simply not made.
  }
}

nivola::json::Value performed() {
  nivola::json::Value list = state::value(kArea, "performed");
  return list.is_array() ? list : nivola::json::Value::array();
}

}  // namespace platform::sharing
