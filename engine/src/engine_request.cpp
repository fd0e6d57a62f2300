#include <stdexcept>
#include <string>

#include <rime_api.h>

#include "engine/engine.h"

namespace orvane {

using nlohmann::json;

json Engine::request(const json& request) {
  const auto& method = request.at("method").get_ref<const std::string&>();
  if (method == "ping") {
    return json{{"protocol", 1}, {"schema", "orvane"}, {"version", api->get_version()}};
  }
  throw std::runtime_error("Unsupported input method command");
}

}  // namespace orvane
